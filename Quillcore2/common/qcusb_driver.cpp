// USB driver: libusb and kernel-node variants of open, read, write and close.
#include "qcusb_driver.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>
#include <string>

#include "Quillcore-C.h"
#include "aDebug.h"

// Guards sNodeDir: one thread may change the directory while another builds a node path from it,
// so every read and write of the string happens under this lock.
static std::mutex sNodeDirMutex;
static std::string sNodeDir = "/dev";

// The driver's code for a libusb failure, as a reason gives it.
static aErr sLibusbCode(int code)
{
    // Maps a libusb error to the driver's code: access to aErrPermission, busy to aErrBusy, a
    // vanished or unknown device to aErrNotFound, and any code not listed, success included, to
    // aErrIO.
    switch (code) {
    case LIBUSB_ERROR_ACCESS: return aErrPermission;
    case LIBUSB_ERROR_BUSY: return aErrBusy;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND: return aErrNotFound;
    case LIBUSB_ERROR_TIMEOUT: return aErrTimeout;
    case LIBUSB_ERROR_NO_MEM: return aErrMemory;
    default: return aErrIO;
    }
}

void qcusb_libusb_reason(aReason* reason, const char* call, int code)
{
    // The reason reads "call: libusb's text for the code"; for example, a call of libusb_open with
    // LIBUSB_ERROR_ACCESS gives code aErrPermission and libusb's access-denied text.
    aReason_Set(reason, sLibusbCode(code), "%s: %s", call, libusb_strerror((libusb_error)code));
}

void qcusb_set_kernel_node_directory(const char* directory)
{
    std::lock_guard<std::mutex> lock(sNodeDirMutex);
    // A NULL directory restores "/dev".
    sNodeDir = directory ? directory : "/dev";
}

void qcusb_kernel_node_path(u32 serial, char* path, size_t size)
{
    std::lock_guard<std::mutex> lock(sNodeDirMutex);
    // The serial is written as eight upper-case hex digits, zero-padded: serial 0xAB in "/dev"
    // gives "/dev/quillcore.000000AB".
    snprintf(path, size, "%s/quillcore.%08X", sNodeDir.c_str(), serial);
}

static void sNodePathText(const char* serial, char* path, size_t size)
{
    std::lock_guard<std::mutex> lock(sNodeDirMutex);
    // The serial text is used as given, case included, so "1a2b3c4d" names a different node than
    // the u32 form of the same number would.
    snprintf(path, size, "%s/quillcore.%s", sNodeDir.c_str(), serial);
}

bool qcusb_is_kernel_driver_installed(u32 serial)
{
    char path[4096];
    qcusb_kernel_node_path(serial, path, sizeof(path));
    struct stat st;
    // Any existing entry that is not a directory counts, whatever its file type.
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

qcusbDevice* qcusb_create_usb(int mode)
{
    // libusb is started lazily, and only for a device that will use it; the kernel-node variant
    // never touches it.
    if (mode == QCUSB_MODE_LIBUSB && !Quillcore_libusb_context())
        Quillcore_libusb_init();
    qcusbDevice* d = new (std::nothrow) qcusbDevice();
    if (!d)
        return NULL;
    d->mode = mode;
    d->descriptor = -1;
    d->state = kUSBStateCreated;
    d->next = d->readBuffer;
    return d;
}

aErr qcusb_destroy(qcusbDevice** device)
{
    if (!device || !*device)
        return aErrParam;
    qcusbDevice* d = *device;
    if (d->mode == QCUSB_MODE_LIBUSB && d->handle)
        libusb_close(d->handle);
    delete d;
    *device = NULL;
    return aErrNone;
}

bool is_quillcore_device(libusb_device* device)
{
    struct libusb_device_descriptor desc;
    memset(&desc, 0, sizeof(desc));
    if (!device || libusb_get_device_descriptor(device, &desc) != LIBUSB_SUCCESS)
        return false;
    // Vendor must match and the product id must lie below the family's limit.
    return desc.idVendor == QCUSB_VENDOR_ID && desc.idProduct < QCUSB_PRODUCT_LIMIT;
}

// The last vendor interface of the first configuration that has both an IN and an OUT
// endpoint of bulk or interrupt type.
static bool find_usb_endpoints(qcusbDevice* d, libusb_device* device)
{
    struct libusb_config_descriptor* config = NULL;
    if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS || !config)
        return false;
    bool found = false;
    // No loop breaks, so each later matching alternate setting overwrites the fields set by an
    // earlier one.
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const struct libusb_interface* itf = &config->interface[i];
        for (int a = 0; a < itf->num_altsetting; a++) {
            const struct libusb_interface_descriptor* alt = &itf->altsetting[a];
            if (alt->bInterfaceClass != QCUSB_INTERFACE_CLASS
                || alt->bInterfaceSubClass != QCUSB_INTERFACE_SUBCLASS
                || alt->bInterfaceProtocol != QCUSB_INTERFACE_PROTOCOL)
                continue;
            int in = -1, out = -1;
            for (int e = 0; e < alt->bNumEndpoints; e++) {
                const struct libusb_endpoint_descriptor* ep = &alt->endpoint[e];
                // Bit 1 of the transfer type is set for bulk (2) and interrupt (3) and clear for
                // control (0) and isochronous (1).
                if (!(ep->bmAttributes & 0x2))
                    continue;   // control or isochronous
                // If several endpoints share a direction, the last one listed is kept.
                if (ep->bEndpointAddress & LIBUSB_ENDPOINT_IN)
                    in = e;
                else
                    out = e;
            }
            if (in < 0 || out < 0)
                continue;
            const struct libusb_endpoint_descriptor* ein = &alt->endpoint[in];
            const struct libusb_endpoint_descriptor* eout = &alt->endpoint[out];
            d->interface = alt->bInterfaceNumber;
            d->inEndpoint = ein->bEndpointAddress;
            d->outEndpoint = eout->bEndpointAddress;
            d->inType = ein->bmAttributes & 0x3;
            d->outType = eout->bmAttributes & 0x3;
            // Only the low 11 bits give the packet size; USB 2.0 uses the bits above them for
            // extra transactions per microframe.
            d->inMaxPacket = ein->wMaxPacketSize & 0x7FF;
            found = true;
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// True when the device's serial-number string names this serial. An unreadable string names
// nothing.
static bool sSerialMatches(libusb_device_handle* handle, u8 index, const char* serial)
{
    unsigned char text[QCUSB_SERIAL_STRING_MAX + 1];
    // Index 0 means the device offers no serial-number string.
    if (index == 0)
        return false;
    // At most QCUSB_SERIAL_STRING_MAX bytes are asked for, so text[n] below stays inside the array
    // for the terminator.
    int n = libusb_get_string_descriptor_ascii(handle, index, text, QCUSB_SERIAL_STRING_MAX);
    if (n <= 0)
        return false;
    text[n] = '\0';
    // The comparison ignores case, so a device reporting "1a2b3c4d" matches a request for
    // "1A2B3C4D".
    return strcasecmp((const char*)text, serial) == 0;
}

void qcusb_port_path(libusb_device* device, aUSBPortPath* path)
{
    memset(path, 0, sizeof(*path));
    if (!device)
        return;
    // libusb returns the number of port numbers written, or a negative error when the path does
    // not fit in aUSB_PORT_PATH_MAX entries.
    int n = libusb_get_port_numbers(device, path->ports, aUSB_PORT_PATH_MAX);
    if (n <= 0) {
        // Clears again so that nothing written before an error remains; a root hub (zero ports)
        // also ends here with count 0.
        memset(path, 0, sizeof(*path));
        return;
    }
    path->bus = libusb_get_bus_number(device);
    path->count = (u8)n;
}

bool qcusb_same_port_path(const aUSBPortPath* a, const aUSBPortPath* b)
{
    // Bounding a's count keeps memcmp inside ports, and b's count must equal it; count 0 never
    // matches, so two unread paths are never the same place.
    return a && b && a->count > 0 && a->count <= aUSB_PORT_PATH_MAX && a->count == b->count
        && a->bus == b->bus && memcmp(a->ports, b->ports, a->count) == 0;
}

static bool sAtPath(libusb_device* device, const aUSBPortPath* path)
{
    aUSBPortPath here;
    qcusb_port_path(device, &here);
    return qcusb_same_port_path(&here, path);
}

// path NULL: any device with the serial.
static aErr qcusb_open_quillcore_USBlib_device(qcusbDevice* d, const char* serial,
                                               const aUSBPortPath* path, aReason* reason)
{
    if (d->mode != QCUSB_MODE_LIBUSB)
        return aReason_Set(reason, aErrMode, NULL);
    if (d->state == 0)
        return aReason_Set(reason, aErrResource, NULL);
    libusb_context* ctx = Quillcore_libusb_context();
    if (!ctx)  // no device can be reached
        return aReason_Set(reason, aErrNotFound, "libusb could not start");
    libusb_device** list = NULL;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        qcusb_libusb_reason(reason, "libusb_get_device_list", (int)count);
        return aErrNotFound;
    }
    // A device of the family that cannot be opened may be the one asked for: its serial
    // number cannot be read. Its reason stands when no device matches.
    int openFailure = LIBUSB_SUCCESS;
    aErr err = aErrNotFound;
    // The reason is preset to not found, so an empty search still explains itself; a later match
    // clears or replaces it.
    aReason_Set(reason, aErrNotFound, NULL);
    for (ssize_t i = 0; i < count; i++) {
        libusb_device* device = list[i];
        // With a path, devices elsewhere are skipped before any are opened.
        if (!is_quillcore_device(device) || (path && !sAtPath(device, path)))
            continue;
        struct libusb_device_descriptor desc;
        libusb_get_device_descriptor(device, &desc);
        libusb_device_handle* handle = NULL;
        int opened = libusb_open(device, &handle);
        if (opened != LIBUSB_SUCCESS) {
            // Only the last failing open's code is kept; it is reported at the end only when no
            // device matched.
            openFailure = opened;
            continue;
        }
        if (!sSerialMatches(handle, desc.iSerialNumber, serial)) {
            libusb_close(handle);
            continue;
        }
        // The handle and state are set before the endpoint search, and the error branch below
        // undoes them.
        snprintf(d->serial, sizeof(d->serial), "%s", serial);
        d->handle = handle;
        d->state = kUSBStateOpened;
        if (!find_usb_endpoints(d, device)) {
            err = aReason_Set(reason, aErrConfiguration,
                              "the device has no vendor interface with IN and OUT endpoints");
        } else {
            int r = libusb_claim_interface(handle, d->interface);
            if (r == LIBUSB_SUCCESS) {
                d->state = kUSBStateReady;
                d->errorCount = 0;
                d->available = 0;
                d->next = d->readBuffer;
                err = aErrNone;
                aReason_Clear(reason);
            } else {
                // The returned code and the reason's code can differ: LIBUSB_ERROR_NO_DEVICE
                // returns aErrBusy while the reason, via sLibusbCode, says aErrNotFound.
                err = (r == LIBUSB_ERROR_BUSY || r == LIBUSB_ERROR_NO_DEVICE) ? aErrBusy
                    : r == LIBUSB_ERROR_ACCESS ? aErrPermission : aErrUnknown;
                qcusb_libusb_reason(reason, "libusb_claim_interface", r);
            }
        }
        if (err != aErrNone) {
            libusb_close(handle);
            d->handle = NULL;
            d->state = kUSBStateClosed;
            d->interface = d->inEndpoint = d->outEndpoint = 0;
        }
        // The first device whose serial matches ends the search whatever the outcome; a second
        // board with the same serial is not tried.
        break;
    }
    if (err == aErrNotFound && openFailure != LIBUSB_SUCCESS)
        qcusb_libusb_reason(reason, "libusb_open", openFailure);
    // Freeing the list also drops its device references; an open handle holds its own, so
    // d->handle stays usable.
    libusb_free_device_list(list, 1);
    return err;
}

static aErr qcusb_open_quillcore_kernel_device(qcusbDevice* d, const char* serial, aReason* reason)
{
    if (d->mode != QCUSB_MODE_KERNEL)
        return aReason_Set(reason, aErrMode, NULL);
    // The node name comes from the serial text alone, so this open cannot tell two boards that
    // share a serial apart.
    snprintf(d->serial, sizeof(d->serial), "%s", serial);
    char path[4096];
    sNodePathText(d->serial, path, sizeof(path));
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        // EBUSY maps to aErrBusy; every other open failure maps to aErrIO, with the path and errno
        // kept in the reason.
        return aReason_SetErrno(reason, e == EBUSY ? aErrBusy : aErrIO, path, e);
    }
    aReason_Clear(reason);
    d->descriptor = fd;
    d->available = 0;
    d->next = d->readBuffer;
    return aErrNone;
}

aErr qcusb_open_quillcore_device(qcusbDevice* device, const char* serial, aReason* reason)
{
    if (!device || !serial)
        return aReason_Set(reason, aErrParam, NULL);
    // Every mode other than libusb goes to the kernel variant, which rejects a mode it does not
    // know with aErrMode.
    return device->mode == QCUSB_MODE_LIBUSB
               ? qcusb_open_quillcore_USBlib_device(device, serial, NULL, reason)
               : qcusb_open_quillcore_kernel_device(device, serial, reason);
}

// True when libusb sees exactly one device of the family with that serial-number string, and
// it is at path.
static bool sOnlyDeviceAt(const char* serial, const aUSBPortPath* path)
{
    if (!Quillcore_libusb_context())
        Quillcore_libusb_init();
    libusb_context* ctx = Quillcore_libusb_context();
    libusb_device** list = NULL;
    ssize_t count = ctx ? libusb_get_device_list(ctx, &list) : -1;
    if (count < 0)
        return false;
    int matches = 0;
    bool there = false;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device* device = list[i];
        if (!is_quillcore_device(device))
            continue;
        struct libusb_device_descriptor desc;
        libusb_get_device_descriptor(device, &desc);
        libusb_device_handle* handle = NULL;
        // Devices that cannot be opened are not counted, because their serial string cannot be
        // read.
        if (libusb_open(device, &handle) != LIBUSB_SUCCESS)
            continue;
        if (sSerialMatches(handle, desc.iSerialNumber, serial)) {
            matches++;
            // Several matching devices make the result false even when one of them sits at path,
            // because matches must be exactly 1.
            there = there || sAtPath(device, path);
        }
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    return matches == 1 && there;
}

aErr qcusb_open_quillcore_device_at(qcusbDevice* device, const char* serial,
                                    const aUSBPortPath* path, aReason* reason)
{
    // The path must have been read (count 1 to aUSB_PORT_PATH_MAX); a zero path is refused rather
    // than read as any place.
    if (!device || !serial || !path || path->count == 0 || path->count > aUSB_PORT_PATH_MAX)
        return aReason_Set(reason, aErrParam, NULL);
    if (device->mode == QCUSB_MODE_LIBUSB)
        return qcusb_open_quillcore_USBlib_device(device, serial, path, reason);
    // The kernel node is named by serial only, so a port path can be honoured only when libusb
    // shows that serial on exactly one board and that board is at the path.
    if (device->mode == QCUSB_MODE_KERNEL && !sOnlyDeviceAt(serial, path))
        return aReason_Set(reason, aErrNotFound, NULL);
    return qcusb_open_quillcore_kernel_device(device, serial, reason);
}

// Short runs of I/O errors read as silence; the fifth in a row fails the device for good.
static aErr _handleErrorTolerance(qcusbDevice* d, aErr err)
{
    if (err != aErrIO) {
        // Every byte served passes here: store only when there is a count to clear, since a
        // sequentially consistent store is a full barrier.
        if (d->errorCount.load(std::memory_order_relaxed) != 0)
            d->errorCount = 0;
        return err;
    }
    // The compare-and-swap loop lets a reader and a writer that fail at the same moment each add
    // their own error.
    u8 before = d->errorCount.load();
    u8 after;
    do {
        after = before == 0xFF ? 0xFF : (u8)(before + 1);   // saturates, never wraps to 0
    } while (!d->errorCount.compare_exchange_weak(before, after));
    // before counts the errors already in the run: with a bound of 4, errors one to four return
    // aErrNone and the fifth fails the device.
    if (before < QCUSB_TOLERATED_ERRORS)
        return aErrNone;
    // Once failed, the state stays off Ready, so each later call feeds aErrIO back in; the
    // saturated count stays above the bound, and every call returns aErrIO.
    d->state = kUSBStateFailed;
    return aErrIO;
}

static aErr sStateError(int state)
{
    switch (state) {
    case kUSBStateClosed:
        // A closed device reports a lost connection; a created or opened one reports not ready,
        // which also clears the error count.
        return aErrConnection;
    case kUSBStateCreated:
    case kUSBStateOpened:
        return aErrNotReady;
    default:
        // Any other state, a failed one included, reads as an I/O error and counts towards the
        // tolerance.
        return aErrIO;
    }
}

static int sTransfer(libusb_device_handle* h, u8 endpoint, u8 type, u8* data, int length,
                     int* transferred, unsigned timeout)
{
    *transferred = 0;
    // The transfer kind follows the endpoint's descriptor type; *transferred is zeroed first, so
    // an early failure reads as nothing moved.
    return type == LIBUSB_TRANSFER_TYPE_INTERRUPT
        ? libusb_interrupt_transfer(h, endpoint, data, length, transferred, timeout)
        : libusb_bulk_transfer(h, endpoint, data, length, transferred, timeout);
}

static aErr qcusb_write_to_USBlib_device(qcusbDevice* d, const char* data, size_t n)
{
    if (d->mode != QCUSB_MODE_LIBUSB)
        return aErrMode;
    int state = d->state.load();
    if (state != kUSBStateReady) {
        aTRACE(aDEBUG_USB, "libusb WRITE error dev state: %d\n", state);
        return _handleErrorTolerance(d, sStateError(state));
    }

    aErr err = aErrNone;
    size_t sent = 0;
    // Each pass sends at most one chunk, so a buffer longer than QCUSB_WRITE_PASSES chunks cannot
    // all go in one call and ends as aErrWrite.
    for (int pass = 0; pass < QCUSB_WRITE_PASSES && sent < n; pass++) {
        // The transfer calls take a writable buffer, so each chunk is copied rather than passing
        // the caller's const data.
        u8 chunk[QCUSB_WRITE_CHUNK] = {0};
        int length = (int)(n - sent < QCUSB_WRITE_CHUNK ? n - sent : QCUSB_WRITE_CHUNK);
        memcpy(chunk, data + sent, (size_t)length);
        int done = 0;
        int r = sTransfer(d->handle, d->outEndpoint, d->outType, chunk, length, &done,
                          QCUSB_WRITE_TIMEOUT_MS);
        if (r == LIBUSB_SUCCESS) {
            // On success the whole chunk counts as sent, not the reported done.
            sent += (size_t)length;
        } else if (r == LIBUSB_ERROR_PIPE) {
            // After a stall the halt is cleared; a clearing that fails marks the write as an I/O
            // error, but later passes still run.
            int cleared = libusb_clear_halt(d->handle, d->outEndpoint);
            if (cleared != LIBUSB_SUCCESS) {
                aTRACE(aDEBUG_USB, "libusb WRITE error clearing halt: %d\n", cleared);
                err = aErrIO;
            }
            // Packets before the stall were taken; the rest of the chunk goes on the next pass.
            if (done > 0 && done <= length)
                sent += (size_t)done;
        } else {
            // Bytes the device took stay taken: send only the rest once more.
            if (done < 0 || done > length)
                done = 0;
            // Every byte went although the call reported an error, so the chunk counts as sent
            // without a retry.
            if (done == length) {
                sent += (size_t)length;
                continue;
            }
            int more = 0;
            r = sTransfer(d->handle, d->outEndpoint, d->outType, chunk + done, length - done,
                          &more, QCUSB_WRITE_TIMEOUT_MS);
            if (r == LIBUSB_SUCCESS) {
                sent += (size_t)length;
            } else {
                aTRACE(aDEBUG_USB, "libusb WRITE error bulk transfer: %d\n", r);
                if (more < 0 || more > length - done)
                    more = 0;
                // Only bytes that both attempts moved are counted: for a 64-byte chunk with done
                // 20 and more 10, sent grows by 30.
                sent += (size_t)(done + more);
                err = aErrIO;
            }
        }
    }
    if (sent < n) {
        // Failed transfers count towards the device's failure (an unplugged device must fail
        // even while sync requests keep being written), but bytes that did not go are never
        // reported as sent.
        if (err == aErrIO && _handleErrorTolerance(d, aErrIO) == aErrIO)
            return aErrIO;
        // A short write with no I/O error, such as passes used up on cleared stalls, ends the
        // error run.
        if (err != aErrIO)
            d->errorCount = 0;
        return aErrWrite;
    }
    // Everything went out, but an error on some pass, such as a failed halt clear, still counts
    // towards the tolerance.
    return _handleErrorTolerance(d, err);
}

static aErr qcusb_get_from_USBlib_device(qcusbDevice* d, char* byte)
{
    if (d->mode != QCUSB_MODE_LIBUSB)
        return aErrMode;
    aErr err = aErrNone;
    if (d->available == 0) {
        int state = d->state.load();
        if (state != kUSBStateReady) {
            aTRACE(aDEBUG_USB, "libusb READ error dev state: %d\n", state);
            err = sStateError(state);
        } else {
            // A whole number of packets: a burst can never bring a packet the buffer has no
            // room for (an overflow loses the transfer).
            int mps = d->inMaxPacket ? d->inMaxPacket : 64;
            // Example: a 1000-byte buffer and 64-byte packets give 1000 - 40 = 960, fifteen whole
            // packets.
            int length = QCUSB_READ_BUFFER - QCUSB_READ_BUFFER % mps;
            if (length == 0)
                length = mps;   // one large packet
            // The packet size comes from the device's descriptor: never ask for more than
            // the buffer holds, whatever it claims.
            if (length > (int)sizeof(d->readBuffer))
                length = (int)sizeof(d->readBuffer);
            int got = 0;
            int r = sTransfer(d->handle, d->inEndpoint, d->inType, d->readBuffer, length, &got,
                              QCUSB_READ_TIMEOUT_MS);
            if (got < 0 || got > length)
                got = 0;
            // A timeout that still brought bytes delivers them as data.
            if (r == LIBUSB_SUCCESS || (r == LIBUSB_ERROR_TIMEOUT && got > 0)) {
                d->available = (u32)got;
                d->next = d->readBuffer;
            } else if (r == LIBUSB_ERROR_PIPE) {
                // The result of clearing the halt is not checked; the stall reads as silence for
                // this call.
                libusb_clear_halt(d->handle, d->inEndpoint);
                err = aErrNotReady;
            } else if (r == LIBUSB_ERROR_TIMEOUT) {
                err = aErrNotReady;
            } else {
                aTRACE(aDEBUG_USB, "libusb READ error bulk transfer: %d\n", r);
                err = aErrIO;
            }
        }
    }
    bool served = false;
    if (err == aErrNone && d->available > 0) {
        *byte = (char)*d->next++;
        d->available--;
        served = true;
    }
    // Every outcome, success and not-ready included, goes through the tolerance, so one served
    // byte ends an error run.
    err = _handleErrorTolerance(d, err);
    // A transfer that succeeded with zero bytes serves nothing and reads as not ready.
    if (err == aErrNone && !served)
        err = aErrNotReady;
    return err;
}

static aErr qcusb_write_to_kernel_device(qcusbDevice* d, const char* data, size_t n)
{
    if (d->mode != QCUSB_MODE_KERNEL || d->descriptor < 0)
        return aErrMode;
    size_t done = 0;
    // The number of write calls is bounded: an interrupted call or a zero-byte write uses up an
    // iteration, and bytes still unwritten at the end give aErrIO.
    for (int i = 0; i < QCUSB_KERNEL_WRITES && done < n; i++) {
        ssize_t w = write(d->descriptor, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return aErrIO;
        }
        done += (size_t)w;
    }
    return done < n ? aErrIO : aErrNone;
}

static aErr qcusb_get_from_kernel_device(qcusbDevice* d, char* byte)
{
    if (d->mode != QCUSB_MODE_KERNEL || d->descriptor < 0)
        return aErrMode;
    // The node hands over what it has queued in one read, so bytes are taken in blocks and
    // served from the read buffer: one system call per block instead of per byte.
    if (d->available == 0) {
        // Each read takes what the node returns, up to the buffer size, and the bytes are then
        // served from the buffer one per call.
        ssize_t r = read(d->descriptor, d->readBuffer, sizeof(d->readBuffer));
        if (r == 0)
            return aErrNotReady;
        // EFAULT, EAGAIN and EINTR read as silence; any other failure is an I/O error.
        if (r < 0)
            return (errno == EFAULT || errno == EAGAIN || errno == EINTR) ? aErrNotReady : aErrIO;
        d->available = (u32)r;
        d->next = d->readBuffer;
    }
    *byte = (char)*d->next++;
    d->available--;
    return aErrNone;
}

aErr qcusb_write_to_device(qcusbDevice* device, const char* data, size_t n)
{
    // A NULL buffer is allowed only with a length of zero.
    if (!device || (!data && n))
        return aErrParam;
    return device->mode == QCUSB_MODE_LIBUSB ? qcusb_write_to_USBlib_device(device, data, n)
                                             : qcusb_write_to_kernel_device(device, data, n);
}

aErr qcusb_get_from_device(qcusbDevice* device, char* byte)
{
    if (!device || !byte)
        return aErrParam;
    return device->mode == QCUSB_MODE_LIBUSB ? qcusb_get_from_USBlib_device(device, byte)
                                             : qcusb_get_from_kernel_device(device, byte);
}

static aErr qcusb_close_quillcore_USBlib_device(qcusbDevice* d)
{
    // A device without a handle, one already closed for example, returns aErrMode.
    if (d->mode != QCUSB_MODE_LIBUSB || !d->handle)
        return aErrMode;
    // The claimed interface is released before the handle closes.
    libusb_release_interface(d->handle, d->interface);
    libusb_close(d->handle);
    d->handle = NULL;
    d->state = kUSBStateClosed;
    d->interface = d->inEndpoint = d->outEndpoint = 0;
    return aErrNone;
}

static aErr qcusb_close_quillcore_kernel_device(qcusbDevice* d)
{
    if (d->mode != QCUSB_MODE_KERNEL)
        return aErrMode;
    // A descriptor already closed makes a second close succeed without doing anything.
    if (d->descriptor < 0)
        return aErrNone;
    // When close fails, the descriptor and state are left as they were and the result is
    // aErrCancel.
    if (close(d->descriptor) != 0)
        return aErrCancel;
    d->descriptor = -1;
    d->state = kUSBStateClosed;
    return aErrNone;
}

aErr qcusb_close_quillcore_device(qcusbDevice* device)
{
    if (!device)
        return aErrParam;
    return device->mode == QCUSB_MODE_LIBUSB ? qcusb_close_quillcore_USBlib_device(device)
                                             : qcusb_close_quillcore_kernel_device(device);
}
