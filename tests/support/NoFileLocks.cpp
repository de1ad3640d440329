// Preloaded into a program under test (LD_PRELOAD): flock answers as on a file system that
// keeps no locks at all, such as NFS without its lock service, for the files below the folder
// QC_NO_FILE_LOCKS_UNDER names (a store on such a file system); every other file locks as
// usual. Without the variable, no file locks.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <unistd.h>

static bool sWithoutLocks(int fd)
{
    const char* under = getenv("QC_NO_FILE_LOCKS_UNDER");
    if (!under || !under[0])
        return true;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0)
        return true;
    path[n] = '\0';
    return strncmp(path, under, strlen(under)) == 0;
}

extern "C" int flock(int fd, int operation)
{
    if (!sWithoutLocks(fd)) {
        using Flock = int (*)(int, int);
        static Flock real = (Flock)dlsym(RTLD_NEXT, "flock");
        if (real)
            return real(fd, operation);
    }
    errno = ENOLCK;
    return -1;
}
