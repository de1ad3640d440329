// Network searches that run to their 2 s end: every reply offered, nothing taken, the count;
// one that datagrams trickling in cannot keep going past its bound; and one held up by a
// program that never lets the reply port go.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "DiscoveryFixture.h"
#include "LockHolders.h"
#include "unix_discovery.h"

using namespace qctest;

namespace {

// A device that beacons on the reply port: from 127.0.0.50, one datagram every 1.5 s until it
// is stopped (20 s at most).
class Beacon {
public:
    explicit Beacon(std::vector<u8> datagram) : datagram_(std::move(datagram)) {}
    ~Beacon()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        from.sin_addr.s_addr = ip("127.0.0.50");
        to.sin_addr.s_addr = ip("127.0.0.1");
        to.sin_port = htons(aDISCOVERY_UDP_REPLY_PORT);
        EXPECT_EQ(bind(fd, (sockaddr*)&from, sizeof from), 0);
        std::unique_lock<std::mutex> lock(mutex_);
        for (int sent = 0; sent < 14 && !stop_; sent++) {
            sendto(fd, datagram_.data(), datagram_.size(), 0, (sockaddr*)&to, sizeof to);
            wake_.wait_for(lock, std::chrono::milliseconds(1500), [this] { return stop_; });
        }
        close(fd);
    }

    const std::vector<u8> datagram_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_{[this] { run(); }};
};

}  // namespace

TEST(DiscoveryNetSlow, EveryReplyOfferedUntilQuiet)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    DiscoveryIdentity twice = identity(0x00000B0B, 8, 9200, 33, "127.0.0.21");
    twice.repliesPerRequest = 2;
    DiscoveryIdentity shortReply = identity(0x00000C0C, 10, 9300, 44, "127.0.0.22");
    shortReply.replyLength = 12;
    DiscoveryIdentity silent = identity(0x00000D0D, 12, 9400, 55, "127.0.0.23");
    silent.silent = true;
    auto m1 = startResponder(identity(0x00000A0A, 2, 9100, 22, "127.0.0.20"));
    auto m2 = startResponder(twice);
    auto m3 = startResponder(shortReply);
    auto m4 = startResponder(silent);

    Collected c;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1")), 4);
    EXPECT_GE(msSince(t0), 1900) << "the search ends 2 s after the last reply";
    ASSERT_EQ(c.specs.size(), 4u);

    int ofA = 0, ofB = 0, ofC = 0;
    const linkSpec* b[2] = {nullptr, nullptr};
    for (const linkSpec& s : c.specs) {
        if (s.serialNumber == 0x0A0A) {
            ofA++;
            EXPECT_EQ(s.model, 22u);
            EXPECT_EQ(s.t.ip.ipAddress, ip("127.0.0.20"));
        } else if (s.serialNumber == 0x0B0B) {
            b[ofB++ & 1] = &s;
        } else if (s.serialNumber == 0x0C0C) {
            ofC++;
            EXPECT_EQ(s.model, 255u) << "a 12-byte reply has no model";
            EXPECT_EQ(s.t.ip.ipPort, 9300u);
        } else {
            ADD_FAILURE() << "unexpected serial " << std::hex << s.serialNumber;
        }
    }
    EXPECT_EQ(ofA, 1);
    EXPECT_EQ(ofC, 1);
    ASSERT_EQ(ofB, 2) << "duplicates are not filtered";
    EXPECT_EQ(memcmp(b[0], b[1], sizeof(linkSpec)), 0);
    EXPECT_EQ(m4->requests().size(), 1u);
}

TEST(DiscoveryNetSlow, NotTakenMeansNotFound)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    auto m = startResponder(identity(0x0000ABCD, 2, 9100, 22, "127.0.0.20"));
    Collected c;
    c.take = false;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1")), 0);
    EXPECT_EQ(c.specs.size(), 1u);
    EXPECT_EQ(aDiscovery_FindModule(TCPIP, 0x0000ABCE, ip("127.0.0.1")), nullptr);
}

TEST(DiscoveryNetSlow, CountWrapsAt256)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    DiscoveryIdentity id = identity(0x00000100, 2, 9100, 22, "127.0.0.20");
    id.repliesPerRequest = 256;
    auto m = startResponder(id);
    Collected c;
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1")), 0);
    EXPECT_EQ(c.specs.size(), 256u);
}

// One datagram on the reply port every 1.5 s, a reply or not, never lets the quiet time pass:
// the search still ends, 4 s after its requests at the latest, with every module that
// answered; a datagram that is no reply does not even hold the quiet time off. The wait blocks
// (no processor time spent on it).
TEST(DiscoveryNetSlow, TrickleOnTheReplyPortEndsWithinTheBound)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    auto module = startResponder(identity(0x00000F0F, 2, 9100, 22, "127.0.0.20"));
    const u32 kBeacon = 0x0BEAC0DE;
    struct Case {
        const char* what;
        std::vector<u8> datagram;
        std::set<u32> found;
        long atLeastMs, atMostMs;
    };
    const Case cases[] = {
        {"reply-shaped",
         DiscoveryResponder::replyFor(identity(kBeacon, 4, 9200, 33, "")),
         {0x0F0F, kBeacon},
         3900,
         5000},
        {"malformed", {1, 2, 3}, {0x0F0F}, 1900, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Beacon beacon(c.datagram);
        Collected got;
        const double cpu = cpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        aDiscovery_EnumerateModules(TCPIP, cbCollect, &got, ip("127.0.0.1"));
        const long ms = msSince(t0);
        EXPECT_GE(ms, c.atLeastMs);
        EXPECT_LE(ms, c.atMostMs);
        EXPECT_LT(cpuSeconds() - cpu, 0.5) << "the wait spins";
        std::set<u32> serials;
        for (const linkSpec& s : got.specs)
            serials.insert(s.serialNumber);
        EXPECT_EQ(serials, c.found);
    }
}

// A program that never lets the reply port go (a run stopped with Ctrl-Z in its search, say)
// is never searched beside: each search waits its whole 10 s bound, makes none and says so,
// naming the holder as stopped. Once it is gone, the next search runs.
TEST(DiscoveryNetSlow, PortHeldForEverIsNeverSearchedBeside)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    aDiscovery_SetSearchWaitBound(10000);
    auto module = startResponder(identity(0x00000E0E, 2, 9100, 22, "127.0.0.20"));
    {
        ForeignHold stopped(0, [] { return BindReplyPort() >= 0; });
        ASSERT_TRUE(stopped.held);
        ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
        Collected c;
        aReason why{};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1"), &why), 0);
        const long spent = msSince(t0);
        EXPECT_GE(spent, 9990);
        EXPECT_LT(spent, 11500);
        EXPECT_TRUE(c.specs.empty());
        EXPECT_TRUE(module->requests().empty()) << "a search beside the stopped holder";
        EXPECT_EQ(why.code, aErrBusy);
        EXPECT_NE(std::string(why.text).find("stayed held by pid " + std::to_string(stopped.pid()) +
                                             " of user root, which is stopped, for 10."),
                  std::string::npos)
            << why.text;
    }
    Collected c;
    auto t0 = std::chrono::steady_clock::now();
    aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1"));
    EXPECT_LT(msSince(t0), 3500) << "the 2 s search, at once";
    ASSERT_EQ(c.specs.size(), 1u);
    EXPECT_EQ(c.specs[0].serialNumber, 0x00000E0Eu);
}
