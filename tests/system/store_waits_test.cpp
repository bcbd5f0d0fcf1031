// The whole server under played agents (the load run's) while kelvun-tsdb
// is held by SIGSTOP: the front end names the store in the log once when it
// has left the check-ins waiting past the wait (shortened here to 2 s), and
// once when it answers again. A check-in that the store held, whose answer
// its agent lost when the store woke, and which the agent sent again, is
// answered as received and leaves each second's value stored once.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <regex>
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
using sysload::PlayedAgent;

const char* const kPassword = "waits-admin";
constexpr int kAgents = 4;
constexpr int kChecks = 3;
const std::string kNotAnswered = "Check-ins are not answered by kelvun-tsdb: ";
const std::string kAgain = "Check-ins are answered by kelvun-tsdb again: ";

class StoreWaits : public systemtest::PlayedAgentsInServer {
  protected:
    StoreWaits() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("waits-agents"));
        d.setEnv("KELVUN_SOCKETIO_STORE_WAIT_MS", "2000");
        ASSERT_NO_FATAL_FAILURE(startWithAgents("waiting", kAgents, kChecks));
        tsdb = d.spawnedPid("kelvun-tsdb");
        ASSERT_GT(tsdb, 0);
    }

    void TearDown() override {
        if (tsdb > 0) ::kill(tsdb, SIGCONT);
        agent::socket_set_timeout(10);
        PlayedAgentsInServer::TearDown();
    }

    // The agents checked in every second for that many seconds while
    // kelvun-tsdb is stopped, each check-in given up by its agent after
    // the timeout: none is answered, and each leaves its values with its
    // agent.
    void checkInWhileStopped(int seconds, int timeout) {
        ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
        agent::socket_set_timeout(timeout);
        const sysload::StepMeasures m = sysload::runLoad(all, 1, seconds, kAgents);
        agent::socket_set_timeout(10);
        EXPECT_GT(m.failed, 0u);
        EXPECT_EQ(m.acknowledgedValues, 0u) << d.log();
    }

    // The lines of the server log that hold the prefix, in order.
    std::vector<std::string> linesOf(const std::string& prefix) {
        std::vector<std::string> out;
        const std::string log = d.log();
        for (std::size_t at = log.find(prefix); at != std::string::npos;
             at = log.find(prefix, at + 1))
            out.push_back(log.substr(at, log.find('\n', at) - at));
        return out;
    }

    pid_t tsdb = 0;
};

TEST_F(StoreWaits, AStoppedStoreIsNamedOnceAndOnceMoreWhenItAnswersAgain) {
    sysload::runLoad(all, 1, 2, kAgents);
    EXPECT_EQ(countOf(d.log(), kNotAnswered), 0) << d.log();
    // Held for several waits, with check-ins arriving and waiting, given up
    // and sent again all along.
    ASSERT_NO_FATAL_FAILURE(checkInWhileStopped(8, 4));
    const std::vector<std::string> named = linesOf(kNotAnswered);
    ASSERT_EQ(named.size(), 1u) << d.log();
    std::smatch m;
    const std::regex shape(
        "Check-ins are not answered by kelvun-tsdb: ([0-9]+) wait, the oldest for ([0-9]+) s; "
        "their agents keep their values until it answers");
    ASSERT_TRUE(std::regex_search(named[0], m, shape)) << named[0];
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stoi(m[1]), kAgents);
    EXPECT_GE(std::stoi(m[2]), 2);
    EXPECT_EQ(countOf(d.log(), kAgain), 0) << d.log();

    ASSERT_EQ(::kill(tsdb, SIGCONT), 0);
    const sysload::StepMeasures after = sysload::runLoad(all, 1, 2, kAgents);
    EXPECT_GT(after.acknowledgedValues, 0u);
    ASSERT_TRUE(waitFor([&] { return countOf(d.log(), kAgain) > 0; }, 30)) << d.log();
    const std::vector<std::string> again = linesOf(kAgain);
    ASSERT_EQ(again.size(), 1u) << d.log();
    const std::regex answered(
        "Check-ins are answered by kelvun-tsdb again: it did not answer "
        "for ([0-9]+) s");
    ASSERT_TRUE(std::regex_search(again[0], m, answered)) << again[0];
    // The agents gave up a check-in after 4 s of it.
    EXPECT_GE(std::stoi(m[1]), 4);
    EXPECT_EQ(linesOf(kNotAnswered).size(), 1u) << d.log();
}

TEST_F(StoreWaits, ACheckInSentAgainAfterItsAnswerWasLostIsStoredOnce) {
    sysload::runLoad(all, 1, 2, kAgents);
    // A second of its own for the check-ins held, after every value taken.
    int64_t second = static_cast<int64_t>(std::time(nullptr));
    for (const PlayedAgent* a : all) second = std::max(second, a->newestAcknowledged + 1);
    // Each agent checks in while the store is stopped and loses the answer
    // that comes when it wakes: it sends the same values again.
    ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
    std::vector<std::string> lost(all.size());
    std::vector<std::thread> checkIns;
    for (std::size_t i = 0; i < all.size(); ++i)
        checkIns.emplace_back(
            [&, i] { lost[i] = systemtest::checkInLosingTheAnswer(*all[i], second); });
    const bool held = waitFor(
        [&] {
            return metric({"skio", "conn", "inflight"}) >= int64_t{kAgents} * kChecks;
        },
        60);
    ::kill(tsdb, SIGCONT);
    for (std::thread& t : checkIns) t.join();
    ASSERT_TRUE(held) << d.log();
    for (std::size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(lost[i], "") << "agent " << i << "\n" << d.log();
    // The check-in that sends them again brings a value of a second after
    // theirs.
    ASSERT_TRUE(waitFor([&] { return std::time(nullptr) >= second; }, 5));
    const sysload::Closing c = sysload::closeMinute(all, 1, kAgents, 1, 5);
    EXPECT_TRUE(c.open.empty()) << d.log();
    const std::vector<uint64_t> got = stored(all);
    ASSERT_EQ(got.size(), all.size());
    // The values sent again keep the server times they first went out
    // with, whatever offset to the server's clock the agent measured since.
    for (std::size_t i = 0; i < got.size(); ++i) {
        const PlayedAgent& a = *all[i];
        EXPECT_GT(a.acknowledgedValues, 0u) << "agent " << i;
        EXPECT_EQ(got[i], a.acknowledgedValues) << "agent " << i << "\n" << d.log();
    }
}

}  // namespace
