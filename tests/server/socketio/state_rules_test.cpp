// The rules of a protocol state that need no peer: the expiry tests, the
// next-state setters, the teardown and the reply tables, over a connection
// whose streams stay quiet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/line_gate.h"
#include "protocol/messages_login.h"
#include "server/socketio/admission.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/protocol_state.h"
#include "tests/server/socketio/harness.h"

namespace {

using sockettest::FakeParent;
using sockettest::memoryState;
using sockettest::Settings;

constexpr int64_t T0 = 1700000000;

class StateRules : public ::testing::Test {
  protected:
    void SetUp() override {
        socketio::storeCurrentTime(T0);
        trace.clear();
    }
    void TearDown() override {
        sockettest::endAllStates();
        frontend::inflightResults = 0;
    }
    static std::vector<std::string> trace;
    FakeParent parent;
    Settings settings;
};

std::vector<std::string> StateRules::trace;

int anInput(BerProtocolState& s, protocol::BerValue&) {
    s.enterState("anInput", false);
    return BerProtocolState::GO_ON;
}

int aStep(BerProtocolState& s, BerProtocolState::arg_base_t*) {
    s.enterState("aStep", false);
    return BerProtocolState::GO_ON;
}

// An expiry case: how the state waits, and the seconds since its last
// state change.
struct ExpiryCase {
    const char* label;
    WaitKind wait;
    ConnectionKind kind;
    bool outstanding;
    int64_t elapsed;
    bool idle;
    bool peerWait;
};

TEST_F(StateRules, ExpiryFollowsTheWaitKindAndSparesLinksAndBusyClients) {
    settings.debug(false);
    const ExpiryCase cases[] = {
        {"idle 45 s", WaitKind::idle, ConnectionKind::client, false, 45, false, false},
        {"idle 46 s", WaitKind::idle, ConnectionKind::client, false, 46, true, false},
        {"peer wait 300 s", WaitKind::peerWait, ConnectionKind::agent, false, 300, false, false},
        {"peer wait 301 s", WaitKind::peerWait, ConnectionKind::agent, false, 301, false, true},
        {"peer wait is no idle wait", WaitKind::peerWait, ConnectionKind::client, false, 1000,
         false, true},
        {"exempt", WaitKind::exempt, ConnectionKind::client, false, 100000, false, false},
        {"grid link idle", WaitKind::idle, ConnectionKind::gridLink, false, 100000, false, false},
        {"grid link peer wait", WaitKind::peerWait, ConnectionKind::gridLink, false, 100000, false,
         false},
        {"idle with a request", WaitKind::idle, ConnectionKind::client, true, 100000, false, false},
        {"peer wait with a request", WaitKind::peerWait, ConnectionKind::client, true, 100000,
         false, false},
        {"unknown kind idle", WaitKind::idle, ConnectionKind::unknown, false, 46, true, false},
    };
    for (const auto& c : cases) {
        // Each case a connection of its own moment: the lines of a kind
        // past a few a second would be counted.
        logging::resetGates();
        BerProtocolState* s = memoryState();
        s->setConnectionKind(c.kind);
        s->setWaitKind(c.wait);
        if (c.outstanding) s->outstanding()[7] = nullptr;
        EXPECT_EQ(s->stateChangeTime(), T0) << c.label;
        EXPECT_EQ(s->mayIdleExpire(T0 + c.elapsed), c.idle) << c.label;
        EXPECT_EQ(s->mayPeerWaitExpire(T0 + c.elapsed), c.peerWait) << c.label;
        s->abort();
        delete s;
    }
}

TEST_F(StateRules, ExpiryIsExplainedInDebugLines) {
    settings.debug(true);
    BerProtocolState* s = memoryState();
    EXPECT_TRUE(s->mayIdleExpire(T0 + 46));
    const auto lines = parent.startingWith("ProtocolState::mayIdleExpire is true (t=");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, 1);
    const std::string t = utime2str(utime(T0 + 46, 0), "%a %b %d %H:%M:%S %Y", true);
    const std::string csct = utime2str(utime(T0, 0), "%a %b %d %H:%M:%S %Y", true);
    EXPECT_EQ(lines[0].text,
              "ProtocolState::mayIdleExpire is true (t=" + t + ") (csct=" + csct + ")");
    s->setInput(&anInput, true);
    EXPECT_TRUE(s->mayPeerWaitExpire(T0 + 301));
    EXPECT_EQ(parent.count("ProtocolState::mayPeerWaitExpire is true", 1), 1);
}

struct Marker : BerProtocolState::arg_base_t {
    explicit Marker(std::vector<std::string>* t) : trace(t) {}
    ~Marker() override { trace->push_back("argument deleted"); }
    std::vector<std::string>* trace;
};

int aParent(BerProtocolState& s, const queues::event&, BerProtocolState::arg_base_t*) {
    s.enterState("aParent", false);
    return BerProtocolState::GO_ON;
}

TEST_F(StateRules, PlainSettersRestartTheClockAndTheArgumentSettersDoNot) {
    BerProtocolState* s = memoryState();
    struct Step {
        const char* label;
        std::function<void()> set;
        WaitKind wait;
        bool stamped;
        bool argumentKept;
    };
    const std::vector<Step> steps = {
        {"input", [&] { s->setInput(&anInput); }, WaitKind::idle, true, false},
        {"input, peer wait", [&] { s->setInput(&anInput, true); }, WaitKind::peerWait, true, false},
        {"input, exempt wins", [&] { s->setInput(&anInput, true, true); }, WaitKind::exempt, true,
         false},
        {"step", [&] { s->setStep(&aStep); }, WaitKind::exempt, true, false},
        {"parent", [&] { s->setParent(&aParent); }, WaitKind::exempt, true, false},
    };
    int64_t now = T0;
    for (const auto& step : steps) {
        // Each from an idle state with an argument and a changed clock.
        s->setInput(&anInput);
        s->setStepWith(&aStep, std::make_unique<Marker>(&trace));
        trace.clear();
        socketio::storeCurrentTime(++now);
        step.set();
        EXPECT_EQ(s->waitKind(), step.wait) << step.label;
        EXPECT_EQ(s->stateChangeTime(), now) << step.label;
        EXPECT_EQ(s->argument(), nullptr) << step.label;
        EXPECT_EQ(trace, std::vector<std::string>{"argument deleted"}) << step.label;
    }
    // The argument setters keep the stamp and the wait kind.
    s->setInput(&anInput, true);
    const int64_t stamped = s->stateChangeTime();
    socketio::storeCurrentTime(now + 100);
    s->setParentWith(&aParent, std::make_unique<Marker>(&trace));
    EXPECT_EQ(s->stateChangeTime(), stamped);
    EXPECT_EQ(s->waitKind(), WaitKind::peerWait);
    EXPECT_EQ(s->parentHandler(), &aParent);
    EXPECT_EQ(s->inputHandler(), nullptr);
    EXPECT_NE(s->argument(), nullptr);
    trace.clear();
    // A new argument replaces the old one.
    s->setStepWith(&aStep, std::make_unique<Marker>(&trace));
    EXPECT_EQ(trace, std::vector<std::string>{"argument deleted"});
    EXPECT_EQ(s->parentHandler(), nullptr);
    EXPECT_EQ(s->stepHandler(), &aStep);
    // Handing the argument on keeps it.
    trace.clear();
    BerProtocolState::arg_base_t* arg = s->argument();
    s->setParentWith(&aParent, s->takeArgument());
    EXPECT_EQ(s->argument(), arg);
    EXPECT_TRUE(trace.empty());
}

TEST_F(StateRules, TeardownAbortsTheCheckinLeavesEveryTableAndSettlesTheInFlightCount) {
    settings.debug(true);
    BerProtocolState* s = memoryState();
    BerProtocolState* other = memoryState();
    s->checkinActive = true;
    s->nodeId = tql::id_t{1, 4, 17};
    s->addInFlight(5);
    other->addInFlight(2);
    EXPECT_EQ(frontend::inflightResults, 7u);
    s->removeInFlight(1);
    EXPECT_EQ(frontend::inflightResults, 6u);
    ASSERT_TRUE(socketio::admitKeyNegotiation(s));
    socketio::registerAsyncRequest(
        1, s, [](ProtocolState*, const queues::event&, int32_t, int32_t) {}, 2, true);
    socketio::registerParentBlock(s);
    const int32_t keptSerial = socketio::registerParentBlock(other);
    auto tree = std::make_unique<AgentCheckNode>();
    tree->name = "agent";
    tree->children.push_back(std::make_unique<AgentCheckNode>());
    tree->children[0]->name = "disks";
    tree->children[0]->state = 2;
    tree->children[0]->children.push_back(std::make_unique<AgentCheckNode>());
    tree->children[0]->children[0]->name = "C:";
    tree->children[0]->children[0]->state = 3;
    s->checkTree = std::move(tree);
    parent.collect();
    parent.logs.clear();
    parent.events.clear();

    s->abort();
    delete s;

    parent.collect();
    ASSERT_EQ(parent.events.size(), 1u);
    const auto& e = *parent.events[0];
    EXPECT_EQ(e.type, queues::CHECKIN_ABORT);
    EXPECT_EQ(e.dest, 2);
    EXPECT_EQ(static_cast<const queues::event_of<queues::CHECKIN_ABORT>&>(e).payload.node_id,
              (tql::id_t{1, 4, 17}));
    EXPECT_TRUE(frontend::pendingRequests().empty());
    ASSERT_EQ(frontend::parentBlocks().size(), 1u);
    EXPECT_EQ(frontend::parentBlocks().begin()->first, keptSerial);
    EXPECT_TRUE(socketio::keyNegotiationSet().empty());
    EXPECT_EQ(frontend::inflightResults, 2u);
    EXPECT_EQ(frontend::connectionList().size(), 1u);
    std::vector<std::string> dump;
    for (const auto& l : parent.logs)
        if (l.category == 1 && l.text.find("isDone") == std::string::npos) dump.push_back(l.text);
    EXPECT_EQ(dump, (std::vector<std::string>{"Deleting checks:", "agent, state: 0",
                                              "  disks, state: 2", "    C:, state: 3"}));
}

TEST_F(StateRules, WithoutACheckinNothingGoesToTheDatabase) {
    BerProtocolState* s = memoryState();
    parent.collect();
    parent.events.clear();
    s->abort();
    delete s;
    parent.collect();
    EXPECT_TRUE(parent.events.empty());
}

// What the sibling replies do, through both tables.
int replies = 0;

void countReply(ProtocolState*, const queues::event&, int32_t first, int32_t second) {
    replies += first * 100 + second;
}

void failWithTql(ProtocolState*, const queues::event&, int32_t, int32_t) {
    throw errors::tql(3, "stale version");
}

void failOtherwise(ProtocolState*, const queues::event&, int32_t, int32_t) {
    throw error::ERange("out of range");
}

queues::event_of<queues::RETURN_TQL_SELECT> replyTo(int32_t serial) {
    return queues::event_of<queues::RETURN_TQL_SELECT>(2, serial);
}

TEST_F(StateRules, AsyncRepliesReachTheirCallbackOnceOrUntilForgotten) {
    settings.debug(false);
    BerProtocolState* s = memoryState();
    replies = 0;
    const int32_t once = socketio::registerAsyncRequest(1, s, &countReply, 2, true);
    const int32_t many = socketio::registerAsyncRequest(3, s, &countReply, 4, false);
    EXPECT_NE(once, many);
    EXPECT_TRUE(socketio::dispatchAsyncReply(replyTo(once)));
    EXPECT_FALSE(socketio::dispatchAsyncReply(replyTo(once)));
    EXPECT_TRUE(socketio::dispatchAsyncReply(replyTo(many)));
    EXPECT_TRUE(socketio::dispatchAsyncReply(replyTo(many)));
    EXPECT_EQ(replies, 102 + 304 + 304);
    EXPECT_FALSE(socketio::dispatchAsyncReply(replyTo(many + 1000)));
    // A reply for a connection that has gone is not dispatched.
    s->abort();
    delete s;
    EXPECT_FALSE(socketio::dispatchAsyncReply(replyTo(many)));
    EXPECT_EQ(replies, 102 + 304 + 304);
}

TEST_F(StateRules, AFailingCallbackEndsOnlyItsConnection) {
    settings.debug(false);
    struct Case {
        frontend::AsyncRequest::Callback callback;
        const char* line;
    };
    const Case cases[] = {
        {&failWithTql, "PS Callback got TQL error: (3) \"stale version\""},
        {&failOtherwise, "PS Callback got unexpected error: \"out of range\""},
    };
    for (const auto& c : cases) {
        BerProtocolState* bystander = memoryState();
        BerProtocolState* s = memoryState();
        const int32_t serial = socketio::registerAsyncRequest(0, s, c.callback, 0, false);
        EXPECT_TRUE(socketio::dispatchAsyncReply(replyTo(serial)));
        EXPECT_EQ(parent.count(c.line, 0), 1) << c.line;
        ASSERT_EQ(frontend::connectionList().size(), 1u);
        EXPECT_EQ(frontend::connectionList().front(), bystander);
        EXPECT_FALSE(socketio::dispatchAsyncReply(replyTo(serial)));
        bystander->abort();
        delete bystander;
    }
}

int finishOnReply(BerProtocolState& s, const queues::event&, BerProtocolState::arg_base_t*) {
    s.enterState("finishOnReply", false);
    return BerProtocolState::FINISH;
}

int waitAgain(BerProtocolState& s, const queues::event&, BerProtocolState::arg_base_t*) {
    s.enterState("waitAgain", false);
    s.setParent(&waitAgain);
    return BerProtocolState::GO_ON;
}

int nothingNext(BerProtocolState& s, const queues::event&, BerProtocolState::arg_base_t*) {
    s.enterState("nothingNext", false);
    return BerProtocolState::GO_ON;
}

int tqlOnReply(BerProtocolState&, const queues::event&, BerProtocolState::arg_base_t*) {
    throw errors::tql(15, "not authorized");
}

int otherOnReply(BerProtocolState&, const queues::event&, BerProtocolState::arg_base_t*) {
    throw error::EParseError("bad reply");
}

TEST_F(StateRules, ParentRepliesRunTheParentHandlerAndDeleteAStateThatIsDone) {
    settings.debug(false);
    struct Case {
        const char* label;
        BerProtocolState::ParentHandler handler;
        bool alive;
        const char* line;  // category 0, or null
    };
    const Case cases[] = {
        {"waits again", &waitAgain, true, nullptr},
        {"finishes", &finishOnReply, false, nullptr},
        {"sets nothing", &nothingNext, false, "Unreal next state in parent action"},
        {"raises a TQL error", &tqlOnReply, false,
         "[memory] PB Callback got TQL error: (15) \"not authorized\""},
        {"raises another error", &otherOnReply, false,
         "[memory] PS Callback got unexpected error: \"bad reply\""},
    };
    for (const auto& c : cases) {
        // Each case a connection of its own moment: the lines of a kind
        // past a few a second would be counted.
        logging::resetGates();
        BerProtocolState* s = memoryState();
        s->setParent(c.handler);
        const int32_t serial = socketio::registerParentBlock(s);
        parent.collect();
        parent.logs.clear();
        EXPECT_TRUE(socketio::dispatchParentBlock(replyTo(serial))) << c.label;
        EXPECT_EQ(frontend::connectionList().size(), c.alive ? 1u : 0u) << c.label;
        if (c.line != nullptr) {
            EXPECT_EQ(parent.count(c.line, 0), 1) << c.label;
        }
        if (!c.alive) {
            EXPECT_EQ(parent.count("ProtocolState [memory] is done (1 conn)", 0), 1) << c.label;
            EXPECT_FALSE(socketio::dispatchParentBlock(replyTo(serial))) << c.label;
        } else {
            // The entry stays for the state's later replies.
            EXPECT_TRUE(socketio::dispatchParentBlock(replyTo(serial))) << c.label;
            EXPECT_EQ(s->stateName(), std::string("waitAgain"));
            s->abort();
            delete s;
        }
    }
}

TEST_F(StateRules, ADuplicateParentBlockSerialIsFatal) {
    BerProtocolState* s = memoryState();
    const int32_t serial = socketio::registerParentBlock(s);
    parent.queue().setSerial(serial - 1);
    try {
        socketio::registerParentBlock(s);
        FAIL() << "no exception";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Unable to get unique event ID for parentblock");
    }
}

TEST_F(StateRules, SerialsComeFromTheQueueToTheParent) {
    BerProtocolState* s = memoryState();
    parent.queue().setSerial(41);
    EXPECT_EQ(socketio::registerParentBlock(s), 42);
    EXPECT_EQ(socketio::registerAsyncRequest(0, s, &countReply, 0, true), 43);
    EXPECT_EQ(parent.queue().serial(), 43);
}

TEST_F(StateRules, AStateThatIsFinishingWaitsForItsOutputOnly) {
    settings.debug(false);
    BerProtocolState* s = memoryState();
    s->setInput(&anInput);
    EXPECT_TRUE(s->watches(&s->inputSelectable()));
    protocol::NegotiateAck ack;
    s->sendMessage(ack, false);
    EXPECT_TRUE(s->outputPending());
    EXPECT_TRUE(s->watches(&s->outputSelectable()));
    s->finish();
    EXPECT_FALSE(s->watches(&s->inputSelectable()));
    EXPECT_TRUE(s->watches(&s->outputSelectable()));
    EXPECT_FALSE(s->isDone());
    s->abort();
    EXPECT_FALSE(s->watches(&s->outputSelectable()));
    EXPECT_TRUE(s->isDone());
    delete s;
}

}  // namespace
