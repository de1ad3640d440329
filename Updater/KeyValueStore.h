// Attribute files: key=value lines kept per device in the store, as an ordered map in memory.
#ifndef _KeyValueStore_H_
#define _KeyValueStore_H_

#include <cstddef>
#include <map>
#include <string>

#include "AtomicFile.h"
#include "aError.h"

class KeyValueStore {
public:
    static const char* const DEFAULT_FILENAME;   // ".settings"
    static const char* const KEY_CREATED_TIME;   // "CREATED_TIME"
    static const char* const KEY_UPDATED_TIME;   // "UPDATED_TIME"
    // Longest line the reader takes (its newline included); longer values are refused.
    static const size_t MAX_LINE = 2047;

    // An empty store; loads path when it is not null.
    explicit KeyValueStore(const char* path = nullptr);
    KeyValueStore(const KeyValueStore& other);
    KeyValueStore& operator=(const KeyValueStore& other);
    KeyValueStore(KeyValueStore&& other) noexcept;
    KeyValueStore& operator=(KeyValueStore&& other) noexcept;
    ~KeyValueStore();

    // Reads path's entries over the ones in memory (none are removed). A file that does not
    // exist is created with CREATED_TIME and UPDATED_TIME (the result is that save's), under
    // the file's lock (aErrTimeout when it is not had within lockWaitMs, nothing made; the
    // file another run made meanwhile is read instead). One that exists but cannot be read is
    // an error (aErrIO, aErrMemory when memory ran out part of the way): it is never
    // overwritten by a later Save or Record to the same path. So is one that is not the
    // store's own (StoreFile::Open: a link, a FIFO, another user's file), of which nothing is
    // read (aErrMode or aErrPermission, and Refused()).
    aErr Load(const char* path);
    // As Load, but a file that does not exist is not made (nor its lock taken): aErrNotFound,
    // with nothing in memory changed but filename, which names path.
    aErr Read(const char* path);
    // Writes every entry as "key=value" in key order to path (null: the loaded path), through
    // a temporary file renamed over the old one; stamps UPDATED_TIME when dirty. On failure
    // the old file stays, dirty stays set and the error is returned (aErrParam without any
    // path, aErrNotFound when no file can be made, aErrIO when a write or the rename fails,
    // aErrMemory when the text cannot be made). No exception leaves Load, Save, Record or a
    // setter. Save takes no lock: it writes what is in memory, so a change of a file that
    // other runs write too goes through Record.
    aErr Save(const char* path = nullptr);

    // The value when key exists (also when empty), else def, else "".
    std::string GetString(const char* key, const char* def) const;
    // The leading decimal number of the value (0 when none); def when the value is empty or
    // its number fits neither an int nor 32 unsigned bits (from INT_MAX + 1 to UINT_MAX the
    // int with the same bits, so a build number cast back to unsigned keeps its value). A
    // missing key is entered with an empty value.
    int GetInt(const char* key, int def);
    unsigned int GetHex(const char* key, unsigned int def);
    bool GetBOOL(const char* key, bool def);
    double GetDouble(const char* key, double def);
    // The value's text, or null when key is missing.
    const char* operator[](const char* key) const;

    // Setters: true when stored. dirty goes true only when the text changes. A key that is
    // empty or holds '=', CR or LF, a value holding CR or LF, and a line longer than MAX_LINE
    // are refused (false, nothing changed): they would not read back.
    bool Add(const char* key, const char* value);
    bool Add(const char* key, const std::string& value);
    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool AddHex(const char* key, unsigned int value);
    bool Add(const KeyValueStore& other);
    void Clear();

    // The current local time as ctime's text without its newline ("Wed Dec  9 03:20:00 2026").
    static std::string TimeStamp();

    // How long Record and a Load that makes a missing file wait for the file's lock.
    static const unsigned int LOCK_WAIT_MS = 10000;
    // The lock file of the attributes file at path, beside it: ".settings.lock" for
    // ".settings" (a dot-name, so no store listing shows it).
    static std::string LockPath(const std::string& path);

    // Sets the entries in the file at filename as one change that no other run's change of
    // the file can come between: under the file's lock (LockPath) the file is read again over
    // the entries in memory (what other runs saved meanwhile is kept; a missing file is made
    // anew with CREATED_TIME), the entries are set and the file saved. Nothing is written
    // when any step fails: aErrTimeout when the lock is not had within lockWaitMs, aErrMode,
    // aErrNotFound or aErrIO when the lock file cannot serve, aErrParam without a filename or
    // for an entry a setter refuses, else as Load and Save. With held, a lock that
    // PrepareRecord took for this file, the record is made under that lock without waiting
    // (aErrParam when held is not this file's lock); held stays held.
    aErr Record(const std::map<std::string, std::string>& entries, FileLock* held = nullptr);

    // Makes sure, before a change elsewhere that must be recorded afterwards, that Record of
    // entries can be made: takes the file's lock into lock (within lockWaitMs, failing as
    // Record does), reads the file again (a missing one is fine: Record makes it), checks
    // that a setter takes every entry and that a file can be made beside the file. aErrNone
    // with the lock left held, else the failure with the lock released. Writes nothing but
    // the lock file; the store in memory is not changed.
    aErr PrepareRecord(const std::map<std::string, std::string>& entries, FileLock& lock);

    // Why the last Load, Read, Save, Record or PrepareRecord failed, for a user: the lock's
    // time-out or a lock file that cannot serve, with the lock file named; an entry that
    // cannot be recorded, with its key; else the file and the system's text ("<path>: <text>").
    // Code aErrNone and no text after a success.
    const aReason& Reason() const { return reason; }
    // Whether the last reading of the file refused it for what it is or whose it is (the
    // reason says which): a store whose file this is may not be used.
    bool Refused() const { return refused; }

    std::string filename;
    std::map<std::string, std::string> values;
    bool dirty;
    // The bound of the lock's wait (LOCK_WAIT_MS; tests shorten it).
    unsigned int lockWaitMs;
    // When set, the folder that holds the file: the file, its lock and its temporaries are
    // reached through it by their names (the paths naming them in reasons), never by a path.
    FolderRef folder;

private:
    // The descriptor files are reached through: folder's, else AT_FDCWD.
    int _at() const;
    bool _set(const char* key, const char* value, size_t length);
    // Takes the lock of the file at path into lock; the failure logged, its reason kept.
    aErr _lock(FileLock& lock, const std::string& path);
    // The file at path read again over the entries in memory (made anew in memory when it is
    // missing), then the entries set: Record's steps before its save.
    aErr _merge(const std::string& path, const std::map<std::string, std::string>& entries);
    std::string* _entry(const char* key);
    aErr _save(const char* path);
    // The reading part of Load; aErrNotFound, with nothing changed, when path does not exist.
    aErr _read(const char* path);
    // Makes the missing file at path under its lock (read instead when another run made it).
    aErr _create(const char* path);
    // filename and unreadable set to path (filename cleared when even that cannot be had).
    void _mark_unreadable(const char* path) noexcept;
    // Path of an existing file that could not be read: Save must not replace it.
    std::string unreadable;
    aReason reason = {aErrNone, ""};
    bool refused = false;
};

#endif
