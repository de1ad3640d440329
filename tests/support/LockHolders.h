// Holders of the host's lock files, as the tests make them: waiting until a process holds the
// network search's lock, and a process of another user that takes a lock and never lets it go.
#ifndef QCTEST_LOCKHOLDERS_H
#define QCTEST_LOCKHOLDERS_H

#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unix_hostlock.h"

namespace qctest {

// The name of the network search's lock in this thread's network namespace.
inline std::string SearchLockName()
{
    return "quillcore-search-" + std::to_string((unsigned long long)aHostLock_Namespace());
}

// The lock file of the network search, made as the tool makes it; "" when no shared folder can
// hold it.
inline std::string SearchLockPath()
{
    aHostLock* lock = aHostLock_Open(SearchLockName().c_str(), true, nullptr);
    std::string path = lock ? aHostLock_Path(lock) : "";
    aHostLock_Close(&lock);
    return path;
}

// Waits until pid holds the network search's lock; false after timeoutMs.
inline bool WaitForSearchLockHolder(pid_t pid, int timeoutMs)
{
    aHostLock* lock = aHostLock_Open(SearchLockName().c_str(), true, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool held = false;
    while (lock && !(held = aHostLock_Holder(lock) == pid) &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    aHostLock_Close(&lock);
    return held;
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
