// The frame's loop inside the process: the expiry sweep over the
// connections, timed callbacks that run on a loop with nothing else to
// do, and the newcomers it refuses, held and let go on a clock the case
// sets, over real loopback connections.
#include "server/socketio/frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <set>
#include <vector>

#include "server/socketio/front_end.h"
#include "server/socketio/timed_callbacks.h"
#include "tests/server/socketio/harness.h"
#include "tests/support/loopback_port.h"

namespace socketio {
namespace {

struct FrameLoop : ::testing::Test {
    sockettest::FakeParent parent;
    sockettest::Settings settings;
    void TearDown() override {
        sockettest::endAllStates();
        storeCurrentTime();
    }
};

TEST_F(FrameLoop, SweepClosesTheStatesThatWaitedTooLongAndKeepsTheOthers) {
    // Made 400 s ago, so every limit has passed for the rules that apply.
    storeCurrentTime(utime_now().sec - 400);
    sockettest::memoryState();  // idle
    sockettest::memoryState()->setWaitKind(WaitKind::peerWait);
    BerProtocolState* exempt = sockettest::memoryState();
    exempt->setWaitKind(WaitKind::exempt);
    BerProtocolState* link = sockettest::memoryState();
    link->setConnectionKind(ConnectionKind::gridLink);
    sockettest::memoryState();  // idle, after the ones kept
    storeCurrentTime();
    runExpirySweep();
    const std::set<ProtocolState*> alive(frontend::connectionList().begin(),
                                         frontend::connectionList().end());
    EXPECT_EQ(alive, (std::set<ProtocolState*>{exempt, link}));
}

TEST_F(FrameLoop, RunsATimedCallbackOnAnIdleLoop) {
    Frame frame(nullptr);
    frame.addToSelector();
    // Ends a turn that would otherwise wait for ever.
    sockettest::Loop guard;
    bool ran = false;
    scheduleCallback(utime_add(utime_now(), utime(0, 20000)), [&] { ran = true; });
    EXPECT_EQ(frame.turn(), nullptr);
    EXPECT_TRUE(ran);
    EXPECT_EQ(timedCallbackCount(), 0u);
}

// A burst of newcomers refused in one moment (every place held by a
// connection that has negotiated, none to let go) is held unread and let
// go over the second after half a second, a few at each deadline the
// frame's timer is set to, not all by one: closed at once, or let go
// together, a crowd that connects again at once would fill the listener's
// queue, and another sharer's connect would wait for the system's next
// try. They are still counted as refused.
TEST_F(FrameLoop, RefusedNewcomersAreHeldAndLetGoOverTheSecondAfterHalfASecond) {
    constexpr std::size_t kBurst = 40;
    const uint32_t limit = configuration().socketio_max_connections;
    configuration().socketio_max_connections = 5;
    // Places held by connections that negotiated and that the loop's sweep
    // keeps.
    storeCurrentTime();
    for (int i = 0; i < 5; ++i) {
        BerProtocolState* state = sockettest::memoryState();
        state->setNegotiated();
        state->setWaitKind(WaitKind::exempt);
    }
    // The clock of the held newcomers; the loop's own timers keep the
    // system's.
    utime now = utime(1000000, 0);
    const utime refusedAt = now;
    Frame frame(nullptr, [&now] { return now; });
    testsupport::LoopbackPort port;
    ASSERT_NE(port.port(), 0);
    frame.listen(port.port(), htonl(INADDR_LOOPBACK));
    frame.addToSelector();
    // Ends a turn that would otherwise wait for ever: the frame hands it out
    // as none of its own.
    sockettest::Loop guard;
    const auto& held = frame.heldRefusals();

    std::vector<std::unique_ptr<sockettest::Peer>> peers;
    for (std::size_t i = 0; i < kBurst; ++i) {
        peers.push_back(std::make_unique<sockettest::Peer>(port.port()));
        sockettest::Peer& peer = *peers.back();
        while (held.size() <= i && !peer.poll()) ASSERT_EQ(frame.turn(), nullptr) << i;
        ASSERT_FALSE(peer.closed) << "newcomer " << i << " closed at once";
    }
    EXPECT_EQ(frontend::connectionList().size(), 5u);
    const auto closedPeers = [&peers] {
        return static_cast<std::size_t>(
            std::count_if(peers.begin(), peers.end(), [](auto& p) { return p->poll(); }));
    };
    EXPECT_EQ(closedPeers(), 0u);

    std::vector<utime> deadlines;
    std::size_t most = 0;
    while (!held.empty() && deadlines.size() <= kBurst) {
        const utime due = held.timer.deadline;
        ASSERT_TRUE(io::utimeBefore(now, due)) << "a deadline that has passed";
        // A moment before it, none is let go.
        now = utime_diff(due, utime(0, 1));
        const std::size_t before = held.size();
        ASSERT_EQ(frame.turn(), nullptr);
        ASSERT_EQ(held.size(), before);
        now = due;
        ASSERT_EQ(frame.turn(), nullptr);
        ASSERT_LT(held.size(), before) << "none let go at its deadline";
        most = std::max(most, before - held.size());
        deadlines.push_back(due);
        // Those let go read the end of their connection.
        while (closedPeers() < kBurst - held.size()) ASSERT_EQ(frame.turn(), nullptr);
    }
    ASSERT_TRUE(held.empty());
    EXPECT_LE(most, kBurst / 10) << "of " << kBurst << " let go at one deadline";
    const double first = utime2double(utime_diff(deadlines.front(), refusedAt));
    const double last = utime2double(utime_diff(deadlines.back(), refusedAt));
    EXPECT_GE(first, 0.5);
    EXPECT_LE(last, 1.5);
    EXPECT_GE(last - first, 0.75);

    // The count line of the refused, due ten seconds after the first.
    runDueCallbacks(utime_add(utime_now(), utime(11, 0)));
    EXPECT_EQ(parent.startingWith("40 newcomers refused, 0 negotiating connections closed").size(),
              1u);
    configuration().socketio_max_connections = limit;
}

}  // namespace
}  // namespace socketio
