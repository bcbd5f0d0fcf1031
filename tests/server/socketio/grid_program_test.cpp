// Two stations: two real kelvun-socketio programs, each under a daemon of
// the test's own that answers for its database and its grid router, link
// over loopback. The first link stores the peers' keys on both sides, a
// second one finds them stored; a station that presents changed keys is
// refused; once linked, keep-alives and clear and secured messages cross
// in both directions, and grid procedure calls cross and are answered.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/grid_protocol.h"
#include "tests/param_names.h"
#include "tests/server/socketio/two_stations.h"

namespace {

using gridtest::CallsBetweenStations;
using gridtest::FrontEndDaemon;
using gridtest::keysOf;
using gridtest::kGidA;
using gridtest::kGidB;
using gridtest::TwoStations;
using sockettest::kRouter;

TEST_F(TwoStations, TheFirstLinkStoresTheKeysAndTheNextFindsThemStored) {
    initiate();
    ASSERT_TRUE(linked()) << a.errors() << b.errors();
    EXPECT_EQ(stationA.updates, 1);
    EXPECT_EQ(stationB.updates, 1);
    ASSERT_TRUE(stationA.storedPeerKeys && stationB.storedPeerKeys);
    EXPECT_EQ(stationA.storedPeerKeys->signN, stationB.keys.signN);
    EXPECT_EQ(stationB.storedPeerKeys->cryptN, stationA.keys.cryptN);
    EXPECT_TRUE(a.hasLog("Added link to linktable"));
    EXPECT_TRUE(b.hasLog("Added incoming link to linktable"));

    queues::event_of<queues::GRIDLINKSHUTDOWN> shutdown(
        0, 0, socketio::GridLinkInitiate_Data{stationA.linkId});
    a.sendAs(kRouter, shutdown);
    ASSERT_TRUE(down());

    initiate();
    ASSERT_TRUE(linked());
    EXPECT_EQ(stationA.updates, 1);
    EXPECT_EQ(stationB.updates, 1);
}

TEST_F(TwoStations, AStationThatPresentsChangedKeysIsRefused) {
    stationB.storedPeerKeys = keysOf(300);
    initiate();
    // The refused station never had a link state: only the initiator
    // reports the link down.
    ASSERT_TRUE(bothUntil([&] {
        return reported(a, stationA.linkId) == 0 &&
               b.hasLog("Station 00:00:00:01 sent new signature keys - rejecting.");
    }));
    EXPECT_EQ(reported(b, stationB.linkId), -1);
    EXPECT_EQ(stationA.updates, 0);
    EXPECT_EQ(stationB.updates, 0);
}

TEST_F(TwoStations, KeepAlivesAndClearMessagesCrossTheLink) {
    initiate();
    ASSERT_TRUE(linked());
    route(-1);
    queues::event_of<queues::GRIDLINKKEEPALIVE> keepAlive(
        0, 0, socketio::GridLinkKeepAlive_Data{stationA.linkId, 45});
    a.sendAs(kRouter, keepAlive);
    queues::event_of<queues::GRIDCLEARTEXTSEND> clear(
        0, 0, skiogrid::GridCleartextSend_Data{kGidA, "from B in the clear"});
    b.sendAs(kRouter, clear);
    ASSERT_TRUE(bothUntil([&] {
        return !b.sentTo(kRouter, queues::GRIDLINKKEEPALIVE).empty() &&
               !a.sentTo(kRouter, queues::GRIDNSINCOMING).empty();
    }));
    const auto& relayed = FrontEndDaemon::payload<queues::GRIDLINKKEEPALIVE>(
        *b.sentTo(kRouter, queues::GRIDLINKKEEPALIVE)[0]);
    EXPECT_EQ(relayed.linkconfig, stationB.linkId);
    EXPECT_EQ(relayed.interval, 45);
    const auto& incoming = FrontEndDaemon::payload<queues::GRIDNSINCOMING>(
        *a.sentTo(kRouter, queues::GRIDNSINCOMING)[0]);
    EXPECT_EQ(incoming.package, "from B in the clear");
    EXPECT_EQ(incoming.peer_gid, kGidB);
}

struct SecretCase {
    const char* label;
    int code;
};

// Each station's secret comes from its own router, and a station discards
// a secured message from a peer it holds no secret for: both must hold
// theirs before either sends. A station logs the secret's arrival under
// its grid message bit, so that bit is on.
class SecuredMessages : public TwoStations, public ::testing::WithParamInterface<SecretCase> {
  protected:
    void SetUp() override {
        for (FrontEndDaemon* daemon : {&a, &b})
            daemon->config.log_mask = socketio::kLogGridMessageDebug;
        TwoStations::SetUp();
    }
    bool bothHoldSecrets() {
        return bothUntil([&] {
            return a.hasLog("Endpoint security update for peer 00:00:00:02") &&
                   b.hasLog("Endpoint security update for peer 00:00:00:01");
        });
    }
};

TEST_P(SecuredMessages, CrossInBothDirections) {
    initiate();
    ASSERT_TRUE(linked());
    route(GetParam().code);
    ASSERT_TRUE(bothHoldSecrets());
    queues::event_of<queues::GRIDSENDMESSAGE> fromA(
        0, 0, skiogrid::GridCleartextSend_Data{kGidB, "secured from A"});
    a.sendAs(kRouter, fromA);
    queues::event_of<queues::GRIDSENDMESSAGE> fromB(
        0, 0, skiogrid::GridCleartextSend_Data{kGidA, "secured from B"});
    b.sendAs(kRouter, fromB);
    ASSERT_TRUE(bothUntil([&] {
        return !a.sentTo(kRouter, queues::GRIDRECEIVEDMESSAGE).empty() &&
               !b.sentTo(kRouter, queues::GRIDRECEIVEDMESSAGE).empty();
    }));
    const std::size_t unit = GetParam().code == 0 ? 16 : 32;
    for (auto [daemon, text, source] :
         {std::tuple{&b, "secured from A", kGidA}, std::tuple{&a, "secured from B", kGidB}}) {
        const auto& received = FrontEndDaemon::payload<queues::GRIDRECEIVEDMESSAGE>(
            *daemon->sentTo(kRouter, queues::GRIDRECEIVEDMESSAGE)[0]);
        EXPECT_EQ(received.source_gid, source);
        EXPECT_EQ(received.payload.size() % unit, 0u);
        EXPECT_EQ(received.payload.substr(0, std::string(text).size()), text);
    }
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecuredMessages,
                         ::testing::Values(SecretCase{"16-byte secret", 0},
                                           SecretCase{"32-byte secret", 2}),
                         testnames::ByLabel());

TEST_F(CallsBetweenStations, GetVersionAnswersOneOnceTheCookieIsKnown) {
    learnCookie();
    call(71, 0, versionArgs());
    ASSERT_TRUE(relayUntil([&] { return replyTo(71) != nullptr; })) << a.errors() << b.errors();
    std::unique_ptr<protocol::BerValue> value =
        protocol::decodeGridMessage(replyTo(71)->retval, protocol::gridrpcProtocol::instance());
    auto* version = dynamic_cast<protocol::RPCRET_getVersion*>(value.get());
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->version, 1u);
}

TEST_F(CallsBetweenStations, ARepeatedRequestDuringASlowHandlerRunsItOnce) {
    queues::event_of<queues::RPC_HANDLERREGISTER> registration(
        0, 0, socketio::RPC_HandlerRegister_Data{9});
    b.sendAs(kRouter, registration);
    learnCookie();
    call(72, 9, "slow arguments");
    // Every envelope reaches B twice: the repeat finds the call running.
    ASSERT_TRUE(relayUntil(
        [&] { return !b.sentTo(kRouter, queues::RPC_PROCEDURECALL).empty() && relayedA >= 3; }, 2));
    const auto calls = b.sentTo(kRouter, queues::RPC_PROCEDURECALL);
    ASSERT_EQ(calls.size(), 1u);
    const auto& served = FrontEndDaemon::payload<queues::RPC_PROCEDURECALL>(*calls[0]);
    EXPECT_EQ(served.function, 9);
    EXPECT_EQ(served.caller_gid, kGidA);
    EXPECT_EQ(served.args, "slow arguments");

    queues::event_of<queues::RPC_PROCEDURECALLREPLY> answer(
        0, calls[0]->inresponse, socketio::RPC_ProcedureCallReply_Data{"slow result"});
    b.sendAs(kRouter, answer);
    ASSERT_TRUE(relayUntil([&] { return replyTo(72) != nullptr; }));
    EXPECT_EQ(replyTo(72)->retval, "slow result");
    EXPECT_EQ(b.sentTo(kRouter, queues::RPC_PROCEDURECALL).size(), 1u);
}

}  // namespace
