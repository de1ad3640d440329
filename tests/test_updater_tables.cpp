// The device table and the fingerprint line exactly as the console shows them, for records the
// emulated devices cannot easily produce (a TCP/IP device whose queries failed, any transport
// title); standard output is captured while the table prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <unistd.h>

#include "CLI_Display.h"
#include "StdoutCapture.h"
#include "dispatch.h"

namespace {

// Builds a record with every field the table prints set directly, so a row can carry values or an
// error that an emulated device would not report.
DeviceInfo sDevice(u32 type, u32 serial, u32 module, u32 router, u32 model, u8 major, u8 minor,
                   u32 patch, u32 build, int error)
{
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = module;
    d.spec.router = router;
    d.spec.model = model;
    d.major = major;
    d.minor = minor;
    d.patch = patch;
    d.build = build;
    d.error = error;
    return d;
}

// Only the serial, address and error vary; module 6, router 0, model 5 and firmware 2.11.7 (4321)
// are fixed. inet_pton stores the address in network byte order. The port is set, but no expected
// line shows it.
DeviceInfo sTcp(u32 serial, const char* address, int error)
{
    DeviceInfo d = sDevice(TCPIP, serial, 6, 0, 5, 2, 11, 7, 4321, error);
    inet_pton(AF_INET, address, &d.spec.t.ip.ipAddress);
    d.spec.t.ip.ipPort = 9000;
    return d;
}

// The TCP/IP header adds the address column. The case with transport 0 and one device expects this
// header too, while the empty case with transport 0 prints no header.
const std::string kUsbHeader = "    Device    Module   Router  Model          Firmware Version (Build)\n";
const std::string kIpHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]\n";

}  // namespace

TEST(DeviceTable, RowsByTransportAndError)
{
    struct Row {
        const char* what;
        std::vector<DeviceInfo> devices;
        linkType type;
        std::string text;
    };
    // In the third USB row, module 0x1A and router 0xFE print as two hex digits, and the unknown
    // model 99 prints as "Unknown". Patch 70000 and build 4294967295 print in full, so neither
    // field is cut short. A row with a nonzero error shows only its serial and the message.
    const Row rows[] = {
        {"none", {}, USB, "Discovered Devices: (USB)\n    No devices found.\n"},
        {"none, other type", {}, (linkType)0, "Discovered Devices: (Unknown)\n    No devices found.\n"},
        {"USB rows", {sDevice(USB, 0x40F5849A, 6, 0, 4, 1, 2, 3, 1300, 0),
                      sDevice(USB, 0x0BADF00D, 0, 0, 0, 0, 0, 0, 0, 25),
                      sDevice(USB, 0x00000001, 0x1A, 0xFE, 99, 255, 0, 70000, 4294967295u, 0)},
         USB,
         "Discovered Devices: (USB)\n" + kUsbHeader
             + "    40F5849A  06       00      Dorvel         1.2.3 (1300)\n"
               "    0BADF00D  [Error (25): Is someone else connected to this device?]\n"
               "    00000001  1A       FE      Unknown      255.0.70000 (4294967295)\n"},
        // A TCP/IP device whose queries failed is the error row too, with its address: its
        // fields hold nothing read.
        {"TCP/IP rows", {sTcp(0x12345678, "192.168.7.20", 0), sTcp(0x87654321, "10.0.0.1", 18)},
         TCPIP,
         "Discovered Devices: (TCPIP)\n" + kIpHeader
             + "    12345678  06       00      Kaltrin        2.11.7 (4321) [192.168.7.20]\n"
               "    87654321  [Error (18): Is someone else connected to this device?] "
               "[10.0.0.1]\n"},
        {"router search title", {sDevice(USB, 0x40F5849A, 8, 2, 4, 1, 2, 3, 1300, 0)}, (linkType)0,
         "Discovered Devices: (Unknown)\n" + kIpHeader
             + "    40F5849A  08       02      Dorvel         1.2.3 (1300)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CLI_Display display;
        std::vector<DeviceInfo> devices = row.devices;
        // The capture is made just before the call, so it holds only what this one table prints,
        // and it is rebuilt for each case.
        qctest::StdoutCapture capture;
        _display_device_list(display, devices, row.type);
        EXPECT_EQ(capture.text(), row.text);
    }
}

TEST(DeviceTable, FingerprintLine)
{
    CLI_Display display;
    // Each of the four words prints as eight upper-case hex digits with leading zeros, so 0x1A
    // becomes 0000001A and 0 becomes 00000000.
    Fingerprint fp = {{0x0000001A, 0xDEADBEEF, 0x12345678, 0}};
    qctest::StdoutCapture capture;
    _display_fingerprint(display, fp);
    EXPECT_EQ(capture.text(), "[ 0000001A DEADBEEF 12345678 00000000 ]\n");
}
