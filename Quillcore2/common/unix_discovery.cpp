// UDP multicast search for modules on the local network, and the IPv4 interface helpers.
#include "unix_discovery.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <errno.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "aDebug.h"
#include "unix_hostlock.h"
#include "unix_searchshare.h"

// A flood of replies must not hold the caller for ever: the search normally ends 2 s after the
// last reply, and this bounds how many it takes in before it stops regardless.
#define sMAX_REPLIES 4096
// The search's overall bound, from its requests: a module answers within the 2 s quiet time, so
// its last reply ends the search 4 s after the requests at the latest. What still comes then
// answers no request of this search (a device that beacons on the reply port, say) and must
// not hold the search, and the reply port with it, for ever.
#define sSEARCH_MS (2 * aDISCOVERY_UDP_WAIT_MS)
// What a search waits for the reply port while another socket holds it, unless set.
#define sPORT_WAIT_MS 10000
// How often a search that waits for the reply port tries it again: the kernel tells nobody
// when a port is let go. A search that announces itself (under sSEARCH_NAME) is waited on
// instead, looked at again after sSEARCH_STEP_MS.
#define sPORT_STEP_MS 20
#define sSEARCH_NAME "quillcore/search"
#define sSEARCH_STEP_MS 200
// What another run's search found serves a run that asked while it was going, when its
// requests went out at most this long before.
#define sSHARE_AGE_MS 5000

// The reply port, bound without address reuse: one socket of a network namespace holds it, so
// two searches at once, which would take each other's replies, cannot happen, whoever runs
// them. The listener, or -1 with errno set.
static int sOpenListener(void)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(aDISCOVERY_UDP_REPLY_PORT);
    if (bind(fd, (struct sockaddr*)&local, sizeof(local)) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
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
static std::atomic<unsigned int> sPortWaitMs{sPORT_WAIT_MS};
static u64 sFreshAfterUs = 0;

void aDiscovery_SetSearchWaitBound(unsigned int waitMs)
{
    sPortWaitMs = waitMs;
}

static void (*sPortWaitHook)(void*) = NULL;
static void* sPortWaitRef = NULL;

void aDiscovery_SetPortWaitHook(void (*hook)(void* ref), void* ref)
{
    std::lock_guard<std::mutex> lock(sShareMutex);
    sPortWaitHook = hook;
    sPortWaitRef = ref;
}

static void sPortWaits(void)
{
    void (*hook)(void*);
    void* ref;
    {
        std::lock_guard<std::mutex> lock(sShareMutex);
        hook = sPortWaitHook;
        ref = sPortWaitRef;
    }
    if (hook)
        hook(ref);
}

void aDiscovery_SearchAfresh(void)
{
    std::lock_guard<std::mutex> lock(sShareMutex);
    sFreshAfterUs = aSearchShare_Now();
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

// The next datagram on the listener, waiting until untilUs (aSearchShare_Now) at most, and
// past it taking only what is queued already; -1 when none is there or the socket failed.
static ssize_t sReceive(int listener, u8* reply, size_t size, struct sockaddr_in* from, u64 untilUs)
{
    for (;;) {
        const u64 now = aSearchShare_Now();
        if (now >= untilUs) {
            // What came in time is taken still: a run stopped (Ctrl-Z) or starved past its
            // bound finds the replies queued meanwhile, and would otherwise report none.
            socklen_t fromLength = sizeof(*from);
            memset(from, 0, sizeof(*from));
            return recvfrom(listener, reply, size, MSG_DONTWAIT, (struct sockaddr*)from,
                            &fromLength);
        }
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

// The search itself on the reply port's listener, which it closes with its announcement: what
// it found is shared first, so that a run which waited for the port finds it there once it
// has the port.
static u8 sSearch(int listener, int announced, aDiscoveryProc callback, void* ref,
                  aSearchShare* share)
{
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
    // Stopped by the flood bound, it may have missed a module.
    if (replies >= sMAX_REPLIES)
        whole = false;
    if (sent) {
        results.endedUs = aSearchShare_Now();
        results.complete = whole;
        aSearchShare_Write(share, results);
    }
    close(listener);
    if (announced >= 0)
        close(announced);
    return count;
}

// The socket that holds the reply port in this network namespace, as the kernel lists it
// (IPv4 or IPv6): its inode and owner; false when none is listed.
static bool sPortSocket(unsigned long* inode, unsigned int* uid)
{
    const char* tables[] = {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6",
                            "/proc/self/net/udp", "/proc/self/net/udp6"};
    for (const char* table : tables) {
        FILE* sockets = fopen(table, "re");
        if (!sockets)
            continue;
        bool found = false;
        char line[512];
        while (!found && fgets(line, sizeof(line), sockets)) {
            // "  12: 00000000:2691 00000000:0000 07 ... 00000000  1001  0 123456 2 ..."
            unsigned int port = 0;
            if (sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*s %*s %*s %*s %*s %u %*d %lu", &port, uid,
                       inode) == 3 &&
                port == aDISCOVERY_UDP_REPLY_PORT)
                found = true;
        }
        fclose(sockets);
        if (found)
            return true;
        // The thread's own tables say all there is: the process's may be another namespace's.
        if (strstr(table, "thread-self/net/udp6"))
            break;
    }
    return false;
}

static bool sHasSocket(long pid, const char* fd, void* ref)
{
    char path[320], target[64];
    snprintf(path, sizeof(path), "/proc/%ld/fd/%s", pid, fd);
    const ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return strcmp(target, static_cast<const char*>(ref)) == 0;
}

// The process with the socket of that inode open, where this process may look (root, or the
// same user); 0 otherwise.
static int sSocketOwner(unsigned long inode)
{
    char wanted[48];
    snprintf(wanted, sizeof(wanted), "socket:[%lu]", inode);
    return aHostLock_ProcessWith(sHasSocket, wanted);
}

static std::string sUserName(unsigned int uid)
{
    struct passwd entry, *found = NULL;
    char names[1024];
    if (getpwuid_r(uid, &entry, names, sizeof(names), &found) == 0 && found)
        return entry.pw_name;
    return std::to_string(uid);
}

// Why the port could not be had: who holds it, as far as the system tells: the search that
// announced itself (whatever its user, the kernel names its process), else the process with
// the port's socket where this process may look, else the socket's owner.
static void sPortHeld(aReason* reason, unsigned int waitedMs, const aHostLockHolder* announced)
{
    unsigned long inode = 0;
    unsigned int uid = 0;
    const bool listed = sPortSocket(&inode, &uid);
    std::string who = "another program";
    int pid = 0;
    if (announced && announced->pid > 0 && (!listed || (int)uid == announced->uid)) {
        pid = announced->pid;
        uid = (unsigned int)announced->uid;
    } else if (listed) {
        pid = sSocketOwner(inode);
    }
    if (pid > 0)
        who = "pid " + std::to_string(pid) + " of user " + sUserName(uid) +
              (aHostLock_Stopped(pid) ? ", which is stopped," : "");
    else if (listed)
        who = "a program of user " + sUserName(uid);
    aReason_Set(reason, aErrBusy,
                "UDP port %d, on which modules answer the search, stayed held by %s for %u.%u s",
                aDISCOVERY_UDP_REPLY_PORT, who.c_str(), waitedMs / 1000, waitedMs % 1000 / 100);
}

// The reply port, waited for within waitMs while another socket holds it (a search of
// another run ends within seconds). The listener, or -1 with reason. A search that announced
// itself is waited on until it goes; any other holder is tried again every few milliseconds.
static int sTakePort(unsigned int waitMs, int* announced, aReason* reason)
{
    const u64 start = aSearchShare_Now();
    int search = -1;
    aHostLockHolder holder{};
    for (;;) {
        int listener = sOpenListener();
        if (listener >= 0) {
            if (search >= 0)
                close(search);
            // At once: those who wait for the port learn who holds it, and wake when it is
            // let go.
            *announced = aHostLock_Announce(sSEARCH_NAME);
            return listener;
        }
        const int error = errno;
        if (error != EADDRINUSE) {
            if (search >= 0)
                close(search);
            char what[48];
            snprintf(what, sizeof(what), "UDP port %d", aDISCOVERY_UDP_REPLY_PORT);
            aReason_SetErrno(reason, aErrBusy, what, error);
            return -1;
        }
        sPortWaits();
        const u64 waitedUs = aSearchShare_Now() - start;
        if (waitedUs >= (u64)waitMs * 1000u) {
            sPortHeld(reason, (unsigned int)(waitedUs / 1000u), search >= 0 ? &holder : NULL);
            if (search >= 0)
                close(search);
            return -1;
        }
        if (search < 0)
            search = aHostLock_Watch(sSEARCH_NAME, &holder);
        const u64 leftMs = ((u64)waitMs * 1000u - waitedUs + 999) / 1000u;
        const u64 stepMs = search >= 0 ? sSEARCH_STEP_MS : sPORT_STEP_MS;
        struct pollfd gone = {search, POLLIN, 0};
        if (search < 0)
            poll(NULL, 0, (int)(leftMs < stepMs ? leftMs : stepMs));
        else if (poll(&gone, 1, (int)(leftMs < stepMs ? leftMs : stepMs)) > 0) {
            close(search);
            search = -1;
        }
    }
}

u8 aDiscovery_SearchTCPIP(aDiscoveryProc callback, void* ref, const u32* wanted, aReason* reason)
{
    aReason_Clear(reason);
    if (!callback)
        return 0;
    const u64 asked = aSearchShare_Now();
    int announced = -1;
    int listener = sTakePort(sPortWaitMs, &announced, reason);
    if (listener < 0)
        return 0;
    // With the port held, no search of this namespace is going: what the last one left is whole.
    aSearchShare* share = aSearchShare_Open();
    aSearchResults shared;
    u8 count = 0;
    if (aSearchShare_Read(share, &shared) && sUsable(shared, asked, wanted)) {
        // The next run that waits has the port at once.
        close(listener);
        if (announced >= 0)
            close(announced);
        count = sReplay(shared, callback, ref);
    } else {
        count = sSearch(listener, announced, callback, ref, share);
    }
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
