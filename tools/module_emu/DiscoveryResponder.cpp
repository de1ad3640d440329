/*
 * Emulates a module's answer to the UDP discovery search. start() opens three things before
 * launching run() on a thread: a socket that listens on the request port and has joined the
 * multicast group, a socket bound to the module's own address for replies, and a wake pipe. run()
 * records every datagram it receives under the mutex. For a well-formed request it sends
 * replyFor's layout, cut to replyLength, to the sender's address on the reply port. stop() wakes
 * and joins the thread through the pipe, then closes all four descriptors; the destructor calls it
 * too.
 */
#include "module_emu/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace module_emu {

namespace {
const char* kGroup = "232.2.2.2";
const uint16_t kRequestPort = 9888;
const uint16_t kReplyPort = 9889;
} // namespace

DiscoveryResponder::DiscoveryResponder(const DiscoveryIdentity& identity) : identity_(identity) {}

DiscoveryResponder::~DiscoveryResponder() { stop(); }

// Bytes 8-11 and 13-15 stay zero, and multi-byte fields go low byte first. For tcpPort 0x1234 and
// serial 0x12345678, bytes 2-7 are 34 12 78 56 34 12.
std::vector<uint8_t> DiscoveryResponder::replyFor(const DiscoveryIdentity& id)
{
    std::vector<uint8_t> r(16, 0);
    r[0] = 2;
    r[1] = id.address;
    r[2] = uint8_t(id.tcpPort);
    r[3] = uint8_t(id.tcpPort >> 8);
    for (int i = 0; i < 4; i++)
        r[4 + i] = uint8_t(id.serialNumber >> (8 * i));
    r[12] = id.model;
    return r;
}

bool DiscoveryResponder::start()
{
    in_addr join{}, from{}, group{};
    // inet_pton returns 1 only for valid dotted IPv4 text, so a malformed identity address fails
    // here before any socket is opened.
    if (inet_pton(AF_INET, identity_.joinOn.c_str(), &join) != 1
        || inet_pton(AF_INET, identity_.replyFrom.c_str(), &from) != 1) {
        error_ = "bad joinOn or replyFrom address";
        return false;
    }
    // The group is a fixed literal, so this conversion's result is not checked.
    inet_pton(AF_INET, kGroup, &group);

    // Several emulated modules share the request port, as modules on one network do.
    listen_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(kRequestPort);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq membership{};
    membership.imr_multiaddr = group;
    membership.imr_interface = join;
    // SO_REUSEADDR is set before bind, where it takes effect. The membership names joinOn as the
    // interface on which group traffic is received.
    if (listen_ < 0 || setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0
        || bind(listen_, (sockaddr*)&local, sizeof(local)) != 0
        || setsockopt(listen_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership))
               != 0) {
        error_ = std::string("request socket: ") + strerror(errno);
        // stop() finds no thread to join yet and closes only descriptors that are non-negative, so
        // it undoes a partial start.
        stop();
        return false;
    }
    // Replies leave from the module's own address, which the host then connects to.
    reply_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = from;
    // sin_port stays 0, so the kernel picks an ephemeral source port; only the source address is
    // fixed.
    if (reply_ < 0 || bind(reply_, (sockaddr*)&source, sizeof(source)) != 0) {
        error_ = std::string("reply socket: ") + strerror(errno);
        stop();
        return false;
    }
    // One byte written to wake_[1] makes wake_[0] readable, which is how stop() interrupts run()'s
    // blocking poll.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        error_ = "pipe";
        stop();
        return false;
    }
    // The thread starts last, so run() only ever sees descriptors that opened successfully.
    thread_ = std::thread(&DiscoveryResponder::run, this);
    return true;
}

void DiscoveryResponder::stop()
{
    // Only a running thread is woken and joined. Afterwards every descriptor is closed and reset
    // to -1, so calling stop() again, as the destructor does, closes nothing twice.
    if (thread_.joinable()) {
        char c = 0;
        if (write(wake_[1], &c, 1) != 1) {
            // the thread also ends when the pipe closes below
        }
        thread_.join();
    }
    for (int* fd : {&listen_, &reply_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

std::vector<std::vector<uint8_t>> DiscoveryResponder::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, because run() appends from its own thread.
    return requests_;
}

void DiscoveryResponder::run()
{
    std::vector<uint8_t> reply = replyFor(identity_);
    // The base reply is built once. A replyLength above 16 is capped by min, and one of 12, for
    // example, drops the model byte.
    reply.resize(std::min(identity_.replyLength, reply.size()));
    for (;;) {
        // poll has no timeout. EINTR retries, and any other error ends the thread.
        pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake pipe, whether data or hang-up, ends the thread before a pending
        // request is read.
        if (fds[1].revents)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        uint8_t buffer[64];
        sockaddr_in sender{};
        socklen_t length = sizeof(sender);
        // A datagram longer than 64 bytes is truncated, and n is the number of bytes copied, so
        // the truncated form is what gets recorded.
        ssize_t n = recvfrom(listen_, buffer, sizeof(buffer), 0, (sockaddr*)&sender, &length);
        if (n < 0)
            continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.emplace_back(buffer, buffer + n);
        }
        // Every datagram is recorded, but only a 16-byte one that begins with 1 is answered, and
        // never while silent.
        if (identity_.silent || n != 16 || buffer[0] != 1)
            continue;
        // The reply goes to the requester's address but on the fixed reply port, not the port the
        // request came from.
        sender.sin_port = htons(kReplyPort);
        // With repliesPerRequest 2 and modulesNamed 3, six datagrams go out, with k running
        // 0,1,2,0,1,2 and each naming serial+k and port+k. k 0 reuses the base reply, and every
        // datagram is cut to the base reply's length.
        for (int i = 0; i < identity_.repliesPerRequest * identity_.modulesNamed; i++) {
            DiscoveryIdentity named = identity_;
            const int k = i % identity_.modulesNamed;
            named.serialNumber += (uint32_t)k;
            named.tcpPort = (uint16_t)(named.tcpPort + k);
            std::vector<uint8_t> datagram = k == 0 ? reply : replyFor(named);
            datagram.resize(reply.size());
            sendto(reply_, datagram.data(), datagram.size(), 0, (sockaddr*)&sender,
                   sizeof(sender));
            // A long burst is paced so the host's receive buffer never drops a reply.
            if (i % 32 == 31)
                usleep(2000);
        }
    }
}

} // namespace module_emu
