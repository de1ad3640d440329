// The network search as runs on one host share it: one search at a time per network namespace
// (the one that holds the reply port), what it found taken by the searches that waited for the
// port meanwhile, and results taken only from a file nobody but this user could have written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "DiscoveryFixture.h"
#include "LockHolders.h"
#include "ScratchDir.h"
#include "unix_discovery.h"
#include "unix_searchshare.h"

using namespace qctest;

namespace {

// The share's folders for one case, each sticky and open to all as /run/lock and /tmp are,
// and a home folder of this user's own; the searches' bound on their waits as it comes.
struct ShareFolders {
    ShareFolders() : lock("qc_share", 01777), fallback("qc_share_tmp", 01777), home("qc_home", 0700)
    {
        aSearchShare_SetDirectories(lock.path.c_str(), fallback.path.c_str(), home.path.c_str());
        aDiscovery_SetSearchWaitBound(10000);
    }
    ~ShareFolders()
    {
        aSearchShare_SetDirectories(nullptr, nullptr, nullptr);
        aDiscovery_SetSearchWaitBound(10000);
    }
    ScratchDir lock, fallback, home;
};

// Tells, once, that a search found the reply port held and waits for it.
class PortWaitSeen {
public:
    PortWaitSeen() { aDiscovery_SetPortWaitHook(&PortWaitSeen::seen, this); }
    ~PortWaitSeen() { aDiscovery_SetPortWaitHook(nullptr, nullptr); }
    PortWaitSeen(const PortWaitSeen&) = delete;
    PortWaitSeen& operator=(const PortWaitSeen&) = delete;
    bool wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return seen_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return told_; });
    }

private:
    static void seen(void* ref)
    {
        PortWaitSeen* self = static_cast<PortWaitSeen*>(ref);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->told_ = true;
        self->seen_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable seen_;
    bool told_ = false;
};

std::set<u32> sSerials(const Collected& c)
{
    std::set<u32> serials;
    for (const linkSpec& s : c.specs)
        serials.insert(s.serialNumber);
    return serials;
}

// Results as another run would have left them: complete or not, the search begun startedAgo
// ms ago and ended endsIn ms from now (negative: before).
aSearchResults sResults(std::vector<linkSpec> devices, bool complete, long startedAgo = 100,
                        long endsIn = -10)
{
    aSearchResults r;
    const u64 now = aSearchShare_Now();
    r.startedUs = now - (u64)startedAgo * 1000;
    r.endedUs = (u64)((long long)now + endsIn * 1000);
    r.complete = complete;
    r.devices = devices;
    return r;
}

linkSpec sDevice(u32 serial, const char* address, u32 port)
{
    linkSpec s{};
    s.type = TCPIP;
    s.serialNumber = serial;
    s.module = 2;
    s.t.ip.ipAddress = ip(address);
    s.t.ip.ipPort = port;
    return s;
}

// Leaves results where this user's runs share them; the path of the file, "" on failure.
std::string sLeave(const aSearchResults& results)
{
    aSearchShare* share = aSearchShare_Open();
    std::string path = aSearchShare_ResultsPath(share);
    bool ok = share && aSearchShare_Write(share, results);
    aSearchShare_Close(&share);
    return ok ? path : "";
}

// Another run's search as a search that asked meanwhile meets it: the test holds the reply
// port, leaves results that end endsInMs from now, has plant change what it left (given the
// results file), runs search, and lets the port go once the search waits for it and the
// results have ended.
void sWhileAnotherSearches(const aSearchResults& results, const std::function<void()>& search,
                           const std::function<void(const std::string&)>& plant = {},
                           long endsInMs = 1000)
{
    int port = BindReplyPort();
    ASSERT_GE(port, 0);
    aSearchShare* share = aSearchShare_Open();
    aSearchResults left = results;
    left.endedUs = aSearchShare_Now() + (u64)endsInMs * 1000;
    EXPECT_TRUE(aSearchShare_Write(share, left));
    if (plant)
        plant(aSearchShare_ResultsPath(share));
    aSearchShare_Close(&share);
    PortWaitSeen waiting;
    std::thread other(search);
    EXPECT_TRUE(waiting.wait(10000)) << "the search never waited for the port";
    while (aSearchShare_Now() <= left.endedUs)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    close(port);
    other.join();
}

// Replaces every occurrence of from in the file, in place (owner and mode stay).
bool sPatch(const std::string& path, const std::string& from, const std::string& to)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    std::string bytes = all.str();
    size_t at = bytes.find(from);
    if (from.empty() || at == std::string::npos)
        return false;
    for (; at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

std::string sBootId()
{
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

const u32 kReal = 0xA0000001, kLeft = 0xF0000001;
const uid_t kOtherUser = 12345;

}  // namespace

// Two searches at once in one namespace: each sees every module, and together they take about
// the time of one (two in turn would take 4 s at least).
TEST(SearchShare, TwoSearchesAtOnceBothSeeEveryModule)
{
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    ShareFolders folders;
    auto a = startResponder(identity(0xA1, 2, 9001, 17, "127.0.0.11"));
    auto b = startResponder(identity(0xA2, 4, 9002, 18, "127.0.0.12"));
    auto c = startResponder(identity(0xA3, 6, 9003, 19, "127.0.0.13"));
    Collected first, second;
    auto t0 = std::chrono::steady_clock::now();
    std::thread other([&] { aDiscovery_EnumerateModules(TCPIP, cbCollect, &second, 0); });
    aDiscovery_EnumerateModules(TCPIP, cbCollect, &first, 0);
    other.join();
    const std::set<u32> all = {0xA1, 0xA2, 0xA3};
    EXPECT_EQ(sSerials(first), all);
    EXPECT_EQ(sSerials(second), all);
    EXPECT_EQ(first.specs.size(), 3u);
    EXPECT_EQ(second.specs.size(), 3u);
    EXPECT_LT(msSince(t0), 3900) << "the second search waited for the first and took its results";
}

// Searches in two namespaces at once neither wait for each other nor see each other's modules.
TEST(SearchShare, OtherNamespacesNeitherWaitNorShare)
{
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    ShareFolders folders;
    auto here = startResponder(identity(0xB1, 2, 9001, 17, "127.0.0.11"));
    Collected mine, theirs;
    std::string why;
    bool entered = false;
    auto t0 = std::chrono::steady_clock::now();
    std::thread other([&] {
        // Namespaces are per thread: this one searches in a namespace of its own.
        entered = enterPrivateNetwork(NetNamespaceOptions(), &why);
        if (!entered)
            return;
        auto there = startResponder(identity(0xB2, 4, 9002, 18, "127.0.0.12"));
        aDiscovery_EnumerateModules(TCPIP, cbCollect, &theirs, 0);
    });
    aDiscovery_EnumerateModules(TCPIP, cbCollect, &mine, 0);
    other.join();
    ASSERT_TRUE(entered) << why;
    EXPECT_EQ(sSerials(mine), std::set<u32>{0xB1});
    EXPECT_EQ(sSerials(theirs), std::set<u32>{0xB2});
    EXPECT_LT(msSince(t0), 3900) << "one namespace's search waited for the other's";
}

// What another run's search found serves a search that asked while it was going: complete
// results any search, results of a search stopped at its device only a search for that
// serial number; results of a search that ended before, or began long before, none; nor
// results of another boot of the host, or stamped ahead of its clock (a file that outlived a
// reboot would otherwise pass for a search still going).
TEST(SearchShare, WhatAnotherSearchFoundServesOnlyWhereItCan)
{
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    ShareFolders folders;
    auto real = startResponder(identity(kReal, 2, 9001, 17, "127.0.0.11"));
    const linkSpec left = sDevice(kLeft, "127.0.0.99", 7001);
    const std::set<u32> none, fromResults = {kLeft}, searched = {kReal};
    ASSERT_EQ(sBootId().size(), 36u);
    const auto otherBoot = [](const std::string& file) {
        EXPECT_TRUE(sPatch(file, sBootId(), "00000000-0000-4000-8000-000000000000"));
    };
    // Stamps are made when a row runs: results begun startedAgo ms before it.
    struct Case {
        const char* what;
        bool complete;
        long startedAgo;
        u32 wanted;  // 0: every module
        bool taken;  // the results were offered and no request went out
        std::set<u32> seen;
        bool endedBefore = false;  // left before the search asked
        std::function<void(const std::string&)> plant = {};
        long endsInMs = 1000;
    };
    const Case cases[] = {
        {"complete, every module", true, 100, 0, true, fromResults},
        {"complete, one module it lacks", true, 100, kReal, true, none},
        {"unfinished, every module", false, 100, 0, false, searched},
        {"unfinished, the module it found", false, 100, kLeft, true, fromResults},
        {"unfinished, another module", false, 100, kReal, false, searched},
        {"ended before the search asked", true, 2000, 0, false, searched, true},
        {"begun 6 s before the search asked", true, 6000, 0, false, searched},
        {"of another boot", true, 100, 0, false, searched, false, otherBoot},
        {"stamped ahead of the clock", true, 100, 0, false, searched, false, {}, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t requests = real->requests().size();
        std::set<u32> seen;
        const auto search = [&] {
            if (c.wanted == 0) {
                Collected got;
                aDiscovery_EnumerateModules(TCPIP, cbCollect, &got, 0);
                seen = sSerials(got);
            } else if (linkSpec* found = aDiscovery_FindModule(TCPIP, c.wanted, 0)) {
                seen.insert(found->serialNumber);
                if (found->serialNumber == kLeft) {
                    EXPECT_EQ(found->t.ip.ipAddress, left.t.ip.ipAddress);
                    EXPECT_EQ(found->t.ip.ipPort, 7001u);
                }
                aLinkSpec_Destroy(&found);
            }
        };
        const aSearchResults results =
            sResults({left}, c.complete, c.startedAgo, c.endedBefore ? -1000 : 0);
        if (c.endedBefore) {
            ASSERT_NE(sLeave(results), "");
            search();
        } else if (c.endsInMs > 10000) {
            // Stamped a minute ahead: the search asks, and reads, long before that.
            int port = BindReplyPort();
            ASSERT_GE(port, 0);
            aSearchResults ahead = results;
            ahead.endedUs = aSearchShare_Now() + (u64)c.endsInMs * 1000;
            ASSERT_NE(sLeave(ahead), "");
            PortWaitSeen waiting;
            std::thread other(search);
            EXPECT_TRUE(waiting.wait(10000));
            close(port);
            other.join();
        } else {
            sWhileAnotherSearches(results, search, c.plant, c.endsInMs);
        }
        EXPECT_EQ(real->requests().size() == requests, c.taken) << "a request went out";
        EXPECT_EQ(seen, c.seen);
    }
}

// Results a search takes name the modules it connects to: a file that another user made or
// could have replaced or written, or one reached through a link, is never taken, and the
// search runs itself. The first row, a sound file, is taken.
TEST(SearchShare, ResultsNobodyElseCouldHaveWrittenOnly)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to plant files of another user");
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    auto real = startResponder(identity(kReal, 2, 9001, 17, "127.0.0.11"));
    // Each plant gets the file's path and its folder's, and changes them.
    using Plant = std::function<bool(const std::string& file, const std::string& folder,
                                     const std::string& parent)>;
    struct Case {
        const char* what;
        Plant plant;
        bool taken;
    };
    const Case cases[] = {
        {"this user's own file",
         [](const std::string&, const std::string&, const std::string&) { return true; }, true},
        {"a file of another user",
         [](const std::string& f, const std::string&, const std::string&) {
             return chown(f.c_str(), kOtherUser, kOtherUser) == 0;
         },
         false},
        {"a file others may write",
         [](const std::string& f, const std::string&, const std::string&) {
             return chmod(f.c_str(), 0622) == 0;
         },
         false},
        {"a link to a sound file",
         [](const std::string& f, const std::string&, const std::string&) {
             return rename(f.c_str(), (f + ".real").c_str()) == 0 &&
                    symlink((f + ".real").c_str(), f.c_str()) == 0;
         },
         false},
        {"a folder of another user",
         [](const std::string&, const std::string& d, const std::string&) {
             return chown(d.c_str(), kOtherUser, kOtherUser) == 0;
         },
         false},
        {"a folder others may enter and write",
         [](const std::string&, const std::string& d, const std::string&) {
             return chmod(d.c_str(), 0777) == 0;
         },
         false},
        {"a link to a sound folder",
         [](const std::string&, const std::string& d, const std::string&) {
             return rename(d.c_str(), (d + ".real").c_str()) == 0 &&
                    symlink((d + ".real").c_str(), d.c_str()) == 0;
         },
         false},
        // Anybody could rename this user's folder away and put another in its place.
        {"a folder inside one anybody may write, not sticky",
         [](const std::string&, const std::string&, const std::string& p) {
             return chmod(p.c_str(), 0777) == 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fallback folders are out of reach: a refused folder leaves no other to share in.
        ScratchDir lock("qc_share", 01777);
        aSearchShare_SetDirectories(lock.path.c_str(), "/nonexistent", "/nonexistent");
        Collected got;
        sWhileAnotherSearches(
            sResults({sDevice(kLeft, "127.0.0.99", 7001)}, true),
            [&got] { aDiscovery_EnumerateModules(TCPIP, cbCollect, &got, 0); },
            [&c, &lock](const std::string& file) {
                std::string folder = file.substr(0, file.rfind('/'));
                EXPECT_TRUE(c.plant(file, folder, lock.path));
            });
        EXPECT_EQ(sSerials(got), c.taken ? std::set<u32>{kLeft} : std::set<u32>{kReal});
        aSearchShare_SetDirectories(nullptr, nullptr, nullptr);
    }
}

// A search waits while another socket holds the reply port (a search of another run, or any
// program), and starts as soon as it is let go.
TEST(SearchShare, WaitsForThePortAndGoesOnWhenItIsLetGo)
{
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    ShareFolders folders;
    auto real = startResponder(identity(kReal, 2, 9001, 17, "127.0.0.11"));
    int port = BindReplyPort();
    ASSERT_GE(port, 0);
    Collected got;
    PortWaitSeen waiting;
    auto t0 = std::chrono::steady_clock::now();
    std::thread search([&] { aDiscovery_EnumerateModules(TCPIP, cbCollect, &got, 0); });
    ASSERT_TRUE(waiting.wait(10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(real->requests().empty()) << "searched while the port was held";
    const auto released = std::chrono::steady_clock::now();
    close(port);
    search.join();
    EXPECT_EQ(sSerials(got), std::set<u32>{kReal});
    EXPECT_EQ(real->requests().size(), 1u);
    // The 2 s search began at once once the port was let go.
    EXPECT_GE(msSince(released), 1950);
    EXPECT_LT(msSince(released), 3000);
    EXPECT_LT(msSince(t0), 4500);
}

// The bound belongs to each search, not to the process: a search that waited out its bound
// makes none (a search beside the holder's would take its replies) and says who held the port;
// the next searches of the same process wait their whole bound again, so a long-lived program
// keeps waiting for other runs' searches however long it has lived.
TEST(SearchShare, EachSearchWaitsItsOwnBound)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to hold the port as another user");
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    ShareFolders folders;
    auto real = startResponder(identity(kReal, 2, 9001, 17, "127.0.0.11"));
    aDiscovery_SetSearchWaitBound(700);
    {
        ForeignHold other(kOtherUser, [] { return BindReplyPort() >= 0; });
        ASSERT_TRUE(other.held);
        Collected got;
        aReason why{};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(aDiscovery_EnumerateTCPIP(cbCollect, &got, &why), 0);
        EXPECT_GE(msSince(t0), 690);
        EXPECT_LT(msSince(t0), 2000);
        EXPECT_TRUE(got.specs.empty());
        EXPECT_TRUE(real->requests().empty()) << "a search beside the port's holder";
        EXPECT_EQ(why.code, aErrBusy);
        EXPECT_TRUE(std::regex_match(
            why.text, std::regex("UDP port 9889, on which modules answer the search, stayed held "
                                 "by pid " +
                                 std::to_string(other.pid()) + " of user " +
                                 std::to_string(kOtherUser) + " for [0-9]\\.[0-9] s")))
            << why.text;
    }
    // Held for 400 ms before each of three searches: 1.2 s of waits in all, each within 0.7 s.
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("search " + std::to_string(round));
        int port = BindReplyPort();
        ASSERT_GE(port, 0);
        Collected got;
        aReason why{};
        PortWaitSeen waiting;
        std::thread search([&] { aDiscovery_EnumerateTCPIP(cbCollect, &got, &why); });
        EXPECT_TRUE(waiting.wait(10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        close(port);
        search.join();
        EXPECT_EQ(sSerials(got), std::set<u32>{kReal});
        EXPECT_EQ(why.code, aErrNone) << why.text;
    }
}

// Another user planted FIFOs where runs once took turns, and took this user's folder name in
// both shared folders, and this user has no home folder (a service account): nothing of it is
// a lock any more, so every search still runs, one after the other on the reply port, and each
// of three at once sees every module. Without a folder of its own nothing is shared.
TEST(SearchShare, PlantedFilesAndFoldersLeaveEverySearchItsTurn)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to plant files of another user");
    QC_REQUIRE_PRIVATE_NETWORK(NetNamespaceOptions());
    ShareFolders folders;
    aSearchShare_SetDirectories(folders.lock.path.c_str(), folders.fallback.path.c_str(),
                                "/nonexistent");
    struct stat space;
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &space), 0);
    const std::string lockName = "quillcore-search-" + std::to_string(space.st_ino) + ".lock";
    const std::string ownName = "quillcore-" + std::to_string((unsigned)geteuid());
    for (const std::string& shared : {folders.lock.path, folders.fallback.path}) {
        const std::string fifo = shared + "/" + lockName, own = shared + "/" + ownName;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(symlink("/nonexistent", own.c_str()), 0);
        ASSERT_EQ(lchown(fifo.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(lchown(own.c_str(), kOtherUser, kOtherUser), 0);
    }
    auto a = startResponder(identity(0xC1, 2, 9001, 17, "127.0.0.11"));
    auto b = startResponder(identity(0xC2, 4, 9002, 18, "127.0.0.12"));
    auto c = startResponder(identity(0xC3, 6, 9003, 19, "127.0.0.13"));
    const std::set<u32> all = {0xC1, 0xC2, 0xC3};
    std::vector<Collected> got(3);
    std::vector<aReason> why(3);
    std::vector<std::thread> searches;
    for (size_t i = 0; i < got.size(); i++)
        searches.emplace_back(
            [&got, &why, i] { aDiscovery_EnumerateTCPIP(cbCollect, &got[i], &why[i]); });
    for (std::thread& t : searches)
        t.join();
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(sSerials(got[i]), all);
        EXPECT_EQ(why[i].code, aErrNone) << why[i].text;
    }
    EXPECT_EQ(a->requests().size(), 3u) << "each searched in its turn";
    struct stat st;
    for (const std::string& shared : {folders.lock.path, folders.fallback.path})
        EXPECT_TRUE(lstat((shared + "/" + lockName).c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}
