// What the runs of one user share of the TCP/IP network search. Modules answer it by unicast
// to one fixed port, which one socket of a network namespace can hold at a time
// (unix_discovery.cpp): the searching run leaves what it found where a run of the same user
// that waited for the port meanwhile can take it instead of searching in turn.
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

// The shared folders in which this user's own folder is made, and the home folder below which
// ".quillcore" serves where another user took its name in both ("/run/lock", "/tmp" and the
// password entry's home unless set; NULL sets back). For tests.
void aSearchShare_SetDirectories(const char* shared, const char* fallback, const char* home);

// This user's share of the search in this network namespace: the results kept in a folder of
// this user's own ("quillcore-<uid>" in a shared folder, else ".quillcore" in the home folder;
// no link followed, mode 0700, nobody else's). A share without such a folder reads and writes
// nothing. NULL when this network namespace cannot be told or memory runs out.
aSearchShare* aSearchShare_Open(void);
// The last result shared in this network namespace by this user's runs. False when there is
// none, the file could have been written or replaced by anybody else, or it is of another
// boot of the host (or stamped ahead of the clock).
bool aSearchShare_Read(const aSearchShare* share, aSearchResults* results);
// Shares results (replacing the last ones at once); false when they could not be stored.
bool aSearchShare_Write(const aSearchShare* share, const aSearchResults& results);
// Frees the share; *share becomes NULL.
void aSearchShare_Close(aSearchShare** share);

// This user's results file of this network namespace (empty when the share has none). For
// tests that plant or change it.
const char* aSearchShare_ResultsPath(const aSearchShare* share);

#endif
