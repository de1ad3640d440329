// BIRD firmware images: "bird", a 2-byte version, then one zlib stream of typed blocks.
// A BirdFile holds the decompressed block stream and views of its blocks; it is patched
// only in memory (serial number, LPC descrambling), never written back.
#ifndef _BirdFile_H_
#define _BirdFile_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aError.h"
#include "aFile.h"

// One typed block. `data` points into the owning BirdFile's buffer (its first data byte, that
// is the 4 address bytes for loader and firmware blocks) and is valid while that BirdFile, or
// the one it was moved into, lives.
struct BirdBlock {
    unsigned char type;     // 0..31
    unsigned char flags;    // 0..7, passed unchanged to the UPGRADE prepare request
    uint32_t length;        // bytes at data; at least 4 for loader and firmware blocks
    uint32_t address;       // load address (data bytes 0-3, big-endian) for types 0 and 1, else 0
    unsigned char* data;
};

class BirdFile {
public:
    enum BLOCK_TYPE {
        BIRD_BLOCK_LOADER = 0,
        BIRD_BLOCK_FIRMWARE = 1,
        BIRD_BLOCK_SERIAL_INFO = 2,
        BIRD_BLOCK_DESCRIPTOR = 4,
        BIRD_BLOCK_START_ADDRESS = 5,
    };

    static constexpr uint32_t BIRD_FILE_SIGNATURE = 0x62697264;  // "bird", read big-endian
    static constexpr uint32_t BIRD_FILE_VERSION = 0x0101;
    static constexpr unsigned char BIRD_FILE_TYPE_MASK = 0x1F;
    static constexpr unsigned char BIRD_FILE_FLAG_MASK = 0xE0;

    // Bytes a serial-info and a descriptor block need; shorter ones count as absent.
    static constexpr uint32_t SERIAL_INFO_SIZE = 8;
    static constexpr uint32_t DESCRIPTOR_SIZE = 64;

    // An empty image (blockCount 0): what the flows treat as nothing loaded.
    BirdFile();
    // Loads path; throws std::runtime_error("Failed to load bird data") when Load fails.
    explicit BirdFile(const char* path);
    ~BirdFile();
    BirdFile(BirdFile&&) noexcept;
    BirdFile& operator=(BirdFile&&) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    // Reads, decompresses and parses `path`; false when the file is missing, unreadable, 6
    // bytes or shorter, or does not decompress (within 8 times its size). Size and count
    // mismatches in the block stream are only logged; the blocks that fit are kept. *why, when
    // given, names the file and says what failed: the system's text, "the file is empty",
    // "not a BIRD file" (no signature), or what zlib found wrong with the compressed data.
    bool Load(aReason* why = nullptr);
    // As Load, from fd, a descriptor open for reading (read from the file's start; it stays
    // open): a file opened once, checked and read as the same file. `path` names it.
    bool Load(int fd, aReason* why = nullptr);

    // True when the file's first 6 bytes are "bird" and two non-zero version bytes; else *why,
    // when given, names the file and says why not.
    static bool VerifyFile(const char* path, aReason* why = nullptr);
    // As VerifyFile, for the file open as fd (read from its start; it stays open).
    static bool VerifyFile(int fd, const char* path, aReason* why = nullptr);
    // For a loaded image that cannot be written whole, why not (false, *why naming the file):
    // its block stream ends inside a block ("cut short in block 3"), or it holds no firmware.
    bool IsWhole(aReason* why = nullptr) const;

    // Copies of every block of `type`, in file order (empty when none).
    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    // True when some loader block holds bytes after its load address. Without one there is
    // no loader to start: a module told to start it would run whatever its RAM holds.
    bool HasLoader() const;

    // Takes serialOffset and descriptorOffset from the first full serial-info block; false
    // when there is none.
    bool FindSerialNumberOffsets();

    // Writes `serial` into the firmware blocks: the 32-bit word (little-endian) at
    // serialOffset and the 8 "%08X" characters (low bytes of UTF-16LE) at descriptorOffset.
    // True only when some block actually held one of them.
    bool ReplaceSerialNumber(unsigned int serial);

    // Descrambles every firmware image in memory with the chip's 4-word key (LPC recovery).
    // False, changing nothing, for a null key; else true.
    bool DecodeFirmwareBlocks(const unsigned int* key);

    // Descriptor queries; neutral values (0, "", false) without a full descriptor block.
    unsigned int GetSerialNumber() const;
    std::string GetVersion() const;
    // The descriptor's build field: the build's decimal digits, without a leading zero, then
    // blanks (or NULs) alone; 0, for no build named, when it holds anything else.
    unsigned int GetBuild() const;
    // A build as one is written, the whole of text[0, length): decimal digits without a
    // leading zero, within 32 bits. False for anything else.
    static bool ParseBuild(const char* text, size_t length, unsigned int* build);
    bool ValidateSerialNumber(unsigned int serial) const;
    // True when the model field (trailing blanks dropped) begins with the whole of name.
    bool ValidateModel(const char* name) const;
    // The model field, trailing blanks dropped, for a line on the terminal: any byte that is
    // no printable ASCII character shows as '?'.
    std::string GetModel() const;

    // Not used by the updater's flows.
    bool ReplaceVectorChecksum();
    bool ValidateData(unsigned char* pattern, unsigned int length) const;
    bool DumpBlocks(BLOCK_TYPE type) const;

    std::string path;
    uint32_t signature;
    uint32_t version;
    uint32_t checksum;
    uint32_t blockCount;          // blocks parsed, not the count the stream states
    bool truncated;               // a block ran past the stream's end: it and any after it
                                  // are missing
    std::vector<BirdBlock> blocks;
    bool hasSerialBlock;          // a full serial-info block exists
    uint32_t serialOffset;        // image address of the serial-number word, 0 = none
    uint32_t descriptorOffset;    // image address of the serial string's characters, 0 = none
    std::unique_ptr<unsigned char[]> data;
    uint32_t dataSize;
    uint32_t cutBlock;            // when truncated: the block that ran past, counted from 1

private:
    bool ScanBlocks(const unsigned char* stream, unsigned int length);
    bool DecompressData(const unsigned char* source, unsigned long length, aReason* why = nullptr);
    // Load's part once the file is open as file, which it closes.
    bool _load_open(aFile* file, aReason* why);
    // Load's part after the read: header, decompression, blocks.
    bool _parse(const unsigned char* bytes, uint64_t size, aReason* why);
    const BirdBlock* _descriptor() const;
    void _reset();
};

#endif
