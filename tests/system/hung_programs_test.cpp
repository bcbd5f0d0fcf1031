// The whole server under played agents while one of its programs hangs
// (SIGSTOP), with the daemon's watch shortened to 1 s: the front end or the
// database, left with its messages unread, is named once, and once more
// when it reads again; kelvun-dbms waiting at its start for the answer of
// a kelvun-tsdb stopped as it starts is named once with what it asked, and
// once more when the wait is over. The lines are waited for, never timed.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agentwire/sockets.h"
#include "bench/system/agent_load.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/system/played_agents.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::waitFor;

const char* const kPassword = "hung-admin";
constexpr int kAgents = 2;
constexpr int kChecks = 2;

class HungPrograms : public systemtest::PlayedAgentsInServer {
  protected:
    HungPrograms() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("hung-agents"));
        d.setEnv("KELVUN_PROGRAM_WAIT_MS", "1000");
        ASSERT_NO_FATAL_FAILURE(startWithAgents("hung", kAgents, kChecks));
        sysload::runLoad(all, 1, 2, kAgents);
    }

    void TearDown() override {
        if (stopped > 0) ::kill(stopped, SIGCONT);
        agent::socket_set_timeout(10);
        PlayedAgentsInServer::TearDown();
    }

    void stop(const std::string& program) {
        stopped = d.spawnedPid(program);
        ASSERT_GT(stopped, 0) << d.log();
        ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    }
    void resume() {
        ASSERT_EQ(::kill(stopped, SIGCONT), 0);
        stopped = 0;
    }
    // The agents check in for that many seconds, each check-in given up
    // after 2 s: the time passes with the server at work meanwhile.
    void checkInFor(int seconds) {
        agent::socket_set_timeout(2);
        sysload::runLoad(all, 1, seconds, kAgents);
        agent::socket_set_timeout(10);
    }
    bool waitLine(const std::string& text) {
        return waitFor([&] { return d.logHas(text) || d.checkExit(); }, 60) && d.logHas(text);
    }

    pid_t stopped = 0;
};

class HungProgram : public HungPrograms, public ::testing::WithParamInterface<const char*> {};

TEST_P(HungProgram, IsNamedOnceAndOnceMoreWhenItReadsAgain) {
    const std::string program = GetParam();
    const std::string named = program + " has left its messages unread for ";
    const std::string again = program + " reads its messages again: it left them unread for ";
    EXPECT_EQ(countOf(d.log(), named), 0) << d.log();
    ASSERT_NO_FATAL_FAILURE(stop(program));
    ASSERT_TRUE(waitLine(named)) << d.log();
    // Held for several limits more, with the agents at work.
    checkInFor(4);
    EXPECT_EQ(countOf(d.log(), again), 0) << d.log();
    ASSERT_NO_FATAL_FAILURE(resume());
    ASSERT_TRUE(waitLine(again)) << d.log();
    checkInFor(3);
    EXPECT_EQ(countOf(d.log(), named), 1) << d.log();
    EXPECT_EQ(countOf(d.log(), again), 1) << d.log();
}

INSTANTIATE_TEST_SUITE_P(FrontEndAndDatabase, HungProgram,
                         ::testing::Values("kelvun-socketio", "kelvun-dbms"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param).substr(7);
                         });

TEST_F(HungPrograms, TheDatabasesWaitForAStoppedStoreIsNamedOnce) {
    const std::string named = "kelvun-dbms has waited ";
    const std::string over = "kelvun-dbms waits for kelvun-tsdb no more: it waited ";
    d.signal(SIGINT);
    ASSERT_EQ(d.waitExit(), 0) << d.log();
    // At its start the database asks the store which series it holds, and
    // waits for the answer; the store is held as soon as it is started.
    const std::size_t before = d.log().size();
    d.restart();
    const std::string spawned = "Spawned kelvun-tsdb with pid ";
    ASSERT_TRUE(waitFor([&] {
        return d.log().find(spawned, before) != std::string::npos || d.checkExit();
    })) << d.log();
    const std::string started = d.log().substr(before);
    stopped = std::atoi(started.c_str() + started.find(spawned) + spawned.size());
    ASSERT_GT(stopped, 0) << started;
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
    const bool waited = waitLine(named);
    const std::string log = d.log();
    ASSERT_NO_FATAL_FAILURE(resume());
    ASSERT_TRUE(waited) << log;
    const std::size_t at = log.find(named);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // Held at the stores' gate (its checks passed, the store's not yet) or,
    // when the store had checked its files before it was held, at its
    // question.
    const bool atGate =
        line.find(
            " s for kelvun-tsdb to check its files (neither store writes any before both "
            "have); what it serves waits meanwhile") != std::string::npos;
    const bool atQuestion = line.find(
                                " s for kelvun-tsdb to answer LIST_TIMESERIES; what it "
                                "serves waits meanwhile") != std::string::npos;
    EXPECT_TRUE(atGate || atQuestion) << line;
    ASSERT_TRUE(waitLine(over)) << d.log();
    ASSERT_TRUE(waitFor(
        [&] { return countOf(d.log(), "All children up and running") >= 2 || d.checkExit(); }, 60))
        << d.log();
    checkInFor(3);
    EXPECT_EQ(countOf(d.log(), named), 1) << d.log();
    EXPECT_EQ(countOf(d.log(), over), 1) << d.log();
}

TEST_F(HungPrograms, TheDatabasesWaitForAStoppedStoreWhileACheckIsMadeIsNamedOnce) {
    const std::string named = "kelvun-dbms has waited ";
    const std::string over = "kelvun-dbms waits for kelvun-tsdb no more: it waited ";
    const std::size_t before = d.log().size();
    const auto since = [&](const std::string& text) { return d.log().find(text, before); };
    ASSERT_NO_FATAL_FAILURE(stop("kelvun-tsdb"));
    // The database makes the check's series in the store, and waits for it:
    // a boolean check, whose kind of series it has made none of ahead.
    std::string made;
    std::thread maker([&] {
        constexpr uint32_t kCheckTypeWord = 0x10012;
        constexpr uint32_t kBooleanCheck = 3;
        testclient::AdminClient c;
        if (!logIn(c).empty()) return;
        auto* check = systemtest::createOf(groupId, "Check");
        check->properties.emplace_back(testclient::textProperty("agentId", "late"));
        check->properties.emplace_back(testclient::textProperty("name", "late"));
        check->properties.emplace_back(
            testclient::unsignedProperty("checkType", kCheckTypeWord, kBooleanCheck));
        check->properties.emplace_back(testclient::flagProperty("active", true));
        made = create(c, check);
    });
    const bool waited =
        waitFor([&] { return since(named) != std::string::npos || d.checkExit(); }, 60) &&
        since(named) != std::string::npos;
    const std::string log = d.log();
    ASSERT_NO_FATAL_FAILURE(resume());
    maker.join();
    ASSERT_TRUE(waited) << log.substr(before);
    const std::size_t at = log.find(named, before);
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" s for kelvun-tsdb to answer "), std::string::npos) << line;
    EXPECT_FALSE(made.empty()) << d.log().substr(before);
    ASSERT_TRUE(waitFor([&] { return since(over) != std::string::npos || d.checkExit(); }, 60))
        << d.log().substr(before);
    checkInFor(3);
    EXPECT_EQ(countOf(d.log().substr(before), named), 1) << d.log().substr(before);
    EXPECT_EQ(countOf(d.log().substr(before), over), 1) << d.log().substr(before);
}

}  // namespace
