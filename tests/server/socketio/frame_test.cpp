// The frame's loop inside the process: the expiry sweep over the
// connections, and timed callbacks that run on a loop with nothing else to
// do.
#include "server/socketio/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "server/socketio/front_end.h"
#include "server/socketio/timed_callbacks.h"
#include "tests/server/socketio/harness.h"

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

}  // namespace
}  // namespace socketio
