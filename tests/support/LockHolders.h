// Holders of what keeps the runs of a host apart, as the tests make them: the search's reply
// port, and a module's lock, held by this process or by a process of another user that keeps
// it until the object goes.
#ifndef QCTEST_LOCKHOLDERS_H
#define QCTEST_LOCKHOLDERS_H

#include <functional>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "discover.h"
#include "unix_hostlock.h"

namespace qctest {

// A socket bound to the search's reply port in this thread's network namespace, as a search
// holds it (or any other program); -1 when the port is taken already.
inline int BindReplyPort()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(aDISCOVERY_UDP_REPLY_PORT);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&local, sizeof local) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A process of user uid (0: this one's) that runs take and, when it returns true, keeps what
// it took until the object goes: another user's program on the reply port, or a run that holds
// a module's lock.
class ForeignHold {
public:
    ForeignHold(uid_t uid, const std::function<bool()>& take)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            // Nothing of the test's: a module's socket kept open here would keep its link up.
            if (ready[1] > 3)
                close_range(3, (unsigned)ready[1] - 1, 0);
            close_range((unsigned)ready[1] + 1, ~0u, 0);
            bool taken = uid == 0 || (setgid(uid) == 0 && setuid(uid) == 0);
            taken = taken && take();
            const char told = taken ? 1 : 0;
            if (write(ready[1], &told, 1) != 1 || !taken)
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

// The lock of module serial taken at once in the child (it is kept while the child lives).
inline bool TakeModuleLock(u32 serial, u32 purpose = 0)
{
    aHostLock* lock = nullptr;
    return aHostLock_TakeModule(serial, purpose, nullptr, &lock, nullptr, nullptr) == aErrNone;
}

}  // namespace qctest

#endif
