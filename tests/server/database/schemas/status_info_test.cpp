// The status of nodes and domains: a fixture of nodes whose network checks
// hold chosen statuses, and the summaries the nodes and domains report.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/standard_layouts.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kRemoteName = 509;
constexpr uint32_t kRemoteType = 507;
constexpr uint32_t kServiceType = 0x10004;

void addCheck(NodeId node, int32_t status) {
    NodeId check = dbtest::freshId();
    handlerOf(node)->subHandler(0, 0)->tqlCreate(
        mdb::toId(check), classid::Check, {11, int64_t(check.second)},
        values({text(kRemoteName, freshName("h")), enumeration(kRemoteType, 2, kServiceType)}), 0);
    dbcache::put_check_stat(mdb::toId(check), 0, false);
    dbcache::new_status(mdb::toId(check), status, 0, 0);
}

NodeId nodeWithCheck(NodeId domain, int32_t status) {
    NodeId node = create(domain, classid::Node, values({text(kName, freshName("n"))}));
    addCheck(node, status);
    return node;
}

void useContinuousLayout() {
    tsdb::time_series_layout_t continuous;
    continuous.data_type = 1;
    continuous.levels.push_back({});
    continuous.levels.back().entries = 100;
    dbcache::standardLayouts().continuous = continuous;
}

tql::property_map statusOf(NodeId owner) {
    tql::select_node_t step;
    step.class_ = classid::StatusInfo;
    tqlengine::TqlObjectHandlerList children;
    handlerOf(owner)->tqlChildrenHandlres(children, step);
    EXPECT_EQ(children.size(), 1u);
    tql::select_node_t all;
    all.flags = 2;
    tql::property_map map;
    if (!children.empty()) children.front()->tqlEncode(all, map);
    return map;
}

std::string refId(const tql::property_map& map, uint32_t id) {
    auto* ref = dynamic_cast<const tql::property_object_t*>(map.at(id).get());
    return ref == nullptr || ref->is_null ? "(null)" : tql::id_t::toString(ref->value.id);
}

TEST(StatusInfo, SummarisesNodesAndTheDomainsAboveThem) {
    NodeId top = openSchemaWorld();
    dbcache::clearCheckStates();
    tsdb::time_series_layout_t continuous;
    continuous.data_type = 1;
    continuous.levels.push_back({});
    continuous.levels.back().entries = 100;
    dbcache::standardLayouts().continuous = continuous;
    NodeId empty = create(top, classid::Domain, values({text(kName, freshName("e"))}));
    NodeId sub = create(top, classid::Domain, values({text(kName, freshName("s"))}));
    NodeId warned = nodeWithCheck(sub, 12);
    NodeId alerted = nodeWithCheck(top, 13);
    NodeId good = nodeWithCheck(top, 1);

    tql::property_map node = statusOf(warned);
    EXPECT_EQ(shown(node, 1402), "enum(65541, 12)");
    EXPECT_EQ(shown(node, 1403), "enum(65541, 12)");
    EXPECT_EQ(shown(node, 106), "1");
    EXPECT_EQ(shown(node, 105), "0");
    EXPECT_EQ(shown(statusOf(good), 105), "1");

    tql::property_map domain = statusOf(top);
    EXPECT_EQ(shown(domain, 1403), "enum(65541, 13)");
    EXPECT_EQ(shown(domain, 105), "1");
    EXPECT_EQ(shown(domain, 106), "1");
    EXPECT_EQ(shown(domain, 107), "1");
    EXPECT_EQ(refId(domain, 1404), idText(alerted));
    EXPECT_EQ(refId(domain, 1405), idText(top));
    tql::property_map inner = statusOf(sub);
    EXPECT_EQ(refId(inner, 1404), idText(warned));
    EXPECT_EQ(refId(inner, 1405), idText(sub));
    tql::property_map nothing = statusOf(empty);
    EXPECT_EQ(shown(nothing, 1403), "enum(65541, 0)");
    EXPECT_EQ(shown(nothing, 105), "0");
    EXPECT_EQ(refId(nothing, 1404), "(null)");
    EXPECT_EQ(refId(nothing, 1405), "(null)");
    dbcache::clearCheckStates();
}

// A domain's worst states and its nodes counted by their worst state cannot
// say whether a node in alert also holds a check in warning, nor whether
// anything below is in scheduled downtime: the holders count the nodes and
// exports that do, each once.
TEST(StatusInfo, CountsTheNodesAndExportsHoldingAWarningOrADowntime) {
    NodeId world = openSchemaWorld();
    dbcache::clearCheckStates();
    NodeId top = create(world, classid::Domain, values({text(kName, freshName("t"))}));
    useContinuousLayout();
    NodeId crowded = create(top, classid::Domain, values({text(kName, freshName("c"))}));
    for (int i = 0; i < 3; ++i) nodeWithCheck(crowded, 13);
    NodeId mixed = create(top, classid::Domain, values({text(kName, freshName("m"))}));
    NodeId sub = create(mixed, classid::Domain, values({text(kName, freshName("s"))}));
    NodeId alertAndWarning = nodeWithCheck(sub, 13);
    addCheck(alertAndWarning, 12);
    addCheck(alertAndWarning, 12);
    // Downtime (Alert) and Downtime (Warning) on one node, beside an alert.
    NodeId held = nodeWithCheck(mixed, 13);
    addCheck(held, 8);
    addCheck(held, 6);
    nodeWithCheck(mixed, 2);
    NodeId exported = create(mixed, classid::DomainExport, values({gid(3400, 9)}));
    dbcache::put_check_stat(mdb::toId(exported), 0, false);
    dbcache::new_status(mdb::toId(exported), 12, 0, 0);

    const struct {
        NodeId domain;
        const char *alerts, *warnings, *warnHolders, *downtimeHolders;
    } cases[] = {
        {crowded, "3", "0", "0", "0"},
        {sub, "1", "0", "1", "0"},
        // The node in alert with two warnings and the export in warning;
        // the node with two downtimes and the one in Downtime (OK).
        {mixed, "2", "0", "2", "2"},
        {top, "5", "0", "2", "2"},
    };
    for (const auto& c : cases) {
        tql::property_map status = statusOf(c.domain);
        EXPECT_EQ(shown(status, 107), c.alerts) << idText(c.domain);
        EXPECT_EQ(shown(status, 106), c.warnings) << idText(c.domain);
        EXPECT_EQ(shown(status, 1406), c.warnHolders) << idText(c.domain);
        EXPECT_EQ(shown(status, 1407), c.downtimeHolders) << idText(c.domain);
    }
    // The export would stay in the world the other tests share.
    remove(exported);
    dbcache::clearCheckStates();
}

}  // namespace
}  // namespace schematest
