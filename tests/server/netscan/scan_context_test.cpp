#include "server/netscan/scan_context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "fake_dbms.h"
#include "io/socket.h"

namespace netscan {
namespace {

const uint32_t kAddress = htonl(0x0A000007);

tql::select_result_t nodeNamed(tql::id_t id, const char* name) {
    tql::select_result_t n;
    n.class_ = 4;
    n.id = id;
    n.properties[51] = tql::property_string_t::create(51, name);
    return n;
}

tql::select_result_t domainWith(std::vector<tql::select_result_t> nodes) {
    tql::select_result_t d;
    d.class_ = 3;
    d.id = tql::id_t{3, 5};
    for (auto& n : nodes) d.children.emplace_back(std::make_unique<tql::select_result_t>(n));
    return d;
}

struct ContextFixture : ::testing::Test {
    netscan_test::FakeDbms db;
    ScanSelector selector;
    int lookups = 0;
    bool named = true;
    std::unique_ptr<ScanContext> context;

    void make(std::vector<tql::select_result_t> domainNodes = {}) {
        db.reply({domainWith(std::move(domainNodes))});
        resolve_fn resolve = [](const std::string& name) -> uint32_t {
            if (name == "known") return htonl(0x0A000002);
            if (name == "twin") return htonl(0x0A000002);
            throw io::EResolv("Error resolving " + name + ": none");
        };
        reverse_fn reverse = [this](uint32_t) -> std::string {
            ++lookups;
            if (!named) throw io::EResolv("Error resolving: no name");
            return "seven.example";
        };
        context =
            std::make_unique<ScanContext>(tql::id_t{3, 5}, selector, db.link, resolve, reverse);
    }
};

TEST_F(ContextFixture, DomainNodesAreKnownByTheirFirstAddress) {
    make({nodeNamed({4, 1}, "known"), nodeNamed({4, 2}, "twin"), nodeNamed({4, 3}, "nowhere")});
    EXPECT_EQ(context->nodeFor(htonl(0x0A000002), false), (tql::id_t{4, 1}));
    EXPECT_EQ(context->nodeToAddress.size(), 2u);
    // Unknown without creation: nothing happens.
    EXPECT_TRUE(context->nodeFor(kAddress, false).empty());
    EXPECT_TRUE(db.creates.empty());
}

TEST_F(ContextFixture, NewNodeTakesTheRecordKeptUnderItsAddress) {
    make();
    context->community = "public";
    context->targetRecord(kAddress, {}).finished = 2;
    tql::id_t node = context->nodeFor(kAddress, true);
    ASSERT_EQ(node, (tql::id_t{4, 1000}));
    EXPECT_EQ(context->nodeFor(kAddress, true), node);  // no second creation
    ASSERT_EQ(db.creates.size(), 1u);
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(context->addressRecords.empty());
    EXPECT_EQ(context->nodeRecords[node].finished, 2u);
    std::vector<std::string> strings = {"a", "b"};
    context->recordService(strings, node, 80);
    context->recordService(strings, node, 80);
    EXPECT_EQ(context->nodeRecords[node].services[80].size(), 2u);
    EXPECT_EQ(context->nodeRecords[node].responses, 2u);
    const auto& props = db.creates[0].properties;
    ASSERT_EQ(props.size(), 4u);
    EXPECT_EQ(props[0]->name, 2100u);
    EXPECT_EQ(props[3]->name, 213u);
}

TEST_F(ContextFixture, CreationRefusedFallsBackToTheNodeOfThatName) {
    make();
    named = false;
    db.createStatus = {4, 4};
    db.reply({domainWith({nodeNamed({4, 9}, "10.0.0.7")})});
    EXPECT_EQ(context->nodeFor(kAddress, true), (tql::id_t{4, 9}));
    // Without a label when the address has no name.
    ASSERT_EQ(db.creates[0].properties.size(), 3u);
    EXPECT_EQ(db.creates[0].properties[0]->name, 51u);
    // No such node either: the address stays without one.
    const uint32_t other = htonl(0x0A000008);
    EXPECT_TRUE(context->nodeFor(other, true).empty());
    EXPECT_TRUE(context->addressToNode.count(other) == 0);
}

TEST_F(ContextFixture, DoomedJobEndsAtTheFirstWaitAndCounts) {
    make();
    auto* job = new DoomedScanJob(*context, 0, tql::id_t{4, 4});
    EXPECT_EQ(context->jobs.size(), 1u);
    EXPECT_EQ(job->processCount(), 0);
    auto [ready, handler] = selector.wait();
    ASSERT_EQ(handler, job);
    handler->handle(ready);
    EXPECT_TRUE(handler->isDone());
    context->deleteJob(job);
    EXPECT_TRUE(context->jobs.empty());
    EXPECT_EQ(context->nodeRecords[(tql::id_t{4, 4})].finished, 1u);
}

TEST_F(ContextFixture, SnmpAgentOfANode) {
    make({nodeNamed({4, 1}, "known")});
    context->recordSnmpProbe(htonl(0x0A000002), {}, {1, 3, 6}, 2);
    EXPECT_EQ(context->snmpVersionOf({4, 1}), 2u);
    EXPECT_EQ(context->snmpVersionOf({4, 2}), 0u);
}

}  // namespace
}  // namespace netscan
