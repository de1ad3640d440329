// Module locks the kernel keeps: abstract UNIX socket names per network namespace, and open
// file description locks on /dev/null for USB ports, which every namespace of the host shares.
#include "unix_hostlock.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#define sMODULE_NAME "quillcore/module/%08X"
#define sPURPOSE_NAME sMODULE_NAME "/for/%08X/pid/%d"
// A listening socket's flag in /proc/net/unix.
#define sLISTENING 0x10000u
// A wait for a running holder looks this often whether it has been stopped meanwhile.
#define sSTEP_MS 200
// A holder that gives nothing to wait on (a USB lock, a name bound but not listening) is
// looked at again this often; a USB lock's holder is looked for again after sLOOK_MS.
#define sRETRY_MS 25
#define sLOOK_MS 1000

struct aHostLock {
    int fd = -1;         // the listening socket, or /dev/null with a byte of it locked
    int purposeFd = -1;  // the socket that tells waiters which module the holder works with
};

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

static void sSleepMs(unsigned int ms)
{
    struct timespec pause = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

static socklen_t sAbstract(const char* name, struct sockaddr_un* address)
{
    memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // sun_path[0] stays 0: an abstract name, no file.
    const size_t n = strnlen(name, sizeof(address->sun_path) - 1);
    memcpy(address->sun_path + 1, name, n);
    return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

// The name bound and listening: 0 with *fd set, else the errno (EADDRINUSE: held).
static int sBind(const char* name, int* fd)
{
    struct sockaddr_un address;
    const socklen_t length = sAbstract(name, &address);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    // Every waiter keeps one connection pending until the holder goes: room for many.
    if (bind(s, (struct sockaddr*)&address, length) != 0 || listen(s, SOMAXCONN) != 0) {
        const int error = errno;
        close(s);
        return error;
    }
    *fd = s;
    return 0;
}

// A connection to the holder of name, never blocking: 0 with *fd and *holder set (pid and
// uid as the kernel recorded them when the holder began to listen), else the errno
// (ECONNREFUSED: nobody listens; EAGAIN: too many wait already).
static int sConnect(const char* name, int* fd, aHostLockHolder* holder)
{
    struct sockaddr_un address;
    const socklen_t length = sAbstract(name, &address);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return errno;
    if (connect(s, (struct sockaddr*)&address, length) != 0) {
        const int error = errno;
        close(s);
        return error;
    }
    struct ucred credentials;
    socklen_t size = sizeof(credentials);
    if (getsockopt(s, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        holder->pid = credentials.pid;
        holder->uid = (int)credentials.uid;
    }
    *fd = s;
    return 0;
}

bool aHostLock_Stopped(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[512];
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    close(fd);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // "pid (name) S ...": the name may hold ')' itself.
    const char* end = strrchr(text, ')');
    return end && end[1] == ' ' && (end[2] == 'T' || end[2] == 't');
}

static int sOwner(int pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d", pid);
    struct stat st;
    return stat(path, &st) == 0 ? (int)st.st_uid : -1;
}

// The module the holder pid of serial's lock works with through it: the purpose name it bound
// beside the lock, taken only when the kernel says pid listens on it. 0 when none is told.
// The name carries the binder's pid, so a waiter connects to the holder's alone: a holder
// never accepts, and every connection stays queued on its socket until it goes.
static u32 sPurpose(u32 serial, int pid)
{
    FILE* sockets = fopen("/proc/thread-self/net/unix", "re");
    if (!sockets)
        sockets = fopen("/proc/self/net/unix", "re");
    if (!sockets)
        return 0;
    char prefix[64];
    snprintf(prefix, sizeof(prefix), " @" sMODULE_NAME "/for/", serial);
    u32 purpose = 0;
    char line[512];
    while (purpose == 0 && fgets(line, sizeof(line), sockets)) {
        // "Num: RefCount Protocol Flags Type St Inode Path": listening sockets only; the
        // connections queued on them carry the name too.
        unsigned int flags = 0;
        const char* at = strstr(line, prefix);
        unsigned int module = 0;
        int binder = 0;
        char rest = 0;
        if (!at || sscanf(line, "%*s %*x %*x %x", &flags) != 1 || !(flags & sLISTENING)
            || sscanf(at + strlen(prefix), "%8X/pid/%d%c", &module, &binder, &rest) != 3
            || rest != '\n' || binder != pid)
            continue;
        // Anybody may bind a name: only the holder's own counts.
        char name[80];
        snprintf(name, sizeof(name), sPURPOSE_NAME, serial, module, binder);
        aHostLockHolder bound = {0, -1, false, 0};
        int fd = -1;
        if (sConnect(name, &fd, &bound) == 0) {
            close(fd);
            if (bound.pid == pid)
                purpose = module;
        }
    }
    fclose(sockets);
    return purpose;
}

static bool sCounts(const aHostLockWait* wait, const aHostLockHolder& holder)
{
    return !wait || !wait->whileRunning || holder.pid <= 0 || holder.stopped;
}

static u64 sBoundUs(const aHostLockWait* wait)
{
    return wait ? (u64)wait->boundMs * 1000u : 0;
}

static void sCounted(aHostLockWait* wait, u64 countedUs)
{
    if (wait)
        wait->countedMs = (unsigned int)(countedUs / 1000u);
}

// Tells the wait's caller of a holder it had not waited for yet.
static void sTell(const aHostLockWait* wait, const aHostLockHolder& holder,
                  aHostLockHolder* told)
{
    if (told->pid == holder.pid && told->uid == holder.uid)
        return;
    *told = holder;
    if (wait && wait->waiting)
        wait->waiting(&holder, wait->ref);
}

static void sClosePeer(int* peer)
{
    if (*peer >= 0)
        close(*peer);
    *peer = -1;
}

// The lock of name, waited for as wait says: *fd is the listening socket when taken.
static aErr sTakeName(const char* name, u32 serial, aHostLockWait* wait, int* fd,
                      aHostLockHolder* holder, aReason* why)
{
    aHostLockHolder seen = {0, -1, false, 0}, told = {-1, -1, false, 0};
    u64 counted = 0;
    sCounted(wait, 0);
    int peer = -1;
    for (;; sCounted(wait, counted)) {
        const int error = sBind(name, fd);
        if (error == 0) {
            sClosePeer(&peer);
            return aErrNone;
        }
        if (error != EADDRINUSE) {
            sClosePeer(&peer);
            return aReason_SetErrno(why, aErrIO, "a lock socket", error);
        }
        // The holder, once per holder: the connection stays pending until it goes.
        if (peer < 0) {
            seen = {0, -1, false, 0};
            if (sConnect(name, &peer, &seen) == 0 && seen.pid > 0 && wait && wait->waiting)
                seen.purpose = sPurpose(serial, seen.pid);
        }
        seen.stopped = seen.pid > 0 && aHostLock_Stopped(seen.pid);
        if (holder)
            *holder = seen;
        if (seen.pid == (int)getpid()) {
            sClosePeer(&peer);
            return aReason_Set(why, aErrBusy, "this process holds it");
        }
        const bool counts = sCounts(wait, seen);
        const u64 bound = sBoundUs(wait);
        if (counts && counted >= bound) {
            sClosePeer(&peer);
            return aReason_Set(why, aErrBusy, NULL);
        }
        sTell(wait, seen, &told);
        u64 stepUs = (u64)(peer >= 0 ? sSTEP_MS : sRETRY_MS) * 1000u;
        if (counts && bound - counted < stepUs)
            stepUs = bound - counted;
        const u64 start = aHostLock_Now();
        if (peer >= 0) {
            // The holder never writes: the connection stirs only when the holder goes.
            struct pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, (int)((stepUs + 999) / 1000)) > 0)
                sClosePeer(&peer);
        } else {
            sSleepMs((unsigned int)((stepUs + 999) / 1000));
        }
        if (counts)
            counted += aHostLock_Now() - start;
    }
}

static aHostLock* sNewLock(int fd)
{
    aHostLock* lock = new (std::nothrow) aHostLock;
    if (!lock) {
        close(fd);
        return NULL;
    }
    lock->fd = fd;
    return lock;
}

static void sClearHolder(aHostLockHolder* holder)
{
    if (holder)
        *holder = {0, -1, false, 0};
}

aErr aHostLock_TakeModule(u32 serialNumber, u32 purpose, aHostLockWait* wait,
                          aHostLock** lock, aHostLockHolder* holder, aReason* why)
{
    aReason_Clear(why);
    sClearHolder(holder);
    if (!lock)
        return aErrParam;
    *lock = NULL;
    char name[80];
    // The purpose is bound before the lock is taken, so a waiter that finds this run holding
    // the lock finds what it holds it for too. Only told to waiters: a name somebody else
    // took first changes nothing, and other waiters' names are told apart by their pid.
    int purposeFd = -1;
    if (purpose != 0) {
        snprintf(name, sizeof(name), sPURPOSE_NAME, serialNumber, purpose, (int)getpid());
        sBind(name, &purposeFd);
    }
    snprintf(name, sizeof(name), sMODULE_NAME, serialNumber);
    int fd = -1;
    aErr err = sTakeName(name, serialNumber, wait, &fd, holder, why);
    if (err == aErrNone && !(*lock = sNewLock(fd)))
        err = aReason_Set(why, aErrMemory, NULL);
    if (err != aErrNone) {
        if (purposeFd >= 0)
            close(purposeFd);
        return err;
    }
    // The kernel closes a dying process's descriptors lowest first: the purpose above the lock
    // goes after it, as in aHostLock_Close.
    if (purposeFd >= 0 && purposeFd < fd) {
        const int above = fcntl(purposeFd, F_DUPFD_CLOEXEC, fd + 1);
        if (above >= 0) {
            close(purposeFd);
            purposeFd = above;
        }
    }
    (*lock)->purposeFd = purposeFd;
    return aErrNone;
}

int aHostLock_Announce(const char* name)
{
    int fd = -1;
    return name && sBind(name, &fd) == 0 ? fd : -1;
}

int aHostLock_Watch(const char* name, aHostLockHolder* holder)
{
    sClearHolder(holder);
    aHostLockHolder seen = {0, -1, false, 0};
    int fd = -1;
    if (!name || sConnect(name, &fd, &seen) != 0)
        return -1;
    seen.stopped = seen.pid > 0 && aHostLock_Stopped(seen.pid);
    if (holder)
        *holder = seen;
    return fd;
}

bool aHostLock_ModuleHolder(u32 serialNumber, aHostLockHolder* holder)
{
    sClearHolder(holder);
    char name[64];
    snprintf(name, sizeof(name), sMODULE_NAME, serialNumber);
    aHostLockHolder seen = {0, -1, false, 0};
    int fd = -1;
    const int error = sConnect(name, &fd, &seen);
    if (error == 0) {
        close(fd);
        seen.stopped = seen.pid > 0 && aHostLock_Stopped(seen.pid);
        if (holder)
            *holder = seen;
        return true;
    }
    // Refused: nobody listens, or somebody bound the name without listening, which still
    // keeps others out.
    if (error == ECONNREFUSED) {
        int probe = -1;
        if (sBind(name, &probe) != 0)
            return true;
        close(probe);
        return false;
    }
    return error == EAGAIN;
}

// The devices this process sees: its sysfs (the same in every namespace of a host), so that
// runs which see other devices (an emulated bus) never keep each other out.
static unsigned long long sUsbTree(void)
{
    struct stat st;
    return stat("/sys", &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

// The byte of /dev/null that stands for the device: its port, else its serial number.
static off_t sUsbByte(const linkSpec* device)
{
    char key[96];
    int n = snprintf(key, sizeof(key), "usb %llu ", sUsbTree());
    const aUSBPortPath& path = device->t.usb.path;
    if (path.count > 0 && path.count <= aUSB_PORT_PATH_MAX) {
        n += snprintf(key + n, sizeof(key) - (size_t)n, "port %u", (unsigned)path.bus);
        for (unsigned i = 0; i < path.count; i++)
            n += snprintf(key + n, sizeof(key) - (size_t)n, "%c%u", i ? '.' : '-',
                          (unsigned)path.ports[i]);
    } else {
        snprintf(key + n, sizeof(key) - (size_t)n, "serial %08X", device->serialNumber);
    }
    // FNV-1a: two devices share a byte by chance once in 2^62.
    u64 hash = 14695981039346656037ull;
    for (const char* c = key; *c; c++)
        hash = (hash ^ (u8)*c) * 1099511628211ull;
    return (off_t)(hash & ((1ull << 62) - 1));
}

int aHostLock_ProcessWith(bool (*match)(long pid, const char* fd, void* ref), void* ref)
{
    DIR* processes = opendir("/proc");
    if (!processes || !match) {
        if (processes)
            closedir(processes);
        return 0;
    }
    int found = 0;
    for (struct dirent* p = readdir(processes); p && found == 0; p = readdir(processes)) {
        char* end = NULL;
        const long pid = strtol(p->d_name, &end, 10);
        if (pid <= 0 || *end)
            continue;
        char folder[64];
        snprintf(folder, sizeof(folder), "/proc/%ld/fd", pid);
        DIR* fds = opendir(folder);
        if (!fds)
            continue;
        for (struct dirent* f = readdir(fds); f && found == 0; f = readdir(fds))
            if (f->d_name[0] != '.' && match(pid, f->d_name, ref))
                found = (int)pid;
        closedir(fds);
    }
    closedir(processes);
    return found;
}

namespace {
// A lock on one byte of a file, as /proc tells of the descriptor that holds it.
struct LockedByte {
    dev_t device;
    ino_t inode;
    char line[96];  // "dev:ino start " of its line in fdinfo
};
}  // namespace

static bool sHoldsByte(long pid, const char* fd, void* ref)
{
    const LockedByte* byte = static_cast<const LockedByte*>(ref);
    char path[320];
    struct stat st;
    snprintf(path, sizeof(path), "/proc/%ld/fd/%s", pid, fd);
    if (stat(path, &st) != 0 || st.st_dev != byte->device || st.st_ino != byte->inode)
        return false;
    snprintf(path, sizeof(path), "/proc/%ld/fdinfo/%s", pid, fd);
    FILE* info = fopen(path, "re");
    bool holds = false;
    char line[256];
    while (info && !holds && fgets(line, sizeof(line), info))
        holds = strncmp(line, "lock:", 5) == 0 && strstr(line, "OFDLCK") && strstr(line, byte->line);
    if (info)
        fclose(info);
    return holds;
}

// The process whose open file description holds the lock on byte at of the file (device,
// inode), where this process may look; 0 otherwise.
static int sByteHolder(dev_t device, ino_t inode, off_t at)
{
    LockedByte byte;
    byte.device = device;
    byte.inode = inode;
    snprintf(byte.line, sizeof(byte.line), "%02x:%02x:%llu %lld ", major(device), minor(device),
             (unsigned long long)inode, (long long)at);
    return aHostLock_ProcessWith(sHoldsByte, &byte);
}

aErr aHostLock_TakeUSB(const linkSpec* device, aHostLockWait* wait, aHostLock** lock,
                       aHostLockHolder* holder, aReason* why)
{
    aReason_Clear(why);
    sClearHolder(holder);
    if (!lock || !device || device->type != USB)
        return aErrParam;
    *lock = NULL;
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        return aReason_SetErrno(why, aErrIO, "/dev/null", error);
    }
    struct flock byte;
    memset(&byte, 0, sizeof(byte));
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = sUsbByte(device);
    byte.l_len = 1;
    aHostLockHolder seen = {0, -1, false, 0}, told = {-1, -1, false, 0};
    u64 counted = 0, lookedUs = 0;
    sCounted(wait, 0);
    bool looked = false;
    for (;; sCounted(wait, counted)) {
        struct flock attempt = byte;
        if (fcntl(fd, F_OFD_SETLK, &attempt) == 0)
            break;
        if (errno != EAGAIN && errno != EACCES) {
            const int error = errno;
            close(fd);
            return aReason_SetErrno(why, aErrIO, "a lock of /dev/null", error);
        }
        const u64 now = aHostLock_Now();
        if (!looked || now - lookedUs >= (u64)sLOOK_MS * 1000u) {
            seen.pid = sByteHolder(st.st_dev, st.st_ino, byte.l_start);
            seen.uid = seen.pid > 0 ? sOwner(seen.pid) : -1;
            looked = true;
            lookedUs = now;
        }
        seen.stopped = seen.pid > 0 && aHostLock_Stopped(seen.pid);
        if (holder)
            *holder = seen;
        if (seen.pid == (int)getpid()) {
            close(fd);
            return aReason_Set(why, aErrBusy, "this process holds it");
        }
        const bool counts = sCounts(wait, seen);
        const u64 bound = sBoundUs(wait);
        if (counts && counted >= bound) {
            close(fd);
            return aReason_Set(why, aErrBusy, NULL);
        }
        sTell(wait, seen, &told);
        u64 stepUs = (u64)sRETRY_MS * 1000u;
        if (counts && bound - counted < stepUs)
            stepUs = bound - counted;
        sSleepMs((unsigned int)((stepUs + 999) / 1000));
        if (counts)
            counted += aHostLock_Now() - now;
    }
    *lock = sNewLock(fd);
    return *lock ? aErrNone : aReason_Set(why, aErrMemory, NULL);
}

void aHostLock_Close(aHostLock** lock)
{
    if (!lock || !*lock)
        return;
    // The lock first: a waiter that finds the holder still finds what it holds the lock for.
    if ((*lock)->fd >= 0)
        close((*lock)->fd);
    if ((*lock)->purposeFd >= 0)
        close((*lock)->purposeFd);
    delete *lock;
    *lock = NULL;
}
