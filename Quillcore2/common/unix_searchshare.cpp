// What the runs of one user share of the network search, per network namespace.
#include "unix_searchshare.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "aDirectory.h"
#include "unix_hostlock.h"

#define sMAGIC 0x52534351u  // "QCSR" in host order
#define sVERSION 2u
#define sBOOT_ID 40         // the kernel's boot id, text, NUL-padded
#define sHEADER (40 + sBOOT_ID)
#define sSHARED_DIRECTORY "/run/lock"
#define sFALLBACK_DIRECTORY "/tmp"
#define sOWN_IN_HOME ".quillcore"

struct aSearchShare {
    u64 space = 0;   // the network namespace (inode of its nsfs entry)
    int ownFd = -1;  // this user's own folder, checked when opened
    std::string resultsPath;
    std::string resultsName;
};

static std::mutex sDirectoryMutex;
static std::string sShared = sSHARED_DIRECTORY;
static std::string sFallback = sFALLBACK_DIRECTORY;
static std::string sHome;  // empty: the password entry's home

u64 aSearchShare_Now(void)
{
    return aHostLock_Now();
}

void aSearchShare_SetDirectories(const char* shared, const char* fallback, const char* home)
{
    std::lock_guard<std::mutex> lock(sDirectoryMutex);
    sShared = shared ? shared : sSHARED_DIRECTORY;
    sFallback = fallback ? fallback : sFALLBACK_DIRECTORY;
    sHome = home ? home : "";
}

// A folder in which only its owner (root or this user) can replace entries, or only the
// owner of each entry can (the sticky bit, as on /run/lock and /tmp).
static bool sSafeParent(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The folder name below parent, made when missing: used only when it is a real folder (no
// link) of this user that nobody else can enter; else -1.
static int sOwnFolderIn(const std::string& parent, const char* name)
{
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return -1;
    int fd = -1;
    if (sSafeParent(parentFd) && (mkdirat(parentFd, name, 0700) == 0 || errno == EEXIST)) {
        fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid() ||
                        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    close(parentFd);
    return fd;
}

// This user's own folder, opened: its descriptor, or -1 when no folder can be that; *path
// gets its name.
static int sOwnFolder(std::string* path)
{
    std::string shared, fallback, home;
    {
        std::lock_guard<std::mutex> lock(sDirectoryMutex);
        shared = sShared;
        fallback = sFallback;
        home = sHome;
    }
    char name[32];
    snprintf(name, sizeof(name), "quillcore-%u", (unsigned)geteuid());
    for (const std::string& parent : {shared, fallback}) {
        int fd = sOwnFolderIn(parent, name);
        if (fd >= 0) {
            *path = parent + "/" + name;
            return fd;
        }
    }
    // Another user may have taken this user's name in both shared folders first; the home
    // folder is out of their reach.
    char entry[4096];
    if (home.empty() && aDirectory_GetHomeDirectory(entry, sizeof entry) == aErrNone)
        home = entry;
    int fd = home.empty() ? -1 : sOwnFolderIn(home, sOWN_IN_HOME);
    if (fd >= 0)
        *path = home + "/" + sOWN_IN_HOME;
    return fd;
}

aSearchShare* aSearchShare_Open(void)
{
    const u64 space = aHostLock_Namespace();
    if (space == 0)
        return NULL;
    aSearchShare* share = new (std::nothrow) aSearchShare;
    if (!share)
        return NULL;
    share->space = space;
    std::string own;
    share->ownFd = sOwnFolder(&own);
    if (share->ownFd >= 0) {
        share->resultsName = "search-" + std::to_string((unsigned long long)space);
        share->resultsPath = own + "/" + share->resultsName;
    }
    return share;
}

const char* aSearchShare_ResultsPath(const aSearchShare* share)
{
    return share ? share->resultsPath.c_str() : "";
}

// This boot of the host, as the kernel names it; false when it does not.
static bool sBootId(char id[sBOOT_ID])
{
    memset(id, 0, sBOOT_ID);
    int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, id, sBOOT_ID - 1);
    close(fd);
    if (n <= 0)
        return false;
    id[n] = '\0';
    id[strcspn(id, "\n")] = '\0';
    if (!id[0])
        return false;
    memset(id + strlen(id), 0, sBOOT_ID - strlen(id));
    return true;
}

static void sPut(std::string& bytes, const void* value, size_t n)
{
    bytes.append((const char*)value, n);
}

bool aSearchShare_Write(const aSearchShare* share, const aSearchResults& results)
{
    char boot[sBOOT_ID];
    if (!share || share->ownFd < 0 || results.devices.size() > aSEARCHSHARE_MAX_DEVICES ||
        !sBootId(boot))
        return false;
    std::string bytes;
    const u32 magic = sMAGIC, version = sVERSION, complete = results.complete ? 1 : 0;
    const u32 count = (u32)results.devices.size();
    sPut(bytes, &magic, 4);
    sPut(bytes, &version, 4);
    sPut(bytes, &share->space, 8);
    sPut(bytes, &results.startedUs, 8);
    sPut(bytes, &results.endedUs, 8);
    sPut(bytes, &complete, 4);
    sPut(bytes, &count, 4);
    sPut(bytes, boot, sBOOT_ID);
    for (const linkSpec& device : results.devices)
        sPut(bytes, &device, sizeof(linkSpec));

    // Written aside and renamed over the last results, so a reader sees whole ones only.
    static std::atomic<unsigned> serial{0};
    char temporary[96];
    snprintf(temporary, sizeof(temporary), "%s.%d.%u.new", share->resultsName.c_str(),
             (int)getpid(), serial++);
    int fd =
        openat(share->ownFd, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    ok = close(fd) == 0 && ok;
    ok = ok && renameat(share->ownFd, temporary, share->ownFd, share->resultsName.c_str()) == 0;
    if (!ok)
        unlinkat(share->ownFd, temporary, 0);
    return ok;
}

// Stamps of the monotonic clock mean nothing in another boot: a file that outlived a reboot
// (a folder that is not cleared at boot) would otherwise pass for a search still going.
static bool sThisBoot(const char* recorded, const aSearchResults& results)
{
    char boot[sBOOT_ID];
    const u64 now = aSearchShare_Now();
    return sBootId(boot) && memcmp(boot, recorded, sBOOT_ID) == 0 &&
           results.startedUs <= results.endedUs && results.endedUs <= now;
}

static bool sParse(const std::string& bytes, u64 space, aSearchResults* results)
{
    if (bytes.size() < sHEADER)
        return false;
    u32 magic, version, complete, count;
    u64 recorded;
    const char* p = bytes.data();
    memcpy(&magic, p, 4);
    memcpy(&version, p + 4, 4);
    memcpy(&recorded, p + 8, 8);
    memcpy(&results->startedUs, p + 16, 8);
    memcpy(&results->endedUs, p + 24, 8);
    memcpy(&complete, p + 32, 4);
    memcpy(&count, p + 36, 4);
    if (magic != sMAGIC || version != sVERSION || recorded != space ||
        count > aSEARCHSHARE_MAX_DEVICES || bytes.size() != sHEADER + count * sizeof(linkSpec) ||
        !sThisBoot(p + 40, *results))
        return false;
    results->complete = complete == 1;
    results->devices.resize(count);
    if (count)
        memcpy(results->devices.data(), p + sHEADER, count * sizeof(linkSpec));
    return true;
}

bool aSearchShare_Read(const aSearchShare* share, aSearchResults* results)
{
    if (!share || !results || share->ownFd < 0)
        return false;
    int fd = openat(share->ownFd, share->resultsName.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only a plain file of this user that nobody else may write names modules to connect to.
    struct stat st;
    const size_t most = sHEADER + aSEARCHSHARE_MAX_DEVICES * sizeof(linkSpec);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (size_t)st.st_size > most) {
        close(fd);
        return false;
    }
    std::string bytes((size_t)st.st_size, '\0');
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, &bytes[got], bytes.size() - got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    close(fd);
    return got == bytes.size() && sParse(bytes, share->space, results);
}

void aSearchShare_Close(aSearchShare** share)
{
    if (!share || !*share)
        return;
    aSearchShare* s = *share;
    if (s->ownFd >= 0)
        close(s->ownFd);
    delete s;
    *share = NULL;
}
