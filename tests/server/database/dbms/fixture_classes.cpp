#include "tests/server/database/dbms/fixture_classes.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "server/database/schemas/classes.h"
#include "server/database/schemas/table_schema.h"

namespace dbmstest {

namespace {

using schemas::Base;
using schemas::Hook;
using schemas::Kind;
using schemas::Row;
using schemas::RowType;

constexpr uint32_t kPrimaryKey = 0x400000;
constexpr uint32_t kSeriesFlags = 0x280000;
constexpr uint32_t kNullable = 0x040000;

constexpr Row classRow(int32_t nodeType, uint32_t tqlClass, const char* name) {
    return Row{.type = RowType::klass,
               .id = tqlClass,
               .nodeType = nodeType,
               .base = Base::Plain,
               .name = name};
}
constexpr Row prop(uint32_t id, Kind kind, uint32_t flags) {
    return Row{.type = RowType::prop, .id = id, .kind = kind, .flags = flags};
}
constexpr Row child(uint32_t tqlClass, int32_t nodeType) {
    return Row{.type = RowType::child, .id = tqlClass, .nodeType = nodeType};
}
constexpr Row kDataType{.type = RowType::hook, .hook = Hook::ExportDataType};
constexpr Row kScoreInfo{.type = RowType::hook, .hook = Hook::ScoreInfoChild};
// The node types of the plans and of the agent status below a node.
constexpr int32_t kPlanType = 22;
constexpr int32_t kAgentStatusType = 49;
constexpr Row kEnd{.type = RowType::end};

constexpr Row kNode[] = {classRow(kFixtureNodeType, classid::Node, "FixtureNode"),
                         prop(51, Kind::String, kPrimaryKey),
                         prop(kTsdbIndex, Kind::TSDBBlock, kSeriesFlags),
                         prop(kTsdbIncident, Kind::TSDBBlock, kSeriesFlags),
                         child(classid::Check, kFixtureAgentCheckType),
                         child(classid::Check, kFixtureNetCheckType),
                         child(classid::Check, kFixtureSnmpCheckType),
                         child(classid::Plan, kPlanType),
                         child(classid::NodeAgentStatus, kAgentStatusType),
                         kDataType,
                         kEnd};

// checkType is an enumeration in the real classes; any enumerated kind
// encodes its number the same way.
#define FIXTURE_CHECK(name, nodeType)                                                   \
    constexpr Row name[] = {classRow(nodeType, classid::Check, #name),                  \
                            prop(51, Kind::String, kPrimaryKey),                        \
                            prop(kCheckTypeProperty, Kind::Status, 0),                  \
                            prop(kFrequency, Kind::BoundedUnsigned, 0),                 \
                            prop(kTsdbIndex, Kind::TSDBBlock, kSeriesFlags),            \
                            prop(kTsdbIncident, Kind::TSDBBlock, kSeriesFlags),         \
                            prop(kLongLabel, Kind::String, kNullable),                  \
                            prop(kFire, Kind::Bool, kNullable),                         \
                            prop(kLastAcknowledge, Kind::BoundedDate, kNullable),       \
                            prop(kAutomaticDowntime, Kind::BoundedUnsigned, kNullable), \
                            prop(kAutomaticResetScores, Kind::Bool, kNullable),         \
                            kDataType,                                                  \
                            kScoreInfo,                                                 \
                            kEnd};
FIXTURE_CHECK(FixtureAgentCheck, kFixtureAgentCheckType)
FIXTURE_CHECK(FixtureNetCheck, kFixtureNetCheckType)
FIXTURE_CHECK(FixtureSnmpCheck, kFixtureSnmpCheckType)
#undef FIXTURE_CHECK

template <const auto& Rows>
std::unique_ptr<dbcache::NodetypeSchema> build() {
    return schemas::buildClass(Rows);
}

struct Fixture {
    int32_t nodeType;
    dbcache::ClassFactory make;
};

constexpr Fixture kFixtures[] = {{kFixtureNodeType, &build<kNode>},
                                 {kFixtureAgentCheckType, &build<FixtureAgentCheck>},
                                 {kFixtureNetCheckType, &build<FixtureNetCheck>},
                                 {kFixtureSnmpCheckType, &build<FixtureSnmpCheck>}};

}  // namespace

std::span<const dbcache::ClassFactory> fixtureServerClasses() {
    // The node types come from the rows: no class is built before the
    // server has its settings.
    static const std::vector<dbcache::ClassFactory> all = [] {
        std::vector<Fixture> byType(std::begin(kFixtures), std::end(kFixtures));
        const auto own = schemas::classFactories();
        const auto rows = schemas::classesByNodetype();
        for (size_t i = 0; i < own.size(); ++i) {
            const int32_t type = rows[i].front().nodeType;
            if (std::none_of(std::begin(kFixtures), std::end(kFixtures),
                             [&](const Fixture& f) { return f.nodeType == type; }))
                byType.push_back({type, own[i]});
        }
        std::sort(byType.begin(), byType.end(),
                  [](const Fixture& a, const Fixture& b) { return a.nodeType < b.nodeType; });
        std::vector<dbcache::ClassFactory> out;
        for (const Fixture& f : byType) out.push_back(f.make);
        return out;
    }();
    return all;
}

}  // namespace dbmstest
