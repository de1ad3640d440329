// POSIX side of discovery: the UDP multicast search for networked modules.
#ifndef _unix_discovery_H_
#define _unix_discovery_H_

#include "discover.h"

// Sends the 16-byte request through every local IPv4 interface but 127.0.0.1 and offers each
// reply to callback until none comes for 2 s, 4 s after the requests at the latest (however
// replies trickle in); returns the count of calls that set *found. Returns 0 at once when no
// request could be sent.
// The search holds the reply port, which one socket of a network namespace can hold at a
// time, so no two searches run at once. While another socket holds it the search waits, 10 s
// at most in each call (aDiscovery_SetSearchWaitBound); then it makes no search and returns 0,
// with reason (when given) saying so with code aErrBusy and naming the holder where the
// system tells it. Else reason is cleared. Once it has the port, a search of the same user
// that ran to its end while this one waited (or one stopped at the device this one wants) is
// offered instead, each device once.
u8 aDiscovery_EnumerateTCPIP(aDiscoveryProc callback, void* ref, aReason* reason = NULL);
// As aDiscovery_EnumerateTCPIP, for a callback that looks for the one serial number *wanted
// (NULL: for any): a search another run stopped at the device it wanted also serves when it
// found this one.
u8 aDiscovery_SearchTCPIP(aDiscoveryProc callback, void* ref, const u32* wanted,
                          aReason* reason = NULL);

// The most each later search waits for the reply port while another socket holds it (10 s
// unless set): every call has the whole bound, whatever calls before it waited.
void aDiscovery_SetSearchWaitBound(unsigned int waitMs);
// Called on the searching thread each time a search finds the reply port held, at every try
// while it waits (NULL: nothing is called). For tests that act while a search waits.
void aDiscovery_SetPortWaitHook(void (*hook)(void* ref), void* ref);
// Later searches of this process take nothing another run found before now: after a module
// found that way could not be connected, or answered as another, the next search is its own.
void aDiscovery_SearchAfresh(void);

// Turns one reply datagram of n bytes from sender (IPv4, network order) into linkSpecifier.
// False (linkSpecifier untouched) for a datagram too short to hold a port and a serial number.
bool aDiscovery_ParseTCPIPReply(const u8* reply, size_t n, u32 sender, linkSpec* linkSpecifier);

#endif
