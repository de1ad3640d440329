// The update of a running module by the real binary over TCP/IP, inside a private network
// namespace: an emulated module answering the search, the entities and the UPGRADE protocol,
// and the update-server emulator. Checks the console, the exit status, what the module
// received, the exchange counts and the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "BirdBuilder.h"
#include "DiscoveryFixture.h"
#include "LockHolders.h"
#include "BirdFile.h"
#include "ExpectedFirmware.h"
#include "NetNamespace.h"
#include "Occurrences.h"
#include "SelfSignedCert.h"
#include "aError.h"
#include "aVersion.h"
#include "e2e_ops_support.h"
#include "module_emu/UpgradeModule.h"
#include "unix_searchshare.h"
#include "update_server/TlsFront.h"
#include "update_server/UpdateServerEmulator.h"

using namespace opstest;
using module_emu::ModuleIdentity;
using module_emu::UpgradeCounts;
using module_emu::UpgradeFaults;
using module_emu::UpgradeModule;
using module_emu::UpgradeModuleConfig;
typedef std::vector<uint8_t> Bytes;

namespace {

const char* const kSerialText = "40F5849A";
const uint8_t kModel = 4;               // "Dorvel"

// A module of the model the tests write, running build 1200 at address behind a router.
ModuleIdentity sBehind(uint32_t serial, uint8_t address)
{
    ModuleIdentity id;
    id.serialNumber = serial;
    id.address = address;
    id.model = kModel;
    id.build = 1200;
    return id;
}
const uint16_t kBlockSize = 256;

struct ImageSpec {
    std::string build = "1300";
    std::string model = "Dorvel";
    std::string serial = "00000000";    // descriptor serial (patched when serialBlock)
    bool serialBlock = true;
    bool firmware = true;
    // The loader blocks: both with their bytes, none, or their load addresses alone.
    enum Loader { Whole, None, AddressOnly } loader = Whole;
    size_t loaderBytes = 300;           // of the first loader block, after its load address
    bool cut = false;                   // the block stream ends inside the last firmware block
};

// Two loader blocks, two firmware blocks (the first one over several pieces), the serial
// number's places inside the first firmware block.
Bytes sImage(const ImageSpec& shape)
{
    BirdBuilder b;
    if (shape.loader == ImageSpec::Whole)
        b.loader(0x20000000, BirdBuilder::Random(shape.loaderBytes, 11))
            .loader(0x20000400, BirdBuilder::Random(40, 12), 2);
    else if (shape.loader == ImageSpec::AddressOnly)
        b.loader(0x20000000, {}).loader(0x20000400, {}, 2);
    if (shape.serialBlock)
        b.serialInfo(0x1010, 0x1020);
    b.descriptor(shape.build, "1.3.0", shape.serial, shape.model);
    if (shape.firmware)
        b.firmware(0x1000, BirdBuilder::Random(700, 13), 1).firmware(0x8000, BirdBuilder::Random(90, 14));
    if (!shape.cut)
        return b.image();
    // Cut, then compressed whole: the zlib stream is sound, the last block is not.
    BirdBuilder::Bytes stream = b.stream();
    stream.resize(stream.size() - 50);
    return BirdBuilder::Wrap(BirdBuilder::Compress(stream));
}

// The loader blocks as the module must have taken them.
std::map<uint32_t, Bytes> sExpectedLoader(const std::string& path)
{
    std::map<uint32_t, Bytes> blocks;
    BirdFile image(path.c_str());
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BIRD_BLOCK_LOADER))
        blocks[b.address] = Bytes(b.data + 4, b.data + b.length);
    return blocks;
}

// DATA, SUM and WRITE exchanges of one update of the image (no resends).
UpgradeCounts sExpectedCounts(const std::string& path)
{
    UpgradeCounts c;
    BirdFile image(path.c_str());
    auto packets = [](uint32_t n) { return int((n + 25) / 26); };
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BIRD_BLOCK_LOADER)) {
        c.data += packets(b.length - 4);
        c.sum += 1;
    }
    for (const BirdBlock& b : image.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)) {
        for (uint32_t left = b.length - 4; left > 0;) {
            uint32_t piece = left < kBlockSize ? left : kBlockSize;
            c.data += packets(piece);
            c.sum += 1;
            c.write += 1;
            left -= piece;
        }
    }
    return c;
}

std::string sTimeless(const std::string& out)
{
    return std::regex_replace(out, std::regex("Update time: [0-9]+\\.[0-9]{4} sec\n"),
                              "Update time: T sec\n");
}

// The console of a successful update of that image, after what chose it.
std::string sTransferLines()
{
    return "Transferring loader to device\n"
           "Transferring loader block 1 of 2, 304 bytes\n"
           "Transferring loader block 2 of 2, 44 bytes\n"
           "Transferred 2 blocks, 348 total bytes\n"
           "Starting Load on Device\n"
           "Transferring firmware block 1 of 2, 704 bytes\n"
           "Transferring firmware block 2 of 2, 94 bytes\n"
           "Transferred 2 blocks, 798 total bytes\n"
           "Update time: T sec\n";
}

class Update : public ::testing::Test {
protected:
    void SetUp() override
    {
        QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
        ASSERT_FALSE(files.path.empty());
        ASSERT_FALSE(store.path.empty());
        imagePath = files.path + "/fw.bird";
        ASSERT_TRUE(BirdBuilder::WriteBytes(imagePath, sImage(ImageSpec())));
        ASSERT_TRUE(server.start());
    }

    // The module on 127.0.0.11, found by the search; others behind it when given.
    void startModule(uint8_t model = kModel, std::vector<ModuleIdentity> behind = {},
                     const std::function<void(UpgradeModuleConfig&)>& adjust = {})
    {
        UpgradeModuleConfig cfg;
        cfg.identity.serialNumber = kSerial;
        cfg.identity.model = model;
        cfg.identity.address = 2;
        cfg.identity.build = 1200;
        cfg.behind = behind;
        cfg.upgrade.blockSize = kBlockSize;
        cfg.upgrade.newBuild = 1300;
        cfg.rebootDownMs = 200;
        if (adjust)
            adjust(cfg);
        emu.reset(new UpgradeModule(cfg));
        std::string why;
        ASSERT_TRUE(emu->start(&why)) << why;
    }

    // count modules more: 0x40F58490 + i on 127.0.0.(31 + i), running build 1200 (version
    // 1.2.0) and taking the image as build 1300; their serial numbers as text in serials.
    void startModules(uint32_t count, std::vector<std::unique_ptr<UpgradeModule>>& modules,
                      std::vector<std::string>& serials)
    {
        for (uint32_t i = 0; i < count; i++) {
            UpgradeModuleConfig cfg;
            cfg.identity.serialNumber = 0x40F58490 + i;
            cfg.identity.model = kModel;
            cfg.identity.address = 2;
            cfg.identity.build = 1200;
            cfg.identity.version = aVersion_Pack(1, 2, 0);
            cfg.ip = "127.0.0." + std::to_string(31 + i);
            cfg.upgrade.blockSize = kBlockSize;
            cfg.upgrade.newBuild = 1300;
            cfg.rebootDownMs = 200;
            modules.emplace_back(new UpgradeModule(cfg));
            std::string why;
            ASSERT_TRUE(modules.back()->start(&why)) << why;
            char text[9];
            snprintf(text, sizeof text, "%08X", cfg.identity.serialNumber);
            serials.push_back(text);
        }
    }

    Result run(std::vector<std::string> words, const ChildSetup& setup = ChildSetup())
    {
        words.insert(words.end(), {"-u", server.url(), "-i", store.path});
        return RunUpdater(words, 60000, setup);
    }

    std::string deviceDir() const { return store.path + "/updater/" + kSerialText; }

    // The device's directory with these files.
    void stock(const std::map<std::string, std::string>& contents)
    {
        ASSERT_TRUE(std::filesystem::create_directories(deviceDir()));
        for (const auto& f : contents)
            ASSERT_TRUE(WriteFile(deviceDir() + "/" + f.first, f.second));
    }

    std::string imageBytes() const
    {
        std::string bytes;
        ReadFile(imagePath, &bytes);
        return bytes;
    }

    void expectWritten(size_t module = 0, uint32_t serial = kSerial)
    {
        EXPECT_EQ(emu->device(module).firmware(), qctest::ExpectedFirmware(imagePath, serial));
        EXPECT_EQ(emu->device(module).loader(), sExpectedLoader(imagePath));
        // Each PREPARE carries its block's flags.
        EXPECT_EQ(emu->device(module).flags(),
                  (std::map<uint32_t, uint8_t>{
                      {0x20000000, 0}, {0x20000400, 2}, {0x1000, 1}, {0x8000, 0}}));
        UpgradeCounts want = sExpectedCounts(imagePath), got = emu->device(module).counts();
        EXPECT_EQ(got.data, want.data);
        EXPECT_EQ(got.sum, want.sum);
        EXPECT_EQ(got.write, want.write);
        EXPECT_EQ(got.init, 1);
        EXPECT_EQ(got.load, 1);
        EXPECT_EQ(got.reboot, 1);
        EXPECT_TRUE(emu->waitForReboots(1, 5000));
        EXPECT_EQ(emu->device(module).build(), 1300u);
    }

    void expectRecorded(const std::string& transfer)
    {
        auto attributes = ReadAttributes(deviceDir() + "/.settings");
        EXPECT_EQ(attributes["LATEST_TRANSFER"], transfer);
        // The date as ctime writes it, without its newline.
        EXPECT_TRUE(std::regex_match(attributes["LAST_TRANSFER_DATE"],
                                     std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                                                "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")))
            << attributes["LAST_TRANSFER_DATE"];
        EXPECT_TRUE(attributes.count("UPDATED_TIME"));
        EXPECT_TRUE(attributes.count("CREATED_TIME"));
    }

    TempDir files, store;
    std::string imagePath;
    UpdateServerEmulator server;
    std::unique_ptr<UpgradeModule> emu;
};

} // namespace

TEST_F(Update, FromAFileNamedOnTheCommandLine)
{
    startModule();
    // The record must land in the device's directory, never in the working directory.
    TempDir cwd;
    std::string before = std::filesystem::current_path().string();
    std::filesystem::current_path(cwd.path);
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    std::filesystem::current_path(before);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sTimeless(r.out), kVersion + "Updating from Birdfile: " + imagePath + "\n" +
                                    sTransferLines());
    EXPECT_EQ(r.err, "");
    expectWritten();
    expectRecorded(imagePath);
    EXPECT_FALSE(Exists(cwd.path + "/.settings"));
    EXPECT_TRUE(server.queries().empty()) << "a named file asks no server";
}

// Without -b the server's current build is the one written when it is stored, else the latest
// download. A server that cannot be asked (refused, or an https one whose certificate nobody
// trusts) is no reason to stop, but the run says it was not asked, why, and which build it
// writes instead.
TEST_F(Update, FromTheStore)
{
    std::string why;
    const std::string cert = files.path + "/self";
    ASSERT_TRUE(MakeSelfSignedCertificate(cert + ".crt", cert + ".key", "IP:127.0.0.1", &why))
        << why;
    TlsFront selfSigned;
    ASSERT_TRUE(selfSigned.start(cert + ".crt", cert + ".key", server.port(), &why)) << why;
    struct Case {
        const char* what;
        std::string current;                 // the server's current build
        std::map<std::string, std::string> files;
        std::string chose;                   // console lines before the transfer
        std::string recorded;
        std::string url = "";                // the server's own when empty
        std::string err = "";                // pattern of standard error
    };
    const std::string notAsked = "Could not ask the update server for the current build: ";
    const std::string image = imageBytes();
    const std::string settings =
        "CREATED_TIME=Thu Dec 10 08:00:00 2026\nLATEST_DOWNLOAD=1300.bird\n";
    Case cases[] = {
        {"the server's build is stored", "1300", {{"1300.bird", image}},
         "Updating firmware with build: 1300\n", "1300.bird"},
        {"newer on the server: the latest download", "1400",
         {{"1300.bird", image}, {".settings", settings}},
         "New firmware is available.  Updater will proceed if valid firmware is found locally.\n"
         "Updating with the Latest Download\nUpdating firmware with build: 1300\n",
         "1300.bird"},
        // 2^32 + 1300: cut to 32 bits it would name build 1300, which the server never gave.
        {"the server's build beyond 32 bits: the latest download", "4294968596",
         {{"1300.bird", image}, {".settings", settings}},
         "Updating with the Latest Download\nUpdating firmware with build: 1300\n", "1300.bird"},
        {"the server refuses the connection: the latest download", "1400",
         {{"1300.bird", image}, {".settings", settings}},
         "Updating with the Latest Download\nUpdating firmware with build: 1300\n", "1300.bird",
         "http://127.0.0.1:1/cgi/u",
         notAsked + "Failed to connect to 127\\.0\\.0\\.1 port 1 after [0-9]+ ms: Couldn't "
                    "connect to server; using the latest download, build 1300\n"},
        {"a self-signed https server: the latest download", "1400",
         {{"1300.bird", image}, {".settings", settings}},
         "Updating with the Latest Download\nUpdating firmware with build: 1300\n", "1300.bird",
         selfSigned.url(),
         notAsked + "SSL certificate problem: self.signed certificate; using the latest "
                    "download, build 1300\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startModule();
        std::filesystem::remove_all(store.path + "/updater");
        stock(c.files);
        server.setBuilds(kSerial, {{c.current, "1.4.0", ""}});
        server.setCurrentBuild(kSerial, c.current);
        server.clearQueries();
        Result r = RunUpdater(
            {"-U", "-d", kSerialText, "-u", c.url.empty() ? server.url() : c.url, "-i", store.path},
            60000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
        EXPECT_EQ(server.queries().empty(), !c.url.empty());
        EXPECT_EQ(sTimeless(r.out), kVersion + c.chose + sTransferLines());
        expectWritten();
        expectRecorded(c.recorded);
        emu.reset();
    }
}

// A second updater saving the device's settings while this one transfers (a download
// recording its image): the transfer's record keeps that updater's keys.
TEST_F(Update, RecordKeepsWhatAnotherUpdaterSavedMeanwhile)
{
    startModule();
    stock({{"1300.bird", imageBytes()},
           {".settings", "CREATED_TIME=Thu Dec 10 08:00:00 2026\nLATEST_DOWNLOAD=1300.bird\n"}});
    // The first WRITE goes unanswered, so the transfer waits there for its retry.
    UpgradeFaults noReply;
    noReply.withholdCommand = module_emu::kUpgradeWrite;
    emu->device().setFaults(noReply);
    const std::string other = "CREATED_TIME=Thu Dec 10 08:00:00 2026\n"
                              "LAST_DOWNLOAD_DATE=Thu Dec 10 09:00:00 2026\n"
                              "LATEST_DOWNLOAD=1400.bird\n";
    bool wrote = false;
    std::thread meanwhile([&]() {
        for (int i = 0; i < 2000 && emu->device().counts().write < 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        wrote = emu->device().counts().write >= 1 &&
                WriteFile(deviceDir() + "/.settings", other);
    });
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    meanwhile.join();
    ASSERT_TRUE(wrote) << "the transfer never reached its first WRITE";
    EXPECT_EQ(r.status, 0) << r.err;
    expectRecorded(imagePath);
    auto attributes = ReadAttributes(deviceDir() + "/.settings");
    EXPECT_EQ(attributes["LATEST_DOWNLOAD"], "1400.bird");
    EXPECT_EQ(attributes["LAST_DOWNLOAD_DATE"], "Thu Dec 10 09:00:00 2026");
}

// Six updates of six modules at once from one host, five times: every one goes through, each
// module with its own serial number written in.
TEST_F(Update, SixModulesAtOnce)
{
    for (int trial = 1; trial <= 5; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<std::unique_ptr<UpgradeModule>> modules;
        std::vector<std::string> serials;
        ASSERT_NO_FATAL_FAILURE(startModules(6, modules, serials));
        std::vector<Result> results(6);
        std::vector<std::thread> runs;
        for (size_t i = 0; i < 6; i++)
            runs.emplace_back([&, i] {
                results[i] = run({"-U", "-d", serials[i], "-f", imagePath});
            });
        for (std::thread& t : runs)
            t.join();
        for (size_t i = 0; i < 6; i++) {
            SCOPED_TRACE(serials[i]);
            EXPECT_EQ(results[i].status, 0);
            EXPECT_EQ(results[i].err, "");
            EXPECT_EQ(modules[i]->device().firmware(),
                      qctest::ExpectedFirmware(imagePath, 0x40F58490 + (uint32_t)i));
            EXPECT_EQ(modules[i]->device().counts().reboot, 1);
        }
    }
}

// A module that answers the search only after the update looked for it the first time (just
// powered up, say): the update looks again and goes through.
TEST_F(Update, ModuleThatAnswersTheSearchLate)
{
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        startModule();
    });
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath, "-X", "0x100"});
    late.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("NETWORK: Module not found, searching again. Attempt: 2 of 3\n"),
              std::string::npos)
        << r.err;
    expectWritten();
    expectRecorded(imagePath);
}

// A module that takes REBOOT but keeps its link (and its old firmware) after the bounded
// wait: the image is written and checked, so the update stands (exit 0, recorded), and the
// console says the module must be restarted.
TEST_F(Update, ModuleThatDoesNotRestart)
{
    startModule();
    UpgradeFaults stays;
    stays.ignoreReboot = true;
    emu->device().setFaults(stays);
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sTimeless(r.out), kVersion + "Updating from Birdfile: " + imagePath + "\n" +
                                    sTransferLines());
    EXPECT_EQ(r.err, "Device did not restart after the update\n");
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
    EXPECT_EQ(emu->device().counts().reboot, 1);
    expectRecorded(imagePath);
}

// A running firmware that gives the loader's PREPAREs block size 0: a loader block goes in
// one piece without a WRITE, so the size has no use there and the update goes through.
TEST_F(Update, LoaderPrepareWithoutABlockSize)
{
    startModule(kModel, {}, [](UpgradeModuleConfig& cfg) { cfg.upgrade.loaderBlockSize = 0; });
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectWritten();
    expectRecorded(imagePath);
}

TEST_F(Update, DownloadThenUpdate)
{
    startModule();
    server.setBuilds(kSerial, {{"1300", "1.3.0", imagePath}});
    server.setCurrentBuild(kSerial, "1300");
    Result r = run({"-G", "-U", "-d", kSerialText});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Build 1300 is valid\nUpdating firmware with build: 1300\n"),
              std::string::npos)
        << r.out;
    std::string stored;
    EXPECT_TRUE(ReadFile(deviceDir() + "/1300.bird", &stored));
    EXPECT_EQ(stored, imageBytes());
    expectWritten();
    auto attributes = ReadAttributes(deviceDir() + "/.settings");
    EXPECT_EQ(attributes["LATEST_DOWNLOAD"], "1300.bird");
    expectRecorded("1300.bird");
}

// A download that fails ends the run before the update: the older build stored from before is
// not installed in place of the one asked for, and the run fails.
TEST_F(Update, FailedDownloadInstallsNothing)
{
    startModule();
    stock({{"1200.bird", imageBytes()}, {".settings", "LATEST_DOWNLOAD=1200.bird\n"}});
    server.setBuilds(kSerial, {{"1300", "1.3.0", imagePath}});
    server.setCurrentBuild(kSerial, "1300");
    server.setFault("bird", UpdateServerEmulator::Fault::Status500);
    Result r = run({"-G", "-U", "-d", kSerialText});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Download failed\n  HTTP status 500\nFailed to retrieve a valid BIRD file\n");
    EXPECT_EQ(r.out.find("Updating"), std::string::npos) << r.out;
    UpgradeCounts got = emu->device(0).counts();
    EXPECT_EQ(got.init, 0);
    EXPECT_EQ(got.data, 0);
    EXPECT_TRUE(emu->device(0).firmware().empty());
    EXPECT_EQ(ReadAttributes(deviceDir() + "/.settings").count("LATEST_TRANSFER"), 0u);
}

TEST_F(Update, ThroughARoutingModule)
{
    startModule(kModel, {sBehind(0x51A2B3C4, 10)});
    Result r = run({"-U", "-d", "51A2B3C4", "-r", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(emu->device(1).firmware(), qctest::ExpectedFirmware(imagePath, 0x51A2B3C4));
    EXPECT_EQ(emu->device(1).counts().reboot, 1);
    EXPECT_TRUE(emu->device(0).firmware().empty()) << "the router is not written";
    EXPECT_EQ(emu->device(0).counts().data, 0);
    auto attributes = ReadAttributes(store.path + "/updater/51A2B3C4/.settings");
    EXPECT_EQ(attributes["LATEST_TRANSFER"], imagePath);
}

TEST_F(Update, ImageThatDoesNotFitTheModule)
{
    struct Case {
        const char* what;
        uint8_t model;
        ImageSpec image;
        std::string err;        // without -OVERRIDE
    };
    ImageSpec otherSerial;
    otherSerial.serialBlock = false;
    otherSerial.serial = "12345678";
    Case cases[] = {
        {"model", 5, ImageSpec(),
         "Connected device model and Bird file model do not match [Kaltrin] (0)\n"
         "  the module is a Kaltrin (model 5); the file is for a Dorvel\n"
         "Birdfile failed validation\n"},
        {"serial", kModel, otherSerial, "Birdfile failed validation\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(BirdBuilder::WriteBytes(imagePath, sImage(c.image)));
        std::filesystem::remove_all(store.path + "/updater");
        startModule(c.model);
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(emu->device().counts().init, 0) << "nothing sent";
        EXPECT_FALSE(Exists(deviceDir() + "/.settings"));

        ASSERT_TRUE(emu->waitUntilListening(5000));
        r = run({"-U", "-d", kSerialText, "-f", imagePath, "-OVERRIDE"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
        emu.reset();
    }
}

// A mistyped word would otherwise be skipped: the latest stored build in place of the file or
// build meant, or a wrong model's image without the model check; an empty argument likewise, and
// of an option given twice the last value would silently win. The run names the word or option
// and neither reaches the module nor touches the store.
TEST_F(Update, MistypedCommandLinesWriteNothing)
{
    struct Case {
        uint8_t model;
        std::vector<std::string> words;
        std::string err;  // its first line
    };
    const Case cases[] = {
        {kModel, {"-U", "-d", kSerialText, "-F", imagePath}, "Unknown option [-F]\n"},
        {kModel, {"-U", "-d", kSerialText, "--build=1200"}, "Unknown option [--build]\n"},
        {kModel, {"-U", "-d", kSerialText, "-b", "-1200"}, "Option [-b] needs an argument\n"},
        {5, {"-U", "-d", kSerialText, "-f", imagePath, "-O"}, "Unknown option [-O]\n"},
        {5, {"-U", "-d", kSerialText, "-f", imagePath, "-OV"}, "Unknown option [-OV]\n"},
        {5, {"-U", "-d", kSerialText, "-f", imagePath, "-OVER"}, "Unknown option [-OVER]\n"},
        {kModel, {"-U", "-d", kSerialText, "-f", ""}, "Option [-f] needs an argument\n"},
        {kModel, {"-U", "-d", kSerialText, "-f="}, "Option [-f] needs an argument\n"},
        {kModel, {"-U", "-d", "40000002", "-d", kSerialText, "-f", imagePath},
         "Option [-d] is given twice with different values\n"},
        {kModel, {"-U", "-d", kSerialText, "-f", imagePath + ".missing", "-f", imagePath},
         "Option [-f] is given twice with different values\n"},
        {kModel, {"-U", "-d", kSerialText, "-b", "1200", "-b", "1300"},
         "Option [-b] is given twice with different values\n"},
        // The last -t would make the update a recovery, the last -r go through another router.
        {kModel, {"-U", "-d", kSerialText, "-t", "USB", "-t", "RECOVER", "-s", "x", "-f", imagePath},
         "Option [-t] is given twice with different values\n"},
        {kModel, {"-U", "-d", kSerialText, "-r", "0BADF00D", "-r", "0BADF00E", "-f", imagePath},
         "Option [-r] is given twice with different values\n"},
        // The store and the server the run adds behind these words.
        {kModel, {"-U", "-d", kSerialText, "-i", files.path},
         "Option [-i] is given twice with different values\n"},
        {kModel, {"-U", "-d", kSerialText, "-u", "http://127.0.0.1:9/cgi/u"},
         "Option [-u] is given twice with different values\n"},
    };
    stock({{"1300.bird", imageBytes()}});
    server.setBuilds(kSerial, {{"1300", "1.3.0", ""}});
    server.setCurrentBuild(kSerial, "1300");
    const auto before = Snapshot(store.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(Join(c.words));
        startModule(c.model);
        server.clearQueries();
        Result r = run(c.words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_TRUE(server.queries().empty());
        EXPECT_EQ(emu->connections(), 0);
        EXPECT_EQ(emu->device().build(), 1200u);
        EXPECT_TRUE(Snapshot(store.path) == before) << "the store changed";
        emu.reset();
    }
}

// Images an update cannot finish: refused before the module is connected, -OVERRIDE or not.
TEST_F(Update, ImageWithoutFirmwareOrLoaderIsRefusedBeforeConnecting)
{
    ImageSpec loaderOnly, cut, noLoader, addressOnly;
    loaderOnly.firmware = false;
    // Its first firmware block is whole: written, the module would hold part of the firmware.
    cut.cut = true;
    // LOAD would start a loader the module never received.
    noLoader.loader = ImageSpec::None;
    addressOnly.loader = ImageSpec::AddressOnly;
    const struct {
        const char* what;
        ImageSpec image;
        std::string err;
    } images[] = {
        {"loader blocks only", loaderOnly,
         "Failed to load bird file\n  " + imagePath + ": no firmware block\n"},
        {"ends inside a firmware block", cut,
         "Failed to load bird file\n  " + imagePath + ": cut short in block 6\n"},
        {"no loader block", noLoader, "Birdfile has no loader to send\n"},
        {"loader blocks of their load address alone", addressOnly,
         "Birdfile has no loader to send\n"},
    };
    startModule();
    for (const auto& image : images) {
        ASSERT_TRUE(BirdBuilder::WriteBytes(imagePath, sImage(image.image)));
        for (bool override : {false, true}) {
            SCOPED_TRACE(std::string(image.what) + (override ? ", with -OVERRIDE" : ", without"));
            std::vector<std::string> words = {"-U", "-d", kSerialText, "-f", imagePath};
            if (override)
                words.push_back("-OVERRIDE");
            Result r = run(words);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, kVersion + "Updating from Birdfile: " + imagePath + "\n");
            EXPECT_EQ(r.err, image.err);
        }
    }
    EXPECT_EQ(emu->connections(), 0);
    EXPECT_EQ(emu->device().counts().init, 0);
    EXPECT_FALSE(Exists(deviceDir()));
}

// Every fault: exit 1 with an error on the console and the store untouched; then the same
// update without the fault goes through.
TEST_F(Update, DeviceFaults)
{
    struct Case {
        const char* what;
        UpgradeFaults faults;
        uint8_t prepareStatus;
        uint16_t blockSize;
        std::string err;     // a line the console must show
        bool loads;          // the module is told to start its loader
        int data = -1;       // DATA packets the module was sent (-1: not checked)
        int sumLines = 0;    // "Unable to validate transfer" lines: the failed block's alone
    };
    UpgradeFaults sumAlways, shortAlways, noInitReply, firstLoaderSum, shortRefusal, firmwareSum;
    // Every sum from the first firmware piece's on (the loader's two come first): the block
    // fails for good after its retries, and only its last try's mismatch is shown.
    firmwareSum.wrongSumFrom = 3;
    noInitReply.withholdCommand = module_emu::kUpgradeInit;
    sumAlways.wrongSumAlways = true;
    shortAlways.shortDataAt = 16;
    shortAlways.shortDataTimes = -1;
    // The first loader block arrives damaged and the second one whole: a loader missing a
    // piece must not be started.
    firstLoaderSum.wrongSumAt = 1;
    // A refusal is not a silent PREPARE: the loader block it refuses does not go.
    shortRefusal.truncateCommand = module_emu::kUpgradePrepare;
    shortRefusal.truncateTo = 3;
    Case cases[] = {
        {"wrong sum every time", sumAlways, 0, kBlockSize, "NETWORK: Unable to validate transfer",
         false, -1, 1},
        {"wrong sum in every firmware piece", firmwareSum, 0, kBlockSize,
         "].\nNETWORK: Failed to transfer firmware\n", true, -1, 1},
        {"DATA never taken", shortAlways, 0, kBlockSize, "NETWORK: Failed to transfer firmware\n", true},
        {"PREPARE refused", UpgradeFaults(), 1, kBlockSize,
         "Firmware update failed [29, aErrInvalidOption]\n", false, 0},
        {"PREPARE refused without a block size", shortRefusal, 1, kBlockSize,
         "Firmware update failed [29, aErrInvalidOption]\n", false, 0},
        {"block size 0", UpgradeFaults(), 0, 0,
         "Firmware update failed [29, aErrInvalidOption]\n", true},
        {"INIT unanswered", noInitReply, 0, kBlockSize, "Firmware update failed [18, aErrTimeout]\n", false},
        {"a loader block other than the last fails", firstLoaderSum, 0, kBlockSize,
         "Firmware update failed [29, aErrInvalidOption]\n", false, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startModule();
        std::filesystem::remove_all(store.path + "/updater");
        // The lock file is there already, as in any entry that has had a record: the update
        // takes the lock before LOAD, and nothing else in the store may change.
        stock({{"1300.bird", imageBytes()},
               {".settings", "CREATED_TIME=Thu Dec 10 08:00:00 2026\n"
                             "UPDATED_TIME=Thu Dec 10 08:00:00 2026\n"},
               {".settings.lock", ""}});
        auto before = Snapshot(store.path);
        module_emu::UpgradeConfig cfg = emu->device().config();
        module_emu::UpgradeConfig good = cfg;
        cfg.prepareStatus = c.prepareStatus;
        cfg.blockSize = c.blockSize;
        emu->device().setConfig(cfg);
        emu->device().setFaults(c.faults);
        Result r = run({"-U", "-d", kSerialText, "-b", "1300"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(Snapshot(store.path), before);
        EXPECT_EQ(emu->device().counts().reboot, 0);
        EXPECT_EQ(emu->device().counts().load, c.loads ? 1 : 0);
        if (c.data >= 0) {
            EXPECT_EQ(emu->device().counts().data, c.data);
        }
        EXPECT_EQ(qctest::occurrences(r.err, "NETWORK: Unable to validate transfer"),
                  size_t(c.sumLines))
            << r.err;

        ASSERT_TRUE(emu->waitUntilListening(5000));
        emu->device().setConfig(good);
        emu->device().setFaults(UpgradeFaults());
        emu->device().clearCounts();
        r = run({"-U", "-d", kSerialText, "-b", "1300"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
        expectRecorded("1300.bird");
        emu.reset();
    }
}

// Faults a retry absorbs: the update goes through, showing the retry, and nothing on the
// console says a block failed.
TEST_F(Update, FaultsARetryAbsorbs)
{
    struct Case {
        const char* what;
        UpgradeFaults faults;
        unsigned block = 1;  // the firmware block that is tried again
    };
    UpgradeFaults sumOnce, noReply, shortOnce, drop, lateWrite, lateSum, noPrepareReply,
        latePrepare;
    // The second firmware block's PREPARE (after the loader's two and the first block's): a
    // lost reply must not leave the module in its loader with its flash erased.
    noPrepareReply.withholdCommand = module_emu::kUpgradePrepare;
    noPrepareReply.withholdAt = 4;
    latePrepare = noPrepareReply;
    latePrepare.withholdDelayMs = 1400;
    latePrepare.withholdBusy = true;
    sumOnce.wrongSumAt = 3;          // the first firmware piece: the loader's two sums come first
    noReply.withholdCommand = module_emu::kUpgradeWrite;
    // Answered after its wait gave up, by a module that answers nothing else before it (busy
    // writing its flash): the reply comes while the retry waits for its PREPARE's.
    lateWrite.withholdCommand = module_emu::kUpgradeWrite;
    lateWrite.withholdDelayMs = 1400;
    lateWrite.withholdBusy = true;
    lateSum = lateWrite;
    lateSum.withholdCommand = module_emu::kUpgradeSum;
    lateSum.withholdAt = 3;
    shortOnce.shortDataAt = 20;
    // In the firmware phase (the loader takes 14): the module is found again once it listens.
    drop.dropLinkAtData = 20;
    Case cases[] = {
        {"one wrong sum", sumOnce},
        {"one WRITE reply withheld", noReply},
        {"the link drops in a block", drop},
        {"one WRITE answered late", lateWrite},
        {"one SUM answered late", lateSum},
        {"one PREPARE unanswered", noPrepareReply, 2},
        {"one PREPARE answered late", latePrepare, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startModule();
        emu->device().setFaults(c.faults);
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string retried =
            c.block == 1 ? "Transferring firmware block 1 of 2, 704 bytes\n  Retry 1\n"
                         : "Transferring firmware block 2 of 2, 94 bytes\n  Retry 1\n";
        EXPECT_NE(r.out.find(retried), std::string::npos) << r.out;
        // Neither "NETWORK: Failed to transfer firmware" nor the sum line of a try that failed.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
        EXPECT_EQ(emu->device().counts().reboot, 1);
        emu.reset();
    }
    // A loader that starts without answering LOAD, its link dropping: taken as started; the
    // module is found again and takes the firmware.
    {
        startModule();
        emu->setDropDown(300);
        UpgradeFaults silentLoad;
        silentLoad.dropOnLoad = true;
        emu->device().setFaults(silentLoad);
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(emu->device().counts().load, 1);
        EXPECT_EQ(emu->device().counts().reboot, 1);
        EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
        emu.reset();
    }
    // A short count only makes that packet go again, within the piece.
    startModule();
    emu->device().setFaults(shortOnce);
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Retry"), std::string::npos);
    EXPECT_EQ(emu->device().counts().dataResent, 1);
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
}

// The link lost while the loader is sent (a loader of 600 bytes takes DATA 1 to 24 in its first
// block, 25 and 26 in its second): the module is found again once it listens and the whole
// loader goes once more from INIT, as a rerun would send it; nothing on the console says a try
// failed.
TEST_F(Update, LoaderSentAgainAfterALostLink)
{
    ImageSpec longLoader;
    longLoader.loaderBytes = 600;
    ASSERT_TRUE(BirdBuilder::WriteBytes(imagePath, sImage(longLoader)));
    const std::string firstTry = "Transferring loader to device\n"
                                 "Transferring loader block 1 of 2, 604 bytes\n";
    const std::string secondTry = "Transferring loader to device\n"
                                  "  Retry 1\n"
                                  "Transferring loader block 1 of 2, 604 bytes\n"
                                  "Transferring loader block 2 of 2, 44 bytes\n"
                                  "Transferred 2 blocks, 648 total bytes\n"
                                  "Starting Load on Device\n";
    const struct {
        int data;
        std::string out;  // the loader's lines
    } cases[] = {
        {1, firstTry + secondTry},
        {4, firstTry + secondTry},
        {20, firstTry + secondTry},
        {24, firstTry + secondTry},  // the block's last packet, before its SUM
        {25, firstTry + "Transferring loader block 2 of 2, 44 bytes\n" + secondTry},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("DATA " + std::to_string(c.data));
        startModule();
        emu->setDropDown(300);
        UpgradeFaults drop;
        drop.dropLinkAtData = c.data;
        emu->device().setFaults(drop);
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(emu->drops(), 1);
        // Each try began with INIT; the module took the loader whole and started it once.
        EXPECT_EQ(emu->device().counts().init, 2);
        EXPECT_EQ(emu->device().counts().load, 1);
        EXPECT_EQ(emu->device().loader(), sExpectedLoader(imagePath));
        EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
        EXPECT_EQ(emu->device().counts().reboot, 1);
        expectRecorded(imagePath);
        emu.reset();
    }
}

// A link that is lost in every try of the loader: five tries, then the line that says so, that
// the module still runs its old firmware and that a rerun will do; and a rerun does.
TEST_F(Update, LoaderLinkLostInEveryTry)
{
    startModule();
    emu->setDropDown(200);
    UpgradeFaults drop;
    drop.dropLinkAtData = 4;
    emu->device().setFaults(drop);
    // The knob fires once: armed again while the module is away after each drop.
    std::atomic<bool> done{false};
    std::thread rearm([&] {
        int seen = 0;
        while (!done) {
            if (emu->drops() > seen) {
                seen = emu->drops();
                emu->device().setFaults(drop);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    done = true;
    rearm.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Firmware update failed [24, aErrPacket]\n"
                     "  the link to the module was lost while its loader was sent, in each of 5 "
                     "tries\n"
                     "  the module still runs its old firmware; the update can simply be run "
                     "again\n");
    EXPECT_NE(r.out.find("  Retry 4\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("  Retry 5\n"), std::string::npos) << r.out;
    EXPECT_EQ(emu->drops(), 5);
    EXPECT_EQ(emu->device().counts().init, 5);
    EXPECT_EQ(emu->device().counts().load, 0);
    EXPECT_EQ(emu->device().mode(), module_emu::UpgradeMode::Running);
    EXPECT_EQ(emu->device().build(), 1200u);
    EXPECT_FALSE(Exists(deviceDir() + "/.settings") &&
                 ReadAttributes(deviceDir() + "/.settings").count("LATEST_TRANSFER"))
        << "nothing recorded";

    ASSERT_TRUE(emu->waitUntilListening(5000));
    emu->device().setFaults(UpgradeFaults());
    emu->device().clearCounts();
    r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 0) << r.err;
    expectWritten();
    expectRecorded(imagePath);
}

// A module that does not come back after its link was lost while the loader was sent: the
// search's bound ends the update, with the lines that say what happened.
TEST_F(Update, SlowLoaderLinkLostForGood)
{
    startModule();
    emu->setDropDown(120000);
    UpgradeFaults drop;
    drop.dropLinkAtData = 4;
    emu->device().setFaults(drop);
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Firmware update failed \\[3, aErrNotFound\\]\n"
                          "  the link to the module was lost while its loader was sent; the "
                          "module was looked for under its serial number 40F5849A and the "
                          "default 0xDEADDEAD for about [0-9]+ s and not found\n"
                          "  the module still runs its old firmware; the update can simply be "
                          "run again\n")))
        << r.err;
    EXPECT_EQ(emu->device().counts().init, 1);
    EXPECT_EQ(emu->device().counts().load, 0);
    EXPECT_EQ(emu->device().build(), 1200u);
}

// Through a router: a target that is not on its module network, a router without any module
// behind it, a router that answers the search but takes no connection, or one that takes the
// search's connection and no other: each ends before anything is sent, with its error line and
// the reason under it ("@PORT": the router's port).
TEST_F(Update, ThroughARouterThatDoesNotReachTheTarget)
{
    ModuleIdentity other, target;
    other.serialNumber = 0x51A2B3C4;
    other.address = 10;
    other.model = kModel;
    target = other;
    target.serialNumber = 0x1234ABCD;
    struct Case {
        const char* what;
        std::vector<ModuleIdentity> behind;
        std::function<void(UpgradeModuleConfig&)> router;
        std::string err;
    };
    Case cases[] = {
        {"the target is not behind it", {other}, {},
         "Module address required for indirect firmware update, could not find serial number "
         "[0x1234ABCD] on network\n"},
        {"nothing behind it", {}, {}, "Unable to find modules on Network\n"},
        {"the router refuses connections", {target},
         [](UpgradeModuleConfig& cfg) { cfg.listening = false; },
         "Error " + std::to_string(int(aErrConnection)) + " on connectFromSpec\n"
         "  connect to 127.0.0.11:@PORT: " + strerror(ECONNREFUSED) + "\n"
         "Unable to find modules on Network\n"},
        {"the router cannot be reached after the search", {target},
         [](UpgradeModuleConfig& cfg) { cfg.acceptLimit = 1; },
         "Failed to connect to link module [40F5849A]\n"
         "  found on TCP/IP but could not connect: connect to 127.0.0.11:@PORT: "
             + std::string(strerror(ECONNREFUSED)) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startModule(kModel, c.behind, c.router);
        Result r = run({"-U", "-d", "1234ABCD", "-r", kSerialText, "-f", imagePath});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, Replace(c.err, "@PORT", std::to_string(emu->port())));
        for (size_t i = 0; i < emu->modules(); i++) {
            EXPECT_EQ(emu->device(i).counts().init, 0);
            EXPECT_EQ(emu->device(i).counts().prepare, 0);
        }
        EXPECT_FALSE(Exists(store.path + "/updater/1234ABCD/.settings"));
        emu.reset();
    }
}

static long sMsSince(std::chrono::steady_clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

// The module was sent nothing: not even a connection was made to it.
static void sExpectUntouched(UpgradeModule& emu)
{
    EXPECT_EQ(emu.connections(), 0);
    EXPECT_EQ(emu.device().counts().init, 0);
    EXPECT_TRUE(emu.device().firmware().empty());
}

// Another run holds the device's record lock (as one suspended with Ctrl-Z while it records
// does): the update cannot record what it would write, so it fails within the bound, before
// it sends the module anything of the update, and says why. Whether the device has a
// ".settings" yet or not, which finding its entry must not make behind the lock.
TEST_F(Update, RecordLockHeldByAnotherRun)
{
    for (bool settings : {false, true}) {
        SCOPED_TRACE(settings ? "with .settings" : "without .settings");
        startModule();
        std::filesystem::remove_all(store.path + "/updater");
        std::map<std::string, std::string> contents = {{"1300.bird", imageBytes()}};
        if (settings)
            contents[".settings"] = "CREATED_TIME=Thu Dec 10 08:00:00 2026\n";
        stock(contents);
        HeldFileLock other(deviceDir() + "/.settings.lock");
        ASSERT_TRUE(other.held);
        auto start = std::chrono::steady_clock::now();
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
        EXPECT_LT(sMsSince(start), 12000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "The update cannot be recorded in " + deviceDir() +
                             ": the module is not written\n  Timed out after 10 s waiting for "
                             "the lock [" +
                             deviceDir() + "/.settings.lock], held by another run\n");
        sExpectUntouched(*emu);
        EXPECT_EQ(Exists(deviceDir() + "/.settings"), settings);
        emu.reset();
    }
}

// Two modules answer under one serial number at two addresses (cloned boards): -D lists both,
// and the update, which cannot tell which one is meant, waits for every reply of its search
// and refuses before it connects to either.
TEST_F(Update, SeveralModulesUnderTheSerialNumber)
{
    std::vector<std::unique_ptr<UpgradeModule>> clones;
    for (const char* address : {"127.0.0.11", "127.0.0.12"}) {
        UpgradeModuleConfig cfg;
        cfg.identity.serialNumber = kSerial;
        cfg.identity.model = kModel;
        cfg.identity.address = 2;
        cfg.ip = address;
        clones.emplace_back(new UpgradeModule(cfg));
        std::string why;
        ASSERT_TRUE(clones.back()->start(&why)) << why;
    }
    Result listed = run({"-D", "-t", "TCP"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(qctest::occurrences(listed.out, std::string("    ") + kSerialText + "  02"), 2u)
        << listed.out;
    for (UpgradeModule* clone : {clones[0].get(), clones[1].get()})
        EXPECT_EQ(clone->connections(), 1) << "-D reads each module's version";

    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Several devices answer under serial number ") + kSerialText +
                         ": disconnect all but one\n");
    for (UpgradeModule* clone : {clones[0].get(), clones[1].get()}) {
        EXPECT_EQ(clone->connections(), 1) << "the update connected to a clone";
        EXPECT_EQ(clone->device().counts().init, 0);
        EXPECT_TRUE(clone->device().firmware().empty());
    }
    EXPECT_EQ(ReadAttributes(deviceDir() + "/.settings").count("LATEST_TRANSFER"), 0u);
}

// The waits of one run for locks share one bound: a download whose record waited 4 s for the
// device's record lock leaves the update that follows in the same run only the rest of the
// 10 s for the module's lock, which another run keeps.
TEST_F(Update, WaitsForTheLockShareOneBound)
{
    startModule();
    server.setBuilds(kSerial, {{"1300", "1.3.0", imagePath}});
    server.setCurrentBuild(kSerial, "1300");
    stock({{".settings", "CREATED_TIME=Thu Dec 10 08:00:00 2026\n"}});
    std::unique_ptr<HeldFileLock> record(new HeldFileLock(deviceDir() + "/.settings.lock"));
    ASSERT_TRUE(record->held);
    qctest::ForeignHold module(0, [] { return qctest::TakeModuleLock(kSerial); });
    ASSERT_TRUE(module.held);
    std::thread holder([&]() {
        // Held until the download's record has waited 4 s for it: the image is stored just
        // before the record.
        for (int i = 0; i < 6000 && !Exists(deviceDir() + "/1300.bird"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::seconds(4));
        record.reset();
    });
    Result r = run({"-G", "-U", "-d", kSerialText});
    holder.join();
    EXPECT_EQ(ReadAttributes(deviceDir() + "/.settings")["LATEST_DOWNLOAD"], "1300.bird");
    EXPECT_EQ(r.status, 1);
    std::smatch waited;
    const std::string pid = std::to_string(module.pid());
    const std::regex line("Another run on this host \\(pid " + pid +
                          "\\) is using module 40F5849A\n  pid " + pid +
                          " of user root kept it while this run waited ([0-9]+)\\.([0-9]) s\n");
    ASSERT_TRUE(std::regex_match(r.err, waited, line)) << r.err;
    // The download's record waited 4 s of the 10.
    const long tenths = std::stol(waited[1]) * 10 + std::stol(waited[2]);
    EXPECT_LE(tenths, 65);
    EXPECT_GE(tenths, 30);
    sExpectUntouched(*emu);
    EXPECT_EQ(ReadAttributes(deviceDir() + "/.settings").count("LATEST_TRANSFER"), 0u);
}

// A record that could never be written, a -f path too long for a line of the device's
// ".settings", is refused before LOAD, with its reason; the same image under a short path
// goes through.
TEST_F(Update, RecordThatCannotBeWrittenIsRefusedBeforeLoad)
{
    std::string longPath = files.path;
    const size_t length = 2097;
    const std::string name = "/fw.bird";
    while (longPath.size() + name.size() < length) {
        size_t part = std::min<size_t>(200, length - name.size() - longPath.size() - 1);
        longPath += "/" + std::string(std::max<size_t>(part, 1), 'd');
        ASSERT_TRUE(std::filesystem::create_directory(longPath) || Exists(longPath));
    }
    longPath += name;
    ASSERT_EQ(longPath.size(), length);
    ASSERT_TRUE(WriteFile(longPath, imageBytes()));
    startModule();
    Result r = run({"-U", "-d", kSerialText, "-f", longPath});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "The update cannot be recorded in " + deviceDir() +
                         ": the module is not written\n  The entry LATEST_TRANSFER cannot be "
                         "recorded: its line of 2114 characters is longer than the 2047 a line "
                         "may hold\n");
    sExpectUntouched(*emu);
    EXPECT_EQ(ReadAttributes(deviceDir() + "/.settings").count("LATEST_TRANSFER"), 0u);

    ASSERT_TRUE(emu->waitUntilListening(5000));
    r = run({"-U", "-d", kSerialText, "-f", imagePath});
    EXPECT_EQ(r.status, 0) << r.err;
    expectRecorded(imagePath);
}

// On a file system without locks (flock answers ENOLCK, as on NFS without its lock service)
// the update goes on without the lock, after one warning line that names the folder.
TEST_F(Update, FileSystemWithoutLocks)
{
    startModule();
    ChildSetup noLocks;
    // The store on a file system without locks.
    noLocks.environment = {std::string("LD_PRELOAD=") + QC_NO_FILE_LOCKS,
                           "QC_NO_FILE_LOCKS_UNDER=" + store.path};
    Result r =
        RunUpdater({"-U", "-d", kSerialText, "-f", imagePath, "-u", server.url(), "-i", store.path},
                   60000, noLocks);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: the file system of " + deviceDir() + " has no file locks (" +
                         strerror(ENOLCK) + "): runs sharing this folder may lose a record\n");
    expectWritten();
    expectRecorded(imagePath);
}

namespace {

const std::string kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n";

// The -D row of an emulated module as it runs a build (version 1.2.0), and the row of one that
// another run kept for the whole wait of the -D.
std::string sRow(uint32_t serial, const std::string& ip, unsigned build)
{
    char row[128];
    snprintf(row, sizeof row, "    %08X  02       00      Dorvel         1.2.0 (%u) [%s]\n", serial,
             build, ip.c_str());
    return row;
}

std::string sBusyRow(uint32_t serial, const std::string& ip)
{
    char row[128];
    snprintf(row, sizeof row,
             "    %08X  [Error (5): Is someone else connected to this device?] [%s]\n", serial,
             ip.c_str());
    return row;
}

// The -D table's rows, each one line.
std::vector<std::string> sTableRows(const std::string& out)
{
    std::vector<std::string> rows;
    const size_t at = out.find(kIpHeader);
    if (at == std::string::npos)
        return rows;
    std::istringstream in(out.substr(at + kIpHeader.size()));
    std::string line;
    while (std::getline(in, line))
        rows.push_back(line + "\n");
    return rows;
}

bool sWaitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The module runs version 1.2.0, as the rows above say.
void sVersion120(UpgradeModuleConfig& cfg)
{
    cfg.identity.version = aVersion_Pack(1, 2, 0);
}

}  // namespace

// A -D that reaches a module while an update writes it waits its short while and lists it as
// busy, with its address; the update is not disturbed. Afterwards -D lists the new build.
TEST_F(Update, SlowDiscoveryBesideAnUpdate)
{
    startModule(kModel, {}, sVersion120);
    // Every UPGRADE reply late: the update takes longer than the search and wait of -D.
    UpgradeFaults slow;
    slow.slowReplyMs = 200;
    emu->device().setFaults(slow);
    Result update;
    std::thread updating([&] { update = run({"-U", "-d", kSerialText, "-f", imagePath}); });
    ASSERT_TRUE(sWaitFor([this] { return emu->device().counts().init > 0; }, 10000));
    Result beside = run({"-D", "-t", "TCP"});
    updating.join();
    EXPECT_EQ(beside.status, 0);
    EXPECT_EQ(beside.err, "");
    EXPECT_EQ(sTableRows(beside.out), std::vector<std::string>{sBusyRow(kSerial, "127.0.0.11")});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.err, "");
    expectWritten();
    expectRecorded(imagePath);
    Result after = run({"-D", "-t", "TCP"});
    EXPECT_EQ(sTableRows(after.out), std::vector<std::string>{sRow(kSerial, "127.0.0.11", 1300)});
}

// Three updates and three -D at once, on three modules, several times: every update is whole
// and every -D row is either what the module runs or busy, never values it did not read.
TEST_F(Update, ThreeUpdatesAndThreeDiscoveriesAtOnce)
{
    std::vector<std::unique_ptr<UpgradeModule>> modules;
    std::vector<std::string> serials, ips;
    ASSERT_NO_FATAL_FAILURE(startModules(3, modules, serials));
    for (uint32_t i = 0; i < 3; i++)
        ips.push_back("127.0.0." + std::to_string(31 + i));
    for (int round = 1; round <= 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Result> updates(3), discoveries(3);
        std::vector<std::thread> runs;
        for (size_t i = 0; i < 3; i++) {
            runs.emplace_back([&, i] {
                updates[i] = run({"-U", "-d", serials[i], "-f", imagePath});
            });
            runs.emplace_back([&, i] { discoveries[i] = run({"-D", "-t", "TCP"}); });
        }
        for (std::thread& t : runs)
            t.join();
        for (size_t i = 0; i < 3; i++) {
            SCOPED_TRACE(serials[i]);
            EXPECT_EQ(updates[i].status, 0);
            EXPECT_EQ(updates[i].err, "");
            EXPECT_EQ(modules[i]->device().firmware(),
                      qctest::ExpectedFirmware(imagePath, 0x40F58490 + (uint32_t)i));
            EXPECT_EQ(modules[i]->device().counts().reboot, round);
            EXPECT_TRUE(modules[i]->waitForReboots(round, 5000));
        }
        for (const Result& d : discoveries) {
            EXPECT_EQ(d.status, 0);
            EXPECT_EQ(d.err, "");
            std::vector<std::string> rows = sTableRows(d.out);
            std::sort(rows.begin(), rows.end());
            ASSERT_EQ(rows.size(), 3u) << d.out;
            for (size_t i = 0; i < 3; i++) {
                const uint32_t serial = 0x40F58490 + (uint32_t)i;
                const std::set<std::string> allowed = {sRow(serial, ips[i], 1200),
                                                       sRow(serial, ips[i], 1300),
                                                       sBusyRow(serial, ips[i])};
                EXPECT_TRUE(allowed.count(rows[i])) << rows[i];
            }
        }
    }
}

// Two stations update one module at once, each from a store of its own (so the record lock of
// neither keeps the other out): one writes it, the other waits its bound and fails, naming the
// run that has the module, with nothing written by it and nothing recorded in its store.
TEST_F(Update, SlowTwoStoresUpdateOneModule)
{
    startModule(kModel, {}, sVersion120);
    // Every UPGRADE reply late: the update takes longer than the second run's 10 s bound.
    UpgradeFaults slow;
    slow.slowReplyMs = 250;
    emu->device().setFaults(slow);
    TempDir otherStore;
    Result first, second;
    std::thread one([&] { first = run({"-U", "-d", kSerialText, "-f", imagePath}); });
    ASSERT_TRUE(sWaitFor([this] { return emu->device().counts().init > 0; }, 10000));
    const auto t0 = std::chrono::steady_clock::now();
    second = RunUpdater({"-U", "-d", kSerialText, "-f", imagePath, "-u", server.url(), "-i",
                         otherStore.path},
                        60000);
    const auto waited = std::chrono::steady_clock::now() - t0;
    one.join();
    EXPECT_EQ(first.status, 0) << first.err;
    expectWritten();
    expectRecorded(imagePath);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(std::regex_match(
        second.err, std::regex("Another run on this host \\(pid ([0-9]+)\\) is using module "
                               "40F5849A\n  pid \\1 of user root kept it while this run waited "
                               "(9\\.9|10\\.[0-9]) s\n")))
        << second.err;
    EXPECT_GE(waited, std::chrono::milliseconds(9900)) << "the run's 10 s bound";
    EXPECT_LT(waited, std::chrono::milliseconds(13000));
    EXPECT_EQ(emu->device().counts().init, 1) << "the second run reached the module";
    EXPECT_FALSE(Exists(otherStore.path + "/updater/40F5849A/.settings"));
}

// Nine modules behind one router, updated at once: the router serves one update at a time,
// and each run waits for it as long as the run that has it goes on, saying whom it waits for,
// so every update completes (a bound on that wait failed them from about the sixth).
TEST_F(Update, SlowNineUpdatesBehindOneRouterAtOnce)
{
    std::vector<ModuleIdentity> behind(9);
    std::vector<std::string> serials;
    for (size_t i = 0; i < behind.size(); i++) {
        behind[i] = sBehind(0x51A2B300 + (uint32_t)i, (uint8_t)(10 + 2 * i));
        char text[9];
        snprintf(text, sizeof text, "%08X", behind[i].serialNumber);
        serials.push_back(text);
    }
    startModule(kModel, behind);
    // Each update takes about 2 s, so the last one waits far longer than a run's 10 s bound.
    UpgradeFaults slow;
    slow.slowReplyMs = 60;
    for (size_t i = 0; i < behind.size(); i++)
        emu->device(i + 1).setFaults(slow);
    std::vector<Result> results(behind.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < behind.size(); i++)
        runs.emplace_back([&, i] {
            results[i] = run({"-U", "-d", serials[i], "-r", kSerialText, "-f", imagePath});
        });
    for (std::thread& t : runs)
        t.join();
    const std::regex waiting("Waiting for pid [0-9]+, which is updating 51A2B30[0-8] through "
                             "router 40F5849A");
    int waited = 0;
    for (size_t i = 0; i < behind.size(); i++) {
        SCOPED_TRACE(serials[i]);
        EXPECT_EQ(results[i].status, 0) << results[i].err;
        EXPECT_EQ(results[i].err, "");
        EXPECT_EQ(emu->device(i + 1).firmware(),
                  qctest::ExpectedFirmware(imagePath, behind[i].serialNumber));
        EXPECT_EQ(emu->device(i + 1).counts().reboot, 1);
        std::istringstream lines(results[i].out);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("Waiting for ", 0) == 0) {
                EXPECT_TRUE(std::regex_match(line, waiting)) << line;
                waited++;
            }
    }
    EXPECT_GE(waited, 1) << "nobody waited for the router";
    EXPECT_TRUE(emu->device(0).firmware().empty()) << "the router is not written";
}

// A run that has the router and is stopped (Ctrl-Z) in the middle of its update is waited for
// within the run's 10 s bound only: the run says whom it waits for, then fails naming the
// router as used by that run, and nothing behind the router is written.
TEST_F(Update, SlowARouterHeldByAStoppedRunIsWaitedForWithinTheBound)
{
    startModule(kModel, {sBehind(0x51A2B3C4, 10)});
    qctest::ForeignHold stopped(0, [] { return qctest::TakeModuleLock(kSerial, 0x51A2B3C5); });
    ASSERT_TRUE(stopped.held);
    ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
    const std::string pid = std::to_string(stopped.pid());
    const auto t0 = std::chrono::steady_clock::now();
    Result r = run({"-U", "-d", "51A2B3C4", "-r", kSerialText, "-f", imagePath});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Waiting for pid " + pid +
                         ", which is updating 51A2B3C5 through router 40F5849A\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Another run on this host \\(pid " + pid +
                          "\\) is using router 40F5849A\n  pid " + pid +
                          " of user root, which is stopped \\(Ctrl-Z or a debugger\\), kept it "
                          "while this run waited (9\\.9|10\\.[0-9]) s\n")))
        << r.err;
    EXPECT_GE(took, std::chrono::milliseconds(9900));
    EXPECT_LT(took, std::chrono::milliseconds(14000));
    EXPECT_EQ(emu->device(1).counts().init, 0) << "the module behind the router was reached";
    kill(stopped.pid(), SIGCONT);
}

// Lock files where runs once took turns count for nothing: another user who made one and holds
// it keeps nobody from the module, and replacing it while an update runs lets no second update
// of the module in beside it.
TEST_F(Update, SlowLockFilesOfAnotherUserCountForNothing)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to hold files as another user");
    startModule(kModel, {}, sVersion120);
    struct stat space;
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &space), 0);
    const std::string name =
        "quillcore-module-" + std::to_string(space.st_ino) + "-" + kSerialText + ".lock";
    std::vector<std::string> paths;
    for (const char* folder : {"/run/lock", "/tmp"}) {
        struct stat st;
        if (stat(folder, &st) == 0)
            paths.push_back(std::string(folder) + "/" + name);
    }
    // Left by runs of an older build in a namespace that had this number once.
    for (const std::string& path : paths)
        unlink(path.c_str());
    const auto hold = [paths] {
        for (const std::string& path : paths) {
            unlink(path.c_str());
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                return false;
        }
        return true;
    };
    {
        qctest::ForeignHold other(12345, hold);
        ASSERT_TRUE(other.held);
        const auto t0 = std::chrono::steady_clock::now();
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8))
            << "waited for the file's holder";
    }
    EXPECT_EQ(emu->device().counts().init, 1);
    // Slow, so the second run's 10 s run out while the first writes.
    UpgradeFaults slow;
    slow.slowReplyMs = 250;
    emu->device().setFaults(slow);
    TempDir otherStore;
    Result first;
    std::thread one([&] { first = run({"-U", "-d", kSerialText, "-f", imagePath}); });
    ASSERT_TRUE(sWaitFor([this] { return emu->device().counts().init > 1; }, 10000));
    qctest::ForeignHold replaced(12345, [hold] { return hold(); });
    ASSERT_TRUE(replaced.held);
    Result second = RunUpdater({"-U", "-d", kSerialText, "-f", imagePath, "-u", server.url(), "-i",
                                otherStore.path},
                               60000);
    one.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(std::regex_search(
        second.err, std::regex("^Another run on this host \\(pid [0-9]+\\) is using module "
                               "40F5849A\n")))
        << second.err;
    EXPECT_EQ(emu->device().counts().init, 2) << "the second run reached the module";
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
    for (const std::string& path : paths)
        unlink(path.c_str());
}

// A second update right after one: the module is still restarting (for 3 s, longer than the
// first lookup's search) and refuses the connection at first; it is looked for again, as one
// not found is, and written.
TEST_F(Update, TwiceInARow)
{
    startModule(kModel, {}, [](UpgradeModuleConfig& cfg) { cfg.rebootDownMs = 3000; });
    for (int time = 1; time <= 2; time++) {
        SCOPED_TRACE("update " + std::to_string(time));
        Result r = run({"-U", "-d", kSerialText, "-f", imagePath, "-X", "0x100"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(emu->device().counts().reboot, time);
    }
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
}

namespace {

// What another run's search leaves, as this run meets it: the test holds the reply port, runs
// update (given the setup that tells when the run waits for the port) on a thread, and once the
// run waits for the port leaves results that name devices and lets the port go, so the run
// takes them instead of searching.
Result sWhileAnotherRunSearched(const std::vector<linkSpec>& devices,
                                const std::function<Result(const ChildSetup&)>& update)
{
    TempDir scratch;
    const std::string fifo = scratch.path + "/port-wait";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int told = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    int port = qctest::BindReplyPort();
    EXPECT_GE(port, 0);
    ChildSetup setup;
    setup.environment = {std::string("LD_PRELOAD=") + QC_PORT_WAIT_SIGNAL,
                         "QC_PORT_WAIT_FIFO=" + fifo};
    Result r;
    std::thread run([&] { r = update(setup); });
    struct pollfd p = {told, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1) << "the run never waited for the reply port";
    close(told);
    aSearchResults results;
    results.startedUs = aSearchShare_Now() - 100000;
    results.endedUs = aSearchShare_Now();
    results.complete = true;
    results.devices = devices;
    aSearchShare* share = aSearchShare_Open();
    EXPECT_TRUE(aSearchShare_Write(share, results));
    aSearchShare_Close(&share);
    close(port);
    run.join();
    return r;
}

linkSpec sTcpDevice(uint32_t serial, const char* address, uint16_t port)
{
    linkSpec s{};
    s.type = TCPIP;
    s.serialNumber = serial;
    s.module = 2;
    s.model = kModel;
    inet_pton(AF_INET, address, &s.t.ip.ipAddress);
    s.t.ip.ipPort = port;
    return s;
}

}  // namespace

// Another run's search found the module where it no longer is: it restarted at another
// address meanwhile, and nothing answers at the old one, or another module took it. The update
// searches for itself and writes the module where it is now; the other module gets nothing.
TEST_F(Update, ResultsOfAnotherRunsSearchThatNoLongerHold)
{
    startModule();
    UpgradeModuleConfig other;
    other.identity.serialNumber = 0x40000002;
    other.identity.model = kModel;
    other.ip = "127.0.0.12";
    other.discovery = false;
    UpgradeModule tookTheAddress(other);
    std::string why;
    ASSERT_TRUE(tookTheAddress.start(&why)) << why;
    struct Row {
        const char* what;
        linkSpec left;
    };
    const Row rows[] = {
        {"nothing at the old address", sTcpDevice(kSerial, "127.0.0.99", 9)},
        {"another module at the old address",
         sTcpDevice(kSerial, "127.0.0.12", tookTheAddress.port())},
    };
    int updates = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Result r = sWhileAnotherRunSearched({row.left}, [this](const ChildSetup& setup) {
            return run({"-U", "-d", kSerialText, "-f", imagePath}, setup);
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(emu->device().counts().reboot, ++updates);
        EXPECT_TRUE(emu->waitForReboots(updates, 5000));
        EXPECT_EQ(tookTheAddress.device().counts().init, 0) << "the other module was written to";
    }
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
}

// A reply that names the module at another module's address (spoofed, or from a device that
// says what it is not): the device found there answers under its own serial number, and nothing
// is written to it, -OVERRIDE or not (it skips the image's checks only).
TEST_F(Update, NothingIsWrittenToADeviceThatAnswersUnderAnotherSerialNumber)
{
    UpgradeModuleConfig other;
    other.identity.serialNumber = 0x40000002;
    other.identity.model = kModel;
    other.ip = "127.0.0.12";
    UpgradeModule answering(other);
    std::string why;
    ASSERT_TRUE(answering.start(&why)) << why;
    qctest::DiscoveryIdentity spoof =
        qctest::identity(kSerial, 2, answering.port(), kModel, "127.0.0.12");
    qctest::DiscoveryResponder spoofed(spoof);
    ASSERT_TRUE(spoofed.start()) << spoofed.error();
    const std::string line = "The device at 127.0.0.12:" + std::to_string(answering.port()) +
                             " answers under serial number 40000002, not 40F5849A: nothing is "
                             "written to it\n";
    for (const bool override : {false, true}) {
        SCOPED_TRACE(override ? "-OVERRIDE" : "plain");
        std::vector<std::string> words = {"-U", "-d", kSerialText, "-f", imagePath};
        if (override)
            words.push_back("-OVERRIDE");
        Result r = run(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(answering.device().counts().init, 0);
        EXPECT_EQ(answering.device().counts().reboot, 0);
    }
    EXPECT_FALSE(Exists(deviceDir() + "/.settings"));
}

// A run that meets the reply port held for ever (by a run stopped with Ctrl-Z, say) waits for
// it once, its 10 s bound, not once for each of its lookups: an update of a module that is not
// there ends after that and says who holds the port.
TEST_F(Update, SlowAnAbsentModuleBesideAHeldReplyPort)
{
    int port = qctest::BindReplyPort();
    ASSERT_GE(port, 0);
    const auto t0 = std::chrono::steady_clock::now();
    Result r = run({"-U", "-d", kSerialText, "-f", imagePath});
    const auto took = std::chrono::steady_clock::now() - t0;
    close(port);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("Failed to connect to module \\[40F5849A\\]\n"
                          "  no device under this serial number on USB, and the network search "
                          "could not be made: UDP port 9889, on which modules answer the search, "
                          "stayed held by pid " +
                          std::to_string(getpid()) + " of user root for 1[0-9]\\.[0-9] s\n")))
        << r.err;
    EXPECT_GE(took, std::chrono::milliseconds(10000));
    EXPECT_LT(took, std::chrono::milliseconds(14000)) << "a wait for each lookup";
}

// In a group's store (its folder made group-writable, as under umask 002), another member of
// the group swaps the device's folder for a link while root's update transfers (minutes on a
// real module), after the run opened the folder: the record goes into the folder the run
// opened, and nothing changes where the link points.
TEST_F(Update, DeviceFolderSwappedForALinkDuringTheTransfer)
{
    const uid_t member = 65534;
    ScratchDir root("e2e_swap", 0755), elsewhere("e2e_swap_target");
    const std::string base = root.path + "/updater", dir = base + "/" + kSerialText;
    const std::string moved = dir + ".moved";
    ASSERT_EQ(mkdir(base.c_str(), 0775), 0);
    ASSERT_EQ(chown(base.c_str(), 0, member), 0);
    ASSERT_EQ(chmod(base.c_str(), 0775), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
    ASSERT_TRUE(WriteFile(dir + "/1300.bird", imageBytes()));
    ASSERT_TRUE(WriteFile(dir + "/.settings", "CREATED_TIME=Thu Dec 10 08:00:00 2026\n"
                                              "LATEST_DOWNLOAD=1300.bird\n"));
    // Where the link points: settings, a lock file and a temporary as stale as can be.
    for (const char* name : {"/.settings", "/.settings.lock", "/.settings.tmp.0123456789abcdef"})
        ASSERT_TRUE(WriteFile(elsewhere.path + name, name));
    const auto before = Snapshot(elsewhere.path);
    startModule();
    // The first WRITE goes unanswered: the transfer waits there for its retry.
    UpgradeFaults noReply;
    noReply.withholdCommand = module_emu::kUpgradeWrite;
    emu->device().setFaults(noReply);
    std::atomic<int> swapped{0};
    std::thread meanwhile([&]() {
        for (int i = 0; i < 2000 && emu->device().counts().write < 1; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (emu->device().counts().write >= 1)
            swapped = SwapFolderForLinkAs(member, dir, moved, elsewhere.path) ? 1 : -1;
    });
    Result r = RunUpdater(
        {"-U", "-d", kSerialText, "-b", "1300", "-u", server.url(), "-i", root.path}, 60000);
    meanwhile.join();
    ASSERT_EQ(swapped, 1) << "the folder was not swapped during the transfer";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(imagePath, kSerial));
    EXPECT_EQ(Snapshot(elsewhere.path), before);
    auto attributes = ReadAttributes(moved + "/.settings");
    EXPECT_EQ(attributes["LATEST_TRANSFER"], "1300.bird");
    EXPECT_EQ(attributes["LATEST_DOWNLOAD"], "1300.bird");
}

// What another user may put in a store open to all decides nothing for root's update: a
// device folder of theirs (holding their image under a build's name, and settings naming it
// as the latest download) is refused whether the build is named or the server cannot be
// asked, and so is their image in root's folder, and their settings in root's folder (which
// would choose the image written when the server cannot be asked); an image whose descriptor
// names another build than its file name is refused too, while one that names no build is
// written.
TEST_F(Update, StoreEntryOfAnotherUserOrOfAnotherBuild)
{
    const uid_t other = 65534;
    const std::string down = "http://127.0.0.1:1/cgi/u";
    struct Row {
        const char* what;
        uid_t folderOwner, imageOwner, settingsOwner;
        std::string build;   // the descriptor's build of the stored 1300.bird
        const char* option;  // after -U -d 40F5849A, with value
        std::string value;
        std::string err;  // "@DIR": the device's folder; "": written
    };
    const std::string theirFolder =
        "Could not use the store entry of device 40F5849A\n  UpdaterStore: @DIR is a folder of "
        "another user (uid 65534), not used\n";
    const Row rows[] = {
        {"another user's folder, the build named", other, other, other, "1300", "-b", "1300",
         theirFolder},
        {"another user's folder, the server not asked", other, other, other, "1300", "-u", down,
         theirFolder},
        {"another user's image in root's folder", 0, other, 0, "1300", "-b", "1300",
         "Failed to load bird file\n  UpdaterStore: @DIR/1300.bird is a file of another user "
         "(uid 65534), not used\n"},
        {"another user's settings in root's folder, the server not asked", 0, 0, other, "1300",
         "-u", down,
         "Could not use the store entry of device 40F5849A\n  UpdaterStore: @DIR/.settings is a "
         "file of another user (uid 65534), not used\n"},
        {"an image of another build than its name", 0, 0, 0, "1200", "-b", "1300",
         "Failed to load bird file\n  @DIR/1300.bird: the image is build 1200, not build 1300\n"},
        {"an image that names no build", 0, 0, 0, "", "-b", "1300", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        startModule();
        ScratchDir root("e2e_others", 0755);
        const std::string base = root.path + "/updater", dir = base + "/" + kSerialText;
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(chmod(base.c_str(), 01777), 0);
        ASSERT_TRUE(mkdir(dir.c_str(), 0755) == 0 && chown(dir.c_str(), row.folderOwner, 0) == 0);
        ImageSpec spec;
        spec.build = row.build;
        const std::string image = dir + "/1300.bird", settings = dir + "/.settings";
        ASSERT_TRUE(BirdBuilder::WriteBytes(image, sImage(spec)));
        ASSERT_TRUE(WriteFile(settings, "LATEST_DOWNLOAD=1300.bird\n"));
        ASSERT_EQ(chown(image.c_str(), row.imageOwner, 0), 0);
        ASSERT_EQ(chown(settings.c_str(), row.settingsOwner, 0), 0);
        std::vector<std::string> words = {"-U", "-d", kSerialText, row.option, row.value};
        if (std::string(row.option) != "-u")
            words.insert(words.end(), {"-u", server.url()});
        words.insert(words.end(), {"-i", root.path});
        Result r = RunUpdater(words, 60000);
        if (row.err.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(image, kSerial));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, Replace(row.err, "@DIR", dir));
            sExpectUntouched(*emu);
        }
        emu.reset();
    }
}
