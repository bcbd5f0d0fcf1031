// The agent's loops against a scripted server on loopback, on a clock of the
// test's own that the waits move on: the back-off and rotation through
// three servers of which two refuse connections, the check-in times that
// follow registration, unacknowledged and refused check-ins and the server's
// interval, and the end of the regression simulation.
#include "client/main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "agentwire/sockets.h"
#include "tests/client/agent_fixture.h"
#include "tests/client/scripted_server.h"
#include "tests/support/loopback_port.h"

namespace {

using agenttest::ScriptedServer;

constexpr int64_t kStart = 1700000000;

class Loops : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        agent::socket_set_timeout(20);
        settings(false, {{"server_list", "srv"}, {"domain", "Top"}});
        ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
        ASSERT_EQ(vars.set("hallmark", agenttest::kHallmark), std::nullopt);
        conf.name = "host";
        conf.domain = "Top";
        session.clock = [this] { return now.load(); };
        run.hooks.sleep = [this](int seconds) { now += seconds; };
        run.hooks.wait = [this](int seconds) { now += seconds; };
        run.hooks.random = [] { return 0u; };
    }
    void TearDown() override {
        agent::socket_set_timeout(0);
        AgentFixture::TearDown();
    }
    // The loops end once the server has served that many check-ins.
    void endAfter(ScriptedServer& server, std::size_t checkins) {
        run.hooks.should_end = [&server, checkins] { return server.count("checkin") >= checkins; };
    }
    std::vector<std::string> loggedWith(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& line : logged())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    agent::agent_conf conf;
    agent::variable_store vars;
    agent::agent_session session{conf, vars};
    agent::agent_run run{session};
    std::atomic<int64_t> now{kStart};
};

TEST(Backoff, GrowsWithTheFailuresBeyondTheServers) {
    // One server, I = 30: 9, 12, ... 27 plus a jitter below 6.
    const int32_t expected[] = {9, 12, 15, 18, 21, 24, 27};
    for (int32_t f = 2; f <= 8; ++f)
        EXPECT_EQ(agent::backoff_delay(f, 1, 30, false, 0), expected[f - 2]) << f;
    EXPECT_EQ(agent::backoff_delay(2, 1, 30, false, 17), 9 + 5);
    EXPECT_EQ(agent::backoff_delay(2, 3, 30, false, 0), 0);
    EXPECT_EQ(agent::backoff_delay(5, 1, 30, true, 0), 0);
    // I is at least 10 and -1 counts as 60.
    EXPECT_EQ(agent::backoff_delay(1, 1, 3, false, 0), 2);
    EXPECT_EQ(agent::backoff_delay(1, 1, -1, false, 13), 12 + 1);
    EXPECT_TRUE(agent::checkin_due(100, 0, 30, 131));
    EXPECT_FALSE(agent::checkin_due(100, 0, 30, 130));
    EXPECT_FALSE(agent::checkin_due(100, 200, 30, 150));
    EXPECT_TRUE(agent::checkin_due(100, 0, -1, 161));
    EXPECT_FALSE(agent::checkin_due(100, 0, -1, 160));
}

TEST_F(Loops, RegistrationRotatesThroughThreeServersWithBackoff) {
    ScriptedServer::Script script;
    script.refuse = [](int connection) { return connection == 1; };
    ScriptedServer server(script);
    // Held, so that nothing listens on them while the agent tries them.
    const testsupport::LoopbackPort closed2, closed3;
    conf.servers = {
        {"127.0.0.2", closed2.port()}, {"127.0.0.3", closed3.port()}, {"127.0.0.1", server.port()}};
    endAfter(server, 1);
    EXPECT_EQ(agent::run_loops(run), agent::loop_end::stopped);

    const std::vector<std::string> changes = loggedWith("Changed server to: ");
    const std::vector<std::string> expected = {
        "Changed server to: 127.0.0.3", "Changed server to: 127.0.0.1",
        "Changed server to: 127.0.0.2", "Changed server to: 127.0.0.3",
        "Changed server to: 127.0.0.1"};
    EXPECT_EQ(changes, expected);
    const std::vector<std::string> failures = loggedWith("Failed to register");
    ASSERT_EQ(failures.size(), 5u);
    const char* delays[] = {"0 seconds... (failures=2)", "6 seconds... (failures=3)",
                            "9 seconds... (failures=4)", "12 seconds... (failures=5)",
                            "15 seconds... (failures=6)"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(failures[i],
                  std::string("Failed to register with server. Will try again in ") + delays[i]);
    EXPECT_EQ(loggedWith("On hold for ").size(), 4u);
    EXPECT_EQ(loggedWith("Reason given: \"Server rejected us\"").size(), 1u);
    EXPECT_EQ(now.load(), kStart + 6 + 9 + 12 + 15);
    EXPECT_EQ(session.current_server, 2);
    EXPECT_EQ(loggedWith("Successfully registered with server.").size(), 1u);
    EXPECT_EQ(loggedWith("Successful checkin (failures = 4)!").size(), 1u);
}

struct Timing {
    const char* label;
    int32_t frequency;
    std::function<bool(int)> acknowledge;
    std::function<bool(int)> refuse;
    std::vector<int64_t> offsets;  // of the check-ins from the registration
};

class CheckinTimes : public Loops, public ::testing::WithParamInterface<Timing> {};

TEST_P(CheckinTimes, FollowRegistrationAndTheInterval) {
    const Timing& t = GetParam();
    std::mutex mutex;
    std::vector<int64_t> times;
    ScriptedServer::Script script;
    script.frequency = t.frequency;
    script.acknowledge = [&](int n) {
        std::lock_guard<std::mutex> lock(mutex);
        times.push_back(now.load() - kStart);
        return t.acknowledge(n);
    };
    script.refuse = t.refuse;
    ScriptedServer server(script);
    conf.servers = {{"127.0.0.1", server.port()}};
    endAfter(server, t.offsets.size());
    EXPECT_EQ(agent::run_loops(run), agent::loop_end::stopped);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(times, t.offsets);
}

const auto always = [](int) { return true; };
const auto never = [](int) { return false; };

INSTANTIATE_TEST_SUITE_P(
    Agent, CheckinTimes,
    ::testing::Values(
        Timing{"AtOnceThenByTheInterval", 30, always, never, {0, 30, 60}},
        Timing{
            "UnacknowledgedRepeatAtOnce", 30, [](int n) { return n >= 3; }, never, {0, 0, 0, 30}},
        Timing{"IntervalMinusOneIsSixty", -1, always, never, {0, 60, 120}},
        Timing{"IntervalBelowTenIsTen", 4, always, never, {0, 10}},
        // The check-in's connection is refused: one server, failures 1, so
        // the next one is held back (2 x 30) / 10 = 6 seconds.
        Timing{"RefusedCheckinIsHeldBack", 30, always, [](int c) { return c == 2; }, {6, 36}}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Loops, RefusedCheckinIsLoggedWithItsHold) {
    ScriptedServer::Script script;
    script.refuse = [](int connection) { return connection == 2; };
    ScriptedServer server(script);
    conf.servers = {{"127.0.0.1", server.port()}};
    endAfter(server, 1);
    agent::run_loops(run);
    EXPECT_EQ(loggedWith("Agent failed checkin (failures = 1)!").size(), 1u);
    EXPECT_EQ(loggedWith("Reason given: \"Server rejected us\"").size(), 1u);
    EXPECT_EQ(loggedWith("On hold for 6 seconds...").size(), 1u);
    // One server: no rotation.
    EXPECT_TRUE(loggedWith("Changed server to").empty());
}

TEST_F(Loops, DevicesRunBetweenCheckinsAndASlowOneIsLate) {
    session.checks.simulation.active = agent::simulation_settings::mode::fake_results;
    ScriptedServer server({});
    conf.servers = {{"127.0.0.1", server.port()}};
    endAfter(server, 2);
    // The configuration has no checks: after the registration the test
    // gives the agent one of its own, and its first run takes 40 seconds.
    bool added = false;
    run.hooks.after_wait = [&] {
        if (added) return;
        added = true;
        auto group = std::make_unique<agent::devtree>();
        group->name = "mem";
        auto node = agent::alloc_devnode();
        node->id = "slow";
        node->type = agent::kAdvancedLog;
        node->frequency = 10;
        node->group = group.get();
        group->devnodes.push_back(std::move(node));
        session.device_tree.push_back(std::move(group));
    };
    int runs = 0;
    run.hooks.silence_check = [&](agent::devnode&, int64_t) {
        if (++runs == 1) now += 40;
    };
    EXPECT_EQ(agent::run_loops(run), agent::loop_end::stopped);
    EXPECT_EQ(loggedWith("Agent is late for check-in due to slow check \"slow\" type 9").size(),
              1u);
    // At once after the registration, then 30 seconds after the first.
    EXPECT_EQ(server.results(), (std::vector<std::size_t>{0, 1}));
}

TEST_F(Loops, RegressionSimulationEndsAfterTwoQuietAcknowledgedCheckins) {
    session.checks.simulation.active = agent::simulation_settings::mode::regression;
    ScriptedServer server({});
    conf.servers = {{"127.0.0.1", server.port()}};
    run.hooks.should_end = [] { return false; };
    EXPECT_EQ(agent::run_loops(run), agent::loop_end::simulation_done);
    EXPECT_EQ(server.count("checkin"), 2u);
    EXPECT_EQ(loggedWith("All fake checks are done. Exiting.").size(), 1u);
    EXPECT_EQ(now.load(), kStart + 30);
}

TEST_F(Loops, RegressionRegistrationRetriesEveryTwoSeconds) {
    session.checks.simulation.active = agent::simulation_settings::mode::regression;
    ScriptedServer::Script script;
    script.refuse = [](int connection) { return connection <= 2; };
    ScriptedServer server(script);
    conf.servers = {{"127.0.0.1", server.port()}};
    endAfter(server, 1);
    agent::run_loops(run);
    EXPECT_EQ(loggedWith("Will try again in 2 seconds").size(), 2u);
    EXPECT_EQ(loggedWith("On hold for 2 seconds...").size(), 2u);
}

}  // namespace
