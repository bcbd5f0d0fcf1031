// Network scans: a range or existing nodes, a range in order and no larger
// than the scanner runs, ports the scanner can read, the range a new scan
// offers
// from the server's own address, the services it probes by default, the
// community it starts with and its labels; one work object per scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/schemas/settings.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kBegin = 3300;
constexpr uint32_t kEnd = 3301;
constexpr uint32_t kNodes = 3311;
constexpr uint32_t kPorts = 3310;
constexpr uint32_t kCommunity = 213;
constexpr uint32_t kSnmpScan = 215;
constexpr int32_t kScanType = 35;

// The template's values under the settings the classes were built with.
tql::property_map offered(const std::string& host, const std::string& community) {
    schemas::SchemaSettings saved = schemas::schemaSettings();
    schemas::SchemaSettings changed = saved;
    changed.hostName = host;
    changed.snmpDefaultCommunity = community;
    schemas::setSchemaSettings(changed);
    NodeId top = openSchemaWorld();
    schemas::setSchemaSettings(saved);
    dbcache::TemplateHandler templ(*dbcache::nodetypeSchema(kScanType), handlerOf(top), 0, {});
    tql::select_node_t step;
    step.flags = 2;
    tql::property_map map;
    templ.tqlEncode(step, map);
    return map;
}

TEST(NetworkScan, OffersTheClassCNetworkOfTheServersAddress) {
    tql::property_map lan = offered("192.168.7.33", "campus");
    EXPECT_EQ(shown(lan, kBegin), "192.168.7.1");
    EXPECT_EQ(shown(lan, kEnd), "192.168.7.254");
    EXPECT_EQ(shown(lan, kPorts), "22,111");
    EXPECT_EQ(shown(lan, kSnmpScan), "false");
    EXPECT_EQ(shown(lan, kSiblingName), "template");
    EXPECT_EQ(shown(lan, kTreeLabel), "Auto-discovery");
    for (uint32_t id : {3302, 3303, 3304, 3305, 3306, 3307, 3308, 3314, 3315, 3316})
        EXPECT_EQ(shown(lan, id), "true") << id;
    tql::property_map loopback = offered("127.0.1.1", "campus");
    EXPECT_EQ(shown(loopback, kBegin), "(null)");
    EXPECT_EQ(shown(loopback, kEnd), "(null)");
}

TEST(NetworkScan, StartsWithTheConfiguredCommunityAndHandsItOutOnlyWhenNamed) {
    schemas::SchemaSettings saved = schemas::schemaSettings();
    schemas::SchemaSettings changed = saved;
    changed.snmpDefaultCommunity = "campus";
    changed.hostName = "127.0.0.1";
    schemas::setSchemaSettings(changed);
    NodeId top = openSchemaWorld();
    schemas::setSchemaSettings(saved);
    NodeId scan =
        create(top, classid::NetworkScan,
               values({text(kBegin, "10.0.0.1"), text(kEnd, "10.0.0.20"), objects(kNodes, {})}));
    EXPECT_EQ(shown(encodeAll(scan), kCommunity), "absent");
    EXPECT_EQ(shown(encode(scan, {kCommunity}), kCommunity), "campus");
    // A scan stored before the community existed reads the empty text,
    // and one stored without a range reads no range.
    NodeId old = dbtest::freshId();
    dbtest::Record(old, top, kScanType).store();
    tql::property_map stored = encode(old, {kCommunity, kBegin, kEnd, kTreeLabel});
    EXPECT_EQ(shown(stored, kCommunity), "");
    EXPECT_EQ(shown(stored, kBegin), "(null)");
    EXPECT_EQ(shown(stored, kTreeLabel), "Scanning existing nodes");
}

const char* const kReversed =
    "10 The first address of the range of IP addresses to be scanned must not come after the "
    "last address.";
const char* const kBadPorts =
    "10 The TCP ports to be scanned must be numbers from 1 to 65535, separated by commas.";

struct RuleCase {
    const char* label;
    const char* begin;  // null: not given
    const char* end;
    // A node below the scan's domain is given too.
    bool withNode;
    const char* refusal;
    const char* ports = nullptr;  // null: the default list
};

class NetworkScanRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(NetworkScanRules, NameARangeOrExistingNodes) {
    const RuleCase& c = GetParam();
    NodeId top = openSchemaWorld();
    tql::property_vector given = values({objects(kNodes, {})});
    if (c.withNode) {
        NodeId node = create(top, classid::Node, values({text(kName, freshName("host"))}));
        given = values({objects(kNodes, {node})});
    }
    given.push_back(c.begin != nullptr ? text(kBegin, c.begin) : text(kBegin, ""));
    given.push_back(c.end != nullptr ? text(kEnd, c.end) : text(kEnd, ""));
    if (c.ports != nullptr) given.push_back(text(kPorts, c.ports));
    EXPECT_EQ(refusalOfCreate(top, classid::NetworkScan, std::move(given)), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    NetworkScan, NetworkScanRules,
    ::testing::Values(
        RuleCase{"begin only", "10.0.0.1", nullptr, false,
                 "10 You must supply both begin and endpoint of the range of IP addresses to be "
                 "scanned."},
        RuleCase{"range and a node", "10.0.0.1", "10.0.0.9", true,
                 "10 You cannot both supply an IP address range and existing nodes to be "
                 "scanned."},
        RuleCase{"a node alone", nullptr, nullptr, true, "none"},
        RuleCase{"neither", nullptr, nullptr, false,
                 "10 You must supply either an IP address range or existing nodes to be "
                 "scanned."},
        RuleCase{"range and empty nodes", "10.0.0.1", "10.0.0.9", false, "none"},
        RuleCase{"a class-B network", "172.16.0.0", "172.16.255.255", false, "none"},
        RuleCase{"one address beyond a class-B network", "172.16.0.0", "172.17.0.0", false,
                 "10 The range of IP addresses to be scanned may hold at most 65536 addresses."},
        RuleCase{"a class-A network and more", "10.0.0.1", "11.0.0.2", false,
                 "10 The range of IP addresses to be scanned may hold at most 65536 addresses."},
        RuleCase{"the whole address space", "0.0.0.0", "255.255.255.255", false,
                 "10 The range of IP addresses to be scanned may hold at most 65536 addresses."},
        RuleCase{"one address", "10.0.0.5", "10.0.0.5", false, "none"},
        RuleCase{"a reversed range", "10.0.0.9", "10.0.0.1", false, kReversed},
        RuleCase{"a reversed range by one address", "10.0.0.2", "10.0.0.1", false, kReversed},
        RuleCase{"a reversed range across the address space", "255.255.255.255", "0.0.0.0", false,
                 kReversed},
        RuleCase{"the highest port", "10.0.0.1", "10.0.0.9", false, "none", "22,65535"},
        RuleCase{"blanks after the commas", "10.0.0.1", "10.0.0.9", false, "none", "1, 22, 111"},
        // No connection is made to port 0: the scanner would drop the scan
        // unrun.
        RuleCase{"port 0", "10.0.0.1", "10.0.0.9", false, kBadPorts, "0, 22, 111"},
        RuleCase{"an empty port list", "10.0.0.1", "10.0.0.9", false, "none", ""},
        RuleCase{"a port above 65535", "10.0.0.1", "10.0.0.9", false, kBadPorts, "22,70000"},
        RuleCase{"one beyond the highest port", "10.0.0.1", "10.0.0.9", false, kBadPorts, "65536"},
        RuleCase{"a port that wraps to port 22", "10.0.0.1", "10.0.0.9", false, kBadPorts, "65558"},
        RuleCase{"a negative port", "10.0.0.1", "10.0.0.9", false, kBadPorts, "-1"},
        RuleCase{"a port that is no number", "10.0.0.1", "10.0.0.9", false, kBadPorts, "22,ssh"},
        RuleCase{"a blank after a port", "10.0.0.1", "10.0.0.9", false, kBadPorts, "22 ,111"},
        RuleCase{"existing nodes on a port above 65535", nullptr, nullptr, true, kBadPorts,
                 "99999999999"}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

// A stored scan changed to what the scanner could not run keeps what it
// had.
TEST(NetworkScan, AnUpdateToAReversedRangeOrABadPortIsRefusedAndChangesNothing) {
    NodeId top = openSchemaWorld();
    NodeId scan = create(top, classid::NetworkScan,
                         values({text(kBegin, "10.0.0.1"), text(kEnd, "10.0.0.20"),
                                 objects(kNodes, {}), text(kPorts, "22,8080")}));
    EXPECT_EQ(refusalOfUpdate(scan, values({text(kBegin, "10.0.0.21")})), kReversed);
    EXPECT_EQ(refusalOfUpdate(scan, values({text(kPorts, "22,70000")})), kBadPorts);
    tql::property_map kept = encode(scan, {kBegin, kEnd, kPorts});
    EXPECT_EQ(shown(kept, kBegin), "10.0.0.1");
    EXPECT_EQ(shown(kept, kEnd), "10.0.0.20");
    EXPECT_EQ(shown(kept, kPorts), "22,8080");
    EXPECT_EQ(refusalOfUpdate(scan, values({text(kPorts, "22,65535")})), "none");
}

TEST(NetworkScan, IsLabelledByItsRangeAndHoldsOneWorkObject) {
    NodeId top = openSchemaWorld();
    NodeId scan =
        create(top, classid::NetworkScan,
               values({text(kBegin, "10.0.0.1"), text(kEnd, "10.0.0.20"), objects(kNodes, {})}));
    tql::property_map all = encodeAll(scan);
    EXPECT_EQ(shown(all, kTreeLabel), "Scanning 10.0.0.1 - 10.0.0.20");
    EXPECT_EQ(shown(all, kLongLabel), "Scanning 10.0.0.1 - 10.0.0.20");
    EXPECT_EQ(shown(all, kSiblingName), "absent");
    NodeId work = create(scan, classid::NetworkScanWork, {});
    EXPECT_EQ(shown(encodeAll(work), 315), "0");
    EXPECT_EQ(refusalOfCreate(scan, classid::NetworkScanWork, {}),
              "4 EXISTS{" + idText(work) + "} One object of same class already exists");
}

}  // namespace
}  // namespace schematest
