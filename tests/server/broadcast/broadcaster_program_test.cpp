// The program kelvun-broadcast on a message pool of the test's own: its
// start, its answers to scans from loopback sockets, the datagrams it
// drops, and its end on SYS_EXIT and on a port that is taken.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/process_init.h"
#include "server/broadcast/broadcaster.h"
#include "tests/server/broadcast/broadcast_client.h"
#include "tests/server/scheduler/scheduler_harness.h"

namespace broadcast::test {
namespace {

using scheduler::test::Harness;

control::Server_Configuration_Fields configuration(uint16_t port, int32_t logMask = 0) {
    control::Server_Configuration_Fields config;
    config.log_mask = logMask;
    config.socketio_bind_port = port;
    config.broadcast_bind_port = port;
    return config;
}

// The broadcaster on a free port, up to its INIT_OK (see
// startOnFreeUdpPorts).
struct Started {
    explicit Started(int32_t logMask = 0) : started_(start(logMask, port)), h(*started_) {}

    bool up() {
        return h.runUntil([&] {
            for (const auto& e : h.events)
                if (e->type == queues::INIT_OK) return true;
            return false;
        });
    }

    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : h.logs) n += l == text;
        return n;
    }

    uint16_t port = 0;

  private:
    static std::unique_ptr<Harness> start(int32_t logMask, uint16_t& port) {
        return startOnFreeUdpPorts<Harness>(
            [&] {
                port = freeUdpPort();
                auto h =
                    std::make_unique<Harness>(configuration(port, logMask), "kelvun-broadcast");
                h->runUntil([&] {
                    for (const auto& e : h->events)
                        if (e->type == queues::INIT_OK) return true;
                    return h->ended();
                });
                return h;
            },
            [](Harness& h) {
                return h.ended() &&
                       h.errors().find("Failed to bind socket to port") != std::string::npos;
            });
    }

    std::unique_ptr<Harness> started_;

  public:
    Harness& h;
};

class BroadcasterProgram : public ::testing::Test {
  protected:
    // A program that ends early leaves the pool writing to its gone FIFO:
    // that is the stream's error here as in every program, not SIGPIPE.
    static void SetUpTestSuite() { platform::initProcess(); }
};

TEST_F(BroadcasterProgram, StartsInSingleModeWithoutDependencies) {
    Started b(0x100);
    ASSERT_TRUE(b.up()) << b.h.errors();
    ASSERT_TRUE(b.h.waitLog("Entering main loop")) << b.h.errors();
    const std::vector<std::string> expected = {"Broadcaster running",
                                               "Attempt bind on UDP port " + std::to_string(b.port),
                                               "Operating in single mode", "Entering main loop"};
    ASSERT_GE(b.h.logs.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(b.h.logs.begin(), b.h.logs.begin() + 4), expected);
    EXPECT_EQ(b.h.categories[0], 0);
    EXPECT_EQ(b.h.categories[3], 0x100);
    ASSERT_EQ(b.h.events.size(), 2u);
    EXPECT_EQ(b.h.events[0]->type, queues::SUPPORTS_METRICS);
    EXPECT_TRUE(static_cast<const queues::event_of<queues::INIT_OK>&>(*b.h.events[1])
                    .payload.depend_on.empty());
}

TEST_F(BroadcasterProgram, AnswersAScanAtItsSendersPort) {
    Started b;
    ASSERT_TRUE(b.up()) << b.h.errors();
    Client c;
    c.send(b.port, scanRequest());
    ASSERT_TRUE(b.h.runUntil([&] { return c.arrived(); })) << b.h.errors();
    ASSERT_EQ(c.answers.size(), 1u);
    EXPECT_EQ(c.answers[0], scanAnswer());
    EXPECT_EQ(c.sources[0].port, b.port);
    const std::string line = "Got scan message from 127.0.0.1:" + std::to_string(c.port());
    ASSERT_TRUE(b.h.waitLog(line)) << b.h.errors();
    // Nothing but log lines went to the daemon for it.
    EXPECT_EQ(b.h.events.size(), 2u);
}

// A scan padded to a whole datagram of the given size, CRC included.
Bytes longScan(std::size_t size) {
    Bytes b = words({kMagic, kBuild, kScan, kScanRequest});
    b.resize(size - kCrcSize, 0xAB);
    return withCrc(b);
}

// Each bad datagram comes from a socket of its own, and a good scan from
// another one after them all: once that is answered, every bad one has been
// handled, and none of them got an answer.
TEST_F(BroadcasterProgram, BadDatagramsGetNoAnswerAndSpoilNothing) {
    Started b(0x100);
    ASSERT_TRUE(b.up()) << b.h.errors();
    Bytes wrongCrc = scanRequest();
    wrongCrc[19] ^= 0x80;
    Bytes short19 = scanRequest();
    short19.pop_back();
    const std::vector<Bytes> bad = {
        wrongCrc,
        short19,
        withCrc(words({kMagic, kBuild, kScan, kScanRequest, 0})),
        withCrc(words({kMagic, kBuild, 9})),
        withCrc(words({kMagic, 5000, 0})),
        withCrc(words({kMagic, kBuild, 0})),
        scanAnswer(),
        // The largest the broadcaster takes, and one that does not fit.
        longScan(1536),
        longScan(1537),
    };
    const int64_t from = std::time(nullptr);
    std::vector<Client> senders(bad.size());
    for (std::size_t i = 0; i < bad.size(); ++i) senders[i].send(b.port, bad[i]);
    Client good;
    good.send(b.port, scanRequest());
    ASSERT_TRUE(b.h.runUntil([&] { return good.arrived(); })) << b.h.errors();
    for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(senders[i].arrived()) << i;
    EXPECT_EQ(good.answers[0], scanAnswer());
    // A scan from another build is answered as well.
    good.send(b.port, withCrc(words({kMagic, 5000, kScan, kScanRequest})));
    ASSERT_TRUE(b.h.runUntil([&] { return good.arrived(2); })) << b.h.errors();
    EXPECT_EQ(good.answers[1], scanAnswer());
    const int64_t seconds = std::time(nullptr) - from + 1;
    // The lines of the checks, each at most once a second.
    const int detail = b.count("Scan message too long - 20 > 16") +
                       b.count("Got unknown packet type (6) from other server.") +
                       b.count("Scan message too long - 1532 > 16");
    EXPECT_GE(detail, 1);
    EXPECT_LE(detail, seconds);
    const int version = b.count(
        "Other server runs another version of Kelvun (5000 != 5153), cannot work together.");
    EXPECT_GE(version, 1);
    EXPECT_LE(version, seconds);
}

TEST_F(BroadcasterProgram, EveryScanIsAnsweredButLoggedAtMostOnceASecond) {
    Started b;
    ASSERT_TRUE(b.up()) << b.h.errors();
    constexpr std::size_t kScans = 20;
    const int64_t from = std::time(nullptr);
    Client c;
    for (std::size_t i = 0; i < kScans; ++i) {
        c.send(b.port, scanRequest());
        ASSERT_TRUE(b.h.runUntil([&] { return c.arrived(i + 1); })) << i << b.h.errors();
    }
    const int64_t seconds = std::time(nullptr) - from + 1;
    const int lines = b.count("Got scan message from 127.0.0.1:" + std::to_string(c.port()));
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, seconds);
    for (const Bytes& a : c.answers) EXPECT_EQ(a, scanAnswer());
}

TEST_F(BroadcasterProgram, AnswersMetricRequestsAndEndsWithZeroOnSystemExit) {
    Started b;
    ASSERT_TRUE(b.up()) << b.h.errors();
    // Metric requests are answered; messages it has no use for change
    // nothing.
    b.h.send(queues::event_of<queues::RETURN_PURE_ENTROPY>(kBroadcastQueue, 0, "x"));
    b.h.send(queues::event_of<queues::LIST_METRICS>(kBroadcastQueue, 5));
    ASSERT_TRUE(b.h.waitEvents(3)) << b.h.errors();
    EXPECT_EQ(b.h.events[2]->type, queues::RETURN_LIST_METRICS);
    EXPECT_EQ(b.h.events[2]->inresponse, 5);
    b.h.send(queues::event_of<queues::SYS_EXIT>(kBroadcastQueue, 0));
    EXPECT_EQ(b.h.exitCode(), 0) << b.h.errors();
    EXPECT_TRUE(b.h.hasLog("Initiating shutdown"));
    EXPECT_EQ(b.h.errors(), "");
}

TEST_F(BroadcasterProgram, ATakenPortEndsItWithOneBeforeInitOk) {
    io::UDPServerSocket holder(0);
    const uint16_t port = localPort(holder);
    Harness h(configuration(port), "kelvun-broadcast");
    // Read up to the line first: once the program has ended, the harness
    // stops reading.
    EXPECT_TRUE(h.waitLog("Attempt bind on UDP port " + std::to_string(port)));
    EXPECT_FALSE(h.runUntil([&] { return h.hasLog("Operating in single mode"); }));
    EXPECT_EQ(h.exitCode(), 1);
    EXPECT_EQ(h.errors(), "Caught: Failed to bind socket to port: Address already in use\n");
    for (const auto& e : h.events) EXPECT_NE(e->type, queues::INIT_OK);
}

}  // namespace
}  // namespace broadcast::test
