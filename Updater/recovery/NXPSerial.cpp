/*
 * Speaks the chip boot loader's text protocol over a serial stream. Commands go out as lines that
 * the chip may echo, and each is answered by a decimal return code line, then for some commands by
 * number lines or uuencoded data. Connect opens the port, and Sync must succeed before any
 * command. The echo flag, set by Sync, SetEcho or the probe, decides whether SendCommand reads
 * each echo back, while echoShort and echoMatched carry a cut-short echo over to _returnCode.
 * Every wait runs to a deadline of a fixed allowance plus _lineMs's transmission time, and
 * PASS_OVER_MAX bounds the lines it skips. Write and Read move data in blocks of lines closed by a
 * checksum that is answered OK or RESEND.
 */
#include "NXPSerial.h"

#include "Log.h"
#include "aTime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// Sixteen 4 KB sectors up to 0x10000, then fourteen 32 KB sectors up to 0x80000. The last entry,
// starting at 0xFFFFFFFF, ends the search in SectorFromAddress and gives 30 for any address
// outside.
const NXPSector NXP_LPC17XX_sectors[31] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},   {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},   {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},   {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},  {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},  {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20},  {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},  {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},  {0xFFFFFFFF, 0, 30},
};

// Texts of return codes 0 to 19 by index, followed by one text for any other code.
const char* const NXPSerialClass::ERROR_TEXT[21] = {
    "CMD_SUCCESS", "INVALID_COMMAND", "SRC_ADDR_ERROR", "DST_ADDR_ERROR", "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED", "COUNT_ERROR", "INVALID_SECTOR", "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION", "COMPARE_ERROR", "BUSY", "PARAM_ERROR",
    "ADDR_ERROR", "ADDR_NOT_MAPPED", "CMD_LOCKED", "INVALID_CODE", "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT", "CODE_READ_PROTECTION_ENABLED", "Unknown error",
};

// Connect hands aStream_CreateSerial the position in this list, not the rate itself; the 0 ends
// the list.
static const unsigned int sRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 0};
// The two characters "\r\n" that end a reply line.
static const unsigned int TERMINATION_SIZE = 2;
static const size_t REPLY_SIZE = 1024;
// Line ends, blank lines and echo tails one wait passes over before it gives up: far more
// than any reply has. A count, not the clock, bounds them: once its deadline has passed a
// wait still takes what is already there, since a reader that was not scheduled in time must
// not fail a chip that answered in time, and the count keeps a line that never stops sending
// from holding it.
static const unsigned int PASS_OVER_MAX = 64;

using sClock = std::chrono::steady_clock;

// A deadline is fixed once per wait, so all the reads of one reply share a single allowance.
static sClock::time_point sDeadline(unsigned int ms)
{
    return sClock::now() + std::chrono::milliseconds(ms);
}

static unsigned int sMsLeft(sClock::time_point deadline)
{
    // The result is rounded up: 0.4 ms left gives 1, so 0 comes only once the deadline has passed.
    sClock::time_point now = sClock::now();
    if (now >= deadline)
        return 0;
    return unsigned(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
}

// One byte, waiting until the deadline. The serial stream never blocks and offers no way to
// wait for readiness, so an empty line is polled in short naps: 0.2 ms is a few byte times
// at 115200 baud, small against any reply, and keeps an idle wait off the CPU. The wait shows
// under DEBUG_NXPSerial_E as one "." per millisecond without a byte.
static aErr sReadByte(aStream* stream, char* byte, sClock::time_point deadline)
{
    // The earliest time point makes the first empty poll log a dot at once.
    sClock::time_point nextDot = sClock::time_point::min();
    for (;;) {
        aErr r = aStream_Read(stream, byte, 1);
        if (r == aErrNone)
            return aErrNone;
        // aErrIO counts like an empty line and keeps the wait going; any other error ends it.
        if (r != aErrNotReady && r != aErrIO)
            return r;
        sClock::time_point now = sClock::now();
        if ((Log::package_bitmask & DEBUG_NXPSerial_E) && now >= nextDot) {
            Log::log(DEBUG_NXPSerial_E, ".");
            nextDot = now + std::chrono::milliseconds(1);
        }
        // The deadline is checked only after a read attempt, so a byte already waiting is still
        // taken once time is up.
        if (now >= deadline)
            return aErrTimeout;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// Byte dump under DEBUG_NXPSerial_SR, one log line ended by closing; only built when that
// package is on.
static void sDump(const char* title, const char* data, size_t n, bool escapeLineEnds, const char* closing)
{
    if (!(Log::package_bitmask & DEBUG_NXPSerial_SR))
        return;
    std::string text = title;
    char hex[8];
    for (size_t i = 0; i < n; ++i) {
        // Hex part first, then a printable part in which other bytes show as spaces.
        snprintf(hex, sizeof hex, "%s%02X", i ? " " : "", (unsigned char)data[i]);
        text += hex;
    }
    text += "] [";
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)data[i];
        if (escapeLineEnds && c == '\r')
            text += "\\r";
        else if (escapeLineEnds && c == '\n')
            text += "\\n";
        else
            text += (c >= 0x20 && c < 0x7F) ? char(c) : ' ';
    }
    text += closing;
    // Log cuts a text at 2047 characters; a long dump goes out in pieces. The line end is the
    // format's own: one inside a logged text would show as '?'.
    for (size_t at = 0; at < text.size(); at += 2000)
        Log::log(DEBUG_NXPSerial_SR, at + 2000 < text.size() ? "%s" : "%s\n",
                 text.substr(at, 2000).c_str());
}

// The text of a reply line without its "\r\n" is a decimal number of at most 10 digits.
static bool sDecimalLine(const char* line, unsigned long length, unsigned long* value)
{
    // Line ends are stripped only at the end; a '\r' or '\n' inside the number makes it fail
    // below.
    while (length && (line[length - 1] == '\n' || line[length - 1] == '\r'))
        --length;
    // Ten digits at most keeps v within unsigned long long before the range check.
    if (length == 0 || length > 10)
        return false;
    unsigned long long v = 0;
    for (unsigned long i = 0; i < length; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        v = v * 10 + unsigned(line[i] - '0');
    }
    // Ten digits can still exceed 32 bits: "4294967296" is refused.
    if (v > 0xFFFFFFFFull)
        return false;
    *value = (unsigned long)v;
    return true;
}

static bool sBlankLine(const char* line, unsigned long length)
{
    // An empty line counts as blank too.
    for (unsigned long i = 0; i < length; ++i)
        if (line[i] != '\r' && line[i] != '\n')
            return false;
    return true;
}

// The baud stays 115200 until Connect picks a rate from sRates; echo starts on.
NXPSerialClass::NXPSerialClass()
    : stream(nullptr), echo(true), baud(115200), status(0), echoShort(false), echoMatched(0)
{
    port[0] = 0;
    memset(deviceId, 0, sizeof deviceId);
}

NXPSerialClass::~NXPSerialClass()
{
    if (stream)
        aStream_Destroy(&stream);
}

unsigned int NXPSerialClass::_lineMs(unsigned long bytes) const
{
    // A zero baud falls back to the slowest rate, so the division never fails.
    unsigned int rate = baud ? baud : 2400;
    // Ten bit times per byte (start, eight data, stop), two bytes of slack, rounded up.
    return unsigned((bytes * 10000ul + 20000ul) / rate + 1);
}

aErr NXPSerialClass::Connect(const char* portName, unsigned int rate, aReason* reason)
{
    // An earlier connection is closed first, so a failed Connect leaves none open.
    if (stream)
        aStream_Destroy(&stream);
    if (!portName)
        return aReason_Set(reason, aErrParam, NULL);
    u32 index = 0;
    // The first listed rate at or above the one asked is taken: 100000 gives 115200 at index 6,
    // and 0 gives 2400.
    while (sRates[index] && sRates[index] < rate)
        ++index;
    // A rate above 230400 runs off the list and falls back to 9600 at index 2.
    if (!sRates[index])
        index = 2;
    baud = sRates[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", portName, int(index), int(baud));
    aErr r = aStream_CreateSerial(portName, index, 0, 0, 0, &stream, reason);
    if (r != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", portName, aError_GetErrorText(r));
        stream = nullptr;
        return r;
    }
    // The port name is kept, cut to the buffer if needed.
    snprintf(port, sizeof port, "%s", portName);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect()
{
    if (stream)
        aStream_Destroy(&stream);
    return aErrNone;
}

aErr NXPSerialClass::Send(const char* text, bool readEcho)
{
    if (!stream)
        return aErrConnection;
    size_t n = strlen(text);
    sDump("Sending:[", text, n, true, "]");
    aErr r = aStream_Write(stream, text, n);
    if (r != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(r));
        return r;
    }
    // All but the last character are matched against the echo; how much matched does not change
    // Send's result.
    if (readEcho && n > 1) {
        unsigned long matched = 0;
        GetEcho(text, n - 1, &matched);
    }
    return r;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs)
{
    if (!stream)
        return aErrConnection;
    size_t n = strlen(text);
    // Whatever still waits on the line is the tail of an earlier reply that was given up on;
    // left there it would be taken for this command's echo or return code.
    char stale;
    // The drain is capped at 4096 bytes so that a line that never stops sending cannot hold it.
    for (int i = 0; i < 4096 && aStream_Read(stream, &stale, 1) == aErrNone; ++i) {
    }
    sDump("Sending:[", text, n, false, "]");
    aErr r = aStream_Write(stream, text, n);
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        // The sleep comes after the write and before the echo is read.
        aTime_MSSleep(u64(waitMs));
    }
    if (r != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(r));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(r));
        return r;
    }
    // Reset for every command, so an echo cut short is only carried to the return code that
    // follows it.
    echoShort = false;
    if (echo && n > 1) {
        unsigned long matched = 0;
        GetEcho(text, n - 1, &matched);
        // For "P 0 1\r\n", six characters are awaited; if only "P 0 " matched, _returnCode then
        // passes over a line equal to "1\r\n".
        echoShort = matched != n - 1;
        echoMatched = matched;
        if (matched != n - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%lu!=%lu]\n", matched, (unsigned long)(n - 1));
    }
    return r;
}

aErr NXPSerialClass::GetEcho(const char* sent, unsigned long count, unsigned long* matched)
{
    *matched = 0;
    if (!stream)
        return aErrConnection;
    if (Log::package_bitmask & DEBUG_NXPSerial_E) {
        std::string hex;
        char one[4];
        // The dump shows the whole text up to its 0, not only the count characters compared.
        for (size_t i = 0; sent[i]; ++i) {
            snprintf(one, sizeof one, "%s%02X", i ? " " : "", (unsigned char)sent[i]);
            hex += one;
        }
        Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %lu, ...)\n", hex.c_str(), count);
        Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
    }
    // ECHO_MS plus the time the echoed characters take on the line.
    sClock::time_point deadline = sDeadline(ECHO_MS + _lineMs(count));
    aErr r = aErrNone;
    // Bytes that do not match (a line end left from the last reply) are dropped.
    unsigned long dropped = 0;
    // Matching is in order but not contiguous: a wrong byte is skipped without undoing earlier
    // matches, and at most count + 16 are skipped.
    while (*matched < count && dropped <= count + 16) {
        char c;
        r = sReadByte(stream, &c, deadline);
        if (r != aErrNone)
            break;
        if (c == sent[*matched]) {
            ++*matched;
            Log::log(DEBUG_NXPSerial_E, " %02X", (unsigned char)c);
        } else {
            ++dropped;
            Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", (unsigned char)c, (unsigned char)sent[*matched]);
        }
    }
    Log::log(DEBUG_NXPSerial_E, "]\n");
    // A short echo with no read error counts as an I/O failure, so the caller never takes it for a
    // full one.
    if (*matched < count && r == aErrNone)
        r = aErrIO;
    return r;
}

aErr NXPSerialClass::GetLine(char* buffer, unsigned long size, unsigned long* length, unsigned int timeoutMs)
{
    *length = 0;
    // With no room even for the terminating 0, nothing is read.
    if (size == 0)
        return aErrParam;
    buffer[0] = 0;
    if (!stream)
        return aErrConnection;
    sClock::time_point deadline = sDeadline(timeoutMs);
    unsigned int match = 0, dropped = 0;
    aErr r = aErrNone;
    // The read ends after "\r\n" or once size - 1 bytes are held, and then the line may lack its
    // ending.
    while (*length < size - 1 && match < TERMINATION_SIZE) {
        char c;
        r = sReadByte(stream, &c, deadline);
        if (r != aErrNone)
            break;
        // A '\n' before any byte is the rest of the previous line's ending and is dropped; more
        // than PASS_OVER_MAX of them end the wait.
        if (c == '\n' && *length == 0) {
            Log::log(DEBUG_NXPSerial_E, ",");
            if (++dropped > PASS_OVER_MAX) {
                r = aErrTimeout;
                break;
            }
            continue;
        }
        // A '\r' that breaks a match restarts it at 1: "\r\r\n" still ends the line.
        if (c == "\r\n"[match])
            ++match;
        else
            match = c == '\r' ? 1 : 0;
        buffer[(*length)++] = c;
    }
    // Terminated on every path, so after a time-out the buffer holds whatever part of a line came.
    buffer[*length] = 0;
    if (Log::package_bitmask & DEBUG_NXPSerial_SR) {
        char closing[96];
        snprintf(closing, sizeof closing, "] %lu %s [%s]", *length,
                 match == TERMINATION_SIZE ? "term" : "non-term", aError_GetErrorText(r));
        sDump("GetLine() Received: [", buffer, *length, false, closing);
    }
    return r;
}

aErr NXPSerialClass::Response(char* buffer, unsigned long size, unsigned long* length, const char* expected,
                              unsigned long expectedLength, unsigned int timeoutMs)
{
    *length = 0;
    if (size == 0)
        return aErrParam;
    if (!stream)
        return aErrConnection;
    // With an expected text, exactly its length is read; otherwise the buffer's room is read, and
    // either way a "\r\n" ends the read early.
    unsigned long limit = expected ? expectedLength : size - 1;
    if (limit > size - 1)
        limit = size - 1;
    // The wait grows with the line time of the expected bytes.
    unsigned int waitMs = timeoutMs + _lineMs(expectedLength);
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%lu bytes, %u, %u ms]\n", expectedLength, baud, waitMs);
    sClock::time_point deadline = sDeadline(waitMs);
    unsigned int match = 0, dropped = 0;
    aErr r = aErrNone;
    while (*length < limit && match < TERMINATION_SIZE) {
        char c;
        r = sReadByte(stream, &c, deadline);
        if (r != aErrNone)
            break;
        // Line ends before the first byte, and 0 bytes among the first three, are passed over,
        // each counting toward PASS_OVER_MAX.
        bool lineEnd = *length == 0 && (c == '\n' || c == '\r');
        if (lineEnd || (*length <= 2 && c == 0)) {
            if (lineEnd)
                Log::log(DEBUG_NXPSerial_E, c == '\n' ? "Response ignoring leading \\n\n" : "Response ignoring leading \\r\n");
            else
                Log::log(DEBUG_NXPSerial_E, "Response ignoring leading 0 byte\n");
            if (++dropped > PASS_OVER_MAX) {
                r = aErrTimeout;
                break;
            }
            continue;
        }
        // A mismatch is only logged: the byte is kept and the caller judges the reply.
        if (expected && expected[*length] != c)
            Log::log(DEBUG_NXPSerial_E, "Error Test_Serial_Response() Expected byte %lu does not match [[%02X] %c != %c [%02X]]\n",
                     *length, (unsigned char)c, (c >= 0x20 && c < 0x7F) ? c : ' ',
                     (expected[*length] >= 0x20 && expected[*length] < 0x7F) ? expected[*length] : ' ',
                     (unsigned char)expected[*length]);
        if (c == "\r\n"[match])
            ++match;
        else
            match = c == '\r' ? 1 : 0;
        buffer[(*length)++] = c;
    }
    // No terminating 0 is written; Sync zeroes its buffer beforehand.
    sDump("Response: [", buffer, *length, true, "]");
    return r;
}

unsigned char NXPSerialClass::GetErrorIndex(unsigned long length)
{
    // With echo on, a reply longer than its line end gives length - 3 cut to a byte: 10 gives 7.
    // Otherwise the result is 0.
    if (echo && length > TERMINATION_SIZE)
        return (unsigned char)((length - 3) % 256);
    return 0;
}

const char* NXPSerialClass::GetErrorText(const char* reply)
{
    if (!reply)
        return ERROR_TEXT[MAX_ERROR];
    // Base 0 also accepts "0x" hex; a negative code or one past the table gets the last text.
    long code = strtol(reply, nullptr, 0);
    if (code < 0 || code > MAX_ERROR)
        return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

// The return code that answers a command: the whole decimal number of the first line that is
// neither empty nor the command's own echo (late or cut short by the echo deadline). Codes 10
// to 19 count as what they are.
aErr NXPSerialClass::_returnCode(int* code, unsigned int timeoutMs, const char* sent)
{
    sClock::time_point deadline = sDeadline(timeoutMs);
    char reply[REPLY_SIZE];
    // More than PASS_OVER_MAX lines passed over counts as a time-out.
    for (unsigned int passed = 0;; ++passed) {  // every turn but the last passes a line over
        unsigned long length = 0;
        aErr r = passed > PASS_OVER_MAX ? aErrTimeout
                                        : GetLine(reply, sizeof reply, &length, sMsLeft(deadline));
        // Any failed line read, whatever its error, is reported as a time-out.
        if (r != aErrNone) {
            Log::log(DEBUG_NXPSerial_E, "No return code [%s]\n", reply);
            return aErrTimeout;
        }
        if (sBlankLine(reply, length))
            continue;
        // What the echo wait missed of the command arrives as a line of its own.
        if (sent && echoShort && echoMatched < strlen(sent) && strcmp(sent + echoMatched, reply) == 0) {
            // Cleared so that only one line is ever passed over as the rest of an echo.
            echoShort = false;
            continue;
        }
        unsigned long value = 0;
        // A line that is not a number is reported as aErrParam, the same error as a refused
        // command.
        if (!sDecimalLine(reply, length, &value)) {
            Log::log(DEBUG_NXPSerial, "Error response is no return code [%s]\n", reply);
            return aErrParam;  // judged like a code other than 0
        }
        *code = int(value > 1000 ? 1000 : value);
        return aErrNone;
    }
}

aErr NXPSerialClass::_numberLine(unsigned long* value, unsigned int timeoutMs)
{
    sClock::time_point deadline = sDeadline(timeoutMs);
    // Short on purpose: a number line is at most 10 digits and "\r\n", and a longer one fills the
    // buffer without its '\n' and is refused.
    char line[32];
    for (unsigned int passed = 0;; ++passed) {  // every turn but the last passes a line over
        if (passed > PASS_OVER_MAX)
            return aErrTimeout;
        unsigned long length = 0;
        if (GetLine(line, sizeof line, &length, sMsLeft(deadline)) != aErrNone)
            return aErrTimeout;
        if (sBlankLine(line, length))
            continue;
        // Only a complete line passes, ended by '\n' and holding nothing but digits.
        if (length < 2 || line[length - 1] != '\n' || !sDecimalLine(line, length, value)) {
            Log::log(DEBUG_NXPSerial, "Error malformed number line [%s]\n", line);
            return aErrIO;
        }
        return aErrNone;
    }
}

aErr NXPSerialClass::_command(const char* text, unsigned int timeoutMs, const char* name)
{
    aErr r = SendCommand(text, 0);
    if (r != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(r));
        return r;
    }
    int code = 0;
    // The wait covers the echo of the command plus three more bytes.
    r = _returnCode(&code, timeoutMs + _lineMs(strlen(text) + 3), text);
    if (r != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error %s: no return code [%s]\n", name, aError_GetErrorText(r));
        return r;
    }
    if (code != 0) {
        Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", code <= MAX_ERROR ? ERROR_TEXT[code] : ERROR_TEXT[MAX_ERROR]);
        // status keeps the code of the last command refused; aErrParam tells the caller.
        status = code;
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on)
{
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    // The command itself still goes out under the old echo state, so "A 0" is echoed and read
    // back.
    snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    aErr r = _command(text, REPLY_MS, "SetEcho");
    // The flag changes only once the chip accepts, so later echo reads follow the chip's actual
    // state.
    if (r == aErrNone)
        echo = on;
    return r;
}

aErr NXPSerialClass::Unlock()
{
    char text[32];
    snprintf(text, sizeof text, "U %u\r\n", UNLOCK_CODE);
    return _command(text, REPLY_MS, "Unlock");
}

aErr NXPSerialClass::Prepare(unsigned int start, unsigned int end)
{
    // A range that runs backwards is refused before anything is sent.
    if (end < start)
        return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "P %u %u\r\n", start, end);
    return _command(text, REPLY_MS, "Prepare");
}

aErr NXPSerialClass::Erase(unsigned int start, unsigned int end)
{
    if (end < start)
        return aErrParam;
    char text[48];
    snprintf(text, sizeof text, "E %u %u\r\n", start, end);
    // The time grows by one allowance per sector and stops growing at 64: sectors 0 to 29 give
    // ERASE_MS + 30 * ERASE_SECTOR_MS.
    unsigned int sectors = end - start + 1 > 64 ? 64 : end - start + 1;
    return _command(text, ERASE_MS + ERASE_SECTOR_MS * sectors, "Erase");
}

aErr NXPSerialClass::CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count)
{
    // The flash address must be a multiple of 256 and the count one of the four sizes CopyLength
    // rounds to.
    if (flash % 256 || (count != 256 && count != 512 && count != 1024 && count != 4096))
        return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return _command(text, COPY_MS, "CopyToFlash");
}

aErr NXPSerialClass::ExecuteFrom(unsigned int address)
{
    char text[32];
    snprintf(text, sizeof text, "G %u T\r\n", address);
    // Only the send is checked; no return code is read.
    aErr r = SendCommand(text, 0);
    if (r != aErrNone)
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text, aError_GetErrorText(r));
    return r;
}

aErr NXPSerialClass::SetBaudRate(unsigned int rate)
{
    char text[48];
    snprintf(text, sizeof text, "B %u %d\r\n", rate, 1);
    // The stream's rate and baud stay as they are.
    return _command(text, REPLY_MS, "SetBaudRate");
}

aErr NXPSerialClass::GetDeviceID()
{
    aErr r = _command("N\r\n", REPLY_MS, "GetDeviceID");
    if (r != aErrNone)
        return r;
    // Four words, each on its own line and each up to 10 digits plus "\r\n". A failure leaves the
    // words already read in deviceId.
    for (int k = 0; k < 4; ++k) {
        unsigned long v = 0;
        r = _numberLine(&v, REPLY_MS + _lineMs(12));
        if (r != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error GetDeviceID() word %d [%s]\n", k, aError_GetErrorText(r));
            return r;
        }
        deviceId[k] = u32(v);
    }
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* major, unsigned char* minor)
{
    aErr r = _command("K\r\n", REPLY_MS, "GetBootLoaderVersion");
    unsigned long a = 0, b = 0;
    // Both numbers must arrive before either output is set; each is cut to a byte.
    if (r == aErrNone)
        r = _numberLine(&a, REPLY_MS + _lineMs(5));
    if (r == aErrNone)
        r = _numberLine(&b, REPLY_MS + _lineMs(5));
    if (r != aErrNone)
        return r;
    if (major)
        *major = (unsigned char)a;
    if (minor)
        *minor = (unsigned char)b;
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", int(a), int(b));
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part)
{
    aErr r = _command("J\r\n", REPLY_MS, "GetPartNumber");
    unsigned long v = 0;
    // Up to 10 digits and "\r\n", so the line time is that of 12 bytes.
    if (r == aErrNone)
        r = _numberLine(&v, REPLY_MS + _lineMs(12));
    if (r != aErrNone)
        return r;
    if (part)
        *part = long(v);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", (long long)v);
    return aErrNone;
}

// A chip left synchronised by an earlier host takes "?" as the start of a command line: it
// echoes it (echo on) or stays quiet (echo off). Ending that line draws a return code, and
// "J" answered with a part number confirms an LPC in ISP mode, in the echo state it is in.
aErr NXPSerialClass::_probeSynchronised(bool echoOn)
{
    Log::log(DEBUG_NXPSerial, "No sync answer; probing for a chip already synchronised (echo %d)\n", echoOn ? 1 : 0);
    // Set before the probe, so GetPartNumber's SendCommand reads an echo only if the chip gives
    // one.
    echo = echoOn;
    aErr r = Send("\r\n", false);
    if (r != aErrNone)
        return r;
    int code = 0;
    // Any return code counts as an answer; its value is not checked.
    r = _returnCode(&code, REPLY_MS);
    if (r != aErrNone)
        return r;
    long part = 0;
    r = GetPartNumber(&part);
    if (r == aErrNone)
        Log::log(DEBUG_NXPSerial, "Chip already synchronised, part %ld, echo %d\n", part, echo ? 1 : 0);
    return r;
}

// Reads lines until "OK"; the chip's echo of what was sent may come first.
static aErr sAwaitOK(NXPSerialClass& c, const char* sent, unsigned int timeoutMs)
{
    // One deadline covers all three lines.
    sClock::time_point deadline = sDeadline(timeoutMs);
    char reply[REPLY_SIZE];
    for (int lines = 0; lines < 3; ++lines) {
        unsigned long length = 0;
        aErr r = c.GetLine(reply, sizeof reply, &length, sMsLeft(deadline));
        if (r != aErrNone)
            return aErrTimeout;
        if (strcmp(reply, "OK\r\n") == 0)
            return aErrNone;
        // Blank lines and the chip's echo of what was sent are passed over; any other text fails
        // at once.
        if (sBlankLine(reply, length) || strcmp(reply, sent) == 0)
            continue;
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", reply, "OK\r\n");
        return aErrIO;
    }
    return aErrIO;
}

aErr NXPSerialClass::Sync()
{
    if (!stream)
        return aErrConnection;
    static const char SYNC[] = "Synchronized\r\n";
    // No echo is awaited: the answer is read whole by Response below.
    aErr r = Send("?", false);
    if (r != aErrNone)
        return r;
    char reply[REPLY_SIZE];
    // Response writes no terminating 0, so the zeroed buffer ends its text for the log lines.
    memset(reply, 0, sizeof reply);
    unsigned long length = 0;
    r = Response(reply, sizeof reply, &length, SYNC, 14, SYNC_MS);
    if (r != aErrNone)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n",
                 SYNC, reply);
    // Silence may be a synchronised chip with echo off; the probe decides.
    if (length == 0)
        return _probeSynchronised(false);
    // A chip already synchronised with echo on sends back the "?" itself.
    if (reply[0] == '?')
        return _probeSynchronised(true);
    // Any other answer is only logged, and the handshake goes on regardless.
    if (length < 14 || memcmp(reply, SYNC, 14) != 0)
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", SYNC);

    r = Send(SYNC, false);
    if (r != aErrNone)
        return r;
    // The result is kept, not returned, so the crystal line is still sent and the chip gets the
    // whole sequence.
    aErr handshake = sAwaitOK(*this, SYNC, REPLY_MS + _lineMs(2 * 14 + 4));

    char crystal[16];
    // The crystal value times 1000, rounded to the nearest whole number.
    snprintf(crystal, sizeof crystal, "%d\r\n", int(CRYSTAL_DEFAULT * 1000 + 0.5));
    r = Send(crystal, false);
    if (r != aErrNone)
        return r;
    r = sAwaitOK(*this, crystal, REPLY_MS + _lineMs(2 * strlen(crystal) + 4));
    // A missing first OK is reported before the second; any failure other than a time-out becomes
    // aErrIO.
    if (handshake != aErrNone)
        return handshake == aErrTimeout ? aErrTimeout : aErrIO;
    if (r != aErrNone)
        return r;
    echo = true;  // the boot ROM echoes after synchronising
    return aErrNone;
}

char NXPSerialClass::uuchar(unsigned int v)
{
    v &= 0x3F;
    // A 6-bit value maps to a character 0x20 higher, except 0, which becomes '`' rather than a
    // space: 45 gives 'M'.
    return v ? char(v + 0x20) : '`';
}

// The first character holds the byte count, then four characters per three bytes. out needs room
// for 1 + 4 * ceil(n / 3) characters and a 0: 4 bytes take 9 characters and the 0.
unsigned int NXPSerialClass::uuencode(char* out, const unsigned char* data, unsigned int n)
{
    if (n > MAX_BYTES_PER_LINE)
        n = MAX_BYTES_PER_LINE;
    char* p = out;
    *p++ = uuchar(n);
    for (unsigned int i = 0; i < n; i += 3) {
        unsigned int g = unsigned(data[i]) << 16;
        // A short last group is filled with zero bits.
        if (i + 1 < n)
            g |= unsigned(data[i + 1]) << 8;
        if (i + 2 < n)
            g |= data[i + 2];
        *p++ = uuchar(g >> 18);
        *p++ = uuchar(g >> 12);
        *p++ = uuchar(g >> 6);
        *p++ = uuchar(g);
    }
    *p = 0;
    return n;
}

int NXPSerialClass::uudecode(unsigned char* out, unsigned int room, const char* line)
{
    if (!line || !line[0])
        return 0;
    // The first character gives the byte count; a count that does not fit in room gives 0 with
    // nothing written.
    unsigned int n = unsigned((line[0] - 0x20) & 0x3F);
    if (room < n)
        return 0;
    // Only the text before the line end is decoded, and decoding stops where that text runs out.
    size_t textLength = strcspn(line, "\r\n");
    size_t pos = 1;
    for (unsigned int got = 0; got < n; got += 3, pos += 4) {
        if (pos + 4 > textLength) {
            Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
            break;
        }
        unsigned int c[4];
        for (int k = 0; k < 4; ++k)
            c[k] = unsigned((line[pos + k] - 0x20) & 0x3F);
        unsigned char b[3] = {(unsigned char)(c[0] << 2 | c[1] >> 4), (unsigned char)(c[1] << 4 | c[2] >> 2),
                              (unsigned char)(c[2] << 6 | c[3])};
        // The last group writes only the bytes still counted, so out never gets more than n bytes.
        for (unsigned int k = 0; k < 3 && got + k < n; ++k)
            out[got + k] = b[k];
    }
    return int(n);
}

int NXPSerialClass::sum(const unsigned char* data, unsigned int n)
{
    // The sum wraps at 32 bits; Read compares it as u32, and _writeLines sends it as unsigned.
    u32 s = 0;
    for (unsigned int i = 0; i < n; ++i)
        s += data[i];
    return int(s);
}

unsigned int NXPSerialClass::CopyLength(unsigned int length)
{
    // The smallest size that holds length: 700 gives 1024. Anything over 4096 comes back
    // unchanged, and CopyToFlash refuses it.
    if (length <= 256)
        return 256;
    if (length <= 512)
        return 512;
    if (length <= 1024)
        return 1024;
    if (length <= 4096)
        return 4096;
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", length);
    return length;
}

int NXPSerialClass::SectorFromAddress(unsigned int address)
{
    const NXPSector* s = NXP_LPC17XX_sectors;
    // Example: 0x12345 lies in [0x10000, 0x18000) and gives 16.
    while (s->start != 0xFFFFFFFF && !(address >= s->start && address < s->start + s->size))
        ++s;
    return s->sector;
}

aErr NXPSerialClass::_writeCommand(unsigned int address, unsigned int count)
{
    char text[64];
    snprintf(text, sizeof text, "W %u %u\r\n", address, count);
    aErr r = SendCommand(text, 0);
    if (r != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", text, aError_GetErrorText(r));
        return r;
    }
    int code = 0;
    // Waits for the echo of the command plus three more bytes, as _command does.
    r = _returnCode(&code, REPLY_MS + _lineMs(strlen(text) + 3), text);
    if (r != aErrNone || code != 0) {
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n",
                 r != aErrNone ? aError_GetErrorText(r) : code <= MAX_ERROR ? ERROR_TEXT[code] : ERROR_TEXT[MAX_ERROR]);
        if (r != aErrNone)
            return r;
        // A refused write leaves status set the same way _command does.
        status = code;  // as every other refused command leaves it
        return aErrParam;
    }
    return aErrNone;
}

unsigned long NXPSerialClass::_writeLines(const unsigned char* data, unsigned int acked,
                                          unsigned int& position, unsigned int count, std::string& block)
{
    // Room for the count character, four characters per three bytes, and the 0.
    char line[MAX_BYTES_PER_LINE * 4 / 3 + 8];
    block.clear();
    // At most LINES_PER_CHECKSUM lines per block, and fewer when the data runs out; position moves
    // past each encoded line.
    for (unsigned int lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
        unsigned int n = count - position < MAX_BYTES_PER_LINE ? count - position : MAX_BYTES_PER_LINE;
        uuencode(line, data + position, n);
        position += n;
        // With echo on, each line is sent and its echo read before the next one; otherwise the
        // lines collect in block.
        if (echo) {
            std::string withEnd = std::string(line) + "\r\n";
            Send(withEnd.c_str(), true);
        } else {
            block += line;
            block += "\r\n";
        }
    }
    // The checksum covers everything since the last OK, which after a RESEND is the same block
    // again.
    int s = sum(data + acked, position - acked);
    Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%d)\n", s, s);
    char text[64];
    snprintf(text, sizeof text, "%u\r\n", unsigned(s));
    // The bytes still to go on the line when the answer is awaited: with echo on, block is empty
    // and only the checksum line counts.
    unsigned long onLine = block.size() + strlen(text);
    if (echo) {
        Send(text, true);
    } else {
        block += text;
        sDump("Sending:[", block.data(), block.size(), true, "]");
        aErr w = aStream_Write(stream, block.data(), block.size());
        if (w != aErrNone)
            Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(w));
    }
    return onLine;
}

aErr NXPSerialClass::Write(unsigned int address, unsigned int count, unsigned char* data)
{
    // Count must be non-zero and a multiple of 4.
    if (count == 0 || count % 4 || !data)
        return aErrParam;
    aErr r = _writeCommand(address, count);
    if (r != aErrNone)
        return r;

    // retries counts down over the whole transfer and is not reset after an OK.
    unsigned int position = 0, acked = 0, retries = MAX_READ_RETRY;
    // One block of up to 20 lines and its checksum, sent as one write when the chip does not
    // echo: the line stays busy and no byte waits on a system call.
    std::string block;
    block.reserve(LINES_PER_CHECKSUM * (MAX_BYTES_PER_LINE * 4 / 3 + 4) + 16);
    while (position < count) {
        unsigned long onLine = _writeLines(data, acked, position, count, block);
        u64 started = aTime_GetMSTicks();
        char answer[REPLY_SIZE];
        unsigned long length = 0;
        // A line that never came leaves answer empty, which falls to the unexpected branch below.
        GetLine(answer, sizeof answer, &length, CHECKSUM_MS + _lineMs(onLine));
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %d ms\n", int(aTime_GetMSTicks() - started + 1));
        if (strcmp(answer, "OK\r\n") == 0) {
            acked = position;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %u of %u (%.0f%%) bytes\n", position, count,
                     position * 100.0 / count);
        } else if (strcmp(answer, "RESEND\r\n") == 0) {
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                return aErrTimeout;
            }
            // RESEND rewinds to the last acknowledged byte, so the block is encoded and sent
            // again.
            position = acked;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", answer);
            return aErrIO;
        }
    }
    return aErrNone;
}

aErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* data)
{
    if (count == 0 || count % 4 || !data)
        return aErrParam;
    char text[64];
    snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    aErr r = _command(text, REPLY_MS, "Read");
    if (r != aErrNone)
        return r;
    unsigned int position = 0, acked = 0, retries = MAX_READ_RETRY;
    char line[REPLY_SIZE];
    while (position < count) {
        for (unsigned int lines = 0; lines < LINES_PER_CHECKSUM && position < count;) {
            unsigned long length = 0;
            // One deadline per data line, blank lines before it included.
            sClock::time_point deadline = sDeadline(REPLY_MS + _lineMs(64));
            unsigned int passed = 0;
            do {
                // More than PASS_OVER_MAX blank lines, or a failed line read, gives a time-out.
                if (passed++ > PASS_OVER_MAX
                    || GetLine(line, sizeof line, &length, sMsLeft(deadline)) != aErrNone) {
                    Log::log(DEBUG_NXPSerial, "Read() no data line\n");
                    return aErrTimeout;
                }
            } while (sBlankLine(line, length));  // the tail of an echo
            ++lines;
            // room is what is left of count, so a line that promises more than that is refused.
            int n = uudecode(data + position, count - position, line);
            if (n <= 0) {
                Log::log(DEBUG_NXPSerial, "Read() bad data line [%s]\n", line);
                return aErrIO;
            }
            position += unsigned(n);
        }
        unsigned long expected = 0;
        // The block's checksum line, up to 10 digits plus its ending.
        r = _numberLine(&expected, REPLY_MS + _lineMs(16));
        if (r != aErrNone)
            return r;
        // Compared as 32 bits, because the chip's number and the local sum both wrap there.
        if (expected == (unsigned long)u32(sum(data + acked, position - acked))) {
            // With echo on, the chip's echo of the answer is read back before the next line.
            Send("OK\r\n", echo);
            acked = position;
            Log::log(DEBUG_NXPSerial, "valid receipt of %u of %u (%.0f%%) bytes\n", position, count, position * 100.0 / count);
        } else {
            // Shares the same retry budget across all blocks; once it runs out the read gives up
            // with a time-out.
            if (--retries == 0)
                return aErrTimeout;
            Send("RESEND\r\n", echo);
            position = acked;
        }
    }
    return aErrNone;
}
