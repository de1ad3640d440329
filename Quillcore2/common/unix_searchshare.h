// What runs on one host share of the TCP/IP network search. Modules answer it by unicast to
// one fixed port, and the kernel hands each reply to one of the sockets bound there, so two
// searches at once steal each other's replies. Per network namespace, a lock file lets one
// search run at a time, and the searching run leaves what it found where a run of the same
// user that waited meanwhile can take it instead of searching in turn.
#ifndef _unix_searchshare_H_
#define _unix_searchshare_H_

#include <vector>

#include "discover.h"

// The most devices a shared result holds; a search that saw more shares an incomplete one.
#define aSEARCHSHARE_MAX_DEVICES 1024

struct aSearchResults {
    u64 startedUs = 0;      // when its requests went out (aSearchShare_Now)
    u64 endedUs = 0;        // when it ended
    bool complete = false;  // it ran until no reply came, not stopped at the device it wanted
    std::vector<linkSpec> devices;  // each device once (aLinkSpec_SameDevice), in reply order
};

typedef struct aSearchShare aSearchShare;

// Microseconds of a clock every process of the host reads alike (monotonic).
u64 aSearchShare_Now(void);

// The folder of the host-wide lock and of the users' own result folders, and the one that
// serves where that one cannot be used ("/run/lock" and "/tmp" unless set; NULL sets back).
void aSearchShare_SetDirectories(const char* directory, const char* fallback);

// Takes the search lock of this network namespace, waiting at most waitMs for another run
// to let it go. A share that could not get the lock in time, or has no lock file, is still
// returned (the search then runs unlocked); NULL when this network namespace cannot be told
// or memory runs out.
aSearchShare* aSearchShare_Open(unsigned int waitMs);
// True when the lock is held.
bool aSearchShare_Locked(const aSearchShare* share);
// The last result shared in this network namespace by this user's runs. False when there is
// none, or the file could have been written or replaced by anybody else.
bool aSearchShare_Read(const aSearchShare* share, aSearchResults* results);
// Shares results (replacing the last ones at once); false when they could not be stored.
bool aSearchShare_Write(const aSearchShare* share, const aSearchResults& results);
// Lets the lock go and frees the share; *share becomes NULL.
void aSearchShare_Close(aSearchShare** share);

// The files of this network namespace: the lock and this user's results (empty when the
// share has none). For tests that plant or hold them.
const char* aSearchShare_LockPath(const aSearchShare* share);
const char* aSearchShare_ResultsPath(const aSearchShare* share);

#endif
