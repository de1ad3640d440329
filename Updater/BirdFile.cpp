// BIRD firmware images: loading, block parsing, descriptor queries and in-memory patches.
#include "BirdFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "Log.h"
#include "aFile.h"

// Reads four bytes big-endian, most significant first: bytes 00 00 01 2C give 300. The header, the
// block count, the block lengths, the load addresses and the checksum all go through it.
static uint32_t GetInt(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Only a regular file (links followed) is opened: opening a FIFO waits for a writer, and a
// device can stream for ever, so an image path naming one would hang the updater. Else *why
// says what path is.
static bool sRegularFile(const char* path, aReason* why)
{
    struct stat st;
    // stat follows links, so a link to a regular file passes. A null path is reported as EINVAL
    // under an empty name.
    if (!path || stat(path, &st) != 0) {
        aReason_SetErrno(why, aErrNotFound, path ? path : "", path ? errno : EINVAL);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        aReason_SetErrno(why, aErrMode, path, EISDIR);
        return false;
    }
    // A FIFO, socket or device is refused on its stat alone, before any open that could block.
    if (!S_ISREG(st.st_mode)) {
        aReason_Set(why, aErrMode, "%s: not a regular file", path);
        return false;
    }
    return true;
}

// path opened for reading, after sRegularFile; null with *why naming it and the system's text.
static aFile* sOpen(const char* path, aReason* why)
{
    // errno is cleared first, so a failure that sets none is reported as EIO and not as an older
    // value.
    errno = 0;
    aFile* file = aFile_Open(path, aFILE_MODE_READ);
    if (!file)
        aReason_SetErrno(why, aErrPermission, path, errno != 0 ? errno : EIO);
    return file;
}

// A handle of its own over the open descriptor fd, read from the file's start, when fd is a
// regular file; null with *why naming path otherwise. fd stays open.
static aFile* sFromDescriptor(int fd, const char* path, aReason* why)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        aReason_SetErrno(why, aErrNotFound, path, errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        aReason_Set(why, aErrMode, "%s: not a regular file", path);
        return nullptr;
    }
    errno = 0;
    // The duplicate lets the handle be closed without closing the caller's fd. It shares fd's file
    // offset, so rewinding it moves the caller's position too.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    aFile* file = nullptr;
    // When the rewind fails, the duplicate is closed here because no handle took it.
    if (copy >= 0 && lseek(copy, 0, SEEK_SET) == 0)
        file = aFile_FromDescriptor(copy, aFILE_MODE_READ);
    else if (copy >= 0)
        close(copy);
    if (!file)
        aReason_SetErrno(why, aErrPermission, path, errno != 0 ? errno : EIO);
    return file;
}

// Reads two bytes big-endian: 01 02 gives 258.
static uint16_t GetShort(const unsigned char* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// A fixed-width descriptor field as a C string: the field may hold no NUL at all.
static void sField(const BirdBlock* block, unsigned int offset, unsigned int width, char* out)
{
    // out needs width + 1 bytes, and the callers size their arrays that way (9 for 8, 17 for 16).
    // A NUL inside the field ends the string early.
    memcpy(out, block->data + offset, width);
    out[width] = '\0';
}

BirdFile::BirdFile()
    : signature(0), version(0), checksum(0), blockCount(0), truncated(false), hasSerialBlock(false),
      serialOffset(0), descriptorOffset(0), dataSize(0), cutBlock(0)
{
}

// Load's result becomes an exception, and the reason Load finds is not kept.
BirdFile::BirdFile(const char* p) : BirdFile()
{
    path = p ? p : "";
    if (!Load())
        throw std::runtime_error("Failed to load bird data");
}

BirdFile::~BirdFile() = default;
// Moving keeps blocks usable. Their data pointers lead into the heap buffer that data owns, and
// that buffer changes owner with the unique_ptr without being copied.
BirdFile::BirdFile(BirdFile&&) noexcept = default;
BirdFile& BirdFile::operator=(BirdFile&&) noexcept = default;

void BirdFile::_reset()
{
    signature = version = checksum = blockCount = cutBlock = 0;
    truncated = false;
    // Blocks point into data, so both are cleared together. Every Load starts here, so a failed
    // load leaves no blocks from an earlier one.
    blocks.clear();
    hasSerialBlock = false;
    serialOffset = descriptorOffset = 0;
    data.reset();
    dataSize = 0;
}

// The whole file of size bytes into buffer (one byte more, for a terminator); false after a
// log line, with *why, when memory runs out or the read fails or ends short.
static bool sReadWhole(aFile* file, const std::string& path, u64 size,
                       std::unique_ptr<unsigned char[]>& buffer, aReason* why)
{
    // The caller has checked that size is at most UINT32_MAX / 8, so size + 1 cannot wrap. With
    // nothrow, a failed allocation becomes the aErrMemory case below.
    buffer.reset(new (std::nothrow) unsigned char[size + 1]);
    u64 got = 0;
    aErr err = aErrNone;
    while (buffer && got < size) {
        u64 count = 0;
        err = aFile_Read(file, buffer.get() + got, size_t(size - got), &count);
        // A read of zero bytes also ends the loop. A file that shrank after its size was taken is
        // then caught by the short-read check.
        if (err != aErrNone || count == 0)
            break;
        got += count;
    }
    if (!buffer) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", int(aErrMemory),
                 path.c_str());
        aReason_SetErrno(why, aErrMemory, path.c_str(), ENOMEM);
        return false;
    }
    // aErrEOF alone is not treated as a failure here; the byte count below decides whether the
    // read was short.
    if (err != aErrNone && err != aErrEOF) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", err, path.c_str());
        aReason_Set(why, err, "%s: %s", path.c_str(), aError_GetErrorDescription(err));
        return false;
    }
    if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n",
                 path.c_str(), size_t(got), size_t(size));
        aReason_Set(why, aErrRead, "%s: %zu of its %zu bytes could be read", path.c_str(),
                    size_t(got), size_t(size));
        return false;
    }
    return true;
}

bool BirdFile::Load(aReason* why)
{
    _reset();
    aReason_Clear(why);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    // For a missing file, sRegularFile is called only to fill *why from stat's errno.
    if (!aFile_Exists(path.c_str())) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", path.c_str());
        sRegularFile(path.c_str(), why);
        return false;
    }
    // sOpen runs only after the type check, so a FIFO or device is never opened.
    aFile* file = sRegularFile(path.c_str(), why) ? sOpen(path.c_str(), why) : nullptr;
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    return _load_open(file, why);
}

bool BirdFile::Load(int fd, aReason* why)
{
    _reset();
    aReason_Clear(why);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", path.c_str());
    aFile* file = sFromDescriptor(fd, path.c_str(), why);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", path.c_str());
        return false;
    }
    return _load_open(file, why);
}

bool BirdFile::_load_open(aFile* file, aReason* why)
{
    u64 size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n", err,
                 path.c_str());
        aReason_Set(why, err, "%s: its size cannot be read", path.c_str());
        aFile_Close(&file);
        return false;
    }
    bool result = false;
    // The decompression room is 8 times the file and kept in 32 bits: larger files cannot
    // be images, and refusing them keeps a huge file from a huge allocation.
    if (size > UINT32_MAX / 8) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file too large: %s (%llu bytes)\n",
                 path.c_str(), (unsigned long long)size);
        aReason_Set(why, aErrSize, "%s: too large for a BIRD file (%llu bytes)", path.c_str(),
                    (unsigned long long)size);
    } else {
        std::unique_ptr<unsigned char[]> buffer;
        // Load's result is _parse's result. The scan's agreement check only logs, and a block cut
        // off by the end of the stream is reported later through IsWhole.
        if (sReadWhole(file, path, size, buffer, why))
            result = _parse(buffer.get(), size, why);
    }
    // This also runs after a failed parse, when blocks is empty. hasSerialBlock is set first
    // because FindSerialNumberOffsets returns false without it.
    for (const BirdBlock& b : blocks) {
        if (b.type == BIRD_BLOCK_SERIAL_INFO && b.length >= SERIAL_INFO_SIZE) {
            hasSerialBlock = true;
            FindSerialNumberOffsets();
            break;
        }
    }
    aFile_Close(&file);
    return result;
}

// Whether bytes begin as a BIRD file does, as far as there are any (up to the signature).
static bool sBirdSignature(const unsigned char* bytes, u64 size)
{
    // Only the bytes that exist are compared. A 2-byte file holding "bi" therefore counts as a
    // header cut short, not as a foreign file.
    static const unsigned char sSIGNATURE[] = {'b', 'i', 'r', 'd'};
    return memcmp(bytes, sSIGNATURE, size < 4 ? size_t(size) : 4) == 0;
}

bool BirdFile::_parse(const unsigned char* bytes, uint64_t size, aReason* why)
{
    if (size == 0) {
        aReason_Set(why, aErrEOF, "%s: the file is empty", path.c_str());
        return false;
    }
    // The header is a 4-byte signature and a 2-byte version, and at least one byte of compressed
    // data must follow it.
    if (size <= 6) {
        aReason_Set(why, aErrEOF,
                    sBirdSignature(bytes, size) ? "%s: cut short in its header"
                                                : "%s: not a BIRD file",
                    path.c_str());
        return false;
    }
    signature = GetInt(bytes);
    version = GetShort(bytes + 4);
    // Everything after the header is one zlib stream. On success, data holds the expanded block
    // stream that ScanBlocks walks.
    if (!DecompressData(bytes + 6, (unsigned long)(size - 6), why)) {
        // Without the signature it was never an image, whatever zlib made of its bytes.
        if (!sBirdSignature(bytes, size))
            aReason_Set(why, aErrParse, "%s: not a BIRD file", path.c_str());
        return false;
    }
    ScanBlocks(data.get(), dataSize);
    return true;
}

// Why zlib refused the compressed data, for a user: damaged (with zlib's own words: a failed
// check of its sum, an invalid block), cut short, or expanding beyond the room it is given.
static void sDecompressFailure(aReason* why, const std::string& path, int result, bool full,
                               const char* said)
{
    // With Z_FINISH, Z_BUF_ERROR means inflate could not finish. With the output full, the data
    // expands past its room; otherwise the input ran out first.
    if (result == Z_MEM_ERROR)
        aReason_SetErrno(why, aErrMemory, path.c_str(), ENOMEM);
    else if (result == Z_BUF_ERROR && full)
        aReason_Set(why, aErrSize, "%s: it expands to more than 8 times its size", path.c_str());
    else if (result == Z_BUF_ERROR)
        aReason_Set(why, aErrEOF, "%s: its compressed data is cut short", path.c_str());
    else if (*said)
        aReason_Set(why, aErrParse, "%s: its compressed data is damaged (%s)", path.c_str(), said);
    else
        aReason_Set(why, aErrParse, "%s: its compressed data is damaged", path.c_str());
}

bool BirdFile::DecompressData(const unsigned char* source, unsigned long length, aReason* why)
{
    // The room is 8 bytes out per byte in, so a 1000-byte stream may expand to 8000 bytes. The cap
    // keeps the room within uInt and the 32-bit dataSize.
    u64 room = u64(length) * 8;
    if (room > UINT32_MAX)
        room = UINT32_MAX;
    // The array holds at least one byte, so it is never of size zero.
    data.reset(new (std::nothrow) unsigned char[room ? room : 1]);
    dataSize = 0;
    if (!data) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_MEM_ERROR);
        aReason_SetErrno(why, aErrMemory, path.c_str(), ENOMEM);
        return false;
    }
    // inflate rather than uncompress: it tells a stream cut short from one that is damaged.
    z_stream z;
    memset(&z, 0, sizeof z);
    z.next_in = const_cast<Bytef*>(source);
    z.avail_in = uInt(length);
    z.next_out = data.get();
    z.avail_out = uInt(room);
    int result = inflateInit(&z);
    char said[64] = "";
    if (result == Z_OK) {
        // A single call with Z_FINISH is given all the input and all the room at once, so any
        // result other than Z_STREAM_END is a failure.
        result = inflate(&z, Z_FINISH);
        // zlib's own text, or an empty one when it gave none, is kept for the damaged-data
        // message.
        snprintf(said, sizeof said, "%s", z.msg ? z.msg : "");
        inflateEnd(&z);
    }
    uLong produced = z.total_out;
    if (result != Z_STREAM_END) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", result);
        sDecompressFailure(why, path, result, z.avail_out == 0, said);
        return false;
    }
    // produced is at most room, which is capped at UINT32_MAX, so the narrowing loses nothing.
    dataSize = uint32_t(produced);
    return true;
}

// Whether a scan ended as the stream says it should: on its 4 checksum bytes, with the number
// of blocks it states. Each mismatch gets its log line.
static bool sScanAgrees(bool truncated, u64 remaining, uint32_t found, uint32_t stated)
{
    bool ok = true;
    // remaining is what follows the last block, which is exactly the 4 checksum bytes when the
    // stream is whole. The log shows the excess: 6 bytes left logs 2.
    if (truncated || remaining != 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(s64(remaining) - 4));
        ok = false;
    }
    if (found != stated) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 int(found), int(stated));
        ok = false;
    }
    return ok;
}

bool BirdFile::ScanBlocks(const unsigned char* stream, unsigned int length)
{
    blockCount = 0;
    blocks.clear();
    checksum = 0;
    truncated = false;
    cutBlock = 0;
    // The stream is too short even for the block count. The log shows how far short it is: a
    // 1-byte stream logs -3.
    if (length < 4) {
        Log::log(DEBUG_BirdFile,
                 "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 int(length) - 4);
        return false;
    }
    uint32_t stated = GetInt(stream);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", int(stated));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");

    // 64-bit positions: a stated length near 4 GB must not wrap past the buffer's end.
    const u64 end = length;
    u64 pos = 4;
    // Each block has a 5-byte header (a type/flags byte and a 4-byte length) before its data, and
    // the last 4 bytes are the checksum, so the walk goes on while more than 4 bytes remain. For a
    // 20-byte stream with one 7-byte block: pos is 4 with 16 left, 7 <= 11, pos becomes 16, and
    // with 4 left the loop ends and the checksum is read at 16.
    for (uint32_t walked = 1; end - pos > 4; walked++) {
        unsigned char header = stream[pos];
        u64 blockLength = GetInt(stream + pos + 1);
        // end - pos is at least 5 inside the loop, so end - pos - 5 cannot wrap.
        if (blockLength > end - pos - 5) {
            // Its data would run past the stream: the parse ends and the block is dropped.
            truncated = true;
            // cutBlock counts blocks from 1, including the cut one, for IsWhole's message.
            cutBlock = walked;
            break;
        }
        BirdBlock block;
        // The header's low bits give the type, and its flag bits shifted down by 5 give the flags.
        block.type = header & BIRD_FILE_TYPE_MASK;
        block.flags = (header & BIRD_FILE_FLAG_MASK) >> 5;
        block.length = uint32_t(blockLength);
        // data points into the stream and is not a copy, so patches made through it change the
        // loaded image.
        block.data = const_cast<unsigned char*>(stream + pos + 5);
        block.address = 0;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 int(block.length));
        pos += blockLength + 5;
        // A loader or firmware block shorter than 4 bytes is dropped without being counted, so the
        // stated block count then disagrees.
        if (block.type == BIRD_BLOCK_LOADER || block.type == BIRD_BLOCK_FIRMWARE) {
            // Every user takes length - 4 image bytes after the address.
            if (block.length < 4)
                continue;
            // A loader or firmware block's first 4 data bytes are its load address, big-endian;
            // its image follows them.
            block.address = GetInt(block.data);
        }
        if (block.type == BIRD_BLOCK_DESCRIPTOR && block.length >= DESCRIPTOR_SIZE) {
            // The descriptor is logged as four 16-byte fields; %16.16s stops at 16 bytes even when
            // there is no NUL.
            for (unsigned int f = 0; f < 4; f++)
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n",
                         reinterpret_cast<const char*>(block.data + 16 * f));
        }
        blocks.push_back(block);
        blockCount++;
    }
    u64 remaining = end - pos;
    // A cut stream may leave fewer than 4 bytes, and then checksum stays 0.
    if (remaining >= 4)
        checksum = GetInt(stream + pos);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum);

    return sScanAgrees(truncated, remaining, blockCount, stated);
}

bool BirdFile::FindSerialNumberOffsets()
{
    if (!hasSerialBlock)
        return false;
    for (const BirdBlock& b : blocks) {
        if (b.type != BIRD_BLOCK_SERIAL_INFO || b.length < SERIAL_INFO_SIZE)
            continue;
        // The first long-enough serial-info block gives two image addresses: the serial number's,
        // then the descriptor's, both as ReplaceSerialNumber uses them.
        serialOffset = GetInt(b.data);
        descriptorOffset = GetInt(b.data + 4);
        Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
                 int(serialOffset), int(descriptorOffset));
        return true;
    }
    return false;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const
{
    // The results are copies of the blocks, but their data still points into this object's buffer.
    // They stay usable only until the next Load or until this object is destroyed.
    std::vector<BirdBlock> found;
    for (const BirdBlock& b : blocks)
        if (b.type == type)
            found.push_back(b);
    return found;
}

bool BirdFile::HasLoader() const
{
    // The length must be over 4, so that image bytes follow the address.
    for (const BirdBlock& b : blocks)
        if (b.type == BIRD_BLOCK_LOADER && b.length > 4)
            return true;
    return false;
}

// Data offset of image address `at` in a loader or firmware block, or -1 when `width` bytes
// from there do not lie inside the block's image (the 4 address bytes are not image).
static s64 sImageOffset(const BirdBlock& b, uint32_t at, uint32_t width)
{
    // For example, take a block at address 0x1000 with length 0x100. Address 0x1010 with width 4
    // gives offset 0x14 = 20, and 20 + 4 <= 256, so it is accepted. An address below the block's
    // start gives an offset under 4 and is refused.
    s64 offset = s64(at) - s64(b.address) + 4;
    if (offset < 4 || offset + s64(width) > s64(b.length))
        return -1;
    return offset;
}

bool BirdFile::ReplaceSerialNumber(unsigned int serial)
{
    char text[9];
    // The serial becomes eight upper-case hex digits and a NUL: 0x1234ABCD gives "1234ABCD".
    snprintf(text, sizeof text, "%08X", serial);
    bool result = false;
    for (BirdBlock& b : blocks) {
        if (b.type != BIRD_BLOCK_FIRMWARE)
            continue;
        // An offset of 0 means no serial-info block supplied one. Every firmware block that holds
        // the address gets the change.
        if (serialOffset != 0) {
            s64 at = sImageOffset(b, serialOffset, 4);
            if (at >= 0) {
                unsigned char* w = b.data + at;
                // The stored serial is read and written least significant byte first, unlike the
                // big-endian stream fields.
                uint32_t old = uint32_t(w[0]) | (uint32_t(w[1]) << 8) | (uint32_t(w[2]) << 16) |
                               (uint32_t(w[3]) << 24);
                Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                         old, serial);
                w[0] = serial & 0xFF;
                w[1] = (serial >> 8) & 0xFF;
                w[2] = (serial >> 16) & 0xFF;
                w[3] = (serial >> 24) & 0xFF;
                result = true;
            }
        }
        if (descriptorOffset != 0) {
            s64 at = sImageOffset(b, descriptorOffset, 16);
            if (at >= 0) {
                // The descriptor's 16 bytes take the 8 digits in every other byte, and the bytes
                // between them are left untouched.
                for (int i = 0; i < 8; i++)
                    b.data[at + 2 * i] = (unsigned char)text[i];
                result = true;
            }
        }
    }
    return result;
}

bool BirdFile::DecodeFirmwareBlocks(const unsigned int* key)
{
    if (!key)
        return false;
    unsigned char k[16];
    // The four key words are unpacked big-endian into 16 bytes: 0x01020304 gives 01 02 03 04.
    for (int w = 0; w < 4; w++) {
        k[4 * w] = (key[w] >> 24) & 0xFF;
        k[4 * w + 1] = (key[w] >> 16) & 0xFF;
        k[4 * w + 2] = (key[w] >> 8) & 0xFF;
        k[4 * w + 3] = key[w] & 0xFF;
    }
    for (BirdBlock& b : blocks) {
        if (b.type != BIRD_BLOCK_FIRMWARE)
            continue;
        unsigned char previous = 0;
        unsigned int kp = 0;
        // Decoding starts at offset 4, past the address. Each byte is XORed with the next key byte
        // (cycling every 16) and with the previous decoded byte. The chain and the key position
        // restart for each block. Every call transforms the bytes in place again, and nothing
        // records that they were decoded.
        for (uint32_t i = 4; i < b.length; i++) {
            unsigned char v = b.data[i] ^ k[kp] ^ previous;
            b.data[i] = v;
            previous = v;
            kp = (kp + 1) % 16;
        }
    }
    return true;
}

const BirdBlock* BirdFile::_descriptor() const
{
    // Only the first descriptor long enough for every field read below is used; shorter ones are
    // passed over.
    for (const BirdBlock& b : blocks)
        if (b.type == BIRD_BLOCK_DESCRIPTOR && b.length >= DESCRIPTOR_SIZE)
            return &b;
    return nullptr;
}

unsigned int BirdFile::GetSerialNumber() const
{
    const BirdBlock* d = _descriptor();
    if (!d)
        return 0;
    char field[9];
    // The serial is 8 characters at offset 32, read as hex. strtoul stops at the first non-hex
    // character, so a field with no hex digits gives 0, as a missing descriptor does.
    sField(d, 32, 8, field);
    return (unsigned int)strtoul(field, nullptr, 16);
}

bool BirdFile::ValidateSerialNumber(unsigned int serial) const
{
    // A serial of 0 also matches an image without a descriptor.
    return serial == GetSerialNumber();
}

std::string BirdFile::GetVersion() const
{
    const BirdBlock* d = _descriptor();
    if (!d)
        return "";
    char field[16];
    // The version is 15 characters at offset 16 and ends at the first space, so "1.2.3 beta" gives
    // "1.2.3".
    sField(d, 16, 15, field);
    field[strcspn(field, " ")] = '\0';
    return field;
}

unsigned int BirdFile::GetBuild() const
{
    const BirdBlock* d = _descriptor();
    if (!d)
        return 0;
    // The field's padding goes; what is left must be a build as one is written: anything else
    // would let an image pass for another build (" 1300", "01300", "1300abc", "1300 1400",
    // 2^32 + 1300 cut to 32 bits).
    const char* field = reinterpret_cast<const char*>(d->data);
    // The build field is the descriptor's first 15 bytes; trailing spaces and NULs are padding.
    size_t length = 15;
    while (length > 0 && (field[length - 1] == ' ' || field[length - 1] == '\0'))
        length--;
    unsigned int build = 0;
    return ParseBuild(field, length, &build) ? build : 0;
}

bool BirdFile::ParseBuild(const char* text, size_t length, unsigned int* build)
{
    // A leading zero is allowed only in "0" itself, and an empty or null text fails.
    if (!text || length == 0 || (text[0] == '0' && length > 1))
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + uint64_t(text[i] - '0');
        // The check runs in 64 bits after each digit, before anything can wrap: "4294967295"
        // passes and "4294967296" fails.
        if (value > 0xFFFFFFFFu)
            return false;
    }
    *build = (unsigned int)value;
    return true;
}

bool BirdFile::ValidateModel(const char* name) const
{
    const BirdBlock* d = _descriptor();
    if (!d || !name)
        return false;
    char field[17];
    // The model is 16 bytes at offset 48. Trailing spaces are dropped, then name must be a prefix:
    // "ABC123" matches "ABC" and "ABC123" but not "ABC1234". An empty name matches any model.
    sField(d, 48, 16, field);
    size_t n = strlen(field);
    while (n > 0 && field[n - 1] == ' ')
        field[--n] = '\0';
    size_t want = strlen(name);
    if (want > n || strncmp(field, name, want) != 0)
        return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field, name);
    return true;
}

std::string BirdFile::GetModel() const
{
    const BirdBlock* d = _descriptor();
    if (!d)
        return "";
    char field[17];
    sField(d, 48, 16, field);
    std::string model;
    // The copy stops at the first NUL, and non-printable bytes show as '?', so the text can go
    // into a message.
    for (const char* c = field; *c; ++c)
        model += (*c >= 0x20 && *c < 0x7F) ? *c : '?';
    while (!model.empty() && model.back() == ' ')
        model.pop_back();
    return model;
}

// Whether the file open as file (closed here) begins as a BIRD file does; else *why naming p.
static bool sVerifyHead(aFile* file, const char* p, aReason* why)
{
    unsigned char head[6];
    u64 got = 0;
    // Reading stops at 6 bytes or at a short or failed read, and the handle is closed either way
    // before the head is judged.
    while (got < sizeof head) {
        u64 count = 0;
        if (aFile_Read(file, head + got, sizeof head - got, &count) != aErrNone || count == 0)
            break;
        got += count;
    }
    aFile_Close(&file);
    // Only the header is checked: the signature word and two non-zero version bytes. The
    // compressed data is not examined.
    if (got == sizeof head && GetInt(head) == BirdFile::BIRD_FILE_SIGNATURE && head[4] != 0 &&
        head[5] != 0)
        return true;
    // If nothing could be read, the file is reported as empty; 1 to 5 bytes or a wrong head gives
    // "not a BIRD file".
    if (got == 0)
        aReason_Set(why, aErrEOF, "%s: the file is empty", p);
    else
        aReason_Set(why, aErrParse, "%s: not a BIRD file", p);
    return false;
}

bool BirdFile::VerifyFile(const char* p, aReason* why)
{
    aReason_Clear(why);
    aFile* file = sRegularFile(p, why) ? sOpen(p, why) : nullptr;
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", p ? p : "");
        return false;
    }
    return sVerifyHead(file, p, why);
}

bool BirdFile::VerifyFile(int fd, const char* p, aReason* why)
{
    aReason_Clear(why);
    // fd stays the caller's; sFromDescriptor reads through its own duplicate, rewound to the
    // start.
    aFile* file = sFromDescriptor(fd, p ? p : "", why);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", p ? p : "");
        return false;
    }
    return sVerifyHead(file, p ? p : "", why);
}

bool BirdFile::IsWhole(aReason* why) const
{
    // truncated comes from the last scan. An image whose stream was cut is refused even when
    // earlier firmware blocks parsed.
    if (truncated) {
        aReason_Set(why, aErrSize, "%s: cut short in block %u", path.c_str(), cutBlock);
        return false;
    }
    if (FindBlocks(BIRD_BLOCK_FIRMWARE).empty()) {
        aReason_Set(why, aErrNotFound, "%s: no firmware block", path.c_str());
        return false;
    }
    return true;
}

static uint32_t sLE32(const unsigned char* p)
{
    // Reads four bytes little-endian: 10 00 00 00 gives 0x10.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

bool BirdFile::ReplaceVectorChecksum()
{
    // The LPC boot ROM takes an image as valid when vectors 0 to 7 sum to zero.
    for (BirdBlock& b : blocks) {
        // Only firmware placed at address 0 is patched, and it must hold 8 vector words after its
        // 4 address bytes.
        if (b.type != BIRD_BLOCK_FIRMWARE || b.address != 0 || b.length < 4 + 32)
            continue;
        unsigned char* image = b.data + 4;
        uint32_t sum = 0;
        for (int v = 0; v < 7; v++)
            sum += sLE32(image + 4 * v);
        uint32_t old = sLE32(image + 28);
        // The eighth word becomes the negated sum of the first seven, so all eight wrap to zero: a
        // sum of 0x10 gives 0xFFFFFFF0.
        uint32_t now = 0u - sum;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n", old,
                 now);
        for (int i = 0; i < 4; i++)
            image[28 + i] = (now >> (8 * i)) & 0xFF;
    }
    return true;
}

bool BirdFile::ValidateData(unsigned char* pattern, unsigned int length) const
{
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path.c_str());
    bool found = false;
    if (pattern && length > 0) {
        for (const BirdBlock& b : blocks) {
            if (b.type != BIRD_BLOCK_FIRMWARE || b.length < length)
                continue;
            // Every offset from 0 is tried, including the 4 address bytes. The search goes on
            // after a match, logging each place found.
            for (uint32_t at = 0; at + length <= b.length; at++) {
                if (memcmp(b.data + at, pattern, length) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", int(at));
                    found = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return found;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type) const
{
    // The dump goes straight to standard output, not through Log.
    printf("BIRDFILE: BLOCK DUMP [%s]\n", path.c_str());
    for (const BirdBlock& b : blocks) {
        if (b.type != type)
            continue;
        char text[51];
        memset(text, 0, sizeof text);
        for (uint32_t i = 0; i < b.length; i++) {
            // Each row of 50 bytes starts by printing the previous row's text, so the first row
            // prints an empty one. Non-printable bytes show as spaces.
            if (i % 50 == 0) {
                printf(" %s\r\n%06d: ", text, int(i));
                memset(text, 0, sizeof text);
            }
            unsigned char c = b.data[i];
            printf("%02X ", c);
            text[i % 50] = (c >= 0x20 && c < 0x7F) ? char(c) : ' ';
        }
        // This prints the text of the last row, which may be short.
        printf(" %s\n", text);
    }
    printf("\n");
    return true;
}
