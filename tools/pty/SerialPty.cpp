/*
 * Runs a pseudo-terminal with one reader thread that hands each byte the host writes to a handler
 * under a mutex and writes the handler's answer back, optionally paced to a byte rate; the same
 * file also provides the command-line, link and signal handling shared by the standalone boot ROM
 * programs. start() makes the master non-blocking, creates a wake pipe and starts run(). stop()
 * writes to that pipe, joins the thread and closes everything, and the thread's polls all watch
 * the pipe. The mutex guards the throttle, the received count and the handler's state; locked(),
 * inject() and waitUntil() take it from other threads, and the condition variable is signalled
 * after each handled byte. PtyProgram blocks SIGTERM and SIGINT when it is constructed, so that
 * wait() can later take them with sigwait().
 */
#include "pty/SerialPty.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

SerialPty::SerialPty() {}

SerialPty::~SerialPty() { stop(); }

bool SerialPty::start(ByteHandler h)
{
    // A second start() while the thread runs returns false and leaves the running thread and its
    // handler untouched.
    if (running)
        return false;
    if (!term.open())
        return false;
    // With a non-blocking master, a write while the host is not reading returns EAGAIN instead of
    // hanging, and that is what lets sendAll() count idle rounds and give up.
    fcntl(term.master(), F_SETFL, fcntl(term.master(), F_GETFL) | O_NONBLOCK);
    if (pipe(wake) != 0) {
        // errno is kept across term.close(), so the caller sees pipe()'s error, as the header
        // promises.
        int e = errno;
        term.close();
        errno = e;
        return false;
    }
    // The handler is stored before the thread exists, so run() never calls an empty one.
    handler = std::move(h);
    running = true;
    thread = std::thread([this] { run(); });
    return true;
}

void SerialPty::stop()
{
    if (running) {
        char c = 'q';
        // Any byte on the wake pipe makes run()'s poll report p[1] and return, and join() waits
        // for that.
        if (write(wake[1], &c, 1) < 0) {
            // The thread also ends when the pipe closes below; nothing more to do.
        }
        thread.join();
        running = false;
    }
    // The descriptors are closed only after the join, so the thread never polls a closed or reused
    // descriptor. They are reset to -1, so a second stop() only finds nothing to close.
    term.close();
    for (int* fd : {&wake[0], &wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void SerialPty::setThrottle(unsigned bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(mutex);
    throttle = bytesPerSecond;
}

void SerialPty::locked(const std::function<void()>& fn)
{
    std::lock_guard<std::mutex> lock(mutex);
    fn();
}

bool SerialPty::waitUntil(const std::function<bool()>& done, unsigned ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for with a predicate evaluates done under the mutex at once and after each notify from
    // run(). At the timeout it returns done's value, so it is true immediately if done already
    // holds.
    return handled.wait_for(lock, std::chrono::milliseconds(ms), done);
}

bool SerialPty::inject(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Holding the mutex keeps these bytes from being written while the handler runs. The result is
    // false when the pty is closed (master < 0) or when sendAll gives up.
    return term.master() >= 0 && sendAll(bytes);
}

uint64_t SerialPty::bytesReceived()
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

static int64_t sNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 5 ns on the monotonic clock become 2000000005.
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

static void sSleepUntilNs(int64_t when)
{
    struct timespec ts;
    ts.tv_sec = when / 1000000000;
    ts.tv_nsec = when % 1000000000;
    // The deadline is absolute, so retrying after EINTR does not lengthen the sleep.
    // clock_nanosleep returns the error number itself rather than -1 and errno.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// Writes the chip's answer; gives up when the host has not read anything for 2 s, since a
// chip's UART drops what nobody takes rather than stalling.
bool SerialPty::sendAll(const std::string& out)
{
    size_t done = 0;
    int idle = 0;
    while (done < out.size()) {
        ssize_t n = write(term.master(), out.data() + done, out.size() - done);
        if (n > 0) {
            done += size_t(n);
            idle = 0;
            continue;
        }
        // EAGAIN (the pty buffer is full because the host is not reading) and EINTR lead to a
        // retry; any other write error abandons the answer.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        // This waits at most 100 ms for room. A byte on the wake pipe means stop() is waiting for
        // the join, so the answer is dropped at once.
        struct pollfd p[2] = {{term.master(), POLLOUT, 0}, {wake[0], POLLIN, 0}};
        if (poll(p, 2, 100) > 0 && (p[1].revents & POLLIN))
            return false;
        // idle counts consecutive rounds without progress and any byte written resets it; 21
        // rounds of at most 100 ms each give the roughly 2 s limit.
        if (++idle > 20)
            return false;
    }
    return true;
}

void SerialPty::run()
{
    // Arrival time of the last paced byte: each byte arrives one byte time after the later of
    // its predecessor's arrival and the moment it was seen, so sleep overshoot never slows the
    // average rate below the configured one.
    int64_t due = 0;
    uint8_t buf[512];
    std::string out;
    for (;;) {
        struct pollfd p[2] = {{term.master(), POLLIN, 0}, {wake[0], POLLIN, 0}};
        // The 1 s timeout only leads to another poll; stop() wakes the thread through the pipe.
        int r = poll(p, 2, 1000);
        if (r < 0 && errno != EINTR)
            return;
        // Any event on the wake pipe ends the thread, including POLLHUP once its write end has
        // been closed.
        if (p[1].revents)
            return;
        // POLLHUP and POLLERR go on to read() so that its result decides what happens, rather than
        // the thread spinning on poll.
        if (r <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = read(term.master(), buf, sizeof buf);
        if (n <= 0) {
            // EIO while no slave handle is open cannot happen (we hold one); back off anyway.
            struct pollfd w = {wake[0], POLLIN, 0};
            if (poll(&w, 1, 10) > 0)
                return;
            continue;
        }
        int64_t seen = sNowNs();
        for (ssize_t i = 0; i < n; ++i) {
            unsigned rate;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // The throttle is read under the lock for each byte, so setThrottle() takes effect
                // in the middle of a buffer.
                rate = throttle;
            }
            if (rate) {
                int64_t period = 1000000000LL / rate;
                // At 11520 bytes/s the period is 86805 ns. Bytes of one burst seen at time t get
                // due times t+86805, t+173610 and so on, so oversleeping one byte does not push
                // the later ones back. A byte that arrives after a gap is timed again from when it
                // was seen.
                due = (due > seen ? due : seen) + period;
                if (due > sNowNs())
                    sSleepUntilNs(due);
            }
            out.clear();
            unsigned delayMs = 0;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++received;
                // The count and the handler change together under the mutex, so code run through
                // locked() sees core state that matches received.
                handler(buf[i], out, delayMs);
            }
            // The notify comes after the lock is released, so waiters wake to a free mutex.
            handled.notify_all();
            if (delayMs) {
                struct pollfd w = {wake[0], POLLIN, 0};
                // The delay wait watches the wake pipe, so stop() does not sit out a chip's busy
                // time. Resetting due afterwards makes pacing resume from the end of the delay.
                if (poll(&w, 1, int(delayMs)) > 0)
                    return;
                due = sNowNs();
            }
            // A failed send drops the rest of this answer. The thread ends only when stop() is
            // pending; otherwise it goes on to the next byte.
            if (!out.empty() && !sendAll(out)) {
                struct pollfd w = {wake[0], POLLIN, 0};
                if (poll(&w, 1, 0) > 0)
                    return;
            }
        }
    }
}

static sigset_t sStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

PtyProgram::PtyProgram(const char* name_, const char* usage_, int argc_, char** argv_)
    : name(name_), usage(usage_), argc(argc_), argv(argv_)
{
    sigset_t set = sStopSignals();
    // The mask is set in the calling thread and inherited by threads created later. The two
    // signals therefore stay pending for sigwait() in wait() instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

PtyProgram::~PtyProgram()
{
    if (linked)
        unlink(link.c_str());
}

bool PtyProgram::next(std::string& option)
{
    // at is the index of the current word. It starts at 0, the program name, and every next() or
    // value() advances it by one.
    if (at + 1 >= argc)
        return false;
    option = argv[++at];
    return true;
}

std::string PtyProgram::value()
{
    // For example, "--link" as the last word prints "<name>: --link needs a value" and exits with
    // status 2.
    if (at + 1 >= argc) {
        fprintf(stderr, "%s: %s needs a value\n", name, argv[at]);
        exit(2);
    }
    return argv[++at];
}

unsigned PtyProgram::numberValue(int base)
{
    const char* option = argv[at];
    std::string word = value();
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(word.c_str(), &end, base);
    // strtoull takes a sign and leading blanks; a number here is digits only.
    bool digits = !word.empty() && isxdigit((unsigned char)word[0]);
    if (!digits || *end != 0 || errno != 0 || v > 0xFFFFFFFFull) {
        fprintf(stderr, "%s: %s needs a number, not %s\n", name, option, word.c_str());
        exit(2);
    }
    return unsigned(v);
}

bool PtyProgram::common(const std::string& option)
{
    if (option == "--link") {
        link = value();
    } else if (option == "--throttle") {
        // The value is only stored here; start() applies it once the emulator runs.
        throttle = numberValue();
    } else if (option == "--help" || option == "-h") {
        fputs(usage, stdout);
        exit(0);
    } else {
        return false;
    }
    return true;
}

int PtyProgram::refuse(const char* what, const std::string& word)
{
    // Only the usage's first line is printed, or the whole text if it has no newline.
    const char* end = strchr(usage, '\n');
    fprintf(stderr, "%s: %s %s\n%.*s\n", name, what, word.c_str(),
            end ? (int)(end - usage) : (int)strlen(usage), usage);
    return 2;
}

int PtyProgram::fail(const char* what)
{
    std::string text = std::string(name) + ": " + what;
    perror(text.c_str());
    return 1;
}

int PtyProgram::publish(const std::string& path)
{
    if (!link.empty()) {
        // Whatever is at the link path is removed first, so symlink() does not fail with EEXIST on
        // a leftover.
        unlink(link.c_str());
        if (symlink(path.c_str(), link.c_str()) != 0)
            return fail("symlink");
        // linked makes the destructor remove the link, and only a link that was made here.
        linked = true;
    }
    printf("PTY %s\n", path.c_str());
    fflush(stdout);
    return 0;
}

void PtyProgram::wait()
{
    sigset_t set = sStopSignals();
    int sig = 0;
    // This returns on the first SIGTERM or SIGINT; it depends on the mask set by the constructor.
    sigwait(&set, &sig);
}
