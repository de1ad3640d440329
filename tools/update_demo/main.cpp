// update_demo: the peers of the updater's main job, for a private network namespace. Its
// options are those of sUSAGE below (--help prints them).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "module_emu/UpgradeImage.h"
#include "module_emu/UpgradeModule.h"
#include "update_server/UpdateServerEmulator.h"

static const char sUSAGE[] =
    "usage: update_demo [--dir DIR]\n"
    "The peers of the updater's main job, for a private network namespace: an emulated module\n"
    "40F5849A (a Dorvel running build 1200) on TCP/IP that answers the network search and can\n"
    "be updated, and an update server offering its builds 1200 and 1300 (current). Prints\n"
    "\"serial SN\" and \"url URL\", then serves until SIGINT or SIGTERM.\n"
    "  --dir DIR    where the image of build 1300 is written, and removed again at the end\n"
    "               (default: a fresh directory in /tmp)\n"
    "  -h, --help   this text\n";

// Set by sOnSignal; the pause() loop in main checks it after each signal.
static volatile sig_atomic_t sStop = 0;

static void sOnSignal(int)
{
    sStop = 1;
}

int main(int argc, char** argv)
{
    std::string dir;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
            dir = argv[++i];
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(sUSAGE, stdout);
            return 0;
        } else {
            // On a bad command line only the first usage line, including its newline, goes to
            // standard error, with status 2.
            fprintf(stderr, "%.*s", (int)(strchr(sUSAGE, '\n') + 1 - sUSAGE), sUSAGE);
            return 2;
        }
    }
    if (dir.empty()) {
        // mkdtemp creates the directory and writes its name over the XXXXXX in place, so pattern
        // then holds the path.
        char pattern[] = "/tmp/update_demo_XXXXXX";
        if (!mkdtemp(pattern)) {
            perror("update_demo: mkdtemp");
            return 1;
        }
        dir = pattern;
    }
    const uint32_t serial = 0x40F5849A;
    module_emu::UpgradeImage image;
    // The image holds two firmware blocks of 98304 and 32768 bytes; its file is the one the server
    // sends for build 1300.
    image.firmwareBlocks = {96 * 1024, 32 * 1024};
    std::string path = dir + "/1300.bird";
    if (!module_emu::WriteUpgradeImage(path, image)) {
        fprintf(stderr, "update_demo: cannot write %s\n", path.c_str());
        return 1;
    }

    UpdateServerEmulator server;
    if (!server.start()) {
        perror("update_demo: update server");
        return 1;
    }
    // Build 1200 has an empty image path, so the server answers an image request for it with
    // "error no such build", and only 1300 can be downloaded. With current set to 1300, the "qu"
    // op answers ok, 1300, 1.3.0.
    server.setBuilds(serial, {{"1200", "1.2.0", ""}, {"1300", "1.3.0", path}});
    server.setCurrentBuild(serial, "1300");

    module_emu::UpgradeModuleConfig cfg;
    // The module's identity uses the same serial that keys the server's builds.
    cfg.identity.serialNumber = serial;
    cfg.identity.model = 4;                 // "Dorvel", as the image says
    cfg.identity.build = 1200;
    cfg.identity.version = 0x12000000;      // 1.2.0
    cfg.upgrade.blockSize = 4096;
    cfg.upgrade.newBuild = 1300;
    cfg.upgrade.newVersion = 0x13000000;    // 1.3.0
    cfg.rebootDownMs = 500;
    module_emu::UpgradeModule module(cfg);
    std::string why;
    if (!module.start(&why)) {
        fprintf(stderr, "update_demo: module: %s\n", why.c_str());
        return 1;
    }
    // %08X prints the serial as eight upper-case hex digits, the only form the server's
    // sParseSerial accepts for "sn".
    printf("serial %08X\nurl %s\n", serial, server.url().c_str());
    fflush(stdout);

    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    while (!sStop)
        pause();
    // The module stops before the server, and the image file is removed last.
    module.stop();
    server.stop();
    unlink(path.c_str());
    return 0;
}
