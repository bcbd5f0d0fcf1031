// The whole server under played agents when a signal reaches every one of
// its processes at once, as a service manager's kill of the unit or an
// administrator's kill of the group sends it: the programs pass over
// SIGTERM and SIGINT that the daemon did not send, and the daemon stops
// them in order, so the run ends as a stop (exit 0, "Kelvun shutdown
// complete") and the next start finds both stores closed. And a Ctrl-C, or
// such a signal, while the server still starts: a stop too, with no
// failure said, however early it comes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <set>
#include <string>
#include <vector>

#include "bench/system/agent_load.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/system/played_agents.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::waitFor;

const char* const kPassword = "signals-admin";
constexpr int kAgents = 3;
constexpr int kChecks = 2;

// The parent of a process, from /proc; 0 when it cannot be read. Read with
// read(2): a process that ends between the open and the read fails it with
// ESRCH, which a stream's buffer throws for.
pid_t parentOf(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0) return 0;
    const std::string stat(buffer, std::size_t(got));
    // The name in parentheses may hold anything: the fields follow its last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    long parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return 0;
    return static_cast<pid_t>(parent);
}

// The daemon and every process below it, the daemon last.
std::vector<pid_t> serverProcesses(pid_t daemon) {
    std::vector<pid_t> all;
    std::set<pid_t> known{daemon};
    // A pass finds the children of those known; the tree is a few levels.
    for (bool grew = true; grew;) {
        grew = false;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) break;
        while (dirent* e = ::readdir(dir)) {
            const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
            if (pid <= 0 || known.count(pid) != 0) continue;
            if (known.count(parentOf(pid)) == 0) continue;
            known.insert(pid);
            all.push_back(pid);
            grew = true;
        }
        ::closedir(dir);
    }
    all.push_back(daemon);
    return all;
}

void signalTheServer(pid_t daemon, int signal) {
    for (pid_t pid : serverProcesses(daemon)) ::kill(pid, signal);
}

const char* signalName(int signal) { return signal == SIGTERM ? "Term" : "Int"; }

class WholeServerSignalled : public systemtest::PlayedAgentsInServer,
                             public ::testing::WithParamInterface<int> {
  protected:
    WholeServerSignalled() : PlayedAgentsInServer(kPassword) {}
};

TEST_P(WholeServerSignalled, StopsInOrderAndLeavesBothStoresClosed) {
    ASSERT_NO_FATAL_FAILURE(prepare("signals-agents"));
    ASSERT_NO_FATAL_FAILURE(systemtest::startServer(d));
    {
        // Objects made, so that the object database has transactions of
        // this run to close.
        testclient::AdminClient c;
        ASSERT_EQ(logIn(c), "");
        ASSERT_NO_FATAL_FAILURE(addDomain(c));
        for (int i = 0; i < kAgents; ++i)
            ASSERT_NO_FATAL_FAILURE(addNode(c, "signalled-" + std::to_string(i), kChecks));
    }
    for (auto& a : agents) ASSERT_NO_FATAL_FAILURE(enroll(*a, kChecks, all));
    const sysload::StepMeasures m = sysload::runLoad(all, 1, 2, kAgents);
    ASSERT_GT(m.acknowledgedValues, 0u) << d.log();

    const std::vector<pid_t> processes = serverProcesses(d.pid());
    // The daemon and the programs it started with the server at least.
    ASSERT_GT(processes.size(), 10u) << d.log();
    signalTheServer(d.pid(), GetParam());
    const int status = d.waitExit();
    const std::string log = d.log();
    EXPECT_EQ(status, 0) << log << d.errors();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << log;
    EXPECT_EQ(countOf(log, "terminated unexpectedly"), 0) << log;
    EXPECT_EQ(countOf(log, "Fatal error"), 0) << log;
    EXPECT_EQ(d.errors().find("Kelvun fatal error"), std::string::npos) << d.errors();
    if (status == -1) return;

    const std::size_t before = log.size();
    d.restart();
    ASSERT_TRUE(waitFor(
        [&] { return countOf(d.log(), "All children up and running") >= 2 || d.checkExit(); }, 60))
        << d.log() << d.errors();
    const std::string next = d.log().substr(before);
    EXPECT_EQ(next.find("The object database was not closed cleanly"), std::string::npos) << next;
    EXPECT_EQ(next.find("The time-series store was not closed cleanly"), std::string::npos) << next;
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, WholeServerSignalled, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(signalName(info.param));
                         });

// A moment of the start: a text that the daemon's standard error or its
// log holds by then.
struct Moment {
    const char* label;
    const char* text;
    bool inLog;
};

void PrintTo(const Moment& m, std::ostream* out) { *out << m.label; }

class StopDuringTheStart : public systemtest::PlayedAgentsInServer,
                           public ::testing::WithParamInterface<Moment> {
  protected:
    StopDuringTheStart() : PlayedAgentsInServer(kPassword) {}
};

TEST_P(StopDuringTheStart, IsAStopAndNoFailure) {
    const Moment& moment = GetParam();
    ASSERT_NO_FATAL_FAILURE(prepare("start-agents"));
    d.start();
    ASSERT_TRUE(waitFor([&] {
        return (moment.inLog ? d.logHas(moment.text)
                             : d.errors().find(moment.text) != std::string::npos) ||
               d.checkExit();
    })) << d.log()
        << d.errors();
    // Ctrl-C reaches the daemon alone (each program it starts has a group
    // of its own); a kill of the whole server reaches all that run by then.
    signalTheServer(d.pid(), SIGINT);
    const int status = d.waitExit();
    const std::string log = d.log();
    EXPECT_EQ(status, 0) << log << d.errors();
    EXPECT_EQ(d.errors().find("Kelvun fatal error"), std::string::npos) << d.errors();
    EXPECT_EQ(d.errors().find("Kelvun: Failed initializing."), std::string::npos) << d.errors();
    EXPECT_EQ(countOf(log, "terminated unexpectedly"), 0) << log;
    EXPECT_EQ(countOf(log, "Fatal error"), 0) << log;
    EXPECT_TRUE(d.logHas("Server shut down by administrator")) << log;
    // In order: no program is left to be killed, whatever it had said of
    // the others it needs by then.
    EXPECT_EQ(countOf(log, "during the shutdown: killing them"), 0) << log;
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << log;
}

// The banner is what a terminal shows first; the lines of the log follow
// the programs as they start.
INSTANTIATE_TEST_SUITE_P(
    Moments, StopDuringTheStart,
    ::testing::Values(
        Moment{"Banner", "(x86-64)\n------------------------------------------------------------\n",
               false},
        Moment{"FirstSpawned", "Spawned kelvun-dbms with pid ", true},
        Moment{"LastSpawned", "Spawned kelvun-nodeclass with pid ", true},
        Moment{"FirstRunning", "[tsdb]: TSDB running", true}),
    [](const ::testing::TestParamInfo<Moment>& info) { return std::string(info.param.label); });

}  // namespace
