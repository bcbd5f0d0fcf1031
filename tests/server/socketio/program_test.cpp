// kelvun-socketio as a program under the test's daemon, with the scheduler
// and the database answered by the test: its start-up, the first messages
// of its peers, the connection limit, the tidy cycle, the sibling events it
// handles itself, and its ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protocol/gui_protocol.h"
#include "protocol/messages_agent.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {
namespace {

protocol::ClientWants wants(int32_t version, protocol::BerValue* authentication) {
    protocol::ClientWants w;
    w.version = version;
    w.authentication.reset(authentication);
    return w;
}

protocol::ClientPrivateKey* agent(const std::string& name, const std::string& domain,
                                  const std::string& id) {
    auto* key = new protocol::ClientPrivateKey;
    key->name = name;
    key->domain = domain;
    key->id = id;
    return key;
}

std::vector<uint8_t> offers(int32_t version) {
    protocol::ServerOffers o;
    o.version = version;
    o.authentication.reset(new protocol::ServerNoAuth);
    return encoded(o);
}

std::vector<uint8_t> nack(const std::string& reason) {
    protocol::NegotiateNack n;
    n.reason = reason;
    return encoded(n);
}

// A debug-logging front end that has finished its start-up.
struct Running : ::testing::Test {
    FrontEndDaemon d;
    void SetUp() override {
        d.config.log_mask = 1;
        ASSERT_TRUE(d.startUp()) << d.errors();
    }
};

TEST(FrontEndProgram, StartsUpInOrderAndReportsItsDependencies) {
    FrontEndDaemon d;
    d.config.log_mask = 1;
    ASSERT_TRUE(d.startUp()) << d.errors();
    const control::Init_Ok_Data& init = d.initOkOf(kFrontEnd);
    std::set<queues::queue_t> depends;
    for (const auto& q : init.depend_on) depends.insert(q.value);
    EXPECT_EQ(depends, (std::set<queues::queue_t>{1, 2, 5, 8}));

    ASSERT_TRUE(d.waitLog("Received 2 properties from dbms"));
    std::vector<std::string> order;
    for (const LogLine& l : d.logs) order.push_back(l.text);
    const std::vector<std::string> expected = {
        "Socket I/O Process is running",
        "Attempt bind on port " + std::to_string(d.config.socketio_bind_port),
        "Subscribing to domain user hierarchy etc.", "Scheduling cleanup jobs",
        "Received 2 properties from dbms"};
    auto at = order.begin();
    for (const std::string& line : expected) {
        at = std::find(at, order.end(), line);
        EXPECT_NE(at, order.end()) << "missing or out of order: " << line;
    }

    // The two subscriptions, then the tidy job 90 s ahead with payload -1.
    const auto selects = d.sentTo(kDbms, queues::TQL_SELECT);
    ASSERT_GE(selects.size(), 2u);
    const auto& hierarchy = FrontEndDaemon::payload<queues::TQL_SELECT>(*selects[0]);
    const auto& grid = FrontEndDaemon::payload<queues::TQL_SELECT>(*selects[1]);
    EXPECT_EQ(hierarchy.root_ids, (queues::id_list{{0, 1}}));
    EXPECT_EQ(hierarchy.flags, 1);
    EXPECT_EQ(hierarchy.min_eval_interval, 0);
    EXPECT_EQ(grid.flags, 1);
    EXPECT_EQ(grid.min_eval_interval, 30);
    EXPECT_NE(d.hierarchySerial, d.gridSerial);
    const auto scheduled = d.sentTo(kScheduler, queues::SCHEDULE_EVENT_RELATIVE);
    ASSERT_EQ(scheduled.size(), 1u);
    const auto& tidy = FrontEndDaemon::payload<queues::SCHEDULE_EVENT_RELATIVE>(*scheduled[0]);
    EXPECT_EQ(tidy.time.sec, 90);
    ASSERT_TRUE(tidy.ev);
    EXPECT_EQ(tidy.ev->type, queues::SOCKETIO_TIDY_CACHES);
    EXPECT_EQ(tidy.ev->dest, kFrontEnd);
    EXPECT_EQ(FrontEndDaemon::payload<queues::SOCKETIO_TIDY_CACHES>(*tidy.ev), -1);
    EXPECT_EQ(d.sentTo(0, queues::SUPPORTS_METRICS).size(), 1u);
}

// One first message and what the front end does with it.
struct FirstMessage {
    const char* label;
    std::vector<uint8_t> bytes;
    // What the peer receives before the end (empty: nothing).
    std::vector<uint8_t> answer;
    // The line the front end logs.
    const char* line;
    // The front end ends the connection (else the peer does, after the
    // answer).
    bool serverCloses;
};

std::vector<FirstMessage> firstMessages() {
    return {
        {"NoAuthMajorOne", encoded(wants(0x0105, new protocol::ClientNoAuth)), offers(256),
         "Offer sent to peer", false},
        {"NoAuthMajorTwo", encoded(wants(0x0203, new protocol::ClientNoAuth)), offers(515),
         "Offer sent to peer", false},
        {"NoAuthMajorThree", encoded(wants(0x0300, new protocol::ClientNoAuth)), offers(0),
         "Offer sent to peer", false},
        // A negative version does not pass the decoder's range (0 to 65535).
        {"NegativeVersion",
         {0x60, 0x80, 0x02, 0x01, 0xFF, 0xA0, 0x80, 0x00, 0x00, 0x00, 0x00},
         {},
         "[127.0.0.1]: I/O error",
         true},
        {"Password", encoded(wants(515, new protocol::ClientPassword)),
         nack("The server does not support password authentication"),
         "Client requested unsupported password authentication", true},
        {"GridLink",
         encoded(wants(515, new protocol::WantsLinkHandshake)),
         {},
         "Grid link initiation wanted by peer",
         true},
        // The test's database knows no node: refused as not configured.
        {"AgentById", encoded(wants(515, agent("host", "Top", "7.42"))),
         nack("Agent with name \"host\" is not configured in domain \"Top\" on Kelvun Server"),
         "Private key wanted by peer", true},
        {"AgentByName", encoded(wants(515, agent("host", "top.SUB", ""))),
         nack("Agent with name \"host\" is not configured in domain \"top.SUB\" on Kelvun "
              "Server"),
         "Private key wanted by peer", true},
        {"AgentOfUnknownDomain", encoded(wants(515, agent("host", "Top.Nowhere", ""))),
         nack("Agent with name \"host\" is not configured in domain \"Top.Nowhere\" on Kelvun "
              "Server"),
         "Private key wanted by peer", true},
        {"CheckinRequest",
         encoded(protocol::CheckinReq()),
         {},
         "Ditching client - protocol error",
         true},
        // A length no message may have: that connection alone goes.
        {"OversizedLength",
         {0x60, 0x84, 0x7F, 0xFF, 0xFF, 0xFF},
         {},
         "[127.0.0.1]: I/O error",
         true},
    };
}

class FirstMessages : public Running, public ::testing::WithParamInterface<FirstMessage> {};

TEST_P(FirstMessages, AreAnsweredOrRefused) {
    const FirstMessage& c = GetParam();
    Client client(d);
    client.send(c.bytes);
    if (!c.answer.empty()) {
        ASSERT_TRUE(client.receive(c.answer.size()));
        EXPECT_EQ(client.received(), c.answer);
    }
    if (!c.serverCloses) client.close();
    ASSERT_TRUE(client.waitClosed());
    EXPECT_EQ(client.received(), c.answer);
    // The peer is named with the owner of its socket.
    std::string line = c.line;
    if (line.rfind("[127.0.0.1]", 0) == 0)
        line.replace(0, 11, "[127.0.0.1, uid " + std::to_string(::geteuid()) + "]");
    EXPECT_TRUE(d.runUntil([&] { return d.hasLogStartingWith(line); })) << line;

    // Another peer is still served.
    Client next(d);
    next.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(next.receive(offers(515).size()));
    EXPECT_EQ(next.received(), offers(515));
}

INSTANTIATE_TEST_SUITE_P(Peers, FirstMessages, ::testing::ValuesIn(firstMessages()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Running, LooksAgentsUpByIdOrByNameWithinTheirDomain) {
    Client byId(d);
    byId.send(encoded(wants(515, agent("host", "Top", "7.42"))));
    ASSERT_TRUE(byId.waitClosed());
    Client byName(d);
    byName.send(encoded(wants(515, agent("host", "top.SUB.", ""))));
    ASSERT_TRUE(byName.waitClosed());
    Client unknown(d);
    unknown.send(encoded(wants(515, agent("host", "Top.Nowhere", ""))));
    ASSERT_TRUE(unknown.waitClosed());

    std::vector<const dbms::Tql_Select_Data*> lookups;
    for (const queues::event* e : d.sentTo(kDbms, queues::TQL_SELECT)) {
        const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(*e);
        if (select.flags == 0) lookups.push_back(&select);
    }
    // By the id, once more by the name when the id is not found, and by
    // the name.
    ASSERT_EQ(lookups.size(), 3u);
    const dbms::Tql_Select_Data& id = *lookups[0];
    EXPECT_EQ(id.root_ids, (queues::id_list{{7, 42}}));
    EXPECT_EQ(id.min_eval_interval, 15);
    EXPECT_EQ(id.pattern->class_, classid::Node);
    EXPECT_EQ(id.pattern->flags, 4);
    EXPECT_EQ(id.pattern->wanted_properties, (std::set<uint32_t>{220, 221, 222, 223, 224}));
    ASSERT_EQ(id.pattern->next.size(), 1u);
    EXPECT_EQ(id.pattern->next[0]->class_, classid::NodeAgentStatus);
    EXPECT_EQ(id.pattern->next[0]->flags, 2);

    EXPECT_EQ(lookups[1]->root_ids, (queues::id_list{{3, 10}}));
    const dbms::Tql_Select_Data& named = *lookups[2];
    EXPECT_EQ(named.root_ids, (queues::id_list{{3, 11}}));
    EXPECT_EQ(named.pattern->class_, classid::Domain);
    ASSERT_EQ(named.pattern->next.size(), 1u);
    const tql::select_node_t& node = *named.pattern->next[0];
    EXPECT_EQ(node.class_, classid::Node);
    EXPECT_EQ(node.flags, 2);
    ASSERT_EQ(node.where.size(), 1u);
    EXPECT_EQ(node.where[0].rel_op, tql::REL_IEQ);
    EXPECT_EQ(node.where[0].prop->name, 51u);
    std::string name;
    node.where[0].prop->getString(name);
    EXPECT_EQ(name, "host");
}

// Another program binds the port held for the front end first (it picked
// the port before it was held): the front end starts again on another
// port, and the failed run leaves nothing behind.
TEST(FrontEndProgram, StartsAgainOnAnotherPortWhenItsPortIsTakenFirst) {
    FrontEndDaemon d;
    const auto taken = static_cast<uint16_t>(d.config.socketio_bind_port);
    io::ListenSocket other(taken, htonl(INADDR_ANY), 1);
    ASSERT_TRUE(d.startUp()) << d.errors();
    const auto port = static_cast<uint16_t>(d.config.socketio_bind_port);
    EXPECT_NE(port, taken);
    EXPECT_FALSE(d.hasLog("Attempt bind on port " + std::to_string(taken)));
    EXPECT_EQ(d.countLog("Attempt bind on port " + std::to_string(port)), 1);
    EXPECT_EQ(d.errors(), "");
    Client client(d);
    client.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(client.receive(offers(515).size()));
    EXPECT_EQ(client.received(), offers(515));
}

TEST(FrontEndProgram, ClosesTheNewcomerAtTheConnectionLimit) {
    FrontEndDaemon d;
    d.config.log_mask = 1;
    d.config.socketio_max_connections = 5;
    ASSERT_TRUE(d.startUp()) << d.errors();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(d));
        clients.back()->send(encoded(wants(515, new protocol::ClientNoAuth)));
        ASSERT_TRUE(clients.back()->receive(offers(515).size()));
        // Negotiated in full and answered a first request: only a third
        // of the places is for peers that have not finished.
        clients.back()->send(encoded(protocol::NegotiateAck()));
        ASSERT_TRUE(d.runUntil([&] {
            return d.countLog("Peer sent wants response") == static_cast<int>(clients.size());
        }));
        clients.back()->send(encoded(protocol::ServerTimeReq()));
        ASSERT_TRUE(clients.back()->receive(offers(515).size() + 1));
        ASSERT_TRUE(clients.back()->seenOpen());
    }
    Client refused(d);
    ASSERT_TRUE(refused.waitClosed());
    EXPECT_TRUE(refused.received().empty());
    EXPECT_TRUE(d.waitLog("socketio_max_connections reached"));

    // The five are still served; once one has gone, a newcomer is taken.
    clients.front()->close();
    ASSERT_TRUE(clients.front()->waitClosed());
    ASSERT_TRUE(
        d.runUntil([&] { return d.hasLogStartingWith("BerProtocolState  isDone is true for"); }));
    Client taken(d);
    taken.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(taken.receive(offers(515).size()));
    EXPECT_EQ(taken.received(), offers(515));
    EXPECT_EQ(d.countLog("socketio_max_connections reached"), 1);

    // Every place held again, one of them by a client that negotiated and
    // keeps silent before its first request: a newcomer takes its place.
    ASSERT_TRUE(taken.seenOpen());
    taken.send(encoded(protocol::NegotiateAck()));
    ASSERT_TRUE(d.runUntil([&] { return d.countLog("Peer sent wants response") == 6; }));
    Client other(d);
    other.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(other.receive(offers(515).size()));
    EXPECT_EQ(other.received(), offers(515));
    EXPECT_TRUE(taken.waitClosed());
    EXPECT_TRUE(clients[1]->seenOpen());
    EXPECT_EQ(d.countLog("socketio_max_connections reached"), 1);
}

// Peers that have not finished negotiating (silent, or between the
// server's offer and their answer) get a third of the places, here three,
// and one address a share of one of them. While places are free an address
// takes more than its share. Once all are held, a newcomer takes the place
// of the one that has waited longest for its peer, whichever address holds
// the most; one whose address holds its share, the place of its own
// address's stalest; a peer that finished leaves its place to the next.
TEST(FrontEndProgram, PeersStillNegotiatingGetAThirdOfThePlaces) {
    FrontEndDaemon d;
    d.config.log_mask = 1;
    d.config.socketio_max_connections = 9;
    ASSERT_TRUE(d.startUp()) << d.errors();
    auto offered = [&](Client& c) {
        c.send(encoded(wants(515, new protocol::ClientNoAuth)));
        return c.receive(offers(515).size()) && c.received() == offers(515);
    };
    Client silent(d, "127.0.0.2");
    Client a1(d, "127.0.0.1");
    ASSERT_TRUE(offered(a1));
    Client a2(d, "127.0.0.1");
    ASSERT_TRUE(offered(a2));

    // The address that holds the most answered last: the silent one goes.
    Client c(d, "127.0.0.3");
    EXPECT_TRUE(offered(c));
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(silent.received().empty());
    ASSERT_TRUE(
        d.waitLog("Closing the oldest connection still negotiating from [127.0.0.2] for a "
                  "newcomer"));
    EXPECT_TRUE(a1.seenOpen());
    EXPECT_TRUE(a2.seenOpen());

    // Past its share, an address takes the place of its own stalest,
    // though another has waited as long.
    Client a3(d, "127.0.0.1");
    EXPECT_TRUE(offered(a3));
    EXPECT_TRUE(a1.waitClosed());
    EXPECT_TRUE(a2.seenOpen());
    EXPECT_TRUE(c.seenOpen());

    // The one that finishes leaves its place to a newcomer, and nobody
    // else's.
    a2.send(encoded(protocol::NegotiateAck()));
    ASSERT_TRUE(d.runUntil([&] { return d.hasLog("Peer sent wants response"); }));
    Client taken(d, "127.0.0.2");
    EXPECT_TRUE(offered(taken));
    EXPECT_TRUE(c.seenOpen());
    EXPECT_TRUE(a3.seenOpen());
    EXPECT_TRUE(a2.seenOpen());

    // All held again: the stalest goes.
    Client again(d, "127.0.0.4");
    EXPECT_TRUE(offered(again));
    EXPECT_TRUE(c.waitClosed());
    EXPECT_TRUE(a3.seenOpen());
    EXPECT_TRUE(taken.seenOpen());
    EXPECT_EQ(d.countLog("socketio_max_connections reached"), 0);
}

// A client that sends metric listings and never reads: it has at most 64
// of them outstanding at any time, its input is not read while its output
// holds more than a megabyte, and once its unread output passes the hard
// bound it is closed with a line. Another client is served afterwards.
TEST(FrontEndProgram, AClientThatDoesNotReadIsBoundedAndClosedPastTheHardBound) {
    FrontEndDaemon d;
    ASSERT_TRUE(d.startUp()) << d.errors();
    // About a megabyte of answer to each listing.
    queues::event_of<queues::RETURN_LIST_METRICS> big(kFrontEnd, 0);
    big.payload.name = "big";
    for (int i = 0; i < 1024; ++i)
        big.payload.metrics.push_back(
            control::Metric{"m" + std::to_string(i), "", std::string(1000, 'd'), 0});
    std::vector<int32_t> held;
    int forwarded = 0, answered = 0;
    bool small = false;
    d.daemonRequest = [&](const queues::event& e) -> std::unique_ptr<queues::event> {
        if (e.type != queues::LIST_METRICS) return nullptr;
        if (small) {
            auto answer = std::make_unique<queues::event_of<queues::RETURN_LIST_METRICS>>(
                kFrontEnd, e.inresponse);
            answer->payload.name = "small";
            return answer;
        }
        ++forwarded;
        EXPECT_LE(forwarded - answered, 64) << "more than 64 outstanding";
        held.push_back(e.inresponse);
        return nullptr;
    };
    Client flood(d);
    flood.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(flood.receive(offers(515).size()));
    std::vector<uint8_t> requests = encoded(protocol::NegotiateAck());
    for (int32_t n = 1; n <= 200; ++n) {
        protocol::Request r;
        r.reqId = n;
        auto* call = new protocol::CallReq;
        call->procedure = 1;
        r.req.reset(call);
        const std::vector<uint8_t> bytes = encoded(r);
        requests.insert(requests.end(), bytes.begin(), bytes.end());
    }
    flood.send(requests);
    ASSERT_TRUE(d.runUntil([&] { return held.size() == 64; }));
    const std::string closing =
        "[127.0.0.1]: Closing the connection: the peer leaves more than 33554432 bytes of "
        "output unread";
    ASSERT_TRUE(d.runUntil([&] {
        for (int32_t serial : held) {
            big.inresponse = serial;
            d.send(big);
            ++answered;
        }
        held.clear();
        return d.hasLog(closing);
    })) << "never closed";
    EXPECT_LT(forwarded, 200);
    EXPECT_TRUE(flood.waitClosed());

    small = true;
    Client other(d);
    other.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(other.receive(offers(515).size()));
    protocol::Request r;
    r.reqId = 9;
    r.req.reset(new protocol::CallReq);
    static_cast<protocol::CallReq*>(r.req.get())->procedure = 1;
    other.send(encoded(protocol::NegotiateAck()));
    other.send(encoded(r));
    ASSERT_TRUE(other.receive(offers(515).size() + 10));
    EXPECT_EQ(d.countLog(closing), 1);
}

// Nothing else happens on the server: no sibling event, no other client.
// A connection that never speaks, and one that stops in the middle of its
// first message, are closed once the idle wait has passed all the same.
TEST(FrontEndProgram, ClosesSilentConnectionsOnAnIdleServer) {
    FrontEndDaemon d;
    d.config.log_mask = 1;
    ASSERT_TRUE(d.startUp()) << d.errors();
    Client silent(d);
    Client halfway(d);
    std::vector<uint8_t> first = encoded(wants(515, new protocol::ClientNoAuth));
    first.resize(first.size() / 2);
    halfway.send(first);
    EXPECT_TRUE(silent.waitClosed());
    EXPECT_TRUE(halfway.waitClosed());
    EXPECT_TRUE(silent.received().empty());
    EXPECT_TRUE(halfway.received().empty());
}

TEST_F(Running, EveryTidyEventSchedulesTheNextWithPayloadZero) {
    for (int32_t payload : {0, 17}) {
        queues::event_of<queues::SOCKETIO_TIDY_CACHES> tidy(0, 0, payload);
        d.send(tidy);
    }
    ASSERT_TRUE(d.runUntil(
        [&] { return d.sentTo(kScheduler, queues::SCHEDULE_EVENT_RELATIVE).size() == 3; }));
    for (const queues::event* e : d.sentTo(kScheduler, queues::SCHEDULE_EVENT_RELATIVE)) {
        const auto& next = FrontEndDaemon::payload<queues::SCHEDULE_EVENT_RELATIVE>(*e);
        EXPECT_EQ(next.time.sec, 90);
        ASSERT_TRUE(next.ev);
        EXPECT_EQ(next.ev->type, queues::SOCKETIO_TIDY_CACHES);
    }
    const auto all = d.sentTo(kScheduler, queues::SCHEDULE_EVENT_RELATIVE);
    for (std::size_t i = 1; i < all.size(); ++i) {
        const auto& ev = *FrontEndDaemon::payload<queues::SCHEDULE_EVENT_RELATIVE>(*all[i]).ev;
        EXPECT_EQ(FrontEndDaemon::payload<queues::SOCKETIO_TIDY_CACHES>(ev), 0);
    }
}

TEST_F(Running, LogsAnEventThatNobodyTakes) {
    queues::event_of<queues::RETURN_TQL_SELECT> stray(0, 9999);
    d.sendAs(kDbms, stray);
    EXPECT_TRUE(d.waitLog("Got unhandled event (id=9999 type=RETURN_TQL_SELECT)!"));
}

TEST_F(Running, KeepsTheGridConfigurationOnlyWhenOneComes) {
    auto root = domainNode({0, 1}, "");
    for (uint32_t i = 1; i <= 2; ++i) {
        auto config = std::make_unique<tql::select_result_t>();
        config->class_ = classid::GridConfig;
        config->id = {51, i};
        root->children.emplace_back(std::move(config));
    }
    queues::event_of<queues::RETURN_TQL_SELECT> two(0, d.gridSerial);
    two.payload.res.emplace_back(std::move(root));
    d.sendAs(kDbms, two);
    EXPECT_TRUE(d.waitLog("Got 2 grid configuration objects. Expected one."));
}

TEST_F(Running, AnswersTheRoutersGridShutdown) {
    queues::event_of<queues::GRIDSYSTEMSHUTDOWN> shutdown(0, 321);
    d.send(shutdown);
    ASSERT_TRUE(
        d.runUntil([&] { return !d.sentTo(0, queues::RETURN_GRIDSYSTEMSHUTDOWN).empty(); }));
    EXPECT_EQ(d.sentTo(0, queues::RETURN_GRIDSYSTEMSHUTDOWN)[0]->inresponse, 321);
    EXPECT_TRUE(d.hasLog("Router requested grid protocol shutdown"));
}

TEST_F(Running, IgnoresAStationMessageForAStationItDoesNotReach) {
    queues::event_of<queues::GRIDSENDMESSAGE> message(0, 0);
    message.payload.dest_gid = 7;
    message.payload.payload = "x";
    d.send(message);
    EXPECT_TRUE(
        d.waitLog("Got cleartext send request to GID 00:00:00:07 but local node is not "
                  "transmitter to that GID. Ignoring request"));
    EXPECT_TRUE(d.waitLog("Routing table end ---------------------------"));
}

TEST_F(Running, ForgetsItsSubscriptionsAndEndsInOrderOnSysExit) {
    queues::event_of<queues::SYS_EXIT> exit(0, 0);
    d.send(exit);
    EXPECT_EQ(d.exitCode(), 0) << d.errors();
    EXPECT_TRUE(d.hasLog("Initiating shutdown"));
    std::vector<int32_t> forgotten;
    for (const queues::event* e : d.sentTo(kDbms, queues::TQL_FORGET))
        forgotten.push_back(FrontEndDaemon::payload<queues::TQL_FORGET>(*e).req_id_to_forget);
    EXPECT_EQ(forgotten, (std::vector<int32_t>{d.hierarchySerial, d.gridSerial}));
}

// Start-ups that end the program.
struct FailedStart {
    const char* label;
    // May leave a listener of its own in the holder.
    std::function<void(FrontEndDaemon&, std::unique_ptr<io::ListenSocket>&)> arrange;
    const char* error;
};

// A first hierarchy that the database refuses (a tree it cannot send) is
// logged, and the front end serves without one until a later one comes.
TEST(FrontEndProgram, ARefusedFirstHierarchyIsLoggedAndTheFrontEndServes) {
    FrontEndDaemon d;
    d.hierarchyStatus = 5;
    ASSERT_TRUE(d.startUp()) << d.errors();
    EXPECT_TRUE(d.runUntil(
        [&] { return d.hasLogStartingWith("Domain hierarchy update failed with status 5"); }));
    Client client(d);
    client.send(encoded(wants(515, new protocol::ClientNoAuth)));
    ASSERT_TRUE(client.receive(offers(515).size()));
    EXPECT_EQ(client.received(), offers(515));
}

// A port another program holds ends the start with the socket's own text,
// and a line before it names the port and the setting that chose it, so
// that the one who started it knows what to change.
TEST(FrontEndProgram, APortInUseIsLoggedWithTheSettingThatChoseIt) {
    FrontEndDaemon d;
    const testsupport::LoopbackPort port;
    d.config.socketio_bind_port = port.port();
    const io::ListenSocket holder(port.port(), INADDR_ANY, 1);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.exitCode(), 1);
    EXPECT_TRUE(d.hasLog("The front end cannot listen on port " + std::to_string(port.port()) +
                         " (socketio_bind_port): Address already in use"))
        << d.errors();
    EXPECT_NE(d.errors().find("Caught: Failed to bind to socket: Address already in use"),
              std::string::npos)
        << d.errors();
}

class FailedStarts : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedStarts, EndWithExitCodeOne) {
    FrontEndDaemon d;
    std::unique_ptr<io::ListenSocket> holder;
    GetParam().arrange(d, holder);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.exitCode(), 1);
    EXPECT_NE(d.errors().find(std::string("Caught: ") + GetParam().error), std::string::npos)
        << d.errors();
}

INSTANTIATE_TEST_SUITE_P(
    Program, FailedStarts,
    ::testing::Values(FailedStart{"TwoHierarchies",
                                  [](FrontEndDaemon& d, auto&) {
                                      d.hierarchy = defaultHierarchy();
                                      d.hierarchy.emplace_back(domainNode({0, 2}, ""));
                                  },
                                  "Select returned 2 results"},
                      FailedStart{"NoHierarchy",
                                  [](FrontEndDaemon& d, auto&) { d.hierarchy.clear(); },
                                  "Select returned 0 results"},
                      FailedStart{"PortInUse",
                                  [](FrontEndDaemon& d, std::unique_ptr<io::ListenSocket>& holder) {
                                      // A port of the test's own, which the harness then
                                      // leaves as it is.
                                      const testsupport::LoopbackPort port;
                                      d.config.socketio_bind_port = port.port();
                                      holder = std::make_unique<io::ListenSocket>(port.port(),
                                                                                  INADDR_ANY, 1);
                                  },
                                  "Failed to bind to socket"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sockettest
