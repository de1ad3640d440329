// USB stream over the USB driver.
#include "unix_streamusb.h"

#include <stdio.h>
#include <stdlib.h>

// The check field is set on creation and zeroed before the record is freed, so a freed record or
// one of another stream type is refused with aErrParam.
static bool aVALIDUSBS(const aUSBStream* s)
{
    return s != NULL && s->check == aUSBSTREAMCHECK;
}

static aErr sUSBStreamGet(char* byte, void* ref)
{
    aUSBStream* s = (aUSBStream*)ref;
    if (!aVALIDUSBS(s))
        return aErrParam;
    return qcusb_get_from_device(s->device, byte);
}

static aErr sUSBStreamWrite(const char* data, size_t n, void* ref)
{
    aUSBStream* s = (aUSBStream*)ref;
    if (!aVALIDUSBS(s))
        return aErrParam;
    return qcusb_write_to_device(s->device, data, n);
}

static aErr sUSBStreamPut(const char* byte, void* ref)
{
    return sUSBStreamWrite(byte, 1, ref);
}

static aErr sUSBStreamDelete(void* ref)
{
    aUSBStream* s = (aUSBStream*)ref;
    if (!aVALIDUSBS(s))
        return aErrParam;
    // When closing the device fails, that error is returned and nothing is destroyed or freed, so
    // the record keeps its check value and its device.
    aErr err = qcusb_close_quillcore_device(s->device);
    if (err != aErrNone)
        return err;
    qcusb_destroy(&s->device);
    s->check = 0;
    free(s);
    return aErrNone;
}

// path NULL: any device with the serial.
static aErr sCreateUSB(u32 serial, const aUSBPortPath* path, aStream** stream, aReason* reason)
{
    if (!stream)
        return aReason_Set(reason, aErrParam, NULL);
    *stream = NULL;
    // Decided before anything else, so that a module behind its kernel driver never makes
    // the libusb context.
    const bool kernel = qcusb_is_kernel_driver_installed(serial);
    // A serial of 0 is refused only after the driver check has run for it.
    if (serial == 0)
        return aReason_Set(reason, aErrParam, NULL);
    aUSBStream* s = (aUSBStream*)calloc(1, sizeof(aUSBStream));
    if (!s)
        return aReason_Set(reason, aErrMemory, NULL);
    s->serial = serial;
    s->check = aUSBSTREAMCHECK;
    s->device = qcusb_create_usb(kernel ? QCUSB_MODE_KERNEL : QCUSB_MODE_LIBUSB);
    if (!s->device) {
        free(s);
        return aReason_Set(reason, aErrResource, NULL);
    }
    char text[9];
    // Eight uppercase hex digits with leading zeros, e.g. serial 0x1A2B3C gives "001A2B3C"; text
    // holds eight digits and the NUL.
    snprintf(text, sizeof(text), "%08X", serial);
    aErr err = path ? qcusb_open_quillcore_device_at(s->device, text, path, reason)
                    : qcusb_open_quillcore_device(s->device, text, reason);
    if (err != aErrNone) {
        qcusb_destroy(&s->device);
        free(s);
        return err;
    }
    aStream* st = aStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, s);
    // Undoes the open in reverse order, closing the device before destroying it, since no stream
    // will own the record.
    if (!st) {
        qcusb_close_quillcore_device(s->device);
        qcusb_destroy(&s->device);
        free(s);
        return aReason_Set(reason, aErrMemory, NULL);
    }
    *stream = st;
    return aErrNone;
}

aErr aStream_CreateUSB(u32 serial, aStream** stream, aReason* reason)
{
    return sCreateUSB(serial, NULL, stream, reason);
}

aErr aStream_CreateUSBAt(u32 serial, const aUSBPortPath* path, aStream** stream, aReason* reason)
{
    // Unlike aStream_CreateUSB, where no path means any device with the serial, a NULL path is
    // refused here, with *stream cleared first.
    if (!path) {
        if (stream)
            *stream = NULL;
        return aReason_Set(reason, aErrParam, NULL);
    }
    return sCreateUSB(serial, path, stream, reason);
}
