// Locks that keep the runs of one host apart: one run at a time uses a module (and the router
// a module is reached through). The kernel keeps them, so nobody can plant one, replace one or
// leave one behind: a lock exists only while its holder's descriptor is open, and goes with
// the holder's process.
// - A module's lock is a listening UNIX socket under an abstract name. Abstract names are per
//   network namespace, as the TCP/IP modules a run reaches are; a waiting run connects to it
//   and learns the holder's process and user from the kernel.
// - A module on USB is reached from every network namespace of the host, so while a run uses
//   one it also holds a lock of its USB port (of its serial number where no port path can be
//   read): an open file description lock on one byte of /dev/null, which every process of the
//   host shares and nobody can replace. The port stays locked while the module restarts into
//   its loader and comes back there.
#ifndef _unix_hostlock_H_
#define _unix_hostlock_H_

#include "aDefs.h"
#include "aError.h"
#include "discover.h"

typedef struct aHostLock aHostLock;

// Microseconds of a clock every process of the host reads alike (monotonic).
u64 aHostLock_Now(void);
// The network namespace of the calling thread (the inode of its nsfs entry); 0 when unknown.
u64 aHostLock_Namespace(void);

// Who holds a lock, as far as the system tells it.
typedef struct aHostLockHolder {
    int pid;       // in this process's view of process ids; 0 when not told
    int uid;       // -1 when not told
    bool stopped;  // stopped (Ctrl-Z) or held by a debugger
    u32 purpose;   // the module it works with through this one (a router's lock); 0 when none
} aHostLockHolder;

// How long a run waits for a lock another process holds.
typedef struct aHostLockWait {
    unsigned int boundMs;  // the most the wait may take
    // Wait as long as the holder runs: only the time it is stopped, or cannot be seen (another
    // process namespace, another network namespace's USB lock without the rights to look),
    // counts against boundMs. A router is let go after each module's update.
    bool whileRunning;
    // Told once for each holder the wait begins to wait for (NULL: nobody is told).
    void (*waiting)(const aHostLockHolder* holder, void* ref);
    void* ref;
    unsigned int countedMs;  // set by the wait: the time that counted against boundMs
} aHostLockWait;

// Takes the lock of the module with that serial number in this network namespace, waiting as
// wait says (NULL: not at all; its countedMs is set). purpose, when not 0, is the module this run works with through
// that one, told to those who wait. aErrNone when taken; aErrBusy when not, with *holder (when
// given) the holder as last seen: at once when this process holds it (a run never waits for
// itself). Other codes, with why, when the system refuses a socket.
aErr aHostLock_TakeModule(u32 serialNumber, u32 purpose, aHostLockWait* wait,
                          aHostLock** lock, aHostLockHolder* holder, aReason* why);
// Takes the lock of the USB device (type USB): its port, or its serial number where the port
// path is unknown, for every network namespace of the host. Waits and returns as
// aHostLock_TakeModule.
aErr aHostLock_TakeUSB(const linkSpec* device, aHostLockWait* wait, aHostLock** lock,
                       aHostLockHolder* holder, aReason* why);
// Lets the lock go and frees it; *lock becomes NULL.
void aHostLock_Close(aHostLock** lock);

// Says, under name in this network namespace, that this process holds something that is no
// lock of its own (the search's reply port): those who wait for it connect to learn who holds
// it, and wake when it goes. The listening socket (close it to stop saying so), or -1.
int aHostLock_Announce(const char* name);
// A connection to whoever announces name, with *holder (pid, uid and whether it is stopped,
// as the kernel tells them); it becomes readable once the holder stops announcing or goes.
// -1 when nobody announces it.
int aHostLock_Watch(const char* name, aHostLockHolder* holder);

// The process (in this process's view) with a descriptor for which match, given the process id
// and the descriptor's name in /proc/PID/fd, returns true, where this process may look at the
// others' descriptors (root, or the same user); 0 when none is.
int aHostLock_ProcessWith(bool (*match)(long pid, const char* fd, void* ref), void* ref);
// True when process pid is stopped (Ctrl-Z) or at a debugger's stop, as /proc tells it.
bool aHostLock_Stopped(int pid);

// The holder of the module lock of that serial number in this network namespace (pid 0 when
// nobody holds it, or the system does not tell); false when nobody holds it. For tests and
// for callers that only look.
bool aHostLock_ModuleHolder(u32 serialNumber, aHostLockHolder* holder);

#endif
