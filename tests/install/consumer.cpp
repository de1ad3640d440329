// Another program on the machine, built only from what cmake --install put in place. It calls
// into the USB driver and the sharing client, so a build that lacks the include folders or the
// libraries those need (libusb, ZeroMQ) fails to compile or link.
#include <cstdio>
#include <cstring>

#include <aError.h>
#include <aLink.h>
#include <aStream_ZeroMQClient.h>
#include <qcusb_driver.h>

int main()
{
    const char* text = aError_GetErrorText(aErrNotFound);
    std::printf("%s\n", text);
    // Without a place for the stream the client refuses at once, before any socket.
    aErr client = aStream_CreateClient(0x0100007F, 1, nullptr);
    bool installed = qcusb_is_kernel_driver_installed(0);
    std::printf("client %d, kernel driver %d\n", (int)client, (int)installed);
    return std::strcmp(text, "aErrNotFound") == 0 && client == aErrParam ? 0 : 1;
}
