// The whole server under played agents (the load run's), with the default
// settings, loses no acknowledged measurement when a program ends: a
// SIGKILL of a program that holds none (the grid router) ends the server,
// and after a start every value acknowledged before the kill reads back; a
// SIGKILL of kelvun-tsdb, or of every process of the server at once, loses
// at most what arrived since the time-series file's last commit (made at
// least every 30 s; here the create of a series makes one at once), and the
// start after it says once that the store was not closed cleanly. A
// stopped kelvun-tsdb leaves check-ins unanswered, and the agents keep
// their values; one stopped in the middle of the load and then killed by
// the emergency stop loses none that it answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentwire/sockets.h"
#include "bench/system/agent_load.h"
#include "client/memory_stream.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/system/played_agents.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;
using sysload::PlayedAgent;
using testclient::AdminClient;

const char* const kPassword = "kept-admin";
constexpr int kAgents = 8;
constexpr int kChecks = 4;
const std::string kUnclean = "The time-series store was not closed cleanly: ";

class MeasurementsKept : public systemtest::PlayedAgentsInServer {
  protected:
    MeasurementsKept() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("kept-agents"));
        startServer(1);
        // A database just made was closed cleanly.
        EXPECT_FALSE(d.logHas("The object database was not closed cleanly")) << d.log();
        ASSERT_NO_FATAL_FAILURE(makeAgents());
    }

    void startServer(int nth) {
        if (nth > 1)
            d.restart();
        else
            d.start();
        ASSERT_TRUE(waitFor(
            [&] { return countOf(d.log(), "All children up and running") >= nth || d.checkExit(); },
            60))
            << d.log() << d.errors();
    }

    // The agents' nodes, each with a group of active integer checks, and
    // the agents registered.
    void makeAgents() {
        AdminClient c;
        ASSERT_EQ(c.open(front.port(), "admin", kPassword), "");
        ASSERT_NO_FATAL_FAILURE(addDomain(c));
        for (int i = 0; i < agentCount; ++i)
            ASSERT_NO_FATAL_FAILURE(addNode(c, "played-" + std::to_string(i), checkCount));
        for (auto& a : agents) ASSERT_NO_FATAL_FAILURE(enroll(*a, checkCount, all));
    }

    std::vector<uint64_t> acknowledged() const {
        std::vector<uint64_t> out;
        for (const PlayedAgent* a : all) out.push_back(a->acknowledgedValues);
        return out;
    }

    // The commits kelvun-tsdb has made (its phase_shifts metric); -1 when
    // it cannot be read.
    int64_t tsdbCommits() { return metric({"tsdb", "low", "phase_shifts"}); }

    // A series made now commits the time-series file at once, as its 30-s
    // tick would: what the agents had acknowledged is then committed or
    // journaled.
    void commitNow() {
        const int64_t before = tsdbCommits();
        ASSERT_GE(before, 0);
        {
            AdminClient c;
            ASSERT_EQ(c.open(front.port(), "admin", kPassword), "");
            ASSERT_FALSE(createCheck(c, groupId, "extra" + std::to_string(before)).empty());
        }
        ASSERT_TRUE(waitFor([&] { return tsdbCommits() > before; }, 30));
    }

    // Checks the agents in for a while and kills under that load once a
    // round of check-ins has been taken: the pids are killed, the daemon
    // ends.
    void killUnderLoad(const std::vector<pid_t>& pids) {
        const std::string line = "checked in from [127.0.0.1]";
        const int before = countOf(d.log(), line);
        std::thread load([&] { sysload::runLoad(all, 1, 6, agentCount); });
        const bool loaded =
            waitFor([&] { return countOf(d.log(), line) >= before + agentCount; }, 30);
        for (pid_t p : pids) ::kill(p, SIGKILL);
        load.join();
        ASSERT_TRUE(loaded) << d.log();
        EXPECT_NE(d.waitExit(), -1) << d.log();
    }

    // kelvun-tsdb stopped (SIGSTOP) under load until every agent's next
    // check-in waits at the front end with its values, then another program
    // killed: the emergency stop lets kelvun-tsdb write its buffers (woken
    // then, when wake is set) or kills it when it does not end. The values
    // the agents were told were received before the stop; each agent's
    // held values stay with it.
    void stopTimeSeriesThenKill(bool wake) {
        sysload::runLoad(all, 1, 3, agentCount);
        ASSERT_NO_FATAL_FAILURE(commitNow());
        const pid_t tsdb = d.spawnedPid("kelvun-tsdb");
        const pid_t alarm = d.spawnedPid("kelvun-alarm");
        ASSERT_GT(tsdb, 0);
        ASSERT_GT(alarm, 0);
        const std::vector<uint64_t> before = acknowledged();
        const std::string line = "checked in from [127.0.0.1]";
        const int answered = countOf(d.log(), line);
        ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
        std::thread load([&] { sysload::runLoad(all, 1, 6, agentCount); });
        // Every agent has a check-in whose values kelvun-tsdb has not
        // answered; answered check-ins would say that they were taken
        // without it.
        const bool held = waitFor(
            [&] {
                return metric({"skio", "conn", "inflight"}) >= agentCount * checkCount ||
                       countOf(d.log(), line) >= answered + agentCount;
            },
            60);
        EXPECT_EQ(countOf(d.log(), line), answered) << d.log();
        ASSERT_EQ(::kill(alarm, SIGKILL), 0);
        if (wake) {
            EXPECT_TRUE(waitFor(
                [&] {
                    return countOf(d.log(),
                                   "Letting kelvun-tsdb write its buffers before the server "
                                   "stops") > 0 ||
                           d.checkExit();
                },
                30))
                << d.log();
            ::kill(tsdb, SIGCONT);
        }
        load.join();
        EXPECT_NE(d.waitExit(), -1) << d.log();
        ASSERT_TRUE(held) << d.log();
        const std::vector<uint64_t> wanted = acknowledged();
        // Nothing was acknowledged while kelvun-tsdb was stopped.
        EXPECT_EQ(wanted, before);
        const std::string log = d.log();
        const std::string end =
            wake ? "kelvun-tsdb wrote its buffers and ended with exit code 0"
                 : "kelvun-tsdb did not end within 5 s of writing its buffers: killing it";
        EXPECT_NE(log.find(end), std::string::npos) << log;
        ASSERT_NO_FATAL_FAILURE(startServer(2));
        const std::vector<uint64_t> got = stored(all);
        ASSERT_EQ(got.size(), wanted.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_GT(wanted[i], 0u) << "agent " << i;
            // Woken, it took what waited in its queue too: the values of the
            // held check-in, never acknowledged.
            EXPECT_GE(got[i], wanted[i] + (wake ? checkCount : 0)) << "agent " << i << "\n" << log;
        }
    }

    // kelvun-tsdb stopped (SIGSTOP) in the middle of the load right after a
    // check-in was answered, before its journal's once-a-second write could
    // take what it had just answered; then another program killed and
    // kelvun-tsdb left stopped, so that the emergency stop kills it: every
    // value the agents were told was received reads back.
    void stopTimeSeriesMidLoadThenKill() {
        const pid_t tsdb = d.spawnedPid("kelvun-tsdb");
        const pid_t alarm = d.spawnedPid("kelvun-alarm");
        ASSERT_GT(tsdb, 0);
        ASSERT_GT(alarm, 0);
        const std::string line = "checked in from [127.0.0.1]";
        const int before = countOf(d.log(), line);
        std::thread load([&] { sysload::runLoad(all, 1, 8, agentCount); });
        const bool loaded =
            waitFor([&] { return countOf(d.log(), line) >= before + 2 * agentCount; }, 30);
        const int seen = countOf(d.log(), line);
        const bool answered = loaded && waitFor([&] { return countOf(d.log(), line) > seen; }, 30);
        ::kill(tsdb, SIGSTOP);
        ::kill(alarm, SIGKILL);
        load.join();
        EXPECT_NE(d.waitExit(), -1) << d.log();
        ASSERT_TRUE(answered) << d.log();
        const std::vector<uint64_t> wanted = acknowledged();
        EXPECT_TRUE(
            d.logHas("kelvun-tsdb did not end within 5 s of writing its buffers: killing it"))
            << d.log();
        ASSERT_NO_FATAL_FAILURE(startServer(2));
        expectKept(wanted);
    }

    // Every pid of the server: the daemon and what it started.
    std::vector<pid_t> everyProcess() const {
        std::vector<pid_t> pids{d.pid()};
        for (const std::string& p : Daemon::allPrograms())
            if (pid_t pid = d.spawnedPid(p); pid > 0) pids.push_back(pid);
        return pids;
    }

    void expectKept(const std::vector<uint64_t>& wanted) {
        const std::vector<uint64_t> got = stored(all);
        ASSERT_EQ(got.size(), wanted.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_GT(wanted[i], 0u) << "agent " << i;
            EXPECT_GE(got[i], wanted[i]) << "agent " << i << "\n" << d.log();
        }
    }

    // The played agents, and the integer checks each one reports.
    int agentCount = kAgents;
    int checkCount = kChecks;
};

TEST_F(MeasurementsKept, AKilledRouterLeavesEveryAcknowledgedValueStored) {
    sysload::runLoad(all, 1, 3, kAgents);
    const pid_t router = d.spawnedPid("kelvun-router");
    ASSERT_GT(router, 0) << d.log();
    ASSERT_NO_FATAL_FAILURE(killUnderLoad({router}));
    const std::vector<uint64_t> wanted = acknowledged();
    const std::string log = d.log();
    EXPECT_NE(log.find("Letting kelvun-tsdb write its buffers before the server stops"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("kelvun-tsdb wrote its buffers and ended with exit code 0"),
              std::string::npos)
        << log;
    ASSERT_NO_FATAL_FAILURE(startServer(2));
    expectKept(wanted);
    // It wrote everything and said so: the next start finds it closed.
    EXPECT_EQ(countOf(d.log(), kUnclean), 0) << d.log();
}

TEST_F(MeasurementsKept, AKilledTimeSeriesServerLosesNothingAcknowledgedBeforeItsLastCommit) {
    sysload::runLoad(all, 1, 3, kAgents);
    const std::vector<uint64_t> wanted = acknowledged();
    ASSERT_NO_FATAL_FAILURE(commitNow());
    const pid_t tsdb = d.spawnedPid("kelvun-tsdb");
    ASSERT_GT(tsdb, 0);
    ASSERT_NO_FATAL_FAILURE(killUnderLoad({tsdb}));
    ASSERT_NO_FATAL_FAILURE(startServer(2));
    expectKept(wanted);
    EXPECT_EQ(countOf(d.log(), kUnclean), 1) << d.log();
    EXPECT_EQ(countOf(d.log(), " journaled records replayed"), 1) << d.log();
}

TEST_F(MeasurementsKept, AStoppedTimeSeriesServerWokenAtTheEmergencyStopLosesNothing) {
    stopTimeSeriesThenKill(true);
}

TEST_F(MeasurementsKept, AStoppedTimeSeriesServerKilledAtTheEmergencyStopLosesNothingAcknowledged) {
    stopTimeSeriesThenKill(false);
}

TEST_F(MeasurementsKept, ATimeSeriesServerStoppedMidLoadAndKilledLosesNothingAcknowledged) {
    stopTimeSeriesMidLoadThenKill();
}

TEST_F(MeasurementsKept, TheWholeServerKilledAtOnceLosesNothingAcknowledgedBeforeTheLastCommit) {
    sysload::runLoad(all, 1, 3, kAgents);
    const std::vector<uint64_t> wanted = acknowledged();
    ASSERT_NO_FATAL_FAILURE(commitNow());
    ASSERT_NO_FATAL_FAILURE(killUnderLoad(everyProcess()));
    ASSERT_NO_FATAL_FAILURE(startServer(2));
    expectKept(wanted);
    EXPECT_EQ(countOf(d.log(), kUnclean), 1) << d.log();
}

// Check-ins carrying 30 results of each check, all stamped with the second
// the check-in was due (the load run's shape of more values than seconds a
// series): a played agent's first check-in is sent whole, more results than
// a new agent's budget; each series' minute record counts every one of
// them, and none is taken for older data than the first of its second.
TEST_F(MeasurementsKept, SeveralResultsOfACheckInOneSecondAreAllStored) {
    constexpr int kPerCheck = 30;
    // One check-in of each agent, then three more, each made however late
    // it begins.
    for (const int seconds : {1, 3}) {
        const std::vector<uint64_t> before = acknowledged();
        sysload::runLoad(all, 1, seconds, kAgents, /*everyDue=*/true, kPerCheck);
        const std::vector<uint64_t> wanted = acknowledged();
        const std::vector<uint64_t> got = stored(all);
        ASSERT_EQ(got.size(), wanted.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(wanted[i] - before[i], uint64_t{kPerCheck} * kChecks * seconds)
                << "agent " << i;
            EXPECT_EQ(got[i], wanted[i]) << "agent " << i << "\n" << d.log();
        }
    }
    EXPECT_FALSE(d.logHas("Got old data for check")) << d.log();
}

// The load run's closing check-in, which closes the minute of a step's last
// values before the audit: an agent whose check-in fails tries again at its
// next interval until it is acknowledged, so that no minute is left open
// and taken for values the step failed to commit. Here every first try
// fails, unanswered while the front end is stopped; the failure cuts each
// agent's budget below what it then holds, and the next try still sends all
// of it.
TEST_F(MeasurementsKept, AClosingCheckInThatFailsIsTriedAgainUntilItIsAcknowledged) {
    sysload::runLoad(all, 1, 2, kAgents);
    // Answered at once: one try, nothing left open.
    int retries = 0;
    auto counted = [&](const std::vector<PlayedAgent*>&) { ++retries; };
    sysload::Closing c = sysload::closeMinute(all, 1, kAgents, 1, 3, counted);
    EXPECT_EQ(retries, 0);
    EXPECT_TRUE(c.open.empty());
    EXPECT_EQ(c.acknowledgedValues, uint64_t{kAgents} * kChecks);

    const pid_t frontEnd = d.spawnedPid("kelvun-socketio");
    ASSERT_GT(frontEnd, 0);
    ASSERT_EQ(::kill(frontEnd, SIGSTOP), 0);
    agent::socket_set_timeout(2);
    std::size_t openAtRetry = 0;
    constexpr int kPerCheck = 30;
    c = sysload::closeMinute(all, 1, kAgents, kPerCheck, 3,
                             [&](const std::vector<PlayedAgent*>& open) {
                                 ++retries;
                                 openAtRetry = open.size();
                                 agent::socket_set_timeout(10);
                                 ::kill(frontEnd, SIGCONT);
                             });
    agent::socket_set_timeout(10);
    ::kill(frontEnd, SIGCONT);
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(openAtRetry, all.size());
    EXPECT_TRUE(c.open.empty());
    // The second try carries the first's values with its own.
    EXPECT_EQ(c.acknowledgedValues, uint64_t{kAgents} * kChecks * kPerCheck * 2);
    for (const PlayedAgent* a : all) EXPECT_TRUE(a->batches.empty());
}

// Equal results of one check at one second, each played on an agent of
// its own against the whole server: every one acknowledged is stored once,
// however the check-ins that carry them fall. A failed check-in cuts the
// agent's budget to 50, fewer than the second holds; a check-in whose
// answer is lost (its connection ended while kelvun-tsdb, stopped, had not
// journaled what it carried) leaves the agent to send the same results
// again; results may come in the same local second after a check-in took
// that second's first ones; an event result taken after the agent's
// clock stepped back goes out with one taken before the step; and a
// check-in of a larger budget that wrote the whole second failed before the
// server took any of it, leaving the agent to send it again at the budget a
// failure leaves.
struct EqualResultsCase {
    const char* what;
    bool failFirst;       // a check-in that fails before the results are held
    int first;            // equal results at one second
    bool loseAnswer;      // the first check-in that carries them loses its answer
    int later;            // equal results more at that second after a check-in
    bool clockStepsBack;  // then an event result after a step back of the clock
    uint32_t neverTaken;  // the budget of a check-in that wrote them and never arrived
};

const EqualResultsCase kEqualResults[] = {
    {"more than the budget after a failed check-in", true, 120, false, 0, false, 0},
    {"more than the budget, the first check-in's answer lost", true, 120, true, 0, false, 0},
    {"more of that second after a check-in", false, 3, false, 3, false, 0},
    {"an event result after the clock stepped back", false, 1, false, 0, true, 0},
    {"a second written whole by a check-in the server never took", false, 300, false, 0, false,
     200},
};

class EqualResults : public MeasurementsKept {
  protected:
    EqualResults() {
        agentCount = static_cast<int>(std::size(kEqualResults));
        checkCount = 1;
    }

    // The agent's one check: that many results of that value at the second.
    static void hold(PlayedAgent& a, int64_t second, int count, int32_t value) {
        agent::devnode* node = checkOf(a);
        ASSERT_NE(node, nullptr);
        for (int i = 0; i < count; ++i) {
            agent::resnode r = agent::alloc_resnode();
            r.time = second;
            r.value = value;
            agent::evaluate_result(*node, r);
            node->results.push_back(std::move(r));
        }
    }

    static agent::devnode* checkOf(PlayedAgent& a) { return checkIn(a.session.device_tree); }
    static agent::devnode* checkIn(agent::devtree_list& tree) {
        for (auto& group : tree) {
            for (auto& node : group->devnodes)
                if (node->type == agent::kIntegerContinuous && node->server_id) return node.get();
            if (agent::devnode* found = checkIn(group->children)) return found;
        }
        return nullptr;
    }

    // Checks in until the agent holds nothing, each check-in acknowledged;
    // the values it was told were received.
    static uint64_t checkInAll(PlayedAgent& a) {
        uint64_t acknowledgedValues = 0;
        for (int tries = 0; tries < 20 && agent::count_results(a.session.device_tree) > 0;
             ++tries) {
            const std::size_t before = agent::count_results(a.session.device_tree);
            bool acknowledged = false;
            const agent::error_text e = agent::check_in(a.session, acknowledged);
            EXPECT_EQ(e, std::nullopt) << *e;
            EXPECT_TRUE(acknowledged);
            if (e || !acknowledged) break;
            acknowledgedValues += before - agent::count_results(a.session.device_tree);
        }
        EXPECT_EQ(agent::count_results(a.session.device_tree), 0u);
        return acknowledgedValues;
    }

    // Ends the connections of this process to the port, as a network that
    // fails would: the peer took what they carried, and its answers go
    // nowhere. The number ended.
    static int cutConnectionsTo(uint16_t port) {
        int cut = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::atoi(entry.path().filename().c_str());
            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
            if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) continue;
            if (::shutdown(fd, SHUT_RDWR) == 0) ++cut;
        }
        return cut;
    }

    // The values stored of the agent's check, once at least `least` are.
    uint64_t storedOf(PlayedAgent& a, uint64_t least) {
        uint64_t got = 0;
        waitFor(
            [&] {
                got = stored({&a}).at(0);
                return got >= least;
            },
            30);
        return got;
    }
};

TEST_F(EqualResults, AreEachStoredOnceHoweverTheCheckInsCarryingThemFall) {
    const pid_t tsdb = d.spawnedPid("kelvun-tsdb");
    ASSERT_GT(tsdb, 0);
    for (std::size_t i = 0; i < std::size(kEqualResults); ++i) {
        const EqualResultsCase& c = kEqualResults[i];
        SCOPED_TRACE(c.what);
        PlayedAgent& a = *all[i];
        const uint16_t port = a.conf.servers.at(0).port;
        if (c.failFirst) {
            // Refused: a port held, with no one listening.
            testsupport::LoopbackPort nobody;
            a.conf.servers.at(0).port = nobody.port();
            bool acknowledged = false;
            EXPECT_NE(agent::check_in(a.session, acknowledged), std::nullopt);
            a.conf.servers.at(0).port = port;
            EXPECT_EQ(a.session.budget, agent::kBudgetStep);
        }
        const int64_t second = a.session.now();
        const int32_t value = 7;
        ASSERT_NO_FATAL_FAILURE(hold(a, second, c.first, value));
        uint64_t wanted = static_cast<uint64_t>(c.first);
        uint64_t acknowledgedValues = 0;
        if (c.neverTaken > 0) {
            // The agent's own writing of a check-in of that budget, into a
            // connection that failed before any of it reached the server:
            // the results keep the server time they went out with, and the
            // budget falls to what a failed check-in leaves.
            agent::memory_stream lost;
            uint32_t allowance = c.neverTaken;
            uint32_t past = allowance;
            ASSERT_EQ(agent::checkin_write_devtree(lost, a.session.device_tree, allowance, past,
                                                   a.session.time_offset),
                      std::nullopt);
            a.session.budget = agent::kBudgetStep;
            EXPECT_EQ(agent::count_results(a.session.device_tree), std::size_t(c.first));
        }
        if (c.loseAnswer) {
            // The front end takes the values and waits for kelvun-tsdb to
            // journal them; the agent's connection ends meanwhile.
            ASSERT_EQ(::kill(tsdb, SIGSTOP), 0);
            bool acknowledged = false;
            agent::error_text e;
            std::thread checkIn([&] { e = agent::check_in(a.session, acknowledged); });
            const bool held = waitFor([&] { return metric({"skio", "conn", "inflight"}) > 0; }, 60);
            const int cut = held ? cutConnectionsTo(front.port()) : 0;
            checkIn.join();
            ::kill(tsdb, SIGCONT);
            ASSERT_TRUE(held) << d.log();
            EXPECT_EQ(cut, 1);
            EXPECT_NE(e, std::nullopt);
            EXPECT_FALSE(acknowledged);
            EXPECT_EQ(agent::count_results(a.session.device_tree), std::size_t(c.first));
            // What that check-in carried is stored before the agent sends
            // it again.
            EXPECT_GT(storedOf(a, 1), 0u) << d.log();
        }
        if (c.later > 0) {
            acknowledgedValues += checkInAll(a);
            ASSERT_NO_FATAL_FAILURE(hold(a, second, c.later, value));
            wanted += static_cast<uint64_t>(c.later);
        }
        if (c.clockStepsBack) {
            a.session.clock = [] { return static_cast<int64_t>(std::time(nullptr)) - 100; };
            ASSERT_NO_FATAL_FAILURE(hold(a, a.session.now(), 1, value));
            ++wanted;
        }
        acknowledgedValues += checkInAll(a);
        a.session.clock = nullptr;
        EXPECT_EQ(acknowledgedValues, wanted);
        EXPECT_EQ(storedOf(a, wanted), wanted) << d.log();
    }
    EXPECT_FALSE(d.logHas("Got old data for check")) << d.log();
}

// Agents of 50 checks: each check-in's 50 values reach kelvun-tsdb in one
// message, and an agent is told they were received only once all of them
// are journaled. kelvun-tsdb stopped right after it answered one and then
// killed by the emergency stop loses none that the agents were told of.
class FiftyResultCheckins : public MeasurementsKept {
  protected:
    FiftyResultCheckins() {
        agentCount = 2;
        checkCount = 50;
    }
};

TEST_F(FiftyResultCheckins, AreKeptWholeOnceAcknowledged) {
    stopTimeSeriesMidLoadThenKill();
    for (const PlayedAgent* a : all) EXPECT_EQ(a->acknowledgedValues % 50, 0u);
}

}  // namespace
