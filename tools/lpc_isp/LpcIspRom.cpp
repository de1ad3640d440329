/*
 * Emulates the LPC17xx ISP ROM one received byte at a time. byte() either appends the answer to
 * the caller's buffer or keeps it in held, while answer() echoes and assembles lines. line() then
 * routes each line by state: AutoBaud to SyncWord to Crystal to Command, switching to WriteData or
 * ReadData during a W or R transfer. Command lines are split by Args and dispatched through a
 * letter table, but a matching ForcedCode rule answers first and the handler never runs. Prepare
 * flags gate every erase and copy, and both clear them all again. Transfers track bytes done and
 * bytes acknowledged, so a RESEND rewinds to the last acknowledged byte.
 */
#include "lpc_isp/LpcIspRom.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Return codes of the ISP protocol.
enum {
    CMD_SUCCESS = 0, INVALID_COMMAND = 1, SRC_ADDR_ERROR = 2, DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4, DST_ADDR_NOT_MAPPED = 5, COUNT_ERROR = 6, INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8, SECTOR_NOT_PREPARED = 9, COMPARE_ERROR = 10, PARAM_ERROR = 12,
    ADDR_ERROR = 13, ADDR_NOT_MAPPED = 14, CMD_LOCKED = 15, INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17, INVALID_STOP_BIT = 18
};

static const unsigned LINES_PER_BLOCK = 20;
static const unsigned BYTES_PER_LINE = 45;

LpcIspRom::LpcIspRom()
    : flash(FLASH_SIZE), programCount(FLASH_SIZE, 0), ramLocal(RAM_SIZE), ramAhb(RAM_SIZE)
{
    // Old firmware in the flash and noise in the RAM: a host that skips the erase, or copies
    // bytes it never wrote, leaves a mark that differs from both 0xFF and its image.
    uint32_t x = 0x2545F491;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Only bits 11 to 18 of the state become the byte.
        return uint8_t(x >> 11);
    };
    for (auto& b : flash)
        b = next();
    for (auto& b : ramLocal)
        b = next();
    for (auto& b : ramAhb)
        b = next();
}

void LpcIspRom::presetSynchronised(bool echoOn)
{
    state = Command;
    synchronised = true;
    echo = echoOn;
}

// Sectors 0 to 15 are 4 KiB from 0, and 16 to 29 are 32 KiB from 0x10000. For example, 0x0FFFF
// gives 15, 0x12345 gives 16, and 0x7FFFF gives 16 + 0x6FFFF / 0x8000 = 29.
int LpcIspRom::sectorOf(uint32_t a)
{
    if (a >= FLASH_SIZE)
        return -1;
    if (a < 0x10000)
        return int(a / 0x1000);
    return 16 + int((a - 0x10000) / 0x8000);
}

uint32_t LpcIspRom::sectorStart(int s)
{
    return s < 16 ? uint32_t(s) * 0x1000 : 0x10000 + uint32_t(s - 16) * 0x8000;
}

uint32_t LpcIspRom::sectorSize(int s) { return s < 16 ? 0x1000 : 0x8000; }

// The whole range a to a+n must lie inside one bank; a range crossing a bank's end gives nullptr.
// The 64-bit sums keep a+n from wrapping near 0xFFFFFFFF.
uint8_t* LpcIspRom::ramAt(uint32_t a, uint32_t n)
{
    if (a >= LOCAL_RAM && uint64_t(a) + n <= uint64_t(LOCAL_RAM) + RAM_SIZE)
        return &ramLocal[a - LOCAL_RAM];
    if (a >= AHB_RAM && uint64_t(a) + n <= uint64_t(AHB_RAM) + RAM_SIZE)
        return &ramAhb[a - AHB_RAM];
    return nullptr;
}

bool LpcIspRom::ramRead(uint32_t a, uint32_t n, std::vector<uint8_t>& out) const
{
    // The cast only reuses ramAt's range check; the bytes are copied, not changed.
    const uint8_t* p = const_cast<LpcIspRom*>(this)->ramAt(a, n);
    if (!p)
        return false;
    out.assign(p, p + n);
    return true;
}

static std::string sCode(int code)
{
    return std::to_string(code) + "\r\n";
}

// Each rule counts the matching commands it sees, and forcedSeen grows to match rules added later.
// With skip 1 and times 2, calls 0 and 3 pass while calls 1 and 2 get the code. The first rule
// that fires returns at once, so rules after it do not count that command.
int LpcIspRom::forcedCode(char c)
{
    forcedSeen.resize(forced.size(), 0);
    for (size_t i = 0; i < forced.size(); ++i) {
        const ForcedCode& f = forced[i];
        if (f.command != c)
            continue;
        unsigned seen = forcedSeen[i]++;
        if (seen >= f.skip && (f.times == 0 || seen < f.skip + f.times))
            return f.code;
    }
    return -1;
}

// With holdAnswers, the answer and any echo go to held instead of out. heldLines counts how many
// entries this byte added to lines. delayMs is still passed back to the caller either way.
void LpcIspRom::byte(uint8_t b, std::string& out, unsigned& delayMs)
{
    if (!holdAnswers) {
        answer(b, out, delayMs);
        return;
    }
    size_t before = lines.size();
    std::string now;
    answer(b, now, delayMs);
    held += now;
    heldLines += unsigned(lines.size() - before);
}

void LpcIspRom::answer(uint8_t b, std::string& out, unsigned& delayMs)
{
    // A silent chip, or one that has run G, drops every byte without echo or answer.
    if (silent || started)
        return;
    // Before synchronisation, only '?' has any effect; other bytes are dropped and not echoed.
    if (state == AutoBaud) {
        if (b == '?') {
            lines.push_back("?");
            out += "Synchronized\r\n";
            state = SyncWord;
            current.clear();
        }
        return;
    }
    // Echo covers every byte after auto-baud, line ends included, before the line is even
    // complete.
    if (echo)
        out.push_back(char(b));
    if (b == '\r')
        return;
    if (b != '\n') {
        // A line longer than any the protocol has is noise; keep the buffer bounded.
        if (current.size() < 256)
            current.push_back(char(b));
        return;
    }
    std::string text;
    text.swap(current);
    if (text.empty())
        return;  // extra line ends are ignored
    line(text, out, delayMs);
}

void LpcIspRom::line(const std::string& text, std::string& out, unsigned& delayMs)
{
    // Lines during W and R go to their own handlers and are not added to lines. A wrong sync word
    // silently returns to waiting for '?'. Any crystal line is accepted unparsed unless
    // refuseCrystal is set.
    switch (state) {
    case SyncWord:
        lines.push_back(text);
        if (text == "Synchronized") {
            out += "OK\r\n";
            state = Crystal;
        } else {
            state = AutoBaud;
        }
        break;
    case Crystal:
        lines.push_back(text);
        if (refuseCrystal) {
            out += "ERROR\r\n";
            state = AutoBaud;
            break;
        }
        out += "OK\r\n";
        state = Command;
        synchronised = true;
        break;
    case Command:
        lines.push_back(text);
        command(text, out, delayMs);
        break;
    case WriteData:
        writeDataLine(text, out);
        break;
    case ReadData:
        readAnswer(text, out);
        break;
    case AutoBaud:
        break;
    }
}

// A command line split into its fields after the command letter, as words and as decimal
// numbers (-1 for a word that is no number).
struct LpcIspRom::Args {
    char letter = 0;
    std::vector<long long> a;
    std::vector<std::string> w;

    // Callers only pass non-empty text, since answer() skips empty lines, so text[0] is the
    // letter. A word that is not a whole decimal number, such as "12abc", is stored as -1.
    explicit Args(const std::string& text) : letter(text[0])
    {
        const char* p = text.c_str() + 1;
        while (*p) {
            while (*p == ' ')
                ++p;
            if (!*p)
                break;
            const char* start = p;
            while (*p && *p != ' ')
                ++p;
            std::string word(start, p);
            w.push_back(word);
            char* end = nullptr;
            long long v = strtoll(word.c_str(), &end, 10);
            a.push_back(end && *end == 0 ? v : -1);
        }
    }

    // The first n fields are there and numbers (the mode letter of "G" excepted).
    bool need(size_t n) const
    {
        // Negative numbers count as missing here, so every handler can later cast the first n
        // values to unsigned. G's second field is its mode word and is exempt.
        if (a.size() < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (a[i] < 0 && !(letter == 'G' && i == 1))
                return false;
        return true;
    }
};

void LpcIspRom::command(const std::string& text, std::string& out, unsigned& delayMs)
{
    using Handler = void (LpcIspRom::*)(const Args&, std::string&, unsigned&);
    static const struct {
        char letter;
        Handler run;
    } kCommands[] = {
        {'U', &LpcIspRom::unlock},     {'A', &LpcIspRom::setEcho},
        {'B', &LpcIspRom::setBaudRate}, {'J', &LpcIspRom::readPartId},
        {'K', &LpcIspRom::readBootVersion}, {'N', &LpcIspRom::readDeviceId},
        {'P', &LpcIspRom::sectors},    {'E', &LpcIspRom::sectors},
        {'I', &LpcIspRom::sectors},    {'C', &LpcIspRom::copyToFlash},
        {'G', &LpcIspRom::go},         {'W', &LpcIspRom::startTransfer},
        {'R', &LpcIspRom::startTransfer},
    };
    Args args(text);
    // A forced code is checked before the letter table, so it can replace the answer of any
    // letter, even an unknown one. The command itself then changes nothing.
    int f = forcedCode(args.letter);
    if (f >= 0) {
        out += sCode(f);
        return;
    }
    for (const auto& c : kCommands)
        if (c.letter == args.letter) {
            (this->*c.run)(args, out, delayMs);
            return;
        }
    out += sCode(INVALID_COMMAND);
}

void LpcIspRom::unlock(const Args& args, std::string& out, unsigned&)
{
    // The code must match UNLOCK_CODE exactly; E, C and G refuse with CMD_LOCKED until it does.
    if (!args.need(1))
        out += sCode(PARAM_ERROR);
    else if (args.a[0] != UNLOCK_CODE)
        out += sCode(INVALID_CODE);
    else {
        unlocked = true;
        out += sCode(CMD_SUCCESS);
    }
}

void LpcIspRom::setEcho(const Args& args, std::string& out, unsigned&)
{
    // Only 0 or 1 is allowed; need(1) already rules out negatives. The new echo setting applies
    // from the next byte, because this line was already echoed.
    if (!args.need(1) || args.a[0] > 1)
        out += sCode(PARAM_ERROR);
    else {
        out += sCode(CMD_SUCCESS);
        echo = args.a[0] == 1;
    }
}

void LpcIspRom::setBaudRate(const Args& args, std::string& out, unsigned&)
{
    const std::vector<long long>& a = args.a;
    // The rate and stop bits are only checked against the allowed lists; success changes no state.
    if (!args.need(2))
        out += sCode(PARAM_ERROR);
    else if (a[0] != 9600 && a[0] != 19200 && a[0] != 38400 && a[0] != 57600 &&
             a[0] != 115200 && a[0] != 230400)
        out += sCode(INVALID_BAUD_RATE);
    else if (a[1] != 1 && a[1] != 2)
        out += sCode(INVALID_STOP_BIT);
    else
        out += sCode(CMD_SUCCESS);
}

void LpcIspRom::readPartId(const Args&, std::string& out, unsigned&)
{
    out += sCode(CMD_SUCCESS) + std::to_string(partId) + "\r\n";
}

void LpcIspRom::readBootVersion(const Args&, std::string& out, unsigned&)
{
    out += sCode(CMD_SUCCESS) + std::to_string(bootMajor) + "\r\n" + std::to_string(bootMinor) + "\r\n";
}

void LpcIspRom::readDeviceId(const Args&, std::string& out, unsigned&)
{
    // answerN replaces the whole answer, return code included.
    if (!answerN.empty()) {
        out += answerN;
        return;
    }
    out += sCode(CMD_SUCCESS);
    for (uint32_t v : deviceId)
        out += std::to_string(v) + "\r\n";
}

// P, E and I take a sector range; each checks it the same way first.
void LpcIspRom::sectors(const Args& args, std::string& out, unsigned& delayMs)
{
    // Because need(2) makes both numbers non-negative, the checks below bound the range to 0 ≤ s0
    // ≤ s1 < SECTORS.
    if (!args.need(2)) {
        out += sCode(PARAM_ERROR);
        return;
    }
    if (args.a[1] < args.a[0] || args.a[1] >= SECTORS) {
        out += sCode(INVALID_SECTOR);
        return;
    }
    int s0 = int(args.a[0]), s1 = int(args.a[1]);
    if (args.letter == 'P') {
        for (int s = s0; s <= s1; ++s)
            prepared[s] = true;
        out += sCode(CMD_SUCCESS);
    } else if (args.letter == 'I') {
        blankCheck(s0, s1, out);
    } else {
        erase(s0, s1, out, delayMs);
    }
}

void LpcIspRom::blankCheck(int s0, int s1, std::string& out)
{
    // Only the first byte that is not 0xFF is reported, as its flash offset and then its value,
    // both in decimal.
    for (int s = s0; s <= s1; ++s)
        for (uint32_t i = sectorStart(s); i < sectorStart(s) + sectorSize(s); ++i)
            if (flash[i] != 0xFF) {
                out += sCode(SECTOR_NOT_BLANK) + std::to_string(i) + "\r\n" + std::to_string(flash[i]) + "\r\n";
                return;
            }
    out += sCode(CMD_SUCCESS);
}

void LpcIspRom::erase(int s0, int s1, std::string& out, unsigned& delayMs)
{
    if (!unlocked) {
        out += sCode(CMD_LOCKED);
        return;
    }
    // Every sector in the range must be prepared first; otherwise nothing is erased.
    for (int s = s0; s <= s1; ++s)
        if (!prepared[s]) {
            out += sCode(SECTOR_NOT_PREPARED);
            return;
        }
    for (int s = s0; s <= s1; ++s) {
        uint32_t st = sectorStart(s);
        // Erasing also zeroes the program counts and marks the sector erased, the two things
        // program() checks.
        memset(&flash[st], 0xFF, sectorSize(s));
        memset(&programCount[st], 0, sectorSize(s));
        erased[s] = true;
    }
    // A successful erase protects every sector again, as on the chip.
    memset(prepared, 0, sizeof prepared);
    ++erases;
    delayMs = eraseDelayMs;
    out += sCode(CMD_SUCCESS);
}

void LpcIspRom::copyToFlash(const Args& args, std::string& out, unsigned&)
{
    if (!args.need(3)) {
        out += sCode(PARAM_ERROR);
        return;
    }
    // need(3) makes these non-negative, so the casts keep the values.
    uint32_t dst = uint32_t(args.a[0]), src = uint32_t(args.a[1]), n = uint32_t(args.a[2]);
    // The order of checks decides which code wins. For example, dst 0x7FF00 with n 512 passes the
    // 256 alignment, but 0x7FF00 + 512 = 0x80100 exceeds FLASH_SIZE, so the answer is
    // DST_ADDR_NOT_MAPPED before the source is even looked at.
    if (!unlocked)
        out += sCode(CMD_LOCKED);
    else if (dst % 256)
        out += sCode(DST_ADDR_ERROR);
    else if (uint64_t(dst) + (n ? n : 1) > FLASH_SIZE)
        out += sCode(DST_ADDR_NOT_MAPPED);
    else if (src % 4)
        out += sCode(SRC_ADDR_ERROR);
    else if (n != 256 && n != 512 && n != 1024 && n != 4096)
        out += sCode(COUNT_ERROR);
    else if (!ramAt(src, n))
        out += sCode(SRC_ADDR_NOT_MAPPED);
    else
        program(dst, ramAt(src, n), n, out);
}

void LpcIspRom::program(uint32_t dst, const uint8_t* r, uint32_t n, std::string& out)
{
    // Every sector the destination touches must be prepared, or nothing is written.
    for (int s = sectorOf(dst); s <= sectorOf(dst + n - 1); ++s)
        if (!prepared[s]) {
            out += sCode(SECTOR_NOT_PREPARED);
            return;
        }
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = dst + i;
        // AND-ing models real flash: writing 0xFF leaves a cell unchanged, and a second write can
        // only clear further bits.
        flash[at] &= r[i];  // programming can only clear bits
        if (programCount[at] != 0)
            ++doubleProgrammed;
        if (!erased[sectorOf(at)])
            ++unerasedProgrammed;
        // The count saturates at 255 so it fits the byte that --counts-out writes.
        if (programCount[at] < 255)
            ++programCount[at];
    }
    // Like erase, a successful copy leaves every sector unprepared, so the next copy needs a new
    // P.
    memset(prepared, 0, sizeof prepared);
    out += sCode(CMD_SUCCESS);
}

void LpcIspRom::go(const Args& args, std::string& out, unsigned&)
{
    // The mode word must be exactly "T" or "A"; the address is the decimal first field.
    if (!args.need(2) || (args.w[1] != "T" && args.w[1] != "A"))
        out += sCode(PARAM_ERROR);
    else if (!unlocked)
        out += sCode(CMD_LOCKED);
    else {
        out += sCode(CMD_SUCCESS);
        // From here on answer() ignores every byte, so this success code is the chip's last
        // output.
        started = true;
        startAddress = uint32_t(args.a[0]);
        startMode = args.w[1][0];
    }
}

// W (RAM from the host) and R (RAM or flash to the host) start a UU-encoded transfer.
void LpcIspRom::startTransfer(const Args& args, std::string& out, unsigned&)
{
    if (!args.need(2)) {
        out += sCode(PARAM_ERROR);
        return;
    }
    bool write = args.letter == 'W';
    uint32_t addr = uint32_t(args.a[0]), n = uint32_t(args.a[1]);
    // W may target AHB RAM or local RAM from offset 0x200 up, outside the 512 bytes the ISP uses
    // itself. R may read either RAM bank or any range inside the flash.
    bool mapped = write ? (ramAt(addr, n) && addr >= LOCAL_RAM + 0x200) || (addr >= AHB_RAM && ramAt(addr, n))
                        : ramAt(addr, n) || uint64_t(addr) + n <= FLASH_SIZE;
    if (addr % 4)
        out += sCode(ADDR_ERROR);
    else if (n == 0 || n % 4)
        out += sCode(COUNT_ERROR);
    else if (!mapped)
        out += sCode(ADDR_NOT_MAPPED);
    else {
        out += sCode(CMD_SUCCESS);
        xferAddress = addr;
        xferCount = n;
        // A new transfer discards any half-received block from an earlier one.
        xferDone = xferAcked = 0;
        blockLines = 0;
        expectChecksum = false;
        block.clear();
        if (write) {
            state = WriteData;
        } else {
            state = ReadData;
            // For R, the first block follows the success code in the same answer.
            sendReadBlock(out);
        }
    }
}

// UU digits are the character minus 0x20, mod 64. Backtick (0x60) therefore decodes to 0, just as
// sUUChar encodes 0 as '`' rather than a space.
static int sUUValue(char ch) { return (ch - 0x20) & 0x3F; }

static char sUUChar(unsigned v)
{
    v &= 0x3F;
    return v ? char(v + 0x20) : '`';
}

void LpcIspRom::writeDataLine(const std::string& text, std::string& out)
{
    // The line after a block is its checksum: the decimal sum of that block's bytes.
    if (expectChecksum) {
        ++checksums;
        uint32_t sum = 0;
        for (uint8_t b : block)
            sum += b;
        char* end = nullptr;
        unsigned long got = strtoul(text.c_str(), &end, 10);
        bool forcedResend = false;
        // resendAt forces RESEND on the listed checksum numbers even when the sum is right.
        for (unsigned n : resendAt)
            forcedResend |= n == checksums;
        if (end && *end == 0 && got == sum && !forcedResend) {
            // The block is stored only once its checksum is accepted, at the first byte not yet
            // acknowledged.
            memcpy(ramAt(xferAddress + xferAcked, uint32_t(block.size())), block.data(), block.size());
            xferAcked = xferDone;
            // checksumAnswer replaces only the first checksum's "OK"; the transfer still advances
            // as if OK had been sent.
            out += checksumAnswer.empty() || checksums != 1 ? "OK\r\n" : checksumAnswer;
            if (xferDone == xferCount)
                state = Command;
        } else {
            ++resends;
            // Rewinding to the acknowledged count drops the block, so the host must send the same
            // lines again.
            xferDone = xferAcked;
            out += "RESEND\r\n";
        }
        block.clear();
        blockLines = 0;
        expectChecksum = false;
        return;
    }
    ++dataLines;
    // The first character gives the byte count; for example, 'M' gives 0x4D - 0x20 = 45. Each four
    // characters then decode to three bytes. Missing characters count as 0, and bytes past
    // xferCount are dropped.
    size_t n = size_t(sUUValue(text[0]));
    size_t pos = 1;
    for (size_t got = 0; got < n; got += 3, pos += 4) {
        int v[4];
        for (int k = 0; k < 4; ++k)
            v[k] = pos + k < text.size() ? sUUValue(text[pos + k]) : 0;
        uint8_t bytes[3] = {uint8_t(v[0] << 2 | v[1] >> 4), uint8_t(v[1] << 4 | v[2] >> 2), uint8_t(v[2] << 6 | v[3])};
        for (size_t k = 0; k < 3 && got + k < n; ++k)
            if (xferDone < xferCount) {
                block.push_back(bytes[k]);
                ++xferDone;
            }
    }
    // A block ends after 20 lines or when the last byte arrives, whichever is first; the next line
    // is then read as its checksum.
    if (++blockLines == LINES_PER_BLOCK || xferDone == xferCount)
        expectChecksum = true;
}

void LpcIspRom::sendReadBlock(std::string& out)
{
    uint32_t sum = 0;
    unsigned linesOut = 0;
    while (xferDone < xferCount && linesOut < LINES_PER_BLOCK) {
        // Each line holds up to 45 bytes. A full line is 'M' plus 15 groups of 4 characters, 60 in
        // all; a block has up to 20 lines.
        uint32_t n = xferCount - xferDone < BYTES_PER_LINE ? xferCount - xferDone : BYTES_PER_LINE;
        uint32_t a = xferAddress + xferDone;
        // RAM is read when the line's range lies in one bank; otherwise the address is taken as a
        // flash offset.
        const uint8_t* src = ramAt(a, n) ? ramAt(a, n) : &flash[a];
        out.push_back(sUUChar(n));
        for (uint32_t i = 0; i < n; i += 3) {
            // A short last group is padded with zero bytes, but the length character still gives
            // the true count.
            uint32_t g = uint32_t(src[i]) << 16 | (i + 1 < n ? uint32_t(src[i + 1]) << 8 : 0) | (i + 2 < n ? src[i + 2] : 0);
            out.push_back(sUUChar(g >> 18));
            out.push_back(sUUChar(g >> 12));
            out.push_back(sUUChar(g >> 6));
            out.push_back(sUUChar(g));
        }
        out += "\r\n";
        for (uint32_t i = 0; i < n; ++i)
            sum += src[i];
        xferDone += n;
        ++linesOut;
    }
    // The checksum covers only the bytes of this block, not the whole transfer.
    out += std::to_string(sum) + "\r\n";
}

void LpcIspRom::readAnswer(const std::string& text, std::string& out)
{
    // The host's OK acknowledges the block and brings the next one, or ends the transfer after the
    // last. RESEND repeats the block from the last acknowledged byte. Any other line ends the
    // transfer without an answer.
    if (text == "OK") {
        xferAcked = xferDone;
        if (xferDone == xferCount)
            state = Command;
        else
            sendReadBlock(out);
    } else if (text == "RESEND") {
        xferDone = xferAcked;
        sendReadBlock(out);
    } else {
        state = Command;
    }
}
