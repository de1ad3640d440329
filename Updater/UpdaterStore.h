// The firmware store: <base>/<serial as %08X>/ per device, holding ".settings" and the
// images "<build>.bird". UpdaterStore finds, makes and lists device directories;
// UpdaterStoreItem is one entry (a device directory or a file in one) with its attributes.
// A store that others may write (a group's, or one open to all) decides nothing for this run
// through them: the store folder and everything in it are used only when they are the running
// user's or root's. The store folder is opened once, never through a link; each device folder
// is made and opened in it, once, when it (and the link standing for it, if any) is theirs;
// its files are reached through that folder from then on, each a regular file of theirs,
// never through a link (StoreFile::Open).
#ifndef _UpdaterStore_H_
#define _UpdaterStore_H_

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "KeyValueStore.h"
#include "aDirectory.h"
#include "aError.h"

// What the store throws: what() is the text the store's rules give, reason the code and the
// text for a user (the system's text where there is one, in place of a code).
class UpdaterStoreError : public std::runtime_error {
public:
    UpdaterStoreError(const std::string& what, const aReason& why)
        : std::runtime_error(what), reason(why)
    {
    }
    aReason reason;
};

enum store_item_t : unsigned char {
    STORE_ITEM_FILE = 0,
    STORE_ITEM_DIRECTORY = 1,
    STORE_ITEM_UNSET = 2,
};

class UpdaterStoreItem {
public:
    // Empty: no path, no name, STORE_ITEM_UNSET; touches no file.
    UpdaterStoreItem();
    // Loads the attributes of a directory entry from path/name/.settings, creating that file
    // when it does not exist and no other run holds its lock (this never waits for the lock).
    // A file entry has no attributes and loads none. Made from a path alone, its files are
    // reached by path (no folder).
    UpdaterStoreItem(const char* path, const char* name, store_item_t type);
    UpdaterStoreItem(const UpdaterStoreItem&) = default;
    UpdaterStoreItem& operator=(const UpdaterStoreItem&) = default;
    UpdaterStoreItem(UpdaterStoreItem&&) noexcept = default;
    UpdaterStoreItem& operator=(UpdaterStoreItem&&) noexcept = default;
    ~UpdaterStoreItem() = default;

    // path and name both set.
    bool IsValid() const;

    // Replaces path/name/file with the bytes (through a temporary file and a rename, so a
    // failed write leaves the old file). aErrNotFound for null data or a file that cannot be
    // made; aErrParam for an empty item or a file name that is empty, "." or ".." or holds
    // "/"; aErrIO when writing or renaming fails. *reason, when given, gets the failure with
    // the file named ("<path>: <the system's text>").
    aErr WriteFile(const char* file, const unsigned char* data, unsigned long length,
                   aReason* reason = nullptr);

    // The image path/name/file. Throws std::runtime_error "Invalid bird <path>" when the file
    // fails BirdFile::VerifyFile (or its name is empty or holds "/"), when it (or the link
    // it is reached through) belongs to a user other than the running one and root, or when
    // its name is "<build>.bird" and its descriptor names another build; and "Failed to load
    // bird data" when it does not load. *why, when given, then says why, naming the file.
    BirdFile ReadBirdFile(const char* file, aReason* why = nullptr);
    // The image of a file entry (path/name), read and checked as ReadBirdFile does.
    BirdFile ReadImage(aReason* why = nullptr) const;

    // Whether the item's directory holds a file of that name (logged as a lookup).
    bool FileExists(const char* file);

    std::string path;         // the directory holding the entry (for a device: the base)
    std::string name;         // the entry's own name (for a device: the 8 hex digits)
    store_item_t type;
    KeyValueStore attributes;
    // The open folder of the entry's files (a device's own folder; for a file, the folder it
    // lies in), through which they are reached; null for an item made from a path alone.
    FolderRef folder;
};

// The state of one lookup over a directory listing.
struct result_t {
    bool found;
    std::string name;  // the entry name searched for (matched whole)
    bool directory;    // match directories (devices), else files
};

class UpdaterStore {
public:
    // Makes base (with its parents, mode 0777 less the umask) when missing and opens it, as
    // OpenStoreFolder does. Throws UpdaterStoreError "UpdaterStore: Could not create directory
    // <base> error <code>" (its reason the directory that failed and the system's text),
    // "UpdaterStore: <base> exists and is a file", or the refusal of a base that is a link or
    // another user's folder.
    explicit UpdaterStore(const char* base);

    const char* BasePath() const;

    // The device's directory (made when missing, throwing as the constructor does) as an item
    // with its attributes, ".settings" created when missing and no other run holds its lock.
    // A name that is empty, "." or ".." or holds "/" throws std::runtime_error, and so does a
    // directory that is a symbolic link of a user other than the running one and root, or
    // that such a user owns, or whose ".settings" is not the store's own (a link, a FIFO,
    // another user's file: KeyValueStore::Refused) (UpdaterStoreError, naming it). The item
    // holds the folder open: each device folder is opened once by a store, and every later
    // lookup of it gives that folder, whatever its path names by then.
    UpdaterStoreItem AddDevice(unsigned int serial);
    UpdaterStoreItem AddDevice(const char* name);

    // The device's directory, made when missing and checked as AddDevice does, as an item
    // whose attributes are read from its ".settings" when there is one, which is not made:
    // for a change that Record makes later (it makes the file when missing).
    UpdaterStoreItem DeviceToRecord(unsigned int serial);

    // True when the base holds a directory named exactly "%08X" of serial (or name); then
    // item, when not null, is that directory with its attributes, read only (a missing
    // ".settings" is not made, and no lock taken). Else item is unchanged.
    // Throws UpdaterStoreError, naming it, when that directory is a symbolic link of a user
    // other than the running one and root or such a user owns it, when its ".settings" is not
    // the store's own, or when the base cannot be listed.
    bool FindDevice(unsigned int serial, UpdaterStoreItem* item);
    bool FindDevice(const char* name, UpdaterStoreItem* item);

    // Appends an item per visible entry (name not beginning with '.') of the device's
    // directory, in listing order, without attributes (nothing is written); nothing when the
    // device has none. Always true; throws as FindDevice does, and when the device's directory
    // cannot be listed.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& builds);

    std::string basePath;

private:
    // The device folder name, opened (and checked) once by this store; made first when make is
    // set. Null when there is none and make is not set.
    FolderRef _open_device(const char* name, bool make);

    std::map<std::string, FolderRef> opened;
    // The store folder (base), opened once: device folders are made and opened in it.
    FolderRef storeFolder;
};

// The store folder base ("updater" in the store's root), made when missing and opened: the
// root, which the user names (a link there is followed), is made with its parents, 0777 less
// the umask; then base is made in the open root and opened there, never through a link, and
// kept only when the running user or root owns it. Null with *why naming what failed: the
// folder that could not be made or opened with the system's text, or "UpdaterStore: <base> is
// a symbolic link, not followed" or "... is a folder of another user (uid N), not used".
FolderRef OpenStoreFolder(const std::string& base, aReason* why);

#endif
