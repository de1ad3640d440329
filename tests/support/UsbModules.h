// Modules of the family on the emulated USB bus, for tests that need one before libusb first
// looks (it learns the device list once per program).
#ifndef QCTEST_USBMODULES_H
#define QCTEST_USBMODULES_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "module_emu/EntityHost.h"
#include "module_emu/EntityModule.h"
#include "module_emu/ModuleCore.h"
#include "module_emu/UpgradeDevice.h"
#include "module_emu/UsbTransport.h"
#include "qcusb_driver.h"

namespace qctest {

// A family module on the testbed whose serial string is the eight hex digits the driver
// parses; NULL when there is no testbed.
inline module_emu::UsbDevice* addFamilyModule(uint32_t serial)
{
    module_emu::UsbTestbed& tb = module_emu::UsbTestbed::instance();
    if (!tb.ok())
        return nullptr;
    module_emu::UsbDeviceConfig c;
    c.vendorId = QCUSB_VENDOR_ID;
    c.productId = 0x0105;
    char text[16];
    snprintf(text, sizeof text, "%08X", (unsigned)serial);
    c.serial = text;
    return tb.addDevice(c);
}

// Another module of the family, blank (or in its loader for an update of its own): it answers
// the link and its system entity under the default serial number 0xDEADDEAD (or, a clone of
// the board, under the serial number given), on a port of its own, and records what the host
// sends it. It leaves the bus when it goes.
struct BlankUsbModule {
    explicit BlankUsbModule(module_emu::UsbDevice* device, uint32_t serial = 0xDEADDEAD)
        : dev(device), core(8)
    {
        module_emu::ModuleIdentity id;
        id.address = 8;
        id.serialNumber = serial;
        id.model = 4;
        network.add(id);
        host.reset(new module_emu::EntityHost(core, network));
        core.attach(*dev);
    }
    ~BlankUsbModule()
    {
        core.detach(*dev);
        dev->unplug();
    }
    int upgradePackets() const
    {
        int n = 0;
        for (const module_emu::HostPacket& p : core.hostPackets())
            if (!p.packet.data.empty() && p.packet.data[0] == module_emu::kCmdUpgrade)
                n++;
        return n;
    }
    module_emu::UsbDevice* dev;
    module_emu::ModuleCore core;
    module_emu::ModuleNetwork network;
    std::unique_ptr<module_emu::EntityHost> host;
};

} // namespace qctest

#endif
