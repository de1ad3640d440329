// What runs on one host share of the TCP/IP network search. Modules answer it by unicast to
// one fixed port, and the kernel hands each reply to the socket bound there last, so two
// searches at once steal each other's replies. Per network namespace, a host lock lets one
// search run at a time (unix_hostlock.h), and the searching run leaves what it found where a
// run of the same user that waited meanwhile can take it instead of searching in turn.
#ifndef _unix_searchshare_H_
#define _unix_searchshare_H_

#include <vector>

#include "discover.h"

// The most devices a shared result holds; a search that saw more shares an incomplete one.
#define aSEARCHSHARE_MAX_DEVICES 1024
// A search ends within a few seconds of its requests: a holder of the host lock that keeps it
// this long is stopped (Ctrl-Z) or never lets go, and is waited for no longer.
#define aSEARCHSHARE_HOLDER_MS 6000

struct aSearchResults {
    u64 startedUs = 0;      // when its requests went out (aSearchShare_Now)
    u64 endedUs = 0;        // when it ended
    bool complete = false;  // it ran until no reply came, not stopped at the device it wanted
    std::vector<linkSpec> devices;  // each device once (aLinkSpec_SameDevice), in reply order
};

typedef struct aSearchShare aSearchShare;

// Microseconds of a clock every process of the host reads alike (monotonic).
u64 aSearchShare_Now(void);

// Takes the turn to search in this network namespace, waiting at most waitMs in all: the
// host-wide lock, so that the runs of every user take turns; and where its holder keeps it
// past aSEARCHSHARE_HOLDER_MS (or another user made it unusable), this user's own lock, which
// nobody else can hold or plant, so that the runs which outwaited it still search one at a
// time. A run that has the host-wide lock first waits for such a turn to end. A share without
// the turn is still returned (its results can be read; it must not search); NULL when this
// network namespace cannot be told or memory runs out.
aSearchShare* aSearchShare_Open(unsigned int waitMs);
// True when the turn to search is held.
bool aSearchShare_Locked(const aSearchShare* share);
// The process that kept the turn from this share, where the system tells it; else 0.
int aSearchShare_Holder(const aSearchShare* share);
// The last result shared in this network namespace by this user's runs. False when there is
// none, the file could have been written or replaced by anybody else, or it is of another
// boot of the host (or stamped ahead of the clock).
bool aSearchShare_Read(const aSearchShare* share, aSearchResults* results);
// Shares results (replacing the last ones at once); false when they could not be stored.
bool aSearchShare_Write(const aSearchShare* share, const aSearchResults& results);
// Lets the turn go and frees the share; *share becomes NULL.
void aSearchShare_Close(aSearchShare** share);

// The files of this network namespace: the host-wide lock (empty when it could not be used)
// and this user's results (empty when the share has none). For tests that plant or hold them.
const char* aSearchShare_LockPath(const aSearchShare* share);
const char* aSearchShare_ResultsPath(const aSearchShare* share);

#endif
