/*
 * Moves the calling thread into a new network namespace with unshare, brings loopback up through
 * ioctl, then runs ip commands through the shell for extra lo addresses, multicast with its route,
 * and veth pairs. The first failing step ends the setup with its reason in why, and the namespace
 * stays entered even then.
 */
#include "NetNamespace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qctest {

static bool sRun(const std::string& command, std::string* why)
{
    // Output is discarded, so why names only the command; any nonzero status, including a shell
    // that could not run, counts as failure.
    int status = std::system((command + " >/dev/null 2>&1").c_str());
    if (status != 0) {
        *why = "'" + command + "' failed";
        return false;
    }
    return true;
}

// Without a command: a program run under umockdev's preload takes a connection of its testbed,
// whose descriptor number a device plugged later may take again (a race to ThreadSanitizer).
static bool sLoopbackUp(std::string* why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reading the flags first keeps lo's other flags when IFF_UP is set; with no socket both
    // ioctls are skipped and errno from socket becomes the reason.
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (!up)
        *why = std::string("loopback up: ") + strerror(errno);
    if (fd >= 0)
        close(fd);
    return up;
}

bool enterPrivateNetwork(const NetNamespaceOptions& options, std::string* why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    if (!sLoopbackUp(why))
        return false;
    for (const std::string& address : options.loopbackAddresses)
        if (!sRun("ip addr add " + address + "/8 dev lo", why))
            return false;
    if (options.multicast
        && (!sRun("ip link set lo multicast on", why)
            || !sRun("ip route add 224.0.0.0/4 dev lo", why)))
        return false;
    // For "v0" the peer is "v0p"; the address goes on v0 alone, then both ends come up.
    for (const auto& veth : options.veths)
        if (!sRun("ip link add " + veth.first + " type veth peer name " + veth.first + "p", why)
            || !sRun("ip addr add " + veth.second + " dev " + veth.first, why)
            || !sRun("ip link set " + veth.first + " up", why)
            || !sRun("ip link set " + veth.first + "p up", why))
            return false;
    return true;
}

} // namespace qctest
