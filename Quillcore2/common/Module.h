// One device module: owns one Link for its whole life and carries the address every packet
// to it bears; connects by serial number, from a link specifier, again, or through another
// module's link (a module behind a routing module).
#ifndef _Module_H_
#define _Module_H_

#include <memory>
#include <vector>

#include "Link.h"

#define cmdDEBUG 23
#define cmdENTITYINFO 73
#define val_ENTITY_HAS_UEI 1
#define val_ENTITY_CLASS_QUANTITY 4
#define val_ENTITY_SUBCLASS_QUANTITY 5
#define val_ENTITY_GROUP 6
#define val_ENTITY_BUILD_NUMBER 0xFF

namespace Velmoran {
namespace Quillcore {

class Module {
public:
    // Auto-networking on: after a direct connect the module adopts the address the device
    // reports. model 0 means any model when connecting without a serial number.
    Module(unsigned char address, unsigned char model);
    Module(unsigned char address, bool autoNetworking, unsigned char model);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Discovery by serial number, then connect and learn the address. aErrParam for serial 0;
    // aErrNotFound when discovery finds nothing; aErrNotReady when the device never reported
    // its address (the link stays connected).
    aErr connect(linkType type, u32 serialNumber);
    // As connect; serial 0 takes the first device of the module's model.
    aErr discoverAndConnect(linkType type, u32 serialNumber);
    // Connects to the device the specifier names; aErrBusy while connected.
    aErr connectFromSpec(linkSpec linkSpecifier);
    // As connectFromSpec, but a USB specifier with a port path connects only to the device at
    // that path (two devices may answer under one serial number); needs sharing off
    // (aErrConfiguration otherwise). Without a port path: as connectFromSpec.
    aErr connectAtPortPath(linkSpec linkSpecifier);
    // As connect, when exactly one device answers under the serial number: over USB the link
    // is bound to that device's port path (with sharing off), so a device that takes the
    // serial number later is never opened by it. aErrDuplicate when several devices answer
    // under it (cloned boards: two USB devices, or two TCP/IP addresses or ports), and no
    // link is made. Over TCP/IP the search runs to its end (or takes a whole search of another
    // run), never stopping at the first reply.
    aErr connectUnique(linkType type, u32 serialNumber);
    // Connects again with the stored specifier.
    aErr reconnect();
    // Shares other's engine link (one more use); auto-networking goes off, the address stays.
    // aErrNone at once when already connected.
    aErr connectThroughLinkModule(Module* other);
    // Why the last of the connecting calls above (and reconnectAsItself, reconnectAsStandIn)
    // failed: the Link's reason (Link::connectReason), or the module's own (aErrDuplicate with
    // how many devices answer under one serial number, the stand-in refusals below, a module
    // that did not report its address); cleared when it succeeded.
    const aReason& connectReason() const;
    bool isConnected();
    aLinkStatus getStatus();
    aErr disconnect();

    // The module's identity, for finding it again after it left the bus: a module restarting
    // into its loader may come back under its own serial number or under a stand-in one that
    // other devices answer under too (a blank module's, or another loader's). Taken while the
    // module is connected as itself: its specifier and, over USB, its port path and the port
    // paths of the devices under standIn at that moment. aErrNotFound without a specifier.
    aErr bindIdentity(u32 standIn);
    // One try to connect to the bound module under its own serial number: over TCP/IP the
    // bound specifier; over USB the device at the module's port path, or, where that is not
    // known (or sharing is on), the only USB device under the serial number (also for a module
    // bound over TCP/IP that comes back on USB). aErrDuplicate, no link made, when several
    // answer under it there. aErrConfiguration without a binding; else as connectFromSpec.
    aErr reconnectAsItself();
    // One try to connect to a device under the stand-in serial number over USB, taken only
    // where it is provably the bound module: at the module's own port path, or, when that
    // could not be read, as the only such device and one that was not on the bus at binding.
    // A module bound over TCP/IP has no port path to prove it by: none is taken.
    // aErrNotFound when none is taken; *refused is then set when one answered and was left
    // alone, and connectReason says which: aErrDuplicate when another device answers under
    // the stand-in (one that was there at binding, or one among several that cannot be told
    // apart), aErrNotFound when, the module's port path known, every such device came up at
    // another port since. aErrConfiguration without a binding.
    aErr reconnectAsStandIn(bool* refused);

    unsigned char getModuleAddress() const;
    void setModuleAddress(unsigned char address);
    Link* getLink() const;
    aErr getLinkSpecifier(linkSpec* linkSpecifier);
    aErr getConfig(aEtherConfig* config);
    aErr setConfig(aEtherConfig config);
    void setNetworkingMode(bool autoNetworking);

    // The Link's packet log (aErrConfiguration without a Link).
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();
    // Echo test of n bytes (at most 27): aErrIO when the reply differs.
    aErr debug(const unsigned char* data, unsigned char n);
    // Entity information (command 73). hasUEI returns the module's answer; flags 0, 0x40
    // (GET) or 0x80 (SET), else aErrParam.
    aErr hasUEI(unsigned char command, unsigned char option, unsigned char index,
                unsigned char flags);
    aErr classQuantity(unsigned char command, unsigned char* count);
    aErr subClassQuantity(unsigned char command, unsigned char index, unsigned char* count);
    aErr entityGroup(unsigned char command, unsigned char index, unsigned char* group);

private:
    // What bindIdentity took.
    struct Identity {
        bool bound = false;
        u32 standIn = 0;
        linkSpec home{};
        aUSBPortPath homePath{};  // count 0: none (not on USB, or not readable)
        std::vector<aUSBPortPath> standInsAtBinding;
    };

    aErr _connectFromSpec(const linkSpec& linkSpecifier, bool atPortPath);
    // Connects to a device discovery offered (over USB at its port path when sharing is off).
    aErr _connectFound(const linkSpec& device);
    // The Link's connect result err, with its reason, then the address on success.
    aErr _connected(aErr err);
    bool _wasThereAtBinding(const aUSBPortPath& path) const;
    aErr _refuseStandIns(const std::vector<linkSpec>& now);
    aErr _autoNetwork();
    aErr _entityQuery(const unsigned char* request, unsigned char length, unsigned char replyLength,
                      unsigned char* answer);

    std::unique_ptr<Link> link;
    unsigned char moduleAddress;
    bool networkingMode;
    unsigned char model;
    Identity identity;
    aReason reason{};
};

} // namespace Quillcore
} // namespace Velmoran

#endif
