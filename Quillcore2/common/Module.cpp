// Module: connecting with auto-networking, and the module's own raw queries.
#include "Module.h"

#include <memory>
#include <string.h>

#include "aDebug.h"
#include "aTime.h"

namespace Velmoran {
namespace Quillcore {

#define sADDRESS_TRIES 4
#define sADDRESS_RETRY_MS 5

Module::Module(unsigned char address, unsigned char model_)
    : Module(address, true, model_)
{
}

Module::Module(unsigned char address, bool autoNetworking, unsigned char model_)
    : link(std::make_unique<Link>("Link")), moduleAddress(address), networkingMode(autoNetworking),
      model(model_)
{
}

Module::~Module() = default;

aErr Module::connect(linkType type, u32 serialNumber)
{
    if (serialNumber == 0)
        return aReason_Set(&reason, aErrParam, "no serial number");
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, u32 serialNumber)
{
    if (!link)
        return aReason_Set(&reason, aErrInitialization, NULL);
    return _connected(link->discoverAndConnect(type, serialNumber, model));
}

const aReason& Module::connectReason() const
{
    return reason;
}

aErr Module::_connected(aErr err)
{
    if (err != aErrNone) {
        reason = link->connectReason();
        if (reason.code == aErrNone)
            aReason_Set(&reason, err, NULL);
        return err;
    }
    aReason_Clear(&reason);
    err = _autoNetwork();
    if (err != aErrNone)
        aReason_Set(&reason, err, "the module did not report its address");
    return err;
}

aErr Module::connectFromSpec(linkSpec linkSpecifier)
{
    return _connectFromSpec(linkSpecifier, false);
}

aErr Module::connectAtPortPath(linkSpec linkSpecifier)
{
    return _connectFromSpec(linkSpecifier, true);
}

aErr Module::_connectFromSpec(const linkSpec& linkSpecifier, bool atPortPath)
{
    if (!link)
        return aReason_Set(&reason, aErrInitialization, NULL);
    if (link->isConnected())
        return aReason_Set(&reason, aErrBusy, "already connected");
    link->setLinkSpecifier(linkSpecifier, atPortPath);
    return _connected(link->connect());
}

namespace {

struct sSought {
    u32 serial;
    std::vector<linkSpec> found;
};

// Each device once: a module on the network answers every request the host sent, and may
// answer one more than once.
bool sCollect(const linkSpec* linkSpecifier, bool* found, void* ref)
{
    sSought* sought = static_cast<sSought*>(ref);
    if (linkSpecifier->serialNumber != sought->serial)
        return true;
    for (const linkSpec& known : sought->found)
        if (aLinkSpec_SameDevice(&known, linkSpecifier))
            return true;
    sought->found.push_back(*linkSpecifier);
    *found = true;
    return true;
}

// Every device of the family that answers under the serial number over the transport, as
// discovery offers it (over USB its port path included, over TCP/IP its address and port).
// The network search runs to its end, never stopping at the first reply: only a whole search
// can tell that no other device answers under the number. why, when given, gets the search's
// reason (no network search could be made, say).
std::vector<linkSpec> sDevicesUnder(linkType type, u32 serial, aReason* why = NULL)
{
    sSought sought{serial, {}};
    aDiscovery_EnumerateModules(type, sCollect, &sought, 0, why);
    return sought.found;
}

std::vector<linkSpec> sUsbUnder(u32 serial)
{
    return sDevicesUnder(USB, serial);
}

// Cloned boards: which of them is meant cannot be told.
aErr sSeveralUnder(aReason* reason, size_t count, u32 serial)
{
    return aReason_Set(reason, aErrDuplicate, "%u devices answer under serial number %08X",
                       (unsigned)count, serial);
}

}  // namespace

aErr Module::connectUnique(linkType type, u32 serialNumber)
{
    if (serialNumber == 0)
        return aReason_Set(&reason, aErrParam, "no serial number");
    if ((type != USB && type != TCPIP) || !link)
        return connect(type, serialNumber);
    aReason searched{};
    std::vector<linkSpec> found = sDevicesUnder(type, serialNumber, &searched);
    if (found.size() > 1)
        return sSeveralUnder(&reason, found.size(), serialNumber);
    // Over USB the lookup again says why none was found (libusb's reason for a device it could
    // not open); a second network search would only take as long again, and its own reason
    // (that none could be made) is kept.
    if (found.empty() && type == USB)
        return connect(type, serialNumber);
    if (found.empty()) {
        reason = searched;
        if (reason.code == aErrNone)
            aReason_Set(&reason, aErrNotFound, NULL);
        return aErrNotFound;
    }
    return _connectFound(found[0]);
}

// A USB device at its port path, so a device that takes the serial number later is never
// opened by this link; a sharing server opens its device by serial number alone.
aErr Module::_connectFound(const linkSpec& device)
{
    aEtherConfig config;
    link->getConfig(&config);
    return device.type != USB || config.enabled ? connectFromSpec(device)
                                                : connectAtPortPath(device);
}

aErr Module::bindIdentity(u32 standIn)
{
    Identity bound;
    aErr err = getLinkSpecifier(&bound.home);
    if (err != aErrNone)
        return err;
    bound.standIn = standIn;
    if (bound.home.type == USB) {
        bound.homePath = bound.home.t.usb.path;
        // A specifier made without discovery has no path: the device's own, when it is the
        // only one under its serial number.
        if (bound.homePath.count == 0) {
            std::vector<linkSpec> own = sUsbUnder(bound.home.serialNumber);
            if (own.size() == 1)
                bound.homePath = own[0].t.usb.path;
        }
        for (const linkSpec& other : sUsbUnder(standIn))
            bound.standInsAtBinding.push_back(other.t.usb.path);
    }
    bound.bound = true;
    identity = bound;
    aTRACE(aDEBUG_DISCOVERY,
           "Module 0x%08X bound: type %d, USB port path of %d ports, %d device(s) under 0x%08X\n",
           bound.home.serialNumber, (int)bound.home.type, (int)bound.homePath.count,
           (int)bound.standInsAtBinding.size(), standIn);
    return aErrNone;
}

aErr Module::reconnectAsItself()
{
    if (!identity.bound)
        return aReason_Set(&reason, aErrConfiguration, "no identity bound");
    aErr err = aErrNotFound;
    if (identity.home.type != USB) {
        err = connectFromSpec(identity.home);
        if (isConnected())
            return err;
        // A module reached over TCP/IP may come back on USB.
        disconnect();
    }
    // At its own port, where that is known: a clone of the board, plugged in elsewhere while
    // the module was away, is never opened.
    aEtherConfig config;
    link->getConfig(&config);
    if (identity.homePath.count && !config.enabled) {
        linkSpec home = identity.home;
        home.t.usb.path = identity.homePath;
        return connectAtPortPath(home);
    }
    // Elsewhere under its serial number only as the one device there: which of several
    // is the module cannot be told.
    std::vector<linkSpec> own = sUsbUnder(identity.home.serialNumber);
    if (own.size() > 1)
        return sSeveralUnder(&reason, own.size(), identity.home.serialNumber);
    if (own.empty())
        return identity.home.type == USB ? aReason_Set(&reason, aErrNotFound, NULL) : err;
    return _connectFound(own[0]);
}

// A device without a port path, or one among devices without, cannot be told apart.
bool Module::_wasThereAtBinding(const aUSBPortPath& path) const
{
    for (const aUSBPortPath& before : identity.standInsAtBinding)
        if (before.count == 0 || path.count == 0 || aDiscovery_SameUSBPortPath(&before, &path))
            return true;
    return false;
}

aErr Module::reconnectAsStandIn(bool* refused)
{
    if (!identity.bound)
        return aReason_Set(&reason, aErrConfiguration, "no identity bound");
    // Over TCP/IP no port path can prove that a USB device is this module.
    if (identity.home.type != USB)
        return aReason_Set(&reason, aErrNotFound, NULL);
    std::vector<linkSpec> now = sUsbUnder(identity.standIn);
    const linkSpec* pick = nullptr;
    if (identity.homePath.count) {
        for (const linkSpec& candidate : now)
            if (aDiscovery_SameUSBPortPath(&candidate.t.usb.path, &identity.homePath))
                pick = &candidate;
    } else if (now.size() == 1 && !_wasThereAtBinding(now[0].t.usb.path)) {
        pick = &now[0];
    }
    if (!pick) {
        if (refused && !now.empty())
            *refused = true;
        aTRACE(aDEBUG_DISCOVERY, "%d device(s) under 0x%08X, none of them module 0x%08X\n",
               (int)now.size(), identity.standIn, identity.home.serialNumber);
        return _refuseStandIns(now);
    }
    // One without a port path (the only one) is taken by its serial number.
    return connectAtPortPath(*pick);
}

// Devices under the stand-in serial number were found and none taken: another device that was
// there at binding answers under it (aErrDuplicate), or, where the module's port path is known
// and every one of them is new, the stand-in came up at another port than the module's.
aErr Module::_refuseStandIns(const std::vector<linkSpec>& now)
{
    if (now.empty())
        return aReason_Set(&reason, aErrNotFound, NULL);
    bool allNew = identity.homePath.count != 0;
    for (const linkSpec& candidate : now)
        allNew = allNew && !_wasThereAtBinding(candidate.t.usb.path);
    if (allNew)
        aReason_Set(&reason, aErrNotFound,
                    "a device under 0x%08X appeared at another USB port than the module's and "
                    "was not taken",
                    identity.standIn);
    else
        aReason_Set(&reason, aErrDuplicate, "another device answers under 0x%08X",
                    identity.standIn);
    return aErrNotFound;
}

aErr Module::reconnect()
{
    if (!link)
        return aReason_Set(&reason, aErrInitialization, NULL);
    return _connected(link->connect());
}

aErr Module::_autoNetwork()
{
    if (!networkingMode || !link)
        return aErrNone;
    u8 address = 0;
    aErr err = aErrNotReady;
    for (int tries = 0; err == aErrNotReady && tries < sADDRESS_TRIES; tries++) {
        err = link->getModuleAddress(&address);
        if (err != aErrNone)
            aTime_MSSleep(sADDRESS_RETRY_MS);
    }
    if (err != aErrNone)
        aTRACE(aDEBUG_AUTONETWORKING, "Module address query failed: err: %d\n", (int)err);
    if (address != 0 && address != moduleAddress) {
        aTRACE(aDEBUG_AUTONETWORKING, "Adopted module address: %d (was %d)\n", (int)address,
               (int)moduleAddress);
        moduleAddress = address;
    }
    return err;
}

aErr Module::connectThroughLinkModule(Module* other)
{
    if (!link)
        return aReason_Set(&reason, aErrInitialization, NULL);
    if (link->isConnected()) {
        aReason_Clear(&reason);
        return aErrNone;
    }
    if (!other || !other->link)
        return aReason_Set(&reason, aErrInitialization, "no module to connect through");
    linkSpec linkSpecifier;
    aErr err = other->getLinkSpecifier(&linkSpecifier);
    aEtherConfig config;
    if (err == aErrNone)
        err = other->link->getConfig(&config);
    if (err == aErrNone)
        err = link->setConfig(config);
    // With sharing on, the other module is reached through its sharing server: connect to
    // the same server, and so to the other Link's client link.
    if (err == aErrNone && config.enabled) {
        linkSpecifier.type = AETHER;
        linkSpecifier.t.ip.ipAddress = config.networkInterface;
        linkSpecifier.t.ip.ipPort = config.assignedPort;
    }
    if (err == aErrNone)
        err = link->setLinkSpecifier(linkSpecifier);
    if (err == aErrNone) {
        err = link->connectThroughLinkModule(*other->link);
        reason = link->connectReason();
    }
    if (err == aErrNone)
        networkingMode = false;
    else if (reason.code == aErrNone)
        aReason_Set(&reason, err, NULL);
    return err;
}

bool Module::isConnected() { return link && link->isConnected(); }

aLinkStatus Module::getStatus() { return link ? link->getStatus() : kLinkStatusError; }

aErr Module::disconnect() { return link ? link->disconnect() : aErrInitialization; }

unsigned char Module::getModuleAddress() const { return moduleAddress; }

void Module::setModuleAddress(unsigned char address) { moduleAddress = address; }

Link* Module::getLink() const { return link.get(); }

aErr Module::getLinkSpecifier(linkSpec* linkSpecifier)
{
    return link ? link->getLinkSpecifier(linkSpecifier) : aErrNotReady;
}

aErr Module::getConfig(aEtherConfig* config)
{
    if (!link)
        return aErrNotReady;
    return link->getConfig(config);
}

aErr Module::setConfig(aEtherConfig config)
{
    return link ? link->setConfig(config) : aErrNotReady;
}

void Module::setNetworkingMode(bool autoNetworking) { networkingMode = autoNetworking; }

aErr Module::enablePacketLog(const char* path)
{
    return link ? link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() { return link ? link->disablePacketLog() : aErrConfiguration; }

// Selects packets whose command byte is the one ref points to.
static unsigned char sCommandOf(const aPacket* packet, const void* ref)
{
    return packet->length >= 1 && packet->data[0] == *static_cast<const u8*>(ref) ? 1 : 0;
}

// A query takes the next reply with its command byte, so one that came after an earlier
// query gave up is dropped before the next is sent.
static void sDropLateReplies(Link& link, u8 command)
{
    aLinkId id = link.getLinkId();
    if (id)
        aLink_DrainPackets(id, sCommandOf, &command);
}

aErr Module::debug(const unsigned char* data, unsigned char n)
{
    if (!isConnected())
        return aErrConnection;
    sDropLateReplies(*link, cmdDEBUG);
    aErr err = link->sendPacket(moduleAddress, cmdDEBUG, n, data);
    if (err != aErrNone)
        return err;
    u8 match = cmdDEBUG;
    u8 length = 1;
    u8 reply[aPACKETMAXDATA];
    err = link->receivePacket(moduleAddress, &match, &length, reply);
    if (err != aErrNone)
        return err;
    if (length != n + 1 || (n && memcmp(&reply[1], data, n) != 0))
        return aErrIO;
    return aErrNone;
}

// Sends [73][request] and takes the next command-73 reply; aErrUnknown unless it has
// replyLength data bytes that repeat the request's bytes; *answer is the last reply byte.
aErr Module::_entityQuery(const unsigned char* request, unsigned char length,
                          unsigned char replyLength, unsigned char* answer)
{
    sDropLateReplies(*link, cmdENTITYINFO);
    aErr err = link->sendPacket(moduleAddress, cmdENTITYINFO, length, request);
    if (err != aErrNone)
        return err;
    u8 match = cmdENTITYINFO;
    u8 got = 1;
    u8 reply[aPACKETMAXDATA];
    err = link->receivePacket(moduleAddress, &match, &got, reply);
    if (err != aErrNone)
        return err;
    if (got != replyLength || memcmp(&reply[1], request, (size_t)replyLength - 2) != 0)
        return aErrUnknown;
    *answer = reply[replyLength - 1];
    return aErrNone;
}

aErr Module::hasUEI(unsigned char command, unsigned char option, unsigned char index,
                    unsigned char flags)
{
    if ((flags & 0x3F) || flags == 0xC0)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    const u8 request[5] = {val_ENTITY_HAS_UEI, command, option, index, flags};
    u8 answer = 0;
    aErr err = _entityQuery(request, 5, 6, &answer);
    return err == aErrNone ? (aErr)answer : err;
}

aErr Module::classQuantity(unsigned char command, unsigned char* count)
{
    if (!count)
        return aErrParam;
    *count = 0;
    if (!isConnected())
        return aErrConnection;
    const u8 request[2] = {val_ENTITY_CLASS_QUANTITY, command};
    return _entityQuery(request, 2, 4, count);
}

aErr Module::subClassQuantity(unsigned char command, unsigned char index, unsigned char* count)
{
    if (!count)
        return aErrParam;
    *count = 0;
    if (!isConnected())
        return aErrConnection;
    const u8 request[3] = {val_ENTITY_SUBCLASS_QUANTITY, command, index};
    return _entityQuery(request, 3, 5, count);
}

aErr Module::entityGroup(unsigned char command, unsigned char index, unsigned char* group)
{
    if (!group)
        return aErrParam;
    *group = 0;
    if (!isConnected())
        return aErrConnection;
    const u8 request[3] = {val_ENTITY_GROUP, command, index};
    return _entityQuery(request, 3, 5, group);
}

} // namespace Quillcore
} // namespace Velmoran
