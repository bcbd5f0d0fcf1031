// The wants negotiation inside the process: the versions offered and
// refused, and the agent path's guards and lookups (what goes to the
// database and what the state then waits for). The peer's side over a
// socket is in the program's tests.
#include "server/socketio/negotiation.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "common/class_names.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "tests/server/socketio/harness.h"
#include "tql/frontend_tables.h"

namespace socketio {
namespace {

struct Version {
    int32_t peer;
    int32_t offered;  // -1 refused
};

class Versions : public ::testing::TestWithParam<Version> {};

TEST_P(Versions, AreOfferedByTheirMajorNumber) {
    EXPECT_EQ(offeredVersion(GetParam().peer), GetParam().offered);
}

INSTANTIATE_TEST_SUITE_P(Negotiation, Versions,
                         ::testing::Values(Version{0x0105, 256}, Version{256, 256},
                                           Version{0x01FF, 256}, Version{0x0203, 515},
                                           Version{0x02FF, 515}, Version{512, 515},
                                           Version{0x0300, 0}, Version{0x0001, 0}, Version{0, 0},
                                           Version{-1, 0},
                                           Version{static_cast<int32_t>(0xFFFF0105), -1},
                                           Version{static_cast<int32_t>(0xFFFF02FF), -1}),
                         [](const auto& info) {
                             return "Peer" + std::to_string(static_cast<uint32_t>(info.param.peer));
                         });

protocol::ClientWants agentWants(const std::string& domain, const std::string& id) {
    auto* key = new protocol::ClientPrivateKey;
    key->name = "host";
    key->domain = domain;
    key->id = id;
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(key);
    return wants;
}

// One state over memory with the parent queue in memory, a hierarchy of
// Top (3.10) > Sub (3.11), and a configuration of 300 connections.
struct Wants : ::testing::Test {
    sockettest::FakeParent parent;
    sockettest::Settings settings;
    BerProtocolState* state = nullptr;

    void SetUp() override {
        configuration().socketio_max_connections = 300;
        configuration().socketio_max_inflight = 10;
        frontend::inflightResults = 0;
        auto root = sockettest::domainNode({0, 1}, "");
        auto top = sockettest::domainNode({3, 10}, "Top");
        top->children.emplace_back(sockettest::domainNode({3, 11}, "Sub"));
        root->children.emplace_back(std::move(top));
        rebuildHierarchy(*root);
        state = sockettest::memoryState();
    }
    void TearDown() override {
        sockettest::endAllStates();
        frontend::inflightResults = 0;
        hierarchyRoot() = HierarchyNode{};
    }
    int offer(protocol::BerValue&& message) { return negot_got_wants(*state, message); }
    std::vector<const dbms::Tql_Select_Data*> selects() {
        parent.collect();
        std::vector<const dbms::Tql_Select_Data*> out;
        for (const auto& e : parent.events)
            if (e->type == queues::TQL_SELECT && e->dest == 2)
                out.push_back(
                    &static_cast<const queues::event_of<queues::TQL_SELECT>&>(*e).payload);
        return out;
    }
};

TEST_F(Wants, RefuseANegativeVersionOfAKnownMajorAsTooOld) {
    protocol::ClientWants wants;
    wants.version = static_cast<int32_t>(0xFFFF0105);
    wants.authentication.reset(new protocol::ClientNoAuth);
    EXPECT_EQ(offer(std::move(wants)), BerProtocolState::FINISH);
    EXPECT_TRUE(state->outputPending());
    EXPECT_EQ(parent.count("Client protocol version is to old", 0), 1);
}

TEST_F(Wants, OfAClientLeaveItWaitingForItsPeer) {
    protocol::ClientWants wants;
    wants.version = 256;
    wants.authentication.reset(new protocol::ClientNoAuth);
    EXPECT_EQ(offer(std::move(wants)), BerProtocolState::GO_ON);
    EXPECT_EQ(state->connectionKind(), ConnectionKind::client);
    EXPECT_EQ(state->waitKind(), WaitKind::peerWait);
    EXPECT_TRUE(state->endOfStreamExpected());
    EXPECT_TRUE(state->legacyVersion);
    EXPECT_EQ(state->inputHandler(), &negot_got_wants_responst);
    EXPECT_TRUE(state->outputPending());
}

TEST_F(Wants, OfAnAgentAreRefusedAboveTheHighWaterMark) {
    configuration().socketio_max_connections = 5;
    for (int i = 0; i < 4; ++i) sockettest::memoryState();
    EXPECT_EQ(offer(agentWants("Top", "7.42")), BerProtocolState::ABORT);
    EXPECT_EQ(parent.count("Ditching agent because high-water limit is reached", 0), 1);
    EXPECT_TRUE(selects().empty());
}

TEST_F(Wants, OfAnAgentAreRefusedWhileTooManyResultsAreInFlight) {
    frontend::inflightResults = 10001;
    EXPECT_EQ(offer(agentWants("Top", "7.42")), BerProtocolState::ABORT);
    EXPECT_EQ(parent.count("Ditching agent from [memory] to prevent check-in storm", 0), 1);
    frontend::inflightResults = 10000;
    EXPECT_EQ(offer(agentWants("Top", "7.42")), BerProtocolState::GO_ON);
}

TEST_F(Wants, OfAnAgentWithAnIdLookTheNodeUp) {
    EXPECT_EQ(offer(agentWants("Top", "7.42")), BerProtocolState::GO_ON);
    ASSERT_EQ(selects().size(), 1u);
    EXPECT_EQ(selects()[0]->root_ids, (queues::id_list{{7, 42}}));
    EXPECT_EQ(state->parentHandler(), &negot_wants_got_master);
    EXPECT_EQ(state->connectionKind(), ConnectionKind::agent);
    EXPECT_EQ(state->authKind, 1);
    EXPECT_EQ(state->agentNodeName, "host");
    EXPECT_EQ(state->nodeId, (tql::id_t{7, 42}));
    // The idle rule still runs while the database is asked.
    EXPECT_EQ(state->waitKind(), WaitKind::idle);
    auto* helper = dynamic_cast<negot_wants_helper_t*>(state->argument());
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->offers.version, 515);
    EXPECT_EQ(helper->nodeId, (tql::id_t{7, 42}));
    EXPECT_EQ(helper->wants.domain, "Top");
    EXPECT_EQ(frontend::parentBlocks().size(), 1u);
}

TEST_F(Wants, OfAnAgentWithoutIdLookItUpByNameWithinItsDomain) {
    EXPECT_EQ(offer(agentWants("top.sub", "")), BerProtocolState::GO_ON);
    ASSERT_EQ(selects().size(), 1u);
    EXPECT_EQ(selects()[0]->root_ids, (queues::id_list{{3, 11}}));
    EXPECT_EQ(state->parentHandler(), &negot_wants_got_agentid);
}

TEST_F(Wants, OfAnAgentOfAnUnknownDomainAreNotLookedUp) {
    offer(agentWants("Top.Nowhere", ""));
    EXPECT_TRUE(selects().empty());
    EXPECT_EQ(state->argument(), nullptr);
    EXPECT_TRUE(frontend::parentBlocks().empty());
}

TEST_F(Wants, ThatAreNoWantsEndTheConnection) {
    EXPECT_EQ(offer(protocol::NegotiateAck()), BerProtocolState::ABORT);
    EXPECT_EQ(parent.count("Ditching client - protocol error", 0), 1);
}

// The key material of the node and of its agent status is secret: the
// database sends it only to a select that names it, so both steps name it.
TEST(AgentLookup, NamesTheKeyMaterialOfTheNodeAndItsAgentStatus) {
    const dbms::Tql_Select_Data select = agentSelectById({7, 42});
    EXPECT_EQ(select.root_ids, (queues::id_list{{7, 42}}));
    const tql::select_node_t& node = *select.pattern;
    const std::set<uint32_t> keys = {220, 221, 222, 223, 224};
    EXPECT_EQ(node.class_, classid::Node);
    EXPECT_EQ(node.wanted_properties, keys);
    ASSERT_EQ(node.next.size(), 1u);
    const tql::select_node_t& status = *node.next[0];
    EXPECT_EQ(status.class_, classid::NodeAgentStatus);
    EXPECT_EQ(status.flags, 2);
    EXPECT_EQ(status.wanted_properties, keys);
}

}  // namespace
}  // namespace socketio
