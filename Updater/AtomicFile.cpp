// Whole-file replacement through locked temporaries, their clean-up, and lock files.
#include "AtomicFile.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "aTime.h"

static const char sTEMPORARY_MARK[] = ".tmp.";
static const size_t sTEMPORARY_DIGITS = 16;

// 64 bits no other run is likely to draw: the name only has to be new in its directory, and
// O_EXCL makes sure of that.
static unsigned long long sRandom()
{
    unsigned long long value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == (ssize_t)sizeof value)
        return value;
    static std::atomic<unsigned long long> counter{0};
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    value = (unsigned long long)now.tv_nsec * 0x9E3779B97F4A7C15ull;
    value ^= (unsigned long long)now.tv_sec << 32;
    value ^= (unsigned long long)getpid() << 16;
    return value ^ counter.fetch_add(1);
}

OpenFolder::~OpenFolder()
{
    close(fd);
}

bool StoreFile::Trusted(uid_t owner)
{
    return owner == geteuid() || owner == 0;
}

bool StoreFile::Usable(const struct stat& st, const std::string& path, aReason* why)
{
    if (S_ISREG(st.st_mode)) {
        if (Trusted(st.st_uid))
            return true;
        aReason_Set(why, aErrPermission,
                    "UpdaterStore: %s is a file of another user (uid %u), not used", path.c_str(),
                    (unsigned)st.st_uid);
        return false;
    }
    if (S_ISDIR(st.st_mode))
        return false;
    if (S_ISLNK(st.st_mode)) {
        if (Trusted(st.st_uid))
            aReason_Set(why, aErrMode, "UpdaterStore: %s is a symbolic link, not followed",
                        path.c_str());
        else
            aReason_Set(
                why, aErrPermission,
                "UpdaterStore: %s is a symbolic link of another user (uid %u), not followed",
                path.c_str(), (unsigned)st.st_uid);
        return false;
    }
    const char* kind = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "no regular file";
    aReason_Set(why, aErrMode, "UpdaterStore: %s is %s, not used", path.c_str(), kind);
    return false;
}

int StoreFile::Open(int dirFd, const std::string& path, int flags, aReason* why, mode_t mode)
{
    aReason_Clear(why);
    const char* at = AtomicFile::NameAt(dirFd, path.c_str());
    struct stat st;
    // Looked at first: opening a FIFO or a device can act on it, so what can be told to be
    // one is never opened.
    if (fstatat(dirFd, at, &st, AT_SYMLINK_NOFOLLOW) == 0 && !Usable(st, path, why)) {
        errno = why->code != aErrNone ? 0 : EISDIR;
        return -1;
    }
    int fd = openat(dirFd, at, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        int error = errno;
        // Something put there since the look (a link: ELOOP; a socket: ENXIO) is named as
        // what it is.
        if (error != ENOENT && fstatat(dirFd, at, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            !Usable(st, path, why) && why->code != aErrNone)
            error = 0;
        errno = error;
        return -1;
    }
    // Whatever was swapped in between the look and the open is refused on its descriptor.
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!Usable(st, path, why))
        error = why->code != aErrNone ? 0 : EISDIR;
    else
        return fd;
    close(fd);
    errno = error;
    return -1;
}

const char* AtomicFile::NameAt(int dirFd, const char* path)
{
    const char* slash = dirFd == AT_FDCWD ? nullptr : strrchr(path, '/');
    return slash ? slash + 1 : path;
}

TemporaryFile::~TemporaryFile()
{
    if (fd < 0)
        return;
    // Removed before the lock goes with the close: no clean-up can take it in between.
    if (!path.empty())
        unlinkat(dirFd, AtomicFile::NameAt(dirFd, path.c_str()), 0);
    close(fd);
}

aErr TemporaryFile::_failed(aErr code, int error)
{
    return aReason_SetErrno(&reason, code, target.c_str(), error);
}

// The new file name (through dirFd), open for reading and writing; -1 with errno set.
static int sCreate(int dirFd, const std::string& name)
{
    return openat(dirFd, AtomicFile::NameAt(dirFd, name.c_str()),
                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
}

aErr TemporaryFile::Create(const std::string& targetPath, int folder)
{
    if (fd >= 0)
        return aReason_Set(&reason, aErrBusy, "%s: a temporary file is open already",
                           targetPath.c_str());
    dirFd = folder;
    size_t slash = targetPath.rfind('/');
    std::string dir = slash == std::string::npos ? "" : targetPath.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? targetPath : targetPath.substr(slash + 1);
    target = targetPath;
    if (base.empty())
        return aReason_Set(&reason, aErrParam, "%s: names no file", targetPath.c_str());
    // Cut so the whole name stays well inside a file name's 255 bytes.
    std::string stem = dir + "." + base.substr(0, 200) + sTEMPORARY_MARK;
    std::string name;
    int error = EEXIST;
    for (int attempt = 0; attempt < 16; attempt++) {
        char digits[sTEMPORARY_DIGITS + 1];
        snprintf(digits, sizeof digits, "%016llx", sRandom());
        name = stem + digits;
        int made = sCreate(dirFd, name);
        if (made < 0) {
            error = errno;
            if (error == EEXIST)
                continue;
            return _failed(aErrNotFound, error);
        }
        // Between the open and the lock another run's clean-up may find the file unlocked and
        // remove it: then the lock is busy (it holds it) or the file has no name left, and
        // this run starts over with a new one. Once locked with its name, it is safe.
        int locked;
        do
            locked = flock(made, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            int lockErrno = errno;
            if (lockErrno == EWOULDBLOCK) {
                close(made);
                error = lockErrno;
                continue;
            }
            // A file system without locks: no clean-up can take a lock there either, so
            // none removes this file.
            Log::log(DEBUG_Attributes, "Attibutes: no lock on [%s] (%d)\n", name.c_str(),
                     lockErrno);
        }
        struct stat st;
        int statted = fstat(made, &st);
        if (statted != 0 || st.st_nlink == 0) {
            error = statted != 0 ? errno : ENOENT;
            close(made);
            continue;
        }
        path = std::move(name);
        fd = made;
        aReason_Clear(&reason);
        return aErrNone;
    }
    return _failed(aErrNotFound, error);
}

aErr TemporaryFile::Write(const void* data, size_t length)
{
    if (fd < 0 || (!data && length > 0))
        return _failed(aErrParam, EINVAL);
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return _failed(aErrIO, n < 0 ? errno : EIO);
        bytes += n;
        length -= (size_t)n;
    }
    return aErrNone;
}

aErr TemporaryFile::Sync()
{
    if (fd < 0)
        return _failed(aErrParam, EINVAL);
    if (fsync(fd) != 0)
        return _failed(aErrIO, errno);
    return aErrNone;
}

aErr TemporaryFile::Commit()
{
    if (fd < 0)
        return _failed(aErrParam, EINVAL);
    if (renameat(dirFd, AtomicFile::NameAt(dirFd, path.c_str()), dirFd,
                 AtomicFile::NameAt(dirFd, target.c_str())) != 0)
        return _failed(aErrIO, errno);
    close(fd);
    fd = -1;
    path.clear();
    return aErrNone;
}

// Answers of flock that mean the file system keeps no locks at all, as opposed to a holder.
static bool sNoLocksHere(int error)
{
    return error == ENOLCK || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP ||
           error == EINVAL;
}

// The warning that a folder's changes go on without their lock, once per folder and process.
static void sWarnNoLocks(const std::string& lockPath, int error)
{
    static std::mutex guard;
    static std::set<std::string> warned;
    size_t slash = lockPath.rfind('/');
    std::string dir = slash == std::string::npos ? "." : lockPath.substr(0, slash);
    {
        std::lock_guard<std::mutex> hold(guard);
        if (!warned.insert(dir).second)
            return;
    }
    char text[256];
    Log::log(0,
             "Warning: the file system of %s has no file locks (%s): runs sharing this folder "
             "may lose a record\n",
             dir.c_str(), strerror_r(error, text, sizeof text));
}

// "Cannot use the lock [<path>]: <the system's text for error>"; code.
static aErr sCannotUse(aReason* reason, aErr code, const std::string& path, int error)
{
    return aReason_SetErrno(reason, code, ("Cannot use the lock [" + path + "]").c_str(), error);
}

// Opens the lock file (through dirFd), made when missing, as a store file: a regular file of
// the running user's or root's (read-only is enough for flock), never a link, nor a FIFO that
// would wait for a writer. -1 with *reason set when it cannot serve.
static int sOpenLockFile(int dirFd, const std::string& path, aReason* reason)
{
    int fd = StoreFile::Open(dirFd, path, O_RDONLY | O_CREAT, reason);
    if (fd < 0 && reason->code == aErrNone)
        sCannotUse(reason, errno == EISDIR ? aErrMode : aErrNotFound, path, errno);
    return fd;
}

// The lock's wait as a user reads it: whole seconds as such, else milliseconds.
static void sWaitText(unsigned int waitMs, char* text, size_t size)
{
    if (waitMs % 1000 == 0)
        snprintf(text, size, "%u s", waitMs / 1000);
    else
        snprintf(text, size, "%u ms", waitMs);
}

aErr FileLock::Take(const std::string& lockPath, unsigned int waitMs, int dirFd)
{
    if (fd >= 0)
        return aReason_Set(&reason, aErrBusy, "The lock [%s] is held already", path.c_str());
    path = lockPath;
    unsupported = false;
    int lockFd = sOpenLockFile(dirFd, path, &reason);
    if (lockFd < 0)
        return reason.code;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    // flock has no time-out of its own: short waits between tries, growing to 50 ms, so a
    // lock given up soon is taken soon and a long wait costs little.
    unsigned int pause = 1;
    for (;;) {
        if (flock(lockFd, LOCK_EX | LOCK_NB) == 0)
            break;
        int lockErrno = errno;
        if (sNoLocksHere(lockErrno)) {
            // No run can lock here: refusing would fail every change of the folder, while its
            // temporaries carry on without their locks. The change goes on, said once.
            sWarnNoLocks(path, lockErrno);
            unsupported = true;
            break;
        }
        if (lockErrno != EWOULDBLOCK && lockErrno != EINTR) {
            close(lockFd);
            return sCannotUse(&reason, aErrIO, path, lockErrno);
        }
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            close(lockFd);
            char wait[32];
            sWaitText(waitMs, wait, sizeof wait);
            return aReason_Set(&reason, aErrTimeout,
                               "Timed out after %s waiting for the lock [%s], held by another run",
                               wait, path.c_str());
        }
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        aTime_MSSleep(left < pause ? (u64)left : pause);
        if (pause < 50)
            pause *= 2;
    }
    fd = lockFd;
    aReason_Clear(&reason);
    return aErrNone;
}

void FileLock::Release()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool AtomicFile::IsTemporaryName(const char* name)
{
    if (!name || name[0] != '.')
        return false;
    const char* mark = nullptr;
    for (const char* p = strstr(name + 1, sTEMPORARY_MARK); p; p = strstr(p + 1, sTEMPORARY_MARK))
        mark = p;
    // The target's name is never empty.
    if (!mark || mark == name + 1)
        return false;
    const char* digits = mark + strlen(sTEMPORARY_MARK);
    if (strlen(digits) != sTEMPORARY_DIGITS)
        return false;
    for (const char* p = digits; *p; p++)
        if (!isdigit((unsigned char)*p) && !(*p >= 'a' && *p <= 'f'))
            return false;
    return true;
}

// Removes dir's entry name when it is a regular file whose lock this call can take, and only
// while it holds that lock; false when it stays.
static bool sRemoveIfAbandoned(int dirFd, const char* name)
{
    struct stat listed;
    if (fstatat(dirFd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(listed.st_mode))
        return false;
    int fd = openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    bool removed = false;
    struct stat opened, now;
    // The lock first, then the name checked to be still this file: a writer that renamed it
    // away and let its lock go leaves the name to nobody (or to a new file, which stays).
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dirFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == opened.st_dev &&
        now.st_ino == opened.st_ino)
        removed = unlinkat(dirFd, name, 0) == 0;
    close(fd);
    return removed;
}

int AtomicFile::RemoveStaleTemporaries(const char* dir, int dirFd)
{
    if (!dir || !*dir)
        return 0;
    // "." of an open folder: a listing of its own, and the folder itself whatever its path
    // names now.
    int fd = dirFd == AT_FDCWD ? open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                               : openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    DIR* listing = fdopendir(fd);
    if (!listing) {
        close(fd);
        return 0;
    }
    int removed = 0;
    for (struct dirent* entry = readdir(listing); entry; entry = readdir(listing)) {
        if (!IsTemporaryName(entry->d_name) || !sRemoveIfAbandoned(fd, entry->d_name))
            continue;
        Log::log(DEBUG_Attributes, "Attibutes: removed [%s] of a run that is gone\n",
                 entry->d_name);
        removed++;
    }
    closedir(listing);
    return removed;
}

static aErr sReplace(const char* path, const void* data, size_t length, aReason* reason, int dirFd)
{
    aReason_Clear(reason);
    if (!path || !*path || (!data && length > 0))
        return aReason_Set(reason, aErrParam, "%s: no file or no bytes to write", path ? path : "");
    std::string target(path);
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    if (slash == target.size() - 1)
        return aReason_Set(reason, aErrParam, "%s: names no file", path);

    // The mode of the file replaced is kept only when that is a file of the store's own: a
    // link's target lies outside it, and another user's file would hand its mode (one that
    // lets that user write) to this run's file.
    struct stat st;
    bool exists =
        fstatat(dirFd, AtomicFile::NameAt(dirFd, target.c_str()), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return aReason_SetErrno(reason, aErrIO, path, EISDIR);
    bool keepMode = exists && S_ISREG(st.st_mode) && StoreFile::Trusted(st.st_uid);

    // What killed runs left here goes first, or nothing would ever remove it.
    AtomicFile::RemoveStaleTemporaries(dir.c_str(), dirFd);

    TemporaryFile temp;
    aErr err = temp.Create(target, dirFd);
    if (err == aErrNone && keepMode && fchmod(temp.Descriptor(), st.st_mode & 07777) != 0)
        Log::log(DEBUG_Attributes, "Attibutes: mode of [%s] not kept (%d)\n", path, errno);
    if (err == aErrNone)
        err = temp.Write(data, length);
    if (err == aErrNone)
        err = temp.Sync();
    if (err == aErrNone)
        err = temp.Commit();
    if (err != aErrNone && reason)
        *reason = temp.Reason();
    return err;
}

aErr AtomicFile::Replace(const char* path, const void* data, size_t length, aReason* reason,
                         int dirFd)
{
    try {
        return sReplace(path, data, length, reason, dirFd);
    } catch (const std::bad_alloc&) {
        // Only the names are made on the heap, all before the temporary file is written.
        return aReason_SetErrno(reason, aErrMemory, path, ENOMEM);
    }
}
