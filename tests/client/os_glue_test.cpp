/*
 * Drives the client's start and shutdown glue with real event handles and judges it by the wait
 * set, the wakeup set and the log. Three tests give init_os_arch_specific a struct of callbacks
 * and then let release_os_arch_specific undo the work; the last one calls remove_download_thread
 * alone. The sets live outside the fixture, so whatever a test puts in has to come out again
 * before the next test starts.
 */
#include "client/os_glue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "client/wait_sets.h"
#include "tests/client/agent_fixture.h"

namespace {

using agent::wait_handle;

class OsGlue : public agenttest::AgentFixture {
  protected:
    // Release comes first so that the glue's own handles are gone before the fillers are. A filler
    // leaves both sets before it is closed, or a set would still hold a closed handle.
    void TearDown() override {
        agent::release_os_arch_specific();
        for (wait_handle& e : fillers_) {
            agent::del_wait_event(e);
            agent::del_wakeup_event(e);
            agent::close_event(e);
        }
        AgentFixture::TearDown();
    }
    // Four handles use up each set, so a further add fails. The same call can show that both sets
    // were empty, because all four adds succeed only if no slot is taken.
    void fillBothSets() {
        for (int i = 0; i < 4; ++i) {
            fillers_.push_back(agent::create_event(true, false));
            ASSERT_TRUE(agent::add_wait_event(fillers_.back()));
            ASSERT_TRUE(agent::add_wakeup_handle(fillers_.back()));
        }
    }
    std::vector<wait_handle> fillers_;
};

// The parent-pipe reader wakes the main loop through signal_ev; the command
// socket's handle waits beside it; release takes everything back in order.
TEST_F(OsGlue, StartAndShutdownInTheirOrder) {
    // Starts as true so that init has a failed upgrade to report and a flag to clear.
    bool upgradeFailed = true;
    wait_handle pipe = agent::create_event(true, false);
    std::atomic<bool> closed{false};
    agent::os_arch_parts parts;
    parts.upgrade_failed = &upgradeFailed;
    parts.parent_pipe_reader = [] { agent::set_event(agent::signal_ev()); };
    parts.setup_command_pipe = [pipe]() -> std::optional<wait_handle> {
        EXPECT_TRUE(agent::add_wait_event(pipe));
        return pipe;
    };
    parts.close_command_pipe = [&] {
        closed = true;
        agent::close_event(pipe);
    };
    agent::init_os_arch_specific(std::move(parts));
    EXPECT_FALSE(upgradeFailed);
    // The result is a place in the wait set counted from 1: signal_ev was added first and gives 1,
    // the pipe's handle gives 2.
    EXPECT_EQ(agent::wait_for_objects(30), 1);
    agent::set_event(pipe);
    EXPECT_EQ(agent::wait_for_objects(30), 2);
    agent::release_os_arch_specific();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(agent::signal_ev().valid());
    // Both sets are empty again.
    fillBothSets();
    EXPECT_EQ(logged(), (std::vector<std::string>{"init_os_arch_specific (win32)",
                                                  "Upgrade failed, using latest working version"}));
}

TEST_F(OsGlue, FullSetsAreLoggedAndDownModeHasNoCommandSocket) {
    fillBothSets();
    bool setUp = false;
    agent::os_arch_parts parts;
    parts.down_mode = true;
    parts.setup_command_pipe = [&]() -> std::optional<wait_handle> {
        setUp = true;
        return std::nullopt;
    };
    agent::init_os_arch_specific(std::move(parts));
    agent::release_os_arch_specific();
    // A repeated release must stay silent: the expected log holds each failed removal once.
    agent::release_os_arch_specific();
    EXPECT_FALSE(setUp);
    EXPECT_EQ(logged(), (std::vector<std::string>{
                            "init_os_arch_specific (win32)", "add_wakeup_event() failed",
                            "add_wait_event() failed", "del_wakeup_event() failed for signal_ev",
                            "del_wait_event() failed for signal_ev"}));
}

TEST_F(OsGlue, ACommandSocketOutsideTheWaitSetIsStillClosed) {
    bool closed = false;
    agent::os_arch_parts parts;
    parts.setup_command_pipe = []() -> std::optional<wait_handle> {
        // Handed back without being added to the wait set, so its removal fails at release. That
        // failure is logged and must not keep close_command_pipe from running.
        return wait_handle{1000, false};
    };
    parts.close_command_pipe = [&] { closed = true; };
    agent::init_os_arch_specific(std::move(parts));
    agent::release_os_arch_specific();
    EXPECT_TRUE(closed);
    const auto lines = logged();
    EXPECT_EQ(lines.back(), "del_wait_event() failed for g_pipe_event");
}

TEST_F(OsGlue, TheDownloadThreadLeavesBothSets) {
    wait_handle thread = agent::create_event(true, false);
    ASSERT_TRUE(agent::add_wait_event(thread));
    ASSERT_TRUE(agent::add_wakeup_handle(thread));
    agent::remove_download_thread(thread);
    EXPECT_FALSE(thread.valid());
    // In neither set, so both expected lines come from this handle; removing the first one logs
    // nothing.
    wait_handle unknown = agent::create_event(true, false);
    agent::remove_download_thread(unknown);
    EXPECT_EQ(logged(),
              (std::vector<std::string>{"del_wakeup_event failed", "del_wait_event failed"}));
}

}  // namespace
