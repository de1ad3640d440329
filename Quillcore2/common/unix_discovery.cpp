// UDP multicast search for modules on the local network, and the IPv4 interface helpers.
#include "unix_discovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "aDebug.h"
#include "unix_searchshare.h"

// A flood of replies must not hold the caller for ever: the search normally ends 2 s after the
// last reply, and this bounds how many it takes in before it stops regardless.
#define sMAX_REPLIES 4096
// The search's overall bound, from its requests: a module answers within the 2 s quiet time, so
// its last reply ends the search 4 s after the requests at the latest. What still comes then
// answers no request of this search (a device that beacons on the reply port, say) and must
// not hold the search, and the host's search lock with it, for ever.
#define sSEARCH_MS (2 * aDISCOVERY_UDP_WAIT_MS)
// What a process waits for other runs' searches, all its searches together, unless set.
#define sSHARE_WAIT_MS 10000
// What another run's search found serves a run that asked while it was going, when its
// requests went out at most this long before.
#define sSHARE_AGE_MS 5000

static int sOpenListener(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(aDISCOVERY_UDP_REPLY_PORT);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, (struct sockaddr*)&local, sizeof(local)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One request out through the interface with that address (network order; 0 = default).
static bool sSendRequest(u32 interfaceAddress)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    bool ok = true;
    int on = 1;
    struct in_addr ifaddr;
    ifaddr.s_addr = interfaceAddress;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        ok = false;
    if (ok && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof(ifaddr)) != 0)
        ok = false;
    if (ok) {
        u8 request[aDISCOVERY_UDP_DATAGRAM];
        memset(request, 0, sizeof(request));
        request[0] = 1;
        struct sockaddr_in group;
        memset(&group, 0, sizeof(group));
        group.sin_family = AF_INET;
        group.sin_port = htons(aDISCOVERY_UDP_REQUEST_PORT);
        inet_pton(AF_INET, aDISCOVERY_UDP_GROUP, &group.sin_addr);
        ssize_t sent = sendto(fd, request, sizeof(request), 0, (struct sockaddr*)&group,
                              sizeof(group));
        ok = sent == (ssize_t)sizeof(request);
    }
    if (close(fd) != 0)
        ok = false;
    return ok;
}

static int sSendRequests(void)
{
    struct ifaddrs* list = NULL;
    if (getifaddrs(&list) != 0)
        return sSendRequest(htonl(INADDR_ANY)) ? 1 : 0;
    int sent = 0;
    for (struct ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET)
            continue;
        u32 address = ((struct sockaddr_in*)it->ifa_addr)->sin_addr.s_addr;
        if (address == 0 || address == htonl(INADDR_LOOPBACK))
            continue;
        if (sSendRequest(address))
            sent++;
    }
    freeifaddrs(list);
    return sent;
}

bool aDiscovery_ParseTCPIPReply(const u8* reply, size_t n, u32 sender, linkSpec* linkSpecifier)
{
    // Port and serial number end at byte 8; a shorter datagram names no reachable module.
    if (!reply || !linkSpecifier || n < 8)
        return false;
    memset(linkSpecifier, 0, sizeof(*linkSpecifier));
    linkSpecifier->type = TCPIP;
    linkSpecifier->module = reply[1];
    linkSpecifier->router = reply[1];
    linkSpecifier->t.ip.ipPort = (u32)reply[2] | ((u32)reply[3] << 8);
    linkSpecifier->serialNumber = (u32)reply[4] | ((u32)reply[5] << 8) | ((u32)reply[6] << 16)
                         | ((u32)reply[7] << 24);
    linkSpecifier->routerSerialNumber = linkSpecifier->serialNumber;
    linkSpecifier->model = n >= 13 ? reply[12] : 255;
    linkSpecifier->t.ip.ipAddress = sender;
    return true;
}

static std::mutex sShareMutex;
static unsigned int sWaitLeftMs = sSHARE_WAIT_MS;
static u64 sFreshAfterUs = 0;

void aDiscovery_SetSearchWaitBound(unsigned int waitMs)
{
    std::lock_guard<std::mutex> lock(sShareMutex);
    sWaitLeftMs = waitMs;
}

void aDiscovery_SearchAfresh(void)
{
    std::lock_guard<std::mutex> lock(sShareMutex);
    sFreshAfterUs = aSearchShare_Now();
}

static unsigned int sWaitLeft(void)
{
    std::lock_guard<std::mutex> lock(sShareMutex);
    return sWaitLeftMs;
}

static void sWaited(u64 fromUs)
{
    const u64 ms = (aSearchShare_Now() - fromUs) / 1000u;
    std::lock_guard<std::mutex> lock(sShareMutex);
    sWaitLeftMs = ms >= sWaitLeftMs ? 0 : sWaitLeftMs - (unsigned int)ms;
}

static u64 sFreshAfter(void)
{
    std::lock_guard<std::mutex> lock(sShareMutex);
    return sFreshAfterUs;
}

// Complete results answer any search; a search stopped at the device it wanted answers only
// a search for a serial number it found. A search that began before this process asked for a
// fresh one answers none.
static bool sUsable(const aSearchResults& shared, u64 asked, const u32* wanted)
{
    if (shared.endedUs < asked || shared.startedUs + sSHARE_AGE_MS * 1000u < asked ||
        shared.startedUs < sFreshAfter())
        return false;
    if (shared.complete)
        return true;
    if (!wanted)
        return false;
    for (const linkSpec& device : shared.devices)
        if (device.serialNumber == *wanted)
            return true;
    return false;
}

static u8 sReplay(const aSearchResults& shared, aDiscoveryProc callback, void* ref)
{
    u8 count = 0;
    for (const linkSpec& device : shared.devices) {
        linkSpec linkSpecifier = device;
        bool found = false;
        bool more = callback(&linkSpecifier, &found, ref);
        if (found)
            count++;
        if (!more)
            break;
    }
    return count;
}

// Each device once; false when there is no room left for a new one.
static bool sRecord(aSearchResults& results, const linkSpec& linkSpecifier)
{
    for (const linkSpec& device : results.devices)
        if (aLinkSpec_SameDevice(&device, &linkSpecifier))
            return true;
    if (results.devices.size() >= aSEARCHSHARE_MAX_DEVICES)
        return false;
    results.devices.push_back(linkSpecifier);
    return true;
}

// The next datagram on the listener, waiting until untilUs (aSearchShare_Now) at most; -1 when
// none came by then or the socket failed.
static ssize_t sReceive(int listener, u8* reply, size_t size, struct sockaddr_in* from, u64 untilUs)
{
    for (;;) {
        const u64 now = aSearchShare_Now();
        if (now >= untilUs)
            return -1;
        struct pollfd ready;
        ready.fd = listener;
        ready.events = POLLIN;
        ready.revents = 0;
        // Rounded up, so a wait never ends just short of the bound and spins.
        const int n = poll(&ready, 1, (int)((untilUs - now + 999) / 1000));
        if (n < 0 && errno != EINTR)
            return -1;
        if (n <= 0)
            continue;
        socklen_t fromLength = sizeof(*from);
        memset(from, 0, sizeof(*from));
        ssize_t got =
            recvfrom(listener, reply, size, MSG_DONTWAIT, (struct sockaddr*)from, &fromLength);
        if (got >= 0)
            return got;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return -1;
    }
}

// The search itself; what it found is shared when share holds the lock.
static u8 sSearch(aDiscoveryProc callback, void* ref, aSearchShare* share)
{
    int listener = sOpenListener();
    if (listener < 0)
        return 0;
    u8 count = 0;
    aSearchResults results;
    results.startedUs = aSearchShare_Now();
    bool whole = true;
    const bool sent = sSendRequests() > 0;
    const u64 sentUs = aSearchShare_Now();
    const u64 endUs = sentUs + sSEARCH_MS * 1000u;
    // Only a reply starts the quiet time again: anything else on the port answers nothing.
    u64 quietUs = sentUs + aDISCOVERY_UDP_WAIT_MS * 1000u;
    int replies = 0;
    for (; sent && replies < sMAX_REPLIES; replies++) {
        u8 reply[aDISCOVERY_UDP_DATAGRAM];
        memset(reply, 0, sizeof(reply));
        reply[12] = 0xFF;
        struct sockaddr_in from;
        ssize_t n =
            sReceive(listener, reply, sizeof(reply), &from, quietUs < endUs ? quietUs : endUs);
        if (n < 0)
            break;
        linkSpec linkSpecifier;
        if (!aDiscovery_ParseTCPIPReply(reply, (size_t)n, from.sin_addr.s_addr, &linkSpecifier))
            continue;
        quietUs = aSearchShare_Now() + aDISCOVERY_UDP_WAIT_MS * 1000u;
        aTRACE(aDEBUG_DISCOVERY,
               "Got NEW linkSpec(tcpip): SN: 0x%08X - Port: %d - Address: %d - Model: %d\n",
               linkSpecifier.serialNumber, (int)linkSpecifier.t.ip.ipPort,
               (int)linkSpecifier.module, (int)linkSpecifier.model);
        whole = sRecord(results, linkSpecifier) && whole;
        bool found = false;
        bool more = callback(&linkSpecifier, &found, ref);
        if (found)
            count++;
        if (!more) {
            whole = false;
            break;
        }
    }
    close(listener);
    // Stopped by the flood bound, it may have missed a module.
    if (replies >= sMAX_REPLIES)
        whole = false;
    if (sent && aSearchShare_Locked(share)) {
        results.endedUs = aSearchShare_Now();
        results.complete = whole;
        aSearchShare_Write(share, results);
    }
    return count;
}

// A search without the turn would take replies from the one that has it, and find a share of
// them at best: none is made, and the reason says who kept the turn.
static u8 sNoTurn(const aSearchShare* share, aReason* reason)
{
    const int holder = aSearchShare_Holder(share);
    const char* lock = aSearchShare_LockPath(share);
    if (!lock[0])
        aReason_Set(reason, aErrBusy,
                    "no lock of its own could be taken, and the search lock is unusable");
    else if (holder)
        aReason_Set(reason, aErrBusy, "another run (pid %d) kept the search lock %s too long",
                    holder, lock);
    else
        aReason_Set(reason, aErrBusy, "another run kept the search lock %s too long", lock);
    return 0;
}

u8 aDiscovery_SearchTCPIP(aDiscoveryProc callback, void* ref, const u32* wanted, aReason* reason)
{
    aReason_Clear(reason);
    if (!callback)
        return 0;
    const u64 asked = aSearchShare_Now();
    aSearchShare* share = aSearchShare_Open(sWaitLeft());
    sWaited(asked);
    aSearchResults shared;
    u8 count = 0;
    if (aSearchShare_Read(share, &shared) && sUsable(shared, asked, wanted))
        count = sReplay(shared, callback, ref);
    else if (share && !aSearchShare_Locked(share))
        count = sNoTurn(share, reason);
    else
        count = sSearch(callback, ref, share);
    aSearchShare_Close(&share);
    return count;
}

u8 aDiscovery_EnumerateTCPIP(aDiscoveryProc callback, void* ref, aReason* reason)
{
    return aDiscovery_SearchTCPIP(callback, ref, NULL, reason);
}

int aDiscovery_GetIPv4Interfaces(u32* list, int maximum)
{
    if (!list || maximum <= 0)
        return 0;
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces)
        return 0;
    int stored = 0;
    for (const char* name = ziflist_first(interfaces); name && stored < maximum;
         name = ziflist_next(interfaces)) {
        const char* text = ziflist_address(interfaces);
        if (!text)
            break;
        struct in_addr address;
        if (inet_pton(AF_INET, text, &address) == 1)
            list[stored++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return stored;
}

int aDiscovery_ConvertIPv4Interface(u32 address, char* buffer, int length)
{
    if (!buffer || length < INET_ADDRSTRLEN)
        return 0;
    memset(buffer, 0, (size_t)length);
    struct in_addr in;
    in.s_addr = address;
    if (!inet_ntop(AF_INET, &in, buffer, (socklen_t)length))
        return 0;
    return (int)strlen(buffer);
}
