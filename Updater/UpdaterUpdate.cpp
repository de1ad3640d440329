// The firmware update of a running module: the image is chosen and checked, the loader goes
// in and starts, the firmware blocks follow through the UPGRADE entity, the module reboots and
// the transfer is recorded in the device's store entry.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "AtomicFile.h"
#include "Log.h"
#include "Module.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "aDefs.h"
#include "aTime.h"
#include "path.h"
#include "unix_discovery.h"

#include <sys/stat.h>
#include <unistd.h>

using Velmoran::Quillcore::Module;
using Velmoran::Quillcore::SystemClass;

static const UpdaterDisplayInterface::Level INFO = UpdaterDisplayInterface::LEVEL_INFO;
static const UpdaterDisplayInterface::Level ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The search for a module whose link dropped after LOAD or during a block: 15 attempts, each
// trying its own link and the default serial number with a pause after each, 1 s an attempt.
static const unsigned int sSEARCH_ATTEMPTS = 15;
static const unsigned int sSEARCH_DELAY_MS = 500;
static const int sFIRMWARE_BLOCK_ATTEMPTS = 5;
// The lookup of the module to update (USB, then TCP/IP): a module just plugged in, or one
// whose answer was lost, is looked for again this often, this long apart, before the update
// fails.
static const unsigned int sLOOKUP_ATTEMPTS = 3;
static const unsigned int sLOOKUP_PAUSE_MS = 1000;

// A module that did not answer a read is no mismatch: the file is not blamed for it.
static bool sModuleAnswered(UpdaterDisplayInterface& display, unsigned int serial, const char* what,
                            aErr err)
{
    if (err == aErrNone)
        return true;
    display.message(ERROR, "Module %08X did not answer the read of its %s [%d, %s]", serial, what,
                    err, aError_GetErrorText(err));
    return false;
}

// Whether the module reached is the one asked for. The search may have found another device at
// the module's place (one that took its address after it restarted elsewhere, or a reply that
// named the module falsely): nothing is written to a device that answers under another serial
// number, -OVERRIDE or not.
enum class Identity { Same, Other, Silent };

static Identity _check_identity(UpdaterDisplayInterface& display, Module& module,
                                unsigned int serial, bool quiet)
{
    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    unsigned int deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (err != aErrNone) {
        if (!quiet)
            sModuleAnswered(display, serial, "serial number", err);
        return Identity::Silent;
    }
    if (deviceSerial == serial)
        return Identity::Same;
    if (quiet)
        return Identity::Other;
    linkSpec spec{};
    module.getLinkSpecifier(&spec);
    char where[64] = "on USB";
    if (spec.type == TCPIP) {
        const unsigned char* ip = (const unsigned char*)&spec.t.ip.ipAddress;
        snprintf(where, sizeof where, "at %d.%d.%d.%d:%u", ip[0], ip[1], ip[2], ip[3],
                 (unsigned)(spec.t.ip.ipPort & 0xFFFF));
    } else if (spec.type == SERIAL || spec.routerSerialNumber != 0) {
        snprintf(where, sizeof where, "reached as module %08X", serial);
    }
    display.message(ERROR, "The device %s answers under serial number %08X, not %08X: nothing "
                           "is written to it",
                    where, deviceSerial, serial);
    return Identity::Other;
}

// The image against the module it is for; false after the error lines. override skips the
// checks of the image (its serial number and model), never the module's identity.
static bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& image, Module& module,
                               unsigned int serial, bool override)
{
    const char* const failed = "Birdfile failed validation";
    if (!override &&
        (image.blockCount == 0 || (!image.hasSerialBlock && !image.ValidateSerialNumber(serial)))) {
        display.message(ERROR, "%s", failed);
        return false;
    }
    if (_check_identity(display, module, serial, false) != Identity::Same)
        return false;
    if (override)
        return true;
    SystemClass system;
    system.init(&module, 0);
    unsigned char model = 0;
    aErr err = system.getModel(&model);
    if (!sModuleAnswered(display, serial, "model", err))
        return false;
    const char* name = aDefs_GetModelName(model);
    if (!image.ValidateModel(name)) {
        display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)",
                        name, err);
        const std::string fileModel = image.GetModel();
        if (fileModel.empty())
            display.message(ERROR, "  the module is a %s (model %u); the file names no model", name,
                            (unsigned)model);
        else
            display.message(ERROR, "  the module is a %s (model %u); the file is for a %s", name,
                            (unsigned)model, fileModel.c_str());
        display.message(ERROR, "%s", failed);
        return false;
    }
    return true;
}

// One try of the loader: INIT, then each loader block's PREPARE and data; *number and *total
// count the blocks sent whole, *begun is set once INIT was answered. attempt > 0 shows the
// try's number.
static aErr sSendLoader(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                        const std::vector<BirdBlock>& blocks, int attempt, int* number, int* total,
                        bool* begun)
{
    *number = 1;
    *total = 0;
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, aError_GetErrorText(err));
        return err;
    }
    *begun = true;
    display.message(INFO, "Transferring loader to device");
    if (attempt > 0)
        display.message(INFO, "  Retry %d", attempt);
    int n = (int)blocks.size();
    display.display_progress(true);
    for (const BirdBlock& block : blocks) {
        display.message(INFO, "Transferring loader block %d of %d, %d bytes", *number, n,
                        (int)block.length);
        unsigned short blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // A silent PREPARE is tolerated: the block is sent anyway.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err,
                     aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err != aErrNone) {
            // A loader missing a piece, or holding one that arrived damaged, must not be
            // started: the module would run it and write the firmware with it.
            if (!entity.lastSumMismatch().empty())
                Log::log(0, "\n%s\n", entity.lastSumMismatch().c_str());
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err,
                     aError_GetErrorText(err));
            break;
        }
        *total += (int)block.length;
        *number += 1;
    }
    return err;
}

// The loader, then LOAD. A try that fails because the link was lost (the module left the bus,
// or its link failed) is not the module's answer: the module is found again and the whole
// loader goes once more from INIT, as a rerun sends it (a module whose link drops forgets a
// loader it was not told to start, and INIT begins a new one), within the bounds of a firmware
// block's tries. Through a router the router's link is the one to keep. reported is set when
// the failure got an error line of its own, linkLost when the link was lost for good before
// LOAD: the module still runs what it ran.
static aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module,
                             UpdaterEntity& entity, BirdFile& image, bool indirect, bool* reported,
                             bool* linkLost)
{
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BIRD_BLOCK_LOADER);
    int number = 1, total = 0;
    bool begun = false;
    aErr err = aErrNone;
    for (int attempt = 0;; attempt++) {
        err = sSendLoader(display, entity, blocks, attempt, &number, &total, &begun);
        if (err == aErrNone || indirect || module.isConnected())
            break;
        Log::log(DEBUG_Updater, "Link lost while the loader was sent [%d, %s].\n", err,
                 aError_GetErrorText(err));
        if (attempt + 1 == sFIRMWARE_BLOCK_ATTEMPTS) {
            *linkLost = true;
            break;
        }
        aErr found = entity.Reconnect(sSEARCH_ATTEMPTS, sSEARCH_DELAY_MS);
        if (found != aErrNone) {
            err = found;
            *linkLost = true;
            break;
        }
    }
    // No try got past INIT: nothing was transferred to count.
    if (!begun)
        return err;
    display.message(INFO, "Transferred %d blocks, %d total bytes", number - 1, total);
    display.display_progress(false);
    if (err == aErrNone) {
        display.message(INFO, "Starting Load on Device");
        err = entity.LoaderStart();
        if (err == aErrTimeout) {
            Log::log(DEBUG_Updater,
                     "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = aErrNone;
        }
        if (err != aErrNone) {
            display.message(ERROR, "Error starting loader [%d, %s]", err, aError_GetErrorText(err));
            *reported = true;
        }
    }
    return err;
}

// One firmware block, PREPARE then its data, tried up to sFIRMWARE_BLOCK_ATTEMPTS times while
// the module leaves the bus and is found again; number of n names it in the lines.
static aErr _transfer_firmware_block(UpdaterDisplayInterface& display, Module& module,
                                     UpdaterEntity& entity, const BirdBlock& block,
                                     unsigned int number, unsigned int n, bool indirect)
{
    aErr err = aErrNone;
    // Whether the try that ended the block failed in its data: a failure a retry absorbs is
    // not one.
    bool dataFailed = false;
    for (int attempt = 0; attempt < sFIRMWARE_BLOCK_ATTEMPTS; attempt++) {
        display.message(INFO, "Transferring firmware block %u of %u, %d bytes", number, n,
                        (int)block.length);
        if (attempt > 0)
            display.message(INFO, "  Retry %d", attempt);
        unsigned short blockSize = 0;
        err = entity.TransferPrepare(block.data, block.length, block.flags, blockSize);
        // Block size 0 lets no piece advance: the block is refused as by its PREPARE.
        if (err == aErrNone && blockSize == 0)
            err = aErrInvalidOption;
        bool prepared = err == aErrNone;
        if (!prepared) {
            Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err,
                     aError_GetErrorText(err));
        } else {
            err = entity.FirmwareTransfer(block.data, block.length, blockSize, display);
            if (err == aErrNone)
                break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err,
                     aError_GetErrorText(err));
        }
        dataFailed = prepared;
        // A try that failed because the module left the bus (or its USB device failed) is
        // not the module's answer: it is found again and the block goes once more from its
        // PREPARE. Through a router the router's link is the one to keep.
        if (!indirect && !module.isConnected()) {
            if (attempt + 1 == sFIRMWARE_BLOCK_ATTEMPTS)
                break;
            aErr found = entity.Reconnect(sSEARCH_ATTEMPTS, sSEARCH_DELAY_MS);
            if (found != aErrNone) {
                err = found;
                break;
            }
            continue;
        }
        // A PREPARE the module refused is not retried; one without a reply in its wait is
        // (the reply was lost or late, and the module waits in its loader, flash erased).
        if (!prepared && err != aErrTimeout)
            break;
    }
    if (err != aErrNone && dataFailed) {
        if (!entity.lastSumMismatch().empty())
            Log::log(0, "\n%s\n", entity.lastSumMismatch().c_str());
        Log::log(0, "NETWORK: Failed to transfer firmware\n");
    }
    return err;
}

// The firmware blocks through entity, bound to module, then the reboot.
static aErr sTransferFirmware(UpdaterDisplayInterface& display, Module& module,
                              UpdaterEntity& entity, BirdFile& image, bool indirect,
                              bool* linkStayedUp)
{
    if (linkStayedUp)
        *linkStayedUp = false;
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", image.path.c_str());
    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BIRD_BLOCK_FIRMWARE);
    unsigned int n = (unsigned int)blocks.size();
    unsigned int number = 1;
    int total = 0;
    aErr err = aErrNone;
    for (const BirdBlock& block : blocks) {
        err = _transfer_firmware_block(display, module, entity, block, number, n, indirect);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += (int)block.length;
        number += 1;
    }
    display.message(INFO, "Transferred %d blocks, %d total bytes", (int)(number - 1), total);
    if (err == aErrNone)
        err = entity.LoaderReboot(display, linkStayedUp);
    return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& image,
                        bool indirect, bool* linkStayedUp)
{
    UpdaterEntity entity;
    entity.init(&module, 0, true, indirect);
    return sTransferFirmware(display, module, entity, image, indirect, linkStayedUp);
}

// An image whose block stream ends inside a block lacks that block and all after it: written,
// it would leave the module with part of its firmware.
static BirdFile sWholeImage(BirdFile image, aReason* why)
{
    if (image.truncated) {
        Log::log(DEBUG_Updater, "Error: the birdfile ends inside a block.\n");
        image.IsWhole(why);
        throw std::runtime_error("Birdfile ends inside a block");
    }
    return image;
}

// The stored image of build, throwing as ReadBirdFile does; an image that is not there at all
// gets a reason that tells how to fetch it.
static BirdFile sStoredImage(UpdaterStoreItem& item, unsigned int build, aReason* why)
{
    const std::string name = std::to_string(build) + ".bird";
    try {
        return sWholeImage(item.ReadBirdFile(name.c_str(), why), why);
    } catch (const std::runtime_error&) {
        const std::string dir = BuildPath(item.path.c_str(), item.name.c_str(), nullptr);
        const std::string path = BuildPath(dir.c_str(), name.c_str(), nullptr);
        const int dirFd = item.folder ? item.folder->Descriptor() : AT_FDCWD;
        struct stat st;
        if (fstatat(dirFd, AtomicFile::NameAt(dirFd, path.c_str()), &st, 0) != 0 && errno == ENOENT)
            aReason_Set(why, aErrNotFound,
                        "Build %u is not in the store at %s: -G -d %s -b %u fetches it", build,
                        dir.c_str(), item.name.c_str(), build);
        throw;
    }
}

BirdFile Updater::load_bird(const char* action, std::string birdFile, unsigned int serial,
                            unsigned int build, bool download, aReason* why,
                            UpdaterStoreItem* entry)
{
    aReason_Clear(why);
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(*display, storeDir, "load_bird");
    if (!store)
        return BirdFile();
    if (!birdFile.empty()) {
        display->message(INFO, "%s from Birdfile: %s", action, birdFile.c_str());
        BirdFile image;
        image.path = birdFile;
        if (!image.Load(why))
            throw std::runtime_error("Failed to load bird data");
        return sWholeImage(std::move(image), why);
    }
    UpdaterStoreItem added;
    UpdaterStoreItem& item = entry ? *entry : added;
    if (!item.IsValid())
        item = store->AddDevice(serial);
    display->message(INFO, "%s firmware with build: %u", action, build);
    try {
        return sStoredImage(item, build, why);
    } catch (const std::runtime_error&) {
        if (!download)
            throw std::runtime_error("Error reading birdfile");
    }
    display->message(INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return sStoredImage(item, build, why);
}

// The build text of the server, as the download reads it; 0 with a log line when it holds no
// build number (none, a negative one or one beyond 32 bits, which cut down would name a build
// the server never gave).
static unsigned int sBuildFromText(const std::string& text)
{
    unsigned int number = 0;
    if (!_to_build_number(text, &number)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return number;
}

// What a direct lookup that ended with err found, from the reasons of its last tries; last is
// the transport of the try that ended it.
static void sLookupReason(aReason* why, aErr err, linkType last, const aReason& usb,
                          const aReason& tcpip)
{
    if (!why)
        return;
    if (err == aErrNotFound) {
        // A device of the family the search could not open may be the module.
        if (usb.text[0])
            *why = usb;
        else if (tcpip.code == aErrBusy && tcpip.text[0])
            aReason_Set(why, aErrBusy,
                        "no device under this serial number on USB, and the network search "
                        "could not be made: %s",
                        tcpip.text);
        else
            aReason_Set(why, aErrNotFound, "no device under this serial number on USB or TCP/IP");
        return;
    }
    const aReason& failed = last == USB ? usb : tcpip;
    const char* where = last == USB ? "USB" : "TCP/IP";
    const aErr code = failed.code != aErrNone ? failed.code : err;
    const char* said = failed.text[0] ? failed.text : aError_GetErrorText(code);
    if (code == aErrBusy)
        aReason_Set(why, code, "found on %s but another program holds it (%s)", where, said);
    else
        aReason_Set(why, code, "found on %s but could not connect: %s", where, said);
}

aErr _connect_direct(const std::function<aErr(linkType, aReason*)>& connect, unsigned int attempts,
                     unsigned int pauseMs, aReason* why)
{
    aErr err = aErrNotFound;
    aReason usb{}, tcpip{};
    linkType last = USB;
    for (unsigned int attempt = 1; attempt <= attempts; attempt++) {
        if (attempt > 1) {
            Log::log(DEBUG_Network2, "NETWORK: Module %s, searching again. Attempt: %u of %u\n",
                     err == aErrNotFound ? "not found" : "not connected", attempt, attempts);
            aTime_MSSleep(pauseMs);
        }
        aReason_Clear(&usb);
        aReason_Clear(&tcpip);
        last = USB;
        err = connect(USB, &usb);
        if (err == aErrNotFound) {
            last = TCPIP;
            err = connect(TCPIP, &tcpip);
        }
        // Cloned boards answer as they did however often they are asked. A module found but
        // not connected may be restarting, or have restarted at another address since the
        // search that found it (another run's, perhaps): the next try searches for itself.
        if (err == aErrNone || err == aErrDuplicate || err == aErrCancel)
            break;
        // The reply port stayed held through the search's whole wait: another try would wait
        // as long again.
        if (last == TCPIP && err == aErrNotFound && tcpip.code == aErrBusy)
            break;
        if (last == TCPIP && err != aErrNotFound)
            aDiscovery_SearchAfresh();
    }
    if (err == aErrNone)
        aReason_Clear(why);
    else
        sLookupReason(why, err, last, usb, tcpip);
    return err;
}

// The lookup of module under serial by _connect_direct; unique: as the only device under it.
// lockOnUsb, when given, is asked before each try on USB, and a false from it (after its error
// lines) ends the lookup with aErrCancel.
static aErr sConnectDirect(Module& module, unsigned int serial, bool unique, aReason* why,
                           const std::function<bool()>& lockOnUsb = {})
{
    return _connect_direct(
        [&module, serial, unique, &lockOnUsb](linkType type, aReason* tried) {
            if (type == USB && lockOnUsb && !lockOnUsb())
                return aReason_Set(tried, aErrCancel, NULL);
            aErr err = unique ? module.connectUnique(type, serial) : module.connect(type, serial);
            *tried = module.connectReason();
            return err;
        },
        sLOOKUP_ATTEMPTS, sLOOKUP_PAUSE_MS, why);
}

// The line that the server could not be asked and which stored build is used instead.
static void sWithoutServer(UpdaterDisplayInterface& display, const aReason* serverFailure,
                           const char* which, unsigned int build)
{
    if (serverFailure && serverFailure->code != aErrNone)
        display.message(ERROR,
                        "Could not ask the update server for the current build: %s; using the "
                        "latest %s, build %u",
                        serverFailure->text, which, build);
}

// Whether the image of build, the server's current one, is in the device's store entry; else
// *why says why not: the file's own failure, or that it is not there and which -G fetches it.
static bool sServerBuildStored(const UpdaterStore& store, UpdaterStoreItem& item,
                               unsigned int serial, unsigned int build, aReason* why)
{
    const std::string name = std::to_string(build) + ".bird";
    try {
        item.ReadBirdFile(name.c_str(), why);
        return true;
    } catch (const std::runtime_error&) {
    }
    char device[9];
    snprintf(device, sizeof device, "%08X", serial);
    const std::string dir = BuildPath(store.BasePath(), device, nullptr);
    // Looked for where the image was: in the folder the entry opened.
    const std::string file = item.folder ? name : BuildPath(dir.c_str(), name.c_str(), nullptr);
    struct stat st;
    if (!item.IsValid() || (fstatat(item.folder ? item.folder->Descriptor() : AT_FDCWD,
                                    file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
                            errno == ENOENT))
        aReason_Set(why, aErrNotFound,
                    "Build %u, the server's current build, is not in the store at %s: -G -d %s "
                    "-b %u fetches it",
                    build, dir.c_str(), device, build);
    return false;
}

unsigned int _choose_update_build(UpdaterDisplayInterface& display, const UpdaterStore& store,
                                  UpdaterStoreItem& item, unsigned int serial,
                                  unsigned int serverBuild, const aReason* serverFailure)
{
    unsigned int build = serverBuild;
    aReason unstored;
    aReason_Clear(&unstored);
    if (build != 0 && !sServerBuildStored(store, item, serial, build, &unstored)) {
        display.message(INFO, "New firmware is available.  Updater will proceed if "
                              "valid firmware is found locally.");
        build = 0;
    }
    if (build == 0) {
        build = (unsigned int)item.attributes.GetInt("LATEST_DOWNLOAD", 0);
        if (build != 0) {
            sWithoutServer(display, serverFailure, "download", build);
            display.message(INFO, "Updating with the Latest Download");
        }
    }
    if (build == 0) {
        build = (unsigned int)item.attributes.GetInt("LATEST_TRANSFER", 0);
        if (build != 0) {
            sWithoutServer(display, serverFailure, "transfer", build);
            display.message(INFO, "Updating with the Latest Transfer");
        }
    }
    if (build == 0) {
        display.message(ERROR, "Could not find valid build for this device.");
        if (serverFailure && serverFailure->code != aErrNone)
            display.message(ERROR, "  Could not ask the update server for the current build: %s",
                            serverFailure->text);
        else
            _display_reason(display, unstored);
    }
    return build;
}

// Why the serial number cannot be written into image, whose serial-number block names where:
// no place at all, or places that lie in none of its firmware blocks.
static aReason sUnpatchable(const BirdFile& image)
{
    aReason why;
    const char* path = image.path.c_str();
    if (image.serialOffset == 0 && image.descriptorOffset == 0)
        aReason_Set(&why, aErrParam,
                    "%s: its serial-number block names no place for the serial number", path);
    else if (image.serialOffset == 0 || image.descriptorOffset == 0)
        aReason_Set(&why, aErrRange,
                    "%s: its serial-number block places the serial number at 0x%08X, in none of "
                    "its firmware blocks",
                    path, image.serialOffset | image.descriptorOffset);
    else
        aReason_Set(&why, aErrRange,
                    "%s: its serial-number block places the serial number at 0x%08X and 0x%08X, "
                    "in none of its firmware blocks",
                    path, image.serialOffset, image.descriptorOffset);
    return why;
}

// load_bird's image, whole: false after "Failed to load bird file" and its reason. An image
// with nothing to write would end in a run that reports success, and one cut short would
// leave part of the firmware. An empty one (the store could not be made) has had its error
// line.
bool Updater::_load_whole_image(BirdFile& image, const char* action, const std::string& birdFile,
                                unsigned int serial, unsigned int build, bool download,
                                UpdaterStoreItem* entry)
{
    aReason why;
    aReason_Clear(&why);
    bool loaded = false;
    try {
        image = load_bird(action, birdFile, serial, build, download, &why, entry);
        loaded = !image.path.empty() && image.IsWhole(&why);
    } catch (const UpdaterStoreError& e) {
        why = e.reason;
    } catch (const std::runtime_error&) {
        // The reason, where there is one, is in why.
    }
    if (!loaded) {
        display->message(ERROR, "Failed to load bird file");
        _display_reason(*display, why);
    }
    return loaded;
}

// The image with its serial number written in when it carries a serial block; false after
// an error line.
bool Updater::_load_update_image(BirdFile& image, const std::string& birdFile, unsigned int serial,
                                 unsigned int build, UpdaterStoreItem& entry)
{
    if (!_load_whole_image(image, "Updating", birdFile, serial, build, false, &entry))
        return false;
    // LOAD would start a loader the module never received, and the firmware would go to
    // whatever it runs then; -OVERRIDE does not skip this.
    if (!image.HasLoader()) {
        display->message(ERROR, "Birdfile has no loader to send");
        return false;
    }
    if (image.hasSerialBlock) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!image.ReplaceSerialNumber(serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            display->message(ERROR, "Unable to modify serial number in bird");
            _display_reason(*display, sUnpatchable(image));
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    return true;
}

// Of cloned boards, which one is the module cannot be told: none is written.
static void sClonedBoards(UpdaterDisplayInterface& display, unsigned int serial)
{
    display.message(
        ERROR, "Several devices answer under serial number %08X: disconnect all but one", serial);
}

// The module address of serial on the network behind router; 0 after an error line.
unsigned char Updater::_find_network_address(unsigned int router, unsigned int serial)
{
    // The update holds the router's lock already.
    std::vector<DeviceInfo> devices =
        Discover_QCNetwork_Devices(router, (linkType)0, nullptr, nullptr, false);
    if (devices.empty()) {
        display->message(ERROR, "Unable to find modules on Network");
        return 0;
    }
    unsigned char found = 0;
    for (const DeviceInfo& device : devices)
        if (device.spec.serialNumber == serial)
            found = (unsigned char)device.moduleAddress;
    if (found == 0)
        display->message(ERROR,
                         "Module address required for indirect firmware update, could "
                         "not find serial number [0x%08X] on network",
                         serial);
    return found;
}

// Connects target directly, or through the router module when router is set. *fatal is set
// when the update ends here with its own error line; a plain error code lets the caller log it.
aErr Updater::_connect_update_target(Module& target, unsigned int serial, unsigned int router,
                                     bool* fatal, ModuleLock& usbLock)
{
    *fatal = false;
    aErr err = _disableEther(target, *display);
    if (err != aErrNone)
        return err;
    aReason why{};
    if (router == 0) {
        // Only the one device under the serial number: of cloned boards, which one is meant
        // cannot be told, and the image must not go into the wrong one.
        // On USB the module is within reach of every network namespace's runs, also while it
        // restarts into its loader: its port is locked before it is opened, on each try.
        err = sConnectDirect(target, serial, true, &why, [this, serial, &usbLock] {
            return _lock_on_usb(*display, serial, false, &lockWaitLeftMs, &usbLock);
        });
        if (err == aErrCancel) {
            *fatal = true;
        } else if (err == aErrDuplicate) {
            sClonedBoards(*display, serial);
            *fatal = true;
        } else if (err != aErrNone) {
            display->message(ERROR, "Failed to connect to module [%08X]", serial);
            _display_reason(*display, why);
        }
        return err;
    }
    if (target.getModuleAddress() == 0) {
        unsigned char found = _find_network_address(router, serial);
        if (found == 0) {
            *fatal = true;
            return aErrNotFound;
        }
        target.setModuleAddress(found);
    }
    // The router's own object goes on return; the target keeps its use of the shared link.
    std::unique_ptr<Module> linkModule(new Module(0, 0));
    err = _disableEther(*linkModule, *display);
    if (err != aErrNone)
        return err;
    err = sConnectDirect(*linkModule, router, false, &why);
    if (err != aErrNone) {
        display->message(ERROR, "Failed to connect to link module [%08X]", router);
        _display_reason(*display, why);
        *fatal = true;
        return err;
    }
    err = target.connectThroughLinkModule(linkModule.get());
    if (err != aErrNone) {
        display->message(ERROR, "Failed to connect to module [%08X]", serial);
        _display_reason(*display, target.connectReason());
    }
    return err;
}

// _connect_update_target, and once more with a search of this run's own when the device
// reached over TCP/IP answers under another serial number: found where the module was, by a
// search (another run's, perhaps) made before it restarted elsewhere and another device took
// its address.
aErr Updater::_reach_update_target(Module& target, unsigned int serial, unsigned int router,
                                   bool* fatal, ModuleLock& usbLock)
{
    aErr err = _connect_update_target(target, serial, router, fatal, usbLock);
    linkSpec spec{};
    if (err != aErrNone || router != 0 || target.getLinkSpecifier(&spec) != aErrNone ||
        spec.type != TCPIP || _check_identity(*display, target, serial, true) != Identity::Other)
        return err;
    Log::log(DEBUG_Network2,
             "NETWORK: The device found answers under another serial number, searching again\n");
    target.disconnect();
    aDiscovery_SearchAfresh();
    return _connect_update_target(target, serial, router, fatal, usbLock);
}

// *why, what a search after the link was lost found, as the line of a loader whose link was
// lost for good: when, and that search's result or that every try lost it.
static void sLoaderLinkLost(aReason* why, aErr err)
{
    if (why->text[0]) {
        const std::string found = why->text;
        aReason_Set(why, err, "the link to the module was lost while its loader was sent; %s",
                    found.c_str());
    } else {
        aReason_Set(why, err,
                    "the link to the module was lost while its loader was sent, in each of %d "
                    "tries",
                    sFIRMWARE_BLOCK_ATTEMPTS);
    }
}

// Loader, the search after LOAD, then the firmware blocks. err is the connection's result:
// a failure past the connection gets an error line unless a step reported it already.
aErr Updater::_run_update_transfer(Module& target, BirdFile& image, bool indirect, aErr err)
{
    // Past the connection, a failure would otherwise reach the log only.
    bool transferring = err == aErrNone;
    bool reported = false;
    // One entity for the whole update, its identity bound while the module is reached as
    // itself: every search of the update (LOAD's, the one after LOAD, one after a lost block)
    // looks for this module, never for another that answers under the default serial number.
    // Through a router nothing is searched for.
    UpdaterEntity entity;
    entity.init(&target, 0, true, indirect);
    if (err == aErrNone && !indirect)
        entity.bindIdentity();
    bool loaderLinkLost = false;
    if (err == aErrNone)
        err =
            _transfer_loader(*display, target, entity, image, indirect, &reported, &loaderLinkLost);

    if (err == aErrNone && !target.isConnected()) {
        // The module restarted into its loader and its link dropped (as on USB). One that
        // does not come back ends the update here, not after the firmware phase's own search.
        err = entity.Reconnect(sSEARCH_ATTEMPTS, sSEARCH_DELAY_MS);
    }

    bool stayedUp = false;
    if (err == aErrNone)
        err = sTransferFirmware(*display, target, entity, image, indirect, &stayedUp);
    // Every block is written and checked, so the module runs the image from its next start;
    // until then it runs the old firmware, and the operator must know to power-cycle it.
    if (err == aErrNone && stayedUp)
        display->message(ERROR, "Device did not restart after the update");

    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
        // Cloned boards where the module was looked for again: which one it is cannot be told.
        if (transferring && !reported && entity.clonedSerial() != 0) {
            sClonedBoards(*display, entity.clonedSerial());
            reported = true;
        }
        // A device under the default serial number the search left alone: another module, or
        // this one come back elsewhere, which the reason line says.
        const aReason& refusal = entity.defaultDeviceRefusal();
        if (transferring && !reported && refusal.code == aErrDuplicate) {
            display->message(ERROR, "Another device answers under the default serial number "
                                    "0xDEADDEAD: modules must be updated one at a time");
            reported = true;
        }
        if (transferring && !reported) {
            display->message(ERROR, "Firmware update failed [%d, %s]", err,
                             aError_GetErrorText(err));
            // Else a module that was looked for and not found, when the search ended it.
            const aReason& lost = entity.searchFailure();
            aReason why = refusal.code == aErrNone && lost.code == err ? lost : refusal;
            if (loaderLinkLost)
                sLoaderLinkLost(&why, err);
            _display_reason(*display, why);
            // Nothing was started or written: the module goes on as it was.
            if (loaderLinkLost)
                display->message(ERROR, "  the module still runs its old firmware; the update "
                                        "can simply be run again");
        }
    }
    return err;
}

// The record of a transfer of birdFile, or else of build.
static std::map<std::string, std::string> sTransferEntries(const std::string& birdFile,
                                                           unsigned int build)
{
    std::string transfer = birdFile.empty() ? std::to_string(build) + ".bird" : birdFile;
    return {{"LATEST_TRANSFER", transfer}, {"LAST_TRANSFER_DATE", KeyValueStore::TimeStamp()}};
}

// Before the module is reached: the device's entry (its folder made now when the device has
// none, never a ".settings" of the working directory) and its record lock, held from here to
// the record, with the record checked to be one the entry takes. Readers never take the lock
// (the file is replaced whole, so they see the old one or the new one), so holding it through
// the transfer keeps out only other writers of this device's entry: another update of the
// same module, which must not run at the same time anyway, fails before it connects, and a
// download's record waits its bound and fails naming the lock. In exchange, once the module
// is written its record cannot be refused the lock, not even by a run suspended (Ctrl-Z) in
// the middle of a record of its own. False after an error line with its reason.
static bool sPrepareRecord(UpdaterDisplayInterface& display, UpdaterStore& store,
                           UpdaterStoreItem& item, unsigned int serial,
                           const std::map<std::string, std::string>& entries, FileLock& lock,
                           unsigned int* lockWaitLeftMs)
{
    char name[9];
    snprintf(name, sizeof name, "%08X", serial);
    const std::string where = BuildPath(store.BasePath(), name, nullptr);
    try {
        // Only the folder: an update that ends before the module (an image for another model)
        // leaves no record behind.
        if (!item.IsValid())
            item = store.DeviceToRecord(serial);
    } catch (const UpdaterStoreError& e) {
        display.message(ERROR, "The update cannot be recorded in %s: the module is not written",
                        where.c_str());
        _display_reason(display, e.reason);
        return false;
    }
    aErr err = _within_lock_bound(item.attributes, lockWaitLeftMs, [&item, &entries, &lock]() {
        return item.attributes.PrepareRecord(entries, lock);
    });
    if (err == aErrNone)
        return true;
    display.message(ERROR, "The update cannot be recorded in %s: the module is not written",
                    where.c_str());
    _display_reason(display, item.attributes.Reason());
    return false;
}

// The record, under the lock sPrepareRecord holds, so another updater's save of the file
// meanwhile (a download's keys) is read again and kept. False after an error line when it
// cannot be saved: a following update or fingerprint would not know what the module runs.
static bool sRecordTransfer(UpdaterDisplayInterface& display, UpdaterStoreItem& item,
                            const std::map<std::string, std::string>& entries, FileLock& lock)
{
    aErr err = item.attributes.Record(entries, &lock);
    if (err == aErrNone)
        return true;
    display.message(ERROR, "Could not record the transfer in %s/%s", item.path.c_str(),
                    item.name.c_str());
    _display_reason(display, item.attributes.Reason());
    return false;
}

// The build an update writes when none is named: the server's current build, as
// _choose_update_build takes it from the store; 0 after an error line.
static unsigned int sBuildToWrite(UpdaterDisplayInterface& display, const std::string& serverUrl,
                                  UpdaterStore& store, UpdaterStoreItem& item, unsigned int serial)
{
    std::string buildText, versionText;
    aReason asked;
    aReason_Clear(&asked);
    UpdateServerRequest::QueryBuild(serial, buildText, versionText, serverUrl.c_str(), &asked);
    return _choose_update_build(display, store, item, serial, sBuildFromText(buildText), &asked);
}

bool Updater::Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                              unsigned char moduleAddress, unsigned int router, bool override)
{
    if (serial == 0) {
        display->message(ERROR, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(*display, storeDir, "Update_Firmware");
    if (!store)
        return false;
    UpdaterStoreItem item;
    try {
        store->FindDevice(serial, &item);
    } catch (const UpdaterStoreError& e) {
        // An entry this run may not use (another user's link): the update could not be
        // recorded.
        display->message(ERROR, "Could not use the store entry of device %08X", serial);
        _display_reason(*display, e.reason);
        return false;
    }
    double t0 = (double)aTime_GetMSTicks();

    if (birdFile.empty() && build == 0 &&
        (build = sBuildToWrite(*display, serverUrl, *store, item, serial)) == 0)
        return false;
    BirdFile image;
    // The entry found above: the image and the record go through the folder opened then.
    if (!_load_update_image(image, birdFile, serial, build, item))
        return false;
    // A run that cannot record what it writes must not write it.
    FileLock recordLock;
    if (!sPrepareRecord(*display, *store, item, serial, sTransferEntries(birdFile, build),
                        recordLock, &lockWaitLeftMs))
        return false;
    // One run per module on this host, through to the record; behind a router, the router's
    // link is the module's too, and the router serves one update after the other.
    ModuleLock moduleLock, routerLock, usbLock;
    if (!_lock_module(*display, serial, &lockWaitLeftMs, &moduleLock) ||
        (router != 0 && (!_lock_router(*display, router, serial, &lockWaitLeftMs, &routerLock) ||
                         !_lock_on_usb(*display, router, true, &lockWaitLeftMs, &usbLock))))
        return false;

    Module target(moduleAddress, 0);
    bool fatal = false;
    aErr err = _reach_update_target(target, serial, router, &fatal, usbLock);
    if (fatal || (err == aErrNone && !_validate_birdfile(*display, image, target, serial, override)))
        return false;
    if (_run_update_transfer(target, image, router != 0, err) != aErrNone)
        return false;

    if (!sRecordTransfer(*display, item, sTransferEntries(birdFile, build), recordLock))
        return false;
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    double t1 = (double)aTime_GetMSTicks();
    display->message(INFO, "Update time: %.4f sec", (t1 - t0) / 1000.0);
    return true;
}
