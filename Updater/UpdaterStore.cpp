// The firmware store: device directories, their attribute files and images.
#include "UpdaterStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "Log.h"
#include "path.h"

// A single path component: anything else would leave the store's tree.
static bool _plain_name(const char* name)
{
    return name && *name && !strchr(name, '/') && strcmp(name, ".") != 0 &&
           strcmp(name, "..") != 0;
}

// Throws UpdaterStoreError with what as its text and its reason.
[[noreturn]] static void _refuse(const std::string& what, aErr code)
{
    aReason why;
    aReason_Set(&why, code, "%s", what.c_str());
    throw UpdaterStoreError(what, why);
}

// Closes a descriptor on every way out.
struct _Descriptor {
    int fd;
    ~_Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The open folder fd (closed when this fails) as one that lives as long as its last owner.
static FolderRef _held(int fd, std::string path)
{
    try {
        return std::make_shared<const OpenFolder>(fd, std::move(path));
    } catch (...) {
        close(fd);
        throw;
    }
}

// "UpdaterStore: Could not create directory <path> error <code>", its reason the system's
// text for the folder that failed.
[[noreturn]] static void _not_made(const std::string& path, const aReason& failed)
{
    aReason why;
    aReason_Set(&why, failed.code, "UpdaterStore: Could not create directory %s", failed.text);
    throw UpdaterStoreError("UpdaterStore: Could not create directory " + path + " error " +
                                std::to_string(failed.code),
                            why);
}

// A device folder that is a symbolic link is followed only when the link is the running
// user's or root's: in a store that others may write, another user's link would send this
// run's files (as root, anywhere) where that user chose. False, with *why, when it may not.
static bool _own_link(const struct stat& link, const std::string& path, aReason* why)
{
    if (StoreFile::Trusted(link.st_uid))
        return true;
    aReason_Set(why, aErrPermission,
                "UpdaterStore: %s is a symbolic link of another user (uid %u), not followed",
                path.c_str(), (unsigned)link.st_uid);
    return false;
}

// Whether name in the store folder base, through which fd was opened, is still a link of the
// running user's or root's leading to fd's folder: one put in its place between the look at
// it and the open would have been followed instead.
static bool _still_the_link(int base, const char* name, int fd)
{
    struct stat link, target, opened;
    return fstatat(base, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
           StoreFile::Trusted(link.st_uid) && fstatat(base, name, &target, 0) == 0 &&
           fstat(fd, &opened) == 0 && target.st_dev == opened.st_dev &&
           target.st_ino == opened.st_ino;
}

// Throws UpdaterStoreError for a folder that cannot be used: a refusal as it is, the system's
// text after "UpdaterStore: ".
[[noreturn]] static void _refuse_folder(const aReason& why)
{
    static const char kPrefix[] = "UpdaterStore: ";
    const bool refusal = strncmp(why.text, kPrefix, sizeof kPrefix - 1) == 0;
    throw UpdaterStoreError(refusal ? why.text : kPrefix + std::string(why.text), why);
}

// The device folder name of the store folder base (path naming it), opened for the rest of
// the store's life (O_PATH: each use in it is checked as one by path would be): a real
// folder, or a link the running user or root owns, and the folder theirs too. -1 when there
// is nothing of that name; throws UpdaterStoreError naming path when it may not be used or
// cannot be opened.
static int _open_folder(int base, const char* name, const std::string& path)
{
    const int flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    int fd = openat(base, name, flags | O_NOFOLLOW);
    int error = errno;
    struct stat st;
    aReason why;
    if (fd < 0 && fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!_own_link(st, path, &why))
            _refuse_folder(why);
        fd = openat(base, name, flags);
        error = errno;
        if (fd >= 0 && !_still_the_link(base, name, fd)) {
            close(fd);
            _refuse("UpdaterStore: " + path + " was replaced while it was opened, not used",
                    aErrPermission);
        }
    }
    if (fd < 0 && error == ENOENT)
        return -1;
    if (fd < 0) {
        aReason_SetErrno(&why, aErrNotFound, path.c_str(), error);
        _refuse_folder(why);
    }
    if (fstat(fd, &st) != 0)
        aReason_SetErrno(&why, aErrNotFound, path.c_str(), errno);
    else if (!StoreFile::Trusted(st.st_uid))
        aReason_Set(&why, aErrPermission,
                    "UpdaterStore: %s is a folder of another user (uid %u), not used", path.c_str(),
                    (unsigned)st.st_uid);
    else
        return fd;
    close(fd);
    _refuse_folder(why);
}

// The store folder at base split into the folder that holds it (the root, named by the user)
// and its own name; false when base names no folder below another.
static bool _split_base(std::string base, std::string& root, std::string& name)
{
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const size_t slash = base.rfind('/');
    root = slash == std::string::npos ? "." : slash == 0 ? "/" : base.substr(0, slash);
    name = slash == std::string::npos ? base : base.substr(slash + 1);
    return !name.empty() && name != "." && name != ".." && name != "/";
}

// How making and opening the store folder failed.
enum class _BaseFailure { none, making, notFolder, other };

// The store folder base made when missing and opened (see OpenStoreFolder); -1 with *why and
// *failure when it cannot be, or may not be used.
static int _open_base(const std::string& base, aReason* why, _BaseFailure* failure)
{
    *failure = _BaseFailure::other;
    std::string rootPath, name;
    if (!_split_base(base, rootPath, name)) {
        aReason_Set(why, aErrParam, "%s: names no store folder", base.c_str());
        return -1;
    }
    // The root is the user's to name: made with its parents when missing, and followed where
    // it is a link.
    aErr err = aDirectory_Ensure(rootPath.c_str(), 0777, why);
    int root = err == aErrNone ? open(rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (root < 0) {
        if (err == aErrNone)
            aReason_SetErrno(why, aErrPermission, rootPath.c_str(), errno);
        *failure = _BaseFailure::making;
        return -1;
    }
    _Descriptor held{root};
    // As files are made: the umask decides, so a store shared by a group (umask 002 in a
    // group's folder) stays writable by the group.
    struct stat st;
    const int made = mkdirat(root, name.c_str(), 0777);
    const int error = errno;
    if (made == 0) {
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", base.c_str());
    } else if (fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", base.c_str());
    } else {
        aReason_SetErrno(why, aErrPermission, base.c_str(), error);
        *failure = _BaseFailure::making;
        return -1;
    }
    // Never through a link: from here down everything is the store's own.
    int fd = openat(root, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    if (fd < 0 && fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            StoreFile::Usable(st, base, why);
            return -1;
        }
        if (!S_ISDIR(st.st_mode)) {
            aReason_SetErrno(why, aErrMode, base.c_str(), ENOTDIR);
            *failure = _BaseFailure::notFolder;
            return -1;
        }
    }
    if (fd < 0) {
        aReason_SetErrno(why, aErrNotFound, base.c_str(), openError);
        return -1;
    }
    if (fstat(fd, &st) != 0) {
        aReason_SetErrno(why, aErrNotFound, base.c_str(), errno);
    } else if (!StoreFile::Trusted(st.st_uid)) {
        aReason_Set(why, aErrPermission,
                    "UpdaterStore: %s is a folder of another user (uid %u), not used", base.c_str(),
                    (unsigned)st.st_uid);
    } else {
        *failure = _BaseFailure::none;
        aReason_Clear(why);
        return fd;
    }
    close(fd);
    return -1;
}

FolderRef OpenStoreFolder(const std::string& base, aReason* why)
{
    _BaseFailure failure;
    int fd = _open_base(base, why, &failure);
    return fd < 0 ? nullptr : _held(fd, base);
}

// The device entry name of base, its files reached through folder, with its attributes:
// ".settings" made when missing with load (never waiting for another run's lock: while one
// holds it, for as long as an update runs, the record that makes it comes later), else only
// read (a lookup writes nothing and takes no lock).
static UpdaterStoreItem _device_item(const std::string& base, const char* name,
                                     const FolderRef& folder, bool load)
{
    UpdaterStoreItem item;
    item.path = base;
    item.name = name;
    item.type = STORE_ITEM_DIRECTORY;
    item.folder = folder;
    item.attributes.folder = folder;
    const std::string settings =
        BuildPath(base.c_str(), name, KeyValueStore::DEFAULT_FILENAME, nullptr);
    if (load) {
        item.attributes.lockWaitMs = 0;
        item.attributes.Load(settings.c_str());
        item.attributes.lockWaitMs = KeyValueStore::LOCK_WAIT_MS;
    } else {
        item.attributes.Read(settings.c_str());
    }
    // Settings that are not the store's own (another user's, a link, a FIFO) would decide
    // what this run writes: the device is not used.
    if (item.attributes.Refused())
        throw UpdaterStoreError(item.attributes.Reason().text, item.attributes.Reason());
    return item;
}

// Splits a listed entry's full path at its last "/".
static void _split(const char* full, std::string& dir, std::string& name)
{
    const char* slash = strrchr(full, '/');
    if (!slash) {
        dir.clear();
        name = full;
    } else {
        dir.assign(full, slash);
        name = slash + 1;
    }
}

static bool _find_item(const aDirectoryListData* entry, void* ref)
{
    result_t* result = static_cast<result_t*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             int(entry->isDirectory), int(entry->size), result->name.c_str());
    std::string dir, name;
    _split(entry->path, dir, name);
    if (name == "." || name == "..")
        return true;
    // The whole entry name and its kind: "40F5849A.old" or a base path holding the digits
    // must not pass for the device.
    if (name != result->name || (entry->isDirectory != 0) != result->directory)
        return true;
    result->found = true;
    return false;
}

// A listing of a device's folder: the items it finds lie in folder.
struct _listing {
    std::vector<UpdaterStoreItem>* builds;
    FolderRef folder;
};

static bool _find_items(const aDirectoryListData* entry, void* ref)
{
    auto* listing = static_cast<_listing*>(ref);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             int(entry->isDirectory), int(entry->size));
    std::string dir, name;
    _split(entry->path, dir, name);
    if (name.empty() || name[0] == '.')
        return true;
    // A listing reads: a folder among the images gets no attributes loaded, as loading would
    // create a ".settings" in it (and, through a link, anywhere).
    UpdaterStoreItem item;
    item.path = dir;
    item.name = name;
    item.type = entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    item.folder = listing->folder;
    listing->builds->push_back(item);
    return true;
}

static std::string _serial_name(unsigned int serial)
{
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    return name;
}

// ---- UpdaterStoreItem

UpdaterStoreItem::UpdaterStoreItem() : type(STORE_ITEM_UNSET) {}

UpdaterStoreItem::UpdaterStoreItem(const char* p, const char* n, store_item_t t)
    : path(p ? p : ""), name(n ? n : ""), type(t)
{
    if (type != STORE_ITEM_FILE && IsValid()) {
        // Never a wait for another run's lock: while one holds it (for as long as an update
        // runs), a missing file is left to the record that makes it.
        attributes.lockWaitMs = 0;
        attributes.Load(
            BuildPath(path.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
        attributes.lockWaitMs = KeyValueStore::LOCK_WAIT_MS;
    }
}

bool UpdaterStoreItem::IsValid() const
{
    return !path.empty() && !name.empty();
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length,
                                 aReason* reason)
{
    aReason_Clear(reason);
    if (!data)
        return aReason_Set(reason, aErrNotFound, "No bytes to write");
    if (!IsValid() || !_plain_name(file))
        return aReason_Set(reason, aErrParam, "UpdaterStore: [%s] names no file of a device",
                           file ? file : "");
    std::string target = BuildPath(path.c_str(), name.c_str(), file, nullptr);
    aErr err = AtomicFile::Replace(target.c_str(), data, length, reason,
                                   folder ? folder->Descriptor() : AT_FDCWD);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s].\n", err, target.c_str());
    return err;
}

// The regular file target (file in folder, reached through it; by path without one) opened for
// reading when it is the running user's or root's, never through a link (StoreFile::Open);
// -1 with *why naming it otherwise.
static int _open_image(const FolderRef& folder, const std::string& target, aReason* why)
{
    aReason refusal;
    int fd = StoreFile::Open(folder ? folder->Descriptor() : AT_FDCWD, target, O_RDONLY, &refusal);
    const int error = errno;
    if (fd >= 0)
        return fd;
    if (refusal.code != aErrNone) {
        if (why)
            *why = refusal;
    } else if (error == EISDIR) {
        aReason_SetErrno(why, aErrMode, target.c_str(), EISDIR);
    } else {
        aReason_SetErrno(why, error == ENOENT ? aErrNotFound : aErrPermission, target.c_str(),
                         error);
    }
    return -1;
}

// An image stored as "<build>.bird" is what an update of that build installs: when its own
// descriptor names a build, it must be that one (an image that names none stays usable).
static bool _is_named_build(const BirdFile& image, const char* file, aReason* why)
{
    const char* dot = strrchr(file, '.');
    unsigned int build = 0;
    const unsigned int named = image.GetBuild();
    if (named == 0 || !dot || strcmp(dot, ".bird") != 0 ||
        !BirdFile::ParseBuild(file, size_t(dot - file), &build) || build == 0 || named == build)
        return true;
    aReason_Set(why, aErrParse, "%s: the image is build %u, not build %u", image.path.c_str(),
                named, build);
    return false;
}

// The image file of dir (reached through folder when there is one), checked, loaded and
// checked against its name from one open file; throws as ReadBirdFile does.
static BirdFile _read_image(const FolderRef& folder, const std::string& dir, const char* file,
                            aReason* why)
{
    const std::string target = BuildPath(dir.c_str(), file, nullptr);
    _Descriptor opened{_open_image(folder, target, why)};
    if (opened.fd < 0 || !BirdFile::VerifyFile(opened.fd, target.c_str(), why))
        throw std::runtime_error("Invalid bird " + target);
    BirdFile image;
    image.path = target;
    if (!image.Load(opened.fd, why))
        throw std::runtime_error("Failed to load bird data");
    if (!_is_named_build(image, file, why))
        throw std::runtime_error("Invalid bird " + target);
    return image;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file, aReason* why)
{
    std::string target = BuildPath(path.c_str(), name.c_str(), file ? file : "", nullptr);
    // An empty item names no folder of the store: its path would be one under the root.
    if (!IsValid() || !_plain_name(file)) {
        aReason_Set(why, aErrParam, "UpdaterStore: [%s] names no image of a device",
                    file ? file : "");
        throw std::runtime_error("Invalid bird " + target);
    }
    return _read_image(folder, BuildPath(path.c_str(), name.c_str(), nullptr), file, why);
}

BirdFile UpdaterStoreItem::ReadImage(aReason* why) const
{
    if (!IsValid() || !_plain_name(name.c_str())) {
        aReason_Set(why, aErrParam, "UpdaterStore: [%s] names no image of a device", name.c_str());
        throw std::runtime_error("Invalid bird " + BuildPath(path.c_str(), name.c_str(), nullptr));
    }
    return _read_image(folder, path, name.c_str(), why);
}

bool UpdaterStoreItem::FileExists(const char* file)
{
    if (!file)
        return false;
    result_t result{false, file, false};
    const std::string dir = BuildPath(path.c_str(), name.c_str(), nullptr);
    if (folder)
        aDirectory_ListAt(folder->Descriptor(), dir.c_str(), _find_item, &result);
    else
        aDirectory_List(dir.c_str(), _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", file);
    return result.found;
}

// ---- UpdaterStore

UpdaterStore::UpdaterStore(const char* base) : basePath(base ? base : "")
{
    if (basePath.empty())
        _refuse("UpdaterStore: Could not create directory  error " + std::to_string(aErrParam),
                aErrParam);
    aReason why;
    _BaseFailure failure;
    int fd = _open_base(basePath, &why, &failure);
    if (failure == _BaseFailure::making)
        _not_made(basePath, why);
    if (failure == _BaseFailure::notFolder)
        _refuse("UpdaterStore: " + basePath + " exists and is a file", aErrMode);
    if (fd < 0)
        _refuse_folder(why);
    storeFolder = _held(fd, basePath);
}

const char* UpdaterStore::BasePath() const
{
    return basePath.c_str();
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial)
{
    return AddDevice(_serial_name(serial).c_str());
}

FolderRef UpdaterStore::_open_device(const char* name, bool make)
{
    if (!_plain_name(name))
        _refuse(std::string("UpdaterStore: invalid device name [") + (name ? name : "") + "]",
                aErrParam);
    auto known = opened.find(name);
    if (known != opened.end())
        return known->second;
    std::string path = BuildPath(basePath.c_str(), name, nullptr);
    const int base = storeFolder->Descriptor();
    struct stat st;
    const int made = make ? mkdirat(base, name, 0777) : -1;
    const int error = errno;
    if (made == 0) {
        // As files are made: the umask decides (see _open_base).
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (make && fstatat(base, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        aReason failed;
        aReason_SetErrno(&failed, aErrPermission, path.c_str(), error);
        _not_made(path, failed);
    } else if (make && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
        _refuse("UpdaterStore: " + path + " exists and is a file", aErrMode);
    } else if (make) {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
    // Looked at once it is there: a link or folder planted before it was made counts too.
    int fd = _open_folder(base, name, path);
    if (fd < 0 && make)
        _refuse("UpdaterStore: Could not create directory " + path + " error " +
                    std::to_string(aErrNotFound),
                aErrNotFound);
    if (fd < 0)
        return nullptr;
    FolderRef folder = _held(fd, std::move(path));
    opened[name] = folder;
    return folder;
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name)
{
    return _device_item(basePath, name, _open_device(name, true), true);
}

UpdaterStoreItem UpdaterStore::DeviceToRecord(unsigned int serial)
{
    const std::string name = _serial_name(serial);
    return _device_item(basePath, name.c_str(), _open_device(name.c_str(), true), false);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item)
{
    return FindDevice(_serial_name(serial).c_str(), item);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item)
{
    if (!name)
        return false;
    // A folder this store opened is the device's, whatever its path names by now.
    FolderRef folder;
    if (opened.count(name)) {
        folder = opened[name];
    } else {
        // A listing of the open store folder: a folder that cannot be read throws, as taken
        // for an empty one it would hide the store's entries.
        result_t result{false, name, true};
        aReason why;
        aErr err = aDirectory_ListAt(storeFolder->Descriptor(), basePath.c_str(), _find_item,
                                     &result, &why);
        if (err == aErrMemory)
            throw std::bad_alloc();
        if (err != aErrNone)
            _refuse(std::string("UpdaterStore: ") + why.text, why.code);
        if (result.found)
            folder = _open_device(name, false);
    }
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", folder ? "Found" : "Not Found",
             name);
    if (!folder)
        return false;
    if (item) {
        // Made aside and moved in: should memory run out on the way, a half-made entry must not
        // pass for the device (an empty one names the root folder).
        UpdaterStoreItem found = _device_item(basePath, name, folder, false);
        *item = std::move(found);
    }
    return true;
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& builds)
{
    UpdaterStoreItem device;
    if (!FindDevice(serial, &device) || !device.folder)
        return true;
    _listing listing{&builds, device.folder};
    aReason why;
    aErr err = aDirectory_ListAt(device.folder->Descriptor(), device.folder->Path().c_str(),
                                 _find_items, &listing, &why);
    if (err == aErrMemory)
        throw std::bad_alloc();
    if (err != aErrNone)
        _refuse(std::string("UpdaterStore: ") + why.text, why.code);
    return true;
}
