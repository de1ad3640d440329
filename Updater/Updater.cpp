/*
 * Helpers for update runs: default device info, building the Updater, opening its store, turning a
 * module's network off, and taking host locks on modules, routers and USB devices. Every lock
 * taker goes through sTakeLock, which bounds the wait by the milliseconds still left, runs the
 * given take function, charges what the wait counted against that budget and passes the result to
 * the ModuleLock's reset. When a take is refused, sLockRefused writes lines naming the holder.
 * _within_lock_bound spends the same kind of budget on a step of the key-value store, so one
 * running budget can cover locks and store steps alike.
 */
#include "Updater.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <pwd.h>
#include <unistd.h>

#include "KeyValueStore.h"
#include "Module.h"
#include "UpdaterStore.h"

DeviceInfo::DeviceInfo()
    : moduleAddress(0), build(0), major(0), minor(0), patch(0), error(0)
{
    // spec is zeroed as raw bytes, so each of its fields reads 0 until something sets it.
    memset(&spec, 0, sizeof spec);
}

// A null url or dir becomes an empty string; the lock-wait budget starts at the store's
// LOCK_WAIT_MS.
Updater::Updater(const char* url, const char* dir, UpdaterDisplayInterface& sink)
    : serverUrl(url ? url : ""), storeDir(dir ? dir : ""), display(&sink), chipType(0),
      lockWaitLeftMs(KeyValueStore::LOCK_WAIT_MS)
{
}

Updater::~Updater() = default;

void _display_reason(UpdaterDisplayInterface& display, const aReason& why)
{
    // An empty reason prints nothing; otherwise it is indented under the error line before it.
    if (why.text[0])
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "  %s", why.text);
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDir,
                                                  const char* caller)
{
    // Only a std::runtime_error is turned into a message and a null result; any other exception
    // passes on to the caller.
    try {
        return std::unique_ptr<UpdaterStore>(new UpdaterStore(storeDir.c_str()));
    } catch (const std::runtime_error& e) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Failed to Create UpdaterStore in: %s - Exception: %s", caller, e.what());
        return nullptr;
    }
}

// Takes the time since start from *leftMs.
static void sSpend(unsigned int* leftMs, std::chrono::steady_clock::time_point start)
{
    // Worked numbers: with *leftMs 5000 and 1200 ms spent, 3800 is left; with 6000 spent, 0 is
    // left, never a wrapped unsigned value.
    const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    *leftMs = spent >= (long long)*leftMs ? 0 : *leftMs - (unsigned int)spent;
}

aErr _within_lock_bound(KeyValueStore& attributes, unsigned int* leftMs,
                        const std::function<aErr()>& step)
{
    // The store waits no longer than what remains, and the time is charged whether the step
    // succeeds or not.
    attributes.lockWaitMs = *leftMs;
    const auto start = std::chrono::steady_clock::now();
    aErr err = step();
    sSpend(leftMs, start);
    return err;
}

// "pid 1234" where the system tells it, else "another run".
static std::string sHolderName(const aHostLockHolder& holder)
{
    return holder.pid > 0 ? "pid " + std::to_string(holder.pid) : "another run";
}

// The error line for a lock another run kept, and why the wait ended.
static void sLockRefused(UpdaterDisplayInterface& display, const char* what, unsigned int serial,
                         aErr err, const aHostLockHolder& holder, const aReason& why,
                         unsigned int boundMs)
{
    // Only aErrBusy means another run holds the lock; any other error gets the generic line and
    // its reason.
    if (err != aErrBusy) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Could not take the lock of %s %08X on this host", what, serial);
        _display_reason(display, why);
        return;
    }
    if (holder.pid > 0)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Another run on this host (pid %d) is using %s %08X", holder.pid, what,
                        serial);
    else
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Another run on this host is using %s %08X", what, serial);
    std::string user;
    struct passwd entry, *found = nullptr;
    char names[1024];
    // getpwuid_r uses a 1024-byte buffer; when the lookup fails the numeric uid is shown instead,
    // and a negative uid adds nothing.
    if (holder.uid >= 0 &&
        getpwuid_r((uid_t)holder.uid, &entry, names, sizeof names, &found) == 0 && found)
        user = std::string(" of user ") + entry.pw_name;
    else if (holder.uid >= 0)
        user = " of uid " + std::to_string(holder.uid);
    const std::string who = sHolderName(holder) + user;
    // The holder is this very process, so the wait was against itself and no wait time is
    // reported.
    if (holder.pid == (int)getpid())
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "  this run holds it already");
    else
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "  %s%s kept it while this run waited %u.%u s", who.c_str(),
                        holder.stopped ? ", which is stopped (Ctrl-Z or a debugger)," : "",
                        boundMs / 1000, boundMs % 1000 / 100);
}

namespace {
// What a wait for a router tells: once for each holder.
struct RouterWait {
    // Passed through the wait's ref to sWaitingForRouter; it must outlive the take call.
    UpdaterDisplayInterface* display;
    unsigned int router;
};
}  // namespace

static void sWaitingForRouter(const aHostLockHolder* holder, void* ref)
{
    const RouterWait* wait = static_cast<const RouterWait*>(ref);
    const std::string who = holder->pid > 0 ? "pid " + std::to_string(holder->pid)
                                            : std::string("another run");
    // A nonzero purpose is shown as the serial being updated through this router.
    if (holder->purpose != 0)
        wait->display->message(UpdaterDisplayInterface::LEVEL_INFO,
                               "Waiting for %s, which is updating %08X through router %08X",
                               who.c_str(), holder->purpose, wait->router);
    else
        wait->display->message(UpdaterDisplayInterface::LEVEL_INFO,
                               "Waiting for %s, which is using router %08X", who.c_str(),
                               wait->router);
}

// Runs take, with the wait it describes; *waitLeftMs loses what counted against it.
static bool sTakeLock(UpdaterDisplayInterface& display, const char* what, unsigned int serial,
                      unsigned int* waitLeftMs, aHostLockWait& wait, ModuleLock* lock,
                      const std::function<aErr(aHostLockWait*, aHostLock**, aHostLockHolder*,
                                               aReason*)>& take)
{
    const unsigned int bound = *waitLeftMs;
    wait.boundMs = bound;
    aHostLock* taken = nullptr;
    aHostLockHolder holder{};
    aReason why{};
    aErr err = take(&wait, &taken, &holder, &why);
    *waitLeftMs = wait.countedMs >= bound ? 0 : bound - wait.countedMs;
    // reset runs on failure too, when taken may still be null.
    lock->reset(taken);
    if (err == aErrNone)
        return true;
    sLockRefused(display, what, serial, err, holder, why, bound);
    return false;
}

bool _lock_module(UpdaterDisplayInterface& display, unsigned int serial, unsigned int* waitLeftMs,
                  ModuleLock* lock)
{
    aHostLockWait wait{};
    // No waiting callback: a module wait writes no lines while it waits.
    return sTakeLock(display, "module", serial, waitLeftMs, wait, lock,
                     [serial](aHostLockWait* w, aHostLock** l, aHostLockHolder* h, aReason* r) {
                         return aHostLock_TakeModule(serial, 0, w, l, h, r);
                     });
}

bool _lock_router(UpdaterDisplayInterface& display, unsigned int router, unsigned int module,
                  unsigned int* waitLeftMs, ModuleLock* lock)
{
    RouterWait told{&display, router};
    aHostLockWait wait{};
    // Router waits report each holder through sWaitingForRouter, with told as the ref.
    wait.whileRunning = true;
    wait.waiting = sWaitingForRouter;
    wait.ref = &told;
    return sTakeLock(display, "router", router, waitLeftMs, wait, lock,
                     [router, module](aHostLockWait* w, aHostLock** l, aHostLockHolder* h,
                                      aReason* r) {
                         return aHostLock_TakeModule(router, module, w, l, h, r);
                     });
}

static bool sFirstUnder(const linkSpec* found, bool* taken, void* ref)
{
    // Enumeration callback: returning true goes on to the next device; on the first serial match
    // it copies the linkSpec, sets *taken and returns false to stop.
    std::pair<unsigned int, linkSpec*>* sought = static_cast<std::pair<unsigned int, linkSpec*>*>(ref);
    if (found->serialNumber != sought->first)
        return true;
    *sought->second = *found;
    *taken = true;
    return false;
}

bool _lock_on_usb(UpdaterDisplayInterface& display, unsigned int serial, bool router,
                  unsigned int* waitLeftMs, ModuleLock* lock)
{
    linkSpec device{};
    std::pair<unsigned int, linkSpec*> sought(serial, &device);
    // When a lock is already held, or the enumeration returns 0, this returns true and takes no
    // lock.
    if (*lock || aDiscovery_EnumerateModules(USB, sFirstUnder, &sought, 0) == 0)
        return true;
    RouterWait told{&display, serial};
    aHostLockWait wait{};
    wait.whileRunning = router;
    // Only a router wait reports its holders; a module wait stays quiet.
    wait.waiting = router ? sWaitingForRouter : nullptr;
    wait.ref = &told;
    return sTakeLock(display, router ? "router" : "module", serial, waitLeftMs, wait, lock,
                     [&device](aHostLockWait* w, aHostLock** l, aHostLockHolder* h, aReason* r) {
                         return aHostLock_TakeUSB(&device, w, l, h, r);
                     });
}

aErr _disableEther(Velmoran::Quillcore::Module& module, UpdaterDisplayInterface& display)
{
    Velmoran::Quillcore::aEtherConfig config;
    // Network off with no fallback and local only; the setConfig result is returned to the caller
    // as is.
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
    return err;
}
