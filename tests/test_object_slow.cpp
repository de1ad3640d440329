// Connects that end on their time limits: a device that never reports its address, and a
// serial number the network search does not find. A teardown that waits out its limit for a
// stream callback that never returns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "ChildWatchdog.h"
#include "DiscoveryFixture.h"
#include "EmulatedModules.h"
#include "Link.h"
#include "Module.h"

using namespace Velmoran::Quillcore;

TEST(ModuleSlow, DeviceThatNeverReportsItsAddress)
{
    qctest::SerialModules bench;
    ASSERT_TRUE(bench.pty.ok()) << bench.pty.error();
    bench.core.setAnswerSync(false);
    Module m(2, (unsigned char)0);
    ASSERT_EQ(m.setConfig(qctest::plainConfig()), aErrNone);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m.connectFromSpec(bench.linkSpecifier()), aErrNotReady);
    EXPECT_GE(qctest::msSince(t0), 3900) << "four address queries of 1000 ms";
    EXPECT_TRUE(m.isConnected()) << "the link stays up";
    EXPECT_EQ(bench.core.syncRequests(), 4);
}

TEST(ModuleSlow, SerialNumberNotOnTheNetwork)
{
    QC_REQUIRE_PRIVATE_NETWORK(qctest::NetNamespaceOptions());
    auto responder = qctest::startResponder(qctest::identity(0x1000, 2, 9100, 5, "127.0.0.20"));
    Module m(2, (unsigned char)0);
    ASSERT_EQ(m.setConfig(qctest::plainConfig()), aErrNone);
    EXPECT_EQ(m.connect(TCPIP, 0x2000), aErrNotFound);
    linkSpec linkSpecifier;
    EXPECT_EQ(m.getLinkSpecifier(&linkSpecifier), aErrNotFound) << "no specifier stored";
    // With the default configuration a failed USB search would fall back to a shared link.
    Module defaults(2, (unsigned char)0);
    EXPECT_EQ(defaults.connect(TCPIP, 0x2000), aErrNotFound) << "TCP/IP never falls back";
}

// A's callback waits for a lock that the thread destroying A holds: a Link's teardown on
// another Link's stream worker, or on a plain thread. The teardown waits 5 s for the callback,
// then lets the worker end by itself (the callback leaves A alone once it has the lock)
// instead of waiting for ever.
TEST(StreamWorkersSlow, TeardownGivesUpOnACallbackThatWaitsForIt)
{
    struct Row {
        const char* what;
        bool onAnotherLinksWorker;
    } rows[] = {{"on another Link's stream worker", true}, {"on a plain thread", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        qctest::runInChild(
            [&row] {
                // Two devices, so two engine links, each with its own stream filter.
                qctest::SerialModules benchA, benchB({qctest::ident(2, 0xB0B)});
                ASSERT_TRUE(benchA.pty.ok()) << benchA.pty.error();
                ASSERT_TRUE(benchB.pty.ok()) << benchB.pty.error();
                Link* a = new Link("a");
                Link b("b");
                for (auto& [link, bench] :
                     {std::make_pair(a, &benchA), std::make_pair(&b, &benchB)}) {
                    ASSERT_EQ(link->setConfig(qctest::plainConfig()), aErrNone);
                    ASSERT_EQ(link->setLinkSpecifier(bench->linkSpecifier()), aErrNone);
                    ASSERT_EQ(link->connect(), aErrNone);
                }
                std::mutex held;
                std::atomic<bool> entered{false};
                std::promise<void> inside, returned, destroyed;
                std::atomic<long> teardownMs{-1};
                auto onA = [&](const aPacket*, void*) -> aErr {
                    if (entered.exchange(true))
                        return aErrNone;
                    inside.set_value();
                    std::lock_guard<std::mutex> wait(held);
                    returned.set_value();
                    return aErrNone;
                };
                // Holds the lock before A's callback is set off, so that the callback waits.
                auto destroyA = [&] {
                    std::lock_guard<std::mutex> hold(held);
                    if (!benchA.host->send(
                            module_emu::EntityModule::streamSample(2, 3, 5, 0, 1, 0x11, 7))) {
                        ADD_FAILURE() << "no sample for A";
                        return;
                    }
                    if (inside.get_future().wait_for(std::chrono::seconds(2)) !=
                        std::future_status::ready) {
                        ADD_FAILURE() << "A's callback never ran";
                        return;
                    }
                    auto start = std::chrono::steady_clock::now();
                    delete a;
                    teardownMs = qctest::msSince(start);
                    destroyed.set_value();
                };
                std::atomic<bool> bEntered{false};
                // This thread hands A over to B's callback once it is done with it.
                std::promise<void> handedOver;
                auto onB = [&](const aPacket*, void*) -> aErr {
                    if (!bEntered.exchange(true) &&
                        handedOver.get_future().wait_for(std::chrono::seconds(2)) ==
                            std::future_status::ready)
                        destroyA();
                    return aErrNone;
                };
                ASSERT_EQ(a->registerStreamCallback(2, 3, 0xFF, 0, true, onA, nullptr), aErrNone);
                ASSERT_EQ(b.registerStreamCallback(2, 3, 0xFF, 0, true, onB, nullptr), aErrNone);
                handedOver.set_value();
                if (row.onAnotherLinksWorker)
                    ASSERT_TRUE(benchB.host->send(
                        module_emu::EntityModule::streamSample(2, 3, 5, 0, 1, 0x21, 7)));
                else
                    destroyA();
                ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)),
                          std::future_status::ready)
                    << "the teardown did not return within 10 s";
                EXPECT_GE(teardownMs.load(), 4900) << "it waited for the callback first";
                EXPECT_LT(teardownMs.load(), 7000) << "it gave up after 5 s";
                EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(2)),
                          std::future_status::ready)
                    << "the callback returned once the lock was let go";
            },
            30000);
    }
}
