// The lock and the shared results of the TCP/IP network search, per network namespace.
#include "unix_searchshare.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#define sDEFAULT_DIRECTORY "/run/lock"
#define sFALLBACK_DIRECTORY "/tmp"
// A lock let go without its close being seen (a holder that was killed) is found this late.
#define sLOCK_STEP_MS 100
#define sMAGIC 0x52534351u  // "QCSR" in host order
#define sVERSION 1u
#define sHEADER 40

struct aSearchShare {
    u64 space = 0;  // the network namespace (inode of its nsfs entry)
    int lockFd = -1;
    bool locked = false;
    int ownFd = -1;  // this user's own folder, checked when opened
    std::string ownPath;
    std::string lockPath;
    std::string resultsPath;
    std::string resultsName;
};

static std::mutex sDirectoryMutex;
static std::string sDirectory = sDEFAULT_DIRECTORY;
static std::string sFallback = sFALLBACK_DIRECTORY;

u64 aSearchShare_Now(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0)
        return 0;
    return (u64)t.tv_sec * 1000000u + (u64)t.tv_nsec / 1000u;
}

void aSearchShare_SetDirectories(const char* directory, const char* fallback)
{
    std::lock_guard<std::mutex> lock(sDirectoryMutex);
    sDirectory = directory ? directory : sDEFAULT_DIRECTORY;
    sFallback = fallback ? fallback : sFALLBACK_DIRECTORY;
}

static void sCurrentDirectories(std::string* directory, std::string* fallback)
{
    std::lock_guard<std::mutex> lock(sDirectoryMutex);
    *directory = sDirectory;
    *fallback = sFallback;
}

// Namespaces are per thread: the calling thread's own, where the kernel can say.
static u64 sNetworkNamespace()
{
    struct stat st;
    if (stat("/proc/thread-self/ns/net", &st) == 0 || stat("/proc/self/ns/net", &st) == 0)
        return (u64)st.st_ino;
    return 0;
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

// This user's folder "quillcore-<uid>" below parent, made when missing: used only when it is
// a real folder (no link) of this user that nobody else can write to; else -1.
static int sOwnFolder(const std::string& parent)
{
    int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return -1;
    int fd = -1;
    if (sSafeParent(parentFd)) {
        char name[32];
        snprintf(name, sizeof(name), "quillcore-%u", (unsigned)geteuid());
        if (mkdirat(parentFd, name, 0700) != 0 && errno != EEXIST) {
            close(parentFd);
            return -1;
        }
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

// Opens the regular file name below folder (never through a link, never blocking on a FIFO),
// made with mode when missing. Whoever made it, anybody can read it, which is all flock needs.
// An existing file is opened without O_CREAT: in a sticky folder the kernel may refuse that
// for another user's file.
static int sOpenLockFile(int folder, const char* name, mode_t mode)
{
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int tries = 0; tries < 2; tries++) {
        int fd = openat(folder, name, flags);
        if (fd < 0 && errno == ENOENT) {
            fd = openat(folder, name, flags | O_CREAT | O_EXCL, mode);
            if (fd >= 0 && fchmod(fd, mode) != 0) {
                close(fd);
                return -1;
            }
            if (fd < 0 && errno == EEXIST)
                continue;
        }
        if (fd < 0)
            return -1;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

static int sOpenLockIn(const std::string& folder, const char* name, mode_t mode)
{
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    int fd = sOpenLockFile(dirFd, name, mode);
    close(dirFd);
    return fd;
}

// Waits for the lock on the close events of the lock file: a holder lets the lock go before
// it closes the file.
static bool sLockWithin(int fd, const char* path, unsigned int waitMs)
{
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK && errno != EINTR)
        return false;
    int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events >= 0 && inotify_add_watch(events, path, IN_CLOSE) < 0) {
        close(events);
        events = -1;
    }
    const u64 deadline = aSearchShare_Now() + (u64)waitMs * 1000u;
    bool locked = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            locked = true;
            break;
        }
        const u64 now = aSearchShare_Now();
        if (now >= deadline)
            break;
        const u64 left = (deadline - now + 999) / 1000;
        int step = (int)(left < sLOCK_STEP_MS ? left : sLOCK_STEP_MS);
        struct pollfd p = {events, POLLIN, 0};
        if (events >= 0 && poll(&p, 1, step) > 0) {
            char drain[4096];
            while (read(events, drain, sizeof(drain)) > 0) {
            }
        } else if (events < 0) {
            struct timespec pause = {0, (long)step * 1000000L};
            nanosleep(&pause, NULL);
        }
    }
    if (events >= 0)
        close(events);
    return locked;
}

// Host-wide first, so runs of every user take turns (in the temporary folder when the lock
// folder is out of reach); else among this user's runs only.
static void sOpenLock(aSearchShare* share, const std::string& base, const std::string& ownParent,
                      unsigned int waitMs)
{
    char name[64];
    snprintf(name, sizeof(name), "quillcore-search-%llu.lock", (unsigned long long)share->space);
    std::vector<std::string> folders = {base};
    if (ownParent != base)
        folders.push_back(ownParent);
    for (const std::string& folder : folders) {
        share->lockFd = sOpenLockIn(folder, name, 0644);
        if (share->lockFd >= 0) {
            share->lockPath = folder + "/" + name;
            break;
        }
    }
    if (share->lockFd < 0 && share->ownFd >= 0) {
        snprintf(name, sizeof(name), "search-%llu.lock", (unsigned long long)share->space);
        share->lockFd = sOpenLockFile(share->ownFd, name, 0600);
        share->lockPath = share->ownPath + "/" + name;
    }
    if (share->lockFd >= 0)
        share->locked = sLockWithin(share->lockFd, share->lockPath.c_str(), waitMs);
}

aSearchShare* aSearchShare_Open(unsigned int waitMs)
{
    const u64 space = sNetworkNamespace();
    if (space == 0)
        return NULL;
    aSearchShare* share = new (std::nothrow) aSearchShare;
    if (!share)
        return NULL;
    share->space = space;
    std::string base, fallback;
    sCurrentDirectories(&base, &fallback);
    std::string ownParent = base;
    share->ownFd = sOwnFolder(base);
    if (share->ownFd < 0) {
        ownParent = fallback;
        share->ownFd = sOwnFolder(ownParent);
    }
    if (share->ownFd >= 0) {
        share->ownPath = ownParent + "/quillcore-" + std::to_string((unsigned)geteuid());
        share->resultsName = "search-" + std::to_string((unsigned long long)space);
        share->resultsPath = share->ownPath + "/" + share->resultsName;
    }
    sOpenLock(share, base, ownParent, waitMs);
    return share;
}

bool aSearchShare_Locked(const aSearchShare* share)
{
    return share && share->locked;
}

const char* aSearchShare_LockPath(const aSearchShare* share)
{
    return share ? share->lockPath.c_str() : "";
}

const char* aSearchShare_ResultsPath(const aSearchShare* share)
{
    return share ? share->resultsPath.c_str() : "";
}

static void sPut(std::string& bytes, const void* value, size_t n)
{
    bytes.append((const char*)value, n);
}

bool aSearchShare_Write(const aSearchShare* share, const aSearchResults& results)
{
    if (!share || share->ownFd < 0 || results.devices.size() > aSEARCHSHARE_MAX_DEVICES)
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
        count > aSEARCHSHARE_MAX_DEVICES || bytes.size() != sHEADER + count * sizeof(linkSpec))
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
    // Unlocked before the close, so a waiter woken by the close finds the lock free.
    if (s->locked)
        flock(s->lockFd, LOCK_UN);
    if (s->lockFd >= 0)
        close(s->lockFd);
    if (s->ownFd >= 0)
        close(s->ownFd);
    delete s;
    *share = NULL;
}
