// Every way the real binary ends with exit status 1 says why on standard error: one row per
// failure path of the command line, the store, the download, the lists, the fingerprint, the
// update (before and after reaching the module) and the recovery. The emulated module sits in
// a private network namespace; the LPC boot ROM on a pseudo-terminal; the update server on
// loopback.
#include "e2e_ops_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "BirdBuilder.h"
#include "NetNamespace.h"
#include "lpc_isp/LpcIspEmulator.h"
#include "module_emu/UpgradeModule.h"
#include "update_server/UpdateServerEmulator.h"
#include "SkipOrFail.h"

using namespace opstest;
using Fault = UpdateServerEmulator::Fault;
using module_emu::UpgradeModule;
using module_emu::UpgradeModuleConfig;

namespace {


BirdBuilder sModuleImage(const std::string& model)
{
    BirdBuilder b;
    b.loader(0x20000000, BirdBuilder::Random(100, 1))
        .firmware(0x1000, BirdBuilder::Random(300, 2))
        .descriptor("1300", "1.3.0", "00000000", model);
    return b;
}

// What a row needs around the run.
struct Need {
    // When true, a fresh emulated module is started for the row and stopped once the row ends;
    // when false, no module answers, which the "no module" rows rely on.
    bool module = false;                              // the emulated module, searched for
    // Applied after the loop sets the defaults (serial number kSerial, model 4, address 2), so a
    // row changes only the field it names.
    std::function<void(UpgradeModuleConfig&)> configure;
    // Run after the loop has cleared every fault and emptied the build list and current build, so
    // each row describes the whole server state it needs.
    std::function<void(UpdateServerEmulator&)> server;
    std::function<void(LpcIspRom&)> chip;             // the LPC boot ROM's knobs
    std::function<void(const std::string&)> store;    // prepares the store (-i's directory)
    // The loop opens "<store>/updater/40F5849A/.settings.lock" and holds LOCK_EX on it until
    // RunUpdater returns. The directory must already exist, so a row that sets this also needs a
    // store function that creates it.
    bool recordLocked = false;  // another run holds the device's record lock throughout
    // Copied into ChildSetup.uid; non-zero values make file modes apply to the tool, which the
    // permission rows need.
    uid_t user = 0;             // the tool runs as this user (not root) when not 0
};

// One failing run: the words it passes, the text its standard error must contain, what must be set
// up around it, and optionally a text that must appear on neither output.
struct Row {
    const char* what;
    // The same substitutions are applied to says, so expected messages can name the temporary
    // paths of this run.
    std::vector<std::string> words;  // "@STORE", "@URL", "@LPC", "@FILE" and "@DIR/" replaced
    std::string says;                // a part of what standard error must hold
    Need need;
    // Checked against both standard error and standard output, for example to show that a refused
    // connection is not reported as "No devices found".
    std::string never = "";          // a text neither output may hold ("": none)
};

// files holds the images shared by all rows and is filled once in SetUp. lpc runs from SetUp to
// TearDown, and its ROM is reset before each row. server is started by the test itself and reset
// before each row.
class FailureLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips or fails the whole fixture when no private network namespace can be had, since the
        // module emulator and the loopback server depend on it.
        QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
        ASSERT_FALSE(files.path.empty());
        // good.bird places the serial number at 0x1010 and 0x1020, both after 0x1000, where the
        // firmware block starts, so the tool can patch it and reach the module.
        BirdBuilder good = sModuleImage("Dorvel");
        good.serialInfo(0x1010, 0x1020);
        ASSERT_TRUE(good.writeTo(files.path + "/good.bird"));
        // The serial number's places lie below the only firmware block.
        BirdBuilder unpatchable = sModuleImage("Dorvel");
        unpatchable.serialInfo(0x0100, 0x0200);
        ASSERT_TRUE(unpatchable.writeTo(files.path + "/unpatchable.bird"));
        BirdBuilder placeless = sModuleImage("Dorvel");
        // Zero for both places gives the "names no place for the serial number" message, not the
        // "in none of its firmware blocks" one.
        placeless.serialInfo(0, 0);
        ASSERT_TRUE(placeless.writeTo(files.path + "/placeless.bird"));
        // Has a descriptor but no firmware block, which gives "no firmware block".
        BirdBuilder loaderOnly;
        loaderOnly.loader(0x20000000, BirdBuilder::Random(100, 1))
            .descriptor("1300", "1.3.0", "00000000", "Dorvel");
        ASSERT_TRUE(loaderOnly.writeTo(files.path + "/loaderonly.bird"));
        BirdBuilder chip;
        // A bare firmware block at 0 with no descriptor and no serial-number block; recovery
        // writes an image like this as it is.
        chip.firmware(0x0, BirdBuilder::Random(512, 3));
        ASSERT_TRUE(chip.writeTo(files.path + "/chip.bird"));
        BirdBuilder chipWithSerial;
        // The same firmware with a serial-number block added; recovery rejects it as an image for
        // a running module.
        chipWithSerial.firmware(0x0, BirdBuilder::Random(512, 3)).serialInfo(0x10, 0x20);
        ASSERT_TRUE(chipWithSerial.writeTo(files.path + "/chipserial.bird"));
        // The same, as the image of build 1300 the server gives for the chip's fingerprint.
        chipWithSerial.descriptor("1300", "1.3.0", "40F5849A", "Dorvel");
        ASSERT_TRUE(chipWithSerial.writeTo(files.path + "/chipserial1300.bird"));
        // Serves as @FILE. It is a regular file, so it yields "Not a directory" under -i, "not a
        // serial port" under -s and "not a BIRD file" under -f.
        ASSERT_TRUE(WriteFile(files.path + "/plain", "a file, no directory"));
        // Images that cannot be used, each for its own reason.
        ASSERT_TRUE(std::filesystem::create_directories(files.path + "/folder.bird"));
        ASSERT_TRUE(WriteFile(files.path + "/empty.bird", ""));
        // Cuts the uncompressed stream, then compresses and wraps it again. The outer container is
        // valid, but the decoded data ends inside the descriptor, which is the third block built,
        // so the expected message names block 3.
        BirdBuilder::Bytes stream = sModuleImage("Dorvel").stream();
        stream.resize(stream.size() - 50);  // inside its last block, the descriptor
        ASSERT_TRUE(BirdBuilder::WriteBytes(files.path + "/cut.bird",
                                            BirdBuilder::Wrap(BirdBuilder::Compress(stream))));
        BirdBuilder::Bytes damaged = sModuleImage("Dorvel").image();
        // The compressed data still decodes, but zlib's final check fails, and zlib reports that
        // as "incorrect data check".
        damaged.back() ^= 0x01;  // the last byte of zlib's sum of the data
        ASSERT_TRUE(BirdBuilder::WriteBytes(files.path + "/damaged.bird", damaged));
        // Starts the boot ROM emulator on its pseudo-terminal, whose path replaces @LPC. Each row
        // resets its ROM state through locked.
        ASSERT_TRUE(lpc.start());
    }
    void TearDown() override { lpc.stop(); }

    // Replaces the row's placeholders with this run's paths. For example, "@FILE/x" becomes
    // "<files>/plain/x" and "@DIR/good.bird" becomes "<files>/good.bird". The same call expands
    // says, so expected paths match the real ones.
    std::string expand(const std::string& word, const TempDir& store)
    {
        std::string w = Replace(word, "@STORE", store.path);
        w = Replace(w, "@URL", server.url());
        w = Replace(w, "@LPC", lpc.path());
        w = Replace(w, "@FILE", files.path + "/plain");
        return Replace(w, "@DIR/", files.path + "/");
    }

    TempDir files;
    UpdateServerEmulator server;
    LpcIspEmulator lpc;
};

// What every failure must show: exit status 1 and a whole line on standard error that says why.
void sExpectSaysWhy(const Result& r, const std::string& says)
{
    // Standard error is printed with a wrong status so the reason shows in the test log.
    EXPECT_EQ(r.status, 1) << r.err;
    // Returning early avoids calling back() on an empty string.
    if (r.err.empty()) {
        ADD_FAILURE() << "nothing on standard error";
        return;
    }
    // The last byte must be a newline, so the message is not left unterminated.
    EXPECT_EQ(r.err.back(), '\n') << "a whole line";
    EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
}

// Returns the first uid from 54321 up to 54399 that getpwuid cannot resolve. It returns 0 when
// every one has an entry, and the caller asserts against 0.
uid_t sUserWithoutEntry()
{
    for (uid_t candidate = 54321; candidate < 54400; ++candidate)
        if (!getpwuid(candidate))
            return candidate;
    return 0;
}

}  // namespace

TEST_F(FailureLines, EveryExitOneSaysWhy)
{
    Need module;
    module.module = true;
    // Model 5 differs from the model 4 the images are for, which brings the model-mismatch message
    // naming a Kaltrin.
    Need otherModel = module;
    otherModel.configure = [](UpgradeModuleConfig& c) { c.identity.model = 5; };
    // Found by the network search, and the connection refused.
    Need refusing = module;
    refusing.configure = [](UpgradeModuleConfig& c) { c.listening = false; };
    // Busy with another program: the read of its model (or serial number) goes unanswered.
    Need modelUnread = module;
    modelUnread.configure = [](UpgradeModuleConfig& c) { c.unansweredSystemOptions = {8}; };
    Need serialUnread = module;
    serialUnread.configure = [](UpgradeModuleConfig& c) { c.unansweredSystemOptions = {9}; };
    Need refusesBlocks = module;
    // A non-zero prepare status makes the module refuse the firmware blocks, reported as "Firmware
    // update failed [29, aErrInvalidOption]".
    refusesBlocks.configure = [](UpgradeModuleConfig& c) { c.upgrade.prepareStatus = 1; };
    // The server lists build 1300, backed by good.bird, and names it the current build for
    // kSerial. The [&] capture reads files through the fixture, so the path is valid for every
    // row.
    Need listed;
    listed.server = [&](UpdateServerEmulator& s) {
        s.setBuilds(kSerial, {{"1300", "1.3.0", files.path + "/good.bird"}});
        s.setCurrentBuild(kSerial, "1300");
    };
    Need imageFails = listed;
    imageFails.server = [&](UpdateServerEmulator& s) {
        // Starts from listed's setup, which stays alive for the whole loop, then adds a fault only
        // for "bird" requests: the list is still served and the image download fails.
        listed.server(s);
        s.setFault("bird", Fault::Status500);
    };
    Need serverDown;
    // Rows using this expect "Server request failed" or an HTTP status 500 for the current build.
    serverDown.server = [](UpdateServerEmulator& s) { s.setFault("", Fault::Status500); };
    Need listRefused = listed;
    listRefused.server = [&](UpdateServerEmulator& s) {
        listed.server(s);
        // The build list alone fails, so -B reports "Failed to retrieve builds" with the status.
        s.setFault("builds", Fault::Status500);
    };
    // The fingerprint fails, the download after it succeeds.
    Need silentChipThenListed = listed;
    // Combines a silent chip with a listed build, so -N fails while -G after it succeeds, and the
    // run must still end with status 1.
    silentChipThenListed.chip = [](LpcIspRom& r) { r.silent = true; };
    Need eraseRefused;
    // Forces a reply on the erase step, which the row expects as "erase [11, BUSY]".
    eraseRefused.chip = [](LpcIspRom& r) { r.forced = {{'E', 11, 0, 0}}; };
    Need silentChip;
    silentChip.chip = [](LpcIspRom& r) { r.silent = true; };
    // The server gives the chip's fingerprint an image for a running module.
    Need runningImageForTheChip;
    // The server serves chipserial1300.bird as build 1300, and setRecovery maps the default ROM's
    // device id to kSerial and that build. Recovery downloads it into the store and then rejects
    // it for its serial-number block.
    runningImageForTheChip.server = [&](UpdateServerEmulator& s) {
        s.setBuilds(kSerial, {{"1300", "1.3.0", files.path + "/chipserial1300.bird"}});
        s.setCurrentBuild(kSerial, "1300");
        s.setRecovery(LpcIspRom().deviceId, kSerial, "1300");
    };
    // Relative to the store root; the expected messages name the same folder under @STORE.
    const std::string device = "/updater/40F5849A";
    Need recordLocked = listed;
    // Creating the device folder and a record lets the held lock file be opened with O_CREAT,
    // which needs its directory to exist.
    recordLocked.store = [&](const std::string& root) {
        ASSERT_TRUE(std::filesystem::create_directories(root + device));
        ASSERT_TRUE(WriteFile(root + device + "/.settings", "CREATED_TIME=then\n"));
    };
    recordLocked.recordLocked = true;
    // With .settings as a directory, the record cannot be saved, and the expected message says the
    // module is not written.
    Need recordUnsaveable = module;
    recordUnsaveable.store = [&](const std::string& root) {
        // A directory where the record belongs: it cannot be read, so it is never replaced.
        ASSERT_TRUE(std::filesystem::create_directories(root + device + "/.settings/x"));
    };
    // The store is root's, the tool runs as another user: folder is made with mode (the
    // folders above it open to all), and file, when given, too.
    auto othersStore = [&](Need need, const std::string& folder, mode_t mode,
                           const std::string& file = "", mode_t fileMode = 0) {
        // A non-root uid, so the modes set below apply to the tool.
        need.user = 54321;
        need.store = [folder, mode, file, fileMode](const std::string& root) {
            ASSERT_TRUE(std::filesystem::create_directories(root + folder));
            // Walks up from folder, for example "/closed/updater", then "/closed", then stops on
            // "". Each level is opened to 0755 so the other user can reach the folder.
            for (std::string up = folder; !up.empty(); up = up.substr(0, up.rfind('/')))
                ASSERT_EQ(chmod((root + up).c_str(), 0755), 0);
            // The store root itself must also be enterable by the other user.
            ASSERT_EQ(chmod(root.c_str(), 0755), 0);
            if (!file.empty()) {
                // The file is written while the folder still has 0755.
                ASSERT_TRUE(WriteFile(root + folder + "/" + file, ""));
                ASSERT_EQ(chmod((root + folder + "/" + file).c_str(), fileMode), 0);
            }
            // Set last, because the loop above has just reset folder itself to 0755.
            ASSERT_EQ(chmod((root + folder).c_str(), mode), 0);
        };
        return need;
    };
    // Everything is opened by othersStore, and then /closed alone is narrowed to 0700. The tool,
    // given -i @STORE/closed, fails to enter it and reports "Permission denied" on updater.
    Need closedStore = othersStore({}, "/closed/updater", 0755);
    closedStore.store = [made = closedStore.store](const std::string& root) {
        made(root);
        ASSERT_EQ(chmod((root + "/closed").c_str(), 0700), 0);
    };

    // The shared ending of both recovery rows that reject an image carrying a serial-number block.
    const std::string kRunningImage =
        "a serial-number block marks an image for a running module, written with -U without -t "
        "RECOVER; a recovery image has none (its firmware is written as it stands)\n";
    // Appended by with after a row's own words, so most rows run against this row's store and the
    // emulated server.
    const std::vector<std::string> at = {"-i", "@STORE", "-u", "@URL"};
    auto with = [&](std::vector<std::string> words) {
        words.insert(words.end(), at.begin(), at.end());
        return words;
    };
    // Each row gives a label, the words, the expected text (after expansion), its Need, and
    // optionally a text that must not appear. An empty Need runs the tool with no module, no
    // faults and default chip state.
    const std::vector<Row> rows = {
        // Command line and store.
        {"a serial number that is no number", with({"-D", "-d", "xyz"}),
         "Invalid serial number obtained from argument [xyz]", {}},
        {"a store directory under a file", {"-I", "-i", "@FILE/x"},
         "Could not find updater directory at @FILE/x/updater\n  @FILE/x: Not a directory\n", {}},
        // Store folders and files another user owns: each reason names the path.
        {"a store folder that cannot be entered", {"-L", "-d", "40F5849A", "-i", "@STORE/closed"},
         "Could not find updater directory at @STORE/closed/updater\n"
         "  @STORE/closed/updater: Permission denied\n",
         closedStore},
        {"an updater folder that cannot be entered", with({"-L", "-d", "40F5849A"}),
         "Could not find updater directory at @STORE/updater\n"
         "  @STORE/updater: Permission denied\n",
         othersStore({}, "/updater", 0)},
        {"a device folder that cannot be made", with({"-G", "-d", "40F5849A"}),
         "Could not create directory for storing BIRD file\n  UpdaterStore: Could not create "
         "directory @STORE/updater/40F5849A: Permission denied\n",
         othersStore(listed, "/updater", 0755)},
        {"an image that cannot be written", with({"-G", "-d", "40F5849A"}),
         "Failed to write file with 3\n  @STORE/updater/40F5849A/1300.bird: Permission denied\n",
         othersStore(listed, device, 0755)},
        {"a device folder that cannot be listed", with({"-L", "-d", "40F5849A"}),
         "Could not use the store entry of device 40F5849A\n"
         "  UpdaterStore: @STORE/updater/40F5849A: Permission denied\n",
         othersStore({}, device, 0311)},
        {"a lock file another user owns", with({"-G", "-d", "40F5849A"}),
         "Failed to record the download with 3\n  Cannot use the lock "
         "[@STORE/updater/40F5849A/.settings.lock]: Permission denied\n",
         othersStore(listed, device, 0777, ".settings.lock", 0600)},
        {"a serial number beyond 32 bits", with({"-U", "-d", "140F5849A"}),
         "Invalid serial number obtained from argument [140F5849A]", {}},
        {"a router serial number beyond 32 bits", with({"-D", "-r", "1D272031D"}),
         "Invalid router serial number obtained from argument [1D272031D]", {}},
        {"a build beyond 32 bits", with({"-G", "-d", "40F5849A", "-b", "4294967296"}),
         "Invalid build number obtained from argument [4294967296]", listed},
        {"a build that is no number", with({"-G", "-d", "40F5849A", "-b", "12x"}),
         "Invalid build number obtained from argument [12x]", listed},
        {"a server URL of the file scheme",
         {"-B", "-d", "40F5849A", "-u", "file:///etc/passwd", "-i", "@STORE"},
         "Invalid server URL obtained from argument [file:///etc/passwd]", listed},
        {"a mistyped option in an update", with({"-U", "-d", "40F5849A", "-F", "@DIR/good.bird"}),
         "Unknown option [-F]\nUnexpected argument [", module},
        {"two commands of which one would run", with({"-U", "-D", "-d", "40F5849A"}),
         "Only one of -D, -U, -B and -L can be given", module},
        {"a log mask that is no number", with({"-D", "-X", "abc"}),
         "Invalid format for \"-X\" parameter, unprocessed characters [abc]", module},
        // Found and not reached: no table of modules behind it, as if there were none.
        {"discovery behind a router that refuses the connection",
         with({"-D", "-r", "40F5849A", "-t", "TCP"}),
         "Error 25 on connectFromSpec\n  connect to 127.0.0.11:", refusing, "No devices found"},
        {"a server URL of the ftp scheme",
         {"-G", "-d", "40F5849A", "-u", "ftp://127.0.0.1/cgi/u", "-i", "@STORE"},
         "Invalid server URL obtained from argument [ftp://127.0.0.1/cgi/u]", listed},
        // Dispatch checks.
        {"-N without -s", with({"-N"}), "Must specify the serial port used for connecting", {}},
        {"recovery without -s", with({"-U", "-t", "RECOVER", "-f", "@DIR/chip.bird"}),
         "Must specify the serial port used for connecting", {}},
        {"-G without -d", with({"-G"}), "-G must specify a specific device via -d", {}},
        {"-U without -d", with({"-U"}), "Must specify the specific device to be updated", {}},
        {"-B without -d", with({"-B"}), "Error must supply a serial number for the List Builds", {}},
        {"-L without -d", with({"-L"}), "Error must supply a serial number for the List Local", {}},
        // A failed command fails the run, whatever runs after it.
        {"-N fails, -G after it succeeds", with({"-N", "-s", "@LPC", "-G", "-d", "40F5849A"}),
         "Got no response from chip", silentChipThenListed},
        {"-G fails, -D after it", with({"-G", "-D", "-d", "40F5849A"}), "Server request failed",
         serverDown},
        {"-G fails, -U is not run", with({"-G", "-U", "-d", "40F5849A"}), "Download failed",
         imageFails},
        {"-G fails, -B after it", with({"-G", "-B", "-d", "40F5849A"}), "Download failed",
         imageFails},
        {"-G fails, -L after it", with({"-G", "-L", "-d", "40F5849A"}), "Download failed",
         imageFails},
        // Lists.
        {"-B, server refuses", with({"-B", "-d", "40F5849A"}), "Server request failed", serverDown},
        {"-B, list refused", with({"-B", "-d", "40F5849A"}),
         "Failed to retrieve builds for 40F5849A\n  HTTP status 500", listRefused},
        // Download.
        {"download, server refuses", with({"-G", "-d", "40F5849A"}), "Server request failed",
         serverDown},
        {"download, build not listed", with({"-G", "-d", "40F5849A", "-b", "999"}),
         "No valid build 999", listed},
        {"download, image refused", with({"-G", "-d", "40F5849A"}), "Download failed", imageFails},
        {"download, record lock held by another run", with({"-G", "-d", "40F5849A"}),
         "Failed to record the download with 18\n  Timed out after 10 s waiting for the lock [",
         recordLocked},
        // Fingerprint.
        {"fingerprint, no chip", with({"-N", "-s", "@LPC"}),
         "Got no response from chip\n  no LPC boot ROM answered the synchronisation on @LPC at "
         "115200 baud within ",
         silentChip},
        {"fingerprint, no such serial port", with({"-N", "-s", "@DIR/ttyNONE"}),
         "Got no response from chip\n  @DIR/ttyNONE: " + std::string(strerror(ENOENT)) + "\n",
         {}},
        {"fingerprint, a file that is no serial port", with({"-N", "-s", "@FILE"}),
         "Got no response from chip\n  @FILE is not a serial port: "
             + std::string(strerror(ENOTTY)) + "\n",
         {}},
        // Update, before the module.
        {"update, no build anywhere", with({"-U", "-d", "40F5849A"}),
         "Could not find valid build for this device.\n  Could not ask the update server for the "
         "current build: HTTP status 500\n",
         serverDown},
        {"update, no build anywhere, server refuses the connection",
         {"-U", "-d", "40F5849A", "-i", "@STORE", "-u", "http://127.0.0.1:1/cgi/u"},
         "Could not find valid build for this device.\n  Could not ask the update server for the "
         "current build: Failed to connect to 127.0.0.1 port 1 after ",
         {}},
        {"update, the server's current build not stored", with({"-U", "-d", "40F5849A"}),
         "Could not find valid build for this device.\n  Build 1300, the server's current build, "
         "is not in the store at @STORE/updater/40F5849A: -G -d 40F5849A -b 1300 fetches it\n",
         listed},
        {"update, image not stored", with({"-U", "-d", "40F5849A", "-b", "1234"}),
         "Failed to load bird file\n  Build 1234 is not in the store at @STORE/updater/40F5849A: "
         "-G -d 40F5849A -b 1234 fetches it\n",
         {}},
        {"update, image without firmware",
         with({"-U", "-d", "40F5849A", "-f", "@DIR/loaderonly.bird"}),
         "Failed to load bird file\n  @DIR/loaderonly.bird: no firmware block\n", {}},
        {"update, image missing", with({"-U", "-d", "40F5849A", "-f", "@DIR/none.bird"}),
         "Failed to load bird file\n  @DIR/none.bird: No such file or directory\n", {}},
        {"update, image a folder", with({"-U", "-d", "40F5849A", "-f", "@DIR/folder.bird"}),
         "Failed to load bird file\n  @DIR/folder.bird: Is a directory\n", {}},
        {"update, image unreadable", with({"-U", "-d", "40F5849A", "-f", "@STORE/updater/x.bird"}),
         "Failed to load bird file\n  @STORE/updater/x.bird: Permission denied\n",
         othersStore({}, "/updater", 0777, "x.bird", 0)},
        {"update, image empty", with({"-U", "-d", "40F5849A", "-f", "@DIR/empty.bird"}),
         "Failed to load bird file\n  @DIR/empty.bird: the file is empty\n", {}},
        {"update, image no BIRD file", with({"-U", "-d", "40F5849A", "-f", "@FILE"}),
         "Failed to load bird file\n  @FILE: not a BIRD file\n", {}},
        {"update, image cut short", with({"-U", "-d", "40F5849A", "-f", "@DIR/cut.bird"}),
         "Failed to load bird file\n  @DIR/cut.bird: cut short in block 3\n", {}},
        {"update, image fails its check", with({"-U", "-d", "40F5849A", "-f", "@DIR/damaged.bird"}),
         "Failed to load bird file\n  @DIR/damaged.bird: its compressed data is damaged "
         "(incorrect data check)\n",
         {}},
        {"update, serial number cannot be patched",
         with({"-U", "-d", "40F5849A", "-f", "@DIR/unpatchable.bird"}),
         "Unable to modify serial number in bird\n  @DIR/unpatchable.bird: its serial-number block "
         "places the serial number at 0x00000100 and 0x00000200, in none of its firmware blocks\n",
         {}},
        {"update, serial number has no place",
         with({"-U", "-d", "40F5849A", "-f", "@DIR/placeless.bird"}),
         "Unable to modify serial number in bird\n  @DIR/placeless.bird: its serial-number block "
         "names no place for the serial number\n",
         {}},
        {"update, no module", with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "Failed to connect to module [40F5849A]\n"
         "  no device under this serial number on USB or TCP/IP\n", {}},
        {"update, the module refuses the connection",
         with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "Failed to connect to module [40F5849A]\n  found on TCP/IP but could not connect: "
         "connect to 127.0.0.11:", refusing},
        {"update, nothing behind the router",
         with({"-U", "-d", "51A2B3C4", "-r", "0BADF00D", "-f", "@DIR/good.bird"}),
         "Unable to find modules on Network", {}},
        // Update, at the module.
        {"update, image for another model", with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "Connected device model and Bird file model do not match [Kaltrin] (0)\n"
         "  the module is a Kaltrin (model 5); the file is for a Dorvel\n"
         "Birdfile failed validation\n", otherModel},
        // A module that does not answer is not taken for one the file does not fit.
        {"update, the module's model unread", with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "Module 40F5849A did not answer the read of its model [18, aErrTimeout]\n", modelUnread,
         "Birdfile failed validation"},
        {"update, the module's serial number unread",
         with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "Module 40F5849A did not answer the read of its serial number [18, aErrTimeout]\n",
         serialUnread, "Birdfile failed validation"},
        {"update, blocks refused", with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "Firmware update failed [29, aErrInvalidOption]", refusesBlocks},
        {"update, transfer could not be recorded",
         with({"-U", "-d", "40F5849A", "-f", "@DIR/good.bird"}),
         "The update cannot be recorded in @STORE/updater/40F5849A: the module is not "
         "written\n  @STORE/updater/40F5849A/.settings: Is a directory\n",
         recordUnsaveable},
        // Recovery.
        {"recovery, no chip", with({"-U", "-t", "RECOVER", "-s", "@LPC", "-f", "@DIR/chip.bird"}),
         "Could not get Device Identifier\n  no LPC boot ROM answered the synchronisation on @LPC "
         "at 115200 baud within ",
         silentChip},
        {"recovery, no such serial port",
         with({"-U", "-t", "RECOVER", "-s", "@DIR/ttyNONE", "-f", "@DIR/chip.bird"}),
         "Could not get Device Identifier\n  @DIR/ttyNONE: " + std::string(strerror(ENOENT))
             + "\n", {}},
        {"recovery, server does not know the chip", with({"-U", "-t", "RECOVER", "-s", "@LPC"}),
         "Failed to retrieve recovery information", {}},
        {"recovery, image with a serial block",
         with({"-U", "-t", "RECOVER", "-s", "@LPC", "-f", "@DIR/chipserial.bird"}),
         "Updater does not support offline recovery\n  @DIR/chipserial.bird: " + kRunningImage, {}},
        {"recovery, the server's image has a serial block",
         with({"-U", "-t", "RECOVER", "-s", "@LPC"}),
         "Updater does not support offline recovery\n  @STORE/updater/40F5849A/1300.bird: "
             + kRunningImage,
         runningImageForTheChip},
        {"recovery, erase refused",
         with({"-U", "-t", "RECOVER", "-s", "@LPC", "-f", "@DIR/chip.bird"}),
         "Recovery failed: erase [11, BUSY]", eraseRefused},
    };

    // One server for all rows; the three calls below reset its state, so a fault or build list
    // from one row never reaches the next.
    ASSERT_TRUE(server.start());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        server.clearFaults();
        server.setBuilds(kSerial, {});
        server.setCurrentBuild(kSerial, "");
        if (row.need.server)
            row.need.server(server);
        // Resets the ROM to a default LpcIspRom while holding the emulator's lock, then applies
        // the row's knobs.
        lpc.locked([&](LpcIspRom& r) {
            r = LpcIspRom();
            if (row.need.chip)
                row.need.chip(r);
        });
        // Owned per iteration, so the module from one row is destroyed before the next row starts.
        std::unique_ptr<UpgradeModule> emu;
        if (row.need.module) {
            UpgradeModuleConfig cfg;
            cfg.identity.serialNumber = kSerial;
            // Matches the "Dorvel" model in the images; otherModel changes it to 5.
            cfg.identity.model = 4;  // "Dorvel", as the images say
            cfg.identity.address = 2;
            if (row.need.configure)
                row.need.configure(cfg);
            emu.reset(new UpgradeModule(cfg));
            std::string why;
            // A module that fails to start stops the whole test with its reason, since the row
            // could not show anything.
            ASSERT_TRUE(emu->start(&why)) << why;
        }
        // Each row gets an empty store of its own, so files downloaded by earlier rows are not
        // found.
        TempDir store;
        if (row.need.store)
            row.need.store(store.path);
        int lock = -1;
        // The lock is taken before the run starts and held throughout, so the tool waits for it
        // and times out.
        if (row.need.recordLocked) {
            lock = open((store.path + device + "/.settings.lock").c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(lock, 0);
            ASSERT_EQ(flock(lock, LOCK_EX), 0);
        }
        std::vector<std::string> words;
        for (const std::string& w : row.words)
            words.push_back(expand(w, store));
        // Traces the expanded command line, so a failing row shows exactly what ran.
        SCOPED_TRACE(Join(words));
        ChildSetup setup;
        setup.uid = row.need.user;
        Result r = RunUpdater(words, 60000, setup);
        // Released only after the run, which is what makes the tool's wait time out.
        if (lock >= 0)
            close(lock);
        // Expanded against the same store, so expected paths such as @STORE/updater/40F5849A match
        // the run.
        sExpectSaysWhy(r, expand(row.says, store));
        // The check is skipped for rows whose never is empty.
        if (!row.never.empty()) {
            EXPECT_EQ(r.err.find(row.never), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find(row.never), std::string::npos) << r.out;
        }
    }
}

// A user without a password entry or HOME has no home directory for the store. A case of its
// own, not a row: only root can run the tool as a user the system does not know, and the run
// needs no network, module or boot ROM.
TEST(FailureLinesNoHome, NoHomeDirectoryForTheStore)
{
    // Only root can switch the child to a uid with no password entry.
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to run the tool as a user without a password entry");
    ChildSetup setup;
    setup.uid = sUserWithoutEntry();
    // 0 means the scan found no free uid.
    ASSERT_NE(setup.uid, 0u);
    setup.replaceHome = true;  // and no HOME
    const std::vector<std::string> words = {"-I"};
    SCOPED_TRACE(Join(words));
    // -I alone needs only the store, so no network, module or boot ROM is involved.
    sExpectSaysWhy(RunUpdater(words, 60000, setup), "Could not find the home directory");
}
