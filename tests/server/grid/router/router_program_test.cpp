// kelvun-router as a program under a daemon of the test's own: its start-up
// and orderly end, and two routers that negotiate endpoint security through
// the test, which plays both stations' kelvun-socketio.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/grid_protocol.h"
#include "tests/server/grid/router/router_daemon.h"
#include "tests/server/grid/router/router_fixture.h"
#include "tests/server/grid/router/test_keys.h"

namespace routertest {
namespace {

template <queues::event_t Type>
const typename queues::message<Type>::data& payload(const queues::event& e) {
    return static_cast<const queues::event_of<Type>&>(e).payload;
}

TEST(RouterProgram, StartsUpSubscribesWithTheSecretKeysNamedAndEndsInOrder) {
    RouterDaemon d;
    d.gridConfiguration = [] {
        tql::select_result_list list;
        list.emplace_back(gridRoot(1, &fixedKey(512, 10), &fixedKey(512, 11), {}, {}));
        return list;
    };
    ASSERT_TRUE(d.startUp()) << d.errors();
    EXPECT_TRUE(d.hasLog("Grid routing process is alive"));
    const auto& depends = d.initOkOf(kRouterQueue).depend_on;
    EXPECT_EQ(depends, (std::set<queues::queue_value>{{2}, {4}}));
    ASSERT_TRUE(
        d.runUntil([&] { return !d.sentTo(kSkioQueue, queues::RPC_HANDLERREGISTER).empty(); }));
    EXPECT_EQ(
        payload<queues::RPC_HANDLERREGISTER>(*d.sentTo(kSkioQueue, queues::RPC_HANDLERREGISTER)[0])
            .function,
        9);
    // The root domain, its GridConfig with the private exponents named, and
    // every child of it.
    const auto& select = payload<queues::TQL_SELECT>(*d.subscription);
    EXPECT_EQ(select.root_ids, (std::vector<tql::id_t>{tql::id_t{0, 1}}));
    EXPECT_EQ(select.flags, 1);
    EXPECT_EQ(select.min_eval_interval, 15);
    const tql::select_node_t& root = *select.pattern;
    EXPECT_EQ(root.class_, classid::Domain);
    ASSERT_EQ(root.next.size(), 1u);
    const tql::select_node_t& grid = *root.next[0];
    EXPECT_EQ(grid.class_, classid::GridConfig);
    EXPECT_EQ(grid.flags, 6);
    for (uint32_t p : {3400u, 3410u, 3411u, 3412u, 3415u, 3416u, 3417u})
        EXPECT_EQ(grid.wanted_properties.count(p), 1u) << p;
    ASSERT_EQ(grid.next.size(), 1u);
    EXPECT_EQ(grid.next[0]->class_, classid::Dot);
    EXPECT_EQ(grid.next[0]->flags, 2);

    queues::event_of<queues::SYS_EXIT> exit(0, 0);
    d.send(exit);
    ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(kDbmsQueue, queues::TQL_FORGET).empty(); }));
    EXPECT_EQ(
        payload<queues::TQL_FORGET>(*d.sentTo(kDbmsQueue, queues::TQL_FORGET)[0]).req_id_to_forget,
        d.subscriptionSerial);
    ASSERT_TRUE(
        d.runUntil([&] { return !d.sentTo(kSkioQueue, queues::GRIDSYSTEMSHUTDOWN).empty(); }));
    const queues::event& shutdown = *d.sentTo(kSkioQueue, queues::GRIDSYSTEMSHUTDOWN)[0];
    d.sendAs(kSkioQueue,
             queues::event_of<queues::RETURN_GRIDSYSTEMSHUTDOWN>(0, shutdown.inresponse));
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
    EXPECT_TRUE(d.hasLog("Initiating shutdown"));
}

TEST(RouterProgram, AStationWithoutKeysAsksTheDaemonForTheKeyGenerator) {
    RouterDaemon d;
    d.gridConfiguration = [] {
        tql::select_result_list list;
        list.emplace_back(gridRoot(1, nullptr, nullptr, {}, {}));
        return list;
    };
    ASSERT_TRUE(d.startUp()) << d.errors();
    ASSERT_TRUE(d.runUntil([&] { return !d.sentTo(0, queues::REQUEST_SPAWN_PROCESS).empty(); }));
    EXPECT_EQ(payload<queues::REQUEST_SPAWN_PROCESS>(*d.sentTo(0, queues::REQUEST_SPAWN_PROCESS)[0])
                  .value,
              11);
    EXPECT_TRUE(d.hasLog("Local station had no signature key - starting key generator"));
}

// A negotiation packet longer than any negotiation message is refused
// before it is deciphered; one of a proper length is deciphered (and, being
// noise, discarded as not understood). The router goes on serving.
TEST(RouterProgram, RefusesAnOverlongNegotiationPacketBeforeDecipheringIt) {
    RouterDaemon d;
    static const security::RsaKey peerSign = publicKey(fixedKey(512, 20));
    static const security::RsaKey peerCrypt = publicKey(fixedKey(512, 21));
    d.gridConfiguration = [] {
        tql::select_result_list list;
        list.emplace_back(gridRoot(1, &fixedKey(512, 10), &fixedKey(512, 11),
                                   {StationSpec{tql::id_t{8, 2}, 2, &peerSign, &peerCrypt}}, {}));
        return list;
    };
    ASSERT_TRUE(d.startUp()) << d.errors();
    // 512-bit keys: blocks of 64 octets, 63 of cleartext; the longest
    // message fills 37 blocks.
    const std::size_t longest = 37 * 64;
    for (std::size_t size : {std::size_t{65536}, longest + 64}) {
        d.sendAs(kSkioQueue, queues::event_of<queues::GRIDNSINCOMING>(
                                 0, 0, skiogrid::GridNSIncoming_Data{std::string(size, '\x55'), 2}));
        EXPECT_TRUE(d.waitLog("Discarding secret negotiation packet of " + std::to_string(size) +
                              " bytes from 00:00:00:02: longer than " + std::to_string(longest)))
            << size;
    }
    d.sendAs(kSkioQueue, queues::event_of<queues::GRIDNSINCOMING>(
                             0, 0, skiogrid::GridNSIncoming_Data{std::string(longest, '\x55'), 2}));
    ASSERT_TRUE(d.runUntil([&] {
        for (const std::string& line : d.logs)
            if (line.rfind("Message not understood", 0) == 0 || line.rfind("Failed parsing", 0) == 0 ||
                line.rfind("Caught: ", 0) == 0)
                return true;
        return false;
    }));
    EXPECT_FALSE(d.hasLog("Discarding secret negotiation packet of " + std::to_string(longest) +
                          " bytes from 00:00:00:02: longer than " + std::to_string(longest)));
}

// Two stations, A (GID 1, which initiates the link and the negotiation) and
// B (GID 2), each a real router under its own daemon; the test carries what
// one router hands its kelvun-socketio over to the other's.
class TwoRouters : public ::testing::Test {
  protected:
    struct Side {
        RouterDaemon daemon;
        uint32_t gid;
        uint32_t peer;
        const security::RsaKey* sign;
        const security::RsaKey* crypt;
        // The peer's keys as this station's configuration holds them.
        security::RsaKey peerSign, peerCrypt;
        tql::id_t stationId;
        bool mayInitiate;
        std::size_t carried[4] = {};  // per kind of relayed message
        // The calls this side serves, by the serial given to its router,
        // with the caller's serial.
        std::map<int32_t, int32_t> serving;
    };

    void SetUp() override {
        a.gid = 1;
        a.peer = 2;
        a.sign = &fixedKey(512, 10);
        a.crypt = &fixedKey(512, 11);
        b.gid = 2;
        b.peer = 1;
        b.sign = &fixedKey(512, 20);
        b.crypt = &fixedKey(512, 21);
        a.peerSign = publicKey(*b.sign);
        a.peerCrypt = publicKey(*b.crypt);
        b.peerSign = publicKey(*a.sign);
        b.peerCrypt = publicKey(*a.crypt);
        a.stationId = tql::id_t{8, 2};
        b.stationId = tql::id_t{8, 1};
        a.mayInitiate = true;
        b.mayInitiate = false;
        for (Side* s : {&a, &b}) {
            s->daemon.gridConfiguration = [s] {
                tql::select_result_list list;
                list.emplace_back(gridRoot(
                    s->gid, s->sign, s->crypt,
                    {StationSpec{s->stationId, s->peer, &s->peerSign, &s->peerCrypt}},
                    {LinkSpec{tql::id_t{9, 1}, "link", s->peer, true, s->mayInitiate, 60}}));
                return list;
            };
            s->daemon.stationObject = [s](const tql::id_t& id) {
                auto o = std::make_unique<tql::select_result_t>();
                o->class_ = classid::GridStationConfig;
                o->id = id;
                return o;
            };
            ASSERT_TRUE(s->daemon.startUp()) << s->daemon.errors();
            // Two subscribers, told in ascending queue order.
            s->daemon.sendAs(kSkioQueue, queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(0, 0));
            s->daemon.sendAs(kDbmsQueue, queues::event_of<queues::SUBSCRIBEEPSECCHANGE>(0, 0));
        }
    }

    // What one side's router handed kelvun-socketio, carried to the other.
    void carry(Side& from, Side& to) {
        RouterDaemon& d = from.daemon;
        const auto clear = d.sentTo(kSkioQueue, queues::GRIDCLEARTEXTSEND);
        for (; from.carried[0] < clear.size(); ++from.carried[0]) {
            const auto& p = payload<queues::GRIDCLEARTEXTSEND>(*clear[from.carried[0]]);
            to.daemon.sendAs(kSkioQueue,
                             queues::event_of<queues::GRIDNSINCOMING>(
                                 0, 0, skiogrid::GridNSIncoming_Data{p.payload, from.gid}));
        }
        const auto secured = d.sentTo(kSkioQueue, queues::GRIDSENDMESSAGE);
        for (; from.carried[1] < secured.size(); ++from.carried[1]) {
            const auto& p = payload<queues::GRIDSENDMESSAGE>(*secured[from.carried[1]]);
            to.daemon.sendAs(kSkioQueue,
                             queues::event_of<queues::GRIDRECEIVEDMESSAGE>(
                                 0, 0, skiogrid::GridReceivedMessage_Data{from.gid, p.payload}));
        }
        // A call goes to the other router as a procedure call; its reply
        // comes back as the call's reply.
        const auto calls = d.sentTo(kSkioQueue, queues::RPC_CLIENTCALLREQUEST);
        for (; from.carried[2] < calls.size(); ++from.carried[2]) {
            const queues::event& call = *calls[from.carried[2]];
            const auto& p = payload<queues::RPC_CLIENTCALLREQUEST>(call);
            const int32_t serial = ++nextCall;
            to.serving[serial] = call.inresponse;
            to.daemon.sendAs(kSkioQueue,
                             queues::event_of<queues::RPC_PROCEDURECALL>(
                                 0, serial,
                                 socketio::RPC_ProcedureCall_Data{
                                     static_cast<uint16_t>(p.function_number), from.gid, p.args}));
        }
        const auto replies = d.sentTo(kSkioQueue, queues::RPC_PROCEDURECALLREPLY);
        for (; from.carried[3] < replies.size(); ++from.carried[3]) {
            const queues::event& reply = *replies[from.carried[3]];
            to.daemon.sendAs(kSkioQueue, queues::event_of<queues::RPC_CLIENTCALLREPLY>(
                                             0, from.serving.at(reply.inresponse),
                                             payload<queues::RPC_PROCEDURECALLREPLY>(reply)));
        }
    }
    // Turns both daemons and carries until the condition holds.
    bool bothUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            carry(a, b);
            carry(b, a);
            a.daemon.turn();
            b.daemon.turn();
        }
        return true;
    }
    // The link comes up at both ends: A's router initiates, the test
    // reports the handshake done to both.
    void link() {
        ASSERT_TRUE(a.daemon.runUntil(
            [&] { return !a.daemon.sentTo(kSkioQueue, queues::GRIDLINKINITIATE).empty(); }));
        for (Side* s : {&a, &b})
            s->daemon.sendAs(
                kSkioQueue,
                queues::event_of<queues::GRIDLINKSTATUSCHANGE>(
                    0, 0, socketio::GridLinkStatusChange_Data{tql::id_t{9, 1}, 3, true}));
    }
    static std::vector<router::EpsecChangeNotification_Data> notified(const Side& s,
                                                                      queues::queue_t queue) {
        std::vector<router::EpsecChangeNotification_Data> out;
        for (const queues::event* e : s.daemon.sentTo(queue, queues::EPSECCHANGENOTIFICATION))
            out.push_back(payload<queues::EPSECCHANGENOTIFICATION>(*e));
        return out;
    }
    // Told through both subscribers' relays, and the incident written (it
    // follows the notifications).
    // The answer to GET_METRIC for the row's ping_time: its count, or -1
    // with the error text.
    int64_t pingCount(Side& s, const std::string& row, std::string* error = nullptr) {
        const int32_t serial = ++nextCall;
        queues::event_of<queues::GET_METRIC> get(
            0, serial, control::Get_Metric_Data{{"stations", row, "ping_time"}});
        s.daemon.send(get);
        const queues::event* answer = nullptr;
        bothUntil([&] {
            for (const auto& [to, e] : s.daemon.sent)
                if (to == 0 && e->inresponse == serial) answer = e.get();
            return answer != nullptr;
        });
        if (answer == nullptr) return -2;
        if (answer->type == queues::RETURN_METRIC_TIMING)
            return static_cast<int64_t>(payload<queues::RETURN_METRIC_TIMING>(*answer).n);
        if (error != nullptr && answer->type == queues::RETURN_METRIC_ERROR)
            *error = payload<queues::RETURN_METRIC_ERROR>(*answer);
        return -1;
    }
    static bool confirmed(const Side& s) {
        return !notified(s, kSkioQueue).empty() &&
               s.daemon.hasIncident("Endpoint security confirmed");
    }

    Side a;
    Side b;
    int32_t nextCall = 1000;
};

TEST_F(TwoRouters, ConfirmEndpointSecurityAndTellTheirSubscribers) {
    link();
    ASSERT_TRUE(bothUntil([&] {
        return confirmed(a) && confirmed(b) &&
               !a.daemon.sentTo(kDbmsQueue, queues::TQL_UPDATE).empty() &&
               !b.daemon.sentTo(kDbmsQueue, queues::TQL_UPDATE).empty();
    })) << a.daemon.errors()
        << b.daemon.errors();
    for (Side* s : {&a, &b}) {
        RouterDaemon& d = s->daemon;
        EXPECT_TRUE(d.hasIncident("Endpoint security confirmed"));
        // Both subscribers (their order is the unit tests': the two relays
        // keep none between them).
        ASSERT_EQ(notified(*s, kDbmsQueue).size(), 1u);
        const auto n = notified(*s, kSkioQueue);
        ASSERT_EQ(n.size(), 1u);
        EXPECT_TRUE(n[0].confirmed);
        EXPECT_EQ(n[0].gid, s->peer);
        EXPECT_EQ(n[0].major, 3u);
        EXPECT_EQ(n[0].buildno, 5153u);
        // Routed to the peer, and both set the same secret.
        EXPECT_FALSE(d.sentTo(kSkioQueue, queues::ROUTINGTABLEADD_NHL).empty());
        ASSERT_EQ(d.sentTo(kSkioQueue, queues::GRIDSETENDPOINTSECRET).size(), 1u);
        // The station object learnt the peer's name and version.
        const auto updates = d.sentTo(kDbmsQueue, queues::TQL_UPDATE);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(payload<queues::TQL_UPDATE>(*updates[0]).id, s->stationId);
    }
    const auto& secretA = payload<queues::GRIDSETENDPOINTSECRET>(
        *a.daemon.sentTo(kSkioQueue, queues::GRIDSETENDPOINTSECRET)[0]);
    const auto& secretB = payload<queues::GRIDSETENDPOINTSECRET>(
        *b.daemon.sentTo(kSkioQueue, queues::GRIDSETENDPOINTSECRET)[0]);
    EXPECT_EQ(secretA.shared_secret.key, secretB.shared_secret.key);
    EXPECT_EQ(secretA.peer_gid, 2u);
    EXPECT_EQ(secretB.peer_gid, 1u);
    // The secret itself is never logged.
    for (Side* s : {&a, &b})
        for (const std::string& l : s->daemon.logs)
            EXPECT_EQ(l.find(secretA.shared_secret.key.toString()), std::string::npos) << l;

    // Pings go both ways once secured.
    ASSERT_TRUE(bothUntil([&] {
        return !a.daemon.sentTo(kSkioQueue, queues::GRIDSENDMESSAGE).empty() &&
               !b.daemon.sentTo(kSkioQueue, queues::GRIDSENDMESSAGE).empty() && a.carried[1] > 1 &&
               b.carried[1] > 1;
    }));
}

TEST_F(TwoRouters, AWrongPublicKeyAfterTheLinkIsUpNeverConfirms) {
    link();
    ASSERT_TRUE(bothUntil([&] { return confirmed(a) && confirmed(b); }));
    // B now holds another signature key for A, and A re-creates its record
    // of B (a new object), so that A negotiates afresh.
    b.peerSign = publicKey(fixedKey(1024, 30));
    b.daemon.publish();
    a.stationId = tql::id_t{8, 12};
    a.daemon.publish();
    ASSERT_TRUE(bothUntil([&] {
        return b.daemon.hasIncident("EPSEC offer has invalid signature!");
    })) << b.daemon.errors();
    EXPECT_TRUE(b.daemon.hasIncident("Endpoint security lost"));
    const auto n = notified(b, kSkioQueue);
    ASSERT_EQ(n.size(), 2u);
    EXPECT_FALSE(n[1].confirmed);
    // A's offer keeps coming and keeps being refused; nothing confirms.
    const auto before = b.daemon.incidents();
    const auto refusals =
        std::count(before.begin(), before.end(), "EPSEC offer has invalid signature!");
    ASSERT_TRUE(bothUntil([&] {
        const auto i = b.daemon.incidents();
        return std::count(i.begin(), i.end(), "EPSEC offer has invalid signature!") > refusals;
    }));
    EXPECT_EQ(notified(b, kSkioQueue).size(), 2u);
    EXPECT_EQ(b.daemon.sentTo(kSkioQueue, queues::GRIDSETENDPOINTSECRET).size(), 1u);
}

}  // namespace
}  // namespace routertest
