// -D over USB on the real binary: emulated devices under umockdev (the binary, a child of the
// test, inherits the test bed), each answering as a module of the family.
#include "e2e_ops_support.h"

#include <algorithm>
#include <memory>

#include "BirdBuilder.h"
#include "NetNamespace.h"
#include "aVersion.h"
#include "module_emu/EntityHost.h"
#include "module_emu/EntityModule.h"
#include "module_emu/ModuleCore.h"
#include "module_emu/UsbTransport.h"
#include "qcusb_driver.h"
#include "SkipOrFail.h"

using namespace opstest;
using module_emu::UsbDevice;
using module_emu::UsbDeviceConfig;
using module_emu::UsbFault;
using module_emu::UsbTestbed;

namespace {

// One emulated module on its own USB device.
struct UsbModule {
    UsbModule(UsbDevice* device, uint8_t address, uint32_t serial, uint8_t model,
              uint32_t version, uint32_t build)
        : dev(device), core(address)
    {
        module_emu::ModuleIdentity id;
        id.address = address;
        id.serialNumber = serial;
        id.model = model;
        id.version = version;
        id.build = build;
        network.add(id);
        host.reset(new module_emu::EntityHost(core, network));
        core.attach(*dev);
    }
    ~UsbModule()
    {
        core.detach(*dev);
    }
    UsbDevice* dev;
    module_emu::ModuleCore core;
    module_emu::ModuleNetwork network;
    std::unique_ptr<module_emu::EntityHost> host;
};

UsbDevice* sAdd(const char* serial, uint16_t product)
{
    UsbDeviceConfig c;
    c.vendorId = QCUSB_VENDOR_ID;
    c.productId = product;
    c.serial = serial;
    return UsbTestbed::instance().addDevice(c);
}

std::vector<std::string> sLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The program runs as a user who may not open the devices: libusb_open is refused.
void sDenyUsbOpen(ChildSetup& setup)
{
    // First, so its libusb_open is the one the tool calls; umockdev's stays.
    const char* preload = getenv("LD_PRELOAD");
    setup.environment = {std::string("LD_PRELOAD=") + QC_DENY_USB_OPEN +
                         (preload ? std::string(":") + preload : std::string())};
}

}  // namespace

// Every device of the family is listed with what it runs; one that another program holds is
// listed with the error of its connection. Sharing is off for every connect, so each device
// runs on a plain USB link (with sharing on a USB link could not be made at all).
TEST(DiscoverUsb, DeviceTable)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::loopbackOnly());
    if (!UsbTestbed::instance().ok())
        QC_SKIP_OR_FAIL(UsbTestbed::instance().error());
    UsbDevice* a = sAdd("40F5849A", 0x0104);
    UsbDevice* b = sAdd("0BADF00D", 0x0105);
    UsbDevice* c = sAdd("12345678", 0x0110);
    ASSERT_TRUE(a && b && c) << UsbTestbed::instance().error();
    UsbModule ma(a, 6, 0x40F5849A, 4, aVersion_Pack(1, 2, 3), 1300);
    UsbModule mb(b, 8, 0x0BADF00D, 5, aVersion_Pack(2, 16, 9), 77);
    c->setFault(UsbFault::ClaimBusy);

    {
        TempDir store;
        Result r = RunUpdater({"-D", "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines = sLines(r.out);
        ASSERT_EQ(lines.size(), 7u) << r.out;
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
                  (std::vector<std::string>{
                      "Updater (Version: 2.10.8 Sep 13 2024)", "Searching for Quillcore devices",
                      "Discovered Devices: (USB)",
                      "    Device    Module   Router  Model          Firmware Version (Build)"}));
        // The system's device order.
        std::vector<std::string> rows(lines.begin() + 4, lines.end());
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows[0], "    0BADF00D  08       00      Kaltrin        2.16.9 (77)");
        EXPECT_EQ(rows[1], "    12345678  [Error (" + std::to_string(int(aErrConnection))
                               + "): Is someone else connected to this device?]");
        EXPECT_EQ(rows[2], "    40F5849A  06       00      Dorvel         1.2.3 (1300)");
    }
}

// A device of the family that the user may not open (no udev rule) is not "no device": the
// table is what could be read, then the error line with libusb's reason, and the run fails.
TEST(DiscoverUsb, ADeviceThatCannotBeOpenedIsNoEmptyTable)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::loopbackOnly());
    if (!UsbTestbed::instance().ok())
        QC_SKIP_OR_FAIL(UsbTestbed::instance().error());
    UsbDevice* a = sAdd("40F5849A", 0x0104);
    ASSERT_TRUE(a) << UsbTestbed::instance().error();
    UsbModule ma(a, 6, 0x40F5849A, 4, aVersion_Pack(1, 2, 3), 1300);
    struct Row {
        const char* what;
        bool openDenied;
        int status;
        std::string out, err;
    };
    const std::string head = "Updater (Version: 2.10.8 Sep 13 2024)\n"
                             "Searching for Quillcore devices\nDiscovered Devices: (USB)\n";
    const Row rows[] = {
        {"opened", false, 0,
         head + "    Device    Module   Router  Model          Firmware Version (Build)\n"
                "    40F5849A  06       00      Dorvel         1.2.3 (1300)\n",
         ""},
        {"the user may not open it", true, 1, head + "    No devices found.\n",
         "A device on USB could not be opened\n  libusb_open: " +
             std::string(libusb_strerror(LIBUSB_ERROR_ACCESS)) + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ChildSetup setup;
        if (row.openDenied)
            sDenyUsbOpen(setup);
        TempDir store;
        Result r = RunUpdater({"-D", "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path}, 60000,
                              setup);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
    }
}

// Two modules under one serial number (cloned boards), one at build 1100 and one at 1200: each
// row is asked at its own device, so each shows what its own module runs.
TEST(DiscoverUsb, ClonedBoardsEachShowTheirOwnBuild)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::loopbackOnly());
    if (!UsbTestbed::instance().ok())
        QC_SKIP_OR_FAIL(UsbTestbed::instance().error());
    UsbDevice* a = sAdd("5EED0001", 0x0104);
    UsbDevice* b = sAdd("5EED0001", 0x0104);
    ASSERT_TRUE(a && b) << UsbTestbed::instance().error();
    {
        UsbModule older(a, 6, 0x5EED0001, 4, aVersion_Pack(1, 1, 0), 1100);
        UsbModule newer(b, 6, 0x5EED0001, 4, aVersion_Pack(1, 2, 0), 1200);
        TempDir store;
        Result r = RunUpdater({"-D", "-u", "http://127.0.0.1:9/cgi/u", "-i", store.path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> rows;
        for (const std::string& line : sLines(r.out))
            if (line.rfind("    5EED0001", 0) == 0)
                rows.push_back(line);
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(rows, (std::vector<std::string>{
                            "    5EED0001  06       00      Dorvel         1.1.0 (1100)",
                            "    5EED0001  06       00      Dorvel         1.2.0 (1200)"}))
            << r.out;
    }
    // Later cases of this program must not find them.
    a->unplug();
    b->unplug();
}

// An update of a device that cannot be reached: the connection's failure line, and under it
// what the lookup found with libusb's reason. One that another program holds is found; one the
// user may not open (no udev rule lets them) cannot even give its serial number, so libusb's
// reason for it is all that tells the user it may be the module. The namespace has loopback
// only, so the search over TCP/IP between the looks ends at once.
TEST(DiscoverUsb, UpdateOfADeviceThatCannotBeReachedSaysWhy)
{
    if (!UsbTestbed::instance().ok())
        QC_SKIP_OR_FAIL(UsbTestbed::instance().error());
    UsbDevice* held = sAdd("12345678", 0x0104);
    ASSERT_TRUE(held) << UsbTestbed::instance().error();
    held->setFault(UsbFault::ClaimBusy);
    // After the device is on the bus: the namespace's commands run under the testbed's preload,
    // whose worker takes their connections, and a device plugged after them would reuse such a
    // descriptor number, which ThreadSanitizer takes for a race.
    QC_REQUIRE_PRIVATE_NETWORK(qctest::loopbackOnly());
    TempDir store;
    BirdBuilder image;
    image.loader(0x20000000, BirdBuilder::Random(100, 1))
        .firmware(0x1000, BirdBuilder::Random(300, 2))
        .descriptor("1300", "1.3.0", "00000000", "Dorvel");
    ASSERT_TRUE(image.writeTo(store.path + "/fw.bird"));
    struct Row {
        const char* what;
        bool openDenied;
        std::string reason;
    };
    const Row rows[] = {
        {"another program holds it", false,
         "  found on USB but another program holds it (libusb_claim_interface: " +
             std::string(libusb_strerror(LIBUSB_ERROR_BUSY)) + ")\n"},
        {"the user may not open it", true,
         "  libusb_open: " + std::string(libusb_strerror(LIBUSB_ERROR_ACCESS)) + "\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ChildSetup setup;
        if (row.openDenied)
            sDenyUsbOpen(setup);
        Result r = RunUpdater({"-U", "-d", "12345678", "-f", store.path + "/fw.bird", "-u",
                               "http://127.0.0.1:9/cgi/u", "-i", store.path},
                              60000, setup);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Failed to connect to module [12345678]\n" + row.reason);
    }
}
