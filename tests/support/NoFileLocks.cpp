// Preloaded into a program under test (LD_PRELOAD): flock answers as on a file system that
// keeps no locks at all, such as NFS without its lock service.
#include <cerrno>

extern "C" int flock(int, int)
{
    errno = ENOLCK;
    return -1;
}
