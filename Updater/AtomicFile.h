// Files of the store replaced whole (a temporary file beside the target, renamed over it), the
// clean-up of temporaries that killed runs left, and the lock that keeps two runs' changes of
// one file apart. Runs on one store may live in other PID namespaces (containers), so nothing
// here trusts a process number: a temporary is alive exactly while its writer holds its lock.
#ifndef _AtomicFile_H_
#define _AtomicFile_H_

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

#include "aError.h"

// What the store uses: files and folders of the running user or root. In a store that others
// may write (a group's, or one open to all), anything of another user's would let that user
// decide what this run reads and writes (and, run as root, where); a link would lead out of
// the store, and a FIFO in a file's place would stop the run for good.
class StoreFile {
public:
    // Whether a file or folder that owner owns is this run's to use.
    static bool Trusted(uid_t owner);
    // True when st, of the file at path, is a regular file this run may use; else false with
    // *why: "UpdaterStore: <path> is a FIFO, not used" (a socket, a device), "... is a file of
    // another user (uid N), not used", "... is a symbolic link, not followed" (of another
    // user: "... is a symbolic link of another user (uid N), not followed"). aErrMode for what
    // it is, aErrPermission for whose it is. A folder gives false with why untouched: it says
    // so itself (EISDIR).
    static bool Usable(const struct stat& st, const std::string& path, aReason* why);
    // The file at path (through dirFd, by its last component) opened with flags, never
    // following a link nor waiting (O_NOFOLLOW, O_NONBLOCK), and kept only when Usable:
    // anything else that is there already is refused before it is opened, and what is
    // swapped in before the open is refused on its descriptor. -1 either way: refused, with
    // *why (never null) set; else the system's failure in errno (EISDIR for a folder), *why
    // cleared. mode is that of a file O_CREAT makes.
    static int Open(int dirFd, const std::string& path, int flags, aReason* why,
                    mode_t mode = 0666);
};

// A folder opened once, its files reached through its descriptor from then on: what its path
// names later (another folder, a link put in its place) changes nothing that goes through it.
// Closed with its last owner.
class OpenFolder {
public:
    // Takes descriptor, an open directory; where names it in messages.
    OpenFolder(int descriptor, std::string&& where) noexcept
        : fd(descriptor), path(std::move(where))
    {
    }
    ~OpenFolder();
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    int Descriptor() const { return fd; }
    const std::string& Path() const { return path; }

private:
    int fd;
    std::string path;
};
using FolderRef = std::shared_ptr<const OpenFolder>;

// A temporary file beside a target, locked (flock on its own descriptor) from the moment it
// has a name until it is renamed or removed, and written through the descriptor that made it.
// The destructor removes a file that was not committed. Each function that takes a dirFd
// reaches its file through that open folder by the path's last component (the path naming it
// in reasons), or by the whole path for AT_FDCWD; the folder must stay open meanwhile.
class TemporaryFile {
public:
    TemporaryFile() = default;
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // Makes "." + the target's name + ".tmp." + 16 hexadecimal digits beside target, with
    // O_EXCL and mode 0666 less the umask, open for reading and writing, and takes its lock.
    // aErrNotFound when no file can be made, aErrParam for a target without a name, aErrBusy
    // when one is already open in this object. Every failure of this object leaves its reason
    // in Reason(), naming the target: "<target>: <the system's text>".
    aErr Create(const std::string& target, int dirFd = AT_FDCWD);
    // All the bytes through the descriptor; aErrIO when a write fails (a full disk, a size
    // limit), aErrParam before Create.
    aErr Write(const void* data, size_t length);
    // fsync of the file; aErrIO when it fails.
    aErr Sync();
    // Renamed over the target; the lock goes with the descriptor afterwards. aErrIO when the
    // rename fails (the file stays temporary and is removed by the destructor).
    aErr Commit();

    const std::string& Path() const { return path; }
    int Descriptor() const { return fd; }
    // Why the last call failed (code aErrNone and no text after a success).
    const aReason& Reason() const { return reason; }

private:
    aErr _failed(aErr code, int error);

    std::string path, target;
    int fd = -1;
    int dirFd = AT_FDCWD;
    aReason reason = {aErrNone, ""};
};

// An exclusive lock on a lock file (flock), released by Release or the destructor.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { Release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Takes the lock of the file at path, made empty (mode 0666 less the umask) when missing,
    // trying again until waitMs have passed (0: one try). Nothing in it blocks: the open does
    // not wait for a FIFO's writer, and only a regular file of the running user's or root's
    // serves, never reached through a link (StoreFile::Open). aErrNone when held; aErrTimeout
    // when another holder kept it all that time; aErrNotFound when the file cannot be opened
    // or made, aErrMode when it is no regular file, aErrPermission when it is another user's,
    // aErrIO when the system refuses the lock; aErrBusy when held already. Each failure leaves
    // in Reason() a text that names the lock file. Where the file system has no locks at all
    // (NFS without its lock service) it is aErrNone without the lock (Unsupported), after one
    // warning line per folder and process on standard error. With dirFd, the file is reached
    // through that open folder as TemporaryFile's are.
    aErr Take(const std::string& path, unsigned int waitMs, int dirFd = AT_FDCWD);
    void Release();
    // The change it guards may go on (locked, or on a file system without locks).
    bool Held() const { return fd >= 0; }
    bool Unsupported() const { return unsupported; }
    // The lock file of the last Take.
    const std::string& Path() const { return path; }
    // Why the last Take failed (code aErrNone and no text after a success).
    const aReason& Reason() const { return reason; }

private:
    std::string path;
    int fd = -1;
    aReason reason = {aErrNone, ""};
    bool unsupported = false;
};

class AtomicFile {
public:
    // Replaces the file at path with the bytes: written to a TemporaryFile beside it (every
    // write checked, then synced) and renamed over the old one, whose permission bits it
    // keeps when that is a regular file of the running user's or root's (a link is replaced,
    // never followed). On any failure the old file is untouched and the temporary removed.
    // aErrParam for a null path or data, aErrNotFound when the temporary cannot be made,
    // aErrIO when writing, syncing or renaming fails (or path is a directory), aErrMemory when
    // the names cannot be made. *reason, when given, gets the failure's code and "<path>: <the
    // system's text>" (cleared on success). Before it makes its own temporary it removes the
    // stale ones of the target's directory. With dirFd, every file is reached through that
    // open folder as TemporaryFile's are.
    static aErr Replace(const char* path, const void* data, size_t length,
                        aReason* reason = nullptr, int dirFd = AT_FDCWD);

    // Removes the regular files of dir (or of the open folder dirFd, which dir then names)
    // named as TemporaryFile names them whose lock it can take at once: their writer is gone
    // (killed before its rename), whatever PID namespace it ran in. A temporary being written,
    // and any other file, stays. The number removed.
    static int RemoveStaleTemporaries(const char* dir, int dirFd = AT_FDCWD);

    // The name path is reached by through dirFd: its last component, or the whole path for
    // AT_FDCWD.
    static const char* NameAt(int dirFd, const char* path);

    // Whether name is one that TemporaryFile makes.
    static bool IsTemporaryName(const char* name);
};

#endif
