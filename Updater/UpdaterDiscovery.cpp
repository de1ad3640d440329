// Discovery for the console: the modules reached directly over USB or TCP/IP, and those on
// the module network behind a routing module, each with the version and build it runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <arpa/inet.h>

#include "I2CClass.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "Updater.h"
#include "aDefs.h"
#include "aTime.h"
#include "aVersion.h"

using Velmoran::Quillcore::I2CClass;
using Velmoran::Quillcore::Module;
using Velmoran::Quillcore::SystemClass;

// How long -D waits, all modules together, for those that another run keeps; each wait is a
// step of at most this, so a module let go meanwhile does not wait behind one still kept.
static const long long sBUSY_WAIT_MS = 5000;
static const long long sBUSY_STEP_MS = 200;
// A device that could not be connected is tried once more after this pause.
static const unsigned int sCONNECT_PAUSE_MS = 1000;
// How many devices -D asks at once (a search keeps up to 4096 replies).
static const size_t sASKERS = 8;

// Only the search for link-sharing servers reads the interface; the updater never starts one.
static u32 sLoopback() { return htonl(INADDR_LOOPBACK); }

static const char* sModelName(u32 model)
{
    const char* name = aDefs_GetModelName(model);
    return name ? name : "";
}

// A module answers the network search once for each address of the host (and may answer
// a request more than once): each device is listed, and connected to, once.
static bool _discovered_device(const linkSpec* linkSpecifier, bool* found, void* ref)
{
    std::vector<DeviceInfo>* devices = static_cast<std::vector<DeviceInfo>*>(ref);
    for (const DeviceInfo& listed : *devices)
        if (aLinkSpec_SameDevice(&listed.spec, linkSpecifier))
            return true;
    DeviceInfo info;
    memcpy(&info.spec, linkSpecifier, sizeof info.spec);
    devices->push_back(std::move(info));
    *found = true;
    return true;
}

// The firmware build number from the module's entity information: the reply must be the 6
// bytes [0x49 0xFF B3 B2 B1 B0] (aErrPacket otherwise); *build is set only when it was read.
static aErr _get_build_number(Module& module, unsigned int* build)
{
    Velmoran::Quillcore::Link* link = module.getLink();
    if (!link)
        return aErrConnection;
    u8 address = module.getModuleAddress();
    const u8 match[2] = {cmdENTITYINFO, val_ENTITY_BUILD_NUMBER};
    // Behind a router every module answers on one link, and the reply is matched by its bytes
    // alone: a late answer to an earlier module's query would pass for this module's build.
    link->dropPackets(match, sizeof match);
    const u8 request = val_ENTITY_BUILD_NUMBER;
    aErr err = link->sendPacket(address, cmdENTITYINFO, 1, &request);
    if (err != aErrNone)
        return err;
    u8 length = sizeof match;
    u8 reply[28];
    err = link->receivePacket(address, match, &length, reply);
    if (err != aErrNone)
        return err;
    if (length != 6)
        return aErrPacket;
    *build = ((unsigned int)reply[2] << 24) | ((unsigned int)reply[3] << 16) |
             ((unsigned int)reply[4] << 8) | (unsigned int)reply[5];
    return aErrNone;
}

// Version, module address and router address through the system entity; the first error ends
// the queries and is returned, the fields read before it stay.
static aErr _get_version(Module& module, DeviceInfo& info)
{
    SystemClass system;
    system.init(&module, 0);
    unsigned int packed = 0;
    aErr err = system.getVersion(&packed);
    if (err != aErrNone)
        return err;
    info.major = aVersion_ParseMajor(packed);
    info.minor = aVersion_ParseMinor(packed);
    info.patch = aVersion_ParsePatch(packed);
    unsigned char value = 0;
    err = system.getModule(&value);
    if (err != aErrNone)
        return err;
    info.spec.module = value;
    err = system.getRouter(&value);
    if (err != aErrNone)
        return err;
    info.spec.router = value;
    return aErrNone;
}

// One read, and once more when it fails (a reply lost, or late past its wait).
static aErr sTwice(const std::function<aErr()>& read)
{
    aErr err = read();
    return err == aErrNone ? err : read();
}

// Build and version of a connected module: the first read that failed twice, else aErrNone.
// A row shows only what was read: a failed read makes it the error row.
static aErr sReadRunning(Module& module, DeviceInfo& info)
{
    aErr err = sTwice([&] { return _get_build_number(module, &info.build); });
    if (err == aErrNone)
        err = sTwice([&] { return _get_version(module, info); });
    return err;
}

// One device reached directly, at its own port path: cloned boards answer under one serial
// number, and each row must show its own module.
static void sQueryDevice(UpdaterDisplayInterface& display, DeviceInfo& device)
{
    // Auto-networking on: the module's real address is adopted once connected.
    Module module(2, 0);
    aErr err = _disableEther(module, display);
    if (err == aErrNone) {
        err = module.connectAtPortPath(device.spec);
        // A module that an update has just let go is restarting, and refuses for a moment.
        if (err != aErrNone) {
            aTime_MSSleep(sCONNECT_PAUSE_MS);
            err = module.connectAtPortPath(device.spec);
        }
    }
    if (err == aErrNone)
        err = sReadRunning(module, device);
    device.error = err;
    module.disconnect();
}

// The lock of the device on this host, taken within waitMs: on USB its port's, which runs of
// every network namespace take, else its serial number's in this namespace. aErrBusy when
// another run keeps it.
static aErr sLockDevice(const linkSpec& device, unsigned int waitMs, ModuleLock* lock)
{
    aHostLockWait wait{};
    wait.boundMs = waitMs;
    aHostLock* taken = nullptr;
    aErr err = device.type == USB
                   ? aHostLock_TakeUSB(&device, &wait, &taken, nullptr, nullptr)
                   : aHostLock_TakeModule(device.serialNumber, 0, &wait, &taken, nullptr, nullptr);
    lock->reset(taken);
    return err;
}

// The device's lock on this host within waitMs, then the query; false, untouched, when
// another run keeps the device.
static bool sQueryLocked(UpdaterDisplayInterface& display, DeviceInfo& device,
                         unsigned int waitMs)
{
    ModuleLock lock;
    if (sLockDevice(device.spec, waitMs, &lock) == aErrBusy)
        return false;
    // Where no lock can be had at all, the device is still listed; it is not kept from anyone.
    sQueryDevice(display, device);
    return true;
}

// The devices' queries, several at a time, until deadline: a device not asked by then is
// listed with aErrCancel. Those on one TCP/IP address go one after the other, since they would
// share one link (a sender that names many modules gets one asker, and no more of the bound).
// The devices another run keeps, for their turns later.
static std::vector<DeviceInfo*> sAskAtOnce(UpdaterDisplayInterface& display,
                                           std::vector<DeviceInfo>& devices,
                                           std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::vector<DeviceInfo*>> groups;
    std::map<u32, size_t> byAddress;
    for (DeviceInfo& device : devices) {
        if (device.spec.type == TCPIP) {
            auto at = byAddress.emplace(device.spec.t.ip.ipAddress, groups.size());
            if (!at.second) {
                groups[at.first->second].push_back(&device);
                continue;
            }
        }
        groups.push_back({&device});
    }
    std::atomic<size_t> next{0};
    std::mutex waitingMutex;
    std::vector<DeviceInfo*> waiting;
    const auto ask = [&] {
        for (size_t g = next++; g < groups.size(); g = next++)
            for (DeviceInfo* device : groups[g]) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    device->error = aErrCancel;
                } else if (!sQueryLocked(display, *device, 0)) {
                    std::lock_guard<std::mutex> lock(waitingMutex);
                    waiting.push_back(device);
                }
            }
    };
    std::vector<std::thread> askers;
    for (size_t i = 1; i < std::min<size_t>(groups.size(), sASKERS); i++)
        askers.emplace_back(ask);
    ask();
    for (std::thread& asker : askers)
        asker.join();
    // In the order found, as the table lists them.
    std::sort(waiting.begin(), waiting.end());
    return waiting;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType transport, aReason* why)
{
    std::vector<DeviceInfo> devices;
    const linkType both[] = {USB, TCPIP};
    const linkType* types = transport == 0 ? both : &transport;
    size_t count = transport == 0 ? 2 : 1;
    aReason_Clear(why);
    for (size_t i = 0; i < count; ++i) {
        aReason searched{};
        aDiscovery_EnumerateModules(types[i], _discovered_device, &devices, sLoopback(), &searched);
        if (why && searched.text[0] && !why->text[0])
            *why = searched;
    }

    for (DeviceInfo& device : devices)
        device.modelName = sModelName(device.spec.model);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Updater::ASK_BOUND_MS);
    std::vector<DeviceInfo*> waiting = sAskAtOnce(*display, devices, deadline);

    // Those another run had wait while the others are asked; then each gets its turn, in short
    // waits, until the devices' one bound ends: another -D is done with a module in a moment,
    // an update keeps it for minutes.
    const auto end =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(sBUSY_WAIT_MS));
    while (!waiting.empty()) {
        const auto now = std::chrono::steady_clock::now();
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        DeviceInfo* device = waiting.front();
        waiting.erase(waiting.begin());
        if (sQueryLocked(*display, *device,
                         left <= 0 ? 0 : (unsigned int)std::min<long long>(left, sBUSY_STEP_MS)))
            continue;
        if (left > 0)
            waiting.push_back(device);
        else
            device->error = aErrBusy;
    }
    return devices;
}

static bool _discovered_link(const linkSpec* linkSpecifier, bool* found, void* ref)
{
    std::pair<unsigned int, linkType>* sought = static_cast<std::pair<unsigned int, linkType>*>(ref);
    *found = true;
    if (linkSpecifier->serialNumber != sought->first)
        return true;
    Log::log(DEBUG_Network2, "NETWORK: Found device [%08X] via link type [%d]\n",
             linkSpecifier->serialNumber, (int)linkSpecifier->type);
    sought->second = (linkType)linkSpecifier->type;
    return false;
}

static linkType _discover_link_type(unsigned int serial)
{
    std::pair<unsigned int, linkType> sought(serial, (linkType)0);
    aDiscovery_EnumerateModules(USB, _discovered_link, &sought, sLoopback());
    if (sought.second == 0)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &sought, sLoopback());
    return sought.second;
}

// Connects the router module and has it route the module network's traffic to this host
// (through linkSystem, bound here); false, with the router let go again, when either fails.
static bool _route_to_me(UpdaterDisplayInterface& display, Module& linkModule,
                         const linkSpec& routerSpec, SystemClass& linkSystem)
{
    aErr err = _disableEther(linkModule, display);
    if (err == aErrNone) {
        err = linkModule.connectFromSpec(routerSpec);
        if (err != aErrNone) {
            display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on connectFromSpec",
                            err);
            _display_reason(display, linkModule.connectReason());
        }
    }
    if (err != aErrNone)
        return false;
    linkSystem.init(&linkModule, 0);
    err = linkSystem.routeToMe(1);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on route to me", err);
        linkModule.disconnect();
        return false;
    }
    return true;
}

// The module at one address of the module network, as base (the router's part of the
// specifier) completed by the module's own answers; false when no module answers there.
static bool _network_device(UpdaterDisplayInterface& display, Module& linkModule,
                            I2CClass& bus, unsigned int address, const DeviceInfo& base,
                            DeviceInfo& info)
{
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    // An empty address costs one I2C exchange, not a connect and its time-outs.
    const unsigned char probe[2] = {0, 0};
    if (bus.write((unsigned char)address, 2, probe) != aErrNone)
        return false;

    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    Module module((unsigned char)address, false, 0);
    _disableEther(module, display);
    if (module.connectThroughLinkModule(&linkModule) != aErrNone)
        return false;
    SystemClass system;
    system.init(&module, 0);
    unsigned int serial = 0;
    if (system.getSerialNumber(&serial) != aErrNone) {
        module.disconnect();
        return false;
    }
    Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

    info = base;
    info.spec.serialNumber = serial;
    info.moduleAddress = (unsigned short)address;
    info.error = sReadRunning(module, info);
    unsigned char model = 0;
    aErr err = sTwice([&] { return system.getModel(&model); });
    if (err != aErrNone) {
        info.error = err;
    } else {
        info.spec.model = model;
        info.modelName = sModelName(model);
    }
    module.disconnect();
    return true;
}

// The router's lock on this host, taken within the short wait of -D; false, with the router
// listed alone as busy, when another run keeps it (its module network is reached through its
// link, which that run may be using).
static bool sLockRouter(const linkSpec& routerSpec, linkType transport, ModuleLock* lock,
                        std::vector<DeviceInfo>& devices)
{
    linkSpec spec = routerSpec;
    spec.type = transport;
    if (sLockDevice(spec, (unsigned int)sBUSY_WAIT_MS, lock) != aErrBusy)
        return true;
    DeviceInfo busy;
    busy.spec = routerSpec;
    busy.spec.type = transport;
    busy.modelName = sModelName(routerSpec.model);
    busy.error = aErrBusy;
    devices.push_back(std::move(busy));
    return false;
}

std::vector<DeviceInfo> Updater::Discover_QCNetwork_Devices(unsigned int router, linkType transport,
                                                            bool* failed, bool* found,
                                                            bool lockRouter, unsigned int* unasked)
{
    if (unasked)
        *unasked = 0;
    if (failed)
        *failed = false;
    if (found)
        *found = false;
    std::vector<DeviceInfo> devices;
    if (transport == 0)
        transport = _discover_link_type(router);
    if (transport == 0)
        return devices;
    linkSpec* routerSpec = aDiscovery_FindModule(transport, router, sLoopback());
    if (!routerSpec)
        return devices;
    if (found)
        *found = true;
    ModuleLock routerLock;
    if (lockRouter && !sLockRouter(*routerSpec, transport, &routerLock, devices)) {
        aLinkSpec_Destroy(&routerSpec);
        return devices;
    }

    Log::log(DEBUG_Updater, "Found Link Module");
    Module linkModule(2, 0);
    SystemClass linkSystem;
    if (!_route_to_me(*display, linkModule, *routerSpec, linkSystem)) {
        // Found and not reached: no answer about the modules behind it, not an empty network.
        if (failed)
            *failed = true;
        aLinkSpec_Destroy(&routerSpec);
        return devices;
    }

    I2CClass bus;
    bus.init(&linkModule, 0);
    bus.setSpeed(3);
    const unsigned char own = linkModule.getModuleAddress();
    DeviceInfo base;
    memcpy(&base.spec.t, &routerSpec->t, sizeof base.spec.t);
    base.spec.type = transport;
    base.spec.router = own;
    base.spec.routerSerialNumber = router;
    // Every even address up to 252; above it the module network reserves the addresses. A
    // router that stops answering would cost each address its whole wait: -D's one bound ends
    // the probes.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Updater::ASK_BOUND_MS);
    for (unsigned int address = 2; address <= 252; address += 2) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (unasked)
                *unasked = address;
            break;
        }
        DeviceInfo info;
        if (address != own && _network_device(*display, linkModule, bus, address, base, info))
            devices.push_back(std::move(info));
    }

    // The router passes the module network's traffic to this host only while it is probed.
    linkSystem.routeToMe(0);
    linkModule.disconnect();
    aLinkSpec_Destroy(&routerSpec);
    return devices;
}
