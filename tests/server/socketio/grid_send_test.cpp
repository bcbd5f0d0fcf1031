// The station table, the endpoint secrets of the router, the securing of
// payloads and the two sends over a route.
#include "server/socketio/grid_send.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/messages_grid.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/grid_hooks.h"
#include "tests/param_names.h"
#include "tests/server/socketio/grid_harness.h"

namespace {

using gridtest::GridFixture;
using socketio::linkTable;
using socketio::routingTable;
using socketio::StationEntry;
using socketio::stationTable;

const tql::id_t kLink{7, 42};
constexpr uint32_t kPeer = 0x0a000002;
constexpr uint32_t kLocal = 0x0a000001;

SharedSecret secretOf(uint32_t sizeCode, uint32_t value) {
    SharedSecret secret;
    secret.sizeCode = sizeCode;
    secret.key = security::BigNum(value);
    return secret;
}

StationEntry stationWith(uint32_t sizeCode, uint32_t value) {
    StationEntry entry;
    entry.secret = secretOf(sizeCode, value);
    return entry;
}

class StationTableTest : public GridFixture {};

TEST_F(StationTableTest, LookupsCopyAndStoresReplace) {
    EXPECT_FALSE(stationTable().lookup(kPeer).has_value());
    StationEntry entry;
    entry.signature.n = security::BigNum(77);
    stationTable().store(kPeer, entry);
    std::optional<StationEntry> copy = stationTable().lookup(kPeer);
    ASSERT_TRUE(copy.has_value());
    EXPECT_FALSE(copy->hasSecret());
    copy->signature.n = security::BigNum(78);
    EXPECT_EQ(stationTable().lookup(kPeer)->signature.n, security::BigNum(77));
    stationTable().store(kPeer, StationEntry{});
    EXPECT_TRUE(stationTable().lookup(kPeer)->signature.n.isZero());
}

TEST_F(StationTableTest, TheRouterSetsAndClearsSecretsOfKnownStationsOnly) {
    socketio::gridSetEndpointSecret(queues::event_of<queues::GRIDSETENDPOINTSECRET>(
        4, 0, skiogrid::GridSetEndpointSecret_Data{{2, security::BigNum(5)}, kPeer}));
    socketio::gridClearEndpointSecret(queues::event_of<queues::GRIDCLEARENDPOINTSECRET>(
        4, 0, skiogrid::GridClearEndpointSecret_Data{kPeer}));
    EXPECT_EQ(parent.count("Odd - the router wants us to set the endpoint security key for "
                           "station 0a:00:00:02 which we don't know"),
              1);
    EXPECT_EQ(parent.count("Odd - the router wants us to clear the endpoint security key for "
                           "station 0a:00:00:02 which we don't know"),
              1);
    EXPECT_FALSE(stationTable().lookup(kPeer).has_value());

    stationTable().store(kPeer, StationEntry{});
    socketio::gridSetEndpointSecret(queues::event_of<queues::GRIDSETENDPOINTSECRET>(
        4, 0, skiogrid::GridSetEndpointSecret_Data{{2, security::BigNum(5)}, kPeer}));
    std::optional<StationEntry> set = stationTable().lookup(kPeer);
    ASSERT_TRUE(set && set->hasSecret());
    EXPECT_EQ(set->secret.sizeCode, 2u);
    EXPECT_EQ(set->secret.key, security::BigNum(5));
    socketio::clearEndpointSecret(kPeer);
    std::optional<StationEntry> cleared = stationTable().lookup(kPeer);
    ASSERT_TRUE(cleared);
    EXPECT_FALSE(cleared->hasSecret());
    EXPECT_EQ(cleared->secret.sizeCode, 0u);
}

struct PadCase {
    const char* label;
    uint32_t sizeCode;
    std::size_t length;
    std::size_t secured;
};

class Securing : public ::testing::TestWithParam<PadCase> {};

TEST_P(Securing, PadsToTheUnitAndDeciphersToThePaddedText) {
    const PadCase& c = GetParam();
    const StationEntry station = stationWith(c.sizeCode, 0x1234567);
    const std::string payload(c.length, 'p');
    const std::string secured = socketio::secure(station, payload);
    EXPECT_EQ(secured.size(), c.secured);
    std::optional<std::string> plain = socketio::unsecure(station, secured);
    ASSERT_TRUE(plain.has_value());
    ASSERT_EQ(plain->size(), c.secured);
    EXPECT_EQ(plain->substr(0, c.length), payload);
    for (std::size_t i = c.length; i < plain->size(); ++i)
        EXPECT_LT(static_cast<unsigned char>((*plain)[i]), 127u);
}

INSTANTIATE_TEST_SUITE_P(Payloads, Securing,
                         ::testing::Values(PadCase{"5 bytes under 128 bits", 0, 5, 16},
                                           PadCase{"16 bytes under 128 bits", 0, 16, 16},
                                           PadCase{"17 bytes under 128 bits", 0, 17, 32},
                                           PadCase{"5 bytes under 256 bits", 2, 5, 32},
                                           PadCase{"32 bytes under 256 bits", 2, 32, 32},
                                           PadCase{"5 bytes under 192 bits", 1, 5, 48},
                                           PadCase{"48 bytes under 192 bits", 1, 48, 48}),
                         testnames::ByLabel());

struct CorruptCase {
    const char* label;
    uint32_t sizeCode;
    std::size_t length;
};

class CorruptPayload : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptPayload, IsRefusedBeforeDeciphering) {
    const CorruptCase& c = GetParam();
    EXPECT_FALSE(socketio::unsecure(stationWith(c.sizeCode, 9), std::string(c.length, 'x')));
}

INSTANTIATE_TEST_SUITE_P(Payloads, CorruptPayload,
                         ::testing::Values(CorruptCase{"15 bytes under 128 bits", 0, 15},
                                           CorruptCase{"16 bytes under 256 bits", 2, 16},
                                           CorruptCase{"24 bytes under 192 bits", 1, 24},
                                           CorruptCase{"72 bytes under 192 bits", 1, 72}),
                         testnames::ByLabel());

// A loopback link to the peer station that carries the route to it.
class SendTest : public GridFixture {
  protected:
    void SetUp() override {
        gridtest::setLocalGid(kLocal);
        socketio::configuration().grid_default_ttl = 8;
        state = server.accept();
        state->setConnectionKind(ConnectionKind::gridLink);
        linkTable().addIncoming(kLink, state);
    }
    // The grid message the peer received.
    std::unique_ptr<protocol::GridMessage> received() {
        sockettest::Loop loop;
        std::unique_ptr<protocol::BerValue> message;
        EXPECT_TRUE(loop.runUntil([&] {
            peer.poll();
            message = gridtest::decodeReceived(peer.received);
            return message != nullptr;
        }));
        return std::unique_ptr<protocol::GridMessage>(
            dynamic_cast<protocol::GridMessage*>(message.release()));
    }

    sockettest::Server server;
    sockettest::Peer peer{server.port};
    BerProtocolState* state = nullptr;
};

TEST_F(SendTest, ASecuredSendCarriesTheCipherTextFromThisStation) {
    stationTable().store(kPeer, stationWith(0, 0xabcdef));
    routingTable().addNextHop(kPeer, kLink);
    EXPECT_EQ(socketio::secureSend(kPeer, "hello"), 0);
    std::unique_ptr<protocol::GridMessage> m = received();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ttl, 8);
    EXPECT_EQ(m->dst, kPeer);
    EXPECT_EQ(m->src, kLocal);
    EXPECT_TRUE(m->epsec);
    ASSERT_EQ(m->payload.size(), 16u);
    std::optional<std::string> plain = socketio::unsecure(stationWith(0, 0xabcdef), m->payload);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->substr(0, 5), "hello");
}

TEST_F(SendTest, ACleartextSendNeedsARouteButNoStation) {
    socketio::configuration().grid_default_ttl = 3;
    routingTable().addNextHop(kPeer, kLink);
    EXPECT_EQ(socketio::cleartextSend(kPeer, "plain text"), 0);
    std::unique_ptr<protocol::GridMessage> m = received();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ttl, 3);
    EXPECT_FALSE(m->epsec);
    EXPECT_EQ(m->payload, "plain text");
    EXPECT_EQ(m->src, kLocal);
}

struct RefusedSend {
    const char* label;
    bool station;
    bool secret;
    bool route;
    bool connection;
    int secured;
    int cleartext;
};

class RefusedSends : public GridFixture, public ::testing::WithParamInterface<RefusedSend> {};

TEST_P(RefusedSends, ReturnTheirCode) {
    const RefusedSend& c = GetParam();
    settings.debug(false);
    if (c.station) stationTable().store(kPeer, c.secret ? stationWith(0, 3) : StationEntry{});
    if (c.route) routingTable().addNextHop(kPeer, kLink);
    BerProtocolState* s = sockettest::memoryState();
    if (c.connection) linkTable().addIncoming(kLink, s);
    EXPECT_EQ(socketio::secureSend(kPeer, "x"), c.secured);
    EXPECT_EQ(socketio::cleartextSend(kPeer, "x"), c.cleartext);
}

INSTANTIATE_TEST_SUITE_P(
    Sends, RefusedSends,
    ::testing::Values(RefusedSend{"unknown station", false, false, true, true, 1, 0},
                      RefusedSend{"no secret", true, false, true, true, 2, 0},
                      RefusedSend{"no route", true, true, false, false, 1, 1},
                      RefusedSend{"route without connection", true, true, true, false, 1, 1}),
    testnames::ByLabel());

TEST_F(StationTableTest, ASendAfterTheSecretWasClearedHasNoSecret) {
    stationTable().store(kPeer, stationWith(0, 3));
    routingTable().addNextHop(kPeer, kLink);
    socketio::clearEndpointSecret(kPeer);
    EXPECT_EQ(socketio::secureSend(kPeer, "x"), 2);
}

TEST_F(StationTableTest, TheFrameSendsOnlyWhereALinkTransmits) {
    stationTable().store(kPeer, stationWith(0, 3));
    routingTable().addClusterMember(kPeer, 9);
    parent.collect();
    parent.logs.clear();
    socketio::Frame frame(nullptr);
    frame.handleEvent(queues::event_of<queues::GRIDSENDMESSAGE>(
        4, 0, skiogrid::GridCleartextSend_Data{kPeer, "x"}));
    EXPECT_EQ(parent.count("Got cleartext send request to GID 0a:00:00:02 but local node is not "
                           "transmitter to that GID. Ignoring request"),
              1);
    EXPECT_EQ(parent.count("0a:00:00:02 -> (cluster gw id 9)"), 1);
}

}  // namespace
