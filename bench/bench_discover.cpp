// Discovery benchmark: six runs of the built updater's -D over TCP/IP started at once on one
// host against one run alone, in alternating rounds, against emulated modules that serve one
// connection at a time, in a private network namespace (so it needs root). Prints one
// "name: value" line per figure.
//
// discover_ratio = wall time until all six runs ended / wall time of the one run: near 1 when
// the runs share the search and take short turns on each module; 6 if they ran in turn. Each
// round also checks that every run listed every module as it runs.
//
// bench_discover [rounds] runs that many rounds (5 without an argument).
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchStats.h"
#include "ChildPipes.h"
#include "NetNamespace.h"
#include "TcpModules.h"
#include "aVersion.h"

namespace {

using bench::Clock;

const int kRounds = 5;  // without an argument
const int kModules = 3;

module_emu::ModuleIdentity sIdentity(int i)
{
    module_emu::ModuleIdentity id;
    id.address = (uint8_t)(2 + 2 * i);
    id.serialNumber = 0xD1500001u + (uint32_t)i;
    id.model = 4;
    id.version = aVersion_Pack(1, 2, (uint32_t)i);
    id.build = 1200 + (uint32_t)i;
    return id;
}

// A run lists a module as it runs: its build in its row.
bool sListedAll(const ChildResult& r)
{
    if (r.status != 0)
        return false;
    for (int i = 0; i < kModules; i++)
        if (r.out.find("(" + std::to_string(1200 + i) + ") [127.0.0.") == std::string::npos)
            return false;
    return true;
}

// Seconds until n runs of -D started together have all ended; negative when one missed a
// module or failed.
double sTogether(int n, const std::string& store)
{
    std::vector<ChildResult> results((size_t)n);
    std::vector<std::thread> runs;
    const std::string updater = QC_BINARY_DIR "/Updater/updater";
    Clock::time_point t0 = Clock::now();
    for (ChildResult& r : results)
        runs.emplace_back([&r, &updater, &store] {
            r = RunProgram(updater, {updater, "-D", "-t", "TCP", "-i", store}, 60000);
        });
    for (std::thread& t : runs)
        t.join();
    const double seconds = bench::micros(Clock::now() - t0) / 1e6;
    for (const ChildResult& r : results)
        if (!sListedAll(r)) {
            fprintf(stderr, "a run: status %d\n%s%s", r.status, r.out.c_str(), r.err.c_str());
            return -1;
        }
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, NULL, _IONBF, 0);
    const int rounds = argc > 1 ? atoi(argv[1]) : kRounds;
    if (rounds < 1) {
        fprintf(stderr, "usage: bench_discover [rounds]\n");
        return 1;
    }
    bench::printLoad("start");
    std::string why;
    if (!qctest::enterPrivateNetwork(qctest::NetNamespaceOptions(), &why)) {
        fprintf(stderr, "no private network namespace: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::unique_ptr<qctest::TcpModules>> modules;
    for (int i = 0; i < kModules; i++) {
        const std::string address = "127.0.0." + std::to_string(10 + i);
        modules.emplace_back(new qctest::TcpModules({sIdentity(i)}, address.c_str(), 4));
        if (!modules.back()->tcp.ok() || !modules.back()->responder->start()) {
            fprintf(stderr, "module %d: %s%s\n", i, modules.back()->tcp.error().c_str(),
                    modules.back()->responder->error().c_str());
            return 1;
        }
    }
    char store[] = "/tmp/bench_discover_XXXXXX";
    if (!mkdtemp(store)) {
        perror("mkdtemp");
        return 1;
    }

    const bool whole = bench::printSixAgainstOne(
        "discover", rounds, [&store](int n) { return sTogether(n, store); });
    bench::printLoad("end");
    std::string cleanup = std::string("rm -rf ") + store;
    return system(cleanup.c_str()) == 0 && whole ? 0 : 1;
}
