// -G on the real binary against the update-server emulator: the lines, the requests in their
// order and form, the stored image and attribute keys, the exit status; and every server or
// store fault giving its error line, exit 1 and a store left exactly as it was; over https,
// the server's certificate checked.
#include "e2e_ops_support.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "AtomicFile.h"
#include "BirdBuilder.h"
#include "SelfSignedCert.h"
#include "aError.h"
#include "base64.h"
#include "update_server/TlsFront.h"
#include "update_server/UpdateServerEmulator.h"
#include "SkipOrFail.h"

using namespace opstest;
using Fault = UpdateServerEmulator::Fault;

namespace {


std::string sBird(const std::string& build, const std::string& fw)
{
    return "bld=" + build + "&fw=" + fw + "&no_cal=false&op=bird&sn=40F5849A&";
}

std::string sImage(const std::string& build, const std::string& version, uint32_t seed)
{
    BirdBuilder b;
    b.loader(0x20000000, BirdBuilder::Random(300, seed))
        .firmware(0x1000, BirdBuilder::Random(2000, seed + 1), 1)
        .serialInfo(0x1000, 0x1010)
        .descriptor(build, version, "40F5849A", "USBHub3p");
    BirdBuilder::Bytes bytes = b.image();
    return std::string(bytes.begin(), bytes.end());
}

std::string sBase64(const std::string& bytes)
{
    unsigned long n = 0;
    char* text = base64_encode(bytes.data(), bytes.size(), &n);
    std::string out(text ? text : "", n);
    free(text);
    return out;
}

const std::string kLatestPreamble = kVersion
    + "Retrieving firmware for device with serial number 40F5849A\n"
      "No build specified\n"
      "Using Latest build\n";

std::string sValidated(const std::string& build)
{
    return "Retrieving build " + build + "\nValidating build " + build + " with server\nBuild "
        + build + " is valid\n";
}

class Download : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(files.path.empty());
        images["1200"] = sImage("1200", "1.2.0", 10);
        images["1300"] = sImage("1300", "1.3.0", 20);
        for (auto& entry : images)
            ASSERT_TRUE(WriteFile(files.path + "/" + entry.first + ".bird", entry.second));
        configure();
        ASSERT_TRUE(server.start());
    }

    void configure()
    {
        server.clearFaults();
        server.setLineEnd("\n");
        server.setBuilds(kSerial, {{"1200", "1.2.0", files.path + "/1200.bird"},
                                   {"1300", "1.3.0", files.path + "/1300.bird"}});
        server.setCurrentBuild(kSerial, "1300");
        server.clearQueries();
    }

    // The two builds, the current one (1300) with this version text.
    std::vector<UpdateServerEmulator::Build> servedAs(const std::string& version) const
    {
        return {{"1200", "1.2.0", files.path + "/1200.bird"},
                {"1300", version, files.path + "/1300.bird"}};
    }

    // The updater with words, the server and store arguments added.
    Result run(const TempDir& store, std::vector<std::string> words)
    {
        words.insert(words.end(), {"-u", server.url(), "-i", store.path});
        return RunUpdater(words);
    }

    static std::string deviceDir(const TempDir& store) { return store.path + "/updater/40F5849A"; }

    // A store that already holds an older image of build 1300 and a recorded download.
    static void prepare(const TempDir& store)
    {
        std::string dir = deviceDir(store);
        ASSERT_TRUE(std::filesystem::create_directories(dir));
        ASSERT_TRUE(WriteFile(dir + "/1300.bird", sImage("1300", "1.3.0", 99)));
        ASSERT_TRUE(WriteFile(dir + "/.settings",
                              "CREATED_TIME=Mon Dec  7 10:00:00 2026\n"
                              "LAST_DOWNLOAD_DATE=Mon Dec  7 10:00:00 2026\n"
                              "LATEST_DOWNLOAD=1200.bird\n"
                              "UPDATED_TIME=Mon Dec  7 10:00:00 2026\n"));
        ASSERT_TRUE(WriteFile(dir + "/1200.bird", sImage("1200", "1.2.0", 98)));
    }

    // After a successful download of build: the stored file is the served image and the two
    // keys name it and a ctime date.
    void expectStored(const TempDir& store, const std::string& build)
    {
        std::string stored;
        ASSERT_TRUE(ReadFile(deviceDir(store) + "/" + build + ".bird", &stored));
        EXPECT_TRUE(stored == images[build]) << "stored image differs from the served one";
        auto keys = ReadAttributes(deviceDir(store) + "/.settings");
        EXPECT_EQ(keys["LATEST_DOWNLOAD"], build + ".bird");
        static const std::regex ctimeText(
            "(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} "
            "[0-9]{4}");
        EXPECT_TRUE(std::regex_match(keys["LAST_DOWNLOAD_DATE"], ctimeText))
            << keys["LAST_DOWNLOAD_DATE"];
        EXPECT_NE(keys["LAST_DOWNLOAD_DATE"], "Mon Dec  7 10:00:00 2026");
        // No probe or temporary file is left behind (the lock file of the record stays).
        for (auto& entry : std::filesystem::directory_iterator(deviceDir(store))) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == ".settings" || name == ".settings.lock" || name == "1200.bird" ||
                        name == "1300.bird")
                << name;
        }
    }

    TempDir files;
    UpdateServerEmulator server;
    std::map<std::string, std::string> images;
};

struct Case {
    const char* what;
    std::vector<std::string> words;           // -u and -i are added
    std::function<void(UpdateServerEmulator&)> setup;
    std::string out;
    std::string err;                          // "@URL" stands for the server's base URL
    int status;
    std::vector<std::string> queries;
    std::string stored;                       // build stored on success, "" on failure
};

}  // namespace

TEST_F(Download, LatestGivenAndOverriddenBuilds)
{
    const std::vector<Case> cases = {
        {"latest", {"-G", "-d", "40F5849A"}, nullptr, kLatestPreamble + sValidated("1300"), "", 0,
         {kHi, kQu, kBuilds, sBird("1300", "1.3.0")}, "1300"},
        {"build 0 is the latest", {"-G", "-d", "40F5849A", "-b", "0"}, nullptr,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 0\n" + sValidated("1300"),
         "", 0, {kHi, kQu, kBuilds, sBird("1300", "1.3.0")}, "1300"},
        // The device's current version goes with the request of an older build.
        {"given build", {"-G", "-d", "40F5849A", "-b", "1200"}, nullptr,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 1200\n" + sValidated("1200"),
         "", 0, {kHi, kQu, kBuilds, sBird("1200", "1.3.0")}, "1200"},
        {"override skips the list", {"-G", "-d", "40F5849A", "-b", "1200", "-OVERRIDE"}, nullptr,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 1200\nRetrieving build 1200\n"
                    "Override specified, skipping validation of build 1200\n",
         "", 0, {kHi, kQu, sBird("1200", "1.3.0")}, "1200"},
        {"CR LF replies", {"-G", "-d", "40F5849A"},
         [](UpdateServerEmulator& s) { s.setLineEnd("\r\n"); },
         kLatestPreamble + sValidated("1300"), "", 0, {kHi, kQu, kBuilds, sBird("1300", "1.3.0")},
         "1300"},
        {"slow image", {"-G", "-d", "40F5849A"},
         [](UpdateServerEmulator& s) { s.setFault("bird", Fault::Delay, 400); },
         kLatestPreamble + sValidated("1300"), "", 0, {kHi, kQu, kBuilds, sBird("1300", "1.3.0")},
         "1300"},
        {"unlisted build", {"-G", "-d", "40F5849A", "-b", "999"}, nullptr,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 999\nRetrieving build 999\n"
                    "Validating build 999 with server\n",
         "No valid build 999\n", 1, {kHi, kQu, kBuilds}, ""},
        {"unlisted build, override", {"-G", "-d", "40F5849A", "-b", "999", "-OVERRIDE"}, nullptr,
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 999\nRetrieving build 999\n"
                    "Override specified, skipping validation of build 999\n",
         "Download failed\n  the server answered \"error no such build\"\n"
         "Failed to retrieve a valid BIRD file\n",
         1, {kHi, kQu, sBird("999", "1.3.0")}, ""},
        // The device's version text goes into the image request escaped: unescaped, a blank
        // makes the URL unusable, '#' cuts the query and '&' adds a key of its own.
        {"version with a blank", {"-G", "-d", "40F5849A"},
         [this](UpdateServerEmulator& s) { s.setBuilds(kSerial, servedAs("1.3.0 beta")); },
         kLatestPreamble + sValidated("1300"), "", 0,
         {kHi, kQu, kBuilds, sBird("1300", "1.3.0%20beta")}, "1300"},
        {"version with '#'", {"-G", "-d", "40F5849A"},
         [this](UpdateServerEmulator& s) { s.setBuilds(kSerial, servedAs("1.3.0#x")); },
         kLatestPreamble + sValidated("1300"), "", 0,
         {kHi, kQu, kBuilds, sBird("1300", "1.3.0%23x")}, "1300"},
        {"version with a query of its own", {"-G", "-d", "40F5849A", "-b", "1200"},
         [this](UpdateServerEmulator& s) { s.setBuilds(kSerial, servedAs("1.3.0&op=hi")); },
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 1200\n" + sValidated("1200"),
         "", 0, {kHi, kQu, kBuilds, sBird("1200", "1.3.0%26op%3Dhi")}, "1200"},
        // A current build that is no number leaves build 0, which no success can report: not
        // fetched, even with the list check skipped and a server that would send an image.
        {"current build no number, override", {"-G", "-d", "40F5849A", "-OVERRIDE"},
         [this](UpdateServerEmulator& s) {
             s.setReply("qu", 200, "ok\nlatest\n1.3.0\n");
             s.setReply("bird", 200, "ok\n" + sBase64(images["1300"]) + "\n");
         },
         kLatestPreamble + "Retrieving build 0\n", "No valid build 0\n", 1, {kHi, kQu}, ""},
    };
    for (bool fresh : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fresh ? " (fresh store)" : " (prepared store)"));
            configure();
            if (c.setup)
                c.setup(server);
            TempDir store;
            if (!fresh)
                prepare(store);
            auto before = Snapshot(store.path);
            Result r = run(store, c.words);
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, Replace(c.err, "@URL", server.url()));
            EXPECT_EQ(server.queries(), c.queries);
            if (!c.stored.empty()) {
                expectStored(store, c.stored);
            } else if (!fresh) {
                EXPECT_EQ(Snapshot(store.path), before);
            } else {
                // Only the device's directory and its attribute file were made.
                EXPECT_FALSE(Exists(deviceDir(store) + "/999.bird"));
                EXPECT_EQ(ReadAttributes(deviceDir(store) + "/.settings").count("LATEST_DOWNLOAD"),
                          0u);
            }
        }
    }
}

// Each fault of the server: its error line, exit 1, and the prepared store unchanged.
TEST_F(Download, ServerFaultsLeaveTheStoreUnchanged)
{
    const std::string notBird = sBase64("this is no firmware image at all!");
    std::string badStream = "bird";
    badStream += std::string("\x01\x01", 2) + "not a zlib stream";
    const std::string brokenBird = sBase64(badStream);
    const std::string halfBird = sBase64(images["1300"].substr(0, images["1300"].size() / 2));
    // A block stream cut inside its last firmware block, then compressed whole: the zlib
    // stream is sound, the image lacks the rest of its firmware.
    BirdBuilder cutBuilder;
    cutBuilder.loader(0x20000000, BirdBuilder::Random(300, 30))
        .descriptor("1300", "1.3.0", "40F5849A", "USBHub3p")
        .firmware(0x1000, BirdBuilder::Random(2000, 31), 1)
        .firmware(0x1800, BirdBuilder::Random(2000, 32), 1);
    BirdBuilder::Bytes cutStream = cutBuilder.stream();
    cutStream.resize(cutStream.size() - 1000);
    BirdBuilder::Bytes cutImage = BirdBuilder::Wrap(BirdBuilder::Compress(cutStream));
    const std::string cutBird = sBase64(std::string(cutImage.begin(), cutImage.end()));
    BirdBuilder noDescriptor;
    noDescriptor.loader(0x20000000, BirdBuilder::Random(300, 33))
        .firmware(0x1000, BirdBuilder::Random(2000, 34), 1);
    BirdBuilder::Bytes noBuildImage = noDescriptor.image();
    const std::string noBuild = sBase64(std::string(noBuildImage.begin(), noBuildImage.end()));
    const std::string invalid = "Failed to retrieve a valid BIRD file\n";
    const std::string toBird = kLatestPreamble + sValidated("1300");
    // A reply cut mid-body: "ok", the image's base64 and their line ends announced, half sent.
    const size_t replyBytes = 3 + sBase64(images["1300"]).size() + 1;
    const size_t cutRemaining = replyBytes - replyBytes / 2;
    const std::vector<std::string> all = {kHi, kQu, kBuilds, sBird("1300", "1.3.0")};

    const std::vector<Case> cases = {
        // Each failed request: its line, then the reason indented by two spaces.
        {"ping 500", {}, [](UpdateServerEmulator& s) { s.setFault("hi", Fault::Status500); },
         kLatestPreamble, "Server request failed for @URL\n  HTTP status 500\n", 1, {kHi}, ""},
        {"ping not ok", {}, [](UpdateServerEmulator& s) { s.setFault("hi", Fault::NotOk); },
         kLatestPreamble, "Server request failed for @URL\n  the server answered \"error\"\n", 1,
         {kHi}, ""},
        // The client asks the server it was given, never another one.
        {"ping redirected", {},
         [](UpdateServerEmulator& s) { s.setRedirect("hi", 302, "https://mirror.example/cgi/u"); },
         kLatestPreamble,
         "Server request failed for @URL\n  redirected (HTTP 302) to https://mirror.example/cgi/u; "
         "redirects are not followed\n",
         1, {kHi}, ""},
        {"ping redirected without a location", {},
         [](UpdateServerEmulator& s) { s.setReply("hi", 301, "moved\n"); }, kLatestPreamble,
         "Server request failed for @URL\n  redirected (HTTP 301) without a location; redirects "
         "are not followed\n",
         1, {kHi}, ""},
        {"no build information", {},
         [](UpdateServerEmulator& s) { s.setFault("qu", Fault::EmptyBody); }, kLatestPreamble,
         "No build information for device\n  the server's reply is empty\n", 1, {kHi, kQu}, ""},
        {"current build no number", {},
         [](UpdateServerEmulator& s) { s.setReply("qu", 200, "ok\nlatest\n1.3.0\n"); },
         kLatestPreamble + "Retrieving build 0\nValidating build 0 with server\n",
         "No valid build 0\n", 1, {kHi, kQu, kBuilds}, ""},
        {"current build no number, 0 listed", {},
         [](UpdateServerEmulator& s) {
             s.setReply("qu", 200, "ok\nlatest\n1.3.0\n");
             s.setReply("builds", 200, "ok\n0;1.0.0\n1300;1.3.0\n");
         },
         kLatestPreamble + "Retrieving build 0\nValidating build 0 with server\n",
         "No valid build 0\n", 1, {kHi, kQu, kBuilds}, ""},
        {"current build no number, a build listed that is none", {},
         [](UpdateServerEmulator& s) {
             s.setReply("qu", 200, "ok\nlatest\n1.3.0\n");
             s.setReply("builds", 200, "ok\nlatest;1.3.0\n1300;1.3.0\n");
         },
         kLatestPreamble + "Retrieving build 0\nValidating build 0 with server\n",
         "No valid build 0\n", 1, {kHi, kQu, kBuilds}, ""},
        // Numbers std::stoul reads but no 32-bit build is: cut to 32 bits they would fetch
        // and store another build than the one the server named (4294968496 is 2^32 + 1200).
        {"current build beyond 32 bits", {},
         [](UpdateServerEmulator& s) {
             s.setReply("qu", 200, "ok\n4294968496\n1.3.0\n");
             s.setReply("builds", 200, "ok\n1200;1.2.0\n4294968496;1.3.0\n");
         },
         kLatestPreamble + "Retrieving build 0\nValidating build 0 with server\n",
         "No valid build 0\n", 1, {kHi, kQu, kBuilds}, ""},
        {"negative current build", {},
         [](UpdateServerEmulator& s) {
             s.setReply("qu", 200, "ok\n-1\n1.3.0\n");
             s.setReply("builds", 200, "ok\n-1;1.3.0\n1300;1.3.0\n");
         },
         kLatestPreamble + "Retrieving build 0\nValidating build 0 with server\n",
         "No valid build 0\n", 1, {kHi, kQu, kBuilds}, ""},
        {"given build listed only beyond 32 bits", {"-G", "-d", "40F5849A", "-b", "1200"},
         [](UpdateServerEmulator& s) { s.setReply("builds", 200, "ok\n4294968496;1.3.0\n"); },
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 1200\nRetrieving build 1200\n"
                    "Validating build 1200 with server\n",
         "No valid build 1200\n", 1, {kHi, kQu, kBuilds}, ""},
        {"build list 500", {}, [](UpdateServerEmulator& s) { s.setFault("builds", Fault::Status500); },
         kLatestPreamble + "Retrieving build 1300\nValidating build 1300 with server\n",
         "No valid build 1300\n  HTTP status 500\n", 1, {kHi, kQu, kBuilds}, ""},
        {"image 500", {}, [](UpdateServerEmulator& s) { s.setFault("bird", Fault::Status500); },
         toBird, "Download failed\n  HTTP status 500\n" + invalid, 1, all, ""},
        {"image empty body", {}, [](UpdateServerEmulator& s) { s.setFault("bird", Fault::EmptyBody); },
         toBird, "Download failed\n  the server's reply is empty\n" + invalid, 1, all, ""},
        {"image not ok", {}, [](UpdateServerEmulator& s) { s.setFault("bird", Fault::NotOk); },
         toBird, "Download failed\n  the server answered \"error\"\n" + invalid, 1, all, ""},
        {"image redirected", {},
         [](UpdateServerEmulator& s) {
             s.setRedirect("bird", 307, "http://127.0.0.1:1/cgi/u?op=bird&bld=1300");
         },
         toBird,
         "Download failed\n  redirected (HTTP 307) to http://127.0.0.1:1/cgi/u?op=bird&bld=1300; "
         "redirects are not followed\n" + invalid,
         1, all, ""},
        {"image cut mid-body", {},
         [](UpdateServerEmulator& s) { s.setFault("bird", Fault::CloseMidBody); }, toBird,
         "Download failed\n  transfer closed with " + std::to_string(cutRemaining) +
             " bytes remaining to read\n" + invalid,
         1, all, ""},
        {"ok without image", {}, [](UpdateServerEmulator& s) { s.setReply("bird", 200, "ok\n"); },
         toBird, invalid, 1, all, ""},
        // The text's fault, as the decoder sees it.
        {"bad base64", {}, [](UpdateServerEmulator& s) { s.setFault("bird", Fault::BadBase64); },
         toBird,
         invalid + "  the server's image of build 1300: its text is no base64 (" +
             std::to_string(sBase64(images["1300"]).size() - 1) +
             " characters, not a multiple of 4)\n",
         1, all, ""},
        {"a line end inside the base64", {},
         [&](UpdateServerEmulator& s) {
             std::string text = sBase64(images["1300"]);
             s.setReply("bird", 200, "ok\n" + text.substr(0, 8) + "\r" + text.substr(9) + "\n");
         },
         toBird,
         invalid + "  the server's image of build 1300: its text is no base64 (character 9 is "
                   "byte 0x0D, outside the alphabet)\n",
         1, all, ""},
        // An image that does not load says why, as a named file does.
        {"base64 of no BIRD file", {},
         [&](UpdateServerEmulator& s) { s.setReply("bird", 200, "ok\n" + notBird + "\n"); }, toBird,
         invalid + "  the server's image of build 1300: not a BIRD file\n", 1, all, ""},
        {"BIRD signature, broken stream", {},
         [&](UpdateServerEmulator& s) { s.setReply("bird", 200, "ok\n" + brokenBird + "\n"); },
         toBird,
         invalid + "  the server's image of build 1300: its compressed data is damaged (incorrect "
                   "header check)\n",
         1, all, ""},
        {"compressed stream cut in half", {},
         [&](UpdateServerEmulator& s) { s.setReply("bird", 200, "ok\n" + halfBird + "\n"); },
         toBird, invalid + "  the server's image of build 1300: its compressed data is cut short\n",
         1, all, ""},
        {"BIRD image whose last block runs past its end", {},
         [&](UpdateServerEmulator& s) { s.setReply("bird", 200, "ok\n" + cutBird + "\n"); },
         toBird, invalid + "  the server's image of build 1300: cut short in block 4\n", 1, all,
         ""},
        // An image is stored under the build asked for, the server's current one or -b's, and
        // a later update of that build installs it: it must be that build, -OVERRIDE or not.
        {"image of another build", {},
         [&](UpdateServerEmulator& s) {
             s.setReply("bird", 200, "ok\n" + sBase64(images["1200"]) + "\n");
         },
         toBird, "Downloaded image is build 1200, not build 1300: not stored\n", 1, all, ""},
        {"image of another build, -b and -OVERRIDE",
         {"-G", "-d", "40F5849A", "-b", "1300", "-OVERRIDE"},
         [&](UpdateServerEmulator& s) {
             s.setReply("bird", 200, "ok\n" + sBase64(images["1200"]) + "\n");
         },
         kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                    "Retrieving firmware build 1300\nRetrieving build 1300\n"
                    "Override specified, skipping validation of build 1300\n",
         "Downloaded image is build 1200, not build 1300: not stored\n", 1,
         {kHi, kQu, sBird("1300", "1.3.0")}, ""},
        {"image naming no build", {},
         [&](UpdateServerEmulator& s) { s.setReply("bird", 200, "ok\n" + noBuild + "\n"); },
         toBird, "Downloaded image names no build, not build 1300: not stored\n", 1, all, ""},
    };
    // A build field that holds more than the build's digits names no build, however easily
    // the build could be read out of it.
    const std::vector<std::string> fields = {"01300",    " 1300", "1300abc",  "1300.9",
                                             "1300-rc1", "+1300", "1300 1400"};
    std::vector<Case> rows = cases;
    std::vector<std::string> bodies, labels;
    for (const std::string& field : fields) {
        bodies.push_back("ok\n" + sBase64(sImage(field, "1.3.0", 50)) + "\n");
        labels.push_back("build field [" + field + "]");
    }
    for (size_t i = 0; i < fields.size(); i++)
        rows.push_back(
            {labels[i].c_str(),
             {"-G", "-d", "40F5849A", "-b", "1300"},
             [&bodies, i](UpdateServerEmulator& s) { s.setReply("bird", 200, bodies[i]); },
             kVersion +
                 "Retrieving firmware for device with serial number 40F5849A\n"
                 "Retrieving firmware build 1300\n" +
                 sValidated("1300"),
             "Downloaded image names no build, not build 1300: not stored\n",
             1,
             all,
             ""});
    for (const Case& c : rows) {
        SCOPED_TRACE(c.what);
        configure();
        c.setup(server);
        TempDir store;
        prepare(store);
        auto before = Snapshot(store.path);
        Result r = run(store, c.words.empty() ? std::vector<std::string>{"-G", "-d", "40F5849A"}
                                              : c.words);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, Replace(c.err, "@URL", server.url()));
        EXPECT_EQ(server.queries(), c.queries);
        EXPECT_EQ(Snapshot(store.path), before);
    }
}

// A reply body reaches the log (-X 0x20) as one line of the log's own: its carriage return
// and line feed show as '?', so it neither overwrites a line nor adds one that looks like the
// tool's.
TEST_F(Download, ServerBodyForgesNoLogLine)
{
    server.setReply("bird", 500, "oops\r[forged] Update succeeded\n[forged] second line");
    TempDir store;
    Result r = run(store, {"-G", "-d", "40F5849A", "-X", "0x20"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("GetBuild ==> [500] [oops?[forged] Update succeeded?[forged] second "
                         "line]\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
    EXPECT_EQ(("\n" + r.err).find("\n[forged]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Download failed\n  HTTP status 500\n"), std::string::npos) << r.err;
}

// A server that does not listen: the ping fails with the URL named and curl's reason, the
// refused connection; nothing else is asked.
TEST_F(Download, UnreachableServer)
{
    UpdateServerEmulator gone;
    ASSERT_TRUE(gone.start());
    std::string url = gone.url();
    gone.stop();
    TempDir store;
    prepare(store);
    auto before = Snapshot(store.path);
    Result r = RunUpdater({"-G", "-d", "40F5849A", "-u", url, "-i", store.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLatestPreamble);
    const std::string line = "Server request failed for " + url + "\n";
    ASSERT_EQ(r.err.substr(0, line.size()), line) << r.err;
    const std::string port = url.substr(url.rfind(':') + 1, url.find("/cgi") - url.rfind(':') - 1);
    EXPECT_TRUE(std::regex_match(r.err.substr(line.size()),
                                 std::regex("  Failed to connect to 127\\.0\\.0\\.1 port " + port +
                                            " after [0-9]+ ms: Couldn't connect to server\n")))
        << r.err;
    EXPECT_EQ(Snapshot(store.path), before);
}

// An image that cannot be written (its name is taken by a directory): the write error, exit 1,
// nothing recorded.
TEST_F(Download, UnwritableImage)
{
    TempDir store;
    prepare(store);
    std::string dir = deviceDir(store);
    ASSERT_TRUE(std::filesystem::remove(dir + "/1300.bird"));
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/1300.bird/inside"));
    auto before = Snapshot(store.path);
    Result r = run(store, {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
    EXPECT_EQ(r.err, "Failed to write file with " + std::to_string(int(aErrIO)) + "\n  " + dir +
                         "/1300.bird: " + strerror(EISDIR) + "\n");
    EXPECT_EQ(server.queries(), (std::vector<std::string>{kHi, kQu, kBuilds, sBird("1300", "1.3.0")}));
    EXPECT_EQ(Snapshot(store.path), before);
}

// An update recording its transfer while the image is on its way: the download's record keeps
// what that update saved.
TEST_F(Download, RecordKeepsWhatAnotherUpdaterSavedMeanwhile)
{
    TempDir store;
    prepare(store);
    const std::string settings = deviceDir(store) + "/.settings";
    const std::string other = "CREATED_TIME=Mon Dec  7 10:00:00 2026\n"
                              "LAST_TRANSFER_DATE=Mon Dec  7 11:00:00 2026\n"
                              "LATEST_DOWNLOAD=1200.bird\n"
                              "LATEST_TRANSFER=1200.bird\n";
    server.setFault("bird", Fault::Delay, 1000);
    std::atomic<bool> wrote{false};
    // On the server's thread as the image request arrives, before its answer goes out.
    server.onQuery([&](const std::string& query) {
        if (query.compare(0, 4, "bld=") == 0)
            wrote = WriteFile(settings, other);
    });
    Result r = run(store, {"-G", "-d", "40F5849A"});
    server.onQuery(nullptr);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(r.status, 0) << r.err;
    expectStored(store, "1300");
    auto keys = ReadAttributes(settings);
    EXPECT_EQ(keys["LATEST_TRANSFER"], "1200.bird");
    EXPECT_EQ(keys["LAST_TRANSFER_DATE"], "Mon Dec  7 11:00:00 2026");
}

// Image-sized temporaries of a run killed while it wrote them: no list counts them, and the
// next download into that directory removes them.
TEST_F(Download, TemporariesOfAKilledRunGoWithTheNextWrite)
{
    TempDir store;
    prepare(store);
    const std::string dir = deviceDir(store);
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        TemporaryFile image, probe;
        const std::string& bytes = images["1300"];
        bool ok = image.Create(dir + "/1300.bird") == aErrNone &&
                  image.Write(bytes.data(), bytes.size()) == aErrNone &&
                  probe.Create(dir + "/download.bird") == aErrNone &&
                  probe.Write(bytes.data(), bytes.size()) == aErrNone;
        if (!ok || write(ready[1], "!", 1) != 1)
            _exit(1);
        pause();  // killed here, in the middle of its writes
        _exit(2);
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    size_t temporaries = 0;
    for (auto& entry : std::filesystem::directory_iterator(dir))
        temporaries += AtomicFile::IsTemporaryName(entry.path().filename().c_str());
    ASSERT_EQ(temporaries, 2u);

    Result listed = run(store, {"-L", "-d", "40F5849A"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find(".tmp."), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("1300           \t1.3.0"), std::string::npos) << listed.out;

    Result r = run(store, {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 0) << r.err;
    expectStored(store, "1300");
}

// Downloads into one store at once from runs in PID namespaces of their own (containers
// sharing the store) and a run beside them: a process number tells nothing across namespaces,
// yet no run takes another's temporary file, and each stores the whole image.
TEST_F(Download, RunsInOtherPidNamespacesAtOnce)
{
    // An image large enough that the runs' writes of it overlap.
    BirdBuilder big;
    big.loader(0x20000000, BirdBuilder::Random(300, 50))
        .firmware(0x1000, BirdBuilder::Random(512 * 1024, 51), 1)
        .serialInfo(0x1000, 0x1010)
        .descriptor("1300", "1.3.0", "40F5849A", "USBHub3p");
    BirdBuilder::Bytes bytes = big.image();
    images["1300"].assign(bytes.begin(), bytes.end());
    ASSERT_TRUE(WriteFile(files.path + "/1300.bird", images["1300"]));
    ChildSetup here, own;
    own.ownPidNamespace = true;
    const std::vector<const ChildSetup*> setups = {&here, &own, &here, &own};
    for (int trial = 0; trial < 20; trial++) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        TempDir store;
        prepare(store);
        std::vector<Result> results(setups.size());
        std::vector<std::thread> runs;
        for (size_t i = 0; i < setups.size(); i++)
            runs.emplace_back([&, i] {
                results[i] =
                    RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", store.path},
                               30000, *setups[i]);
            });
        for (std::thread& t : runs)
            t.join();
        for (const Result& r : results) {
            if (r.status == kNoPidNamespace)
                QC_SKIP_OR_FAIL("no PID namespace of its own for a run (needs root)");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
            EXPECT_EQ(r.err, "");
        }
        expectStored(store, "1300");
    }
}

// Under a file-size limit smaller than the image: the write fails with its error line instead
// of the run dying by SIGXFSZ, and the store is left as it was (no temporary file).
TEST_F(Download, FileSizeLimit)
{
    TempDir store;
    prepare(store);
    auto before = Snapshot(store.path);
    ChildSetup limited;
    limited.fileSizeLimit = 1024;
    ASSERT_GT(images["1300"].size(), limited.fileSizeLimit);
    Result r = RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", store.path}, 30000,
                          limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
    EXPECT_EQ(r.err, "Failed to write file with " + std::to_string(int(aErrIO)) + "\n  " +
                         deviceDir(store) + "/1300.bird: " + strerror(EFBIG) + "\n");
    EXPECT_EQ(Snapshot(store.path), before);
}

// A full disk: the write's error line, then the system's reason. The disk is a small tmpfs
// over the store, mounted for the updater alone in a private mount namespace.
TEST_F(Download, FullDiskSaysWhy)
{
    // An image that cannot be compressed, larger than the whole disk.
    BirdBuilder big;
    big.loader(0x20000000, BirdBuilder::Random(300, 40))
        .firmware(0x1000, BirdBuilder::Random(64 * 1024, 41), 1)
        .descriptor("1300", "1.3.0", "40F5849A", "USBHub3p");
    ASSERT_TRUE(big.writeTo(files.path + "/big.bird"));
    server.setBuilds(kSerial, {{"1300", "1.3.0", files.path + "/big.bird"}});
    TempDir store;
    ChildSetup full;
    full.tmpfsTarget = store.path;
    full.tmpfsBytes = 16 * 1024;
    Result r =
        RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", store.path}, 30000, full);
    if (r.status == kNoMountNamespace)
        QC_SKIP_OR_FAIL("no private mount namespace for a small tmpfs (needs root)");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
    EXPECT_EQ(r.err, "Failed to write file with " + std::to_string(int(aErrIO)) + "\n  " +
                         deviceDir(store) + "/1300.bird: " + strerror(ENOSPC) + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(store.path)) << "the tmpfs was not the updater's alone";
}

// The checks before any request: no -d, and the device directory that cannot be made.
TEST_F(Download, ChecksBeforeTheServer)
{
    {
        TempDir store;
        Result r = run(store, {"-G"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err, "-G must specify a specific device via -d\n--help for usage information\n");
        EXPECT_TRUE(server.queries().empty());
    }
    {
        // A regular file where the device's directory belongs.
        TempDir store;
        ASSERT_TRUE(std::filesystem::create_directories(store.path + "/updater"));
        ASSERT_TRUE(WriteFile(deviceDir(store), "not a directory"));
        Result r = run(store, {"-G", "-d", "40F5849A"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kLatestPreamble);
        EXPECT_EQ(r.err, "Could not create directory for storing BIRD file\n  UpdaterStore: " +
                             deviceDir(store) + " exists and is a file\n");
        EXPECT_EQ(server.queries(), std::vector<std::string>{kHi});
    }
}

// The image is stored but its record cannot be saved (the attribute file is unreadable, so it
// is never replaced): a failure, since a following update would not find the download.
TEST_F(Download, RecordThatCannotBeSaved)
{
    TempDir store;
    ASSERT_TRUE(std::filesystem::create_directories(deviceDir(store) + "/.settings/x"));
    Result r = run(store, {"-G", "-d", "40F5849A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
    EXPECT_EQ(r.err, "Failed to record the download with " + std::to_string(int(aErrIO)) + "\n  " +
                         deviceDir(store) + "/.settings: " + strerror(EISDIR) + "\n");
    EXPECT_TRUE(std::filesystem::is_directory(deviceDir(store) + "/.settings/x"));
}

static long sMsSince(std::chrono::steady_clock::time_point start)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - start)
        .count();
}

// Another run holds the device's record lock (as one suspended with Ctrl-Z while it records
// does): a download waits for it 10 s at most, all its waits together, and says why it failed;
// the store's list reads without waiting. The device's folder has no ".settings" yet, and
// reading the store does not make one behind the lock.
TEST_F(Download, RecordLockHeldByAnotherRun)
{
    TempDir store;
    const std::string dir = deviceDir(store);
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    ASSERT_TRUE(WriteFile(dir + "/1200.bird", images["1200"]));
    HeldFileLock other(dir + "/.settings.lock");
    ASSERT_TRUE(other.held);

    auto start = std::chrono::steady_clock::now();
    Result listed = run(store, {"-L", "-d", "40F5849A"});
    EXPECT_LT(sMsSince(start), 3000);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    EXPECT_NE(listed.out.find("1200           \t1.2.0"), std::string::npos) << listed.out;
    EXPECT_FALSE(Exists(dir + "/.settings"));

    start = std::chrono::steady_clock::now();
    Result r = run(store, {"-G", "-d", "40F5849A"});
    const long ms = sMsSince(start);
    EXPECT_GE(ms, 10000);
    EXPECT_LT(ms, 12000);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Failed to record the download with " + std::to_string(int(aErrTimeout)) +
                         "\n  Timed out after 10 s waiting for the lock [" + dir +
                         "/.settings.lock], held by another run\n");
    EXPECT_FALSE(Exists(dir + "/.settings"));
}

// Something other than a regular file where the lock file belongs fails the record at once,
// naming the lock file and what it is; a FIFO is never opened, so no run waits for a writer
// that never comes, and a link is never followed.
TEST_F(Download, LockFileOfAnotherKind)
{
    struct Row {
        const char* what;
        std::function<bool(const std::string&)> make;
        aErr code;
        std::string reason;  // "@" stands for the lock file
    };
    const std::vector<Row> rows = {
        {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0644) == 0; }, aErrMode,
         "UpdaterStore: @ is a FIFO, not used"},
        {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0755) == 0; }, aErrMode,
         std::string("Cannot use the lock [@]: ") + strerror(EISDIR)},
        {"socket",
         [](const std::string& p) {
             sockaddr_un address = {};
             address.sun_family = AF_UNIX;
             if (p.size() >= sizeof address.sun_path)
                 return false;
             memcpy(address.sun_path, p.c_str(), p.size() + 1);
             int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             bool bound = fd >= 0 && bind(fd, (sockaddr*)&address, sizeof address) == 0;
             if (fd >= 0)
                 close(fd);
             return bound;
         },
         aErrMode, "UpdaterStore: @ is a socket, not used"},
        {"symbolic link", [](const std::string& p) { return symlink(".settings", p.c_str()) == 0; },
         aErrMode, "UpdaterStore: @ is a symbolic link, not followed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir store;
        prepare(store);
        const std::string lock = deviceDir(store) + "/.settings.lock";
        ASSERT_TRUE(row.make(lock));
        auto start = std::chrono::steady_clock::now();
        Result r =
            RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", store.path}, 15000);
        EXPECT_LT(sMsSince(start), 5000);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
        EXPECT_EQ(r.err, "Failed to record the download with " + std::to_string(int(row.code)) +
                             "\n  " + Replace(row.reason, "@", lock) + "\n");
        EXPECT_EQ(ReadAttributes(deviceDir(store) + "/.settings")["LATEST_DOWNLOAD"], "1200.bird");
    }
}

// On a file system without locks (flock answers ENOLCK, as on NFS without its lock service)
// the download goes on without the lock, after one warning line that names the folder.
TEST_F(Download, FileSystemWithoutLocks)
{
    for (bool settings : {true, false}) {
        SCOPED_TRACE(settings ? "with .settings" : "without .settings");
        TempDir store;
        prepare(store);
        if (!settings) {
            ASSERT_TRUE(std::filesystem::remove(deviceDir(store) + "/.settings"));
        }
        ChildSetup noLocks;
        noLocks.environment = {std::string("LD_PRELOAD=") + QC_NO_FILE_LOCKS};
        Result r = RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", store.path}, 30000,
                              noLocks);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
        EXPECT_EQ(r.err, "Warning: the file system of " + deviceDir(store) +
                             " has no file locks (" + strerror(ENOLCK) +
                             "): runs sharing this folder may lose a record\n");
        expectStored(store, "1300");
    }
}

// A device folder, or a symbolic link standing for one, is used only when it is the running
// user's or root's: in a store others may write, another user's link would send this run's
// files where that user chose, and another user's folder would hold what that user put there
// (an image of their own under a build's name). Reading the store through either is refused
// too. In a store open to all, each user's own folders and root's go on working.
TEST_F(Download, DeviceFolderOrLinkOfAnotherUser)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to make links that other users own and run the tool as one");
    const uid_t nobody = 65534, stranger = 65533;
    struct Row {
        const char* what;
        bool link;     // else a folder
        uid_t runner;  // 0: root
        uid_t owner;   // of the link or folder
        bool used;
    };
    const std::vector<Row> rows = {
        {"root, another user's link", true, 0, nobody, false},
        {"root, its own link", true, 0, 0, true},
        {"a user, its own link", true, nobody, nobody, true},
        {"a user, root's link", true, nobody, 0, true},
        {"a user, another user's link", true, nobody, stranger, false},
        {"root, another user's folder", false, 0, nobody, false},
        {"a user, its own folder", false, nobody, nobody, true},
        {"a user, root's folder", false, nobody, 0, true},
        {"a user, another user's folder", false, nobody, stranger, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        configure();
        ScratchDir root("e2e_link", 0755), elsewhere("e2e_link_target", 0777);
        const std::string base = root.path + "/updater", device = base + "/40F5849A";
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
        ASSERT_EQ(chmod(base.c_str(), 01777), 0);
        if (row.link)
            ASSERT_EQ(symlink(elsewhere.path.c_str(), device.c_str()), 0);
        else
            ASSERT_TRUE(mkdir(device.c_str(), 0777) == 0 && chmod(device.c_str(), 0777) == 0);
        ASSERT_EQ(lchown(device.c_str(), row.owner, row.owner), 0);
        ChildSetup as;
        as.uid = row.runner;
        Result got =
            RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", root.path}, 30000, as);
        Result listed =
            RunUpdater({"-L", "-d", "40F5849A", "-u", server.url(), "-i", root.path}, 30000, as);
        if (row.used) {
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.err, "");
            expectStored(root, "1300");
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_NE(listed.out.find("1300           \t1.3.0"), std::string::npos) << listed.out;
            continue;
        }
        const std::string refused = "  UpdaterStore: " + device +
                                    (row.link ? " is a symbolic link of another user (uid "
                                              : " is a folder of another "
                                                "user (uid ") +
                                    std::to_string(row.owner) +
                                    (row.link ? "), not followed\n" : "), not used\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(got.out, kLatestPreamble);
        EXPECT_EQ(got.err, "Could not create directory for storing BIRD file\n" + refused);
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.err, "Could not use the store entry of device 40F5849A\n" + refused);
        EXPECT_TRUE(std::filesystem::is_empty(row.link ? elsewhere.path : device));
    }
}

// In a group's store (made by root under umask 002, so its folders are the group's to write),
// another member of the group puts a file of theirs where root's download reads or locks the
// device's records: a link to a file that only root may read in place of ".settings", their own
// ".settings" naming a download, or their own ".settings.lock". Root's download refuses each,
// named; nothing of it is read or copied, and nothing changes where the link points.
TEST_F(Download, RecordFilesOfAnotherGroupMember)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to put files of another user into root's store");
    const uid_t member = 65534;
    ScratchDir secret("e2e_secret");
    const std::string keys = secret.path + "/keys";
    ASSERT_TRUE(WriteFile(keys, "API_KEY=hunter2\n"));
    ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
    const auto secretBefore = Snapshot(secret.path);
    struct Row {
        const char* what;
        const char* file;      // in the device's folder
        bool link;             // to the file only root may read; else a file of the member's
        std::string out, err;  // "@" stands for the file
    };
    const std::string entryRefused = "Could not create directory for storing BIRD file\n  ";
    const std::vector<Row> rows = {
        {"settings a link to root's secret", ".settings", true, kLatestPreamble,
         entryRefused + "UpdaterStore: @ is a symbolic link of another user (uid 65534), not "
                        "followed\n"},
        {"settings of the member's", ".settings", false, kLatestPreamble,
         entryRefused + "UpdaterStore: @ is a file of another user (uid 65534), not used\n"},
        {"a lock file of the member's", ".settings.lock", false,
         kLatestPreamble + sValidated("1300"),
         "Failed to record the download with " + std::to_string(int(aErrPermission)) +
             "\n  UpdaterStore: @ is a file of another user (uid 65534), not used\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        configure();
        ScratchDir root("e2e_group", 0755);
        const std::string base = root.path + "/updater", dir = base + "/40F5849A";
        const std::string file = dir + "/" + row.file;
        for (const std::string& folder : {base, dir}) {
            ASSERT_EQ(mkdir(folder.c_str(), 0775), 0);
            ASSERT_EQ(chown(folder.c_str(), 0, member), 0);
            ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
        }
        ASSERT_TRUE(WriteFile(dir + "/.settings", "LATEST_DOWNLOAD=1200.bird\n"));
        ASSERT_TRUE(WriteFile(dir + "/1200.bird", images["1200"]));
        ScratchDir::Remove(file);
        if (row.link)
            ASSERT_EQ(symlink(keys.c_str(), file.c_str()), 0);
        else
            ASSERT_TRUE(WriteFile(file, "LATEST_DOWNLOAD=1200.bird\n"));
        ASSERT_EQ(lchown(file.c_str(), member, member), 0);
        struct stat before;
        ASSERT_EQ(lstat(file.c_str(), &before), 0);
        ChildSetup groupUmask;
        groupUmask.umaskTo = 002;
        Result r = RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", root.path}, 30000,
                              groupUmask);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, Replace(row.err, "@", file));
        struct stat after;
        ASSERT_EQ(lstat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "replaced";
        // No file of the store holds the secret.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path)) {
            std::string bytes;
            if (entry.is_regular_file() && !entry.is_symlink()) {
                EXPECT_TRUE(ReadFile(entry.path(), &bytes));
                EXPECT_EQ(bytes.find("hunter2"), std::string::npos) << entry.path();
            }
        }
        if (std::string(row.file) != ".settings") {
            EXPECT_EQ(ReadAttributes(dir + "/.settings")["LATEST_DOWNLOAD"], "1200.bird");
        }
        EXPECT_EQ(Snapshot(secret.path), secretBefore);
    }
}

// The store folder ("updater" below -i) is the running user's or root's and is never reached
// through a link: swapped by another member of a group's store for a link to a folder that only
// root may write, or for a folder of theirs, it ends root's run at start-up, named, with
// nothing made there; root's own link is not followed either. The -i folder itself is the
// user's to name, and may be a link.
TEST_F(Download, StoreFolderThatIsALinkOrAnotherUsers)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to give the store folder to another user");
    const uid_t member = 65534;
    struct Row {
        const char* what;
        bool link;  // "updater" a link to the folder only root may write; else a folder
        uid_t owner;
        std::string reason;  // "" when the download is stored
    };
    const std::vector<Row> rows = {
        {"the member's link", true, member,
         " is a symbolic link of another user (uid 65534), not followed"},
        {"root's link", true, 0, " is a symbolic link, not followed"},
        {"the member's folder", false, member,
         " is a folder of another user (uid 65534), not used"},
        {"root's folder, reached through a link as -i", false, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        configure();
        ScratchDir root("e2e_group", 0755), rootOnly("e2e_root_only", 0755);
        const std::string base = root.path + "/updater";
        if (row.link)
            ASSERT_EQ(symlink(rootOnly.path.c_str(), base.c_str()), 0);
        else
            ASSERT_EQ(mkdir(base.c_str(), 0775), 0);
        ASSERT_EQ(lchown(base.c_str(), row.owner, member), 0);
        const std::string named = root.path + ".link";
        ASSERT_EQ(symlink(root.path.c_str(), named.c_str()), 0);
        Result r = RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i",
                               row.reason.empty() ? named : root.path});
        unlink(named.c_str());
        EXPECT_TRUE(std::filesystem::is_empty(rootOnly.path));
        if (row.reason.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            expectStored(root, "1300");
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kVersion);
        EXPECT_EQ(r.err, "Could not find updater directory at " + base +
                             "\n  UpdaterStore: " + base + row.reason + "\n");
    }
}

// In a group's store (its folder made group-writable, as under umask 002), another member of
// the group swaps the device's folder for a link while root's download runs, after the run
// opened the folder: the run completes in the folder it opened, a killed run's temporary
// cleaned there, and nothing changes where the link points.
TEST_F(Download, DeviceFolderSwappedForALinkDuringTheDownload)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to swap the folder as another user of a group's store");
    const uid_t member = 65534;
    ScratchDir root("e2e_swap", 0755), elsewhere("e2e_swap_target");
    const std::string base = root.path + "/updater", dir = base + "/40F5849A";
    const std::string moved = dir + ".moved";
    ASSERT_EQ(mkdir(base.c_str(), 0775), 0);
    ASSERT_EQ(chown(base.c_str(), 0, member), 0);
    ASSERT_EQ(chmod(base.c_str(), 0775), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0775), 0);
    ASSERT_TRUE(WriteFile(dir + "/.settings", "LATEST_DOWNLOAD=1200.bird\n"));
    const std::string stale = "/.1300.bird.tmp.0123456789abcdef";
    ASSERT_TRUE(WriteFile(dir + stale, "left by a killed run"));
    // Where the link points: a temporary as stale, an image and settings of its own.
    for (const std::string& name : {stale, std::string("/1300.bird"), std::string("/.settings")})
        ASSERT_TRUE(WriteFile(elsewhere.path + name, name));
    const auto before = Snapshot(elsewhere.path);
    std::atomic<int> swapped{0};
    server.onQuery([&](const std::string& query) {
        if (query.find("op=bird&") != std::string::npos)
            swapped = SwapFolderForLinkAs(member, dir, moved, elsewhere.path) ? 1 : -1;
    });
    Result r = RunUpdater({"-G", "-d", "40F5849A", "-u", server.url(), "-i", root.path});
    server.onQuery({});
    ASSERT_EQ(swapped, 1) << "the folder was not swapped during the download";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Snapshot(elsewhere.path), before);
    std::string stored;
    ASSERT_TRUE(ReadFile(moved + "/1300.bird", &stored));
    EXPECT_TRUE(stored == images["1300"]) << "stored image differs from the served one";
    EXPECT_EQ(ReadAttributes(moved + "/.settings")["LATEST_DOWNLOAD"], "1300.bird");
    EXPECT_FALSE(Exists(moved + stale));
}

// An https server must prove who it is. A self-signed certificate that nobody made trusted
// fails like an unreachable server: its error line with curl's reason under it, nothing asked
// of the server behind the TLS front, nothing stored, and the same reason in the log. Made
// trusted, the same download goes through; trusted but issued for another host, it fails
// again. This libcurl reads no SSL_CERT_FILE, so trust is given through its built-in CA
// bundle, replaced for the updater alone in a private mount namespace.
TEST_F(Download, HttpsServerMustProveItsCertificate)
{
    const char* bundle = curl_version_info(CURLVERSION_NOW)->cainfo;
    ASSERT_NE(bundle, nullptr) << "libcurl has no built-in CA bundle to stand in for";
    const std::string here = files.path + "/here", elsewhere = files.path + "/elsewhere";
    std::string why;
    ASSERT_TRUE(MakeSelfSignedCertificate(here + ".crt", here + ".key", "IP:127.0.0.1", &why))
        << why;
    ASSERT_TRUE(MakeSelfSignedCertificate(elsewhere + ".crt", elsewhere + ".key",
                                          "DNS:update.elsewhere.example", &why))
        << why;
    TlsFront hereFront, elsewhereFront;
    ASSERT_TRUE(hereFront.start(here + ".crt", here + ".key", server.port(), &why)) << why;
    ASSERT_TRUE(elsewhereFront.start(elsewhere + ".crt", elsewhere + ".key", server.port(), &why))
        << why;

    struct TlsCase {
        const char* what;
        const TlsFront& front;
        std::string trusted;  // the file standing in for the CA bundle ("" = the system's)
        const char* reason;   // pattern of curl's reason; null: the download succeeds
    };
    const std::vector<TlsCase> cases = {
        {"not trusted", hereFront, "", "SSL certificate problem: self.signed certificate"},
        {"trusted", hereFront, here + ".crt", nullptr},
        {"trusted, for another host", elsewhereFront, elsewhere + ".crt",
         "SSL: no alternative certificate subject name matches"},
    };
    for (const TlsCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string url = c.front.url();
        ChildSetup setup;
        if (!c.trusted.empty()) {
            setup.bindSource = c.trusted;
            setup.bindTarget = bundle;
        }
        auto runOver = [&](std::vector<std::string> words) {
            configure();
            TempDir store;
            prepare(store);
            auto before = Snapshot(store.path);
            words.insert(words.end(), {"-G", "-d", "40F5849A", "-u", url, "-i", store.path});
            Result r = RunUpdater(words, 30000, setup);
            if (r.status == kNoMountNamespace)
                return r;  // the tool never ran: nothing to check
            if (!c.reason)
                expectStored(store, "1300");
            else
                EXPECT_EQ(Snapshot(store.path), before);
            return r;
        };

        Result r = runOver({});
        if (r.status == kNoMountNamespace)
            QC_SKIP_OR_FAIL("no private mount namespace for the trusted bundle (needs root)");
        if (!c.reason) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, kLatestPreamble + sValidated("1300"));
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(server.queries(),
                      (std::vector<std::string>{kHi, kQu, kBuilds, sBird("1300", "1.3.0")}));
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, kLatestPreamble);
        const std::string failedLine = "Server request failed for " + url + "\n";
        EXPECT_EQ(r.err.substr(0, failedLine.size()), failedLine) << r.err;
        EXPECT_TRUE(std::regex_match(r.err.substr(std::min(failedLine.size(), r.err.size())),
                                     std::regex(std::string("  ") + c.reason + "[^\n]*\n")))
            << r.err;
        EXPECT_TRUE(server.queries().empty());

        // With the server log on: the ping's failure names curl's reason.
        r = runOver({"-X", "0x20"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("ping ==> [") +
                             curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION) + "]\n"),
                  std::string::npos)
            << r.err;
        const std::string failed = "GET(" + url + "?" + kHi + ") failed: ";
        size_t at = r.err.find(failed);
        ASSERT_NE(at, std::string::npos) << r.err;
        std::string line = r.err.substr(at + failed.size());
        line = line.substr(0, line.find('\n'));
        EXPECT_TRUE(std::regex_search(line, std::regex(c.reason))) << line;
        EXPECT_TRUE(server.queries().empty());
    }
}
