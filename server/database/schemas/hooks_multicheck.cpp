// Multi-checks and node-class configurations: a multi-check's long label
// from the group it lives in, and the sibling name of a configuration, which
// leads with the Tag object it is filed under.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/name_list.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kTag = 1600;
// The SNMP check groups, and their subtypes that stand for a table and
// a table's row.
constexpr int32_t kSnmpGroupType = 15;
constexpr int32_t kTableGroup = 1;
constexpr int32_t kRowGroup = 2;

// An absolute threshold, its percent twin, and how the ordering texts name
// the pair.
struct Threshold {
    uint32_t absolute;
    uint32_t percent;
    const char* text;
};

constexpr Threshold kAlertAbove{511, 551, "alert if above (pct)"};
constexpr Threshold kAlertBelow{516, 553, "alert if below (pct)"};
constexpr Threshold kWarnAbove{510, 550, "warn if above (pct)"};
constexpr Threshold kWarnBelow{515, 552, "warn if below (pct)"};

// The pairs that may not both be set, in the order they are tested.
constexpr std::array<Threshold, 4> kTwins = {kAlertAbove, kAlertBelow, kWarnAbove, kWarnBelow};
// (higher, lower): the higher must exceed the lower.
constexpr std::array<std::pair<Threshold, Threshold>, 6> kOrder = {{
    {kAlertAbove, kWarnAbove},
    {kAlertAbove, kWarnBelow},
    {kAlertAbove, kAlertBelow},
    {kWarnAbove, kWarnBelow},
    {kWarnAbove, kAlertBelow},
    {kWarnBelow, kAlertBelow},
}};

std::optional<double> newReal(const dbcache::NodetypeSchema& schema,
                              const dbcache::ValueVector& values, uint32_t id, int32_t subtype) {
    const size_t at = schema.findProperty(id, subtype);
    if (at >= values.size() || !values[at].value) return std::nullopt;
    return static_cast<const mdb::PropertyDouble&>(*values[at].value).value;
}

}  // namespace

std::string tagPrefix(mdb::NodeId tag) {
    if (tag == mdb::kNullNodeId) return {};
    tqlengine::TqlObjectHandlerRef found = dbcache::DbcacheIdResolver::instance()->getHandler(tag);
    auto* object = dynamic_cast<dbcache::ObjectHandler*>(found.get());
    if (object == nullptr) return {};
    dbcache::InheritanceChain chain(object->storageRef());
    mdb::PropertyString name(kName);
    try {
        name.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return {};
    }
    return "tag:" + name.value + ":";
}

std::string agentMultiCheckLabel(dbcache::ObjectHandler& handler, const std::string& name) {
    std::vector<std::string> names;
    std::string format;
    {
        tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
        if (parent) dbcache::get_name_list_and_format(names, format, *parent);
    }
    names.push_back(name);
    if (names.size() == 1) return name;
    std::string label;
    try {
        dbcache::formatNameList(label, format, names);
    } catch (const errors::format& e) {
        log_message(dbcache::nameFormatFailure(format, names, e.text()), 0);
        return name;
    }
    return label;
}

std::string snmpMultiCheckLabel(dbcache::ObjectHandler& handler, const std::string& name) {
    std::string tag;
    {
        tqlengine::TqlObjectHandlerRef parent = handler.tqlParentHandler();
        auto* group = dynamic_cast<dbcache::ObjectHandler*>(parent.get());
        if (group != nullptr && group->nodeType() == kSnmpGroupType &&
            (group->subtype() == kTableGroup || group->subtype() == kRowGroup)) {
            dbcache::InheritanceChain chain(group->storageRef());
            mdb::PropertyString own(kTag);
            try {
                own.load(chain.level(0));
                tag = own.value;
            } catch (const mdb::error_nullprop&) {
            }
        }
    }
    return tag.empty() ? name : name + "[" + tag + "]";
}

void checkConfigThresholds(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                           dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    for (const Threshold& t : kTwins) {
        if (newReal(schema, values, t.absolute, subtype) &&
            newReal(schema, values, t.percent, subtype))
            throw errors::tql(10, "Cannot set both " + tql::propertyName(t.absolute) + " and " +
                                      tql::propertyName(t.percent));
    }
    for (const auto& [higher, lower] : kOrder) {
        const std::optional<double> h = newReal(schema, values, higher.absolute, subtype);
        const std::optional<double> l = newReal(schema, values, lower.absolute, subtype);
        if (h && l && *h <= *l)
            throw errors::tql(10, std::string("Cannot set '") + higher.text +
                                      "' lower or equal to '" + lower.text);
    }
}

}  // namespace schemas
