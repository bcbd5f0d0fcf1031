// The agent states inside the process: the answer to a challenge and its
// constant-time check, the choice of a key pool entry, the range of the
// agent's public value, and the idle rule of the wait for it, which frees
// a key agreement's place after 45 s of silence.
#include <gtest/gtest.h>

#include "common/line_gate.h"
#include "server/socketio/admission.h"
#include "server/socketio/frame.h"
#include "server/socketio/hallmark.h"
#include "server/socketio/handlers.h"
#include "server/socketio/key_agreement.h"
#include "tests/server/socketio/harness.h"
#include "tql/frontend_helpers.h"

namespace socketio {
namespace {

security::BigNum decimal(const std::string& text) {
    security::BigNum n;
    n.assignDecimal(text);
    return n;
}

TEST(Hallmark, IsTheDigestOfKeyAndNumberAndAnswersChallengesWithItsDigest) {
    const std::string hallmark = tql::hallmarkDigest(decimal("12345"), decimal("678"));
    EXPECT_EQ(hallmark, "25d55ad283aa400af464c76d713c07ad");
    const security::BigNum one(1);
    const security::BigNum answer = decimal("160403130509222828828554777253606883683");
    EXPECT_EQ(challengeResponse(hallmark, one).toString(), answer.toString());
    EXPECT_TRUE(isChallengeResponse(answer, hallmark, one));
}

TEST(Hallmark, RefusesEveryOtherAnswer) {
    const std::string hallmark = "25d55ad283aa400af464c76d713c07ad";
    const security::BigNum one(1);
    const security::BigNum answer = challengeResponse(hallmark, one);
    const struct {
        const char* label;
        security::BigNum value;
    } wrong[] = {
        {"last byte", answer + security::BigNum(1)},
        {"first byte", answer - (security::BigNum(1) << 120)},
        {"one more byte", answer + (security::BigNum(1) << 128)},
        {"zero", security::BigNum()},
    };
    for (const auto& w : wrong)
        EXPECT_FALSE(isChallengeResponse(w.value, hallmark, one)) << w.label;
    EXPECT_FALSE(isChallengeResponse(answer, hallmark, security::BigNum(2)));
}

// A set of pool variables and the entry taken from it.
struct PoolCase {
    const char* label;
    queues::string_map variables;
    // The modulus taken (empty: none), and the change stored.
    std::string modulus;
    queues::string_map changes;
};

class KeyPool : public ::testing::TestWithParam<PoolCase> {};

TEST_P(KeyPool, TakesTheFirstCompleteEntryInTheOrderOfTheNames) {
    const PoolCase& c = GetParam();
    const std::optional<KeyPoolEntry> entry = chooseKeyPoolEntry(c.variables);
    if (c.modulus.empty()) {
        EXPECT_FALSE(entry.has_value());
        return;
    }
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->modulus.toString(), c.modulus);
    EXPECT_EQ(entry->changes, c.changes);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, KeyPool,
    ::testing::Values(
        PoolCase{"TwoUsesLeaveOne",
                 {{"keypool_p1", "23"}, {"keypool_g1", "5"}, {"keypool_uses_left1", "2"}},
                 "23",
                 {{"keypool_uses_left1", "1"}}},
        PoolCase{"TheLastUseEmptiesTheEntry",
                 {{"keypool_p1", "23"}, {"keypool_g1", "5"}, {"keypool_uses_left1", "1"}},
                 "23",
                 {{"keypool_p1", ""}, {"keypool_g1", ""}, {"keypool_uses_left1", ""}}},
        PoolCase{"TenComesBeforeTwo",
                 {{"keypool_p2", "29"},
                  {"keypool_g2", "2"},
                  {"keypool_uses_left2", "3"},
                  {"keypool_p10", "31"},
                  {"keypool_g10", "3"},
                  {"keypool_uses_left10", "3"}},
                 "31",
                 {{"keypool_uses_left10", "2"}}},
        PoolCase{"IncompleteEntriesAreSkipped",
                 {{"keypool_p1", "23"},
                  {"keypool_uses_left1", "4"},
                  {"keypool_p2", "29"},
                  {"keypool_g2", "2"},
                  {"keypool_p3", "31"},
                  {"keypool_g3", "3"},
                  {"keypool_uses_left3", "4"}},
                 "31",
                 {{"keypool_uses_left3", "3"}}},
        PoolCase{"NoEntry", {{"keypool_g1", "5"}, {"other", "1"}}, "", {}}),
    [](const auto& info) { return std::string(info.param.label); });

struct AgentStates : ::testing::Test {
    sockettest::FakeParent parent;
    sockettest::Settings settings;
    void TearDown() override {
        sockettest::endAllStates();
        storeCurrentTime();
    }

    // A state that joined the agreement and has sent the parameters of the
    // group 23 (generator 5).
    BerProtocolState* agreeing() {
        BerProtocolState* state = sockettest::memoryState();
        state->authKind = 1;
        EXPECT_TRUE(admitKeyNegotiation(state));
        state->keyParameters = std::make_unique<protocol::DiffieHellmannParameters>();
        state->keyParameters->modulus = security::BigNum(23);
        state->keyParameters->generator = security::BigNum(5);
        state->serverSecret = std::make_unique<security::BigNum>(6);
        return state;
    }
};

TEST_F(AgentStates, TakeOnlyAPublicValueFromTwoToTheModulusLessTwo) {
    const struct {
        uint32_t x;
        int result;
    } cases[] = {{0, BerProtocolState::ABORT},  {1, BerProtocolState::ABORT},
                 {2, BerProtocolState::GO_ON},  {21, BerProtocolState::GO_ON},
                 {22, BerProtocolState::ABORT}, {23, BerProtocolState::ABORT},
                 {40, BerProtocolState::ABORT}};
    for (const auto& c : cases) {
        // Each case a connection of its own moment: the lines of a kind
        // past a few a second would be counted.
        logging::resetGates();
        BerProtocolState* state = agreeing();
        protocol::SporadicBignum x;
        x.num = security::BigNum(c.x);
        EXPECT_EQ(auth_recv_X(*state, x), c.result) << c.x;
        releaseKeyNegotiation(state);
        state->abort();
        delete state;
    }
    EXPECT_EQ(parent.startingWith("[memory]: Refused public value from agent").size(), 5u);
}

TEST_F(AgentStates, ASilentAgentGivesUpItsAgreementPlaceAfterTheIdleWait) {
    // The reply with the server's half came 46 s ago to one agent, and the
    // other waits in the peer-wait mode of the states that await an answer.
    storeCurrentTime(utime_now().sec - 46);
    BerProtocolState* silent = agreeing();
    queues::event_of<queues::SHAREDKEYREPLY> reply(0, 0);
    reply.payload.y = security::BigNum(6);
    reply.payload.Y = security::BigNum(8);
    ASSERT_EQ(auth_calc_Yy(*silent, reply, nullptr), BerProtocolState::GO_ON);
    EXPECT_EQ(silent->waitKind(), WaitKind::idle);
    BerProtocolState* patient = agreeing();
    patient->setWaitKind(WaitKind::peerWait);
    EXPECT_FALSE(admitKeyNegotiation(sockettest::memoryState()));

    storeCurrentTime();
    runExpirySweep();
    EXPECT_EQ(keyNegotiationSet(), (std::set<ProtocolState*>{patient}));
    EXPECT_TRUE(admitKeyNegotiation(sockettest::memoryState()));
}

}  // namespace
}  // namespace socketio
