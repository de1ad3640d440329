// The firmware store: layout, look-up (with decoys), listing, image reads and writes, and
// saving under a file-size limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "AtomicFile.h"
#include "BirdBuilder.h"
#include "SkipOrFail.h"
#include "UpdaterStore.h"
#include "test_store_support.h"

using storetest::Entries;
using storetest::ReadText;
using storetest::WriteText;

namespace {

class Store : public testing::Test {
protected:
    std::string base() const { return dir / "updater"; }
    static bool isDir(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    static std::string thrown(const std::function<void()>& f)
    {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(nothing thrown)";
    }
    ScratchDir dir;
};

TEST_F(Store, ConstructorMakesTheBaseOrThrows)
{
    std::string deep = dir / "a/b/updater";
    UpdaterStore s(deep.c_str());
    EXPECT_TRUE(isDir(deep));
    EXPECT_STREQ(s.BasePath(), deep.c_str());
    UpdaterStore again(deep.c_str());   // an existing base is fine

    std::string file = dir / "file";
    WriteText(file, "x");
    EXPECT_EQ(thrown([&] { UpdaterStore t(file.c_str()); }),
              "UpdaterStore: " + file + " exists and is a file");
    std::string under = file + "/updater";
    EXPECT_EQ(thrown([&] { UpdaterStore t(under.c_str()); }),
              "UpdaterStore: Could not create directory " + under + " error 12");
}

TEST_F(Store, AddDeviceMakesTheDirectoryAndAttributes)
{
    UpdaterStore s(base().c_str());
    UpdaterStoreItem item = s.AddDevice(26u);
    EXPECT_EQ(item.path, base());
    EXPECT_EQ(item.name, "0000001A");
    EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(item.IsValid());
    std::string d = base() + "/0000001A";
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string text = ReadText(d + "/.settings");
    EXPECT_EQ(text.find("CREATED_TIME="), 0u) << text;
    EXPECT_NE(text.find("\nUPDATED_TIME="), std::string::npos) << text;
    EXPECT_EQ(item.attributes.values.size(), 2u);

    // Again: the same directory, its attributes read back, nothing rewritten.
    WriteText(d + "/.settings", "LATEST_DOWNLOAD=7.bird\n");
    UpdaterStoreItem second = s.AddDevice(26u);
    EXPECT_EQ(second.attributes.GetString("LATEST_DOWNLOAD", ""), "7.bird");
    EXPECT_EQ(ReadText(d + "/.settings"), "LATEST_DOWNLOAD=7.bird\n");

    WriteText(base() + "/0000001B", "a file");
    EXPECT_EQ(thrown([&] { s.AddDevice(0x1Bu); }),
              "UpdaterStore: " + base() + "/0000001B exists and is a file");
    for (const char* bad : {"", ".", "..", "../x", "a/b"})
        EXPECT_NE(thrown([&] { s.AddDevice(bad); }), "(nothing thrown)") << bad;
    EXPECT_FALSE(isDir(dir / "x"));
}

// Only a directory named exactly by the serial number is the device.
TEST_F(Store, FindDeviceIgnoresDecoys)
{
    struct Row {
        const char* name;
        std::string base;                  // relative to the scratch directory
        std::vector<std::string> dirs;     // made under the base
        std::vector<std::string> files;    // made under the base
    } rows[] = {
        {"empty store", "updater", {}, {}},
        {"suffixed directory", "updater", {"40F5849A.old", "140F5849A"}, {}},
        {"file of that name", "updater", {}, {"40F5849A"}},
        {"lower-case name", "updater", {"40f5849a"}, {}},
        {"base path holds the serial", "40F5849A/updater", {"00000001"}, {"40F5849A.bird"}},
    };
    for (const Row& r : rows) {
        ScratchDir::Remove(dir / "updater");
        ScratchDir::Remove(dir / "40F5849A");
        std::string b = dir / r.base;
        UpdaterStore s(b.c_str());
        for (const std::string& d : r.dirs)
            ASSERT_EQ(mkdir((b + "/" + d).c_str(), 0755), 0);
        for (const std::string& f : r.files)
            ASSERT_TRUE(WriteText(b + "/" + f, "x"));
        UpdaterStoreItem item;
        EXPECT_FALSE(s.FindDevice(0x40F5849Au, &item)) << r.name;
        EXPECT_FALSE(item.IsValid()) << r.name;
        EXPECT_EQ(item.type, STORE_ITEM_UNSET) << r.name;

        ScratchDir::Remove(b + "/40F5849A");   // a file decoy would block the device
        s.AddDevice(0x40F5849Au);
        EXPECT_TRUE(s.FindDevice(0x40F5849Au, &item)) << r.name;
        EXPECT_EQ(item.path, b) << r.name;
        EXPECT_EQ(item.name, "40F5849A") << r.name;
        EXPECT_EQ(item.type, STORE_ITEM_DIRECTORY) << r.name;
        EXPECT_EQ(item.attributes.values.count("CREATED_TIME"), 1u) << r.name;
        EXPECT_TRUE(s.FindDevice("40F5849A", nullptr)) << r.name;
    }
}

TEST_F(Store, FindLocalBuildsListsVisibleEntries)
{
    UpdaterStore s(base().c_str());
    std::vector<UpdaterStoreItem> builds(1);   // entries already there stay
    EXPECT_TRUE(s.FindLocalBuilds(0x1234u, builds));
    EXPECT_EQ(builds.size(), 1u);

    UpdaterStoreItem dev = s.AddDevice(0x1234u);
    std::string d = base() + "/00001234";
    WriteText(d + "/100.bird", "x");
    WriteText(d + "/200.bird", "y");
    WriteText(d + "/.hidden", "z");
    // A folder among the images (it may be a link to one elsewhere).
    ASSERT_EQ(mkdir((d + "/old").c_str(), 0755), 0);
    EXPECT_TRUE(s.FindLocalBuilds(0x1234u, builds));
    ASSERT_EQ(builds.size(), 4u);
    std::set<std::string> names;
    for (size_t i = 1; i < builds.size(); i++) {
        EXPECT_EQ(builds[i].type, builds[i].name == "old" ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
        EXPECT_EQ(builds[i].path, d);
        EXPECT_TRUE(builds[i].IsValid());
        names.insert(builds[i].name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"100.bird", "200.bird", "old"}));
    // Listing made nothing inside the images' folder, nor inside the folder among them; the
    // lock file that making ".settings" left is not listed.
    std::vector<std::string> entries = Entries(d);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".hidden", ".settings", ".settings.lock",
                                                 "100.bird", "200.bird", "old"}));
    EXPECT_EQ(Entries(d + "/old"), std::vector<std::string>{});
}

TEST_F(Store, ReadBirdFile)
{
    UpdaterStore s(base().c_str());
    UpdaterStoreItem dev = s.AddDevice(0x1Au);
    std::string d = base() + "/0000001A";
    BirdBuilder b;
    b.firmware(0x1000, BirdBuilder::Random(256, 3)).descriptor("300", "3.0.0", "0000001A", "M");
    ASSERT_TRUE(b.writeTo(d + "/300.bird"));
    BirdFile f = dev.ReadBirdFile("300.bird");
    EXPECT_EQ(f.blockCount, 2u);
    EXPECT_EQ(f.path, d + "/300.bird");
    EXPECT_EQ(f.GetVersion(), "3.0.0");

    WriteText(d + "/text.bird", "not a bird file at all");
    EXPECT_EQ(thrown([&] { dev.ReadBirdFile("text.bird"); }), "Invalid bird " + d + "/text.bird");
    EXPECT_EQ(thrown([&] { dev.ReadBirdFile("missing.bird"); }),
              "Invalid bird " + d + "/missing.bird");
    EXPECT_EQ(thrown([&] { dev.ReadBirdFile(""); }), "Invalid bird " + d + "/");
    EXPECT_EQ(thrown([&] { dev.ReadBirdFile("../0000001A/300.bird"); }),
              "Invalid bird " + d + "/../0000001A/300.bird");
    BirdBuilder::WriteBytes(d + "/bad.bird", BirdBuilder::Wrap({1, 2, 3, 4, 5}));
    EXPECT_EQ(thrown([&] { dev.ReadBirdFile("bad.bird"); }), "Failed to load bird data");
}

TEST_F(Store, WriteFile)
{
    UpdaterStore s(base().c_str());
    UpdaterStoreItem dev = s.AddDevice(0x1Au);
    std::string d = base() + "/0000001A";
    const unsigned char bytes[] = {1, 2, 3, 0, 5};
    EXPECT_EQ(dev.WriteFile("1.bird", nullptr, 5), aErrNotFound);
    EXPECT_FALSE(dev.FileExists("1.bird"));
    EXPECT_EQ(dev.WriteFile("1.bird", bytes, sizeof bytes), aErrNone);
    EXPECT_EQ(ReadText(d + "/1.bird"), std::string("\1\2\3\0\5", 5));
    EXPECT_TRUE(dev.FileExists("1.bird"));
    EXPECT_EQ(dev.WriteFile("1.bird", bytes, 2), aErrNone);   // replaces
    EXPECT_EQ(ReadText(d + "/1.bird"), "\1\2");
    for (const char* bad : {"", ".", "..", "../escape.bird", "sub/x.bird"})
        EXPECT_EQ(dev.WriteFile(bad, bytes, 2), aErrParam) << bad;
    EXPECT_EQ(dev.WriteFile(nullptr, bytes, 2), aErrParam);
    EXPECT_EQ(UpdaterStoreItem().WriteFile("x.bird", bytes, 2), aErrParam);
    EXPECT_EQ(Entries(base()), std::vector<std::string>{"0000001A"});
    // FileExists wants a file: the device directory is not one.
    UpdaterStoreItem top(dir.path.c_str(), "updater", STORE_ITEM_DIRECTORY);
    EXPECT_FALSE(top.FileExists("0000001A"));
}

// What a download leaves is what a later update finds: image, attributes and all.
TEST_F(Store, DownloadThenLookUpRoundTrip)
{
    BirdBuilder b;
    b.firmware(0x1000, BirdBuilder::Random(2048, 4)).serialInfo(0x1010, 0)
        .descriptor("1300", "1.3.0", "00000000", "USBHub3p");
    BirdBuilder::Bytes image = b.image();
    {
        UpdaterStore s(base().c_str());
        UpdaterStoreItem dev;
        ASSERT_FALSE(s.FindDevice(0x40F5849Au, &dev));
        dev = s.AddDevice(0x40F5849Au);
        ASSERT_EQ(dev.WriteFile("1300.bird", image.data(), image.size()), aErrNone);
        dev.attributes.Add("LATEST_DOWNLOAD", std::string("1300.bird"));
        dev.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp());
        ASSERT_EQ(dev.attributes.Save(nullptr), aErrNone);
    }
    UpdaterStore s(base().c_str());
    UpdaterStoreItem dev;
    ASSERT_TRUE(s.FindDevice(0x40F5849Au, &dev));
    EXPECT_EQ(dev.attributes.GetInt("LATEST_DOWNLOAD", 0), 1300);
    EXPECT_EQ(dev.attributes.GetString("LATEST_DOWNLOAD", ""), "1300.bird");
    BirdFile f = dev.ReadBirdFile("1300.bird");
    ASSERT_TRUE(f.hasSerialBlock);
    ASSERT_TRUE(f.ReplaceSerialNumber(0x40F5849A));
    EXPECT_EQ(f.GetVersion(), "1.3.0");
    // The patch stays in memory.
    EXPECT_EQ(ReadText(base() + "/40F5849A/1300.bird"), std::string(image.begin(), image.end()));
}

// Saving past RLIMIT_FSIZE fails in the middle of a write: the old image and attribute
// file must survive and the caller must hear of it.
TEST_F(Store, SavingUnderAFileSizeLimitKeepsTheOldFiles)
{
    UpdaterStore s(base().c_str());
    UpdaterStoreItem dev = s.AddDevice(0x40F5849Au);
    std::string d = base() + "/40F5849A";
    BirdBuilder::Bytes oldImage = BirdBuilder::Random(3000, 1);
    ASSERT_EQ(dev.WriteFile("1300.bird", oldImage.data(), oldImage.size()), aErrNone);
    dev.attributes.Add("LATEST_DOWNLOAD", "1300.bird");
    ASSERT_EQ(dev.attributes.Save(nullptr), aErrNone);
    const std::string oldSettings = ReadText(d + "/.settings");
    ASSERT_GT(oldSettings.size(), 64u);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(10);
        BirdBuilder::Bytes newImage = BirdBuilder::Random(200000, 2);
        if (dev.WriteFile("1300.bird", newImage.data(), newImage.size()) == aErrNone)
            _exit(11);
        // A small write that only the close's flush finds too big.
        if (dev.WriteFile("1300.bird", newImage.data(), 100) == aErrNone)
            _exit(12);
        dev.attributes.Add("LATEST_DOWNLOAD", "1400.bird");
        dev.attributes.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp().c_str());
        if (dev.attributes.Save(nullptr) == aErrNone)
            _exit(13);
        if (!dev.attributes.dirty)
            _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(d + "/1300.bird"), std::string(oldImage.begin(), oldImage.end()));
    EXPECT_EQ(ReadText(d + "/.settings"), oldSettings);
    std::vector<std::string> entries = Entries(d);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".settings", ".settings.lock", "1300.bird"}));
}

// Folders are made as files are, 0777 less the umask: under a group's umask 002 a folder of a
// store shared by that group stays writable by the group.
TEST_F(Store, FoldersFollowTheUmask)
{
    unsigned int serial = 0x100;
    for (mode_t mask : {mode_t(002), mode_t(022), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const std::string b = dir / ("base" + std::to_string(mask));
        const mode_t old = umask(mask);
        std::string thrownText = thrown([&] {
            UpdaterStore s(b.c_str());
            s.AddDevice(serial);
            s.DeviceToRecord(serial + 1);
        });
        umask(old);
        EXPECT_EQ(thrownText, "(nothing thrown)");
        char name[9];
        for (unsigned int n : {serial, serial + 1}) {
            snprintf(name, sizeof name, "%08X", n);
            for (const std::string& folder : {b, b + "/" + name}) {
                struct stat st;
                ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
                EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << folder;
            }
        }
    }
}

// A device folder that is a symbolic link is followed only when the link is the running
// user's or root's; another user's link is named in the failure, and nothing is made where it
// points. The folder made for a record alone holds no ".settings" yet.
TEST_F(Store, DeviceFolderLinkOfAnotherUser)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to give a link to another user");
    for (uid_t owner : {uid_t(0), uid_t(65534)}) {
        SCOPED_TRACE("link of uid " + std::to_string(owner));
        // A store of its own: a store keeps the folder it opened first, whatever comes later.
        UpdaterStore s(base().c_str());
        ScratchDir elsewhere;
        const std::string link = base() + "/40F5849A";
        ScratchDir::Remove(link);
        ASSERT_EQ(symlink(elsewhere.path.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), owner, owner), 0);
        const std::string refused = owner == 0 ? "(nothing thrown)"
                                               : "UpdaterStore: " + link +
                                                     " is a symbolic link of another user (uid " +
                                                     std::to_string(owner) + "), not followed";
        UpdaterStoreItem found;
        EXPECT_EQ(thrown([&] { s.FindDevice(0x40F5849Au, &found); }), refused);
        EXPECT_EQ(thrown([&] { s.DeviceToRecord(0x40F5849Au); }), refused);
        if (owner != 0) {
            EXPECT_TRUE(Entries(elsewhere.path).empty());
            EXPECT_EQ(thrown([&] { s.AddDevice(0x40F5849Au); }), refused);
            EXPECT_TRUE(Entries(elsewhere.path).empty());
            EXPECT_FALSE(found.IsValid());
            continue;
        }
        EXPECT_TRUE(found.IsValid());
        UpdaterStoreItem toRecord = s.DeviceToRecord(0x40F5849Au);
        EXPECT_EQ(toRecord.attributes.filename, link + "/.settings");
        EXPECT_TRUE(toRecord.attributes.values.empty());
        UpdaterStoreItem added = s.AddDevice(0x40F5849Au);
        EXPECT_TRUE(added.IsValid());
        EXPECT_FALSE(ReadText(elsewhere.path + "/.settings").empty());
    }
}

// Once a store has opened a device's folder, each file of the device goes through it: a link
// put in the folder's place afterwards (by a user who may write the store) gets nothing, not
// even the clean-up of a temporary; what is read is the opened folder's own; and the store
// keeps finding that folder. Whichever way the entry was had: found, added or to record.
TEST_F(Store, DeviceFolderSwappedForALinkAfterItIsOpened)
{
    const std::string device = base() + "/40F5849A", moved = device + ".moved";
    const std::string stale = "/.1300.bird.tmp.0123456789abcdef";
    BirdBuilder ours, theirs;
    ours.firmware(0x1000, BirdBuilder::Random(64, 1)).descriptor("1300", "1.3.0", "40F5849A", "M");
    theirs.firmware(0x1000, BirdBuilder::Random(64, 2))
        .descriptor("1300", "6.6.6", "40F5849A", "M");
    const unsigned char bytes[] = {1, 2, 3};
    for (const char* way : {"found", "added", "to record"}) {
        SCOPED_TRACE(way);
        ScratchDir::Remove(base());
        ScratchDir::Remove(moved);
        ScratchDir elsewhere;
        UpdaterStore s(base().c_str());
        ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
        ASSERT_TRUE(ours.writeTo(device + "/1300.bird"));
        ASSERT_TRUE(WriteText(device + stale, "left by a killed run"));
        ASSERT_TRUE(theirs.writeTo(elsewhere / "1300.bird"));
        ASSERT_TRUE(WriteText(elsewhere.path + stale, "theirs"));
        ASSERT_TRUE(WriteText(elsewhere / ".settings", "LATEST_DOWNLOAD=6666.bird\n"));

        UpdaterStoreItem item;
        if (std::string(way) == "found")
            ASSERT_TRUE(s.FindDevice(0x40F5849Au, &item));
        else if (std::string(way) == "added")
            item = s.AddDevice(0x40F5849Au);
        else
            item = s.DeviceToRecord(0x40F5849Au);
        ASSERT_EQ(rename(device.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.path.c_str(), device.c_str()), 0);

        EXPECT_EQ(item.WriteFile("1400.bird", bytes, sizeof bytes), aErrNone);
        FileLock lock;
        EXPECT_EQ(item.attributes.PrepareRecord({{"LATEST_TRANSFER", "1300.bird"}}, lock),
                  aErrNone);
        EXPECT_EQ(item.attributes.Record({{"LATEST_TRANSFER", "1300.bird"}}, &lock), aErrNone);
        lock.Release();
        EXPECT_EQ(item.attributes.Record({{"LATEST_DOWNLOAD", "1400.bird"}}), aErrNone);
        EXPECT_EQ(item.ReadBirdFile("1300.bird").GetVersion(), "1.3.0");
        EXPECT_TRUE(item.FileExists("1400.bird"));
        UpdaterStoreItem again;
        ASSERT_TRUE(s.FindDevice(0x40F5849Au, &again));
        EXPECT_EQ(again.attributes.GetString("LATEST_DOWNLOAD", ""), "1400.bird");
        std::vector<UpdaterStoreItem> builds;
        s.FindLocalBuilds(0x40F5849Au, builds);
        std::set<std::string> names;
        for (const UpdaterStoreItem& b : builds)
            names.insert(b.name);
        EXPECT_EQ(names, (std::set<std::string>{"1300.bird", "1400.bird"}));

        std::vector<std::string> there = Entries(elsewhere.path);
        std::sort(there.begin(), there.end());
        EXPECT_EQ(there, (std::vector<std::string>{stale.substr(1), ".settings", "1300.bird"}));
        EXPECT_EQ(ReadText(elsewhere / ".settings"), "LATEST_DOWNLOAD=6666.bird\n");
        std::vector<std::string> here = Entries(moved);
        std::sort(here.begin(), here.end());
        EXPECT_EQ(here, (std::vector<std::string>{".settings", ".settings.lock", "1300.bird",
                                                  "1400.bird"}));
        EXPECT_EQ(ReadText(moved + "/1400.bird"), "\1\2\3");
        ScratchDir::Remove(device);
    }
}

// A store open to all holds what other users put there: a device folder of theirs, or an
// image of theirs in a folder of the running user's, is refused, named; root's and the running
// user's own are used. An image is never read through a link, whoever owns it, nor from a FIFO.
TEST_F(Store, FolderOrImageOfAnotherUser)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to give a folder and an image to another user");
    const uid_t other = 65534;
    const std::string device = base() + "/40F5849A";
    {
        UpdaterStore s(base().c_str());
        ASSERT_TRUE(mkdir(device.c_str(), 0777) == 0 && chown(device.c_str(), other, other) == 0);
        const std::string refused =
            "UpdaterStore: " + device + " is a folder of another user (uid 65534), not used";
        UpdaterStoreItem found;
        EXPECT_EQ(thrown([&] { s.FindDevice(0x40F5849Au, &found); }), refused);
        EXPECT_EQ(thrown([&] { s.AddDevice(0x40F5849Au); }), refused);
        EXPECT_EQ(thrown([&] { s.DeviceToRecord(0x40F5849Au); }), refused);
        EXPECT_FALSE(found.IsValid());
        std::vector<UpdaterStoreItem> builds;
        EXPECT_EQ(thrown([&] { s.FindLocalBuilds(0x40F5849Au, builds); }), refused);
        EXPECT_TRUE(Entries(device).empty());
    }
    ASSERT_EQ(chown(device.c_str(), 0, 0), 0);
    UpdaterStore s(base().c_str());
    UpdaterStoreItem dev = s.AddDevice(0x40F5849Au);
    BirdBuilder b;
    b.firmware(0x1000, BirdBuilder::Random(64, 1)).descriptor("", "1.3.0", "40F5849A", "M");
    enum Kind { file, link, fifo };
    struct Row {
        const char* name;
        uid_t owner;  // of the file, or of the link to root's file
        Kind kind;
        std::string reason;  // "" when read
    } rows[] = {
        {"1300.bird", 0, file, ""},
        {"1301.bird", other, file, " is a file of another user (uid 65534), not used"},
        {"1302.bird", 0, link, " is a symbolic link, not followed"},
        {"1303.bird", other, link, " is a symbolic link of another user (uid 65534), not followed"},
        {"1304.bird", 0, fifo, " is a FIFO, not used"},
    };
    ASSERT_TRUE(b.writeTo(dir / "image.bird"));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = device + "/" + r.name;
        if (r.kind == link)
            ASSERT_EQ(symlink((dir / "image.bird").c_str(), path.c_str()), 0);
        else if (r.kind == fifo)
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        else
            ASSERT_TRUE(b.writeTo(path));
        ASSERT_EQ(lchown(path.c_str(), r.owner, r.owner), 0);
        aReason why;
        aReason_Clear(&why);
        if (r.reason.empty()) {
            EXPECT_EQ(dev.ReadBirdFile(r.name, &why).GetVersion(), "1.3.0");
            continue;
        }
        EXPECT_EQ(thrown([&] { dev.ReadBirdFile(r.name, &why); }), "Invalid bird " + path);
        EXPECT_EQ(std::string(why.text), "UpdaterStore: " + path + r.reason);
    }
}

// The store folder is the running user's or root's, and never reached through a link (the root
// above it is the user's to name): a link in its place, whoever owns it, and another user's
// folder are refused, named, and nothing is made where the link points.
TEST_F(Store, StoreFolderThatIsNotTheStoresOwn)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to give a link and a folder to another user");
    const uid_t other = 65534;
    struct Row {
        const char* what;
        bool link;  // else a folder
        uid_t owner;
        std::string refused;
    } rows[] = {
        {"root's link", true, 0, " is a symbolic link, not followed"},
        {"another user's link", true, other,
         " is a symbolic link of another user (uid 65534), not followed"},
        {"another user's folder", false, other,
         " is a folder of another user (uid 65534), not used"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ScratchDir elsewhere;
        ScratchDir::Remove(base());
        if (r.link)
            ASSERT_EQ(symlink(elsewhere.path.c_str(), base().c_str()), 0);
        else
            ASSERT_EQ(mkdir(base().c_str(), 0777), 0);
        ASSERT_EQ(lchown(base().c_str(), r.owner, r.owner), 0);
        EXPECT_EQ(thrown([&] { UpdaterStore(base().c_str()).AddDevice(0x40F5849Au); }),
                  "UpdaterStore: " + base() + r.refused);
        EXPECT_TRUE(Entries(r.link ? elsewhere.path : base()).empty());
    }
}

// A device's ".settings" is the store's own too: another user's file, a link (whoever owns it,
// here to a file only root may read) or a FIFO is refused, named, whichever way the device is
// had; nothing of it is read, followed or copied, nothing is made beside it, and it stays.
TEST_F(Store, SettingsThatAreNotTheStoresOwn)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to give a file and a link to another user");
    const uid_t other = 65534;
    ScratchDir secret;
    const std::string keys = secret / "keys", keysText = "API_KEY=hunter2\n";
    ASSERT_TRUE(WriteText(keys, keysText));
    ASSERT_EQ(chmod(keys.c_str(), 0600), 0);
    const std::string device = base() + "/40F5849A", settings = device + "/.settings";
    struct Row {
        const char* what;
        std::function<bool()> make;
        std::string refused;
    } rows[] = {
        {"another user's file",
         [&] {
             return WriteText(settings, "LATEST_DOWNLOAD=1200.bird\n") &&
                    chown(settings.c_str(), other, other) == 0;
         },
         " is a file of another user (uid 65534), not used"},
        {"another user's link",
         [&] {
             return symlink(keys.c_str(), settings.c_str()) == 0 &&
                    lchown(settings.c_str(), other, other) == 0;
         },
         " is a symbolic link of another user (uid 65534), not followed"},
        {"root's link", [&] { return symlink(keys.c_str(), settings.c_str()) == 0; },
         " is a symbolic link, not followed"},
        {"a FIFO", [&] { return mkfifo(settings.c_str(), 0666) == 0; }, " is a FIFO, not used"},
    };
    for (const Row& r : rows) {
        for (const char* way : {"found", "added", "to record"}) {
            SCOPED_TRACE(std::string(r.what) + ", " + way);
            ScratchDir::Remove(base());
            UpdaterStore s(base().c_str());
            ASSERT_EQ(mkdir(device.c_str(), 0777), 0);
            ASSERT_TRUE(r.make());
            struct stat before, after;
            ASSERT_EQ(lstat(settings.c_str(), &before), 0);
            EXPECT_EQ(thrown([&] {
                          UpdaterStoreItem item;
                          if (std::string(way) == "found")
                              s.FindDevice(0x40F5849Au, &item);
                          else if (std::string(way) == "added")
                              s.AddDevice(0x40F5849Au);
                          else
                              s.DeviceToRecord(0x40F5849Au);
                      }),
                      "UpdaterStore: " + settings + r.refused);
            EXPECT_EQ(Entries(device), std::vector<std::string>{".settings"});
            ASSERT_EQ(lstat(settings.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(ReadText(keys), keysText);
        }
    }
}

// An image is stored under its build's name, and an update of that build installs what is
// stored so: one whose own descriptor names another build is refused, naming both; one that
// names no build (or no build as a build is written) stays usable, and so does any image under
// a name that is no build's.
TEST_F(Store, ImageOfAnotherBuildThanItsName)
{
    UpdaterStore s(base().c_str());
    UpdaterStoreItem dev = s.AddDevice(0x40F5849Au);
    const std::string device = base() + "/40F5849A";
    struct Row {
        const char* name;
        std::string build;   // the descriptor's
        std::string reason;  // "" when read
    } rows[] = {
        {"1300.bird", "1300", ""},
        {"1300.bird", "1200", ": the image is build 1200, not build 1300"},
        {"1300.bird", "13000", ": the image is build 13000, not build 1300"},
        {"1300.bird", "", ""},
        {"1300.bird", "01200", ""},
        {"1300.bird.bak", "1200", ""},
        {"latest.bird", "1200", ""},
        {"0.bird", "1200", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + " naming [" + r.build + "]");
        BirdBuilder b;
        b.firmware(0x1000, BirdBuilder::Random(64, 1)).descriptor(r.build, "1.3.0", "1A", "M");
        const std::string path = device + "/" + r.name;
        ASSERT_TRUE(b.writeTo(path));
        aReason why;
        aReason_Clear(&why);
        if (r.reason.empty()) {
            EXPECT_EQ(dev.ReadBirdFile(r.name, &why).GetVersion(), "1.3.0");
            continue;
        }
        EXPECT_EQ(thrown([&] { dev.ReadBirdFile(r.name, &why); }), "Invalid bird " + path);
        EXPECT_EQ(std::string(why.text), path + r.reason);
    }
}

}  // namespace
