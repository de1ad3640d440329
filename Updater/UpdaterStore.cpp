// The firmware store: device directories, their attribute files and images.
#include "UpdaterStore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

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

static void _ensure_directory(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        // As files are made: the umask decides, so a store shared by a group (umask 002 in a
        // group's folder) stays writable by the group.
        aReason failed;
        aErr err = aDirectory_Ensure(path, 0777, &failed);
        if (err != aErrNone) {
            aReason why;
            aReason_Set(&why, err, "UpdaterStore: Could not create directory %s", failed.text);
            throw UpdaterStoreError(std::string("UpdaterStore: Could not create directory ") +
                                        path + " error " + std::to_string(err),
                                    why);
        }
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path);
    } else if (!S_ISDIR(st.st_mode)) {
        _refuse(std::string("UpdaterStore: ") + path + " exists and is a file", aErrMode);
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path);
    }
}

// A device folder that is a symbolic link is followed only when the link is the running
// user's or root's: in a store that others may write, another user's link would send this
// run's files (as root, anywhere) where that user chose. False, with *why, when it may not.
static bool _own_link(const std::string& path, aReason* why)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) || st.st_uid == geteuid() ||
        st.st_uid == 0)
        return true;
    aReason_Set(why, aErrPermission,
                "UpdaterStore: %s is a symbolic link of another user (uid %u), not followed",
                path.c_str(), (unsigned)st.st_uid);
    return false;
}

// An entry a lookup found, with its attributes read: a lookup writes nothing and takes no
// lock, so a missing ".settings" stays missing until a record makes it.
static UpdaterStoreItem _found_item(const std::string& dir, const std::string& name, bool directory)
{
    UpdaterStoreItem item;
    item.path = dir;
    item.name = name;
    item.type = directory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    if (directory && item.IsValid())
        item.attributes.Read(
            BuildPath(dir.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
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
    if (result->directory && !_own_link(entry->path, &result->refused))
        return false;
    if (result->item) {
        // Made aside and moved in: should reading its attributes run out of memory, the
        // listing swallows the exception, and a half-made entry must not pass for the device
        // (an empty one names the root folder).
        UpdaterStoreItem item = _found_item(dir, name, entry->isDirectory != 0);
        *result->item = std::move(item);
    }
    result->found = true;
    return false;
}

static bool _find_items(const aDirectoryListData* entry, void* ref)
{
    auto* builds = static_cast<std::vector<UpdaterStoreItem>*>(ref);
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
    builds->push_back(item);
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
    aErr err = AtomicFile::Replace(target.c_str(), data, length, reason);
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing [%s].\n", err, target.c_str());
    return err;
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
    if (!BirdFile::VerifyFile(target.c_str(), why))
        throw std::runtime_error("Invalid bird " + target);
    BirdFile image;
    image.path = target;
    if (!image.Load(why))
        throw std::runtime_error("Failed to load bird data");
    return image;
}

bool UpdaterStoreItem::FileExists(const char* file)
{
    if (!file)
        return false;
    result_t result{false, file, nullptr, false, {aErrNone, ""}};
    aDirectory_List(BuildPath(path.c_str(), name.c_str(), nullptr).c_str(), _find_item,
                    &result);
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
    _ensure_directory(basePath.c_str());
}

const char* UpdaterStore::BasePath() const
{
    return basePath.c_str();
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial)
{
    return AddDevice(_serial_name(serial).c_str());
}

// Makes the device directory name under base when missing; throws as AddDevice does.
static void _ensure_device(const std::string& base, const char* name)
{
    if (!_plain_name(name))
        _refuse(std::string("UpdaterStore: invalid device name [") + (name ? name : "") + "]",
                aErrParam);
    const std::string path = BuildPath(base.c_str(), name, nullptr);
    _ensure_directory(path.c_str());
    // Looked at once it is there: a link planted before the folder was made counts too.
    aReason refused;
    if (!_own_link(path, &refused))
        throw UpdaterStoreError(refused.text, refused);
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name)
{
    _ensure_device(basePath, name);
    return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

UpdaterStoreItem UpdaterStore::DeviceToRecord(unsigned int serial)
{
    const std::string name = _serial_name(serial);
    _ensure_device(basePath, name.c_str());
    return _found_item(basePath, name, true);
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* item)
{
    return FindDevice(_serial_name(serial).c_str(), item);
}

// Lists dir through proc. A directory that is there but cannot be read throws: taken for an
// empty one, it would hide the store's entries (a missing one holds none).
static void _list(const std::string& dir, aDirectoryListProc proc, void* ref)
{
    aReason why;
    aErr err = aDirectory_List(dir.c_str(), proc, ref, &why);
    if (err == aErrNone)
        return;
    if (err == aErrMemory)
        throw std::bad_alloc();
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return;
    _refuse(std::string("UpdaterStore: ") + why.text, why.code);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* item)
{
    if (!name)
        return false;
    result_t result{false, name, item, true, {aErrNone, ""}};
    _list(basePath, _find_item, &result);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n",
             result.found ? "Found" : "Not Found", name);
    if (result.refused.code != aErrNone)
        throw UpdaterStoreError(result.refused.text, result.refused);
    return result.found;
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& builds)
{
    UpdaterStoreItem device;
    if (FindDevice(serial, &device) && device.IsValid())
        _list(BuildPath(device.path.c_str(), device.name.c_str(), nullptr), _find_items, &builds);
    return true;
}
