// The connections' streams: an accepted socket, and a delayed connection
// whose streams are watched while its connect still runs, to a closed and
// to a listening loopback port, alone and under a grid link's state.
#include "server/socketio/connection.h"

#include <gtest/gtest.h>

#include <string>

#include "io/exceptions.h"
#include "io/selector.h"
#include "server/socketio/handlers.h"
#include "tests/server/socketio/harness.h"

namespace {

using sockettest::FakeParent;
using sockettest::Loop;

// The address is in network byte order, as htonl leaves it, while ports stay plain numbers in host
// order: connectorName prints them with to_string as they are.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

std::string connectorName(uint16_t port) {
    return "SocketConnector(127.0.0.1:" + std::to_string(port) + ")";
}

// Runs f and turns its outcome into a text that one EXPECT_EQ can compare. Another kind of
// exception gets a prefix and a normal return a fixed phrase, so neither can equal the expected
// error and the failure still shows what happened. The EFatal handler stands first so that a fatal
// error is never reported as the general kind.
template <typename F>
std::string fatalText(F&& f) {
    try {
        f();
    } catch (const error::EFatal& e) {
        return e.text();
    } catch (const error::Exception& e) {
        return "not EFatal: " + e.text();
    }
    return "nothing raised";
}

TEST(DelayedSocketConnection, AFailedConnectIsReadyForGoodAndRaisesOnEveryUse) {
    const testsupport::LoopbackPort closed;  // held, but nothing listens there
    const uint16_t port = closed.port();
    DelayedSocketConnection c(kLoopback, port);
    EXPECT_EQ(c.describe(), "[" + connectorName(port) + "]");
    EXPECT_EQ(c.input().name(), "[" + connectorName(port) + "]::IStream");
    EXPECT_EQ(c.output().name(), "[" + connectorName(port) + "]::OStream");
    // Nobody has touched the streams yet: the failed connect alone has to make the input ready,
    // within ten seconds.
    io::waitReady(&c.input(), utime(10, 0));
    EXPECT_FALSE(c.connected());
    const std::string error =
        "Error connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused";
    EXPECT_EQ(c.errorText(), error);
    EXPECT_EQ(c.describe(), "[" + connectorName(port) + "]");
    // Two rounds show that raising does not use the error up: reading, writing and closing each
    // give the same text the second time, and a close does not quiet the other stream.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(c.input().isReady());
        EXPECT_TRUE(c.output().isReady());
        const char* in = nullptr;
        char* out = nullptr;
        EXPECT_EQ(fatalText([&] { c.input().readBegin(in); }), error);
        EXPECT_EQ(fatalText([&] { c.output().writeBegin(out); }), error);
        EXPECT_EQ(fatalText([&] { c.input().close(); }), error);
        EXPECT_EQ(fatalText([&] { c.output().close(); }), error);
        // Waiting again returns at once: the streams stay ready.
        io::waitReady(&c.output(), utime(10, 0));
    }
}

TEST(DelayedSocketConnection, ASuccessfulConnectWakesNobodyUntilTheSocketIsReady) {
    sockettest::Server server;
    DelayedSocketConnection c(kLoopback, server.port);
    EXPECT_EQ(c.describe(), "[" + connectorName(server.port) + "]");
    const char* data = nullptr;
    // While the connect runs, a read is no error: it lends zero bytes, unlike the failed connect
    // above, where it raises.
    EXPECT_EQ(c.input().readBegin(data), 0u);  // nothing to lend yet
    io::BareSelector selector;
    selector.add(&c.input(), nullptr);
    const utime giveUp = utime_add(utime_now(), utime(10, 0));
    // The connector's signal is swallowed: every wait runs out.
    while (!c.connected() && io::utimeBefore(utime_now(), giveUp)) {
        // Each pass waits 20 ms and must be ended by its own timer, even the pass in which the
        // connect completes. The polling also drives the connect, so connected() is asked again
        // after every pass.
        io::Timer tick(utime_add(utime_now(), utime(0, 20000)));
        selector.add(&tick, nullptr);
        EXPECT_EQ(selector.pollImpl(false), &tick);
        selector.remove(&tick);
    }
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(c.describe(), "[127.0.0.1]");
    EXPECT_EQ(c.input().name(), "[127.0.0.1]::IStream");
    EXPECT_TRUE(c.errorText().empty());
    EXPECT_FALSE(c.input().isReady());
    {
        // One more wait after the connect: with no bytes sent yet, the input must still not end
        // the poll.
        io::Timer tick(utime_add(utime_now(), utime(0, 20000)));
        selector.add(&tick, nullptr);
        EXPECT_EQ(selector.pollImpl(false), &tick);
        selector.remove(&tick);
    }
    // The peer's first bytes are the first wake-up.
    io::waitReady(&server.listener, utime(10, 0));
    io::Socket accepted(server.listener);
    char* out = nullptr;
    ASSERT_GE(accepted.output().writeBegin(out), 2u);
    out[0] = 'h';
    out[1] = 'i';
    accepted.output().writeCommit(2);
    io::waitReady(&accepted.output(), utime(10, 0));
    // The deadline is the one taken before the connect loop. If the two bytes woke nobody, the
    // poll would return this timer and the comparison would fail instead of hanging.
    io::Timer giveUpTimer(giveUp);
    selector.add(&giveUpTimer, nullptr);
    EXPECT_EQ(selector.pollImpl(false), &c.input());
    selector.remove(&giveUpTimer);
    ASSERT_EQ(c.input().readBegin(data), 2u);
    EXPECT_EQ(std::string(data, 2), "hi");
    c.input().readCommit(2);
    selector.remove(&c.input());
}

TEST(SocketConnection, NamesThePeerByItsAddressAlone) {
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    io::waitReady(&server.listener, utime(10, 0));
    SocketConnection c(server.listener);
    EXPECT_EQ(c.describe(), "[127.0.0.1]");
    // Addresses are compared, not contents: the connection hands out the socket's own streams,
    // with no wrapper between.
    EXPECT_EQ(&c.input(), &c.socket().input());
    EXPECT_EQ(&c.output(), &c.socket().output());
}

class GridLinks : public ::testing::Test {
  protected:
    // TearDown runs before the fixture's members are destroyed, so the states end while parent and
    // settings still exist.
    void TearDown() override { sockettest::endAllStates(); }
    FakeParent parent;
    sockettest::Settings settings;
};

TEST_F(GridLinks, StartWithTheHandshakeAsTheirWriteDoneHandler) {
    sockettest::Server server;
    const tql::id_t link{1, 7, 53};
    initiateGridLink(kLoopback, server.port, link);
    EXPECT_EQ(parent.count("Initiating link to 127.0.0.1:" + std::to_string(server.port), 0), 1);
    ASSERT_EQ(frontend::connectionList().size(), 1u);
    auto* state = dynamic_cast<BerProtocolState*>(frontend::connectionList().front());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->connectionKind(), ConnectionKind::gridLink);
    ASSERT_NE(state->link(), nullptr);
    EXPECT_EQ(state->link()->connection, state);
    EXPECT_EQ(state->link()->state, 1);
    EXPECT_EQ(state->link()->link, link);
    // The new state has a handler for a finished write and none for input, which is why only the
    // output is watched at first: the connect becoming writable is what starts the handshake.
    EXPECT_EQ(state->writeDoneHandler(), &gridOutboundInitHandshake);
    EXPECT_EQ(state->inputHandler(), nullptr);
    EXPECT_TRUE(state->watches(&state->outputSelectable()));
    EXPECT_FALSE(state->watches(&state->inputSelectable()));
    // Connected, the output is ready at once and the handshake runs: the
    // link is handshaking and waits for its configuration.
    Loop loop;
    ASSERT_TRUE(loop.runUntil([&] { return state->link()->state == 2; }));
    EXPECT_NE(state->parentHandler(), nullptr);
    EXPECT_TRUE(parent.startingWith("[127.0.0.1]: I/O error").empty());
}

TEST_F(GridLinks, ToAClosedPortEndWithTheConnectErrorAtTheFirstUse) {
    settings.debug(true);
    const testsupport::LoopbackPort closed;
    const uint16_t port = closed.port();
    initiateGridLink(kLoopback, port, tql::id_t{1, 9});
    EXPECT_EQ(parent.count("Connecting to 127.0.0.1:" + std::to_string(port), 1), 1);
    Loop loop;
    // The test never touches the streams itself. The state's own first use raises the connect
    // error, and the state is then ended, which empties the list.
    ASSERT_TRUE(loop.runUntil([] { return frontend::connectionList().empty(); }));
    EXPECT_EQ(parent.count("[" + connectorName(port) + "]: I/O error: Error connecting to " +
                               "127.0.0.1:" + std::to_string(port) + ": Connection refused",
                           0),
              1);
}

}  // namespace
