// SNMP scans by the real kelvun-snmp beside the real kelvun-dbms: an
// SnmpScan object below a node starts a walk of the node's agent (snmpsim,
// a silent address, a scripted agent refusing all-column requests), and the
// found values become groups and inactive checks below the node's
// "snmpchecks" group; the node's detected version is recorded and the scan
// object is marked done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/server/snmp/program_world.h"

namespace {

using namespace snmpprogram;

constexpr uint32_t kTableType = 8;
constexpr uint32_t kEntryType = 9;

// The system group's uptime and a four-column interface table.
struct ScanMib {
    tql::id_t uptime, ifTable, ifEntry, ifIndex, ifDescr, ifOperStatus, ifInOctets;
};

ScanMib storeScanMib(Builder& build) {
    const ObjId table{1, 3, 6, 1, 2, 1, 2, 2};
    auto column = [&](const std::string& name, uint32_t n, uint32_t type,
                      std::map<int32_t, std::string> values = {}) {
        return build.mibObject(name, {1, 3, 6, 1, 2, 1, 2, 2, 1, n}, type, values, table);
    };
    ScanMib m;
    m.uptime = build.mibObject("sysUpTime", {1, 3, 6, 1, 2, 1, 1, 3}, 14);
    m.ifTable = build.mibObject("ifTable", table, kTableType);
    m.ifEntry = build.mibObject("ifEntry", {1, 3, 6, 1, 2, 1, 2, 2, 1}, kEntryType);
    m.ifIndex = column("ifIndex", 1, 2);
    m.ifDescr = column("ifDescr", 2, 4);
    m.ifOperStatus = column("ifOperStatus", 8, 12, {{1, "up"}, {2, "down"}});
    m.ifInOctets = column("ifInOctets", 10, 0);
    return m;
}

std::string tableRecords(int rows) {
    std::string r = "1.3.6.1.2.1.1.3.0|67|12345\n";
    for (const auto& [column, tag] :
         std::vector<std::pair<int, std::string>>{{1, "2"}, {2, "4"}, {8, "2"}, {10, "65"}})
        for (int row = 1; row <= rows; ++row) {
            std::string value = column == 1 ? std::to_string(row)
                                : column == 2 ? "eth" + std::to_string(row)
                                : column == 8 ? "1"
                                              : std::to_string(1000 * row);
            r += "1.3.6.1.2.1.2.2.1." + std::to_string(column) + "." + std::to_string(row) + "|" +
                 tag + "|" + value + "\n";
        }
    return r;
}

class SnmpScanJobs : public ProgramFixture {
  protected:
    tql::id_t scanObject(const tql::id_t& node) {
        std::vector<tql::property_ptr> v;
        v.push_back(tql::property_boolean_t::create(3350, false));
        return build.create(node, classid::SnmpScan, std::move(v)).id;
    }
    bool scanDone(const tql::id_t& scan) {
        auto object = getObject(scan, classid::SnmpScan, {3350});
        const auto* done =
            object ? dynamic_cast<const tql::property_boolean_t*>(object->findProperty(3350)) : nullptr;
        return done != nullptr && done->value;
    }
    // Waits, asking the database, until the scan object is marked done.
    bool waitScanDone(const tql::id_t& scan, int seconds = 60) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!scanDone(scan))
            if (std::chrono::steady_clock::now() > deadline) return false;
        return true;
    }
    struct Found {
        int checks = 0;
        int active = 0;
        std::vector<std::string> tags;
        std::set<std::string> checkIds;
    };
    // The groups and checks below the node's "snmpchecks".
    Found tree(const tql::id_t& node) {
        Found out;
        std::function<void(const tql::select_result_t&)> walk = [&](const tql::select_result_t& n) {
            for (const auto& child : n.children) {
                if (child->class_ == classid::Check) {
                    ++out.checks;
                    const auto* a =
                        dynamic_cast<const tql::property_boolean_t*>(child->findProperty(502));
                    if (a != nullptr && a->value) ++out.active;
                    if (const auto* id =
                            dynamic_cast<const tql::property_oid_t*>(child->findProperty(600)))
                        out.checkIds.insert(oidToString(id->value));
                } else if (child->class_ == classid::CheckGroup) {
                    const auto* t =
                        dynamic_cast<const tql::property_string_t*>(child->findProperty(1600));
                    if (t != nullptr && !t->value.empty()) out.tags.push_back(t->value);
                    walk(*child);
                }
            }
        };
        if (auto root = snmpChecks(node)) walk(*root);
        std::sort(out.tags.begin(), out.tags.end());
        return out;
    }
};

TEST_F(SnmpScanJobs, WalksTheAgentAndPlacesWhatItFinds) {
    testsupport::SnmpsimAgent sim(kCommunity, tableRecords(3));
    ASSERT_NE(sim.port(), 0) << sim.error();
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.1", sim.port(), 0);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    const Found found = tree(node);
    // The uptime, three columns of each of three rows, and the enumerated
    // column once more in the table's "Worst" group; all switched off.
    EXPECT_EQ(found.checks, 11);
    EXPECT_EQ(found.active, 0);
    EXPECT_EQ(found.tags, (std::vector<std::string>{"1: eth1", "2: eth2", "3: eth3", "Worst"}));
    EXPECT_TRUE(found.checkIds.count("1.3.6.1.2.1.2.2.1.8.2")) << found.checkIds.size();
    // The agent answered in SNMPv2c: the node now says so.
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 2u);
    EXPECT_TRUE(snmpLogged("SNMP scanning of 127.0.0.1 started"));
    EXPECT_TRUE(snmpLogged("Marking SnmpScan object " + tql::id_t::toString(scan) + " as done"));
    for (const std::string& l : d.textsFrom(kSnmp)) {
        EXPECT_EQ(l.find("Error creating"), std::string::npos) << l;
        EXPECT_EQ(l.find(kCommunity), std::string::npos) << l;
    }
}

// A table longer than the limit gives as many row groups as the limit
// allows; a subtree on the blacklist is passed over, what follows it is
// taken.
TEST_F(SnmpScanJobs, ATableStopsAtTheLimitAndTheBlacklistIsPassedOver) {
    d.config.max_snmp_table_entries = 20;
    testsupport::SnmpsimAgent sim(kCommunity, tableRecords(30) +
                                                  "1.3.6.1.4.1.3224.7.9.5.1.0|2|5\n"
                                                  "1.3.6.1.4.1.3224.7.9.6.1.0|2|6");
    ASSERT_NE(sim.port(), 0) << sim.error();
    storeScanMib(build);
    build.mibObject("blacklisted", {1, 3, 6, 1, 4, 1, 3224, 7, 9, 5, 1}, 2);
    build.mibObject("afterBlacklist", {1, 3, 6, 1, 4, 1, 3224, 7, 9, 6, 1}, 2);
    const tql::id_t node = build.node("127.0.0.1", sim.port(), 2);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    const Found found = tree(node);
    int rows = 0;
    for (const std::string& t : found.tags) rows += t != "Worst";
    EXPECT_EQ(rows, 20);
    EXPECT_TRUE(snmpLogged(
        "More than 20 entries, skipping rest of table: ifTable (1.3.6.1.2.1.2.2)"));
    EXPECT_TRUE(snmpLogged(
        "Skipping blacklisted OID: blacklisted.0 (1.3.6.1.4.1.3224.7.9.5.1.0)"));
    EXPECT_TRUE(found.checkIds.count("1.3.6.1.4.1.3224.7.9.6.1")) << found.checkIds.size();
    EXPECT_FALSE(found.checkIds.count("1.3.6.1.4.1.3224.7.9.5.1"));
    // The node's version was set already: it stays.
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 2u);
}

// 127.0.0.3 has no agent: two versions are tried, then the scan ends.
TEST_F(SnmpScanJobs, ASilentAgentEndsTheScanAfterBothVersions) {
    d.config.snmp_max_retrans_walk = 1;
    storeScanMib(build);
    const tql::id_t node = build.node("127.0.0.3", 161, 0);
    const tql::id_t scan = scanObject(node);
    startSnmp();
    ASSERT_TRUE(waitScanDone(scan)) << d.stderrText(kSnmp);
    EXPECT_TRUE(snmpLogged("No reply on SNMP version 2c from 127.0.0.3:161"));
    EXPECT_TRUE(snmpLogged("No reply on SNMP version 1 from 127.0.0.3:161"));
    EXPECT_EQ(tree(node).checks, 0);
    EXPECT_EQ(enumOf(getObject(node, classid::Node, {226}), 226), 0u);
}

}  // namespace
