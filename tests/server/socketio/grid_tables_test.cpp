// The link table with its reports to the router, the router's link
// commands, and the routing table with its dump.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/class_names.h"
#include "protocol/messages_grid.h"
#include "server/socketio/admission.h"
#include "server/socketio/grid_hooks.h"
#include "tests/param_names.h"
#include "tests/server/socketio/grid_harness.h"

namespace {

using gridtest::GridFixture;
using gridtest::lastReportedState;
using gridtest::sent;
using socketio::linkTable;
using socketio::routingTable;
using sockettest::memoryState;

const tql::id_t kLink{7, 42};
const tql::id_t kOtherLink{7, 43};

// A memory state that owns a link state for the link.
BerProtocolState* linkedState(const tql::id_t& link) {
    BerProtocolState* s = memoryState();
    auto own = std::make_unique<link_state>();
    own->connection = s;
    own->state = 2;
    own->link = link;
    s->adoptLink(std::move(own));
    return s;
}

void end(ProtocolState* s) {
    s->abort();
    delete s;
}

class LinkTableTest : public GridFixture {};

TEST_F(LinkTableTest, AnOutboundLinkIsReportedHandshakingAndDownWhenItsConnectionEnds) {
    BerProtocolState* s = linkedState(kLink);
    linkTable().addOutbound(kLink, s);
    EXPECT_EQ(parent.count("Added link to linktable"), 1);
    EXPECT_EQ(lastReportedState(parent, kLink), 2);
    EXPECT_EQ(linkTable().find(kLink), s);

    end(s);
    EXPECT_EQ(linkTable().find(kLink), nullptr);
    EXPECT_EQ(parent.count("Removed link from linktable"), 1);
    const auto changes = sent<queues::GRIDLINKSTATUSCHANGE>(parent);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1]->state, 0);
    EXPECT_FALSE(changes[1]->supports_keep_alive);
    for (const auto& e : parent.events) EXPECT_EQ(e->dest, socketio::kRouterQueue);
}

TEST_F(LinkTableTest, AnIncomingLinkGetsItsLinkStateFromTheTable) {
    BerProtocolState* s = memoryState();
    linkTable().addIncoming(kLink, s);
    EXPECT_EQ(parent.count("Added incoming link to linktable"), 1);
    ASSERT_NE(s->link(), nullptr);
    EXPECT_EQ(s->link()->connection, s);
    EXPECT_EQ(s->link()->state, 2);
    EXPECT_EQ(s->link()->link, kLink);
    end(s);
    EXPECT_EQ(lastReportedState(parent, kLink), 0);
}

TEST_F(LinkTableTest, TheEndOfAConnectionLeavesAnotherConnectionsEntry) {
    BerProtocolState* inbound = memoryState();
    linkTable().addIncoming(kLink, inbound);
    // The outbound connection of the same link gave up: its end changes
    // nothing and reports nothing.
    BerProtocolState* outbound = linkedState(kLink);
    parent.collect();
    const std::size_t before = parent.events.size();
    end(outbound);
    EXPECT_EQ(linkTable().find(kLink), inbound);
    EXPECT_EQ(sent<queues::GRIDLINKSTATUSCHANGE>(parent).size(), before);
    EXPECT_EQ(parent.count("Removed link from linktable"), 0);
}

TEST_F(LinkTableTest, EstablishedReportsKeepAliveFromVersion515) {
    struct Case {
        int32_t version;
        bool keepAlive;
    };
    for (const Case c : {Case{514, false}, Case{515, true}, Case{256, false}}) {
        link_state link;
        link.link = kLink;
        link.state = 2;
        linkTable().established(link, c.version);
        EXPECT_EQ(link.state, 3);
        const auto changes = sent<queues::GRIDLINKSTATUSCHANGE>(parent);
        ASSERT_FALSE(changes.empty());
        EXPECT_EQ(changes.back()->state, 3);
        EXPECT_EQ(changes.back()->supports_keep_alive, c.keepAlive) << c.version;
    }
}

TEST_F(LinkTableTest, CommandsForALinkWithoutConnectionDoNothing) {
    socketio::keepAliveGridLink(queues::event_of<queues::GRIDLINKKEEPALIVE>(
        4, 0, socketio::GridLinkKeepAlive_Data{kLink, 30}));
    socketio::shutdownGridLink(
        queues::event_of<queues::GRIDLINKSHUTDOWN>(4, 0, socketio::GridLinkInitiate_Data{kLink}));
    parent.collect();
    EXPECT_TRUE(parent.events.empty());
    EXPECT_TRUE(parent.logs.empty());
}

TEST_F(LinkTableTest, KeepAliveIsSentOnTheLinkAndShutdownEndsIt) {
    sockettest::Server server;
    sockettest::Peer peer(server.port);
    BerProtocolState* s = server.accept();
    s->setConnectionKind(ConnectionKind::gridLink);
    linkTable().addIncoming(kLink, s);
    socketio::keepAliveGridLink(queues::event_of<queues::GRIDLINKKEEPALIVE>(
        4, 0, socketio::GridLinkKeepAlive_Data{kLink, 30}));
    protocol::GSLKeepAlive expected;
    expected.value = 30;
    const auto bytes = sockettest::encoded(expected);
    sockettest::Loop loop;
    ASSERT_TRUE(loop.runUntil([&] { return peer.receivedCount() >= bytes.size(); }));
    EXPECT_EQ(peer.received, bytes);

    socketio::shutdownGridLink(
        queues::event_of<queues::GRIDLINKSHUTDOWN>(4, 0, socketio::GridLinkInitiate_Data{kLink}));
    EXPECT_TRUE(frontend::connectionList().empty());
    EXPECT_EQ(linkTable().find(kLink), nullptr);
    EXPECT_EQ(lastReportedState(parent, kLink), 0);
}

TEST_F(LinkTableTest, GridShutdownEndsTheLinkConnectionsOnly) {
    BerProtocolState* link = linkedState(kLink);
    link->setConnectionKind(ConnectionKind::gridLink);
    linkTable().addOutbound(kLink, link);
    BerProtocolState* handshaking = memoryState();
    handshaking->setConnectionKind(ConnectionKind::gridLink);
    BerProtocolState* client = memoryState();
    client->setConnectionKind(ConnectionKind::client);
    socketio::abortAllGridLinks();
    ASSERT_EQ(frontend::connectionList().size(), 1u);
    EXPECT_EQ(frontend::connectionList().front(), client);
    EXPECT_TRUE(linkTable().entries().empty());
}

// A GridLinkConfig object as the database returns it.
tql::select_result_list linkObject(const std::string& address, uint32_t port) {
    auto node = std::make_unique<tql::select_result_t>();
    node->class_ = classid::GridLinkConfig;
    node->id = kLink;
    node->properties[3432] = tql::property_string_t::create(3432, address);
    node->properties[508] = tql::property_uint_t::create(508, port);
    tql::select_result_list list;
    list.emplace_back(std::move(node));
    return list;
}

struct InitiationCase {
    const char* label;
    bool known;
    const char* address;
    const char* line;
};

class LinkInitiation : public GridFixture, public ::testing::WithParamInterface<InitiationCase> {};

TEST_P(LinkInitiation, FailsWithItsTextAndReportsTheLinkDown) {
    const InitiationCase& c = GetParam();
    database.answer = [&](const dbms::Tql_Select_Data& select) {
        EXPECT_EQ(select.root_ids, std::vector<tql::id_t>{kLink});
        EXPECT_EQ(select.pattern->class_, classid::GridLinkConfig);
        return c.known ? linkObject(c.address, 1) : tql::select_result_list{};
    };
    socketio::setGridDatabase(database.link());
    socketio::initiateLinkByConfig(16, kLink);
    const auto lines = parent.startingWith("Link initiation");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text.rfind(c.line, 0), 0u) << lines[0].text;
    EXPECT_EQ(lastReportedState(parent, kLink), 0);
    EXPECT_TRUE(frontend::connectionList().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Links, LinkInitiation,
    ::testing::Values(
        InitiationCase{"unknown link", false, "",
                       "Link initiation sys failed: \"Unable to initiate unknown link: "},
        InitiationCase{"lone dot", true, ".",
                       "Link initiation IO failed: \"Invalid IPv4 address: .\""},
        InitiationCase{"bad address", true, "300.1.2.3",
                       "Link initiation IO failed: \"Invalid IPv4 address: 300.1.2.3: "
                       "Invalid argument\""}),
    testnames::ByLabel());

TEST_F(LinkTableTest, InitiationStartsAConnectingLink) {
    sockettest::Server server;
    database.answer = [&](const dbms::Tql_Select_Data&) {
        return linkObject("127.0.0.1", server.port);
    };
    socketio::setGridDatabase(database.link());
    socketio::initiateLinkByConfig(16, kLink);
    EXPECT_EQ(parent.count("Initiating link to 127.0.0.1:" + std::to_string(server.port)), 1);
    ASSERT_EQ(frontend::connectionList().size(), 1u);
    ProtocolState* s = frontend::connectionList().front();
    ASSERT_NE(s->link(), nullptr);
    EXPECT_EQ(s->link()->state, 1);
    EXPECT_EQ(s->link()->link, kLink);
    EXPECT_EQ(s->connectionKind(), ConnectionKind::gridLink);
    EXPECT_EQ(linkTable().find(kLink), nullptr);
}

// ---- the routing table ----

class RoutingTableTest : public GridFixture {};

TEST_F(RoutingTableTest, ASecondEntryForADestinationIsFatal) {
    routingTable().addClusterMember(7, 9);
    try {
        routingTable().addNextHop(7, kLink);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "RT next-hop entry to 00:00:00:07 via 7.42 doubly inserted");
    }
    try {
        routingTable().addClusterMember(7, 10);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "RT cluster member entry to 00:00:00:07 via 10 doubly inserted");
    }
}

struct RemovalCase {
    const char* label;
    std::function<void()> run;
    const char* text;
};

class RoutingRemoval : public GridFixture, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(RoutingRemoval, ThatDoesNotMatchIsFatal) {
    routingTable().addNextHop(1, kLink);
    routingTable().addClusterMember(2, 9);
    try {
        GetParam().run();
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), GetParam().text);
    }
    EXPECT_TRUE(routingTable().isTransmitterTo(1));
    EXPECT_NE(routingTable().route(2), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RoutingRemoval,
    ::testing::Values(RemovalCase{"cluster entry as next hop",
                                  [] { routingTable().removeNextHop(2, kLink); },
                                  "Cannot delete non next-hop entry as next-hop entry"},
                      RemovalCase{"next hop over another link",
                                  [] { routingTable().removeNextHop(1, kOtherLink); },
                                  "Cannot delete next-hop entry to unmatched link"},
                      RemovalCase{"next hop as cluster entry",
                                  [] { routingTable().removeClusterMember(1, 9); },
                                  "Cannot delete non cluster entry as cluster entry"},
                      RemovalCase{"cluster entry via another gateway",
                                  [] { routingTable().removeClusterMember(2, 8); },
                                  "Cannot delete cluster entry to unmatched link"}),
    testnames::ByLabel());

TEST_F(RoutingTableTest, MatchingRemovalsEmptyTheTable) {
    routingTable().addNextHop(1, kLink);
    routingTable().addClusterMember(2, 9);
    routingTable().removeNextHop(1, kLink);
    routingTable().removeClusterMember(2, 9);
    EXPECT_EQ(routingTable().route(1), nullptr);
    EXPECT_EQ(routingTable().route(2), nullptr);
}

TEST_F(RoutingTableTest, OnlyADirectLinkMakesTheStationATransmitter) {
    routingTable().addNextHop(1, kLink);
    routingTable().addClusterMember(2, 9);
    EXPECT_TRUE(routingTable().isTransmitterTo(1));
    EXPECT_FALSE(routingTable().isTransmitterTo(2));
    EXPECT_FALSE(routingTable().isTransmitterTo(3));
}

TEST_F(RoutingTableTest, TheDumpListsEntriesByAscendingGid) {
    routingTable().addNextHop(0x01020304, kLink);
    routingTable().addClusterMember(5, 9);
    parent.collect();
    parent.logs.clear();
    socketio::dumpRoutingTable();
    parent.collect();
    std::vector<std::string> lines;
    for (const auto& l : parent.logs) lines.push_back(l.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"Routing table dump --------------------------",
                                               "00:00:00:05 -> (cluster gw id 9)",
                                               "01:02:03:04 -> (link TQL id 7.42)",
                                               "Routing table end ---------------------------"}));
}

TEST_F(RoutingTableTest, SendingNeedsALinkConnectionAndNoClusterSendExists) {
    routingTable().addNextHop(1, kLink);
    routingTable().addClusterMember(2, 9);
    protocol::GridMessage message;
    EXPECT_EQ(routingTable().route(1)->send(message), 1);
    try {
        routingTable().route(2)->send(message);
        ADD_FAILURE();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Can't do cross-cluster send yet");
    }
}

// ---- broken invariants of the callers ----

struct DeathCase {
    const char* label;
    std::function<void()> run;
    const char* message;
};

class GridAssertions : public ::testing::TestWithParam<DeathCase> {};

TEST_P(GridAssertions, EndTheProcess) {
    EXPECT_DEATH(GetParam().run(), std::string("Assertion failed: ") + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Invariants, GridAssertions,
    ::testing::Values(DeathCase{"double link insertion",
                                [] {
                                    sockettest::FakeParent parent;
                                    BerProtocolState* s = memoryState();
                                    linkTable().addOutbound(kLink, s);
                                    linkTable().addIncoming(kLink, s);
                                },
                                "Double insertion of active link!"},
                      DeathCase{"missing next hop", [] { routingTable().removeNextHop(1, kLink); },
                                "Cannot delete non-existing next-hop routing entry"},
                      DeathCase{"missing cluster member",
                                [] { routingTable().removeClusterMember(1, 9); },
                                "Cannot delete non-existing cluster routing entry"}),
    testnames::ByLabel());

}  // namespace
