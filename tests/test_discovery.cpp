// Link specifiers and the network search, against emulated modules answering the multicast
// request inside a private network namespace.
#include <gtest/gtest.h>

#include <functional>

#include "DiscoveryFixture.h"
#include "unix_discovery.h"

using namespace qctest;

// The u32 type fills bytes 0 to 3 of a specifier, so the zero check below starts at byte 4: apart
// from its type, a new specifier holds nothing.
TEST(LinkSpec, CreateCopyDestroy)
{
    linkSpec* linkSpecifier = aLinkSpec_Create(SERIAL);
    ASSERT_NE(linkSpecifier, nullptr);
    const u8* bytes = reinterpret_cast<const u8*>(linkSpecifier);
    EXPECT_EQ(linkSpecifier->type, (u32)SERIAL);
    for (size_t i = 4; i < sizeof(linkSpec); i++)
        ASSERT_EQ(bytes[i], 0) << "byte " << i << " of a new linkSpecifier";

    // A copy carries every byte, the end of the port name included.
    linkSpecifier->serialNumber = 0x12345678;
    linkSpecifier->t.serial.baudRate = 115200;
    // The memset stops one short of the field, so the final byte keeps the zero from creation. The
    // name fills the field to its end, and the memcmp then shows the copy reaches past any earlier
    // string end.
    memset(linkSpecifier->t.serial.portName, 'x', sizeof(linkSpecifier->t.serial.portName) - 1);
    linkSpec* copy = aLinkSpec_Copy(linkSpecifier);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, linkSpecifier, aLINKSPEC_SIZE), 0);
    // baudRate sits at byte 24 and is four bytes wide, so byte 28 is the first character of the
    // port name. This confirms the memset wrote into the part of the record the memcmp compares.
    EXPECT_EQ(bytes[28], 'x');

    // Destroy clears the caller's pointer. A second Destroy on that now-null pointer returns
    // aErrParam rather than releasing anything twice.
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLinkSpec_Copy(nullptr), nullptr);
    // The original is still valid here: releasing the copy did not touch it.
    aLinkSpec_Destroy(&linkSpecifier);
}

TEST(LinkSpec, WireOffsets)
{
    // The record travels byte for byte in host order; check where each field lands.
    linkSpec linkSpecifier{};
    linkSpecifier.type = TCPIP;
    linkSpecifier.serialNumber = 0x01020304;
    linkSpecifier.module = 6;
    linkSpecifier.router = 8;
    linkSpecifier.routerSerialNumber = 0x0A0B0C0D;
    linkSpecifier.model = 0x11;
    linkSpecifier.t.ip.ipAddress = 0x7F000005;
    linkSpecifier.t.ip.ipPort = 9000;
    u32 words[8];
    memcpy(words, &linkSpecifier, sizeof(words));
    // TCPIP is 2 on the wire. For example, serialNumber lands at byte 4, ipAddress at byte 24 and
    // ipPort at byte 28.
    const u32 expected[8] = {2, 0x01020304, 6, 8, 0x0A0B0C0D, 0x11, 0x7F000005, 9000};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(words[i], expected[i]) << "word at byte " << 4 * i;
    // usb.usbId, serial.baudRate and ip.ipAddress all start at byte 24, so each transport's data
    // overlays the same region.
    EXPECT_EQ(reinterpret_cast<u8*>(&linkSpecifier.t.usb.usbId) - reinterpret_cast<u8*>(&linkSpecifier), 24);
    EXPECT_EQ(reinterpret_cast<u8*>(&linkSpecifier.t.serial.baudRate) - reinterpret_cast<u8*>(&linkSpecifier), 24);
}

// One device is one serial number at one address: the key the device table and the shared
// search results take each device once by.
TEST(LinkSpec, SameDevice)
{
    linkSpec tcp{};
    tcp.type = TCPIP;
    tcp.serialNumber = 0x11223344;
    tcp.module = 4;
    tcp.t.ip.ipAddress = ip("127.0.0.10");
    tcp.t.ip.ipPort = 9000;
    linkSpec usb{};
    usb.type = USB;
    usb.serialNumber = 0x11223344;
    usb.t.usb.usbId = 0x11223344;
    usb.t.usb.path = {1, 2, {3, 4}};
    linkSpec usbWithoutPath = usb;
    // A zeroed path has count 0, the state libusb leaves for a device whose port path cannot be
    // read.
    memset(&usbWithoutPath.t.usb.path, 0, sizeof usbWithoutPath.t.usb.path);
    linkSpec serial{};
    serial.type = SERIAL;
    serial.serialNumber = 7;
    strcpy(serial.t.serial.portName, "/dev/ttyS0");
    struct Case {
        const char* what;
        linkSpec a;
        std::function<void(linkSpec&)> change;
        bool same;
    };
    // The key is serial number, transport type, address, and only the low 16 bits of the IP port.
    // Model and module do not count. Example: port 9000 with bit 16 set is 74536, whose low 16
    // bits are still 9000, so it is the same device. Changing the serial number, address, port or
    // type makes it a different device.
    const Case cases[] = {
        {"the same reply", tcp, [](linkSpec&) {}, true},
        {"another model and module address", tcp,
         [](linkSpec& s) {
             // Neither model nor module address is part of the key, so changing both still names
             // the same device.
             s.model = 9;
             s.module = 6;
         },
         true},
        {"the port beyond its 16 bits", tcp, [](linkSpec& s) { s.t.ip.ipPort |= 0x10000; }, true},
        {"another serial number", tcp, [](linkSpec& s) { s.serialNumber++; }, false},
        {"another address", tcp, [](linkSpec& s) { s.t.ip.ipAddress = ip("127.0.0.11"); }, false},
        {"another port", tcp, [](linkSpec& s) { s.t.ip.ipPort = 9001; }, false},
        {"another transport", tcp, [](linkSpec& s) { s.type = AETHER; }, false},
        {"USB at one port path", usb, [](linkSpec&) {}, true},
        {"USB at another port path", usb, [](linkSpec& s) { s.t.usb.path.ports[1] = 5; }, false},
        // Two boards under one serial number cannot be told apart without a port path.
        {"USB without port paths", usbWithoutPath, [](linkSpec&) {}, false},
        {"one serial port", serial, [](linkSpec&) {}, true},
        {"another serial port", serial, [](linkSpec& s) { s.t.serial.portName[9] = '1'; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only b is changed. The two calls that follow also check that the answer does not depend
        // on argument order.
        linkSpec a = c.a, b = c.a;
        c.change(b);
        EXPECT_EQ(aLinkSpec_SameDevice(&a, &b), c.same);
        EXPECT_EQ(aLinkSpec_SameDevice(&b, &a), c.same);
    }
    // A null argument is simply no match, not an error.
    EXPECT_FALSE(aLinkSpec_SameDevice(&tcp, nullptr));
}

TEST(DiscoveryReply, ParseTable)
{
    // Byte 1 (0x04) gives both module and router. Bytes 2 and 3 give the port: 0x28, 0x23 read
    // little-endian is 0x2328, which is 9000. Bytes 4 to 7 give the serial 0x12345678, and byte 12
    // the model. The 0xEE bytes are never read.
    const u8 full[16] = {0x99, 0x04, 0x28, 0x23, 0x78, 0x56, 0x34, 0x12,
                         0xEE, 0xEE, 0xEE, 0xEE, 0x13, 0xEE, 0xEE, 0xEE};
    // A length of 13 reaches the model at index 12. At 12 or 8 the model falls back to 255. A
    // length of 7 cannot hold the serial in bytes 4 to 7, so the reply is rejected.
    struct Row {
        size_t length;
        bool accepted;
        u32 model;
    } rows[] = {
        {16, true, 0x13},
        {13, true, 0x13},
        {12, true, 255}, // the model byte is missing
        {8, true, 255},
        {7, false, 0},   // no whole serial number: not a module reply
        {0, false, 0},
    };
    for (const Row& row : rows) {
        linkSpec linkSpecifier;
        // Filling with 0xA5 exposes any byte the parser leaves unset. The loop below requires
        // bytes 32 onward to come back as zero.
        memset(&linkSpecifier, 0xA5, sizeof(linkSpecifier));
        // The reply carries no address, so the sender's address given here becomes ipAddress.
        bool ok = aDiscovery_ParseTCPIPReply(full, row.length, ip("127.0.0.9"), &linkSpecifier);
        ASSERT_EQ(ok, row.accepted) << "length " << row.length;
        if (!ok)
            continue;
        EXPECT_EQ(linkSpecifier.type, (u32)TCPIP);
        EXPECT_EQ(linkSpecifier.module, 4u);
        EXPECT_EQ(linkSpecifier.router, 4u);
        EXPECT_EQ(linkSpecifier.t.ip.ipPort, 0x2328u) << "port is little-endian";
        EXPECT_EQ(linkSpecifier.serialNumber, 0x12345678u) << "serial is little-endian";
        EXPECT_EQ(linkSpecifier.routerSerialNumber, 0x12345678u);
        EXPECT_EQ(linkSpecifier.model, row.model) << "length " << row.length;
        EXPECT_EQ(linkSpecifier.t.ip.ipAddress, ip("127.0.0.9"));
        const u8* bytes = reinterpret_cast<const u8*>(&linkSpecifier);
        for (size_t i = 32; i < sizeof(linkSpecifier); i++)
            ASSERT_EQ(bytes[i], 0) << "unused byte " << i;
    }
}

TEST(Discovery, TypesWithoutSearch)
{
    // None of these types has a search: each returns 0, never calls the callback, and finds
    // nothing.
    for (u32 type : {(u32)SERIAL, 0u, 5u, 0xFFFFFFFFu}) {
        int calls = 0;
        EXPECT_EQ(aDiscovery_EnumerateModules(type, cbNeverCalled, &calls, ip("127.0.0.1")), 0);
        EXPECT_EQ(calls, 0) << "type " << type;
        EXPECT_EQ(aDiscovery_FindModule(type, 0x1234, ip("127.0.0.1")), nullptr);
    }
}

TEST(Discovery, ConvertIPv4Interface)
{
    char buffer[20];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("127.0.0.2"), buffer, 15), 0);
    EXPECT_EQ(buffer[0], '#') << "a short buffer is left untouched";
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("127.0.0.2"), buffer, 20), 9);
    EXPECT_STREQ(buffer, "127.0.0.2");
    // Every byte past the text is zeroed, not just the terminator.
    for (size_t i = 9; i < sizeof(buffer); i++)
        ASSERT_EQ(buffer[i], 0) << "the whole buffer is cleared";
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ip("255.255.255.255"), buffer, 16), 15);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 16), 0);
}

TEST(DiscoveryNet, IPv4InterfacesListed)
{
    qctest::NetNamespaceOptions options;
    options.veths = {{"qcv0", "10.77.0.1/24"}, {"qcv1", "10.77.1.1/24"}};
    QC_REQUIRE_PRIVATE_NETWORK(options);
    u32 list[8] = {};
    int n = aDiscovery_GetIPv4Interfaces(list, 8);
    // n is the number of addresses written, so only that many entries of list are read.
    std::vector<u32> got(list, list + n);
    EXPECT_NE(std::find(got.begin(), got.end(), ip("10.77.0.1")), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), ip("10.77.1.1")), got.end());
    // With room for one entry only one is returned, even though both veth addresses exist.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 1), 1) << "the maximum is kept";
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 8), 0);
}

TEST(DiscoveryNet, OnlyLoopbackSendsNothing)
{
    qctest::NetNamespaceOptions options;
    // With the extra loopback addresses removed, the search has no interface to send through and
    // returns before its 2 s reply wait.
    options.loopbackAddresses.clear();
    QC_REQUIRE_PRIVATE_NETWORK(options);
    DiscoveryIdentity id = identity(0x1111, 2, 9000, 5, "127.0.0.10");
    id.joinOn = "127.0.0.1";
    auto module = startResponder(id);
    Collected c;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1")), 0);
    // 500 ms separates an immediate return from a search that sent a request and then waited.
    EXPECT_LT(msSince(t0), 500) << "no request sent: no 2 s wait";
    EXPECT_TRUE(c.specs.empty());
    EXPECT_TRUE(module->requests().empty());
}

TEST(DiscoveryNet, StopAtFirstEndsAtOnce)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    auto module = startResponder(identity(0xCAFE0001, 4, 9100, 19, "127.0.0.10"));
    Collected c;
    // Once the first specifier is collected, the callback's answer ends the search, so it finishes
    // well inside the 2 s quiet time.
    c.stopAfter = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_EnumerateModules(TCPIP, cbCollect, &c, ip("127.0.0.1")), 1);
    EXPECT_LT(msSince(t0), 1500);
    ASSERT_EQ(c.specs.size(), 1u);
    EXPECT_EQ(c.specs[0].serialNumber, 0xCAFE0001u);

    // The request went out through 127.0.0.2 only, as one 16-byte datagram [1][0 x 15].
    auto requests = module->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The request is one byte of 1 followed by 15 zero bytes.
    std::vector<u8> expected(16, 0);
    expected[0] = 1;
    EXPECT_EQ(requests[0], expected);
}

TEST(DiscoveryNet, FindModuleBySerial)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    auto a = startResponder(identity(0xAAAA0001, 2, 9001, 17, "127.0.0.11"));
    auto b = startResponder(identity(0xBBBB0002, 6, 9002, 18, "127.0.0.12"));
    // Both modules answer, and only the one whose serial matches is returned. Its module, port and
    // model come from b's identity.
    linkSpec* linkSpecifier = aDiscovery_FindModule(TCPIP, 0xBBBB0002, ip("127.0.0.1"));
    ASSERT_NE(linkSpecifier, nullptr);
    EXPECT_EQ(linkSpecifier->type, (u32)TCPIP);
    EXPECT_EQ(linkSpecifier->serialNumber, 0xBBBB0002u);
    EXPECT_EQ(linkSpecifier->module, 6u);
    EXPECT_EQ(linkSpecifier->t.ip.ipAddress, ip("127.0.0.12"));
    EXPECT_EQ(linkSpecifier->t.ip.ipPort, 9002u);
    EXPECT_EQ(linkSpecifier->model, 18u);
    aLinkSpec_Destroy(&linkSpecifier);

    linkSpecifier = aDiscovery_FindFirstModule(TCPIP, ip("127.0.0.1"));
    ASSERT_NE(linkSpecifier, nullptr);
    // Either responder may answer first, so either serial is accepted.
    EXPECT_TRUE(linkSpecifier->serialNumber == 0xAAAA0001u || linkSpecifier->serialNumber == 0xBBBB0002u);
    aLinkSpec_Destroy(&linkSpecifier);
}

