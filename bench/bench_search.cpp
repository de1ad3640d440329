// Search benchmark: six TCP/IP network searches started at once on one host against one search
// alone, in alternating rounds of one run, against emulated modules in a private network
// namespace (so it needs root). Prints one "name: value" line per figure.
//
// search_ratio = wall time until all six searches ended / wall time of the one search: near 1
// when the searches that wait for the running one take what it found; 6 if they searched in
// turn. Each round also checks that every search saw every module.
//
// bench_search [rounds] runs that many rounds (5 without an argument).
#include <stdio.h>
#include <stdlib.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "NetNamespace.h"
#include "discover.h"
#include "module_emu/DiscoveryResponder.h"
#include "unix_discovery.h"

namespace {

using bench::Clock;

const int kRounds = 5;  // without an argument
const int kModules = 4;

bool sCount(const linkSpec*, bool* found, void* ref)
{
    *found = true;
    ++*static_cast<int*>(ref);
    return true;
}

// One search; false when it missed a module.
bool sSearch()
{
    int seen = 0;
    aDiscovery_EnumerateModules(TCPIP, sCount, &seen, 0);
    return seen == kModules;
}

// Seconds until n searches started together have all ended; negative when one missed a module.
double sTogether(int n)
{
    std::mutex m;
    std::condition_variable go;
    bool started = false, missed = false;
    std::vector<std::thread> searches;
    for (int i = 0; i < n; i++)
        searches.emplace_back([&] {
            {
                std::unique_lock<std::mutex> lock(m);
                go.wait(lock, [&] { return started; });
            }
            bool all = sSearch();
            std::lock_guard<std::mutex> lock(m);
            missed = missed || !all;
        });
    Clock::time_point t0 = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m);
        started = true;
    }
    go.notify_all();
    for (std::thread& t : searches)
        t.join();
    const double seconds = bench::micros(Clock::now() - t0) / 1e6;
    return missed ? -1 : seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    const int rounds = argc > 1 ? atoi(argv[1]) : kRounds;
    if (rounds < 1) {
        fprintf(stderr, "usage: bench_search [rounds]\n");
        return 1;
    }
    bench::printLoad("start");
    std::string why;
    if (!qctest::enterPrivateNetwork(qctest::NetNamespaceOptions(), &why)) {
        fprintf(stderr, "no private network namespace: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<module_emu::DiscoveryResponder>> modules;
    for (int i = 0; i < kModules; i++) {
        module_emu::DiscoveryIdentity id;
        id.serialNumber = 0x5EA00001u + (u32)i;
        id.address = (u8)(2 + 2 * i);
        id.tcpPort = (u16)(9000 + i);
        id.model = 4;
        id.replyFrom = "127.0.0." + std::to_string(10 + i);
        id.joinOn = "127.0.0.2";
        modules.emplace_back(new module_emu::DiscoveryResponder(id));
        if (!modules.back()->start()) {
            fprintf(stderr, "module: %s\n", modules.back()->error().c_str());
            return 1;
        }
    }

    // The bound on waits for other searches is the process's; here each thread is a run.
    const bool whole = bench::printSixAgainstOne("search", rounds, [](int n) {
        aDiscovery_SetSearchWaitBound(60000);
        return sTogether(n);
    });
    if (!whole)
        return 1;
    bench::printLoad("end");
    return 0;
}
