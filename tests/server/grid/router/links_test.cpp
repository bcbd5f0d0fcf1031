// The router's event dispatch, its link configuration, the link state
// machine with keep-alive and the routing graph, on the test's clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/server/grid/router/router_fixture.h"

namespace routertest {
namespace {

// Both are ids of link configuration objects. Where a test leaves kLinkB out of the configuration,
// it serves as a link the router does not know.
const tql::id_t kLinkA{9, 1};
const tql::id_t kLinkB{9, 2};

// The tests follow one pattern: configure the router, let the timers due now run, report link
// states as the front end would, then move the clock. Results are read in two ways, from the
// router's own link table and from the events that env recorded in order of sending.
class Links : public RouterFixture {
  protected:
    // The default link is active, may be initiated and has a keep-alive of 60 s, taken from the
    // defaults of LinkSpec. Starting only configures: a test calls runDue() or advance() before it
    // looks for an initiation.
    void startWithLink(LinkSpec link = {kLinkA, "A", kPeer}) {
        start(kLocal, {peerSpec()}, {link});
    }
    // The link must be in the router's table, since findLink() gives null for one that is not and
    // the result is used unchecked.
    int32_t state(const tql::id_t& id = kLinkA) { return r->findLink(id)->state; }
    std::vector<tql::id_t> shutdowns() const {
        std::vector<tql::id_t> out;
        for (const queues::event* e : sentOf(queues::GRIDLINKSHUTDOWN))
            out.push_back(payloadOf<queues::GRIDLINKSHUTDOWN>(*e).linkconfig);
        return out;
    }
    // The routing commands in order: +gid for an add, -gid for a remove,
    // with the link.
    std::vector<std::pair<int64_t, tql::id_t>> routing() const {
        // Adds and removes go into one list because their relative order is part of what the tests
        // check.
        std::vector<std::pair<int64_t, tql::id_t>> out;
        for (const auto& e : env.sent) {
            if (e->type == queues::ROUTINGTABLEADD_NHL) {
                const auto& p = payloadOf<queues::ROUTINGTABLEADD_NHL>(*e);
                out.emplace_back(p.dest_gid, p.next_hop);
            } else if (e->type == queues::ROUTINGTABLEREMOVE_NHL) {
                const auto& p = payloadOf<queues::ROUTINGTABLEREMOVE_NHL>(*e);
                // The GID is widened before the minus sign: negating an unsigned 32-bit 2 would
                // give 4294967294 instead of -2.
                out.emplace_back(-int64_t{p.dest_gid}, p.next_hop);
            }
        }
        return out;
    }
};

// Times from the start: initiation at 0 s, nothing at 119 s, timeout and shutdown at 120 s, still
// one initiation at 179 s and the second at 180 s.
TEST_F(Links, AnEnabledLinkIsInitiatedAtOnceAndGetsTwoMinutesToComeUp) {
    startWithLink();
    EXPECT_TRUE(hasLog("Link \"A\" enabled"));
    runDue();
    ASSERT_EQ(sentOf(queues::GRIDLINKINITIATE).size(), 1u);
    EXPECT_EQ(state(), router::kConnecting);
    EXPECT_TRUE(hasIncident("Down but activated. Attempting to establish...", 1));
    // Progress to handshaking does not cancel the deadline set by the initiation; only the timeout
    // ends this attempt.
    status(kLinkA, router::kHandshaking, false);
    EXPECT_TRUE(hasIncident("Changed state from connecting to handshaking.", 2));
    advance(119);
    EXPECT_TRUE(shutdowns().empty());
    advance(1);
    EXPECT_TRUE(hasIncident("Timeout establishing", 4));
    EXPECT_EQ(shutdowns(), std::vector<tql::id_t>{kLinkA});
    // The router puts the link down by itself on the timeout, without waiting for a status report
    // from the front end.
    EXPECT_EQ(state(), router::kDown);
    EXPECT_TRUE(hasIncident("Changed state from handshaking to down.", 4));
    // Retried one keep-alive period later.
    advance(59);
    EXPECT_EQ(sentOf(queues::GRIDLINKINITIATE).size(), 1u);
    advance(1);
    EXPECT_EQ(sentOf(queues::GRIDLINKINITIATE).size(), 2u);
}

// Times from the start: established at 0 s, traffic at 50 s, second keep-alive at 60 s, timeout at
// 110 s. The deadline is 60 s after the last sign of life, twice the 30 s the peer announced.
// Without the traffic at 50 s it would already have passed at 60 s.
TEST_F(Links, AnEstablishedLinkIsRoutedAndKeptAliveUntilThePeerFallsSilent) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, true);
    EXPECT_TRUE(hasIncident("Changed state from connecting to established.", 1));
    EXPECT_EQ(routing(), (std::vector<std::pair<int64_t, tql::id_t>>{{kPeer, kLinkA}}));
    // The first keep-alive goes out on the change to established, not one interval later, and it
    // tells the peer our own interval of 60 s.
    ASSERT_EQ(sentOf(queues::GRIDLINKKEEPALIVE).size(), 1u);
    EXPECT_EQ(payloadOf<queues::GRIDLINKKEEPALIVE>(*sentOf(queues::GRIDLINKKEEPALIVE)[0]).interval,
              60);
    // The peer keeps alive every 30 s; traffic also counts once that is known.
    handle(queues::event_of<queues::GRIDLINKKEEPALIVE>(
        0, 0, socketio::GridLinkKeepAlive_Data{kLinkA, 30}));
    advance(50);
    handle(
        queues::event_of<queues::GRIDLINKACTIVITY>(0, 0, socketio::GridLinkInitiate_Data{kLinkA}));
    advance(10);
    EXPECT_EQ(sentOf(queues::GRIDLINKKEEPALIVE).size(), 2u);
    advance(49);
    EXPECT_TRUE(shutdowns().empty());
    advance(1);
    EXPECT_TRUE(hasIncident("Keep-alive timeout", 4));
    EXPECT_EQ(shutdowns(), std::vector<tql::id_t>{kLinkA});
    // The route is withdrawn as part of the timeout, before the front end reports the link down.
    EXPECT_EQ(routing().back(), (std::pair<int64_t, tql::id_t>{-int64_t{kPeer}, kLinkA}));
    // Both timers stopped with the link.
    const std::size_t keepAlives = sentOf(queues::GRIDLINKKEEPALIVE).size();
    handle(queues::event_of<queues::GRIDLINKSTATUSCHANGE>(
        0, 0, socketio::GridLinkStatusChange_Data{kLinkA, router::kDown, false}));
    // This covers 110 s to 168 s. The next keep-alive would have been due at 120 s, so a timer
    // still running would show up in the count.
    advance(58);
    EXPECT_EQ(sentOf(queues::GRIDLINKKEEPALIVE).size(), keepAlives);
}

// The timeout is derived from the interval the peer announces. Until a keep-alive has brought it,
// traffic has no deadline to push back, and the link's own 60 s are not used in its place.
TEST_F(Links, TrafficBeforeThePeersIntervalIsKnownArmsNoTimeout) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, true);
    handle(
        queues::event_of<queues::GRIDLINKACTIVITY>(0, 0, socketio::GridLinkInitiate_Data{kLinkA}));
    advance(3600);
    EXPECT_FALSE(hasIncident("Keep-alive timeout", 4));
}

// The false passed to status() says that the peer does not support keep-alive. The 600 s span ten
// intervals of 60 s, so a notice repeated per interval would be counted more than once.
TEST_F(Links, APeerTooOldForKeepAliveIsToldOnceAndNeverTimedOut) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, false);
    advance(600);
    const auto all = incidents();
    EXPECT_EQ(
        std::count(all.begin(), all.end(), "Peer is too old, NOT sending keep-alive messages"), 1);
    EXPECT_TRUE(hasIncident("Peer is too old, NOT sending keep-alive messages", 2));
    EXPECT_TRUE(sentOf(queues::GRIDLINKKEEPALIVE).empty());
    EXPECT_TRUE(shutdowns().empty());
}

// The second report names the same state but another keep-alive flag. It is dropped as a whole: no
// incident is written, and supports_keepalive keeps the false of the first report.
TEST_F(Links, AReportOfTheStateTheLinkHasChangesNothing) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, false);
    const std::size_t before = incidents().size();
    status(kLinkA, router::kEstablished, true);
    EXPECT_EQ(incidents().size(), before);
    EXPECT_FALSE(r->findLink(kLinkA)->supports_keepalive);
}

// The new configuration only updates the record, so the link is still established right after it.
// The shutdown comes from the link's supervision timer, which runs within the 120 s allowed at
// initiation.
TEST_F(Links, ADeactivatedLinkIsShutAtItsNextSupervision) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, false);
    configure({peerSpec()}, {{kLinkA, "A", kPeer, false}});
    EXPECT_TRUE(hasLog("Link \"A\" updated"));
    EXPECT_EQ(state(), router::kEstablished);
    advance(120);
    EXPECT_TRUE(hasIncident("Up but de-activated. Requesting immediate shutdown...", 1));
    EXPECT_EQ(shutdowns(), std::vector<tql::id_t>{kLinkA});
    // The route goes together with the shutdown request; no down report has been played to the
    // router here.
    EXPECT_EQ(routing().back(), (std::pair<int64_t, tql::id_t>{-int64_t{kPeer}, kLinkA}));
}

// Deleting the link leaves its timer pending. When that timer runs it no longer finds the link,
// asks for the shutdown by id and does not schedule itself again, hence one request even after 600
// s more.
TEST_F(Links, ADeletedLinkIsShutByItsNextSupervision) {
    startWithLink();
    runDue();
    configure({peerSpec()}, {});
    EXPECT_TRUE(hasLog("Link \"A\" deleted"));
    EXPECT_TRUE(shutdowns().empty());
    advance(120);
    EXPECT_TRUE(hasLog("Keep-alive discovered old link. Shutting down."));
    EXPECT_EQ(shutdowns(), std::vector<tql::id_t>{kLinkA});
    advance(600);
    EXPECT_EQ(shutdowns().size(), 1u);
}

TEST_F(Links, APassiveServerInitiatesNothingButKeepsInboundLinks) {
    // Set before the router is built, since start() hands config to its constructor.
    config.passive = true;
    startWithLink();
    advance(600);
    EXPECT_TRUE(sentOf(queues::GRIDLINKINITIATE).empty());
    // A link reported up without having been initiated here stands for one the peer opened.
    status(kLinkA, router::kEstablished, true);
    advance(600);
    EXPECT_EQ(state(), router::kEstablished);
}

// An interval of 0 is treated as one second. Rescheduling at the same instant would keep advance()
// in its loop forever, because the next due time would never pass its target.
TEST_F(Links, AZeroKeepAliveIntervalSupervisesEverySecond) {
    startWithLink({kLinkA, "A", kPeer, true, false, 0});
    advance(10);
    // Ten runs in ten seconds, not an endless loop in the first.
    EXPECT_LE(io::timedCallbackCount(), 3u);
    status(kLinkA, router::kEstablished, true);
    advance(3);
    // One keep-alive on the change to established and one for each of the three seconds.
    EXPECT_EQ(sentOf(queues::GRIDLINKKEEPALIVE).size(), 4u);
}

// Link B is added after the exit event and is never initiated, so the count stays at the one for
// A. Keep-alives on A are due at 0, 60 and 120 s, which makes three.
TEST_F(Links, AfterSysExitSupervisionDoesNothingButKeepAlivesGoOn) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, true);
    handle(queues::event_of<queues::SYS_EXIT>(0, 0), router::kDaemon);
    configure({peerSpec()}, {{kLinkA, "A", kPeer}, {kLinkB, "B", kPeer}});
    advance(120);
    EXPECT_TRUE(sentOf(queues::GRIDLINKINITIATE).size() == 1);
    EXPECT_EQ(sentOf(queues::GRIDLINKKEEPALIVE).size(), 3u);
}

// While both links are up only the first carries the route. When A goes down its route is removed
// before the one over B is added, so the station never has two next hops at once.
TEST_F(Links, TwoLinksToOneStationRouteItOverTheFirstThenTheSecond) {
    start(kLocal, {peerSpec()}, {{kLinkA, "A", kPeer}, {kLinkB, "B", kPeer}});
    runDue();
    status(kLinkA, router::kEstablished, false);
    status(kLinkB, router::kEstablished, false);
    status(kLinkA, router::kDown, false);
    EXPECT_EQ(routing(), (std::vector<std::pair<int64_t, tql::id_t>>{
                             {kPeer, kLinkA}, {-int64_t{kPeer}, kLinkA}, {kPeer, kLinkB}}));
    EXPECT_TRUE(
        hasLog("Sent routing table remove to socketio for GID 00:00:00:02 over link \"A\""));
}

// Both halves end with the single add of the first change to established: neither the rebuilt link
// nor one that was never up adds a command.
TEST_F(Links, ALinkThatWasNeverUpOrRebuiltWhileUpSendsNoRoutes) {
    startWithLink();
    runDue();
    status(kLinkA, router::kEstablished, false);
    // A new local GID rebuilds the link table: the link starts again down.
    localGid = 5;
    configure({peerSpec()}, {{kLinkA, "A", kPeer}});
    status(kLinkA, router::kEstablished, false);
    EXPECT_EQ(routing().size(), 1u);
    // This record is not in the router's tables. It is passed to link_to_down() directly to reach
    // the branch for a link that was never established.
    router::link_t never;
    never.id = kLinkB;
    never.name = "B";
    r->link_to_down(kLinkB, never);
    EXPECT_TRUE(hasLog("Link \"B\" down, but it was never up?!?"));
    EXPECT_EQ(routing().size(), 1u);
}

// A link whose peer is the local station is ignored with a line: no link,
// no initiation, no route to ourselves.
TEST_F(Links, ALinkToTheLocalStationIsIgnored) {
    start(kLocal, {peerSpec()}, {LinkSpec{kLinkA, "Self", kLocal}, LinkSpec{kLinkB, "B", kPeer}});
    EXPECT_TRUE(hasLog("Ignoring grid link Self whose peer is the local station " +
                       tql::gidToString(kLocal)));
    EXPECT_EQ(r->findLink(kLinkA), nullptr);
    EXPECT_NE(r->findLink(kLinkB), nullptr);
    runDue();
    for (const queues::event* e : sentOf(queues::GRIDLINKINITIATE))
        EXPECT_EQ(payloadOf<queues::GRIDLINKINITIATE>(*e).linkconfig, kLinkB);
}

// Station 2 is configured but only station 3 has a link. The router does not route to 2 by way of
// 3: the route set of the link holds only the station at its other end.
TEST_F(Links, AStationWithoutDirectLinkHasNoRoute) {
    start(kLocal, {peerSpec(), peerSpec(3)}, {{kLinkA, "A", 3}});
    runDue();
    status(kLinkA, router::kEstablished, false);
    EXPECT_EQ(routing(), (std::vector<std::pair<int64_t, tql::id_t>>{{3, kLinkA}}));
    EXPECT_TRUE(r->routes().at(kLinkA).count(kPeer) == 0);
}

TEST_F(Links, AStationWithoutSignatureKeyAsksForTheKeyGeneratorEveryTime) {
    // The router is built by hand because start() configures it with the local keys at once, and
    // this test needs the first configuration to lack them.
    r = std::make_unique<router::Router>(env, config);
    for (int n = 1; n <= 2; ++n) {
        auto root = gridRoot(kLocal, nullptr, nullptr, {}, {});
        r->extract_link_conf(root.get());
        const auto spawns = sentOf(queues::REQUEST_SPAWN_PROCESS);
        ASSERT_EQ(spawns.size(), static_cast<std::size_t>(n));
        EXPECT_EQ(payloadOf<queues::REQUEST_SPAWN_PROCESS>(*spawns.back()).value, 11);
        EXPECT_EQ(spawns.back()->dest, router::kDaemon);
    }
    EXPECT_EQ(countLog("Local station had no signature key - starting key generator"), 2);
    // With the keys in place no further request is sent, so the total stays at two.
    configure({}, {});
    EXPECT_EQ(sentOf(queues::REQUEST_SPAWN_PROCESS).size(), 2u);
}

// A station record is matched by its object id as well as its GID. The same object gives an
// update, while the same GID under another object id gives an add and a delete.
TEST_F(Links, ResultsAddKeepReplaceAndDropStations) {
    start(kLocal, {peerSpec()}, {{kLinkA, "A", kPeer}});
    EXPECT_TRUE(hasLog("Station GID 00:00:00:02 added"));
    configure({peerSpec()}, {{kLinkA, "A", kPeer}});
    EXPECT_TRUE(hasLog("Station GID 00:00:00:02 updated"));
    EXPECT_TRUE(sentOf(queues::GRIDCLEARENDPOINTSECRET).empty());
    // The same GID in a new object: a new record, the old one dropped.
    StationSpec renewed = peerSpec();
    renewed.id = tql::id_t{8, 99};
    configure({renewed}, {{kLinkA, "A", kPeer}});
    EXPECT_EQ(countLog("Station GID 00:00:00:02 added"), 2);
    EXPECT_TRUE(hasLog("Station GID 00:00:00:02 deleted."));
    EXPECT_EQ(station().object_id, (tql::id_t{8, 99}));
    // Other keys invalidate the endpoint security.
    renewed.crypt = &peerSignPublic;
    configure({renewed}, {{kLinkA, "A", kPeer}});
    EXPECT_EQ(sentOf(queues::GRIDCLEARENDPOINTSECRET).size(), 1u);
    // No grid configuration: links go, stations stay.
    r->applyResults({});
    EXPECT_TRUE(hasLog("Link \"A\" deleted"));
    EXPECT_TRUE(r->links().empty());
    EXPECT_EQ(r->stations().size(), 1u);
    EXPECT_FALSE(r->configured);
}

// The exit runs in steps, each waiting for the answer to the one before: forget the subscription,
// shut down the grid, then end the process. The answers carry 1 and 2, the first two serials
// FakeEnvironment hands out.
TEST_F(Links, ShutdownForgetsTheSubscriptionThenEndsTheGrid) {
    startWithLink();
    r->setSubscriptionSerial(77);
    handle(queues::event_of<queues::SYS_EXIT>(0, 0), router::kDaemon);
    EXPECT_TRUE(hasLog("Initiating shutdown"));
    ASSERT_EQ(sentOf(queues::TQL_FORGET).size(), 1u);
    EXPECT_EQ(payloadOf<queues::TQL_FORGET>(*sentOf(queues::TQL_FORGET)[0]).req_id_to_forget, 77);
    EXPECT_TRUE(sentOf(queues::GRIDSYSTEMSHUTDOWN).empty());
    handle(queues::event_of<queues::RETURN_TQL_FORGET>(0, 1), router::kDatabase);
    ASSERT_EQ(sentOf(queues::GRIDSYSTEMSHUTDOWN).size(), 1u);
    EXPECT_FALSE(env.shutdownStarted);
    handle(queues::event_of<queues::RETURN_GRIDSYSTEMSHUTDOWN>(0, 2));
    EXPECT_TRUE(env.shutdownStarted);
}

// A select reply is accepted only with the serial of the current subscription, here 5. Serial 6 is
// fatal, a negative status under 5 is logged, and an empty result under 5 is taken as a
// configuration without links.
TEST_F(Links, SelectRepliesOtherEventsAndSubscriptions) {
    startWithLink();
    r->setSubscriptionSerial(5);
    // The first argument fills dest, which on an incoming event names the sender, just as handle()
    // sets it.
    queues::event_of<queues::RETURN_TQL_SELECT> stray(router::kDatabase, 6);
    EXPECT_THROW(
        {
            try {
                r->handleEvent(stray);
            } catch (const error::EFatal& e) {
                EXPECT_EQ(e.message(), "Got unsolicited select reply");
                // The inner block checks the message and throws again, so that EXPECT_THROW can
                // still check the type.
                throw;
            }
        },
        error::EFatal);
    queues::event_of<queues::RETURN_TQL_SELECT> refused(router::kDatabase, 5);
    refused.payload.status = -3;
    // Logged, and the last configuration stays.
    EXPECT_NO_THROW(r->handleEvent(refused));
    EXPECT_TRUE(hasLog("Error in select (-3): keeping the last configuration"));
    queues::event_of<queues::RETURN_TQL_SELECT> empty(router::kDatabase, 5);
    r->handleEvent(empty);
    EXPECT_TRUE(hasLog("Got new subscription update"));
    EXPECT_TRUE(r->links().empty());
    handle(queues::event_of<queues::RETURN_TQL_SELECT_PATCH>(0, 5), router::kDatabase);
    EXPECT_TRUE(hasLog("Got unexpected event RETURN_TQL_SELECT_PATCH"));
    handle(queues::event_of<queues::GRIDLINKSTATUSCHANGE>(
        0, 0, socketio::GridLinkStatusChange_Data{kLinkB, 3, true}));
    EXPECT_TRUE(hasLog("Got link status change for unknown link. Odd..."));
    // The mask is 0 by default, so the debug class is switched on before the subscriptions whose
    // log line is checked below.
    env.mask = router::kStationDebug;
    handle(queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(0, 0), 19);
    // A second subscription from the same queue leaves a single entry.
    handle(queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(0, 0), 19);
    EXPECT_EQ(r->subscribers(), std::set<queues::queue_t>{19});
    EXPECT_TRUE(hasLog("Registered queue gsat for EPSEC notifications"));
}

TEST(TimedCallbacks, EqualDueTimesRunInTheOrderAddedAndCancelledOnesNever) {
    // The timers are shared by the whole process and this test has no fixture to clear them.
    io::clearTimedCallbacks();
    std::string order;
    const utime t(100, 0);
    io::scheduleCallback(t, [&] { order += 'a'; });
    const io::TimerHandle b = io::scheduleCallback(t, [&] { order += 'b'; });
    io::scheduleCallback(t, [&] { order += 'c'; });
    EXPECT_TRUE(io::cancelCallback(b));
    // Cancelling succeeds only while the callback is pending, so the second attempt on the same
    // handle gives false.
    EXPECT_FALSE(io::cancelCallback(b));
    io::runDueCallbacks(t);
    EXPECT_EQ(order, "ac");
    EXPECT_FALSE(io::cancelCallback(1));
}

}  // namespace
}  // namespace routertest
