// Bursts of messages that a stranger (no key, no login) may send as often
// as it connects, each refused with a line of its kind: over real loopback
// connections, a burst from one address writes the first few lines of a
// second one by one and one count line for the rest, which names that
// address as their source.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "common/line_gate.h"
#include "protocol/messages_agent.h"
#include "protocol/messages_login.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/handlers.h"
#include "tests/server/socketio/folded_counts.h"
#include "tests/server/socketio/harness.h"

namespace sockettest {
namespace {

struct BurstCase {
    const char* label;
    // The state the accepted connection waits in (its first, the wants,
    // when null) and the message the stranger sends there.
    BerProtocolState::InputHandler input;
    std::vector<uint8_t> (*message)();
    // The line of one refusal, and the count line's text before its count.
    const char* line;
    const char* count;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.label; }

std::vector<uint8_t> wantsOfAPassword() {
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientPassword);
    return encoded(wants);
}

std::vector<uint8_t> checkIn() { return encoded(protocol::CheckinReq()); }

std::vector<uint8_t> reopenOfNoSession() {
    protocol::ReopenSession reopen;
    reopen.sessionId = security::BigNum(424242);
    return encoded(reopen);
}

// More than the gate lets through in the seconds the loop may run (its
// deadline is ten seconds): some of the burst is always counted.
constexpr int kBurst = 40;

class StrangerBursts : public ::testing::TestWithParam<BurstCase> {
  protected:
    void TearDown() override { endAllStates(); }
    FakeParent parent;
};

TEST_P(StrangerBursts, WriteAFewLinesASecondAndOneCountOfTheRest) {
    const BurstCase& c = GetParam();
    Server server;
    Loop loop;
    const std::time_t start = std::time(nullptr);
    for (int i = 0; i < kBurst; ++i) {
        Peer stranger(server.port);
        BerProtocolState* state = server.accept();
        if (c.input != nullptr) state->setInput(c.input);
        stranger.send(c.message());
        // Each refusal ends the stranger's connection.
        ASSERT_TRUE(loop.runUntil([&] { return stranger.poll(); })) << i;
    }
    const std::time_t end = std::time(nullptr);
    logging::writeAllCounts();
    parent.collect();

    // The count line names the one sender as the source of all it counts:
    // the owner of its socket when the front end can tell it, else its
    // address.
    const std::regex one(escaped(c.line));
    const std::regex folded(
        escaped(c.count) + R"(: ([0-9]+), from 1 source, most from (uid [0-9]+|peer 127\.0\.0\.1) )"
                           R"(\(\1\))");
    const Tally t = tally(parent.logs, one, folded);
    EXPECT_EQ(t.all(), kBurst);
    EXPECT_GE(t.written, logging::LineGate::kLinesASecond);
    EXPECT_LE(t.written, fewASecond(start, end));
    // One count line of the kind, and none that reads otherwise.
    int countLines = 0;
    for (const LogLine& l : parent.logs) {
        if (l.text.rfind(c.count, 0) != 0) continue;
        EXPECT_TRUE(std::regex_match(l.text, folded)) << l.text;
        ++countLines;
    }
    EXPECT_EQ(countLines, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, StrangerBursts,
    ::testing::Values(
        BurstCase{"WantsOfAPassword", nullptr, &wantsOfAPassword,
                  "Client requested unsupported password authentication",
                  "Connections refused at their wants not logged one by one since the last such "
                  "line"},
        BurstCase{"AnAgentsCheckInWithoutTheKey", &main_machine, &checkIn,
                  "[127.0.0.1]: Refused an agent request on a connection that is not an agent's",
                  "Agent requests on connections not an agent's not logged one by one since the "
                  "last such line"},
        BurstCase{"AReopeningOfASessionNotFound", &main_machine, &reopenOfNoSession,
                  "Peer attempted to reopen invalid session",
                  "Reopenings of sessions not found not logged one by one since the last such "
                  "line"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sockettest
