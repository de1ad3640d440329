// The turn to search the TCP/IP network and the shared results, per network namespace.
#include "unix_searchshare.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "unix_hostlock.h"

#define sMAGIC 0x52534351u  // "QCSR" in host order
#define sVERSION 2u
#define sBOOT_ID 40         // the kernel's boot id, text, NUL-padded
#define sHEADER (40 + sBOOT_ID)

struct aSearchShare {
    u64 space = 0;             // the network namespace (inode of its nsfs entry)
    aHostLock* host = NULL;    // the host-wide lock, when held
    aHostLock* turn = NULL;    // this user's own, when held instead
    int holder = 0;
    std::string lockPath;
    int ownFd = -1;            // this user's own folder, checked when opened
    std::string resultsPath;
    std::string resultsName;
};

u64 aSearchShare_Now(void)
{
    return aHostLock_Now();
}

static unsigned int sLeftMs(u64 deadline)
{
    const u64 now = aHostLock_Now();
    return now >= deadline ? 0 : (unsigned int)((deadline - now) / 1000u);
}

// The host-wide lock first, so runs of every user take turns. Its holder may be stopped or
// never let go: the runs that outwaited it take turns through this user's own lock, and a run
// that has the host-wide lock waits for such a turn to end (the turn itself is let go at once,
// or a holder stopped in its search would keep both from everybody).
static void sTakeTurn(aSearchShare* share, unsigned int waitMs)
{
    const u64 deadline = aHostLock_Now() + (u64)waitMs * 1000u;
    char name[64];
    snprintf(name, sizeof(name), "quillcore-search-%llu", (unsigned long long)share->space);
    aHostLock* host = aHostLock_Open(name, true, NULL);
    int hostHolder = 0, turnHolder = 0;
    if (host) {
        share->lockPath = aHostLock_Path(host);
        if (aHostLock_Take(host, waitMs, aSEARCHSHARE_HOLDER_MS, &hostHolder) != aErrNone)
            aHostLock_Close(&host);
    }
    aHostLock* turn = aHostLock_OpenOwn(name, NULL);
    if (turn && aHostLock_Take(turn, sLeftMs(deadline), aSEARCHSHARE_HOLDER_MS, &turnHolder) !=
                    aErrNone)
        aHostLock_Close(&turn);
    if (host) {
        share->host = host;
        aHostLock_Close(&turn);
    } else if (turn) {
        share->turn = turn;
    } else {
        share->holder = turnHolder ? turnHolder : hostHolder;
    }
}

aSearchShare* aSearchShare_Open(unsigned int waitMs)
{
    const u64 space = aHostLock_Namespace();
    if (space == 0)
        return NULL;
    aSearchShare* share = new (std::nothrow) aSearchShare;
    if (!share)
        return NULL;
    share->space = space;
    std::string own;
    share->ownFd = aHostLock_OwnFolder(&own);
    if (share->ownFd >= 0) {
        share->resultsName = "search-" + std::to_string((unsigned long long)space);
        share->resultsPath = own + "/" + share->resultsName;
    }
    sTakeTurn(share, waitMs);
    return share;
}

bool aSearchShare_Locked(const aSearchShare* share)
{
    return share && (aHostLock_Held(share->host) || aHostLock_Held(share->turn));
}

int aSearchShare_Holder(const aSearchShare* share)
{
    return share ? share->holder : 0;
}

const char* aSearchShare_LockPath(const aSearchShare* share)
{
    return share ? share->lockPath.c_str() : "";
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
    aHostLock_Close(&s->host);
    aHostLock_Close(&s->turn);
    if (s->ownFd >= 0)
        close(s->ownFd);
    delete s;
    *share = NULL;
}
