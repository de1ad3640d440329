// Holders of the host's lock files, as the tests make them: the process that holds a flock as
// the system tells it, a process of another user that takes a lock and never lets it go, and
// the paths of the locks the tool takes in this network namespace.
#ifndef QCTEST_LOCKHOLDERS_H
#define QCTEST_LOCKHOLDERS_H

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unix_hostlock.h"

namespace qctest {

// The lock file of the network search in this thread's network namespace, made as the tool
// makes it; "" when no shared folder can hold it.
inline std::string SearchLockPath()
{
    const std::string name =
        "quillcore-search-" + std::to_string((unsigned long long)aHostLock_Namespace());
    aHostLock* lock = aHostLock_Open(name.c_str(), true, nullptr);
    std::string path = lock ? aHostLock_Path(lock) : "";
    aHostLock_Close(&lock);
    return path;
}

// The process that holds a flock on the file at path; 0 when none does.
inline pid_t LockHolder(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return 0;
    FILE* locks = fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    pid_t holder = 0;
    char line[256];
    while (holder == 0 && fgets(line, sizeof line, locks)) {
        int pid = 0;
        unsigned int major = 0, minor = 0;
        unsigned long long inode = 0;
        if (!strstr(line, "->") && strstr(line, "FLOCK") &&
            sscanf(line, "%*d: %*s %*s %*s %d %x:%x:%llu", &pid, &major, &minor, &inode) == 4 &&
            inode == (unsigned long long)st.st_ino && major == major(st.st_dev) &&
            minor == minor(st.st_dev))
            holder = pid;
    }
    fclose(locks);
    return holder;
}

// Waits until pid holds the lock file at path; false after timeoutMs.
inline bool WaitForHolder(const std::string& path, pid_t pid, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (LockHolder(path) != pid) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A process of user uid that takes the lock file at path and keeps it until the object goes, as
// another user may do with a file everybody can read.
class ForeignHold {
public:
    ForeignHold(const std::string& path, uid_t uid)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int fd = -1;
            if (setgid(uid) == 0 && setuid(uid) == 0)
                fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const char taken = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
            if (write(ready[1], &taken, 1) != 1 || !taken)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char taken = 0;
        held = pid_ > 0 && read(ready[0], &taken, 1) == 1 && taken == 1;
        close(ready[0]);
    }
    ~ForeignHold()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ForeignHold(const ForeignHold&) = delete;
    ForeignHold& operator=(const ForeignHold&) = delete;
    pid_t pid() const { return pid_; }
    bool held = false;

private:
    pid_t pid_ = -1;
};

}  // namespace qctest

#endif
