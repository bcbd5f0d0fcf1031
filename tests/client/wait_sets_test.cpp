#include "client/wait_sets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "tests/client/agent_fixture.h"

namespace {

using agent::wait_handle;

// Members made here leave both sets and are closed at the end.
class WaitSets : public agenttest::AgentFixture {
  protected:
    wait_handle event(bool manual, bool signalled) {
        wait_handle e = agent::create_event(manual, signalled);
        EXPECT_TRUE(e.valid());
        made_.push_back(e);
        return e;
    }
    void TearDown() override {
        for (wait_handle& e : made_) {
            while (agent::del_wait_event(e)) {
            }
            while (agent::del_wakeup_event(e)) {
            }
            agent::close_event(e);
        }
        AgentFixture::TearDown();
    }
    static bool signalled(const wait_handle& e) {
        pollfd p{e.fd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    std::vector<wait_handle> made_;
};

TEST_F(WaitSets, AFifthMemberIsRefusedAndTheOthersKeepTheirPlaces) {
    const wait_handle a = event(true, false), b = event(true, false), c = event(true, false),
                      d = event(true, true), e = event(true, true);
    for (const wait_handle& h : {a, b, c, d}) EXPECT_TRUE(agent::add_wait_event(h));
    EXPECT_FALSE(agent::add_wait_event(e));
    EXPECT_EQ(agent::wait_for_objects(5), 4);
}

TEST_F(WaitSets, RemovingAMemberMovesTheLaterOnesDown) {
    const wait_handle a = event(true, false), b = event(true, false), c = event(true, true);
    for (const wait_handle& h : {a, b, c}) ASSERT_TRUE(agent::add_wait_event(h));
    EXPECT_EQ(agent::wait_for_objects(5), 3);
    EXPECT_TRUE(agent::del_wait_event(b));
    EXPECT_FALSE(agent::del_wait_event(b));
    EXPECT_EQ(agent::wait_for_objects(5), 2);
}

TEST_F(WaitSets, TheFirstSignalledMemberEndsTheWait) {
    const wait_handle a = event(true, false), b = event(true, true), c = event(true, true);
    for (const wait_handle& h : {a, b, c}) ASSERT_TRUE(agent::add_wait_event(h));
    EXPECT_EQ(agent::wait_for_objects(5), 2);
    agent::reset_event(b);
    EXPECT_EQ(agent::wait_for_objects(5), 3);
}

TEST_F(WaitSets, BelowOneSecondNothingIsLookedAt) {
    const wait_handle a = event(false, true);
    ASSERT_TRUE(agent::add_wait_event(a));
    for (int seconds : {0, -1}) EXPECT_EQ(agent::wait_for_objects(seconds), 0);
    // The event is still signalled: the waits did not take it.
    EXPECT_TRUE(signalled(a));
}

TEST_F(WaitSets, AnAutoResetMemberIsResetByTheWaitItEnds) {
    const wait_handle automatic = event(false, true), manual = event(true, true);
    ASSERT_TRUE(agent::add_wait_event(automatic));
    ASSERT_TRUE(agent::add_wait_event(manual));
    EXPECT_EQ(agent::wait_for_objects(5), 1);
    EXPECT_FALSE(signalled(automatic));
    EXPECT_EQ(agent::wait_for_objects(5), 2);
    EXPECT_EQ(agent::wait_for_objects(5), 2);
    EXPECT_TRUE(signalled(manual));
}

TEST_F(WaitSets, AnEventSetByAnotherThreadEndsTheWait) {
    const wait_handle a = event(true, false), b = event(false, false);
    ASSERT_TRUE(agent::add_wait_event(a));
    ASSERT_TRUE(agent::add_wait_event(b));
    std::thread setter([b] { agent::set_event(b); });
    EXPECT_EQ(agent::wait_for_objects(30), 2);
    setter.join();
}

TEST_F(WaitSets, AListeningSocketWithAClientIsSignalled) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const wait_handle readable{pair[0], false};
    ASSERT_TRUE(agent::add_wait_event(readable));
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(agent::wait_for_objects(5), 1);
    EXPECT_TRUE(agent::del_wait_event(readable));
    ::close(pair[0]);
    ::close(pair[1]);
}

TEST_F(WaitSets, AMemberThatIsNoDescriptorFailsTheWait) {
    wait_handle gone = agent::create_event(true, true);
    const int fd = gone.fd;
    agent::close_event(gone);
    const wait_handle stale{fd, false};
    ASSERT_TRUE(agent::add_wait_event(stale));
    EXPECT_EQ(agent::wait_for_objects(5), 0);
    EXPECT_TRUE(agent::del_wait_event(stale));
    EXPECT_EQ(logged(), std::vector<std::string>{"wait_for_objects WAIT_FAILED"});
}

TEST_F(WaitSets, TheWakeUpSetTellsThePosition) {
    std::vector<wait_handle> members;
    for (int i = 0; i < 5; ++i) members.push_back(event(true, false));
    for (int i = 0; i < 4; ++i) {
        int position = 0;
        EXPECT_TRUE(agent::add_wakeup_handle(members[i], &position));
        EXPECT_EQ(position, i + 1);
    }
    int position = 0;
    EXPECT_FALSE(agent::add_wakeup_handle(members[4], &position));
    EXPECT_EQ(position, 4);
    EXPECT_TRUE(agent::del_wakeup_event(members[1]));
    EXPECT_FALSE(agent::del_wakeup_event(members[4]));
    EXPECT_TRUE(agent::add_wakeup_handle(members[4], &position));
    EXPECT_EQ(position, 4);
}

// The socket waits end when a wake-up member is signalled, and only look at
// it: an auto-reset member stays signalled for the main loop's wait.
TEST_F(WaitSets, AWakeUpMemberEndsASocketWait) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const wait_handle wake = event(false, true);
    ASSERT_TRUE(agent::add_wakeup_handle(wake));
    errno = 0;
    EXPECT_EQ(agent::wait_socket(pair[0], POLLIN, 30), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_TRUE(signalled(wake));
    // A ready socket wins over the member.
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    EXPECT_EQ(agent::wait_socket(pair[0], POLLIN, 30), 1);
    // A plain wait ends early too.
    agent::wait_seconds(600);
    ::close(pair[0]);
    ::close(pair[1]);
}

// The interruptible sleep tells which wake-up member ended it, and only
// looks at it.
TEST_F(WaitSets, SleepOrEventGivesOnePlusTheIndexOfTheSignalledMember) {
    EXPECT_EQ(agent::sleep_or_event(0), 0);
    const wait_handle quiet = event(true, false);
    const wait_handle wake = event(false, true);
    ASSERT_TRUE(agent::add_wakeup_handle(quiet));
    ASSERT_TRUE(agent::add_wakeup_handle(wake));
    EXPECT_EQ(agent::sleep_or_event(600), 2);
    EXPECT_TRUE(signalled(wake));
    EXPECT_FALSE(signalled(quiet));
    agent::set_event(quiet);
    EXPECT_EQ(agent::sleep_or_event(600), 1);
    // Below one second nothing is looked at.
    EXPECT_EQ(agent::sleep_or_event(-3), 0);
}

}  // namespace
