// The server scan against the real kelvun-broadcast, inside a network
// namespace of its own whose loopback network is the only one: the scan's
// broadcast to 127.255.255.255 reaches the broadcaster, which answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/server/broadcast/broadcast_client.h"
#include "tests/server/scheduler/scheduler_harness.h"
#include "tests/support/netns.h"
#include "win32config/discovery.h"

namespace kvconfig {
namespace {

TEST(KvconfigBroadcaster, ScanFindsTheBroadcasterOnce) {
    const std::optional<std::string> failure = testsupport::inNetworkNamespace([] {
        const uint16_t port = broadcast::test::freeUdpPort();
        control::Server_Configuration_Fields config;
        config.socketio_bind_port = port;
        config.broadcast_bind_port = port;
        scheduler::test::Harness h(config, "kelvun-broadcast");
        const bool up = h.runUntil([&] {
            for (const auto& e : h.events)
                if (e->type == queues::INIT_OK) return true;
            return h.ended();
        });
        if (!up || h.ended()) return "kelvun-broadcast did not start: " + h.errors();
        std::vector<std::string> found;
        error_text result;
        std::atomic<bool> done = false;
        // The scan blocks for its rounds; the harness keeps serving the
        // program meanwhile.
        std::thread scan([&] {
            result = find_servers(port, found);
            done = true;
        });
        h.runUntil([&] { return done.load(); }, 60);
        scan.join();
        if (result) return "scan failed: " + *result;
        // The broadcaster answers every round from the one loopback address.
        if (found != std::vector<std::string>{"127.0.0.1"}) {
            std::string got;
            for (const std::string& f : found) got += f + " ";
            return "found: " + got;
        }
        return std::string();
    });
    if (!failure) GTEST_SKIP() << "no user namespaces";
    EXPECT_EQ(*failure, "");
}

}  // namespace
}  // namespace kvconfig
