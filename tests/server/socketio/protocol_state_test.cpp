// A protocol state over a real loopback connection, driven by a scripted
// peer through test handlers: the handler results, the step chain, the end
// of the stream, bad input and the timing of transitions.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "common/line_gate.h"
#include "common/type_name.h"
#include "protocol/messages_login.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/connection.h"
#include "server/socketio/handlers.h"
#include "tests/server/socketio/harness.h"

namespace {

using sockettest::FakeParent;
using sockettest::Loop;
using sockettest::Peer;
using sockettest::Server;
using sockettest::Settings;

std::vector<std::string> trace;

protocol::NegotiateNack nack(const std::string& reason) {
    protocol::NegotiateNack m;
    m.reason = reason;
    return m;
}

const std::string& reasonOf(protocol::BerValue& message) {
    return dynamic_cast<protocol::NegotiateNack&>(message).reason;
}

int echo(BerProtocolState& s, protocol::BerValue& message) {
    s.enterState("echo", false);
    trace.push_back("echo " + reasonOf(message));
    s.sendMessage(nack("re: " + reasonOf(message)), true);
    s.setInput(&echo);
    return BerProtocolState::GO_ON;
}

int answerAndAbort(BerProtocolState& s, protocol::BerValue& message) {
    s.enterState("answerAndAbort", false);
    trace.push_back("abort " + reasonOf(message));
    return BerProtocolState::ABORT;
}

int answerAndFinish(BerProtocolState& s, protocol::BerValue& message) {
    s.enterState("answerAndFinish", false);
    trace.push_back("finish " + reasonOf(message));
    s.sendMessage(nack("bye"), false);
    return BerProtocolState::FINISH;
}

int noNextState(BerProtocolState& s, protocol::BerValue& message) {
    s.enterState("noNextState", false);
    trace.push_back("unreal " + reasonOf(message));
    return BerProtocolState::GO_ON;
}

struct ResultCase {
    const char* label;
    BerProtocolState::InputHandler handler;
    // What the peer reads before the connection ends (or stays, when alive).
    std::vector<uint8_t> answer;
    bool alive;
    const char* logged;  // a line of category 0, or null
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.label; }

class HandlerResults : public ::testing::TestWithParam<ResultCase> {
  protected:
    void SetUp() override { trace.clear(); }
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
    Settings settings;
};

TEST_P(HandlerResults, DecideWhetherTheConnectionGoesOnClosesOrDrops) {
    const ResultCase& c = GetParam();
    settings.debug(false);
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    state->setInput(c.handler);
    Loop loop;
    peer.send(nack("hello"));
    if (c.alive) {
        ASSERT_TRUE(loop.runUntil([&] { return peer.receivedCount() >= c.answer.size(); }));
        EXPECT_EQ(frontend::connectionList().size(), 1u);
        EXPECT_FALSE(peer.poll());
    } else {
        ASSERT_TRUE(loop.runUntil([&] { return peer.poll(); }));
        EXPECT_TRUE(frontend::connectionList().empty());
    }
    EXPECT_EQ(peer.received, c.answer);
    EXPECT_EQ(trace.size(), 1u);
    if (c.logged != nullptr) {
        EXPECT_EQ(parent.count(c.logged, 0), 1) << c.logged;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Results, HandlerResults,
    ::testing::Values(
        ResultCase{"GoOn", &echo, sockettest::encoded(nack("re: hello")), true, nullptr},
        ResultCase{"Abort", &answerAndAbort, {}, false, nullptr},
        ResultCase{"Finish", &answerAndFinish, sockettest::encoded(nack("bye")), false, nullptr},
        ResultCase{"NoNextState", &noNextState, {}, false, "Unreal next state in network action"}),
    [](const auto& info) { return std::string(info.param.label); });

// A chain of steps, each handing its argument on to the next.
struct Counter : BerProtocolState::arg_base_t {
    explicit Counter(int v) : value(v) {}
    ~Counter() override { trace.push_back("counter gone at " + std::to_string(value)); }
    int value;
};

int secondStep(BerProtocolState& s, BerProtocolState::arg_base_t* arg) {
    s.enterState("secondStep", false);
    auto* counter = checked_cast<Counter>(arg);
    trace.push_back("second " + std::to_string(counter->value));
    s.sendMessage(nack("steps " + std::to_string(counter->value)), true);
    s.setInput(&echo);
    return BerProtocolState::GO_ON;
}

int firstStep(BerProtocolState& s, BerProtocolState::arg_base_t* arg) {
    s.enterState("firstStep", false);
    auto* counter = checked_cast<Counter>(arg);
    trace.push_back("first " + std::to_string(counter->value));
    counter->value += 1;
    s.setStepWith(&secondStep, s.takeArgument());
    return BerProtocolState::GO_ON;
}

int startSteps(BerProtocolState& s, protocol::BerValue& message) {
    s.enterState("startSteps", false);
    trace.push_back("start " + reasonOf(message));
    s.setStepWith(&firstStep, std::make_unique<Counter>(41));
    return BerProtocolState::GO_ON;
}

TEST(ProtocolStateSteps, RunAtOnceInOrderAndHandTheirArgumentOn) {
    trace.clear();
    FakeParent parent;
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    state->setInput(&startSteps);
    Loop loop;
    peer.send(nack("go"));
    const auto answer = sockettest::encoded(nack("steps 42"));
    ASSERT_TRUE(loop.runUntil([&] { return peer.receivedCount() >= answer.size(); }));
    EXPECT_EQ(peer.received, answer);
    // The plain setter of the last step deleted the argument.
    EXPECT_EQ(trace, (std::vector<std::string>{"start go", "first 41", "second 42",
                                               "counter gone at 42"}));
    EXPECT_EQ(state->inputHandler(), &echo);
    EXPECT_EQ(state->waitKind(), WaitKind::idle);
    sockettest::endAllStates();
}

TEST(ProtocolStateSteps, AnAcceptedConnectionFirstWaitsForTheWants) {
    FakeParent parent;
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    EXPECT_EQ(state->describe(), "[127.0.0.1]");
    EXPECT_EQ(state->inputHandler(), &negot_got_wants);
    EXPECT_EQ(state->connectionKind(), ConnectionKind::unknown);
    EXPECT_EQ(state->waitKind(), WaitKind::idle);
    EXPECT_TRUE(state->watches(&state->inputSelectable()));
    EXPECT_FALSE(state->watches(&state->outputSelectable()));
    sockettest::endAllStates();
}

// The peer closes its side right after a state that did or did not expect
// it, with or without debug logging.
struct EndCase {
    const char* label;
    bool expected;
    bool debug;
    int32_t category;  // of the "End of stream" line; -1: none
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

int expectingTheEnd(BerProtocolState& s, protocol::BerValue&) {
    s.enterState("expectingTheEnd", true);
    s.setInput(&echo);
    return BerProtocolState::GO_ON;
}

int notExpectingTheEnd(BerProtocolState& s, protocol::BerValue&) {
    s.enterState("notExpectingTheEnd", false);
    s.setInput(&echo);
    return BerProtocolState::GO_ON;
}

class EndOfStream : public ::testing::TestWithParam<EndCase> {
  protected:
    FakeParent parent;
    Settings settings;
};

TEST_P(EndOfStream, FinishesTheConnectionAndIsLoggedUnlessExpected) {
    const EndCase& c = GetParam();
    settings.debug(c.debug);
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    state->setInput(c.expected ? &expectingTheEnd : &notExpectingTheEnd);
    Loop loop;
    peer.send(nack("last"));
    peer.shutdownOutput();
    ASSERT_TRUE(loop.runUntil([&] { return peer.poll(); }));
    EXPECT_TRUE(frontend::connectionList().empty());
    // The peer named with the owner its socket had as it came.
    const auto lines = parent.startingWith("[127.0.0.1, uid " + std::to_string(::geteuid()) +
                                           "]: End of stream: ");
    if (c.category < 0) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].category, c.category);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, EndOfStream,
                         ::testing::Values(EndCase{"Unexpected", false, false, 0},
                                           EndCase{"UnexpectedWithDebug", false, true, 0},
                                           EndCase{"Expected", true, false, -1},
                                           EndCase{"ExpectedWithDebug", true, true, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

// Bytes no decoder may act on: one "I/O error" line and that connection
// is dropped, while another one goes on.
struct BadCase {
    const char* label;
    std::vector<uint8_t> bytes;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.label; }

std::vector<uint8_t> nested(std::size_t depth) {
    std::vector<uint8_t> bytes{0x63, 0x80};  // NegotiateNack, indefinite
    for (std::size_t i = 0; i < depth; ++i) {
        bytes.push_back(0x30);
        bytes.push_back(0x80);
    }
    return bytes;
}

std::vector<uint8_t> overlongReason() {
    // NegotiateNack { reason: 2000 octets } where at most 1024 are allowed.
    std::vector<uint8_t> bytes{0x63, 0x80, 0x04, 0x82, 0x07, 0xD0};
    bytes.insert(bytes.end(), 2000, 'x');
    bytes.insert(bytes.end(), {0x00, 0x00});
    return bytes;
}

class BadInput : public ::testing::TestWithParam<BadCase> {
  protected:
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
};

TEST_P(BadInput, DropsThatPeerWithOneLine) {
    Server server;
    Peer good(server.port);
    BerProtocolState* kept = server.accept();
    kept->setInput(&echo);
    Peer bad(server.port);
    BerProtocolState* dropped = server.accept();
    dropped->setInput(&echo);
    Loop loop;
    bad.send(GetParam().bytes);
    ASSERT_TRUE(loop.runUntil([&] { return bad.poll(); }));
    ASSERT_EQ(frontend::connectionList().size(), 1u);
    EXPECT_EQ(frontend::connectionList().front(), kept);
    // Its line, or (past a few such a second, as the cases run) its count.
    socketio::ioErrorLines().flush();
    const std::string owner = "uid " + std::to_string(::geteuid());
    EXPECT_EQ(parent.startingWith("[127.0.0.1, " + owner + "]: I/O error: ").size() +
                  parent
                      .startingWith("Connections ended by an I/O error not logged one by one "
                                    "since the last such line: 1, from 1 source, most from " +
                                    owner)
                      .size(),
              1u);
    (void)dropped;
    // The other connection is served as before.
    good.send(nack("still here"));
    const auto answer = sockettest::encoded(nack("re: still here"));
    ASSERT_TRUE(loop.runUntil([&] { return good.receivedCount() >= answer.size(); }));
    EXPECT_EQ(good.received, answer);
}

INSTANTIATE_TEST_SUITE_P(Garbage, BadInput,
                         ::testing::Values(BadCase{"UnknownTopLevelTag", {0x6E, 0x80, 0x00, 0x00}},
                                           BadCase{"NotAnApplicationTag", {0x04, 0x01, 0x41}},
                                           BadCase{"NestedBeyondTheDepthBound", nested(100)},
                                           BadCase{"LengthBeyondTheMessageBound",
                                                   {0x63, 0x84, 0x7F, 0xFF, 0xFF, 0xFF}},
                                           BadCase{"TextLongerThanItsField", overlongReason()}),
                         [](const auto& info) { return std::string(info.param.label); });

// A transition's time comes from the clock the test moves.
utime fakeNow{1000000, 0};
utime fakeClock() { return fakeNow; }
int32_t handlerMicros = 0;

int slowHandler(BerProtocolState& s, protocol::BerValue&) {
    s.enterState("slowHandler", false);
    fakeNow = utime_add(fakeNow, utime(0, handlerMicros));
    s.setInput(&echo);
    return BerProtocolState::GO_ON;
}

struct TimingCase {
    const char* label;
    int32_t micros;
    bool debug;
    int32_t category;  // of the line; -1: none
    const char* seconds;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.label; }

class Transitions : public ::testing::TestWithParam<TimingCase> {
  protected:
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
    Settings settings;
};

TEST_P(Transitions, OverASecondAreAlwaysLogged) {
    const TimingCase& c = GetParam();
    settings.debug(c.debug);
    socketio::setPreciseClock(&fakeClock);
    handlerMicros = c.micros;
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    state->setInput(&slowHandler);
    Loop loop;
    peer.send(nack("slow"));
    ASSERT_TRUE(loop.runUntil([&] { return state->inputHandler() == &echo; }));
    const auto lines = parent.startingWith("State transition for ");
    if (c.category < 0) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text,
                  std::string("State transition for [127.0.0.1]: <none>->slowHandler took ") +
                      c.seconds + " sec.");
        EXPECT_EQ(lines[0].category, c.category);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Timing, Transitions,
    ::testing::Values(TimingCase{"Slow", 1500000, false, 0, "1.500000"},
                      TimingCase{"SlowWithDebug", 1500000, true, 0, "1.500000"},
                      TimingCase{"OneSecondExactly", 1000000, false, -1, ""},
                      TimingCase{"QuickWithDebug", 500000, true, 1, "0.500000"}),
    [](const auto& info) { return std::string(info.param.label); });

// A timer that is always due: while it is on the selector, every turn comes
// back to the test, also one in which the server only read part of a
// request and handed nothing out, so the test can send on.
struct Nudge {
    Nudge() { socketio::selector().add(&timer, nullptr, 3); }
    ~Nudge() { socketio::selector().remove(&timer); }
    io::Timer timer{utime_now()};
};

// Requests reach the handler whole and in order however the peer cuts
// them: one octet per segment, all in one segment, or a cut inside one. The
// answers of requests read together leave together and are the same bytes.
struct CutCase {
    const char* label;
    // Where the peer's bytes are cut into sends; the loop reads each send
    // before the next goes. Empty: one send.
    std::vector<std::size_t> cuts;
    bool everyOctet;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.label; }

class RequestCuts : public ::testing::TestWithParam<CutCase> {
  protected:
    void SetUp() override { trace.clear(); }
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
    Settings settings;
};

TEST_P(RequestCuts, EveryRequestIsAnsweredOnceInOrder) {
    const CutCase& c = GetParam();
    settings.debug(false);
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    state->setInput(&echo);
    Loop loop;
    std::vector<uint8_t> bytes, answers;
    for (const char* reason : {"first", "second", "third"}) {
        const std::vector<uint8_t> request = sockettest::encoded(nack(reason));
        bytes.insert(bytes.end(), request.begin(), request.end());
        const std::vector<uint8_t> answer = sockettest::encoded(nack(std::string("re: ") + reason));
        answers.insert(answers.end(), answer.begin(), answer.end());
    }
    std::vector<std::size_t> cuts = c.cuts;
    if (c.everyOctet)
        for (std::size_t i = 1; i < bytes.size(); ++i) cuts.push_back(i);
    cuts.push_back(bytes.size());
    auto nudge = std::make_unique<Nudge>();
    std::size_t from = 0;
    for (std::size_t to : cuts) {
        peer.send(std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(to)));
        from = to;
        // Read before the next piece is sent.
        ASSERT_TRUE(loop.runUntil([&] { return !state->peerInputWaits(); }));
    }
    nudge.reset();
    ASSERT_TRUE(loop.runUntil([&] { return peer.receivedCount() >= answers.size(); }));
    EXPECT_EQ(peer.received, answers);
    EXPECT_EQ(trace, (std::vector<std::string>{"echo first", "echo second", "echo third"}));
    EXPECT_FALSE(peer.poll());
    EXPECT_EQ(frontend::connectionList().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, RequestCuts,
                         ::testing::Values(CutCase{"OneSegment", {}, false},
                                           CutCase{"OneOctetEach", {}, true},
                                           CutCase{"CutInsideTheSecond", {16}, false},
                                           CutCase{"FirstAloneThenTwoTogether", {11}, false}),
                         [](const auto& info) { return std::string(info.param.label); });

// A peer that sends many requests and reads nothing for a while: the
// answers wait in the connection's output, reading stops while more than
// the soft bound waits, and once the peer reads, every answer arrives, in
// order, the connection still open.
class GatheredAnswers : public ::testing::Test {
  protected:
    void SetUp() override { trace.clear(); }
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
    Settings settings;
};

TEST_F(GatheredAnswers, APeerThatStopsReadingGetsThemAllOnceItReads) {
    settings.debug(false);
    Server server;
    Peer peer(server.port);
    BerProtocolState* state = server.accept();
    // A small send buffer on the server's side, so that most of the answers
    // wait in the connection's own output. The peer's receive buffer keeps
    // its size: shrunk after the connection was made, on some kernels the
    // peer's own requests then stall in its send queue (1.9 MB queued there
    // while the server's receive queue was empty and watched) and never
    // reach the server.
    const int small = 16384;
    auto& connection = dynamic_cast<SocketConnection&>(state->stream());
    ASSERT_EQ(::setsockopt(connection.socket().socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small),
              0);
    state->setInput(&echo);
    Loop loop;
    constexpr int kRequests = 2000;
    const std::string reason(1000, 'r');
    std::vector<uint8_t> requests;
    for (int i = 0; i < kRequests; ++i) {
        const std::vector<uint8_t> one = sockettest::encoded(nack(reason + std::to_string(i)));
        requests.insert(requests.end(), one.begin(), one.end());
    }
    std::vector<uint8_t> answers;
    for (int i = 0; i < kRequests; ++i) {
        const std::vector<uint8_t> one =
            sockettest::encoded(nack("re: " + reason + std::to_string(i)));
        answers.insert(answers.end(), one.begin(), one.end());
    }
    // The peer sends without reading; when the server's side is full, the
    // loop runs until it takes more.
    Nudge nudge;
    std::size_t sent = 0;
    ASSERT_TRUE(loop.runUntil([&] {
        while (sent < requests.size()) {
            const ssize_t n = ::send(peer.fd(), requests.data() + sent, requests.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return state->outputBuffered() > BerProtocolState::OUTPUT_SOFT_BOUND;
    }));
    // More than the soft bound waits for the peer: its requests rest unread.
    EXPECT_FALSE(state->watches(&state->inputSelectable()));
    ASSERT_TRUE(loop.runUntil([&] {
        while (sent < requests.size()) {
            const ssize_t n = ::send(peer.fd(), requests.data() + sent, requests.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        return peer.receivedCount() >= answers.size();
    }));
    EXPECT_TRUE(peer.received == answers);
    EXPECT_EQ(trace.size(), static_cast<std::size_t>(kRequests));
    EXPECT_EQ(frontend::connectionList().size(), 1u);
    EXPECT_EQ(parent.startingWith("[127.0.0.1]: Closing the connection").size(), 0u);
}

// The peer sends its request and goes at once, in order or with a reset:
// the request is still handled once, the connection goes, and the next
// connection, which may take its descriptor's number, is served as well.
struct GoneCase {
    const char* label;
    bool reset;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.label; }

class GoneAfterRequest : public ::testing::TestWithParam<GoneCase> {
  protected:
    void SetUp() override { trace.clear(); }
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
    Settings settings;
};

TEST_P(GoneAfterRequest, IsHandledOnceAndTheNextConnectionIsServed) {
    const GoneCase& c = GetParam();
    settings.debug(false);
    Server server;
    {
        Peer peer(server.port);
        BerProtocolState* state = server.accept();
        state->setInput(&echo);
        peer.send(nack("last words"));
        peer.hangUp(c.reset);
    }
    Loop loop;
    ASSERT_TRUE(loop.runUntil([&] { return frontend::connectionList().empty(); }));
    EXPECT_EQ(trace, (std::vector<std::string>{"echo last words"}));

    Peer next(server.port);
    BerProtocolState* state = server.accept();
    state->setInput(&echo);
    next.send(nack("next"));
    const std::vector<uint8_t> answer = sockettest::encoded(nack("re: next"));
    ASSERT_TRUE(loop.runUntil([&] { return next.receivedCount() >= answer.size(); }));
    EXPECT_EQ(next.received, answer);
    EXPECT_EQ(frontend::connectionList().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Gone, GoneAfterRequest,
                         ::testing::Values(GoneCase{"InOrder", false}, GoneCase{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
