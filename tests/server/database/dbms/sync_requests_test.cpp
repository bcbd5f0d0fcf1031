// The database server's synchronous requests in a probe program on queue
// 2, against the fake time-series server and the fake daemon: answers,
// refusals, replies of the wrong type, the end of the peer's stream, the
// deadline, and the events that arrive while a request waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

// Runs each test against a new probe process on queue 2, with the fake time-series server started
// before it. A test steers that server with tsdbMode, sends the probe a command, and judges the
// lines the probe logs.
class Probe : public ::testing::Test {
  protected:
    void SetUp() override {
        d.startTsdb();
        d.spawn(kDbms, std::string(KELVUN_BIN_DIR) + "/kelvun-dbms-probe", {}, false);
        // The probe logs this line after setParentQueue, so the requests a command triggers
        // already have their queue.
        ASSERT_TRUE(d.waitLog("probe running")) << d.stderrText();
    }
    // The exit command makes the probe shut its queue down in order. Code 0 therefore also shows
    // that its main did not end by an exception.
    void TearDown() override {
        d.command(kDbms, "exit");
        EXPECT_EQ(d.exitCode(), 0) << d.stderrText();
    }

    // The probe's answer line to a command.
    std::string ask(const std::string& command) {
        // Counting the lines before the command goes out keeps a second ask in one test from
        // returning the first one's answer. Without a match the result stays empty, which equals
        // no expected line.
        const size_t before = d.lines().size();
        d.command(kDbms, command);
        std::string line;
        d.runUntil([&] {
            const std::vector<std::string> l = d.lines();
            for (size_t i = before; i < l.size(); ++i) {
                for (const char* p : {"result: ", "remote error: ", "system error: "}) {
                    if (l[i].rfind(p, 0) == 0) {
                        line = l[i];
                        return true;
                    }
                }
            }
            return false;
        });
        return line;
    }
    // Waits until the fake time-series server has passed on a request of
    // that type.
    bool tsdbGot(queues::event_t type) { return d.take(kTsdb, type) != nullptr; }

    FakeDaemon d;
};

struct AnswerCase {
    const char* label;
    const char* command;
    const char* line;
};

class ProbeAnswer : public Probe, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ProbeAnswer, IsTheRepliesPayload) {
    d.variables.vars["last_ring_seq"] = "41";
    // A describe is preceded by a create, whose result 1000 is the handle that the row's command
    // then names.
    if (std::string(GetParam().command).rfind("describe", 0) == 0) {
        ASSERT_EQ(ask("create"), "result: create 1000");
    }
    EXPECT_EQ(ask(GetParam().command), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ProbeAnswer,
    ::testing::Values(AnswerCase{"Create", "create", "result: create 1000"},
                      AnswerCase{"Delete", "delete 1000", "result: delete 0"},
                      AnswerCase{"Describe", "describe 1000", "result: describe type 4 102400x1"},
                      AnswerCase{"GetData", "getdata 7", "result: getdata type 2 intervals 0"},
                      AnswerCase{"Variables", "variables", "result: variables last_ring_seq=41"}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.label); });

TEST_F(Probe, ARefusalIsARemoteErrorWithThePeersText) {
    d.tsdbMode("fail no room");
    EXPECT_EQ(ask("delete 3"), "remote error: [no room]");
    // Nothing of the refused request is left behind.
    d.tsdbMode("answer");
    EXPECT_EQ(ask("create"), "result: create 1000");
}

TEST_F(Probe, AReplyOfTheWrongTypeIsLoggedAndARemoteError) {
    d.tsdbMode("wrong");
    const std::string line = ask("create");
    const std::string prefix =
        "Dialog to tsdb, sent CREATE_TIMESERIES expected RETURN_CREATE_TIMESERIES got "
        "RETURN_TRUNCATE_OLD_DATA uid=";
    EXPECT_EQ(line.rfind("remote error: [" + prefix, 0), 0u) << line << d.stderrText(kTsdb);
    bool logged = false;
    // The logged line starts with the bare prefix, while the answer line starts with "remote
    // error: [", so this finds the log entry and not the answer again.
    for (const std::string& l : d.lines()) logged = logged || l.rfind(prefix, 0) == 0;
    EXPECT_TRUE(logged);
}

TEST_F(Probe, AnEventArrivingWhileARequestWaitsIsHandledAfterIt) {
    d.tsdbMode("hold");
    d.command(kDbms, "create");
    // Once the request has reached the fake server its reply is held back, so the event with
    // serial 77 arrives in the middle of the wait.
    ASSERT_TRUE(tsdbGot(queues::CREATE_TIMESERIES));
    d.send(queues::event_of<queues::RETURN_CHECKIN_START>(kDbms, 77));
    d.tsdbMode("release");
    ASSERT_TRUE(d.waitLog("got RETURN_CHECKIN_START from main"));
    const std::vector<std::string> l = d.lines();
    auto at = [&](const std::string& text) {
        return std::find(l.begin(), l.end(), text) - l.begin();
    };
    // A text that was not logged gets the end position, so a missing result line fails the
    // comparison too.
    EXPECT_LT(at("result: create 1000"), at("got RETURN_CHECKIN_START from main"));
}

TEST_F(Probe, ThePeersEndWhileWaitingIsASystemErrorNamingTheReply) {
    d.tsdbMode("hold");
    d.command(kDbms, "create");
    ASSERT_TRUE(tsdbGot(queues::CREATE_TIMESERIES));
    // The stream ends with the reply still held. Unlike a refusal this is a system error, and it
    // names the awaited payload type instead of the event type.
    d.tsdbMode("close");
    ASSERT_TRUE(d.waitLog(
        "system error: [Peer TSDB returned EOS when waiting for tsdb::Return_Create_TimeSeries]"));
}

TEST_F(Probe, ASilentPeerIsARemoteErrorWhenTheWaitEnds) {
    d.tsdbMode("silent");
    // The probe turns 50 into utime(0, 50000), a wait of 50 ms. Its expiry surfaces as a
    // remote_error that names the event type.
    EXPECT_EQ(ask("create within 50"),
              "remote error: [Timeout waiting for RETURN_CREATE_TIMESERIES]");
}

}  // namespace
}  // namespace dbmstest
