// The pieces of the updater's operations that choose: which build an update writes when none
// is named, which transport a direct connection and a search use, and how an LPC recovery cuts
// the firmware into RAM writes and flash copies. The end-to-end runs reach these only through
// whole operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdBuilder.h"
#include "NXPSerial.h"
#include "Parameters.h"
#include "ScratchDir.h"
#include "Updater.h"
#include "UpdaterRecovery.h"
#include "UpdaterStore.h"
#include "dispatch.h"

namespace {

const unsigned int kSerial = 0x40F5849A;

class LineDisplay : public UpdaterDisplayInterface {
public:
    void display_progress(bool) override {}
    void update_progress(double, char const*) override {}
    void update_spinner(bool, char const*) override {}
    void info_message(char const* text) override { lines.push_back(std::string("I ") + text); }
    void error_message(char const* text) override { lines.push_back(std::string("E ") + text); }
    std::vector<std::string> lines;
};

const char* kNewFirmware =
    "I New firmware is available.  Updater will proceed if valid firmware is found locally.";

// One device entry: download and transfer keys as given ("" leaves the key out), and the
// image 1300.bird when stored is set.
struct BuildCase {
    const char* name;
    unsigned int serverBuild;
    bool stored;
    const char* download;
    const char* transfer;
    unsigned int chosen;
    std::vector<std::string> lines;
    // Keys present after the choice: a read of a missing key adds it, and the entry is saved.
    bool hasDownloadKey;
    bool hasTransferKey;
    // Why the server could not be asked for its build (null: it answered).
    const char* serverFailure = nullptr;
    // 1300.bird is there but no image.
    bool damaged = false;
};

TEST(UpdateBuildChoice, ServerBuildThenLatestDownloadThenLatestTransfer)
{
    const std::vector<BuildCase> cases = {
        {"server build stored", 1300, true, "1200", "1100", 1300, {}, true, true},
        {"server build stored, no keys", 1300, true, "", "", 1300, {}, false, false},
        {"server build missing: download", 1300, false, "1200", "1100", 1200,
         {kNewFirmware, "I Updating with the Latest Download"}, true, true},
        {"no server build: download", 0, false, "1200", "", 1200,
         {"I Updating with the Latest Download"}, true, false},
        {"no server build: transfer", 0, true, "", "1100", 1100,
         {"I Updating with the Latest Transfer"}, true, true},
        {"download key empty: transfer", 0, false, "", "1100.bird", 1100,
         {"I Updating with the Latest Transfer"}, true, true},
        {"download of a build above 2^31", 0, false, "3000000000.bird", "1100.bird",
         3000000000u, {"I Updating with the Latest Download"}, true, true},
        {"nothing", 0, false, "", "", 0,
         {"E Could not find valid build for this device."}, true, true},
        // The line under the error says why the server's build was not taken ("@": the
        // device's folder).
        {"server build missing, nothing", 1300, false, "", "", 0,
         {kNewFirmware, "E Could not find valid build for this device.",
          "E   Build 1300, the server's current build, is not in the store at @: -G -d 40F5849A "
          "-b 1300 fetches it"},
         true, true},
        {"server build no image, nothing", 1300, false, "", "", 0,
         {kNewFirmware, "E Could not find valid build for this device.",
          "E   @/1300.bird: not a BIRD file"},
         true, true, nullptr, true},
        // The server could not be asked: the stored build is used, and the run says so.
        {"server not asked: download", 0, true, "1200", "", 1200,
         {"E Could not ask the update server for the current build: refused; using the latest "
          "download, build 1200",
          "I Updating with the Latest Download"},
         true, false, "refused"},
        {"server not asked: transfer", 0, false, "", "1100", 1100,
         {"E Could not ask the update server for the current build: refused; using the latest "
          "transfer, build 1100",
          "I Updating with the Latest Transfer"},
         true, true, "refused"},
        {"server not asked, nothing", 0, false, "", "", 0,
         {"E Could not find valid build for this device.",
          "E   Could not ask the update server for the current build: refused"},
         true, true, "refused"},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("qc_choice");
        ASSERT_FALSE(dir.path.empty());
        UpdaterStore store(dir.path.c_str());
        UpdaterStoreItem item = store.AddDevice(kSerial);
        if (c.stored) {
            BirdBuilder b;
            b.firmware(0x1000, BirdBuilder::Random(300, 3));
            ASSERT_TRUE(b.writeTo(item.path + "/" + item.name + "/1300.bird"));
        }
        if (c.damaged) {
            FILE* f = fopen((item.path + "/" + item.name + "/1300.bird").c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("no image", f);
            fclose(f);
        }
        if (*c.download) {
            ASSERT_TRUE(item.attributes.Add("LATEST_DOWNLOAD", c.download));
        }
        if (*c.transfer) {
            ASSERT_TRUE(item.attributes.Add("LATEST_TRANSFER", c.transfer));
        }
        LineDisplay display;
        aReason failure;
        aReason_Clear(&failure);
        if (c.serverFailure)
            aReason_Set(&failure, aErrConnection, "%s", c.serverFailure);
        EXPECT_EQ(_choose_update_build(display, store, item, kSerial, c.serverBuild, &failure),
                  c.chosen);
        std::vector<std::string> lines = c.lines;
        for (std::string& line : lines) {
            const size_t at = line.find('@');
            if (at != std::string::npos)
                line.replace(at, 1, item.path + "/" + item.name);
        }
        EXPECT_EQ(display.lines, lines);
        EXPECT_EQ(item.attributes["LATEST_DOWNLOAD"] != nullptr, c.hasDownloadKey);
        EXPECT_EQ(item.attributes["LATEST_TRANSFER"] != nullptr, c.hasTransferKey);
    }
}

// -f names the image and wins over the build; without it the build is read from the device's
// store entry, and a build the entry lacks is no image when no download is allowed.
TEST(UpdateImageChoice, NamedFileOverStoredBuild)
{
    ScratchDir dir("qc_choice");
    ASSERT_FALSE(dir.path.empty());
    UpdaterStore store(dir.path.c_str());
    UpdaterStoreItem item = store.AddDevice(kSerial);
    BirdBuilder stored, named;
    stored.firmware(0x1000, BirdBuilder::Random(300, 3));
    named.firmware(0x2000, BirdBuilder::Random(200, 4));
    const std::string storedPath = item.path + "/" + item.name + "/1300.bird";
    const std::string namedPath = dir.path + "/named.bird";
    ASSERT_TRUE(stored.writeTo(storedPath));
    ASSERT_TRUE(named.writeTo(namedPath));

    LineDisplay display;
    // No server is asked for any of these: the port is one nothing listens on.
    Updater updater("http://127.0.0.1:9", dir.path.c_str(), display);
    BirdFile image = updater.load_bird("Updating", namedPath, kSerial, 1300, false);
    EXPECT_EQ(image.path, namedPath);
    ASSERT_EQ(image.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE).size(), 1u);
    EXPECT_EQ(image.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)[0].address, 0x2000u);

    image = updater.load_bird("Updating", "", kSerial, 1300, false);
    ASSERT_EQ(image.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE).size(), 1u);
    EXPECT_EQ(image.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)[0].address, 0x1000u);

    aReason why;
    EXPECT_THROW(updater.load_bird("Updating", "", kSerial, 1400, false, &why), std::runtime_error);
    EXPECT_EQ(why.code, aErrNotFound);
    EXPECT_EQ(why.text, "Build 1400 is not in the store at " + item.path + "/" + item.name +
                            ": -G -d 40F5849A -b 1400 fetches it");
    EXPECT_EQ(display.lines, (std::vector<std::string>{
                                 "I Updating from Birdfile: " + namedPath,
                                 "I Updating firmware with build: 1300",
                                 "I Updating firmware with build: 1400",
                             }));
}

// Each row also says what the lookup found, as the line under "Failed to connect to module"
// shows it: the reasons of the last attempt's tries.
TEST(DirectConnection, TcpIpOnlyWhenUsbFindsNothingAndAgainUntilConnected)
{
    const aErr none = aErrNone, lost = aErrNotFound;
    struct Answer {
        aErr err;
        const char* said = "";  // the try's reason
        aErr code = aErrNone;   // the reason's code; aErrNone: err
        Answer(aErr e) : err(e) {}
        Answer(aErr e, const char* s, aErr c = aErrNone) : err(e), said(s), code(c) {}
    };
    const Answer denied(lost, "libusb_open: Access denied (insufficient permissions)",
                        aErrPermission);
    const char* const nowhere = "no device under this serial number on USB or TCP/IP";
    const Answer refused(aErrConnection, "connect to 10.1.2.3:9000: Connection refused");
    const Answer unsynced(aErrConnection, "the module did not answer the link's sync (aErrNotReady)");
    const Answer claimed(aErrConnection, "libusb_claim_interface: Resource busy", aErrBusy);
    const Answer searchKept(lost,
                            "UDP port 9889, on which modules answer the search, stayed held by "
                            "pid 4242 of user root for 10.0 s",
                            aErrBusy);
    struct Case {
        std::vector<Answer> answers;  // of the calls in turn (then: not found, nothing said)
        std::vector<linkType> tried;
        aErr result;
        std::string found;  // what the lookup says it found
    };
    const std::vector<Case> cases = {
        {{none}, {USB}, aErrNone, ""},
        {{lost, none}, {USB, TCPIP}, aErrNone, ""},
        // Found and not connected (a module restarting, say): looked for again like one not
        // found, and the last try's reason is the one said.
        {{lost, refused, lost, refused, lost, refused},
         {USB, TCPIP, USB, TCPIP, USB, TCPIP},
         aErrConnection,
         "found on TCP/IP but could not connect: connect to 10.1.2.3:9000: Connection refused"},
        {{lost, refused, lost, none}, {USB, TCPIP, USB, TCPIP}, aErrNone, ""},
        {{unsynced, unsynced, unsynced},
         {USB, USB, USB},
         aErrConnection,
         "found on USB but could not connect: the module did not answer the link's sync "
         "(aErrNotReady)"},
        {{claimed, claimed, claimed},
         {USB, USB, USB},
         aErrConnection,
         "found on USB but another program holds it (libusb_claim_interface: Resource busy)"},
        {{aErrBusy, aErrBusy, aErrBusy},
         {USB, USB, USB},
         aErrBusy,
         "found on USB but another program holds it (aErrBusy)"},
        // The last try decides: the module found at first is not there any more.
        {{claimed}, {USB, USB, TCPIP, USB, TCPIP}, aErrNotFound, nowhere},
        // Cloned boards stay cloned: asked once.
        {{{aErrDuplicate, "2 devices answer under serial number 40F5849A"}},
         {USB},
         aErrDuplicate,
         "found on USB but could not connect: 2 devices answer under serial number 40F5849A"},
        // No network search could be made: said as such, and not tried again (the port was
        // held through the search's whole wait, which another try would wait again).
        {{lost, searchKept, lost, none},
         {USB, TCPIP},
         aErrNotFound,
         std::string("no device under this serial number on USB, and the network search could "
                     "not be made: ") +
             searchKept.said},
        // Found by neither: both are searched again, three times in all.
        {{lost, lost, none}, {USB, TCPIP, USB}, aErrNone, ""},
        {{lost, lost, lost, lost, lost, none}, {USB, TCPIP, USB, TCPIP, USB, TCPIP}, aErrNone, ""},
        {{lost, lost, lost, aErrTimeout},
         {USB, TCPIP, USB, TCPIP, USB, TCPIP},
         aErrNotFound,
         nowhere},
        {{}, {USB, TCPIP, USB, TCPIP, USB, TCPIP}, aErrNotFound, nowhere},
        // A device of the family the USB search could not open may be the module.
        {{denied, lost, denied, lost, denied, lost},
         {USB, TCPIP, USB, TCPIP, USB, TCPIP},
         aErrNotFound,
         denied.said},
        // Only the last attempt counts: the device is not there any more.
        {{denied, lost}, {USB, TCPIP, USB, TCPIP, USB, TCPIP}, aErrNotFound, nowhere},
    };
    for (const Case& c : cases) {
        std::vector<linkType> tried;
        aReason found;
        aReason_Set(&found, aErrUnknown, "left from before");
        auto t0 = std::chrono::steady_clock::now();
        aErr err = _connect_direct(
            [&](linkType type, aReason* why) {
                tried.push_back(type);
                const Answer a =
                    tried.size() <= c.answers.size() ? c.answers[tried.size() - 1] : Answer(lost);
                aReason_Set(why, a.code != aErrNone ? a.code : a.err, "%s", a.said);
                return a.err;
            },
            3, 50, &found);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        SCOPED_TRACE(::testing::PrintToString(tried) + " " + c.found);
        EXPECT_EQ(tried, c.tried);
        EXPECT_EQ(err, c.result);
        EXPECT_EQ(std::string(found.text), c.found);
        EXPECT_EQ(found.code == aErrNone, c.result == aErrNone);
        // The pause comes between the searches only.
        const long searches = (long)(tried.size() + 1) / 2;
        EXPECT_GE(ms, 50 * (searches - 1));
    }
}

TEST(DiscoverTransport, NamedTransportElseUsbDirectlyOrBothBehindARouter)
{
    struct Case {
        bool given;
        uint32_t transport;
        unsigned int router;
        linkType type;
    };
    const std::vector<Case> cases = {
        {false, TRANSPORT_USB, 0, USB},
        {false, TRANSPORT_USB, 0x1234, (linkType)0},
        {true, TRANSPORT_USB, 0, USB},
        {true, TRANSPORT_TCPIP, 0, TCPIP},
        {true, TRANSPORT_TCPIP, 0x1234, TCPIP},
        {true, TRANSPORT_USB, 0x1234, USB},
        {true, TRANSPORT_RECOVER, 0, USB},
        {true, TRANSPORT_RECOVER, 0x1234, (linkType)0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_discover_transport(c.given, c.transport, c.router), c.type)
            << "given " << c.given << " transport " << c.transport << " router " << c.router;
}

// Firmware blocks as the recovery finds them: the 4-byte address, then len payload bytes.
class LpcPlan : public ::testing::Test {
protected:
    void block(unsigned int address, unsigned int len)
    {
        std::vector<unsigned char> bytes(4 + len, 0x5A);
        storage.push_back(bytes);
        blocks.push_back({1, 0, (uint32_t)(4 + len), address, nullptr});
    }
    bool plan(std::vector<LpcChunk>& chunks, unsigned int& programmed)
    {
        for (size_t k = 0; k < blocks.size(); k++)
            blocks[k].data = storage[k].data();
        return _plan_lpc(display, blocks, chunks, programmed);
    }
    std::vector<std::vector<unsigned char>> storage;
    std::vector<BirdBlock> blocks;
    LineDisplay display;
};

const unsigned int kRam = NXPSerialClass::WRITE_ADDRESS;

TEST_F(LpcPlan, FullChunksGoAsOneCopyAndTheTailOnlyToItsLastPage)
{
    block(0x0000, 4096 * 2 + 1300);  // two full chunks and a tail of 1300 (staged 1536)
    block(0x4000, 256);              // exactly one page
    block(0, 4);                     // the end marker
    block(0x8000, 100);              // after the marker: not programmed
    std::vector<LpcChunk> chunks;
    unsigned int programmed = 0;
    ASSERT_TRUE(plan(chunks, programmed));
    EXPECT_TRUE(display.lines.empty());
    EXPECT_EQ(programmed, 2u);
    ASSERT_EQ(chunks.size(), 4u);

    struct Want {
        unsigned int block, offset, length, staged;
        std::vector<std::vector<unsigned int>> copies;  // flash, ram, count
    };
    const std::vector<Want> want = {
        {0, 0, 4096, 4096, {{0x0000, kRam, 4096}}},
        {0, 4096, 4096, 4096, {{0x1000, kRam, 4096}}},
        {0, 8192, 1300, 1536, {{0x2000, kRam, 1024}, {0x2400, kRam + 1024, 512}}},
        {1, 0, 256, 256, {{0x4000, kRam, 256}}},
    };
    for (size_t k = 0; k < want.size(); k++) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        EXPECT_EQ(chunks[k].block, want[k].block);
        EXPECT_EQ(chunks[k].offset, want[k].offset);
        EXPECT_EQ(chunks[k].length, want[k].length);
        EXPECT_EQ(chunks[k].staged, want[k].staged);
        ASSERT_EQ(chunks[k].copies.size(), want[k].copies.size());
        for (size_t c = 0; c < want[k].copies.size(); c++) {
            EXPECT_EQ(chunks[k].copies[c].flash, want[k].copies[c][0]);
            EXPECT_EQ(chunks[k].copies[c].ram, want[k].copies[c][1]);
            EXPECT_EQ(chunks[k].copies[c].count, want[k].copies[c][2]);
        }
    }
}

TEST_F(LpcPlan, TailCopiesCoverEveryStagedPageOnce)
{
    // 1024 + 512 + 256 for 7 pages; 3 x 1024 + 512 + 256 for a tail of 3800 bytes.
    for (unsigned int len : {5u, 255u, 257u, 1792u, 3800u, 4095u}) {
        SCOPED_TRACE(len);
        blocks.clear();
        storage.clear();
        block(0x10000, len);
        std::vector<LpcChunk> chunks;
        unsigned int programmed = 0;
        ASSERT_TRUE(plan(chunks, programmed));
        ASSERT_EQ(chunks.size(), 1u);
        unsigned int staged = (len + 255) / 256 * 256;
        EXPECT_EQ(chunks[0].staged, staged);
        unsigned int next = 0x10000;
        for (const LpcCopy& copy : chunks[0].copies) {
            EXPECT_EQ(copy.flash, next);
            EXPECT_EQ(copy.ram, kRam + (next - 0x10000));
            EXPECT_TRUE(copy.count == 1024 || copy.count == 512 || copy.count == 256);
            next += copy.count;
        }
        EXPECT_EQ(next, 0x10000 + staged);
    }
}

TEST_F(LpcPlan, ImagesTheChipCannotTakeAreRefusedBeforeAnythingIsPlanned)
{
    struct Case {
        const char* name;
        std::vector<std::pair<unsigned int, unsigned int>> blocks;  // address, payload length
        const char* line;
    };
    const std::vector<Case> cases = {
        {"no data", {{0x0000, 3}}, "E Firmware block 1 has no data to program (7 bytes)"},
        {"unaligned", {{0x0000, 256}, {0x1080, 256}},
         "E Firmware block 2 (256 bytes at 0x00001080) does not fit the chip's flash"},
        {"past the flash", {{0x80000, 256}},
         "E Firmware block 1 (256 bytes at 0x00080000) does not fit the chip's flash"},
        {"runs off the end", {{0x7FF00, 512}},
         "E Firmware block 1 (512 bytes at 0x0007FF00) does not fit the chip's flash"},
        // The first block's padded last page is the one the second starts in.
        {"overlap by padding", {{0x0000, 300}, {0x0100, 256}},
         "E Firmware block 2 (at 0x00000100) overlaps another block"},
        {"only the end marker", {{0, 4}}, "E The image holds no firmware to program"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        blocks.clear();
        storage.clear();
        display.lines.clear();
        for (const auto& b : c.blocks)
            block(b.first, b.second);
        std::vector<LpcChunk> chunks;
        unsigned int programmed = 0;
        EXPECT_FALSE(plan(chunks, programmed));
        EXPECT_EQ(display.lines, std::vector<std::string>{c.line});
    }
}

}  // namespace
