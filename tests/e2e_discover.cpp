// -D on the real binary against emulated modules on TCP/IP, inside a private network namespace
// the test makes (the binary inherits it): the device table exactly, modules behind a routing
// module, and what a search leaves on the router.
#include "e2e_ops_support.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <pwd.h>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <signal.h>
#include <thread>

#include "DiscoveryFixture.h"
#include "LockHolders.h"
#include "TcpModules.h"
#include "aVersion.h"
#include "module_emu/EntityHost.h"
#include "module_emu/EntityModule.h"
#include "module_emu/ModuleCore.h"
#include "module_emu/TcpTransport.h"

using namespace opstest;
using module_emu::ModuleIdentity;
using module_emu::OptionValue;

namespace {

const uint8_t kCmdSystem = 3;
const uint8_t kOptVersion = 7, kOptModel = 8, kOptSerial = 9, kOptRoute = 20;

// The TCP modules, with the faults the device-table cases give them.
class TcpModules : public qctest::TcpModules {
public:
    using qctest::TcpModules::TcpModules;

    // An option of one module that answers every request with an error.
    void refuse(uint8_t address, uint8_t option, uint8_t code)
    {
        module_emu::EntityModule* m = network.find(address);
        ASSERT_NE(m, nullptr);
        OptionValue v = m->option(kCmdSystem, 0, option);
        v.errorCode = code;
        m->setOption(kCmdSystem, 0, option, v);
    }
    // The module's build-number reply one byte short ([0x49 0xFF B3 B2 B1]), or sent lateMs
    // late. A late one holds the module's later replies back behind it, as a module busy with
    // the query would, so they keep their order on the link.
    void faultBuildReply(uint8_t address, bool oneByteShort, int lateMs = 0)
    {
        module_emu::EntityModule* m = network.find(address);
        ASSERT_NE(m, nullptr);
        core.setHandler(address, [m, oneByteShort, lateMs](const module_emu::Packet& request) {
            module_emu::Packet in;
            in.address = request.address;
            in.data = request.data;
            std::vector<module_emu::Packet> out;
            for (module_emu::Packet& reply : m->handle(in)) {
                if (reply.data.size() == 6 && reply.data[0] == 0x49 && reply.data[1] == 0xFF) {
                    if (oneByteShort)
                        reply.data.pop_back();
                    std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
                }
                module_emu::Packet p;
                p.address = reply.address;
                p.data = reply.data;
                out.push_back(p);
            }
            return out;
        });
    }
};

ModuleIdentity sIdent(uint8_t address, uint32_t serial, uint8_t model, uint32_t version,
                      uint32_t build, uint8_t router = 0)
{
    ModuleIdentity id;
    id.address = address;
    id.serialNumber = serial;
    id.model = model;
    id.version = version;
    id.build = build;
    id.router = router;
    return id;
}

const std::string kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n";

// The table's rows after its header, sorted: the network search reports devices in the order
// their replies arrive.
std::string sSortedRows(const std::string& out, size_t afterHeader)
{
    std::vector<std::string> rows;
    std::istringstream in(out.substr(afterHeader));
    std::string line;
    while (std::getline(in, line))
        rows.push_back(line + "\n");
    std::sort(rows.begin(), rows.end());
    std::string text;
    for (const std::string& r : rows)
        text += r;
    return text;
}

Result sRun(const TempDir& store, std::vector<std::string> words)
{
    // The update server is never asked by -D: a closed port shows any request as a failure.
    words.insert(words.end(), {"-u", "http://127.0.0.1:9/cgi/u", "-i", store.path});
    return RunUpdater(words, 60000);
}

// Three modules that each serve one connection at a time (a new one replaces the old).
struct ThreeModules {
    TcpModules a{{sIdent(2, 0xAB000001, 4, aVersion_Pack(1, 2, 0), 1200)}, "127.0.0.10", 4};
    TcpModules b{{sIdent(6, 0xAB000002, 5, aVersion_Pack(2, 20, 7), 4242)}, "127.0.0.11", 5};
    TcpModules c{{sIdent(8, 0xAB000003, 13, aVersion_Pack(1, 0, 1), 1500)}, "127.0.0.12", 13};
    bool start() { return a.start() && b.start() && c.start(); }
};

// Six -D at once on the three modules: each run lists every module as it runs, and says
// nothing on standard error.
void sSixRunsListEveryModule(const TempDir& store)
{
    const std::string head = kVersion +
                             "Searching for Quillcore devices\n"
                             "Discovered Devices: (TCPIP)\n" +
                             kIpHeader;
    const std::string rows =
        "    AB000001  02       00      Dorvel         1.2.0 (1200) [127.0.0.10]\n"
        "    AB000002  06       00      Kaltrin        2.20.7 (4242) [127.0.0.11]\n"
        "    AB000003  08       00      Pennock        1.0.1 (1500) [127.0.0.12]\n";
    std::vector<Result> results(6);
    std::vector<std::thread> runs;
    for (Result& r : results)
        runs.emplace_back([&store, &r] { r = sRun(store, {"-D", "-t", "TCP"}); });
    for (std::thread& t : runs)
        t.join();
    for (const Result& r : results) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
        EXPECT_EQ(sSortedRows(r.out, head.size()), rows);
    }
}

}  // namespace

// Every device found directly over TCP/IP, also one whose queries fail and one that refuses
// the connection: each listed with its address and what was read.
TEST(Discover, DirectTcpDevices)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    TcpModules a({sIdent(2, 0xAB000001, 4, aVersion_Pack(1, 2, 3), 1300)}, "127.0.0.10", 4);
    TcpModules b({sIdent(6, 0xAB000002, 5, aVersion_Pack(2, 20, 7), 4242, 0x10)}, "127.0.0.11", 5);
    TcpModules c({sIdent(6, 0xAB000003, 13, aVersion_Pack(1, 0, 1), 1500)}, "127.0.0.12", 13);
    c.refuse(6, kOptVersion, module_emu::kEmuErrPermission);
    TcpModules d({sIdent(8, 0xAB000004, 14, aVersion_Pack(1, 0, 1), 77)}, "127.0.0.13", 14,
                 module_emu::TcpMode::ClosedPort);
    TcpModules e({sIdent(10, 0xAB000005, 15, aVersion_Pack(1, 4, 0), 5555)}, "127.0.0.14", 15);
    e.faultBuildReply(10, true);
    for (TcpModules* m : {&a, &b, &c, &d, &e})
        ASSERT_TRUE(m->start());

    TempDir store;
    Result r = sRun(store, {"-D", "-t", "TCP"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = kVersion + "Searching for Quillcore devices\n"
                                        "Discovered Devices: (TCPIP)\n" + kIpHeader;
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(sSortedRows(r.out, head.size()),
              "    AB000001  02       00      Dorvel         1.2.3 (1300) [127.0.0.10]\n"
              "    AB000002  06       10      Kaltrin        2.20.7 (4242) [127.0.0.11]\n"
              // A row shows nothing that was not read: a refused version, a refused
              // connection and a malformed build reply (each asked twice) make the error row,
              // with the address.
              "    AB000003  [Error (12): Is someone else connected to this device?] "
              "[127.0.0.12]\n"
              "    AB000004  [Error (25): Is someone else connected to this device?] "
              "[127.0.0.13]\n"
              "    AB000005  [Error (24): Is someone else connected to this device?] "
              "[127.0.0.14]\n");
    // Every connection the search opened was closed again.
    for (TcpModules* m : {&a, &b, &c, &e})
        EXPECT_FALSE(m->tcp.connected());
}

// Six runs searching at once on one host: each lists every module, once, with what it runs.
// Each module serves one connection at a time, so the runs take turns on each module: a run
// that took another's connection would read nothing, and a row of zeros would pass for read
// values.
TEST(Discover, SixRunsAtOnceEachListEveryModuleAsItRuns)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    ThreeModules modules;
    ASSERT_TRUE(modules.start());
    TempDir store;
    for (int round = 1; round <= 4; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        sSixRunsListEveryModule(store);
    }
}

namespace {

// A uid without a password entry, not in taken, from first on in a range of this process's
// own: cases that run at once (two suites beside each other too) use users of their own, since
// a user's shared results and folders are per user.
uid_t sFreeUid(uid_t first, const std::set<uid_t>& taken = {})
{
    first += 200000 + (uid_t)(getpid() % 100000) * 1000;
    for (uid_t candidate = first; candidate < first + 100; ++candidate)
        if (!getpwuid(candidate) && !taken.count(candidate))
            return candidate;
    return 0;
}

const std::string kThreeRows =
    "    AB000001  02       00      Dorvel         1.2.0 (1200) [127.0.0.10]\n"
    "    AB000002  06       00      Kaltrin        2.20.7 (4242) [127.0.0.11]\n"
    "    AB000003  08       00      Pennock        1.0.1 (1500) [127.0.0.12]\n";

const std::string kTcpHead = kVersion +
                             "Searching for Quillcore devices\n"
                             "Discovered Devices: (TCPIP)\n" +
                             kIpHeader;

// -D -t TCP as user uid (0: this one) with the store and the setup given.
Result sRunAs(uid_t uid, const TempDir& store, ChildSetup setup = ChildSetup())
{
    setup.uid = uid;
    return RunUpdater({"-D", "-t", "TCP", "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path},
                      60000, setup);
}

// The names in folder that begin with "quillcore-".
std::set<std::string> sQuillcoreEntries(const std::string& folder)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("quillcore-", 0) == 0)
            names.insert(name);
    }
    return names;
}

void sExpectEveryModule(const Result& r)
{
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.substr(0, kTcpHead.size()), kTcpHead) << r.out;
    EXPECT_EQ(sSortedRows(r.out, kTcpHead.size()), kThreeRows);
}

}  // namespace

// A third user's -D stopped with Ctrl-Z inside its search keeps the reply port. Runs of two
// other users at once never search beside it (they would take each other's replies and list
// short tables as whole): each waits its 10 s bound, makes no search and says who holds the
// port. Once the stopped run goes on it lists every module, replies that came while it was
// stopped included, and the others' next runs do too.
TEST(Discover, SlowRunsOfTwoUsersBesideAThirdUsersStoppedSearch)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to run as other users");
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    ThreeModules modules;
    ASSERT_TRUE(modules.start());
    // A store for each user: a store is its user's.
    TempDir thirdStore("qc_store", 0777), oneStore("qc_store", 0777), twoStore("qc_store", 0777);
    const uid_t third = sFreeUid(0), one = sFreeUid(0, {third}),
                two = sFreeUid(0, {third, one});
    ASSERT_NE(two, 0u);
    std::atomic<pid_t> stopped{0};
    Result first;
    std::thread stoppedRun([&] {
        ChildSetup setup;
        setup.started = [&stopped](pid_t pid) { stopped = pid; };
        first = sRunAs(third, thirdStore, setup);
    });
    // Stopped once its request is out: inside its search, not before it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (modules.a.responder->requests().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(modules.a.responder->requests().empty());
    ASSERT_NE(stopped.load(), 0);
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    std::vector<Result> beside(4);
    std::vector<std::thread> runs;
    for (size_t i = 0; i < beside.size(); i++)
        runs.emplace_back(
            [&, i] { beside[i] = i % 2 ? sRunAs(one, oneStore) : sRunAs(two, twoStore); });
    for (std::thread& t : runs)
        t.join();
    const std::regex refused("The network search could not be made\n  UDP port 9889, on which "
                             "modules answer the search, stayed held by pid " +
                             std::to_string(stopped) + " of user " + std::to_string(third) +
                             ", which is stopped, for 1[0-9]\\.[0-9] s\n");
    for (const Result& r : beside) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion + "Searching for Quillcore devices\n");
        EXPECT_TRUE(std::regex_match(r.err, refused)) << r.err;
    }
    ASSERT_EQ(kill(stopped, SIGCONT), 0);
    stoppedRun.join();
    sExpectEveryModule(first);
    std::vector<Result> after(2);
    std::thread other([&] { after[1] = sRunAs(two, twoStore); });
    after[0] = sRunAs(one, oneStore);
    other.join();
    for (const Result& r : after)
        sExpectEveryModule(r);
    // The users' shared results: these users are the test's.
    for (const uid_t uid : {third, one, two})
        for (const char* shared : {"/run/lock", "/tmp"})
            TempDir::Remove(std::string(shared) + "/quillcore-" + std::to_string(uid));
}

// A service account without a home folder, after another user planted FIFOs where runs once
// took turns and links named like the account's own folder in both shared folders: its runs
// still search, in turn on the reply port, and each of three at once lists every module.
TEST(Discover, ServiceAccountWithoutAHomeBesidePlantedPaths)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to plant paths as another user");
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    ThreeModules modules;
    ASSERT_TRUE(modules.start());
    const uid_t account = sFreeUid(100), planter = sFreeUid(100, {account});
    ASSERT_NE(planter, 0u);
    TempDir lockFolder("qc_lock", 01777), store("qc_store", 0777);
    struct stat space;
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &space), 0);
    const std::string lockName = "quillcore-search-" + std::to_string(space.st_ino) + ".lock";
    const std::string ownName = "quillcore-" + std::to_string(account);
    std::vector<std::string> planted;
    for (const std::string& shared : {lockFolder.path, std::string("/tmp")}) {
        const std::string fifo = shared + "/" + lockName, own = shared + "/" + ownName;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << fifo;
        ASSERT_EQ(symlink(lockFolder.path.c_str(), own.c_str()), 0) << own;
        ASSERT_EQ(lchown(fifo.c_str(), planter, planter), 0);
        ASSERT_EQ(lchown(own.c_str(), planter, planter), 0);
        planted.insert(planted.end(), {fifo, own});
    }
    ChildSetup setup;
    setup.replaceHome = true;
    setup.bindSource = lockFolder.path;
    setup.bindTarget = "/run/lock";
    std::vector<Result> results(3);
    std::vector<std::thread> runs;
    for (Result& r : results)
        runs.emplace_back([&] { r = sRunAs(account, store, setup); });
    for (std::thread& t : runs)
        t.join();
    for (const std::string& path : planted)
        unlink(path.c_str());
    for (const Result& r : results) {
        if (r.status == kNoMountNamespace)
            QC_SKIP_OR_FAIL("no private mount namespace over /run/lock");
        sExpectEveryModule(r);
    }
}

// One sender that names many modules (200 replies, each a port that refuses): they share its
// address, and so one link, and are asked one after the other, each about 1 s; -D ends when
// its 30 s for the devices run out, listing those not asked so, and exits 1 saying how many.
// The modules elsewhere are asked beside them and listed as they run.
TEST(Discover, SlowOneSenderNamingManyModulesEndsWithinTheBound)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    ThreeModules modules;
    ASSERT_TRUE(modules.start());
    qctest::DiscoveryIdentity many = qctest::identity(0xAB100000, 2, 20000, 4, "127.0.0.50");
    many.modulesNamed = 200;
    qctest::DiscoveryResponder sender(many);
    ASSERT_TRUE(sender.start()) << sender.error();
    TempDir store;
    const auto t0 = std::chrono::steady_clock::now();
    Result r = sRun(store, {"-D", "-t", "TCP"});
    const long took = qctest::msSince(t0);
    EXPECT_GE(took, 30000);
    EXPECT_LT(took, 40000);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.out.substr(0, kTcpHead.size()), kTcpHead) << r.out;
    std::istringstream rows(r.out.substr(kTcpHead.size()));
    int refused = 0, unasked = 0, read = 0;
    const std::regex refusedRow("    AB1000[0-9A-F]{2}  \\[Error \\(25\\): Is someone else "
                                "connected to this device\\?\\] \\[127\\.0\\.0\\.50\\]");
    const std::regex unaskedRow("    AB1000[0-9A-F]{2}  \\[Error \\(23\\): not asked, -D's time "
                                "for its devices ran out\\] \\[127\\.0\\.0\\.50\\]");
    for (std::string row; std::getline(rows, row);) {
        if (std::regex_match(row, refusedRow))
            refused++;
        else if (std::regex_match(row, unaskedRow))
            unasked++;
        else if (kThreeRows.find(row + "\n") != std::string::npos)
            read++;
        else
            ADD_FAILURE() << "unexpected row: " << row;
    }
    EXPECT_EQ(read, 3) << "the modules elsewhere, asked beside the sender's";
    EXPECT_EQ(refused + unasked, 200);
    EXPECT_GE(refused, 10);
    EXPECT_GE(unasked, 150);
    EXPECT_EQ(r.err, std::to_string(unasked) +
                         " of 203 devices found were not asked: -D's 30 s for its devices ran "
                         "out\n");
}

// Devices at sixteen addresses that take the connection and never answer (about 5 s each):
// asked several at a time, -D lists them all, each with the error it met, in a fraction of
// the time one after the other would take.
TEST(Discover, SlowDevicesThatNeverAnswerAreAskedSeveralAtATime)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    std::vector<std::unique_ptr<module_emu::TcpTransport>> silent;
    std::vector<std::unique_ptr<qctest::DiscoveryResponder>> replies;
    for (int i = 0; i < 16; i++) {
        module_emu::TcpConfig c;
        c.address = "127.0.0." + std::to_string(60 + i);
        silent.emplace_back(new module_emu::TcpTransport(c));
        ASSERT_TRUE(silent.back()->ok()) << silent.back()->error();
        replies.emplace_back(new qctest::DiscoveryResponder(
            qctest::identity(0xAB200000 + (u32)i, 2, silent.back()->port(), 4, c.address.c_str())));
        ASSERT_TRUE(replies.back()->start()) << replies.back()->error();
    }
    TempDir store;
    const auto t0 = std::chrono::steady_clock::now();
    Result r = sRun(store, {"-D", "-t", "TCP"});
    const long took = qctest::msSince(t0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.substr(0, kTcpHead.size()), kTcpHead) << r.out;
    std::istringstream rows(r.out.substr(kTcpHead.size()));
    const std::regex errorRow("    AB2000(0[0-9A-F])  \\[Error \\([0-9]+\\): Is someone else "
                              "connected to this device\\?\\] \\[127\\.0\\.0\\.([0-9]+)\\]");
    int listed = 0;
    for (std::string row; std::getline(rows, row); listed++) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(row, m, errorRow)) << row;
        EXPECT_EQ(std::stoi(m[1].str(), nullptr, 16) + 60, std::stoi(m[2].str())) << row;
    }
    EXPECT_EQ(listed, 16);
    EXPECT_LT(took, 30000) << "asked one after the other";
}

// A host with two addresses sends the request from each, and each module answers each (one of
// them many times): every module is listed, and connected to, once.
TEST(Discover, EachDeviceListedOnce)
{
    qctest::NetNamespaceOptions options;
    options.loopbackAddresses = {"127.0.0.2", "127.0.0.3"};
    QC_REQUIRE_PRIVATE_NETWORK(options);
    TcpModules a({sIdent(2, 0xAB000001, 4, aVersion_Pack(1, 2, 3), 1300)}, "127.0.0.10", 4);
    TcpModules b({sIdent(6, 0xAB000002, 5, aVersion_Pack(2, 20, 7), 4242)}, "127.0.0.11", 5);
    qctest::DiscoveryIdentity chatty =
        qctest::identity(0xAB000002, 6, b.tcp.port(), 5, "127.0.0.11");
    chatty.repliesPerRequest = 30;
    b.responder.reset(new qctest::DiscoveryResponder(chatty));
    for (TcpModules* m : {&a, &b})
        ASSERT_TRUE(m->start());

    TempDir store;
    Result r = sRun(store, {"-D", "-t", "TCP"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::string head = kVersion +
                             "Searching for Quillcore devices\n"
                             "Discovered Devices: (TCPIP)\n" +
                             kIpHeader;
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    EXPECT_EQ(sSortedRows(r.out, head.size()),
              "    AB000001  02       00      Dorvel         1.2.3 (1300) [127.0.0.10]\n"
              "    AB000002  06       00      Kaltrin        2.20.7 (4242) [127.0.0.11]\n");
    for (TcpModules* m : {&a, &b}) {
        EXPECT_EQ(m->responder->requests().size(), 2u) << "a request from each address";
        EXPECT_EQ(m->tcp.connections(), 1);
    }
}

// Runs leave no lock file behind, in /run/lock or /tmp: what stays is a user's shared
// results, in a folder of that user's own (in /tmp for a user who may not write /run/lock).
// The module's lock was taken, as it is for every device -D asks.
TEST(Discover, RunsLeaveNoLockFileBehind)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to run as another user");
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    TcpModules a({sIdent(2, 0xAB000001, 4, aVersion_Pack(1, 2, 3), 1300)}, "127.0.0.10", 4);
    ASSERT_TRUE(a.start());
    struct stat space;
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &space), 0);
    const std::string results = "search-" + std::to_string(space.st_ino);
    const uid_t other = sFreeUid(200);
    ASSERT_NE(other, 0u);
    struct Row {
        const char* what;
        uid_t uid;
        mode_t lockFolderMode;
    };
    const Row rows[] = {{"root, /run/lock open to all", 0, 01777},
                        {"a user who may not write /run/lock", other, 0755}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir lockFolder("qc_lock", row.lockFolderMode), store("qc_store", 0777);
        ChildSetup setup;
        setup.bindSource = lockFolder.path;
        setup.bindTarget = "/run/lock";
        const std::set<std::string> tmpBefore = sQuillcoreEntries("/tmp");
        Result r = sRunAs(row.uid, store, setup);
        if (r.status == kNoMountNamespace)
            QC_SKIP_OR_FAIL("no private mount namespace over /run/lock (a chroot's root is no "
                            "mount)");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  kTcpHead + "    AB000001  02       00      Dorvel         1.2.3 (1300) "
                             "[127.0.0.10]\n");
        const std::string own = "quillcore-" + std::to_string(row.uid);
        std::vector<std::string> left;
        for (const auto& entry : Snapshot(lockFolder.path))
            left.push_back(entry.first);
        struct stat st;
        if (row.uid == 0) {
            EXPECT_EQ(left, (std::vector<std::string>{own + "/", own + "/" + results}));
        } else {
            EXPECT_TRUE(left.empty());
            std::vector<std::string> inTmp;
            for (const auto& entry : Snapshot("/tmp/" + own))
                inTmp.push_back(entry.first);
            EXPECT_EQ(inTmp, std::vector<std::string>{results});
            EXPECT_TRUE(lstat(("/tmp/" + own).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                        st.st_uid == other);
            TempDir::Remove("/tmp/" + own);
        }
        // Other programs of the host may make theirs meanwhile: this namespace's count.
        const std::string here = std::to_string(space.st_ino);
        for (const std::string& name : sQuillcoreEntries("/tmp"))
            EXPECT_TRUE(tmpBefore.count(name) || name.find(here) == std::string::npos)
                << name << " was left in /tmp";
    }
}

TEST(Discover, NoDevices)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    struct Row {
        std::vector<std::string> words;
        std::string out;
    };
    const Row rows[] = {
        {{"-D", "-t", "TCP"}, "Searching for Quillcore devices\nDiscovered Devices: (TCPIP)\n"
                              "    No devices found.\n"},
        // -t RECOVER names no transport: the default USB search.
        {{"-D", "-t", "RECOVER"}, "Searching for Quillcore devices\nDiscovered Devices: (USB)\n"
                                  "    No devices found.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Join(row.words));
        TempDir store;
        Result r = sRun(store, row.words);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kVersion + row.out);
        EXPECT_EQ(r.err, "");
    }
}

// -D -r of a router that no device answers under names it and exits 1 (an empty table would
// pass for a router without modules); a router without modules behind it is an empty table.
TEST(Discover, RouterNotFoundOrWithoutModules)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    TcpModules net({sIdent(2, 0xD272031D, 15, aVersion_Pack(1, 2, 3), 900)}, "127.0.0.23", 15);
    ASSERT_TRUE(net.start());
    const std::string searching = "Searching for Quillcore Network devices connected to ";
    const std::string empty = "    No devices found.\n";
    struct Row {
        std::vector<std::string> words;
        std::string out;  // after the version line
        std::string err;
        int status;
    };
    const Row rows[] = {
        {{"-D", "-r", "D272031D", "-t", "TCP"},
         searching + "D272031D\nDiscovered Devices: (TCPIP)\n" + empty, "", 0},
        {{"-D", "-r", "D272031D"}, searching + "D272031D\nDiscovered Devices: (Unknown)\n" + empty,
         "", 0},
        // Looked for on USB, then TCP/IP; on the transport -t names only.
        {{"-D", "-r", "0BADF00D"}, searching + "0BADF00D\n",
         "No device answers under router serial number 0BADF00D\n", 1},
        {{"-D", "-r", "0BADF00D", "-t", "TCP"}, searching + "0BADF00D\n",
         "No device answers under router serial number 0BADF00D\n", 1},
        {{"-D", "-r", "D272031D", "-t", "USB"}, searching + "D272031D\n",
         "No device answers under router serial number D272031D\n", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Join(row.words));
        TempDir store;
        Result r = sRun(store, row.words);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, kVersion + row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// The module network behind a router: every even address from 2 to 252 but the router's own is
// probed; only modules that answer the probe, connect and give their serial number are listed;
// routing is off again afterwards.
TEST(Discover, ModulesBehindARouter)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    const uint32_t v = aVersion_Pack(1, 2, 3);
    TcpModules net({sIdent(2, 0xD272031D, 15, v, 900),
                    sIdent(4, 0xB0000004, 5, aVersion_Pack(2, 16, 1), 1004, 2),
                    sIdent(6, 0xB0000006, 5, v, 1006, 2),
                    sIdent(8, 0xB0000008, 5, v, 1008, 2),
                    sIdent(252, 0xB00000FC, 16, v, 1252, 2),
                    sIdent(254, 0xB00000FE, 16, v, 1254, 2)},
                   "127.0.0.20", 15);
    module_emu::EntityModule& router = *net.network.find(2);
    // The router's own address and 254 answer on the bus too, but must not be searched.
    for (uint8_t address : {2, 4, 6, 8, 252, 254})
        router.addI2CDevice(address, {0, 0, 0, 0});
    net.refuse(6, kOptSerial, module_emu::kEmuErrNotFound);
    net.refuse(8, kOptModel, module_emu::kEmuErrPermission);
    // The modules behind it answer only while the router routes to the host, so a search that
    // turned routing off too early, or never on, lists nobody.
    net.network.requireRouting(true);
    ASSERT_TRUE(net.start());

    const std::string rows =
        "    B0000004  04       02      Kaltrin        2.16.1 (1004) [127.0.0.20]\n"
        // Its model read refused: nothing but what was read, so the error row.
        "    B0000008  [Error (12): Is someone else connected to this device?] [127.0.0.20]\n"
        "    B00000FC  FC       02      Fenwray        1.2.3 (1252) [127.0.0.20]\n";
    struct Row {
        std::vector<std::string> words;
        const char* title;
        std::string log;    // a piece of the diagnostic log; empty: none at all
    };
    const Row runs[] = {
        {{"-D", "-r", "D272031D", "-t", "TCP"}, "TCPIP", ""},
        // Without -t the router's transport is looked for (USB, then TCP/IP).
        {{"-D", "-r", "D272031D"}, "Unknown", ""},
        // The router's line has no line end of its own.
        {{"-D", "-r", "D272031D", "-t", "TCP", "-X", "1"}, "TCPIP",
         "Found Link ModuleSearching Address 0x04\nAttempt Connect on address: 0x04\n"
         "Got Serial [0xB0000004]\nSearching Address 0x06\n"},
    };
    int routeSets = router.option(kCmdSystem, 0, kOptRoute).calls;
    for (const Row& run : runs) {
        SCOPED_TRACE(Join(run.words));
        TempDir store;
        Result r = sRun(store, run.words);
        EXPECT_EQ(r.status, 0);
        if (run.log.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(run.log), std::string::npos) << r.err;
        EXPECT_EQ(r.out, kVersion
                             + "Searching for Quillcore Network devices connected to D272031D\n"
                               "Discovered Devices: (" + run.title + ")\n" + kIpHeader + rows);
        EXPECT_EQ(router.routeToMe(), 0) << "routing left on";
        EXPECT_EQ(router.option(kCmdSystem, 0, kOptRoute).calls, routeSets + 2)
            << "routing turned on once and off once";
        routeSets = router.option(kCmdSystem, 0, kOptRoute).calls;
        EXPECT_EQ(router.lastI2CSpeed(), 3);
        EXPECT_FALSE(net.tcp.connected());
    }
}

// Behind a router one link carries every module's replies. A build-number reply that comes
// after its query gave up must not be taken for the next module's build; the query asked again
// takes it for its own module's.
TEST(Discover, LateBuildReplyBehindARouter)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    const uint32_t v = aVersion_Pack(1, 2, 3);
    TcpModules net({sIdent(2, 0xD272031D, 15, v, 900), sIdent(4, 0xB0000004, 5, v, 1004, 2),
                    sIdent(6, 0xB0000006, 5, v, 1006, 2)},
                   "127.0.0.22", 15);
    for (uint8_t address : {4, 6})
        net.network.find(2)->addI2CDevice(address, {0, 0, 0, 0});
    // Past the query's 1000 ms wait; the module's version replies follow it.
    net.faultBuildReply(4, false, 1200);
    ASSERT_TRUE(net.start());
    TempDir store;
    Result r = sRun(store, {"-D", "-r", "D272031D", "-t", "TCP"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              kVersion +
                  "Searching for Quillcore Network devices connected to D272031D\n"
                  "Discovered Devices: (TCPIP)\n" +
                  kIpHeader +
                  "    B0000004  04       02      Kaltrin        1.2.3 (1004) [127.0.0.22]\n"
                  "    B0000006  06       02      Kaltrin        1.2.3 (1006) [127.0.0.22]\n");
}

// A router that is found and cannot be asked: its error line, with the reason where there is
// one, no table (that would say there are no modules behind it) and exit 1.
TEST(Discover, RouterFoundButNotReached)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    struct Row {
        const char* what;
        bool refusesConnection;  // else it refuses to route
        std::string err;         // "@PORT": the router's port
    };
    const Row rows[] = {
        {"refuses the connection", true,
         "Error " + std::to_string(int(aErrConnection)) +
             " on connectFromSpec\n"
             "  connect to 127.0.0.21:@PORT: " +
             strerror(ECONNREFUSED) + "\n"},
        {"refuses to route", false,
         "Error " + std::to_string(int(module_emu::kEmuErrPermission)) + " on route to me\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TcpModules net({sIdent(2, 0xD272031D, 15, aVersion_Pack(1, 2, 3), 900),
                        sIdent(4, 0xB0000004, 5, aVersion_Pack(1, 2, 3), 1004, 2)},
                       "127.0.0.21", 15,
                       row.refusesConnection ? module_emu::TcpMode::ClosedPort
                                             : module_emu::TcpMode::Record);
        net.network.find(2)->addI2CDevice(4, {0});
        net.refuse(2, kOptRoute, module_emu::kEmuErrPermission);
        ASSERT_TRUE(net.start());
        TempDir store;
        Result r = sRun(store, {"-D", "-r", "D272031D", "-t", "TCP"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion + "Searching for Quillcore Network devices connected to "
                                    "D272031D\n");
        EXPECT_EQ(r.err, Replace(row.err, "@PORT", std::to_string(net.tcp.port())));
        // No module behind it was asked anything.
        EXPECT_TRUE(net.network.find(4)->requests().empty());
    }
}
