#include "Updater.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "KeyValueStore.h"
#include "Module.h"
#include "UpdaterStore.h"

DeviceInfo::DeviceInfo()
    : moduleAddress(0), build(0), major(0), minor(0), patch(0), error(0)
{
    memset(&spec, 0, sizeof spec);
}

Updater::Updater(const char* url, const char* dir, UpdaterDisplayInterface& sink)
    : serverUrl(url ? url : ""), storeDir(dir ? dir : ""), display(&sink), chipType(0),
      lockWaitLeftMs(KeyValueStore::LOCK_WAIT_MS)
{
}

Updater::~Updater() = default;

void _display_reason(UpdaterDisplayInterface& display, const aReason& why)
{
    if (why.text[0])
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "  %s", why.text);
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDir,
                                                  const char* caller)
{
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
    const long long spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
    *leftMs = spent >= (long long)*leftMs ? 0 : *leftMs - (unsigned int)spent;
}

aErr _within_lock_bound(KeyValueStore& attributes, unsigned int* leftMs,
                        const std::function<aErr()>& step)
{
    attributes.lockWaitMs = *leftMs;
    const auto start = std::chrono::steady_clock::now();
    aErr err = step();
    sSpend(leftMs, start);
    return err;
}

bool _lock_module(UpdaterDisplayInterface& display, unsigned int serial, unsigned int* waitLeftMs,
                  ModuleLock* lock)
{
    const auto start = std::chrono::steady_clock::now();
    aHostLock* taken = nullptr;
    int holder = 0;
    aReason why{};
    aErr err = aHostLock_TakeModule(serial, *waitLeftMs, &taken, &holder, &why);
    sSpend(waitLeftMs, start);
    lock->reset(taken);
    if (err == aErrNone)
        return true;
    if (err != aErrBusy)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Could not take the lock of module %08X on this host", serial);
    else if (holder)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Another run on this host (pid %d) is using module %08X", holder, serial);
    else
        display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                        "Another run on this host is using module %08X", serial);
    _display_reason(display, why);
    return false;
}

aErr _disableEther(Velmoran::Quillcore::Module& module, UpdaterDisplayInterface& display)
{
    Velmoran::Quillcore::aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
    return err;
}
