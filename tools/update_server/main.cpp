// Standalone update-server emulator: serves until SIGINT or SIGTERM, printing its URL first
// and then every raw query string, one a line. Its options are those of sUSAGE below (--help
// prints them).
#include "update_server/UpdateServerEmulator.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Splits on every comma and keeps empty fields, so "a,,b" gives three parts, "a," ends with an
// empty part and "" gives one empty part; when no comma is left, the length npos makes substr take
// the rest of the text.
static std::vector<std::string> sSplit(std::string const& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
        if (comma == std::string::npos)
            return parts;
        start = comma + 1;
    }
}

static const char sUSAGE[] =
    "usage: update_server [-p PORT] [-b SERIAL,BUILD,VERSION[,IMAGE]]... [-c SERIAL,BUILD]...\n"
    "                     [-r W0,W1,W2,W3,SERIAL,BUILD]... [-f OP,FAULT[,MS]]... [-e crlf]\n"
    "An update server on 127.0.0.1. Prints \"listening on URL\" (the URL to give the updater's\n"
    "-u), then \"query: ...\" for every request; runs until SIGINT or SIGTERM.\n"
    "  -p PORT                  the port (default 0: a free one)\n"
    "  -b SERIAL,BUILD,VERSION[,IMAGE]  a build of device SERIAL, listed in the order given;\n"
    "                           IMAGE is the BIRD file served for it\n"
    "  -c SERIAL,BUILD          the device's current build (default: the last one listed)\n"
    "  -r W0,W1,W2,W3,SERIAL,BUILD  the serial number and build answered for the chip\n"
    "                           fingerprint W0..W3 (a recovery)\n"
    "  -f OP,FAULT[,MS]         answer op OP (hi, qu, bird, builds, fix; * or nothing for\n"
    "                           all) with FAULT: 500, empty, notok, badbase64, delay, close,\n"
    "                           trickle (MS, at most 10000: the delay, or the pause between\n"
    "                           the pieces of a trickle)\n"
    "  -e crlf                  end reply lines with CR LF\n"
    "  -h, --help               this text\n"
    "SERIAL and the fingerprint words are hexadecimal.\n";

// The usage's first lines on standard error; the exit status of a bad command line.
static int sUsage()
{
    // Prints only the bytes before "An update server", that is, the synopsis lines, so that phrase
    // must stay in sUSAGE for the length to come out right.
    fprintf(stderr, "%.*s", (int)(strstr(sUSAGE, "An update server") - sUSAGE), sUSAGE);
    return 2;
}

int main(int argc, char** argv)
{
    using Fault = UpdateServerEmulator::Fault;
    // Maps each -f FAULT word to its enum value; a word not listed here fails the count check
    // below and ends in the usage text.
    static std::map<std::string, Fault> const faultNames = {
        {"500", Fault::Status500},      {"empty", Fault::EmptyBody}, {"notok", Fault::NotOk},
        {"badbase64", Fault::BadBase64}, {"delay", Fault::Delay},     {"close", Fault::CloseMidBody},
        {"trickle", Fault::Trickle},
    };
    UpdateServerEmulator server;
    // Builds are gathered per serial in the order given and handed to the server only after all
    // options are read, so -b options for different devices may be interleaved.
    std::map<uint32_t, std::vector<UpdateServerEmulator::Build>> builds;
    unsigned long port = 0;

    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help") {
            fputs(sUSAGE, stdout);
            return 0;
        }
        // Every option except -h and --help takes one value, so an option in last place with
        // nothing after it is a usage error.
        if (i + 1 >= argc)
            return sUsage();
        // Every value is split, even those of -p and -e, so a stray comma changes the field count
        // and the option is rejected.
        std::vector<std::string> v = sSplit(argv[++i]);
        if (opt == "-p" && v.size() == 1) {
            // Text that is not a number gives 0, which asks for a free port; the range check comes
            // before the narrowing cast passed to start.
            port = strtoul(v[0].c_str(), nullptr, 10);
            if (port > 65535)
                return sUsage();
        } else if (opt == "-b" && (v.size() == 3 || v.size() == 4)) {
            // The serial is hexadecimal: "1a2b,100,1.0" adds build "100", version "1.0" and an
            // empty image to device 0x1A2B.
            builds[(uint32_t)strtoul(v[0].c_str(), nullptr, 16)].push_back(
                {v[1], v[2], v.size() == 4 ? v[3] : ""});
        } else if (opt == "-c" && v.size() == 2) {
            server.setCurrentBuild((uint32_t)strtoul(v[0].c_str(), nullptr, 16), v[1]);
        } else if (opt == "-r" && v.size() == 6) {
            uint32_t w[4];
            for (int k = 0; k < 4; k++)
                w[k] = (uint32_t)strtoul(v[k].c_str(), nullptr, 16);
            server.setRecovery(w, (uint32_t)strtoul(v[4].c_str(), nullptr, 16), v[5]);
        } else if (opt == "-f" && (v.size() == 2 || v.size() == 3) && faultNames.count(v[1])) {
            // "*" becomes the empty op name, which the usage text says selects all ops; MS
            // defaults to 0 when it is left out.
            server.setFault(v[0] == "*" ? "" : v[0], faultNames.at(v[1]),
                            v.size() == 3 ? (unsigned)strtoul(v[2].c_str(), nullptr, 10) : 0);
        } else if (opt == "-e" && v.size() == 1 && v[0] == "crlf") {
            server.setLineEnd("\r\n");
        } else {
            return sUsage();
        }
    }
    for (auto& device : builds)
        server.setBuilds(device.first, device.second);

    // Block the signals before the server thread starts so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set in the main thread before start, so threads created afterwards inherit it
    // and the stop signals reach only sigwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    server.onQuery([](std::string const& query) {
        printf("query: %s\n", query.c_str());
        fflush(stdout);
    });
    if (!server.start((uint16_t)port)) {
        fprintf(stderr, "update_server: cannot listen on 127.0.0.1:%lu: %s\n", port,
                strerror(errno));
        return 1;
    }
    printf("listening on %s\n", server.url().c_str());
    fflush(stdout);
    int sig = 0;
    // Blocks until SIGINT or SIGTERM arrives; either one leads to the same stop and exit status 0.
    sigwait(&stopSignals, &sig);
    server.stop();
    return 0;
}
