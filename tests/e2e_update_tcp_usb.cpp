// -U of a module on TCP/IP on the real binary while USB devices come and go: the module is the
// TCP emulator inside a private network namespace, the USB devices are emulated under umockdev
// (the binary, a child of the test, inherits both). The module drops its link at LOAD; a USB
// device is plugged in meanwhile.
#include "e2e_ops_support.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "BirdBuilder.h"
#include "ExpectedFirmware.h"
#include "NetNamespace.h"
#include "SkipOrFail.h"
#include "UsbModules.h"
#include "module_emu/UpgradeModule.h"

using namespace opstest;
using module_emu::UsbDevice;
using module_emu::UsbTestbed;
using qctest::BlankUsbModule;

namespace {

UsbDevice* sAddUsb(const char* serial)
{
    module_emu::UsbDeviceConfig c;
    c.vendorId = QCUSB_VENDOR_ID;
    c.productId = 0x0104;
    c.serial = serial;
    return UsbTestbed::instance().addDevice(c);
}

// The module on USB under its own serial number, already in its loader (as after LOAD): it
// takes firmware blocks and leaves the bus on REBOOT.
struct UsbLoader {
    explicit UsbLoader(UsbDevice* device) : dev(device), core(2), upgrade(2, 1200, 0x01020000)
    {
        module_emu::UpgradeConfig cfg;
        cfg.blockSize = 128;
        cfg.newBuild = 1300;
        upgrade.setConfig(cfg);
        upgrade.handle({module_emu::kCmdUpgrade, module_emu::kUpgradeInit});
        upgrade.handle({module_emu::kCmdUpgrade, module_emu::kUpgradeLoad});
        module_emu::ModuleIdentity id;
        id.address = 2;
        id.serialNumber = kSerial;
        id.model = 4;
        network.add(id).setCommandHandler(module_emu::kCmdUpgrade,
                                          [this](const module_emu::Packet& p) {
                                              module_emu::UpgradeResult r = upgrade.handle(p.data);
                                              if (r.link == module_emu::LinkAction::Reboot)
                                                  dev->setFault(module_emu::UsbFault::Unplugged);
                                              return r.replies;
                                          });
        host.reset(new module_emu::EntityHost(core, network));
        core.attach(*dev);
    }
    ~UsbLoader()
    {
        core.detach(*dev);
        dev->unplug();
    }
    UsbDevice* dev;
    module_emu::ModuleCore core;
    module_emu::ModuleNetwork network;
    std::unique_ptr<module_emu::EntityHost> host;
    module_emu::UpgradeDevice upgrade;
};

class UpdateTcpUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
        if (!UsbTestbed::instance().ok())
            QC_SKIP_OR_FAIL(UsbTestbed::instance().error());
        path = files.path + "/fw.bird";
        BirdBuilder b;
        b.loader(0x20000000, BirdBuilder::Random(100, 1))
            .firmware(0x1000, BirdBuilder::Random(300, 2))
            .serialInfo(0x1004, 0x1010)
            .descriptor("1300", "1.3.0", "00000000", "Dorvel");
        ASSERT_TRUE(b.writeTo(path));
    }

    // The module on TCP/IP, away for downMs after it dropped its link at LOAD.
    void startModule(int downMs)
    {
        module_emu::UpgradeModuleConfig cfg;
        cfg.identity.serialNumber = kSerial;
        cfg.identity.model = 4;
        cfg.identity.address = 2;
        cfg.identity.build = 1200;
        cfg.upgrade.blockSize = 128;
        cfg.upgrade.newBuild = 1300;
        cfg.rebootDownMs = 200;
        cfg.dropDownMs = downMs;
        emu.reset(new module_emu::UpgradeModule(cfg));
        std::string why;
        ASSERT_TRUE(emu->start(&why)) << why;
        module_emu::UpgradeFaults gone;
        gone.dropOnLoad = true;
        emu->device().setFaults(gone);
    }

    // Runs the update; plug is called once, on a thread of its own, as soon as the module's
    // exchange counts satisfy when.
    Result run(const std::function<bool(const module_emu::UpgradeCounts&)>& when,
               const std::function<void()>& plug)
    {
        std::atomic<bool> running{true};
        std::thread plugger([&] {
            while (running && !when(emu->device().counts()))
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (running)
                plug();
        });
        Result r = RunUpdater({"-U", "-d", "40F5849A", "-f", path, "-u", "http://127.0.0.1:9/cgi/u",
                               "-i", store.path},
                              60000);
        running = false;
        plugger.join();
        return r;
    }

    void expectSucceeded(const Result& r)
    {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadAttributes(store.path + "/updater/40F5849A/.settings")["LATEST_TRANSFER"],
                  path);
    }

    TempDir files, store;
    std::string path;
    std::unique_ptr<module_emu::UpgradeModule> emu;
};

}  // namespace

// A blank module under 0xDEADDEAD is plugged in: no port path can prove that a USB device is
// the module on TCP/IP, so it is never opened, and the module takes its image once it is back
// on TCP/IP.
TEST_F(UpdateTcpUsb, ABlankUsbModuleIsNeverTakenForTheModuleOnTcpIp)
{
    startModule(3000);
    std::unique_ptr<BlankUsbModule> blank;
    // During the loader transfer: after the update bound the module, before LOAD.
    auto loaderData = [](const module_emu::UpgradeCounts& n) { return n.data > 0; };
    Result r = run(loaderData, [&] {
        if (UsbDevice* dev = sAddUsb("DEADDEAD"))
            blank.reset(new BlankUsbModule(dev));
    });
    ASSERT_TRUE(blank) << "the blank module was never plugged in";
    EXPECT_EQ(blank->upgradePackets(), 0);
    EXPECT_EQ(blank->dev->activity().claims, 0);
    expectSucceeded(r);
    EXPECT_EQ(emu->device().firmware(), qctest::ExpectedFirmware(path, kSerial));
    EXPECT_EQ(emu->device().counts().load, 1);
    EXPECT_TRUE(emu->waitForReboots(1, 5000));
    EXPECT_EQ(emu->device().build(), 1300u);
}

// The module comes back in its loader on USB, under its own serial number, and stays away from
// TCP/IP: its own serial number finds it there.
TEST_F(UpdateTcpUsb, TheModuleBackOnUsbUnderItsOwnSerialNumber)
{
    startModule(60000);
    std::unique_ptr<UsbLoader> loader;
    auto loaded = [](const module_emu::UpgradeCounts& n) { return n.load > 0; };
    Result r = run(loaded, [&] {
        if (UsbDevice* dev = sAddUsb("40F5849A"))
            loader.reset(new UsbLoader(dev));
    });
    ASSERT_TRUE(loader) << "the module never came back on USB";
    expectSucceeded(r);
    EXPECT_EQ(loader->upgrade.firmware(), qctest::ExpectedFirmware(path, kSerial));
    EXPECT_EQ(loader->upgrade.counts().reboot, 1);
    EXPECT_TRUE(emu->device().firmware().empty());
}
