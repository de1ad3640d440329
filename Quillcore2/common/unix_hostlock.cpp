// Lock files shared by the runs of one host, per network namespace.
#include "unix_hostlock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <vector>

#include "aDirectory.h"

#define sSHARED_DIRECTORY "/run/lock"
#define sFALLBACK_DIRECTORY "/tmp"
#define sOWN_IN_HOME ".quillcore"
// A lock let go without its close being seen (a holder that was killed) is found this late.
#define sLOCK_STEP_MS 100

struct aHostLock {
    int fd = -1;
    int error = 0;  // flock's errno where it failed other than by the lock being held
    bool held = false;
    bool shared = false;
    std::string path;
};

static std::mutex sDirectoryMutex;
static std::string sShared = sSHARED_DIRECTORY;
static std::string sFallback = sFALLBACK_DIRECTORY;
static std::string sHome;  // empty: the password entry's home

u64 aHostLock_Now(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0)
        return 0;
    return (u64)t.tv_sec * 1000000u + (u64)t.tv_nsec / 1000u;
}

// Namespaces are per thread: the calling thread's own, where the kernel can say.
u64 aHostLock_Namespace(void)
{
    struct stat st;
    if (stat("/proc/thread-self/ns/net", &st) == 0 || stat("/proc/self/ns/net", &st) == 0)
        return (u64)st.st_ino;
    return 0;
}

void aHostLock_SetDirectories(const char* shared, const char* fallback, const char* home)
{
    std::lock_guard<std::mutex> lock(sDirectoryMutex);
    sShared = shared ? shared : sSHARED_DIRECTORY;
    sFallback = fallback ? fallback : sFALLBACK_DIRECTORY;
    sHome = home ? home : "";
}

static std::vector<std::string> sSharedFolders()
{
    std::lock_guard<std::mutex> lock(sDirectoryMutex);
    return {sShared, sFallback};
}

static std::string sHomeFolder()
{
    {
        std::lock_guard<std::mutex> lock(sDirectoryMutex);
        if (!sHome.empty())
            return sHome;
    }
    char home[4096];
    return aDirectory_GetHomeDirectory(home, sizeof home) == aErrNone ? home : "";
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

int aHostLock_OwnFolder(std::string* path)
{
    char name[32];
    snprintf(name, sizeof(name), "quillcore-%u", (unsigned)geteuid());
    for (const std::string& parent : sSharedFolders()) {
        int fd = sOwnFolderIn(parent, name);
        if (fd >= 0) {
            if (path)
                *path = parent + "/" + name;
            return fd;
        }
    }
    // Another user may have taken this user's name in both shared folders first; the home
    // folder is out of their reach.
    const std::string home = sHomeFolder();
    int fd = home.empty() ? -1 : sOwnFolderIn(home, sOWN_IN_HOME);
    if (fd >= 0 && path)
        *path = home + "/" + sOWN_IN_HOME;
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

static aHostLock* sNewLock(int fd, const std::string& folder, const std::string& file,
                           bool shared)
{
    aHostLock* lock = new (std::nothrow) aHostLock;
    if (!lock) {
        close(fd);
        return NULL;
    }
    lock->fd = fd;
    lock->shared = shared;
    lock->path = folder + "/" + file;
    return lock;
}

static aHostLock* sOpenOwn(const std::string& file, aReason* why)
{
    std::string folder;
    int folderFd = aHostLock_OwnFolder(&folder);
    if (folderFd < 0) {
        aReason_Set(why, aErrNotFound,
                    "no folder of this user's own can hold the lock %s (in %s, %s or the home "
                    "folder)",
                    file.c_str(), sSharedFolders()[0].c_str(), sSharedFolders()[1].c_str());
        return NULL;
    }
    int fd = sOpenLockFile(folderFd, file.c_str(), 0600);
    const int error = errno;
    close(folderFd);
    if (fd < 0) {
        aReason_SetErrno(why, aErrNotFound, (folder + "/" + file).c_str(), error);
        return NULL;
    }
    return sNewLock(fd, folder, file, false);
}

aHostLock* aHostLock_Open(const char* name, bool sharedOnly, aReason* why)
{
    aReason_Clear(why);
    if (!name)
        return NULL;
    const std::string file = std::string(name) + ".lock";
    for (const std::string& folder : sSharedFolders()) {
        int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            continue;
        int fd = sOpenLockFile(folderFd, file.c_str(), 0644);
        close(folderFd);
        if (fd >= 0)
            return sNewLock(fd, folder, file, true);
    }
    if (sharedOnly) {
        aReason_Set(why, aErrNotFound, "no shared folder holds a usable lock file %s",
                    file.c_str());
        return NULL;
    }
    return sOpenOwn(file, why);
}

aHostLock* aHostLock_OpenOwn(const char* name, aReason* why)
{
    aReason_Clear(why);
    return name ? sOpenOwn(std::string(name) + ".lock", why) : NULL;
}

// The process that holds the flock on fd, as /proc/locks tells it (the reader's view of
// process ids); 0 when it does not.
static int sHolder(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    FILE* locks = fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    int holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1a:5678 0 EOF"; a waiter's line has "->".
        char kind[16];
        int pid = 0;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (strstr(line, "->") ||
            sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &major, &minor,
                   &inode) != 5)
            continue;
        if (strcmp(kind, "FLOCK") == 0 && inode == (unsigned long long)st.st_ino &&
            major == major(st.st_dev) && minor == minor(st.st_dev) && pid > 0)
            holder = pid;
    }
    fclose(locks);
    return holder;
}

// Who this process has seen holding which lock file, and since when: a holder outwaited once
// is not waited for again.
namespace {
struct Seen {
    dev_t device;
    ino_t inode;
    int holder;
    u64 sinceUs;
};
std::mutex sSeenMutex;
std::vector<Seen> sSeen;
}  // namespace

static u64 sHeldSince(int fd, int holder, u64 now)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return now;
    std::lock_guard<std::mutex> lock(sSeenMutex);
    for (const Seen& seen : sSeen)
        if (seen.device == st.st_dev && seen.inode == st.st_ino && seen.holder == holder)
            return seen.sinceUs;
    sSeen.push_back({st.st_dev, st.st_ino, holder, now});
    return now;
}

// Taken: whoever held it before has let go.
static void sForgetHolders(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    std::lock_guard<std::mutex> lock(sSeenMutex);
    for (size_t i = sSeen.size(); i-- > 0;)
        if (sSeen[i].device == st.st_dev && sSeen[i].inode == st.st_ino)
            sSeen.erase(sSeen.begin() + (long)i);
}

static bool sTryLock(aHostLock* lock)
{
    if (flock(lock->fd, LOCK_EX | LOCK_NB) != 0)
        return false;
    lock->held = true;
    sForgetHolders(lock->fd);
    return true;
}

// Waits up to stepMs for a close of the lock file (a holder lets the lock go before it closes
// the file), or sleeps that long where no watch could be set.
static void sWaitStep(int events, unsigned int stepMs)
{
    if (events < 0) {
        struct timespec pause = {(time_t)(stepMs / 1000), (long)(stepMs % 1000) * 1000000L};
        nanosleep(&pause, NULL);
        return;
    }
    struct pollfd p = {events, POLLIN, 0};
    if (poll(&p, 1, (int)stepMs) > 0) {
        char drain[4096];
        while (read(events, drain, sizeof(drain)) > 0) {
        }
    }
}

aErr aHostLock_Take(aHostLock* lock, unsigned int waitMs, unsigned int perHolderMs, int* holder)
{
    if (holder)
        *holder = 0;
    if (!lock || lock->fd < 0)
        return aErrParam;
    if (lock->held || sTryLock(lock))
        return aErrNone;
    // A file system without flock: no wait can end in the lock.
    if (errno != EWOULDBLOCK && errno != EINTR) {
        lock->error = errno;
        return aErrIO;
    }
    int events = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (events >= 0 && inotify_add_watch(events, lock->path.c_str(), IN_CLOSE) < 0) {
        close(events);
        events = -1;
    }
    const u64 start = aHostLock_Now();
    const u64 deadline = start + (u64)waitMs * 1000u;
    int who = 0;
    for (;;) {
        who = sHolder(lock->fd);
        const u64 now = aHostLock_Now();
        u64 end = deadline;
        if (perHolderMs) {
            const u64 outwaited = sHeldSince(lock->fd, who, now) + (u64)perHolderMs * 1000u;
            end = outwaited < end ? outwaited : end;
        }
        if (now >= end)
            break;
        const u64 left = (end - now + 999) / 1000;
        sWaitStep(events, (unsigned int)(left < sLOCK_STEP_MS ? left : sLOCK_STEP_MS));
        if (sTryLock(lock))
            break;
    }
    if (events >= 0)
        close(events);
    if (lock->held)
        return aErrNone;
    if (holder)
        *holder = who;
    return aErrBusy;
}

bool aHostLock_Held(const aHostLock* lock)
{
    return lock && lock->held;
}

int aHostLock_Holder(const aHostLock* lock)
{
    return lock && lock->fd >= 0 ? sHolder(lock->fd) : 0;
}

bool aHostLock_Shared(const aHostLock* lock)
{
    return lock && lock->shared;
}

const char* aHostLock_Path(const aHostLock* lock)
{
    return lock ? lock->path.c_str() : "";
}

void aHostLock_Release(aHostLock* lock)
{
    if (lock && lock->held) {
        flock(lock->fd, LOCK_UN);
        lock->held = false;
    }
}

void aHostLock_Close(aHostLock** lock)
{
    if (!lock || !*lock)
        return;
    // Unlocked before the close, so a waiter woken by the close finds the lock free.
    aHostLock_Release(*lock);
    if ((*lock)->fd >= 0)
        close((*lock)->fd);
    delete *lock;
    *lock = NULL;
}

aErr aHostLock_TakeModule(u32 serialNumber, unsigned int waitMs, aHostLock** lock, int* holder,
                          aReason* why)
{
    if (holder)
        *holder = 0;
    if (!lock)
        return aErrParam;
    *lock = NULL;
    char name[64];
    snprintf(name, sizeof(name), "quillcore-module-%llu-%08X",
             (unsigned long long)aHostLock_Namespace(), serialNumber);
    aHostLock* opened = aHostLock_Open(name, false, why);
    if (!opened)
        return aErrNotFound;
    aErr err = aHostLock_Take(opened, waitMs, 0, holder);
    if (err == aErrIO && aHostLock_Shared(opened)) {
        // The shared folder's file system keeps no locks: this user's own folder may.
        aHostLock* own = aHostLock_OpenOwn(name, NULL);
        if (own) {
            aHostLock_Close(&opened);
            opened = own;
            err = aHostLock_Take(opened, waitMs, 0, holder);
        }
    }
    if (err == aErrIO)
        aReason_SetErrno(why, err, aHostLock_Path(opened), opened->error);
    else if (err != aErrNone)
        aReason_Set(why, err, "%s is held", aHostLock_Path(opened));
    if (err != aErrNone) {
        aHostLock_Close(&opened);
        return err;
    }
    *lock = opened;
    return aErrNone;
}
