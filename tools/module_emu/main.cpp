// module_emu: the module emulator's transports as a standalone program. It opens one transport
// and logs what the host sends as hex lines on standard output until it is interrupted. Its
// options are those of sUSAGE below (--help prints them).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "module_emu/PtyTransport.h"
#include "module_emu/TcpTransport.h"

using namespace module_emu;

// Set only by sOnSignal and read by main's pause() loop; a volatile sig_atomic_t is the kind of
// object a signal handler may portably write.
static volatile sig_atomic_t sStop = 0;

static void sOnSignal(int)
{
    sStop = 1;
}

static const char sUSAGE[] =
    "usage: module_emu --tcp ADDRESS[:PORT] [--mode record|never-read|reset-and-relisten|"
    "orderly-close|closed-port]\n"
    "       module_emu --pty\n"
    "       module_emu --node PATH\n"
    "One transport of the module emulator; every run of bytes the host sends is printed as a\n"
    "line of hex bytes, and nothing is answered. Runs until SIGINT or SIGTERM.\n"
    "  --tcp ADDRESS[:PORT]  listen on ADDRESS (PORT 0 or none: a free one); prints\n"
    "                        \"tcp ADDRESS:PORT\"\n"
    "  --mode MODE           record (default): read and print what comes; never-read: accept,\n"
    "                        never read; reset-and-relisten: reset the first connection after\n"
    "                        its first bytes; orderly-close: close each connection at once;\n"
    "                        closed-port: hold the port, refuse connections\n"
    "  --pty                 a serial-port peer; prints \"pty SLAVE\"\n"
    "  --node PATH           a kernel driver node: a pty behind the symlink PATH; prints\n"
    "                        \"node PATH -> SLAVE\"\n"
    "  -h, --help            this text\n";

// The usage's first lines on standard error; the exit status of a bad command line.
static int sUsage()
{
    // The length is the distance from the start to "One transport", so only the three usage lines
    // are printed; status 2 marks a bad command line.
    fprintf(stderr, "%.*s", (int)(strstr(sUSAGE, "One transport") - sUSAGE), sUSAGE);
    return 2;
}

static bool sParseMode(const char* text, TcpMode* mode)
{
    static const struct { const char* name; TcpMode mode; } modes[] = {
        {"record", TcpMode::Record}, {"never-read", TcpMode::NeverRead},
        {"reset-and-relisten", TcpMode::ResetAndRelisten},
        {"orderly-close", TcpMode::OrderlyClose}, {"closed-port", TcpMode::ClosedPort},
    };
    for (const auto& m : modes)
        if (strcmp(text, m.name) == 0) {
            *mode = m.mode;
            return true;
        }
    return false;
}

int main(int argc, char** argv)
{
    std::string tcp, node;
    bool pty = false;
    TcpMode mode = TcpMode::Record;
    // An option that takes a value is accepted only when a word follows it, so "--tcp" as the last
    // word falls through to sUsage(). --help wins only if it is reached before a bad word.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(sUSAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--tcp") == 0 && i + 1 < argc)
            tcp = argv[++i];
        else if (strcmp(argv[i], "--mode") == 0 && i + 1 < argc) {
            if (!sParseMode(argv[++i], &mode))
                return sUsage();
        } else if (strcmp(argv[i], "--pty") == 0)
            pty = true;
        else if (strcmp(argv[i], "--node") == 0 && i + 1 < argc)
            node = argv[++i];
        else
            return sUsage();
    }
    // The bools add up as 0 or 1, so exactly one transport must be chosen; "--pty --node x" sums
    // to 2 and is refused. --mode without --tcp is accepted but has no effect.
    if ((!tcp.empty()) + pty + (!node.empty()) != 1)
        return sUsage();

    std::unique_ptr<Transport> transport;
    if (!tcp.empty()) {
        TcpConfig config;
        config.mode = mode;
        size_t colon = tcp.find(':');
        config.address = tcp.substr(0, colon);
        if (colon != std::string::npos)
            config.port = (uint16_t)atoi(tcp.c_str() + colon + 1);
        auto t = std::make_unique<TcpTransport>(config);
        if (!t->ok()) {
            fprintf(stderr, "module_emu: %s\n", t->error().c_str());
            return 1;
        }
        // The address is printed as given, but the port is the one the transport reports, so with
        // PORT 0 the line shows the port actually listened on.
        printf("tcp %s:%u\n", config.address.c_str(), t->port());
        transport = std::move(t);
    } else {
        // Both branches construct a PtyTransport: without arguments for --pty, and with the
        // symlink path for --node.
        auto t = pty ? std::make_unique<PtyTransport>() : std::make_unique<PtyTransport>(node);
        if (!t->ok()) {
            fprintf(stderr, "module_emu: %s\n", t->error().c_str());
            return 1;
        }
        printf(pty ? "pty %s\n" : "node %s -> %s\n", pty ? t->slavePath().c_str() : node.c_str(),
               t->slavePath().c_str());
        transport = std::move(t);
    }
    // Flushing makes a reader on a pipe get the transport line before any traffic is logged.
    fflush(stdout);
    // Each run of bytes becomes one line, for example 0x01 0xAB as "01 AB"; a run of zero bytes
    // prints nothing. Each line is flushed at once.
    transport->setHandler([](const uint8_t* data, size_t n) {
        for (size_t i = 0; i < n; i++)
            printf("%02X%c", data[i], i + 1 == n ? '\n' : ' ');
        fflush(stdout);
    });
    // The handlers are installed only after setup, so an earlier SIGINT still ends the process the
    // default way. pause() returns after each caught signal, and the loop then checks the flag.
    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    while (!sStop)
        pause();
    return 0;
}
