/*
 * The host side of the serial download exchange: it builds fixed-size command reports, sends them
 * through the transport it owns, and judges the 32-bit words the transport pulls out of replies.
 * writeLoader and getFingerprint first make sure the ROM answers a status request and then send
 * their command; writeLoader follows with data reports and reads one final status. startLoader
 * sends its jump without that check. init, writeLoader, startLoader and getFingerprint all return
 * SDP_NO_TRANSPORT until setLoader has supplied a transport.
 */
#include "SDPLoader.h"

#include "Log.h"

#include <string>

static const unsigned int STATUS_TRIES = 5;
static const unsigned int REPLY_TIMEOUT_MS = 100;

// Most significant byte first, so 0x12345678 is appended as 12 34 56 78.
static void sAppendBE32(std::vector<unsigned char>& r, unsigned int v)
{
    r.push_back((unsigned char)(v >> 24));
    r.push_back((unsigned char)(v >> 16));
    r.push_back((unsigned char)(v >> 8));
    r.push_back((unsigned char)v);
}

SDPLoader::SDPLoader() : loader(nullptr) {}

// Deletes the transport handed over by setLoader; copying is deleted, so no second owner can
// delete it again.
SDPLoader::~SDPLoader() { delete loader; }

bool SDPLoader::setLoader(SDPLoader_Interface* transport)
{
    // A second transport is refused rather than replacing the owned one, which would leak it or
    // drop it in the middle of an exchange.
    if (!transport || loader)
        return false;
    loader = transport;
    return true;
}

unsigned char SDPLoader::init()
{
    if (!loader)
        return SDP_NO_TRANSPORT;
    if (!loader->init())
        return SDP_OPEN_FAILED;
    return SDP_OK;
}

void SDPLoader::_fillCommand(std::vector<unsigned char>& report)
{
    // Pads with zeros to 17 bytes, the report id plus 16 bytes. A 3-byte status packet gets 14
    // zeros and a 12-byte write packet gets 5. A report already 17 bytes or longer is left as it
    // is.
    while (report.size() <= 16)
        report.push_back(0);
}

std::vector<unsigned char> SDPLoader::_createStatusPacket()
{
    // A leading 0x01 marks a command report for the transport.
    std::vector<unsigned char> r = {0x01, 0x05, 0x05};
    _fillCommand(r);
    return r;
}

std::vector<unsigned char> SDPLoader::_createWriteFilePacket(unsigned int address, unsigned int count)
{
    std::vector<unsigned char> r = {0x01, 0x04, 0x04};
    sAppendBE32(r, address);
    r.push_back(0x20);
    sAppendBE32(r, count);
    _fillCommand(r);
    return r;
}

std::vector<unsigned char> SDPLoader::_createJumpPacket(unsigned int address)
{
    std::vector<unsigned char> r = {0x01, 0x0B, 0x0B};
    sAppendBE32(r, address);
    _fillCommand(r);
    return r;
}

std::vector<unsigned char> SDPLoader::_create4ByteReadRegisterPacket(unsigned int address)
{
    std::vector<unsigned char> r = {0x01, 0x01, 0x01};
    sAppendBE32(r, address);
    r.push_back(0x20);
    // Asks for 4 bytes, so a single 32-bit word comes back.
    sAppendBE32(r, 4);
    _fillCommand(r);
    return r;
}

// Hex dump of a report; only built when the package is on, since data reports are 1 KiB.
void SDPLoader::_printBuffer(const std::vector<unsigned char>& bytes)
{
    // Returns before formatting anything when the package is off, so a 1025-byte report costs
    // nothing.
    if (!(Log::package_bitmask & DEBUG_iMXSerial))
        return;
    std::string text;
    char hex[8];
    for (unsigned char b : bytes) {
        snprintf(hex, sizeof hex, "%X ", b);
        text += hex;
        // Each byte adds 2 or 3 characters, so a full data report is logged in about two pieces
        // rather than one huge line.
        if (text.size() > 2000) {
            Log::log(DEBUG_iMXSerial, "%s", text.c_str());
            text.clear();
        }
    }
    Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

bool SDPLoader::_expectResponse(const std::vector<unsigned char>& reply)
{
    unsigned int word = 0;
    // Any reply that holds a word counts as an answer, whatever its value.
    return loader->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& reply)
{
    unsigned int word = 0;
    return loader->getDataFromBuffer(reply, 0, word) && word == STATUS_FILE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& reply)
{
    unsigned int word = 0;
    return loader->getDataFromBuffer(reply, 0, word) && word == STATUS_ACK;
}

bool SDPLoader::_isConnectionAlive()
{
    std::vector<unsigned char> status = _createStatusPacket();
    // At most 5 requests, each waiting 100 ms, so a silent device is given up on after about half
    // a second.
    for (unsigned int attempt = 0; attempt < STATUS_TRIES; ++attempt) {
        long written = loader->writeData(status);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", (size_t)written);
        _printBuffer(status);
        std::vector<unsigned char> reply;
        long got = loader->readData(reply, REPLY_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", (ssize_t)got);
        _printBuffer(reply);
        if (_expectResponse(reply)) {
            // attempt equals the number of earlier requests left unanswered: an answer on the
            // third try (attempt 2) means two replies may still arrive.
            _awaitLateReplies(attempt);
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// The requests before the one just answered went unanswered in their wait, yet each may still
// be answered: a busy host can hand a serial port's input over hundreds of milliseconds late.
// Left on the line, such a reply would be taken for the ROM talking during the file or for the
// file's final status; so they are taken here, one reply time-out each while they come.
void SDPLoader::_awaitLateReplies(unsigned int owed)
{
    if (owed == 0)
        return;
    Log::log(DEBUG_iMXSerial, "Waiting for replies to %u earlier requests\n", owed);
    for (unsigned int late = 0; late < owed; ++late) {
        std::vector<unsigned char> reply;
        long got = loader->readData(reply, REPLY_TIMEOUT_MS);
        // Stops at the first wait that brings nothing, so this costs at most owed × 100 ms.
        if (got <= 0)
            return;
        Log::log(DEBUG_iMXSerial, "Late reply: %zd\n", (ssize_t)got);
        _printBuffer(reply);
    }
}

unsigned char SDPLoader::writeLoader(std::vector<unsigned char> file, unsigned int address)
{
    if (!loader)
        return SDP_NO_TRANSPORT;
    if (!_isConnectionAlive())
        return SDP_NO_ANSWER;
    // The byte count sent in the command is the whole file's size.
    std::vector<unsigned char> command = _createWriteFilePacket(address, (unsigned int)file.size());
    long res = loader->writeData(command);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", (ssize_t)res);
    _printBuffer(command);
    if (res < 0)
        return SDP_WRITE_FAILED;

    size_t position = 0;
    long total = 0;
    int loop = 0;
    std::vector<unsigned char> report;
    report.reserve(MAX_DATA_REPORT + 1);
    while (position < file.size()) {
        std::vector<unsigned char> early;
        // A timeout of 0 takes only bytes already waiting; the ROM is not expected to speak while
        // data goes in, so any byte aborts the transfer.
        long got = loader->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", (ssize_t)got);
        _printBuffer(early);
        if (!early.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_UNEXPECTED_REPLY;
        }
        // Splits the file into reports of at most 1024 bytes: a 2500-byte file goes as 1024, 1024
        // and 452.
        size_t n = file.size() - position;
        if (n > MAX_DATA_REPORT)
            n = MAX_DATA_REPORT;
        // Resets the report to just the data id 0x02 while keeping the reserved capacity, so no
        // reallocation happens per report.
        report.assign(1, 0x02);
        report.insert(report.end(), file.begin() + position, file.begin() + position + n);
        res = loader->writeData(report);
        position += n;
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 (ssize_t)res, (int)(total + (res > 0 ? res : 0)), loop, (long)position, (ssize_t)report.size());
        // A report that cannot be sent leaves the ROM waiting for bytes that never come;
        // waiting for its final status would only end in a misleading "bad status".
        if (res < 0)
            return SDP_WRITE_FAILED;
        total += res;
        ++loop;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", (int)total);
    std::vector<unsigned char> reply;
    // One wait of 100 ms for the final status. An empty reply has no word, so it ends as
    // SDP_BAD_STATUS.
    loader->readData(reply, REPLY_TIMEOUT_MS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_BAD_STATUS;
}

unsigned char SDPLoader::startLoader(unsigned int address)
{
    if (!loader)
        return SDP_NO_TRANSPORT;
    std::vector<unsigned char> jump = _createJumpPacket(address);
    long res = loader->writeData(jump);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", (ssize_t)res);
    _printBuffer(jump);
    // A jump that did not go out started nothing: no loader is coming to be waited for.
    if (res < 0)
        return SDP_WRITE_FAILED;
    std::vector<unsigned char> reply;
    // The reply is read only to take it off the line; the result is SDP_OK whatever it says.
    loader->readData(reply, REPLY_TIMEOUT_MS);
    return SDP_OK;
}

unsigned char SDPLoader::getFingerprint(unsigned long& id)
{
    if (!loader)
        return SDP_NO_TRANSPORT;
    if (!_isConnectionAlive())
        return SDP_NO_ANSWER;
    // The first register fills bits 0–31 and the second bits 32–63. For example, 0x11 and 0x22
    // give 0x0000002200000011 when the caller started id at 0.
    static const unsigned int registers[2] = {0x401F4410, 0x401F4420};
    for (int half = 0; half < 2; ++half) {
        std::vector<unsigned char> command = _create4ByteReadRegisterPacket(registers[half]);
        long written = loader->writeData(command);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", (size_t)written);
        _printBuffer(command);
        std::vector<unsigned char> reply;
        long got = loader->readData(reply, REPLY_TIMEOUT_MS);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", (ssize_t)got);
        _printBuffer(reply);
        unsigned int value = 0;
        // getDataFromBuffer ORs into value, which is why value is zeroed afresh on each pass.
        if (!loader->getDataFromBuffer(reply, 0, value))
            return SDP_NO_VALUE;
        id |= (unsigned long)value << (32 * half);
    }
    return SDP_OK;
}
