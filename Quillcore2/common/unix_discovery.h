// POSIX side of discovery: the UDP multicast search for networked modules.
#ifndef _unix_discovery_H_
#define _unix_discovery_H_

#include "discover.h"

// Sends the 16-byte request through every local IPv4 interface but 127.0.0.1 and offers each
// reply to callback until none comes for 2 s, 4 s after the requests at the latest (however
// replies trickle in); returns the count of calls that set *found. Returns 0 at once when no
// request could be sent.
// One search at a time runs per host and network namespace (unix_searchshare.h); a run that
// asked while another run's search was going is offered what that search found instead, each
// device once, when that search ran to its end. A run that could not have its turn within
// what is left of the process's bound makes no search: it returns 0, and reason (when given)
// says so with code aErrBusy; else reason is cleared.
u8 aDiscovery_EnumerateTCPIP(aDiscoveryProc callback, void* ref, aReason* reason = NULL);
// As aDiscovery_EnumerateTCPIP, for a callback that looks for the one serial number *wanted
// (NULL: for any): a search another run stopped at the device it wanted also serves when it
// found this one.
u8 aDiscovery_SearchTCPIP(aDiscoveryProc callback, void* ref, const u32* wanted,
                          aReason* reason = NULL);

// The most a process waits for other runs' searches, all its searches together (10 s unless
// set): a run's waits do not add up search by search.
void aDiscovery_SetSearchWaitBound(unsigned int waitMs);
// Later searches of this process take nothing another run found before now: after a module
// found that way could not be connected, or answered as another, the next search is its own.
void aDiscovery_SearchAfresh(void);

// Turns one reply datagram of n bytes from sender (IPv4, network order) into linkSpecifier.
// False (linkSpecifier untouched) for a datagram too short to hold a port and a serial number.
bool aDiscovery_ParseTCPIPReply(const u8* reply, size_t n, u32 sender, linkSpec* linkSpecifier);

#endif
