// Preloaded into a program under test (LD_PRELOAD): libusb_open refuses every device as it
// does for a user without the udev rule that lets them open the modules.
#include <libusb.h>

extern "C" int libusb_open(libusb_device*, libusb_device_handle** handle)
{
    if (handle)
        *handle = nullptr;
    return LIBUSB_ERROR_ACCESS;
}
