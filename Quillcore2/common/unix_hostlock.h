// Locks that the runs of one host take so that two of them never use one thing at once: the
// network search's reply port, or one module. A lock is a flock on a file named for the thing
// and the network namespace, in a folder every user shares ("/run/lock", else "/tmp"), so the
// runs of every user take turns. Where another user has made that file unusable (a FIFO, a
// folder or a link planted before the first run), the same name serves in a folder of this
// user's own that nobody else can write ("quillcore-<uid>" in one of those folders, else
// ".quillcore" in the home folder), so this user's runs still take turns.
#ifndef _unix_hostlock_H_
#define _unix_hostlock_H_

#include <string>

#include "aDefs.h"
#include "aError.h"

typedef struct aHostLock aHostLock;

// Microseconds of a clock every process of the host reads alike (monotonic).
u64 aHostLock_Now(void);
// The network namespace of the calling thread (the inode of its nsfs entry); 0 when unknown.
u64 aHostLock_Namespace(void);

// The shared folder, the one that serves where it cannot be used, and the home folder below
// which ".quillcore" is this user's own where neither can hold it ("/run/lock", "/tmp" and the
// password entry's home unless set; NULL sets back). For tests.
void aHostLock_SetDirectories(const char* shared, const char* fallback, const char* home);

// This user's own folder, opened (O_DIRECTORY, no link followed, mode 0700 and nobody else's):
// its descriptor, or -1 when no folder can be that; *path gets its name.
int aHostLock_OwnFolder(std::string* path);

// Opens the lock file "<name>.lock" without taking it: in the shared folders when one holds a
// usable regular file of that name (made when missing), else, unless sharedOnly, in this user's
// own folder. NULL, with why, when none can hold it.
aHostLock* aHostLock_Open(const char* name, bool sharedOnly, aReason* why);
// As aHostLock_Open, in this user's own folder only.
aHostLock* aHostLock_OpenOwn(const char* name, aReason* why);
// Takes the lock, waiting at most waitMs for its holder to let it go; with perHolderMs not 0,
// also gives up once one holder has kept it that long since this process first saw it hold the
// lock (a run stopped with Ctrl-Z, or one that never lets go, is outwaited once per process).
// aErrNone when taken; aErrBusy when not, with *holder the holder's process id where the
// system tells it, else 0.
aErr aHostLock_Take(aHostLock* lock, unsigned int waitMs, unsigned int perHolderMs, int* holder);
bool aHostLock_Held(const aHostLock* lock);
// The process that holds the lock (this one's too), where the system tells it, in this
// process's view of process ids; 0 when nobody does or it cannot be told.
int aHostLock_Holder(const aHostLock* lock);
// True when the lock lies in a folder every user shares.
bool aHostLock_Shared(const aHostLock* lock);
const char* aHostLock_Path(const aHostLock* lock);
// Lets the lock go (the file stays open).
void aHostLock_Release(aHostLock* lock);
// Lets the lock go and frees it; *lock becomes NULL.
void aHostLock_Close(aHostLock** lock);

// The lock of the module with that serial number: taken within waitMs, else aErrBusy with the
// holder as aHostLock_Take gives it; *lock is then NULL. aErrNotFound, with why, when no folder
// can hold the lock.
aErr aHostLock_TakeModule(u32 serialNumber, unsigned int waitMs, aHostLock** lock, int* holder,
                          aReason* why);

#endif
