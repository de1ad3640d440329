// What another user of a store may swap in between the store's look at an entry and the open
// that follows it, at that very moment: this program is linked with --wrap=openat, and a case
// acts just before the store's open of a name it picks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <stdexcept>
#include <thread>

#include "AtomicFile.h"
#include "SkipOrFail.h"
#include "UpdaterStore.h"
#include "test_store_support.h"

using storetest::Entries;
using storetest::ReadText;
using storetest::WriteText;

namespace {

// Called before every openat of the program while set, with the name and flags of the open;
// cleared once it returns true (it has acted).
std::function<bool(const char* name, int flags)> gBeforeOpen;

}  // namespace

extern "C" int __real_openat(int dirFd, const char* name, int flags, ...);

extern "C" int __wrap_openat(int dirFd, const char* name, int flags, ...)
{
    int mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list more;
        va_start(more, flags);
        mode = va_arg(more, int);
        va_end(more);
    }
    if (gBeforeOpen && name && gBeforeOpen(name, flags))
        gBeforeOpen = nullptr;
    return __real_openat(dirFd, name, flags, mode);
}

namespace {

std::string sThrown(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

const uid_t kOther = 65534;

// A device folder that is a link of root's is looked at, then opened through the link. Another
// user of a group's store swaps in a link of theirs to a folder of root's (one that only root
// may write) just between the two: every way to the device refuses it, naming it, and nothing
// is made in either folder.
TEST(StoreSwaps, DeviceFolderLinkSwappedBetweenItsCheckAndItsOpen)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("root, to give the swapped link to another user");
    ScratchDir dir, ours, rootOnly;
    const std::string base = dir / "updater", device = base + "/40F5849A";
    for (const char* way : {"found", "added", "to record"}) {
        SCOPED_TRACE(way);
        ScratchDir::Remove(device);
        UpdaterStore store(base.c_str());
        ASSERT_EQ(symlink(ours.path.c_str(), device.c_str()), 0);
        int swapped = 0;
        gBeforeOpen = [&](const char* name, int flags) {
            // The open that follows the link, after the look at it.
            if (std::string(name) != "40F5849A" || (flags & O_NOFOLLOW))
                return false;
            swapped = unlink(device.c_str()) == 0 &&
                              symlink(rootOnly.path.c_str(), device.c_str()) == 0 &&
                              lchown(device.c_str(), kOther, kOther) == 0
                          ? 1
                          : -1;
            return true;
        };
        const std::string thrown = sThrown([&] {
            UpdaterStoreItem item;
            if (std::string(way) == "found")
                store.FindDevice(0x40F5849Au, &item);
            else if (std::string(way) == "added")
                store.AddDevice(0x40F5849Au);
            else
                store.DeviceToRecord(0x40F5849Au);
        });
        gBeforeOpen = nullptr;
        ASSERT_EQ(swapped, 1) << "the link was not swapped before its open";
        EXPECT_EQ(thrown,
                  "UpdaterStore: " + device + " was replaced while it was opened, not used");
        EXPECT_TRUE(Entries(ours.path).empty());
        EXPECT_TRUE(Entries(rootOnly.path).empty());
    }
}

// A FIFO swapped in for ".settings" between the look at it and its open (a group member may
// do that at any time): a look-up, and a record that holds the device's record lock meanwhile,
// end at once, naming the FIFO, write nothing and leave the lock free. A run that opened the
// FIFO to read it would wait for a writer for good; here a watchdog plays that writer after
// 3 s, so the case ends either way.
TEST(StoreSwaps, SettingsSwappedForAFifoBeforeItsOpen)
{
    ScratchDir dir;
    const std::string base = dir / "updater", device = base + "/40F5849A";
    const std::string settings = device + "/.settings";
    for (const char* way : {"looked up", "recorded under its lock"}) {
        SCOPED_TRACE(way);
        ScratchDir::Remove(device);
        UpdaterStore store(base.c_str());
        ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
        ASSERT_TRUE(WriteText(settings, "LATEST_DOWNLOAD=1200.bird\n"));
        UpdaterStoreItem item;
        const bool recording = std::string(way) != "looked up";
        if (recording) {
            ASSERT_TRUE(store.FindDevice(0x40F5849Au, &item));
        }
        int swapped = 0;
        gBeforeOpen = [&](const char* name, int) {
            if (std::string(name) != KeyValueStore::DEFAULT_FILENAME)
                return false;
            swapped = unlink(settings.c_str()) == 0 && mkfifo(settings.c_str(), 0644) == 0 ? 1 : -1;
            return true;
        };
        std::atomic<bool> done{false}, released{false};
        std::thread watchdog([&] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (!done && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            int fd = done ? -1 : open(settings.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                released = true;
                close(fd);
            }
        });
        const auto start = std::chrono::steady_clock::now();
        std::string thrown;
        aErr recorded = aErrNone;
        if (recording)
            recorded = item.attributes.Record({{"LATEST_TRANSFER", "1300.bird"}});
        else
            thrown = sThrown([&] { store.FindDevice(0x40F5849Au, &item); });
        const auto took = std::chrono::steady_clock::now() - start;
        done = true;
        watchdog.join();
        gBeforeOpen = nullptr;

        ASSERT_EQ(swapped, 1) << "the FIFO was not swapped in before the open";
        EXPECT_FALSE(released) << "the run waited on the FIFO until the watchdog wrote to it";
        EXPECT_LT(took, std::chrono::seconds(2));
        const std::string refused = "UpdaterStore: " + settings + " is a FIFO, not used";
        if (recording) {
            EXPECT_EQ(recorded, aErrMode);
            EXPECT_EQ(std::string(item.attributes.Reason().text), refused);
        } else {
            EXPECT_EQ(thrown, refused);
        }
        struct stat st;
        ASSERT_EQ(lstat(settings.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
        FileLock lock;
        EXPECT_EQ(lock.Take(KeyValueStore::LockPath(settings), 0), aErrNone);
    }
}

}  // namespace
