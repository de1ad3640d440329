// BIRD images: the file check, block decoding, broken images, descriptor queries, serial
// patching and LPC descrambling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "BirdBuilder.h"
#include "BirdFile.h"
#include "LogCapture.h"
#include "test_store_support.h"

using Bytes = BirdBuilder::Bytes;

namespace {

// Each test gets its own scratch directory in dir; put writes an image there and returns the path,
// so a test can load it through the path constructor or through Load with a reason.
class Bird : public testing::Test {
protected:
    // A failed write is only recorded as a failure, and the path is still returned. Reusing a name
    // overwrites the earlier file, which is how the table loops rewrite one file per row.
    std::string put(const std::string& name, const Bytes& bytes)
    {
        std::string p = dir / name;
        EXPECT_TRUE(BirdBuilder::WriteBytes(p, bytes));
        return p;
    }
    std::string put(const std::string& name, const BirdBuilder& b) { return put(name, b.image()); }
    // Copies the bytes a block points at inside BirdFile's buffer, so the result can be compared
    // with builder bytes after any in-place patch.
    static Bytes dataOf(const BirdBlock& b) { return Bytes(b.data, b.data + b.length); }
    ScratchDir dir;
};

TEST_F(Bird, VerifyFileChecksMagicAndVersionBytes)
{
    struct Row {
        const char* name;
        Bytes bytes;
        bool ok;
        // Empty for rows that pass; for the rest it is the text the reason should hold after the
        // path and ": ".
        const char* why;  // after "<path>: " when not ok
    } rows[] = {
        {"bird 01 01", {'b', 'i', 'r', 'd', 1, 1}, true, ""},
        {"bird 01 01 + body", BirdBuilder().image(), true, ""},
        {"bird 01 00", {'b', 'i', 'r', 'd', 1, 0}, false, "not a BIRD file"},
        {"bird 00 01", {'b', 'i', 'r', 'd', 0, 1}, false, "not a BIRD file"},
        {"BIRD 01 01", {'B', 'I', 'R', 'D', 1, 1}, false, "not a BIRD file"},
        {"5 bytes", {'b', 'i', 'r', 'd', 1}, false, "not a BIRD file"},
        {"empty", {}, false, "the file is empty"},
    };
    // Every row rewrites the same v.bird, so a row cannot pass on an earlier row's file.
    for (const Row& r : rows) {
        const std::string p = put("v.bird", r.bytes);
        aReason why;
        EXPECT_EQ(BirdFile::VerifyFile(p.c_str(), &why), r.ok) << r.name;
        // A passing file leaves the reason empty; a refused one gets "<path>: " followed by the
        // row's text, for example "<dir>/v.bird: the file is empty".
        EXPECT_EQ(why.text, r.ok ? "" : p + ": " + r.why) << r.name;
    }
    aReason why;
    EXPECT_FALSE(BirdFile::VerifyFile((dir / "missing.bird").c_str(), &why));
    // A missing file is reported with the system's text for ENOENT after the path.
    EXPECT_EQ(why.text, dir / "missing.bird" + ": " + strerror(ENOENT));
    EXPECT_FALSE(BirdFile::VerifyFile(dir.path.c_str(), &why));
    // A directory is refused with the text for EISDIR rather than being read.
    EXPECT_EQ(why.text, dir.path + ": " + strerror(EISDIR));
    // A null path gives false; no reason is passed, so none can be filled.
    EXPECT_FALSE(BirdFile::VerifyFile(nullptr));
}

TEST_F(Bird, DecodesEveryBlockKind)
{
    Bytes loaderImage = BirdBuilder::Random(300, 1);
    Bytes firmwareImage = BirdBuilder::Random(1000, 2);
    Bytes other = BirdBuilder::Random(17, 3);
    BirdBuilder b;
    b.loader(0x20000000, loaderImage, 5)
        .firmware(0x1000, firmwareImage, 2)
        .serialInfo(0x1008, 0x1040)
        .block(3, 7, other)
        .descriptor("1300", "1.2.3", "40F5849A", "USBHub3p")
        .startAddress(0x20000400);
    // The checksum is set by hand so the test can see it read back unchanged.
    b.checksum = 0xA1B2C3D4;
    BirdFile f(put("all.bird", b).c_str());

    EXPECT_EQ(f.signature, BirdFile::BIRD_FILE_SIGNATURE);
    EXPECT_EQ(f.version, 0x0101u);
    EXPECT_EQ(f.checksum, 0xA1B2C3D4u);
    // Six blocks in build order: loader, firmware, serial info, the type-3 block, descriptor and
    // start address.
    ASSERT_EQ(f.blockCount, 6u);
    ASSERT_EQ(f.blocks.size(), 6u);
    // Only loader and firmware rows carry an address. Their expected data is the builder's block
    // data, which begins with the 4-byte address, while the start-address block holds just the
    // big-endian address.
    struct Row {
        unsigned type, flags, address;
        Bytes data;
    } rows[] = {
        {0, 5, 0x20000000, b.blocks[0].data}, {1, 2, 0x1000, b.blocks[1].data},
        {2, 0, 0, b.blocks[2].data},          {3, 7, 0, other},
        {4, 0, 0, b.blocks[4].data},          {5, 0, 0, BirdBuilder::BE32(0x20000400)},
    };
    for (size_t i = 0; i < 6; i++) {
        const BirdBlock& got = f.blocks[i];
        EXPECT_EQ(got.type, rows[i].type) << i;
        EXPECT_EQ(got.flags, rows[i].flags) << i;
        EXPECT_EQ(got.address, rows[i].address) << i;
        EXPECT_EQ(got.length, rows[i].data.size()) << i;
        EXPECT_EQ(dataOf(got), rows[i].data) << i;
    }
    EXPECT_TRUE(f.hasSerialBlock);
    EXPECT_EQ(f.serialOffset, 0x1008u);
    EXPECT_EQ(f.descriptorOffset, 0x1040u);
    // The serial comes from the descriptor's hex text, "40F5849A" giving 0x40F5849A; build 1300
    // comes from the decimal text.
    EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
    EXPECT_EQ(f.GetVersion(), "1.2.3");
    EXPECT_EQ(f.GetBuild(), 1300u);
    EXPECT_TRUE(f.ValidateSerialNumber(0x40F5849A));
    EXPECT_FALSE(f.ValidateSerialNumber(0x40F5849B));
    EXPECT_TRUE(f.ValidateModel("USBHub3p"));

    auto firmware = f.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 1u);
    // FindBlocks hands back blocks whose data pointers are those held in f.blocks, not copies of
    // the bytes.
    EXPECT_EQ(firmware[0].data, f.blocks[1].data);
    EXPECT_TRUE(f.FindBlocks(BirdFile::BLOCK_TYPE(9)).empty());
}

// The fixture's ready-made image is what later tests take it for.
TEST_F(Bird, TypicalImage)
{
    // A stock image with one loader and two firmware blocks; the second firmware block is at 0x400
    // with flags 1.
    BirdFile f(put("t.bird", BirdBuilder::Typical(1300, "1.3.0", 0x40F5849A, "USBHub3p")).c_str());
    EXPECT_EQ(f.FindBlocks(BirdFile::BIRD_BLOCK_LOADER).size(), 1u);
    auto firmware = f.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
    ASSERT_EQ(firmware.size(), 2u);
    EXPECT_EQ(firmware[1].address, 0x400u);
    EXPECT_EQ(firmware[1].flags, 1u);
    EXPECT_TRUE(f.hasSerialBlock);
    EXPECT_EQ(f.GetBuild(), 1300u);
    EXPECT_EQ(f.GetVersion(), "1.3.0");
    EXPECT_EQ(f.GetSerialNumber(), 0x40F5849Au);
    EXPECT_TRUE(f.ValidateModel("USBHub3p"));
    EXPECT_TRUE(f.ReplaceSerialNumber(0x12345678));
    // The first 4 bytes of a firmware block hold its address, so the serial word's low byte lands
    // 0x100 into the image. It shows through firmware[0] because that block points into the same
    // buffer that was patched.
    EXPECT_EQ(firmware[0].data[4 + 0x100], 0x78);
}

// The header byte holds the type in its low 5 bits and the flags in its top 3: 0x41 is 010 00001,
// giving type 1 and flags 2; 0xA0 is 101 00000, giving type 0 and flags 5.
TEST_F(Bird, HeaderByteSplitsTypeAndFlags)
{
    struct Row {
        uint8_t header;
        unsigned type, flags;
    } rows[] = {{0x41, 1, 2}, {0x04, 4, 0}, {0xFF, 31, 7}, {0xA0, 0, 5}};
    for (const Row& r : rows) {
        // The raw stream is assembled by hand: a big-endian word of 1, the header byte, a
        // big-endian length of 64, the payload, and a zero trailing word.
        Bytes stream = BirdBuilder::BE32(1);
        stream.push_back(r.header);
        Bytes len = BirdBuilder::BE32(64);
        stream.insert(stream.end(), len.begin(), len.end());
        // The payload is seeded with the header byte so that each row carries different bytes.
        Bytes payload = BirdBuilder::Random(64, r.header);
        stream.insert(stream.end(), payload.begin(), payload.end());
        Bytes sum = BirdBuilder::BE32(0);
        stream.insert(stream.end(), sum.begin(), sum.end());
        // Compress turns the stream into zlib data, and Wrap puts the file header in front.
        BirdFile f(put("h.bird", BirdBuilder::Wrap(BirdBuilder::Compress(stream))).c_str());
        ASSERT_EQ(f.blocks.size(), 1u) << int(r.header);
        EXPECT_EQ(f.blocks[0].type, r.type) << int(r.header);
        EXPECT_EQ(f.blocks[0].flags, r.flags) << int(r.header);
    }
}

// Each broken image: whether it loads, and what is left of it.
TEST_F(Bird, BrokenImages)
{
    Bytes fw = BirdBuilder::Random(200, 7);
    // A minimal valid image: one firmware block and one descriptor, so 2 blocks, 1 of them
    // firmware.
    auto good = [&] {
        BirdBuilder b;
        b.firmware(0x1000, fw).descriptor("1", "1.0.0", "0000001A", "M");
        return b;
    };
    BirdBuilder stated3 = good();
    // The stream states 3 blocks but holds 2; the row expects it to load with 2 blocks and no
    // complaint from IsWhole.
    stated3.statedCount = 3;
    BirdBuilder noChecksum = good();
    noChecksum.withChecksum = false;
    BirdBuilder pastEnd = good();
    pastEnd.trailer = {1, 0, 0, 0x10, 0};   // firmware block claiming 4096 bytes
    pastEnd.trailer.resize(40, 0xAB);
    BirdBuilder hugeLength = good();
    // A firmware block whose length reads 0xFFFFFFFF, followed by 8 bytes; the row expects it to
    // be dropped and the parse marked truncated.
    hugeLength.trailer = {1, 0xFF, 0xFF, 0xFF, 0xFF, 9, 9, 9, 9, 9, 9, 9, 9};
    BirdBuilder shortLoader = good();
    // A loader block of 2 bytes, too short even for its 4-byte address; the row expects it
    // dropped.
    shortLoader.blocks.insert(shortLoader.blocks.begin(), {0, 0, {0x12, 0x34}});
    BirdBuilder zeroFirmware = good();
    // A firmware block with no bytes at all, not even an address; the row expects it dropped.
    zeroFirmware.blocks.insert(zeroFirmware.blocks.begin(), {1, 0, {}});
    BirdBuilder wrongMagic = good();
    // VerifyFile refuses "BIRD", yet the row expects Load to accept an image with that magic.
    wrongMagic.magic = "BIRD";
    Bytes corrupt = good().image();
    // The bytes before offset 8 are left alone, and every third byte after them is flipped, so the
    // damage falls past the start of the file.
    for (size_t i = 8; i < corrupt.size(); i += 3)
        corrupt[i] ^= 0x5A;
    Bytes cut = good().image();
    // Halving the file ends the zlib data partway through.
    cut.resize(cut.size() / 2);
    Bytes badSum = good().image();
    badSum.back() ^= 0x01;       // the last byte of zlib's sum of the data
    Bytes zeros(64 * 1024, 0);   // compresses far more than 8 times
    BirdBuilder fitsExactly;     // a block ending right at the end: no room for the checksum
    fitsExactly.firmware(0x1000, fw);
    fitsExactly.withChecksum = false;

    struct Row {
        const char* name;
        Bytes bytes;
        bool loads;
        unsigned blocks;
        unsigned firmwareBlocks;
        bool truncated;  // the parse ended at a block running past the stream
        // After "<path>: ", why it did not load or cannot be written whole ("": it can).
        const char* why;
    } rows[] = {
        {"valid", good().image(), true, 2, 1, false, ""},
        {"wrong magic still loads", wrongMagic.image(), true, 2, 1, false, ""},
        {"6 bytes", {'b', 'i', 'r', 'd', 1, 1}, false, 0, 0, false, "cut short in its header"},
        {"3 bytes of another kind", {'B', 'I', 'R'}, false, 0, 0, false, "not a BIRD file"},
        {"empty file", {}, false, 0, 0, false, "the file is empty"},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false, 0, 0, false,
         "not a BIRD file"},
        {"corrupt zlib", corrupt, false, 0, 0, false, "its compressed data is damaged ("},
        {"zlib's sum fails", badSum, false, 0, 0, false,
         "its compressed data is damaged (incorrect data check)"},
        {"truncated zlib", cut, false, 0, 0, false, "its compressed data is cut short"},
        {"expands more than 8x", BirdBuilder::Wrap(BirdBuilder::Compress(zeros)), false, 0, 0,
         false, "it expands to more than 8 times its size"},
        {"states 3 holds 2", stated3.image(), true, 2, 1, false, ""},
        {"no checksum", noChecksum.image(), true, 2, 1, false, ""},
        {"block past the end dropped", pastEnd.image(), true, 2, 1, true, "cut short in block 3"},
        {"length 0xFFFFFFFF dropped", hugeLength.image(), true, 2, 1, true,
         "cut short in block 3"},
        {"loader shorter than its address dropped", shortLoader.image(), true, 2, 1, false, ""},
        {"firmware of 0 bytes dropped", zeroFirmware.image(), true, 2, 1, false, ""},
        {"last block fills the stream", fitsExactly.image(), true, 1, 1, false, ""},
        {"empty stream", BirdBuilder::Wrap(BirdBuilder::Compress({})), true, 0, 0, false,
         "no firmware block"},
        {"stream of 3 bytes", BirdBuilder::Wrap(BirdBuilder::Compress({0, 0, 1})), true, 0, 0,
         false, "no firmware block"},
    };
    for (const Row& r : rows) {
        std::string p = put("broken.bird", r.bytes);
        // Loading through Load, not the path constructor, exposes the reason text, which the
        // constructor replaces with a fixed message.
        BirdFile f;
        f.path = p;
        aReason why;
        EXPECT_EQ(f.Load(&why), r.loads) << r.name;
        if (r.loads) {
            // IsWhole succeeds exactly when the row expects no reason; for truncated streams and
            // streams without firmware it fills why.
            EXPECT_EQ(f.IsWhole(&why), !*r.why) << r.name;
        }
        const std::string text = why.text;
        if (*r.why) {
            // Only a prefix of the reason is compared, so the "corrupt zlib" row accepts any zlib
            // message after the opening parenthesis.
            EXPECT_EQ(text.substr(0, p.size() + 2 + strlen(r.why)), p + ": " + r.why) << r.name;
        } else {
            EXPECT_EQ(text, "") << r.name;
        }
        EXPECT_EQ(f.blockCount, r.blocks) << r.name;
        EXPECT_EQ(f.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE).size(), r.firmwareBlocks) << r.name;
        EXPECT_EQ(f.truncated, r.truncated) << r.name;
        // Whatever was kept lies inside the buffer, and firmware carries its address.
        for (const BirdBlock& b : f.blocks) {
            // Even after drops and truncation, every kept block must point inside the decompressed
            // buffer.
            EXPECT_GE(b.data, f.data.get()) << r.name;
            EXPECT_LE(b.data + b.length, f.data.get() + f.dataSize) << r.name;
            if (b.type == BirdFile::BIRD_BLOCK_FIRMWARE) {
                EXPECT_EQ(b.address, 0x1000u) << r.name;
                // Kept firmware is the good image's block: a 4-byte address, then the 200 random
                // bytes.
                EXPECT_EQ(Bytes(b.data + 4, b.data + b.length), fw) << r.name;
            }
        }
        if (!r.loads) {
            // Every row that Load refuses must also make the path constructor throw.
            EXPECT_THROW(BirdFile(p.c_str()), std::runtime_error) << r.name;
        }
    }
}

// A path that names a FIFO or a device is refused at once, never opened: opening a FIFO
// would wait for a writer for ever.
TEST_F(Bird, OnlyRegularFilesAreOpened)
{
    std::string fifo = dir / "fifo.bird";
    // A FIFO in the scratch directory; /dev/null and /dev/zero cover character devices.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char* p : {fifo.c_str(), "/dev/null", "/dev/zero"}) {
        aReason why;
        // The checks run on a worker thread so that a call blocking in open shows up as a timeout
        // instead of hanging the whole test.
        std::future<std::pair<bool, bool>> checked = std::async(std::launch::async, [p, &why] {
            BirdFile f;
            f.path = p;
            // VerifyFile and Load must both refuse the path; only Load fills why.
            return std::make_pair(BirdFile::VerifyFile(p), f.Load(&why));
        });
        if (checked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << p << " blocked";
            // A writer lets a reader blocked in open go on, so the worker can end.
            for (int i = 0; i < 2; i++) {
                // Opening the write end without blocking lets a reader stuck in open go on. It is
                // tried twice because both calls in the worker may be waiting one after the other.
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
                checked.wait_for(std::chrono::seconds(1));
            }
        }
        // get waits for the worker, so the writer opens above let it finish even after a timeout.
        std::pair<bool, bool> result = checked.get();
        EXPECT_FALSE(result.first) << p;
        EXPECT_FALSE(result.second) << p;
        EXPECT_EQ(why.text, std::string(p) + ": not a regular file");
    }
}

TEST_F(Bird, PathConstructorThrowsTheLoadText)
{
    // A missing file and a 2-byte file fail for different reasons, yet the constructor's message
    // is the same fixed text for both.
    for (const std::string& p : {dir / "missing.bird", put("short.bird", Bytes{'b', 'i'})}) {
        try {
            BirdFile f(p.c_str());
            ADD_FAILURE() << p << " loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Failed to load bird data");
        }
    }
}

TEST_F(Bird, ParseMismatchesAreLogged)
{
    BirdBuilder b;
    b.firmware(0x1000, BirdBuilder::Random(100, 1)).descriptor("1", "1", "1", "M");
    // The stream states 3 blocks while holding 2, and the 2 trailer bytes are left over after the
    // last block.
    b.statedCount = 3;
    b.trailer = {7, 7};
    // Collects the debug log from this category while the image is loaded, so both mismatch lines
    // can be searched for.
    qctest::LogCapture log(DEBUG_BirdFile);
    BirdFile f(put("m.bird", b).c_str());
    EXPECT_EQ(f.blockCount, 2u);
    std::string text = log.text();
    EXPECT_NE(text.find("BIRDFILE: Block parsing mismatch in number of blocks. (2 != 3)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("BIRDFILE: Block parsing mismatch in data size. (2 bytes remaining)\n"),
              std::string::npos)
        << text;
}

// Serial-info and descriptor blocks too short for their fields count as absent.
TEST_F(Bird, ShortInfoBlocksCountAsAbsent)
{
    BirdBuilder b;
    b.firmware(0x1000, BirdBuilder::Random(64, 1))
        .block(2, 0, {0, 0, 0x10, 0x04})   // half a serial-info block
        .block(4, 0, Bytes(40, '1'));     // a descriptor of 40 bytes
    BirdFile f(put("s.bird", b).c_str());
    EXPECT_EQ(f.blockCount, 3u);
    EXPECT_FALSE(f.hasSerialBlock);
    // Finding no usable serial-info block leaves serialOffset at 0.
    EXPECT_FALSE(f.FindSerialNumberOffsets());
    EXPECT_EQ(f.serialOffset, 0u);
    EXPECT_EQ(f.GetSerialNumber(), 0u);
    EXPECT_EQ(f.GetVersion(), "");
    EXPECT_EQ(f.GetBuild(), 0u);
    // An empty name matches any model that is present, so false here shows that no descriptor
    // counts.
    EXPECT_FALSE(f.ValidateModel(""));
    EXPECT_FALSE(f.ReplaceSerialNumber(0x12345678));

    // A full block after a short one is the one used.
    b.serialInfo(0x1004, 0).descriptor("7", "2.0.1", "0000ABCD", "Hub");
    BirdFile g(put("s2.bird", b).c_str());
    EXPECT_TRUE(g.hasSerialBlock);
    EXPECT_EQ(g.serialOffset, 0x1004u);
    // The serial comes from the descriptor's "0000ABCD", not from the serial-info block.
    EXPECT_EQ(g.GetSerialNumber(), 0xABCDu);
    EXPECT_EQ(g.GetVersion(), "2.0.1");
}

TEST_F(Bird, DescriptorFields)
{
    // Each row gives the descriptor's raw fields and what the getters should return for them.
    struct Row {
        std::string build, version, serial, model;
        unsigned wantBuild;
        std::string wantVersion;
        unsigned wantSerial;
    } rows[] = {
        {"1300", "1.2.3", "0000001A", "M", 1300, "1.2.3", 0x1A},
        {"42", "10.20.30", "40f5849a", "M", 42, "10.20.30", 0x40F5849A},
        {"0", "1.2", "ZZ001234", "M", 0, "1.2", 0},
        {"77", "1.2.3 beta", "  1A", "M", 77, "1.2.3", 0x1A},
        {"65535", "1234567890ABCDEF", "FFFFFFFFFFFFFFFF", "M", 65535, "1234567890ABCDE",
         0xFFFFFFFF},
        // No 32-bit build: cut down, 2^32 + 1300 would name build 1300.
        {"4294968596", "1.2.3", "1A", "M", 0, "1.2.3", 0x1A},
        {"-1", "1.2.3", "1A", "M", 0, "1.2.3", 0x1A},
        {"4294967295", "1.2.3", "1A", "M", 4294967295u, "1.2.3", 0x1A},
    };
    for (const Row& r : rows) {
        BirdBuilder b;
        b.descriptor(r.build, r.version, r.serial, r.model);
        BirdFile f(put("d.bird", b).c_str());
        EXPECT_EQ(f.GetBuild(), r.wantBuild) << r.build;
        EXPECT_EQ(f.GetVersion(), r.wantVersion) << r.version;
        EXPECT_EQ(f.GetSerialNumber(), r.wantSerial) << r.serial;
    }
}

// The build field names a build only as the build's decimal digits as a build is written,
// padded: any other text names none, so no image passes for a build it does not name.
TEST_F(Bird, BuildFieldIsTheBuildsDigitsAlone)
{
    const struct {
        std::string field;
        unsigned want;
    } rows[] = {
        {"1300", 1300},
        {"7", 7},
        {"4294967295", 4294967295u},
        {std::string("1300\0\0", 6), 1300},  // padded with NULs
        {"", 0},
        {"0", 0},
        {"01300", 0},
        {" 1300", 0},
        {"\t1300", 0},
        {"1300abc", 0},
        {"1300.9", 0},
        {"1300-rc1", 0},
        {"+1300", 0},
        {"-1300", 0},
        {"1300 1400", 0},
        {std::string("1300\0009", 6), 0},  // a NUL, then more
        {"4294967296", 0},
        {"99999999999999", 0},
    };
    for (const auto& r : rows) {
        BirdBuilder b;
        b.firmware(0x1000, BirdBuilder::Random(16, 1)).descriptor(r.field, "1.3.0", "1A", "M");
        BirdFile f(put("build.bird", b).c_str());
        EXPECT_EQ(f.GetBuild(), r.want) << "[" << r.field << "]";
    }
}

// The name must be a prefix of the model field, compared with case: "USBHub" matches "USBHub3p",
// "USBHub3pX" does not, "" matches anything, and null never matches.
TEST_F(Bird, ValidateModel)
{
    struct Row {
        std::string field;
        const char* name;
        bool match;
    } rows[] = {
        {"USBHub3p", "USBHub3p", true},  {"USBHub3p", "USBHub", true},
        {"USBHub3p", "USBHub3pX", false}, {"USBHub3p", "", true},
        {"USBHub3p rev2", "USBHub3p", true}, {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", true},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOPQ", false}, {"Relay", "relay", false},
        {"USBHub3p", nullptr, false},
    };
    for (const Row& r : rows) {
        BirdBuilder b;
        b.descriptor("1", "1", "1", r.field);
        BirdFile f(put("m.bird", b).c_str());
        EXPECT_EQ(f.ValidateModel(r.name), r.match) << r.field << " / " << (r.name ? r.name : "null");
    }
    BirdBuilder none;
    none.firmware(0, BirdBuilder::Random(8, 1));
    BirdFile f(put("n.bird", none).c_str());
    // An image without a descriptor matches no name at all, not even the empty one.
    EXPECT_FALSE(f.ValidateModel(""));
}

// The model field as an error line shows it: printable ASCII only (no terminal controls, C0 or
// C1, from a downloaded file), trailing blanks dropped.
TEST_F(Bird, ModelForAnErrorLine)
{
    // Every byte outside printable ASCII becomes '?': ESC gives one and the two-byte UTF-8 form of
    // C1 CSI gives two. Trailing blanks are cut.
    const struct {
        std::string field, shown;
    } rows[] = {
        {"Dorvel", "Dorvel"},
        {"Relay   ", "Relay"},
        {"Dor\x1b[2Jvel", "Dor?[2Jvel"},
        {"Dorvel\xc2\x9b" "31m", "Dorvel??31m"},
        {"", ""},
    };
    for (const auto& r : rows) {
        BirdBuilder b;
        b.descriptor("1", "1", "1", r.field);
        BirdFile f(put("m.bird", b).c_str());
        EXPECT_EQ(f.GetModel(), r.shown) << r.field;
    }
    BirdBuilder none;
    none.firmware(0, BirdBuilder::Random(8, 1));
    // Without a descriptor the model shown is empty.
    EXPECT_EQ(BirdFile(put("n.bird", none).c_str()).GetModel(), "");
}

// The image of a firmware block at address A after ReplaceSerialNumber, as bytes.
struct Patched {
    bool result;
    Bytes before, after;
};

// Builds a single firmware block at address with imageBytes random bytes, points serial info at
// serialAt for the word and stringAt for the text, then loads, patches and copies the block.
static Patched sPatch(const std::string& path, uint32_t serialAt, uint32_t stringAt,
                      uint32_t address, size_t imageBytes, uint32_t serial)
{
    BirdBuilder b;
    b.firmware(address, BirdBuilder::Random(imageBytes, 11)).serialInfo(serialAt, stringAt);
    EXPECT_TRUE(b.writeTo(path));
    BirdFile f(path.c_str());
    Patched p;
    p.before = b.blocks[0].data;
    p.result = f.ReplaceSerialNumber(serial);
    // The firmware block is block 0 because the serial-info block is added after it.
    const BirdBlock& fw = f.blocks[0];
    p.after = Bytes(fw.data, fw.data + fw.length);
    return p;
}

TEST_F(Bird, ReplaceSerialNumberWritesWordAndString)
{
    // Firmware at 0x1000 of length 104; word at 0x1000, string at 0x1010.
    Patched p = sPatch(dir / "p.bird", 0x1000, 0x1010, 0x1000, 100, 0x40F5849A);
    ASSERT_TRUE(p.result);
    Bytes want = p.before;
    // The word at 0x1000 lands 4 bytes in, past the address prefix, little-endian: 0x40F5849A is
    // written as 9A 84 F5 40.
    want[4] = 0x9A;
    want[5] = 0x84;
    want[6] = 0xF5;
    want[7] = 0x40;
    const char* digits = "40F5849A";
    // The string at 0x1010 starts at offset 0x10 + 4 = 20. Its uppercase hex digits go in every
    // other byte, and the bytes between them stay as they were.
    for (int i = 0; i < 8; i++)
        want[20 + 2 * i] = uint8_t(digits[i]);
    EXPECT_EQ(p.after, want);
}

TEST_F(Bird, ReplaceSerialNumberAtEveryOffset)
{
    const uint32_t A = 0x2000;
    const size_t image = 40;   // block length 44
    // Sweeps the word address from 8 bytes before the image to 4 past its end. It is patched only
    // when all 4 bytes fit: A+36 fits (36+4 = 40) and A+37 does not; a refusal leaves every byte
    // unchanged.
    for (uint32_t at = A - 8; at <= A + image + 4; at++) {
        Patched p = sPatch(dir / "w.bird", at, 0, A, image, 0x11223344);
        bool inside = at >= A && at + 4 <= A + image;
        EXPECT_EQ(p.result, inside) << std::hex << at;
        Bytes want = p.before;
        if (inside) {
            size_t o = at - A + 4;
            want[o] = 0x44;
            want[o + 1] = 0x33;
            want[o + 2] = 0x22;
            want[o + 3] = 0x11;
        }
        EXPECT_EQ(p.after, want) << std::hex << at;
    }
    // The string needs 16 bytes, so A+24 is the last place it fits. The other offset in each loop
    // is 0, outside the block at 0x2000, so each result turns on one field alone.
    for (uint32_t at = A - 4; at <= A + image; at++) {
        Patched p = sPatch(dir / "s.bird", 0, at, A, image, 0xABCDEF01);
        bool inside = at >= A && at + 16 <= A + image;
        EXPECT_EQ(p.result, inside) << std::hex << at;
        Bytes want = p.before;
        if (inside)
            for (int i = 0; i < 8; i++)
                want[at - A + 4 + 2 * i] = uint8_t("ABCDEF01"[i]);
        EXPECT_EQ(p.after, want) << std::hex << at;
    }
}

TEST_F(Bird, ReplaceSerialNumberTouchesOnlyTheBlockHoldingIt)
{
    BirdBuilder b;
    // The loader shares address 0x1000 and is left alone, and the firmware block at 0 covers only
    // 0 to 0x40. So only the third block holds 0x1010, and the word lands at offset 0x10 + 4 = 20.
    b.loader(0x1000, BirdBuilder::Random(64, 1))
        .firmware(0x0, BirdBuilder::Random(64, 2))
        .firmware(0x1000, BirdBuilder::Random(64, 3))
        .serialInfo(0x1010, 0);
    BirdFile f(put("t.bird", b).c_str());
    ASSERT_TRUE(f.ReplaceSerialNumber(0xCAFEF00D));
    EXPECT_EQ(dataOf(f.blocks[0]), b.blocks[0].data);
    EXPECT_EQ(dataOf(f.blocks[1]), b.blocks[1].data);
    Bytes want = b.blocks[2].data;
    want[20] = 0x0D;
    want[21] = 0xF0;
    want[22] = 0xFE;
    want[23] = 0xCA;
    EXPECT_EQ(dataOf(f.blocks[2]), want);

    BirdBuilder noInfo;
    noInfo.firmware(0x1000, BirdBuilder::Random(64, 3));
    BirdFile g(put("u.bird", noInfo).c_str());
    EXPECT_FALSE(g.hasSerialBlock);
    // Without a serial-info block there is nothing to patch.
    EXPECT_FALSE(g.ReplaceSerialNumber(1));
}

TEST_F(Bird, DecodeFirmwareBlocks)
{
    // The key words are read big-endian into 16 key bytes, 0x01020304 giving 1, 2, 3, 4.
    const unsigned int key[4] = {0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10};
    Bytes image3 = {0x00, 0x00, 0x00};
    Bytes image20 = BirdBuilder::Random(20, 5);
    Bytes loader = BirdBuilder::Random(20, 6);
    BirdBuilder b;
    b.firmware(0x100, image3).loader(0x100, loader).firmware(0x200, image20).firmware(0x300, {});
    BirdFile f(put("k.bird", b).c_str());
    ASSERT_TRUE(f.DecodeFirmwareBlocks(key));

    // By hand: 0^01^00 = 01; 0^02^01 = 03; 0^03^03 = 00.
    EXPECT_EQ(dataOf(f.blocks[0]), (Bytes{0, 0, 1, 0, 0x01, 0x03, 0x00}));
    Bytes loaderData = BirdBuilder::BE32(0x100);
    loaderData.insert(loaderData.end(), loader.begin(), loader.end());
    // Loader blocks are not decoded.
    EXPECT_EQ(dataOf(f.blocks[1]), loaderData);
    // The key position and the previous byte start afresh in every block.
    Bytes want = BirdBuilder::BE32(0x200);
    uint8_t prev = 0;
    const uint8_t k[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (size_t i = 0; i < image20.size(); i++) {
        // Each output byte is the input byte XOR key[i % 16] XOR the previous output byte; the
        // 4-byte address prefix stays plain.
        prev = uint8_t(image20[i] ^ k[i % 16] ^ prev);
        want.push_back(prev);
    }
    EXPECT_EQ(dataOf(f.blocks[2]), want);
    // An empty firmware block keeps only its address.
    EXPECT_EQ(dataOf(f.blocks[3]), BirdBuilder::BE32(0x300));

    BirdFile g(put("k2.bird", b).c_str());
    // A null key is refused and leaves the data as loaded.
    EXPECT_FALSE(g.DecodeFirmwareBlocks(nullptr));
    EXPECT_EQ(dataOf(g.blocks[2]), b.blocks[2].data);
}

TEST_F(Bird, MovedImageKeepsItsBlocks)
{
    BirdBuilder b;
    b.firmware(0x1000, BirdBuilder::Random(500, 9)).descriptor("5", "1.0.0", "00000005", "M");
    BirdFile moved;
    {
        BirdFile f(put("mv.bird", b).c_str());
        // The source is destroyed right after the move, so the checks below show that the blocks'
        // pointers travelled with the buffer.
        moved = std::move(f);
    }
    ASSERT_EQ(moved.blockCount, 2u);
    EXPECT_EQ(dataOf(moved.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE)[0]), b.blocks[0].data);
    EXPECT_EQ(moved.GetSerialNumber(), 5u);
    BirdFile again(std::move(moved));
    EXPECT_EQ(again.GetVersion(), "1.0.0");

    // A default-constructed file answers every query with empty or zero and refuses to patch.
    BirdFile empty;
    EXPECT_EQ(empty.blockCount, 0u);
    EXPECT_TRUE(empty.FindBlocks(BirdFile::BIRD_BLOCK_LOADER).empty());
    EXPECT_EQ(empty.GetSerialNumber(), 0u);
    EXPECT_EQ(empty.GetVersion(), "");
    EXPECT_FALSE(empty.ReplaceSerialNumber(1));
}

TEST_F(Bird, ReplaceVectorChecksumMakesVectorsSumToZero)
{
    Bytes vectors = BirdBuilder::Random(64, 21);
    BirdBuilder b;
    b.firmware(0, vectors).firmware(0x4000, vectors).firmware(0, Bytes(16, 1));
    BirdFile f(put("v.bird", b).c_str());
    EXPECT_TRUE(f.ReplaceVectorChecksum());
    uint32_t sum = 0;
    // The first 8 little-endian words of the image at address 0 must add up to 0 modulo 2^32.
    for (int v = 0; v < 8; v++) {
        const unsigned char* w = f.blocks[0].data + 4 + 4 * v;
        sum += uint32_t(w[0]) | (uint32_t(w[1]) << 8) | (uint32_t(w[2]) << 16) |
               (uint32_t(w[3]) << 24);
    }
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(dataOf(f.blocks[1]), b.blocks[1].data);   // not at address 0
    EXPECT_EQ(dataOf(f.blocks[2]), b.blocks[2].data);   // too short for 8 vectors
}

}  // namespace
