#include "server/netscan/snmp_job.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "fake_dbms.h"
#include "io/socket.h"
#include "log_capture.h"
#include "queues/alert_payloads.h"
#include "server/netscan/scan_context.h"

namespace netscan {
namespace {

const tql::id_t kNode{4, 9};
const uint32_t kAddress = htonl(0x0A000009);

tql::select_result_t node(std::vector<tql::select_result_t> children = {},
                          const char* community = nullptr) {
    tql::select_result_t n;
    n.class_ = 4;
    n.id = kNode;
    if (community != nullptr) n.properties[213] = tql::property_string_t::create(213, community);
    for (auto& c : children) n.children.emplace_back(std::make_unique<tql::select_result_t>(c));
    return n;
}

tql::select_result_t snmpScan(bool done) {
    tql::select_result_t s;
    s.class_ = 67;
    s.id = tql::id_t{67, 1};
    s.version = tql::version_t{4, 0};
    s.properties[3350] = tql::property_boolean_t::create(3350, done);
    return s;
}

struct SnmpFixture : ::testing::Test {
    netscan_test::FakeDbms db;
    ScanSelector selector;
    std::unique_ptr<ScanContext> context;
    std::vector<snmp::Snmp_Oid_Probe_Data> probes;
    int32_t serial = 40;

    SnmpFixture() {
        resolve_fn none = [](const std::string& n) -> uint32_t { throw io::EResolv(n); };
        db.reply({});  // the domain's nodes
        context = std::make_unique<ScanContext>(tql::id_t{3, 5}, selector, db.link, none,
                                                [](uint32_t) -> std::string { return "n"; });
        context->community = "public-secret";
        context->sendSnmpProbe = [this](const snmp::Snmp_Oid_Probe_Data& p) {
            probes.push_back(p);
            return ++serial;
        };
    }
    void finish(SnmpScanJob* job) {
        auto [ready, handler] = selector.wait();
        ASSERT_EQ(handler, job);
        handler->handle(ready);
        ASSERT_TRUE(handler->isDone());
        context->deleteJob(job);
    }
};

TEST_F(SnmpFixture, AnswerRecordsTheAgentAndRequestsAFullScan) {
    netscan_test::LogCapture log;
    context->snmpScan = true;
    context->addressToNode[kAddress] = kNode;
    context->nodeToAddress[kNode] = kAddress;
    db.reply({node({}, "node-own")});  // the node's own community
    auto* job = new SnmpScanJob(*context, kAddress, kNode);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].community, "node-own");
    EXPECT_EQ(probes[0].hostname, "10.0.0.9");
    EXPECT_EQ(probes[0].version, 0);
    EXPECT_FALSE(job->isDone());
    // An answer for another serial is nobody's.
    handleSnmpProbeResult(7, snmp::Snmp_Probe_Result_Data{{1, 3}, 1});
    EXPECT_TRUE(context->snmpAgents.empty());
    db.reply({node()});  // the node without an SnmpScan child yet
    handleSnmpProbeResult(job->serial(), snmp::Snmp_Probe_Result_Data{{1, 3, 6, 1, 4}, 2});
    finish(job);
    EXPECT_EQ(context->snmpVersionOf(kNode), 2u);
    EXPECT_EQ(context->nodeRecords[kNode].responses, 1u);
    ASSERT_EQ(db.creates.size(), 1u);
    EXPECT_EQ(db.creates[0].class_, 67u);
    EXPECT_EQ(db.creates[0].parent_id, kNode);
    // The communities never reach the log.
    EXPECT_TRUE(log.has("Asking SNMP to probe 10.0.0.9 {***}")) << log.all();
    EXPECT_FALSE(log.has("node-own"));
    EXPECT_FALSE(log.has("public-secret"));
}

TEST_F(SnmpFixture, SilentAddressStillGetsANodeButNoFullScan) {
    context->snmpScan = true;
    auto* job = new SnmpScanJob(*context, kAddress, {});
    EXPECT_EQ(probes.at(0).community, "public-secret");
    handleSnmpProbeResult(job->serial(), snmp::Snmp_Probe_Result_Data{{}, 0});
    finish(job);
    ASSERT_EQ(db.creates.size(), 1u);
    EXPECT_EQ(db.creates[0].class_, 4u);
    EXPECT_EQ(context->addressToNode.size(), 1u);
}

TEST_F(SnmpFixture, FullScanRequestReusesOrRetries) {
    context->snmpScan = true;
    context->addressToNode[kAddress] = kNode;
    context->nodeToAddress[kNode] = kAddress;
    // Pending already: nothing changes.
    db.reply({node({snmpScan(false)})});
    context->recordSnmpProbe(kAddress, kNode, {1, 3}, 1);
    EXPECT_TRUE(db.creates.empty());
    EXPECT_TRUE(db.updates.empty());
    // Done: set pending again; a conflict selects again.
    db.reply({node({snmpScan(true)})});
    db.reply({node({snmpScan(true)})});
    db.updateStatus = {3};
    context->recordSnmpProbe(kAddress, kNode, {1, 3}, 1);
    ASSERT_EQ(db.updates.size(), 2u);
    bool done = true;
    db.updates[1].properties[0]->getBoolean(done);
    EXPECT_FALSE(done);
    // Lost the race to create it: found on the second look.
    db.reply({node()});
    db.reply({node({snmpScan(false)})});
    db.createStatus = {4};
    context->recordSnmpProbe(kAddress, kNode, {1, 3}, 1);
    EXPECT_EQ(db.creates.size(), 1u);
    // The first answer of an address stays.
    EXPECT_EQ(context->snmpVersionOf(kNode), 1u);
}

TEST_F(SnmpFixture, AbortedJobLeavesItsSerial) {
    auto* job = new SnmpScanJob(*context, kAddress, {});
    const int32_t s = job->serial();
    job->abort();
    EXPECT_TRUE(job->isDone());
    context->deleteJob(job);
    handleSnmpProbeResult(s, snmp::Snmp_Probe_Result_Data{{1}, 1});
    EXPECT_TRUE(context->snmpAgents.empty());
}

}  // namespace
}  // namespace netscan
