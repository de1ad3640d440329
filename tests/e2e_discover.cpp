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
    return RunUpdater(words);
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

// Six runs at once while another holds the search lock and never lets it go: a -D stopped with
// Ctrl-Z inside its search, or a process of another user (the lock file is one everybody may
// read). Each of the six outwaits that holder once, and they still take turns among themselves
// (through a lock of the user's own), so every run lists every module as it runs.
TEST(Discover, SlowSixRunsBesideAStoppedSearchOrAnotherUsersHold)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to hold the lock as another user");
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    ThreeModules modules;
    ASSERT_TRUE(modules.start());
    const std::string lock = qctest::SearchLockPath();
    ASSERT_NE(lock, "");
    TempDir store;
    for (const bool stoppedRun : {true, false}) {
        SCOPED_TRACE(stoppedRun ? "a -D stopped in its search" : "another user's hold");
        std::atomic<pid_t> stopped{0};
        std::thread first;
        std::unique_ptr<qctest::ForeignHold> foreign;
        if (stoppedRun) {
            first = std::thread([&] {
                ChildSetup setup;
                setup.started = [&stopped](pid_t pid) { stopped = pid; };
                RunUpdater({"-D", "-t", "TCP", "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path},
                           60000, setup);
            });
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!stopped && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Stopped while it holds the lock: inside its search.
            ASSERT_TRUE(stopped && qctest::WaitForSearchLockHolder(stopped, 10000));
            ASSERT_EQ(kill(stopped, SIGSTOP), 0);
        } else {
            foreign.reset(new qctest::ForeignHold(lock, 54321));
            ASSERT_TRUE(foreign->held);
        }
        sSixRunsListEveryModule(store);
        if (stoppedRun) {
            kill(stopped, SIGKILL);
            first.join();
        }
    }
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

// A user who may not write to the lock folder still searches (sharing in the temporary folder).
TEST(Discover, UserWhoCannotWriteTheLockFolder)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to run as another user");
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    TcpModules a({sIdent(2, 0xAB000001, 4, aVersion_Pack(1, 2, 3), 1300)}, "127.0.0.10", 4);
    ASSERT_TRUE(a.start());
    uid_t uid = 0;
    for (uid_t candidate = 54321; uid == 0 && candidate < 54400; ++candidate)
        if (!getpwuid(candidate))
            uid = candidate;
    ASSERT_NE(uid, 0u);
    TempDir lockFolder("qc_lock", 0755), store("qc_store", 0777);
    ChildSetup setup;
    setup.uid = uid;
    // Root's folder over the lock folder; where the host has none (a bare root file system),
    // the user cannot make one either, which is the same case.
    struct stat runLock;
    if (stat("/run/lock", &runLock) == 0) {
        setup.bindSource = lockFolder.path;
        setup.bindTarget = "/run/lock";
    }
    Result r = RunUpdater({"-D", "-t", "TCP", "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path},
                          30000, setup);
    if (r.status == kNoMountNamespace)
        QC_SKIP_OR_FAIL("no private mount namespace over /run/lock (a chroot's root is no mount)");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              kVersion + "Searching for Quillcore devices\nDiscovered Devices: (TCPIP)\n" +
                  kIpHeader +
                  "    AB000001  02       00      Dorvel         1.2.3 (1300) [127.0.0.10]\n");
    EXPECT_TRUE(Snapshot(lockFolder.path).empty());
    // What it left in the temporary folder: its own folder and the lock of this namespace.
    struct stat space;
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &space), 0);
    const std::string own = "/tmp/quillcore-" + std::to_string(uid);
    const std::string lock = "/tmp/quillcore-search-" + std::to_string(space.st_ino) + ".lock";
    struct stat st;
    EXPECT_TRUE(lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid);
    EXPECT_TRUE(lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid);
    TempDir::Remove(own);
    TempDir::Remove(lock);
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
