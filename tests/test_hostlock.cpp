// The locks that keep the runs of a host apart: who holds one is told by the kernel, a wait
// ends the moment the holder goes, a run never waits for itself, a router's wait lasts as long
// as its holder runs, nothing on the file system counts, and a USB port's lock reaches every
// network namespace while a module's lock stays in its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "LockHolders.h"
#include "NetNamespace.h"
#include "ScratchDir.h"
#include "Timing.h"
#include "unix_hostlock.h"

using namespace qctest;

namespace {

// Serial numbers and a bus no other test uses: USB locks are the whole host's.
const u32 kModule = 0x7E570001, kRouter = 0x7E5700F0, kOther = 0x7E570002;
const uid_t kOtherUser = 12345;

linkSpec sUsbAt(u32 serial, std::vector<u8> ports)
{
    linkSpec s{};
    s.type = USB;
    s.serialNumber = serial;
    s.t.usb.path.bus = 251;
    s.t.usb.path.count = (u8)ports.size();
    for (size_t i = 0; i < ports.size(); i++)
        s.t.usb.path.ports[i] = ports[i];
    return s;
}

struct Told {
    std::vector<aHostLockHolder> holders;
    static void waiting(const aHostLockHolder* holder, void* ref)
    {
        static_cast<Told*>(ref)->holders.push_back(*holder);
    }
};

aHostLockWait sWait(unsigned int boundMs, bool whileRunning = false, Told* told = nullptr)
{
    aHostLockWait wait{};
    wait.boundMs = boundMs;
    wait.whileRunning = whileRunning;
    if (told) {
        wait.waiting = &Told::waiting;
        wait.ref = told;
    }
    return wait;
}

bool sTakeUsb(const linkSpec& device)
{
    aHostLock* lock = nullptr;
    return aHostLock_TakeUSB(&device, nullptr, &lock, nullptr, nullptr) == aErrNone;
}

}  // namespace

// Another user's run holds a module's lock while it updates a module through it: a wait is
// told that run's process, user and module, and ends at its bound; once that run is gone the
// lock is taken at once.
TEST(HostLock, TheHolderIsNamedAndTheLockFreeOnceItGoes)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to hold the lock as another user");
    QC_REQUIRE_PRIVATE_NETWORK(loopbackOnly());
    std::unique_ptr<ForeignHold> other(
        new ForeignHold(kOtherUser, [] { return TakeModuleLock(kRouter, kModule); }));
    ASSERT_TRUE(other->held);
    const pid_t pid = other->pid();
    aHostLockHolder seen{};
    EXPECT_TRUE(aHostLock_ModuleHolder(kRouter, &seen));
    EXPECT_EQ(seen.pid, pid);
    EXPECT_EQ(seen.uid, (int)kOtherUser);

    Told told;
    aHostLockWait wait = sWait(300, false, &told);
    aHostLock* lock = nullptr;
    aHostLockHolder holder{};
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aHostLock_TakeModule(kRouter, kOther, &wait, &lock, &holder, nullptr), aErrBusy);
    EXPECT_GE(msSince(t0), 290);
    EXPECT_LT(msSince(t0), 1500);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(holder.pid, pid);
    EXPECT_FALSE(holder.stopped);
    EXPECT_GE(wait.countedMs, 290u);
    ASSERT_EQ(told.holders.size(), 1u) << "told once for one holder";
    EXPECT_EQ(told.holders[0].pid, pid);
    EXPECT_EQ(told.holders[0].uid, (int)kOtherUser);
    EXPECT_EQ(told.holders[0].purpose, kModule);

    other.reset();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aHostLock_TakeModule(kRouter, 0, nullptr, &lock, &holder, nullptr), aErrNone);
    EXPECT_LT(msSince(t0), 100);
    EXPECT_TRUE(aHostLock_ModuleHolder(kRouter, &seen));
    EXPECT_EQ(seen.pid, getpid());
    aHostLock_Close(&lock);
    EXPECT_FALSE(aHostLock_ModuleHolder(kRouter, nullptr));
}

// A wait wakes when the holder goes, killed or done with the module, not at its bound; a wait
// within one process for a lock the same process holds ends at once: a run never waits for
// itself.
TEST(HostLock, AWaitEndsWhenTheHolderGoesAndNeverForItself)
{
    QC_REQUIRE_PRIVATE_NETWORK(loopbackOnly());
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "holder killed" : "holder done, still running");
        std::unique_ptr<ForeignHold> other(new ForeignHold(0, [killed] {
            aHostLock* held = nullptr;
            if (aHostLock_TakeModule(kModule, 0, nullptr, &held, nullptr, nullptr) != aErrNone)
                return false;
            if (!killed)
                std::thread([held]() mutable {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));
                    aHostLock_Close(&held);
                }).detach();
            return true;
        }));
        ASSERT_TRUE(other->held);
        std::thread ending([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            if (killed)
                other.reset();
        });
        aHostLock* mine = nullptr;
        aHostLockWait wait = sWait(10000);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(aHostLock_TakeModule(kModule, 0, &wait, &mine, nullptr, nullptr), aErrNone);
        EXPECT_GE(msSince(t0), 350);
        EXPECT_LT(msSince(t0), 1500) << "woken by the holder's going, not the bound";
        ending.join();

        aHostLock* again = nullptr;
        aHostLockHolder self{};
        t0 = std::chrono::steady_clock::now();
        wait = sWait(5000);
        EXPECT_EQ(aHostLock_TakeModule(kModule, 0, &wait, &again, &self, nullptr), aErrBusy);
        EXPECT_LT(msSince(t0), 100);
        EXPECT_EQ(self.pid, getpid());
        aHostLock_Close(&mine);
    }
}

// A router's wait lasts as long as its holder runs, beyond the bound; a holder stopped with
// Ctrl-Z is waited for within the bound only, and the wait says it is stopped.
TEST(HostLock, ARouterIsWaitedForWhileItsHolderRuns)
{
    QC_REQUIRE_PRIVATE_NETWORK(loopbackOnly());
    std::unique_ptr<ForeignHold> running(
        new ForeignHold(0, [] { return TakeModuleLock(kRouter, kModule); }));
    ASSERT_TRUE(running->held);
    std::thread done([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        running.reset();
    });
    aHostLock* lock = nullptr;
    aHostLockWait wait = sWait(300, true);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aHostLock_TakeModule(kRouter, kOther, &wait, &lock, nullptr, nullptr), aErrNone);
    EXPECT_GE(msSince(t0), 1400);
    EXPECT_LT(wait.countedMs, 300u) << "a running holder counts against no bound";
    done.join();
    aHostLock_Close(&lock);

    ForeignHold stopped(0, [] { return TakeModuleLock(kRouter, kModule); });
    ASSERT_TRUE(stopped.held);
    ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
    aHostLockHolder holder{};
    wait = sWait(500, true);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aHostLock_TakeModule(kRouter, kOther, &wait, &lock, &holder, nullptr), aErrBusy);
    EXPECT_GE(msSince(t0), 490);
    EXPECT_LT(msSince(t0), 2000);
    EXPECT_EQ(holder.pid, stopped.pid());
    EXPECT_TRUE(holder.stopped);
}

// A run tells which module it works with through the router before it holds the router, so
// whoever finds it holding learns it from its first look; a run that gives up leaves nothing.
TEST(HostLock, ThePurposeIsToldBeforeTheLockIsHeld)
{
    QC_REQUIRE_PRIVATE_NETWORK(loopbackOnly());
    auto bound = [] {
        char name[80];
        snprintf(name, sizeof name, " @quillcore/module/%08X/for/%08X/pid/%d\n", kRouter, kModule,
                 (int)getpid());
        FILE* sockets = fopen("/proc/self/net/unix", "re");
        bool found = false;
        char line[512];
        while (sockets && !found && fgets(line, sizeof line, sockets))
            found = strstr(line, name) != nullptr;
        if (sockets)
            fclose(sockets);
        return found;
    };
    ForeignHold other(0, [] { return TakeModuleLock(kRouter); });
    ASSERT_TRUE(other.held);
    std::atomic<bool> ended{false};
    aErr taken = aErrNone;
    std::thread waiter([&] {
        aHostLock* lock = nullptr;
        aHostLockWait wait = sWait(800);
        taken = aHostLock_TakeModule(kRouter, kModule, &wait, &lock, nullptr, nullptr);
        aHostLock_Close(&lock);
        ended = true;
    });
    while (!bound() && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(ended) << "the purpose was told only once the lock was held";
    waiter.join();
    EXPECT_EQ(taken, aErrBusy);
    EXPECT_FALSE(bound()) << "a run that gave up still tells its purpose";
}

// Nothing on the file system is a lock: files another user made, holds or plants where runs
// once took turns keep nobody out, and none of them lets a second run in beside a holder.
TEST(HostLock, FilesWhereLocksOnceLayCountForNothing)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root to plant files of another user");
    QC_REQUIRE_PRIVATE_NETWORK(loopbackOnly());
    struct stat space;
    ASSERT_EQ(stat("/proc/thread-self/ns/net", &space), 0);
    char name[96];
    snprintf(name, sizeof name, "quillcore-module-%llu-%08X.lock",
             (unsigned long long)space.st_ino, kModule);
    ScratchDir shared("qc_lock", 01777);
    const std::string held = shared.path + "/" + name, fifo = "/tmp/" + std::string(name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(lchown(fifo.c_str(), kOtherUser, kOtherUser), 0);
    ForeignHold fileHolder(kOtherUser, [held] {
        int fd = open(held.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        return fd >= 0 && flock(fd, LOCK_EX) == 0;
    });
    ASSERT_TRUE(fileHolder.held);
    aHostLock* lock = nullptr;
    EXPECT_EQ(aHostLock_TakeModule(kModule, 0, nullptr, &lock, nullptr, nullptr), aErrNone);
    aHostLock_Close(&lock);

    ForeignHold run(0, [] { return TakeModuleLock(kModule); });
    ASSERT_TRUE(run.held);
    // The file replaced and its name planted anew meanwhile.
    ASSERT_EQ(unlink(held.c_str()), 0);
    ASSERT_EQ(mkfifo(held.c_str(), 0666), 0);
    aHostLockHolder holder{};
    EXPECT_EQ(aHostLock_TakeModule(kModule, 0, nullptr, &lock, &holder, nullptr), aErrBusy);
    EXPECT_EQ(holder.pid, run.pid());
    unlink(fifo.c_str());
}

// A module's lock is its network namespace's, as the TCP/IP modules a run reaches are; a USB
// port's lock is every namespace's, as the USB is. It is the port's, so the module stays locked
// while it restarts there under another serial number (its loader's), and a clone of the board
// on another port is not kept out.
TEST(HostLock, AUsbPortIsLockedForEveryNetworkNamespace)
{
    if (geteuid() != 0)
        QC_SKIP_OR_FAIL("needs root for a network namespace of another run");
    QC_REQUIRE_PRIVATE_NETWORK(loopbackOnly());
    const linkSpec module = sUsbAt(kModule, {3, 2});
    ForeignHold elsewhere(0, [module] {
        return unshare(CLONE_NEWNET) == 0 && TakeModuleLock(kModule) && sTakeUsb(module);
    });
    ASSERT_TRUE(elsewhere.held);

    aHostLock* lock = nullptr;
    EXPECT_EQ(aHostLock_TakeModule(kModule, 0, nullptr, &lock, nullptr, nullptr), aErrNone)
        << "a module's lock is its namespace's";
    aHostLock_Close(&lock);

    struct Row {
        const char* what;
        linkSpec device;
        aErr taken;
    };
    const Row rows[] = {
        {"the module's port", module, aErrBusy},
        {"its loader at its port", sUsbAt(0xDEADDEAD, {3, 2}), aErrBusy},
        {"a clone on another port", sUsbAt(kModule, {3, 3}), aErrNone},
        {"the hub above it", sUsbAt(kModule, {3}), aErrNone},
        {"no port path: by serial number", sUsbAt(kModule, {}), aErrNone},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        aHostLockHolder holder{};
        aHostLockWait wait = sWait(200);
        EXPECT_EQ(aHostLock_TakeUSB(&row.device, &wait, &lock, &holder, nullptr), row.taken);
        if (row.taken == aErrBusy) {
            EXPECT_EQ(holder.pid, elsewhere.pid()) << "the holder, where root may look";
            EXPECT_GE(wait.countedMs, 190u);
        }
        aHostLock_Close(&lock);
    }
    // The same serial number without a port path is one lock wherever it is asked.
    ForeignHold bySerial(0, [] {
        return unshare(CLONE_NEWNET) == 0 && sTakeUsb(sUsbAt(kOther, {}));
    });
    ASSERT_TRUE(bySerial.held);
    const linkSpec noPath = sUsbAt(kOther, {});
    EXPECT_EQ(aHostLock_TakeUSB(&noPath, nullptr, &lock, nullptr, nullptr), aErrBusy);
}
