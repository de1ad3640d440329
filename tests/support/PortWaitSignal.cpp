// Preloaded into a program under test (LD_PRELOAD): each time it finds the network search's
// reply port held (a bind to it refused with EADDRINUSE), one byte goes into the FIFO that
// QC_PORT_WAIT_FIFO names, so the test acts once the program waits for the port. The bind
// itself is the real one.
#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

static const unsigned short kReplyPort = 9889;

extern "C" int bind(int fd, const struct sockaddr* address, socklen_t length)
{
    using Bind = int (*)(int, const struct sockaddr*, socklen_t);
    static Bind real = (Bind)dlsym(RTLD_NEXT, "bind");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int result = real(fd, address, length);
    const int error = errno;
    if (result != 0 && error == EADDRINUSE && address && address->sa_family == AF_INET &&
        length >= (socklen_t)sizeof(struct sockaddr_in) &&
        ntohs(((const struct sockaddr_in*)address)->sin_port) == kReplyPort) {
        const char* fifo = getenv("QC_PORT_WAIT_FIFO");
        int told = fifo ? open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        if (told >= 0) {
            if (write(told, "w", 1) != 1) {
                // A full FIFO has told the test already.
            }
            close(told);
        }
    }
    errno = error;
    return result;
}
