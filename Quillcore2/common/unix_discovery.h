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
// device once, when that search ran to its end.
u8 aDiscovery_EnumerateTCPIP(aDiscoveryProc callback, void* ref);
// As aDiscovery_EnumerateTCPIP, for a callback that looks for the one serial number *wanted
// (NULL: for any): a search another run stopped at the device it wanted also serves when it
// found this one.
u8 aDiscovery_SearchTCPIP(aDiscoveryProc callback, void* ref, const u32* wanted);

// Turns one reply datagram of n bytes from sender (IPv4, network order) into linkSpecifier.
// False (linkSpecifier untouched) for a datagram too short to hold a port and a serial number.
bool aDiscovery_ParseTCPIPReply(const u8* reply, size_t n, u32 sender, linkSpec* linkSpecifier);

#endif
