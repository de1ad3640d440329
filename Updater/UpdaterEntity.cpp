/*
 * Drives a module's UPGRADE loader over its link and brings the module back when the link drops.
 * init must come first; bindIdentity may follow it and changes how Reconnect and _connectDefault
 * look for the module. A firmware update goes LoaderInit, TransferPrepare, then LoaderTransfer or
 * FirmwareTransfer (DATA packets, a SUM check, and for firmware a WRITE per piece), LoaderStart
 * and LoaderReboot. Every request goes through _request and every wait through _await; these two
 * share lateReply and lateUntil, so a reply that arrives after its wait gave up is not taken as
 * the reply to a later request. After a failure the caller can read sumMismatch, refusal, cloned
 * and notFound.
 */
#include "UpdaterEntity.h"

#include <cstdio>
#include <cstring>

#include "Log.h"
#include "aLink.h"
#include "aTime.h"

using Velmoran::Quillcore::Module;

// Smallest reply (data bytes, command included) each wait reads from.
static const unsigned char sINIT_REPLY = 6;     // load base in bytes 2-5
static const unsigned char sPREPARE_REPLY = 5;  // status, block size
static const unsigned char sDATA_REPLY = 3;     // count taken
static const unsigned char sSUM_REPLY = 7;      // status, device sum
static const unsigned char sWRITE_REPLY = 3;    // status
static const unsigned char sLOAD_REPLY = 2;

// Tries per call of _reconnect; each try looks under both serial numbers.
static const unsigned int sRECONNECT_ATTEMPTS = 5;
// The serial number a module may answer under besides its own, for both _connectDefault and the
// notFound text.
static const u32 sDEFAULT_SERIAL = 0xDEADDEAD;
// The link is looked at this often after REBOOT; the spinner turns every sREBOOT_PASS_MS.
static const unsigned int sREBOOT_POLL_MS = 10;
static const unsigned int sREBOOT_PASS_MS = 250;

// Big-endian read of four bytes: {0x00, 0x01, 0x02, 0x03} gives 0x00010203.
static inline u32 sBE32(const unsigned char* p)
{
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | (u32)p[3];
}

// Selects queued UPGRADE replies with the sub-command ref points to.
static unsigned char sStaleReply(const aPacket* packet, const void* ref)
{
    // A filter for aLink_AwaitFirst and aLink_DrainPackets; a packet with fewer than two data
    // bytes never matches.
    const unsigned char sub = *(const unsigned char*)ref;
    return packet && packet->length >= 2 && packet->data[0] == cmdUPGRADE &&
           packet->data[1] == sub;
}

// lateReply of -1 means no late reply is expected; rebootWaitMs bounds LoaderReboot's wait for the
// link to drop.
UpdaterEntity::UpdaterEntity()
    : module(NULL), verifySum(true), noWaitForDrop(false), rebootWaitMs(REBOOT_WAIT_MS), home(),
      hasHome(false), identityBound(false), refusal(), cloned(0), notFound(), lateReply(-1),
      lateUntil(0),
      sumMismatch()
{
}

UpdaterEntity::~UpdaterEntity() {}

// Has to run before any request, since sendPacket and receivePacket work through the entity it
// sets up. sum turns the SUM check after each block on or off; noWait makes LoaderReboot stop
// after one spinner pass.
void UpdaterEntity::init(Module* m, unsigned char index, bool sum, bool noWait)
{
    EntityClass::init(m, cmdUPGRADE, index);
    module = m;
    verifySum = sum;
    noWaitForDrop = noWait;
    // Taken now: a connect under the default serial number replaces the module's own.
    if (!identityBound)
        hasHome = m && m->getLinkSpecifier(&home) == aErrNone;
    // Whatever the earlier use left pending has nothing to do with this one.
    lateReply = -1;
}

// When binding succeeds, Reconnect uses reconnectAsItself and _connectDefault uses
// reconnectAsStandIn; when it fails, hasHome keeps the value init gave it.
void UpdaterEntity::bindIdentity()
{
    identityBound = module && module->bindIdentity(sDEFAULT_SERIAL) == aErrNone;
    // As the module is reached now, as itself (init may have come before it was connected).
    if (identityBound)
        hasHome = module->getLinkSpecifier(&home) == aErrNone;
    Log::log(DEBUG_Network2, identityBound ? "NETWORK: Module bound for the update's searches\n"
                                           : "NETWORK: Module could not be bound\n");
}

aErr UpdaterEntity::_connectDefault(aReason* refused)
{
    if (!identityBound)
        return module->connect(USB, sDEFAULT_SERIAL);
    bool leftAlone = false;
    aErr err = module->reconnectAsStandIn(&leftAlone);
    if (leftAlone) {
        // A duplicate reason, once recorded, is kept rather than replaced by a later attempt's
        // reason.
        if (refused->code != aErrDuplicate)
            *refused = module->connectReason();
        Log::log(DEBUG_Network2, "NETWORK: A device under the default serial number is not "
                                 "provably this module: left alone\n");
    }
    return err;
}

// replySub is the sub-command of the reply expected, not of the request: PREPARE, SUM and WRITE
// all expect STATUS. A late reply for that sub is awaited for whatever is left of
// LATE_REPLY_WAIT_MS and thrown away. Queued ones are then drained, and only after that is the
// request sent. Example: WRITE's wait times out at tick 1000, and the PREPARE of the retry at 1200
// waits until 1000 + LATE_REPLY_WAIT_MS for the stale STATUS.
aErr UpdaterEntity::_request(unsigned char replySub, unsigned char length,
                             const unsigned char* payload)
{
    // A reply that came after its wait gave up is still queued and would be taken by the
    // next wait that matches it.
    if (module && module->getLink()) {
        aLinkId id = module->getLink()->getLinkId();
        // One that is still on its way would be taken instead of this request's reply (a
        // WRITE's STATUS reply for the PREPARE of its retry), so it is let in first.
        // Only after a wait gave up: the DATA loop reads no clock per request.
        if (lateReply >= 0) {
            u64 now = aTime_GetMSTicks();
            if (id && lateReply == replySub && now < lateUntil) {
                aPacket* packet =
                    aLink_AwaitFirst(id, sStaleReply, &replySub, (unsigned long)(lateUntil - now));
                if (packet)
                    aPacket_Destroy(&packet);
            }
            // A late reply for another sub is kept until it expires; one for this sub gets one
            // wait, whether or not it arrived.
            if (lateReply == replySub || now >= lateUntil)
                lateReply = -1;
        }
        if (id)
            aLink_DrainPackets(id, sStaleReply, &replySub);
    }
    return sendPacket(cmdUPGRADE, length, payload);
}

// The reply buffer is zeroed, so bytes past a short reply read as 0. Any error sets length to 0,
// and only a time-out marks the sub as still on its way.
aErr UpdaterEntity::_await(unsigned char sub, unsigned char* reply, unsigned char* length)
{
    unsigned char match[2] = {cmdUPGRADE, sub};
    memset(reply, 0, aPACKETMAXDATA);
    *length = 2;
    aErr err = receivePacket(match, length, reply);
    if (err != aErrNone)
        *length = 0;
    if (err == aErrTimeout) {
        lateReply = sub;
        lateUntil = aTime_GetMSTicks() + LATE_REPLY_WAIT_MS;
    }
    return err;
}

// The reply has to carry at least sINIT_REPLY bytes; the load base in bytes 2-5 is only logged.
aErr UpdaterEntity::LoaderInit()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    unsigned char payload[1] = {val_UPGRADE_INIT};
    aErr err = _request(val_UPGRADE_INIT, 1, payload);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", err);
        return err;
    }
    unsigned char reply[aPACKETMAXDATA];
    unsigned char length;
    err = _await(val_UPGRADE_INIT, reply, &length);
    if (err != aErrNone)
        return err;
    if (length < sINIT_REPLY)
        return aErrPacket;
    u32 base = sBE32(&reply[2]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", (int)base, base);
    return aErrNone;
}

// The block's first four bytes, its address, go with flags in the PREPARE. In the STATUS reply,
// byte 2 is the status and bytes 3-4 the block size, big-endian: 0x01 0x00 gives 256. Any earlier
// sum mismatch text is cleared first.
aErr UpdaterEntity::TransferPrepare(const unsigned char* block, unsigned int length,
                                    unsigned char flags, unsigned short& blockSize)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", (int)length, flags,
             (int)blockSize);
    sumMismatch.clear();
    if (!block || length < 4)
        return aErrParam;
    unsigned char payload[6] = {val_UPGRADE_PREPARE, flags, block[0], block[1], block[2], block[3]};
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n",
             flags, block[0], block[1], block[2], block[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", (int)sBE32(block));
    aErr err = _request(val_UPGRADE_STATUS, sizeof payload, payload);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", err);
        return err;
    }
    unsigned char reply[aPACKETMAXDATA];
    unsigned char got;
    err = _await(val_UPGRADE_STATUS, reply, &got);
    // A refusal is one even without a block size; an acceptance without one is as good as
    // no reply.
    if (err == aErrNone && got < sPREPARE_REPLY)
        err = got > 2 && reply[2] != 0 ? aErrInvalidOption : aErrTimeout;
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return err;
    }
    // A full-length reply with a non-zero status is a refusal as well.
    if (reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // Delivered as it is, 0 too: a loader block goes without WRITE and has no use for it.
    blockSize = (unsigned short)((reply[3] << 8) | reply[4]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             (int)blockSize);
    return aErrNone;
}

// Sends length bytes in DATA packets of at most DATA_BYTES. Each reply's byte 2 has to equal the
// count sent; otherwise the same chunk goes again, up to MAX_DATA_RESENDS times in a row. Only
// accepted bytes enter the sum, and counter rises once per accepted packet. With verifySum set,
// the sum is then checked against the device's.
aErr UpdaterEntity::_block_transfer(const unsigned char* data, unsigned int length,
                                    unsigned int& counter)
{
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    sumMismatch.clear();
    u32 sum = 0;
    unsigned int remaining = length;
    unsigned int resends = 0;
    aErr err = aErrNone;
    unsigned char packet[2 + DATA_BYTES];
    unsigned char reply[aPACKETMAXDATA];
    unsigned char got;
    packet[0] = val_UPGRADE_DATA;
    while (remaining > 0 && err == aErrNone) {
        unsigned int n = remaining < DATA_BYTES ? remaining : DATA_BYTES;
        memcpy(&packet[1], data, n);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                 (int)n);
        err = _request(val_UPGRADE_DATA, (unsigned char)(n + 1), packet);
        if (err != aErrNone) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", err);
            return err;
        }
        if (_await(val_UPGRADE_DATA, reply, &got) != aErrNone || got < sDATA_REPLY) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
            err = aErrPacket;
            break;
        }
        // A resend has no delay, and the count resets after each accepted chunk.
        if (reply[2] != n) {
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                     (int)reply[2], (int)n);
            // The same bytes go again, a bounded number of times.
            if (++resends > MAX_DATA_RESENDS) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: DATA packet not taken after %u resends.\n", MAX_DATA_RESENDS);
                err = aErrPacket;
            }
            continue;
        }
        resends = 0;
        // A plain byte sum in 32 bits, wrapping on overflow; _verify_sum compares it with the
        // device's.
        for (unsigned int i = 0; i < n; i++)
            sum += data[i];
        data += n;
        remaining -= n;
        counter += 1;
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 (int)n, (int)remaining, (int)length);
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", (int)(length - remaining),
             (int)length);
    if (err != aErrNone || !verifySum)
        return err;
    return _verify_sum(sum, counter);
}

// SUM is answered by a STATUS reply: byte 2 is the status and bytes 3-6 the device's sum,
// big-endian. counter appears only in the log.
aErr UpdaterEntity::_verify_sum(u32 sum, unsigned int counter)
{
    unsigned char reply[aPACKETMAXDATA];
    unsigned char got;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    unsigned char sumRequest[1] = {val_UPGRADE_SUM};
    aErr err = _request(val_UPGRADE_STATUS, 1, sumRequest);
    if (err != aErrNone)
        return err;
    if (_await(val_UPGRADE_STATUS, reply, &got) != aErrNone || got < sSUM_REPLY) {
        // A cut-off reply has no sum to compare: never a good one.
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    u32 deviceSum = sBE32(&reply[3]);
    if (reply[2] != 0 || deviceSum != sum) {
        // Kept for the caller: a retry may still get the block through, and only a block that
        // fails for good is worth a line on the console.
        char line[96];
        snprintf(line, sizeof line, "NETWORK: Unable to validate transfer [%02X] [%08X != %08X].",
                 reply[2], sum, deviceSum);
        sumMismatch = line;
        Log::log(DEBUG_Network_FIRM, "\n%s\n", line);
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
             reply[2], sum, deviceSum, (int)counter);
    return aErrNone;
}

// The four address bytes are not sent as data. The rest goes as one block, with no WRITE and no
// prepared block size.
aErr UpdaterEntity::LoaderTransfer(const unsigned char* block, unsigned int length)
{
    if (!block || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sBE32(block),
             (int)(length - 4));
    unsigned int counter = 0;
    return _block_transfer(block + 4, length - 4, counter);
}

// The data after the address goes in pieces of blockSize. Each piece goes through DATA and SUM,
// then a WRITE of its length, and the first failure ends the transfer. Example: length 1028 and
// blockSize 256 give 1024 data bytes in 4 pieces. Progress divides by the length with the address
// included, so after the first piece it shows (1028-768)/1028, about 0.25, and after the last it
// shows exactly 1.
aErr UpdaterEntity::FirmwareTransfer(const unsigned char* block, unsigned int length,
                                     unsigned short blockSize, UpdaterDisplayInterface& display)
{
    if (!block || length < 4)
        return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sBE32(block),
             (int)(length - 4));
    aErr err = aErrNone;
    if (blockSize == 0)
        err = aErrInvalidOption;  // no piece could ever advance
    unsigned int remaining = length - 4;
    const unsigned char* at = block + 4;
    unsigned int counter = 0;
    display.display_progress(true);
    // The progress display is closed after the loop on every path, failures too.
    while (remaining > 0 && err == aErrNone) {
        unsigned int piece = remaining < blockSize ? remaining : blockSize;
        err = _block_transfer(at, piece, counter);
        if (err != aErrNone)
            break;
        at += piece;
        remaining -= piece;
        counter += 1;
        display.update_progress((double)(length - remaining) / (double)length, NULL);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 (int)piece, (int)remaining, (int)length);
        err = FirmwareWrite(piece);
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n",
             (int)(length - 4 - remaining), (int)(length - 4));
    display.display_progress(false);
    return err;
}

// The count goes as two bytes, big-endian; a piece never exceeds blockSize, an unsigned short, so
// it fits. Any failed or short reply, a time-out included, comes back as aErrInvalidOption.
aErr UpdaterEntity::FirmwareWrite(unsigned int count)
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             (int)count);
    unsigned char payload[3] = {val_UPGRADE_WRITE, (unsigned char)(count >> 8),
                                (unsigned char)count};
    aErr err = _request(val_UPGRADE_STATUS, sizeof payload, payload);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", err,
                 aError_GetErrorText(err));
        return err;
    }
    unsigned char reply[aPACKETMAXDATA];
    unsigned char got;
    if (_await(val_UPGRADE_STATUS, reply, &got) != aErrNone || got < sWRITE_REPLY ||
        reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// If the first wait fails, the module is looked for again (5 tries, 500 ms apart) and a second
// wait is made. Every failure is reported as aErrTimeout.
aErr UpdaterEntity::LoaderStart()
{
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    unsigned char payload[1] = {val_UPGRADE_LOAD};
    aErr err = _request(val_UPGRADE_LOAD, 1, payload);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", err);
        return err;
    }
    unsigned char reply[aPACKETMAXDATA];
    unsigned char got;
    err = _await(val_UPGRADE_LOAD, reply, &got);
    if (err == aErrNone && got >= sLOAD_REPLY) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The module may have restarted into the loader before it answered.
    err = _reconnect(500);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", err,
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = _await(val_UPGRADE_LOAD, reply, &got);
    if (err == aErrNone && got >= sLOAD_REPLY) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
        return aErrNone;
    }
    if (err == aErrNone)
        err = aErrTimeout;
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", err,
             aError_GetErrorText(err));
    return aErrTimeout;
}

// REBOOT goes through sendPacket directly, without _request's draining, and the result is only
// that of the send. The link is polled every sREBOOT_POLL_MS while the spinner turns every
// sREBOOT_PASS_MS. The wait ends on a drop, on rebootWaitMs (with *linkStayedUp set), or after the
// first pass when noWaitForDrop is set.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display, bool* linkStayedUp)
{
    if (linkStayedUp)
        *linkStayedUp = false;
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    unsigned char payload[1] = {val_UPGRADE_REBOOT};
    aErr result = sendPacket(cmdUPGRADE, 1, payload);
    if (result != aErrNone)
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");

    // Every block has been verified by now; the wait only shows the module going away, so
    // it ends on its bound rather than hang on a link that stays up.
    u64 start = aTime_GetMSTicks();
    u64 nextPass = start;
    while (module && module->isConnected()) {
        u64 now = aTime_GetMSTicks();
        if (now - start >= rebootWaitMs) {
            Log::log(DEBUG_Network_FIRM,
                     "NETWORK: Link did not drop within %u ms after REBOOT; going on.\n",
                     rebootWaitMs);
            if (linkStayedUp)
                *linkStayedUp = true;
            break;
        }
        if (now >= nextPass) {
            display.update_spinner(true, "Verifying Update");
            Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
            Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
            nextPass = now + sREBOOT_PASS_MS;
            // One spinner pass and a sleep of sREBOOT_PASS_MS, then on without looking at the link
            // again.
            if (noWaitForDrop) {
                aTime_MSSleep(sREBOOT_PASS_MS);
                break;
            }
        }
        // Looked at often so a dropped link ends the wait at once.
        aTime_MSSleep(sREBOOT_POLL_MS);
    }
    display.update_spinner(false, "Verifying Update");
    return result;
}

aErr UpdaterEntity::_reconnect(unsigned int delay)
{
    return Reconnect(sRECONNECT_ATTEMPTS, delay);
}

// Drops the link and clears what the last search left behind. Each attempt tries the module's own
// identity, then the default serial, sleeping delay after each failed try: 5 attempts at 500 ms
// sleep at most 10 times, 5 s plus connect time. Cloned boards return at once with cloned set.
// After the last try, refusal holds the default search's refusal and notFound the elapsed time
// rounded to the nearest second: 4600 ms gives (4600+500)/1000 = 5.
aErr UpdaterEntity::Reconnect(unsigned int attempts, unsigned int delay)
{
    if (!module)
        return aErrResource;
    module->disconnect();
    // Nothing of the old link comes on the new one.
    lateReply = -1;
    aReason_Clear(&refusal);
    cloned = 0;
    aReason_Clear(&notFound);
    aReason refused{};
    aErr err = aErrConnection;
    const u64 start = aTime_GetMSTicks();
    // Both numbers in every attempt: a module may come back under either, at any time.
    for (unsigned int attempt = 1; attempt <= attempts; attempt++) {
        for (int asDefault = 0; asDefault < 2; asDefault++) {
            if (asDefault) {
                Log::log(DEBUG_Network2,
                         "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                         (int)attempt, (int)attempts);
                err = _connectDefault(&refused);
            } else {
                Log::log(DEBUG_Network2, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                         (int)attempt, (int)attempts);
                // Bound: as itself. Otherwise from the link specifier kept by init or
                // bindIdentity, or else a plain reconnect.
                err = identityBound ? module->reconnectAsItself()
                      : hasHome     ? module->connectFromSpec(home)
                                    : module->reconnect();
                // Cloned boards: which one is the module cannot be told, so none is written.
                if (identityBound && err == aErrDuplicate) {
                    cloned = home.serialNumber;
                    Log::log(DEBUG_Network2, "NETWORK: %s\n", module->connectReason().text);
                    return err;
                }
            }
            // Connected is what counts: a module that did not report its address is still there.
            if (module->isConnected()) {
                Log::log(DEBUG_Network2, "NETWORK: Reconnected to device\n");
                return aErrNone;
            }
            // A call that reports success without a connection must not be returned as one.
            if (err == aErrNone)
                err = aErrConnection;
            module->disconnect();
            Log::log(DEBUG_Network2, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                     (int)delay);
            aTime_MSSleep(delay);
        }
    }
    refusal = refused;
    const unsigned long seconds = (unsigned long)((aTime_GetMSTicks() - start + 500) / 1000);
    if (hasHome)
        aReason_Set(&notFound, err,
                    "the module was looked for under its serial number %08X and the default "
                    "0x%08X for about %lu s and not found",
                    home.serialNumber, sDEFAULT_SERIAL, seconds);
    else
        aReason_Set(&notFound, err,
                    "the module was looked for under its serial number and the default 0x%08X "
                    "for about %lu s and not found",
                    sDEFAULT_SERIAL, seconds);
    return err;
}
