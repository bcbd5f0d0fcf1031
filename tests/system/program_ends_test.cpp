// The whole server under played agents (the load run's) when a program that
// the server starts with itself ends alone, as an administrator's SIGKILL
// makes it end (a SIGTERM of anyone's but the daemon's each program passes
// over): the server stops with a failure status, for a service manager to
// see, and nothing the agents were told was received is lost, kelvun-tsdb's
// buffers included, which its journal holds.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/system/agent_load.h"
#include "server/main/process_table.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/system/played_agents.h"

namespace kelvund {
// A row is named by its queue's name in the test's output.
void PrintTo(const ProcessRow& row, std::ostream* out) { *out << row.name; }
}  // namespace kelvund

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::waitFor;

const char* const kPassword = "ends-admin";
constexpr int kAgents = 4;
constexpr int kChecks = 2;

// The table's programs that start with the server, not when first
// addressed.
std::vector<kelvund::ProcessRow> startedWithTheServer() {
    std::vector<kelvund::ProcessRow> out;
    for (const kelvund::ProcessRow& row : kelvund::processTable())
        if (!row.autoStart()) out.push_back(row);
    return out;
}

class ProgramEnds : public systemtest::PlayedAgentsInServer,
                    public ::testing::WithParamInterface<kelvund::ProcessRow> {
  protected:
    ProgramEnds() : PlayedAgentsInServer(kPassword) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(prepare("ends-agents"));
        // The grid programs start only in their grid mode.
        if (GetParam().name == "gmas") d.addSetting("gridmode = \"master\"");
        if (GetParam().name == "gsat") d.addSetting("gridmode = \"satellite\"");
        d.start();
        ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
        testclient::AdminClient c;
        ASSERT_EQ(logIn(c), "");
        ASSERT_NO_FATAL_FAILURE(addDomain(c));
        for (int i = 0; i < kAgents; ++i)
            ASSERT_NO_FATAL_FAILURE(addNode(c, "ends-" + std::to_string(i), kChecks));
        for (auto& a : agents) ASSERT_NO_FATAL_FAILURE(enroll(*a, kChecks, all));
    }

    std::vector<uint64_t> acknowledged() const {
        std::vector<uint64_t> out;
        for (const sysload::PlayedAgent* a : all) out.push_back(a->acknowledgedValues);
        return out;
    }
};

// What the load step saw at the agents, and the log's last lines (a whole
// log of the start is longer than a run's output keeps): why the round of
// check-ins was not logged.
std::string loadSeen(const sysload::StepMeasures& m, int logged, const std::string& log) {
    std::string out = std::to_string(m.checkins) + " check-ins made, " + std::to_string(m.failed) +
                      " failed, " + std::to_string(m.notStarted) + " not started, " +
                      std::to_string(logged) + " logged\n";
    for (const std::string& f : m.failures) out += "failure: " + f + "\n";
    size_t at = log.size();
    for (int lines = 0; at > 0 && lines < 60; ++lines) {
        const size_t nl = log.rfind('\n', at - 1);
        if (nl == std::string::npos) {
            at = 0;
            break;
        }
        at = nl;
    }
    return out + log.substr(at);
}

// The program is sent SIGKILL while the agents check in, once a round of
// their check-ins has been answered.
TEST_P(ProgramEnds, StopsTheServerWithAFailureAndKeepsWhatWasAcknowledged) {
    const kelvund::ProcessRow& row = GetParam();
    sysload::runLoad(all, 1, 2, kAgents);
    const pid_t program = d.spawnedPid(row.program);
    ASSERT_GT(program, 0) << d.log();
    const std::string line = "checked in from [127.0.0.1]";
    const int before = countOf(d.log(), line);
    sysload::StepMeasures step;
    std::thread load([&] { step = sysload::runLoad(all, 1, 4, kAgents); });
    const bool loaded = waitFor([&] { return countOf(d.log(), line) >= before + kAgents; }, 30);
    ::kill(program, SIGKILL);
    load.join();
    ASSERT_TRUE(loaded) << loadSeen(step, countOf(d.log(), line) - before, d.log());
    const int status = d.waitExit();
    const std::string log = d.log();
    EXPECT_NE(status, -1) << "the server stayed up\n" << log;
    EXPECT_NE(status, 0) << log;
    // Its channel's end seen first, or its own.
    EXPECT_TRUE(log.find("Fatal error: Process [" + row.name + "] shut down.") !=
                    std::string::npos ||
                log.find("Process [" + row.name + "] terminated unexpectedly with exit code " +
                         std::to_string(128 + SIGKILL) + ". Will shut down.") != std::string::npos)
        << log;
    EXPECT_FALSE(d.logHas("Kelvun shutdown complete"));
    const std::vector<uint64_t> wanted = acknowledged();
    if (status == -1) return;

    d.restart();
    ASSERT_TRUE(waitFor(
        [&] { return countOf(d.log(), "All children up and running") >= 2 || d.checkExit(); }, 60))
        << d.log() << d.errors();
    const std::vector<uint64_t> got = stored(all);
    ASSERT_EQ(got.size(), wanted.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_GT(wanted[i], 0u) << "agent " << i;
        EXPECT_GE(got[i], wanted[i]) << "agent " << i << "\n" << d.log();
    }
}

INSTANTIATE_TEST_SUITE_P(StartedWithTheServer, ProgramEnds,
                         ::testing::ValuesIn(startedWithTheServer()),
                         [](const ::testing::TestParamInfo<kelvund::ProcessRow>& info) {
                             return info.param.name;
                         });

}  // namespace
