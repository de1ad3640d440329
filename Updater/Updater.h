// The updater's one working object: the server URL, the store directory and the display that
// every operation of the command line uses, and the helpers those operations share.
#ifndef _Updater_H_
#define _Updater_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "UpdaterDisplayInterface.h"
#include "aError.h"
#include "discover.h"
#include "unix_hostlock.h"

class UpdaterStore;
class UpdaterStoreItem;
class KeyValueStore;

namespace Velmoran {
namespace Quillcore {
class Module;
}
}  // namespace Velmoran

// A device found by discovery. A new record is all zero with an empty model name.
struct DeviceInfo {
    linkSpec spec;               // full copy of the specifier the device was found with
    unsigned short moduleAddress; // address on the module network behind a router, else 0
    unsigned int build;          // firmware build number, 0 when unknown
    unsigned char major;
    unsigned char minor;
    unsigned int patch;
    std::string modelName;
    int error;                   // aErr of the connection or of a query, 0 when all was read

    DeviceInfo();
};

// A chip identity: the four ISP device-id words of an NXP LPC chip, or system option 39 of a
// running i.MX loader (subindex 3 - k in word k). lpcEcho is the echo state an LPC probe left
// the chip in: the recovery goes on with the chip the probe synchronised, in that state,
// without a new sync.
struct Fingerprint {
    unsigned int word[4];
    bool lpcEcho = true;
};

// One module's lock on this host, let go when the object goes.
struct ModuleLockClose {
    void operator()(aHostLock* lock) const { aHostLock_Close(&lock); }
};
typedef std::unique_ptr<aHostLock, ModuleLockClose> ModuleLock;

// Why a chip fingerprint could not be read, a line each where it says something: what the
// LPC probe found on the port, what the i.MX road found, and what to check.
struct FingerprintFailure {
    aReason lpc;
    aReason imx;
    aReason check;
};

class Updater {
public:
    // Copies both texts; the display is not owned and must outlive the object.
    Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Writes a stored (or named) image into a running module; true when it was written and
    // the module rebooted into it.
    bool Update_Firmware(unsigned int serial, unsigned int build, std::string birdFile,
                         unsigned char moduleAddress, unsigned int router, bool override);
    // The image to write: birdFile when named, else the build from the device's store entry
    // (downloaded first when download is set and it is missing). Throws std::runtime_error
    // when no image can be loaded; *why, when given, then says why (the file's own failure,
    // or that the build is not in the store and how to fetch it). entry, when given, is the
    // device's store entry the caller found (made here when empty, and given back): the image
    // is read through the folder the caller's run opened, not one found anew.
    BirdFile load_bird(const char* action, std::string birdFile, unsigned int serial,
                       unsigned int build, bool download, aReason* why = nullptr,
                       UpdaterStoreItem* entry = nullptr);

    // Fetches one image from the update server into the device's store directory and records
    // it as the latest download. build is decimal text, empty or "0" for the server's current
    // build; override skips the check that the server lists it. Returns the build stored, 0 on
    // failure (with an error line).
    unsigned int Download_Firmware(unsigned int serial, std::string build, bool override,
                                   bool noCal);
    // The builds the server lists for the device (build text -> version text); empty on
    // failure, with an error line and its reason. *failed, when given, tells a query that
    // failed from a list the server answered empty.
    std::map<std::string, std::string> Get_BuildList(unsigned int serial, bool* failed = nullptr);
    // Every visible entry of the device's store directory, keyed by its name up to ".bird",
    // with the version of the images that carry one. *failed, when given, tells a store that
    // could not be read (after an error line) from one without builds.
    std::map<std::string, std::string> Get_BuildListLocal(unsigned int serial,
                                                          bool* failed = nullptr);

    // Devices reached directly over one transport, or over USB then TCP/IP for 0, with the
    // version and build each one runs, each queried under its module's lock on this host: a
    // device another run keeps for longer than a short wait is listed with error aErrBusy, and
    // one whose reads failed twice with their error. They are asked several at a time, all of
    // them within one bound (30 s): one not asked by then is listed with error aErrCancel.
    // why, when given, gets the USB search's reason for a device of the family it could not
    // open, or the reason no TCP/IP search could be made (its text empty when there was none).
    std::vector<DeviceInfo> Discover_Devices(linkType transport, aReason* why = nullptr);
    // The modules on the module network behind the router module with serial number router;
    // transport 0 lets the router be looked for on USB, then TCP/IP. *failed, when given, tells
    // a router that was found and could not be connected or made to route to this host (after
    // its error line and reason) from a network without modules; *found, when given, whether
    // any device answered under router at all. The router is probed under its lock on this
    // host, unless lockRouter is false (the caller holds it): a router another run keeps is
    // listed alone, with error aErrBusy. The addresses are probed within the same bound as the
    // devices of Discover_Devices; *unasked, when given, is the first address not probed when
    // it ran out, else 0.
    std::vector<DeviceInfo> Discover_QCNetwork_Devices(unsigned int router, linkType transport,
                                                       bool* failed = nullptr,
                                                       bool* found = nullptr,
                                                       bool lockRouter = true,
                                                       unsigned int* unasked = nullptr);

    // Reads the chip fingerprint over serialPort (a serial device or "USB"); true when all
    // four words were read. Sets chipType. why, when given, says why it failed: the system's
    // or a device library's reason (a serial port that cannot be opened, hidapi's for the
    // i.MX boot ROM on USB), or what did not answer where and for how long, and what to check.
    // A serial port that cannot be opened ends the probe there: no boot ROM answers on it.
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort,
                         unsigned int serialNumber, std::string birdFile, unsigned int baudRate,
                         bool reset, FingerprintFailure* why = nullptr);
    // The image the server assigns to a fingerprint, into the store; the build, 0 on failure.
    unsigned int Download_Firmware(Fingerprint fingerprint, std::string build, bool override);
    // Rewrites the firmware of a module that cannot run it, through its chip's boot ROM.
    bool Recover_Firmware(std::string serialPort, unsigned int build, unsigned int baudRate,
                          unsigned int serialNumber, std::string birdFile, bool override);

    // All the questions of -D to the devices it found (or the probes of the addresses behind a
    // router) end this long after they begin, however many devices a network names.
    static constexpr unsigned int ASK_BOUND_MS = 30000;

    std::string serverUrl;
    std::string storeDir;
    UpdaterDisplayInterface* display;
    unsigned char chipType;  // 2 NXP LPC, 1 i.MX; set by Get_Fingerprint only
    // What is left of the bound on the run's waits for store locks, all of them together.
    unsigned int lockWaitLeftMs;

private:
    bool _load_whole_image(BirdFile& image, const char* action, const std::string& birdFile,
                           unsigned int serial, unsigned int build, bool download,
                           UpdaterStoreItem* entry = nullptr);
    bool _load_update_image(BirdFile& image, const std::string& birdFile, unsigned int serial,
                            unsigned int build, UpdaterStoreItem& entry);
    unsigned char _find_network_address(unsigned int router, unsigned int serial);
    aErr _connect_update_target(Velmoran::Quillcore::Module& target, unsigned int serial,
                                unsigned int router, bool* fatal, ModuleLock& usbLock);
    aErr _reach_update_target(Velmoran::Quillcore::Module& target, unsigned int serial,
                              unsigned int router, bool* fatal, ModuleLock& usbLock);
    aErr _run_update_transfer(Velmoran::Quillcore::Module& target, BirdFile& image,
                              bool indirect, aErr err);
};

// The reason line under an error line: why indented by two spaces; nothing when why is empty.
void _display_reason(UpdaterDisplayInterface& display, const aReason& why);
// The reason lines under a failed fingerprint's error line, in the order of the probe.
void _display_fingerprint_failure(UpdaterDisplayInterface& display, const FingerprintFailure& why);

// A store on storeDir, or null after the error line "Failed to Create UpdaterStore in: <caller>
// - Exception: <text>" when it cannot be made.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDir,
                                                  const char* caller);

// Runs step, a change of the store entry whose attributes are given that waits for their lock
// within attributes.lockWaitMs, with *leftMs as that bound, then takes the time the step took
// from *leftMs: every wait of a run for a lock stays within one bound, all of them together.
// step's result.
aErr _within_lock_bound(KeyValueStore& attributes, unsigned int* leftMs,
                        const std::function<aErr()>& step);


// Takes the lock of module serial on this host, so that no other run uses the module
// meanwhile, waiting at most *waitLeftMs (which loses what was waited). False after an error
// line when another run keeps it ("Another run on this host (pid 1234) is using module
// 40F5849A", the pid where the system tells it) or the system refuses the lock.
bool _lock_module(UpdaterDisplayInterface& display, unsigned int serial, unsigned int* waitLeftMs,
                  ModuleLock* lock);
// Takes the lock of router, through which this run updates module: waits as long as its
// holder runs (a router serves one update at a time, each in its turn), after a line saying
// whom it waits for; a holder stopped (or out of sight) is waited for within *waitLeftMs. False
// after an error line naming the router as used by another run.
bool _lock_router(UpdaterDisplayInterface& display, unsigned int router, unsigned int module,
                  unsigned int* waitLeftMs, ModuleLock* lock);
// Where the device under serial is on USB, which every network namespace of the host reaches:
// the lock of its USB port too, waited for as _lock_module waits (as _lock_router waits when
// router). True, with nothing locked, when no device answers under serial on USB, and when
// *lock holds a lock already.
bool _lock_on_usb(UpdaterDisplayInterface& display, unsigned int serial, bool router,
                  unsigned int* waitLeftMs, ModuleLock* lock);

// Turns link sharing off for a module that is not yet connected (enabled 0, fallback 0,
// local only), so it runs on a plain USB or TCP link. Its error code, after the error line
// "Failed to SET network configuration".
aErr _disableEther(Velmoran::Quillcore::Module& module, UpdaterDisplayInterface& display);

// Sends the firmware blocks of image through the module's UPGRADE entity; indirect when the
// module is reached through a router module. Shared by the update and the recovery.
// linkStayedUp, when given, tells whether the module's link stayed up through the whole wait
// after the reboot (the module still runs what it ran before).
aErr _transfer_firmware(UpdaterDisplayInterface& display, Velmoran::Quillcore::Module& module,
                        BirdFile& image, bool indirect, bool* linkStayedUp = nullptr);

// The build an update of device serial writes when none is named: serverBuild when its image
// is in the device's store entry (item, of store), else the entry's latest download, else its
// latest transfer; 0 after an error line when there is none, with a reason line: why
// serverBuild's image was not taken (not in the store, and which -G fetches it). LATEST_TRANSFER
// is read only when LATEST_DOWNLOAD gives no build (a read adds the key when it is missing, and
// the entry is saved later). serverFailure, when given with a code, is why the server could not
// be asked: the error lines then say so, with the stored build used instead, or under the line
// that there is none.
unsigned int _choose_update_build(UpdaterDisplayInterface& display, const UpdaterStore& store,
                                  UpdaterStoreItem& item, unsigned int serial,
                                  unsigned int serverBuild, const aReason* serverFailure = nullptr);

// Decimal text as std::stoul reads it; false when it holds no number, a negative one or one
// beyond 32 bits (a build the server never gave, once cut down to 32 bits).
bool _to_build_number(const std::string& text, unsigned int* number);

// The local build list of a device's store entries, in the order listed: each keyed by its
// name up to the first ".bird", with the version of the image it holds ("" when none, or when
// an update would refuse it). Of the entries with one key the image itself, "<key>.bird",
// counts, else the first listed.
std::map<std::string, std::string> _local_build_list(const std::vector<UpdaterStoreItem>& items);

// A direct connection: connect(USB) first, connect(TCPIP) only when USB does not find the
// module; when neither finds it, both again after pauseMs, up to attempts times in all. The
// last call's code. Each call fills its reason with why its try failed (the module's
// connectReason); why, when given, then says what the lookup found, for the line under its
// error line: "no device under this serial number on USB or TCP/IP" (or, when nothing was
// found, the USB search's own reason: a device of the family it could not open), "found on
// USB but another program holds it (<the reason>)", "found on USB (or TCP/IP) but could not
// connect: <the reason>"; cleared when it connected.
aErr _connect_direct(const std::function<aErr(linkType, aReason*)>& connect, unsigned int attempts,
                     unsigned int pauseMs, aReason* why = nullptr);

#endif
