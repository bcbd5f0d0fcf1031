// The special bodies of nodes: the names of their three check groups, the
// subtype a secret key gives, the release of that key, the clearing of a
// failed upgrade on the node's agent status and the incident series.
#include <memory>
#include <optional>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/update_watcher.h"

namespace schemas {

namespace {

using dbcache::pflag::computed;
using dbcache::pflag::const_;

constexpr uint32_t kName = 51;
constexpr uint32_t kSiblingName = 52;
constexpr uint32_t kTreeLabel = 53;
constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kIsArray = 56;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kReleaseKey = 201;
constexpr uint32_t kClearUpgrade = 202;
constexpr uint32_t kKeySecret = 222;
constexpr uint32_t kFailedBuildno = 258;
constexpr int32_t kKeyed = 1;

struct GroupNames {
    const char* sibling;
    const char* tree;
};
constexpr GroupNames kGroups[] = {
    {"netchecks", "NetChecks"},
    {"agentchecks", "AgentChecks"},
    {"snmpchecks", "snmpChecks"},
};

std::string ownText(uint32_t id, dbcache::InheritanceChain& chain, bool nullIsEmpty) {
    mdb::PropertyString value(id);
    try {
        value.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        if (nullIsEmpty) return {};
        throw;
    }
    return value.value;
}

// The node's name, or "label (name)" when it has a label.
std::string displayText(dbcache::InheritanceChain& chain) {
    const std::string name = ownText(kName, chain, false);
    const std::string label = ownText(kLabel, chain, true);
    return label.empty() ? name : label + " (" + name + ")";
}

void addText(tql::property_map& result, uint32_t id, std::string text, uint32_t flags) {
    result[id] = tql::property_string_t::create(id, std::move(text), flags);
}

// The last NodeAgentStatus child of the node, in the order of its child
// index; none without one.
tqlengine::TqlObjectHandlerRef agentStatusOf(tqlengine::TqlObjectHandler& node) {
    tql::select_node_t step;
    step.class_ = classid::NodeAgentStatus;
    tqlengine::TqlObjectHandlerList children;
    node.tqlChildrenHandlres(children, step);
    tqlengine::TqlObjectHandlerRef last;
    for (const tqlengine::TqlObjectHandlerRef& child : children)
        if (child->classNumber() == classid::NodeAgentStatus &&
            dbcache::asObjectHandler(child.get()) != nullptr)
            last = child;
    return last;
}

bool pressed(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values, uint32_t id,
             int32_t subtype) {
    size_t at = 0;
    try {
        at = schema.findProperty(id, subtype);
    } catch (const errors::tql&) {
        return false;
    }
    return at < values.size() && dbcache::PropertyActionSchema::pressed(values[at]);
}

}  // namespace

void encodeNodeGroup(dbcache::NodetypeSchema&, dbcache::ObjectHandler&, int32_t group,
                     dbcache::InheritanceChain& ownerChain, const tql::select_node_t& selection,
                     tql::property_map& result) {
    if (group < 0 || group >= int32_t(std::size(kGroups)))
        throw error::EFatal("NodeSchema::encodeGroupSpecials invoked with group_id=" +
                            std::to_string(group));
    const GroupNames& names = kGroups[group];
    if (wants(selection, kIsArray))
        result[kIsArray] = tql::property_boolean_t::create(kIsArray, false, computed);
    if (wants(selection, kSiblingName)) addText(result, kSiblingName, names.sibling, const_);
    if (wants(selection, kTreeLabel)) addText(result, kTreeLabel, names.tree, computed);
    if (wants(selection, kLongLabel))
        addText(result, kLongLabel, std::string(names.tree) + " on " + displayText(ownerChain),
                computed);
}

int32_t storedNodeSubtype(dbcache::InheritanceChain& chain) {
    mdb::PropertyBigNum secret(kKeySecret);
    try {
        secret.load(chain.level(0));
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return secret.value.isZero() ? 0 : kKeyed;
}

int32_t nodeSubtypeOf(dbcache::NodetypeSchema& schema, const dbcache::ValueVector& values) {
    const size_t at = schema.findProperty(kKeySecret, dbcache::kAllSubtypes);
    if (at >= values.size() || !values[at].value) return 0;
    return static_cast<const mdb::PropertyBigNum&>(*values[at].value).value.isZero() ? 0 : kKeyed;
}

void releaseNodeKey(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                    dbcache::ValueVector& values) {
    if (schema.subtypeOf(values, handler) != kKeyed) return;
    if (!pressed(schema, values, kReleaseKey, kKeyed)) return;
    dbcache::ValueSlot& secret = values[schema.findProperty(kKeySecret, kKeyed)];
    secret.value.reset();
    secret.state = 0;
}

bool nodeUpgradeFailed(dbcache::InheritanceChain& chain) {
    if (!chain.stored()) return false;
    tqlengine::TqlObjectHandlerRef node = dbcache::idResolver().getHandlerByRef(chain.ref());
    if (!node) return false;
    tqlengine::TqlObjectHandlerRef status = agentStatusOf(*node);
    if (!status) return false;
    tql::select_node_t step;
    step.class_ = classid::NodeAgentStatus;
    step.wanted_properties = {kFailedBuildno};
    tql::property_map values;
    status->tqlEncode(step, values);
    auto at = values.find(kFailedBuildno);
    return at != values.end() && at->second && !at->second->is_null;
}

void nodeBeforeStore(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                     dbcache::ValueVector& values) {
    const int32_t subtype = schema.subtypeOf(values, handler);
    if (pressed(schema, values, kClearUpgrade, subtype) && !handler.id().empty()) {
        if (tqlengine::TqlObjectHandlerRef status = agentStatusOf(handler)) {
            tql::property_vector reset;
            reset.push_back(tql::property_uint_t::create(kFailedBuildno, 0u, 0));
            std::optional<tqlengine::TqlUpdateWatcher> watch;
            if (!status->watched()) watch.emplace(status.get(), false);
            status->tqlUpdate(status->tqlVersion(), dbcache::serverPort().newVersion(), reset, 0);
        }
    }
    allocateIncidentBlock(schema, handler, values);
}

}  // namespace schemas
