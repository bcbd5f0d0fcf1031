// Multi-checks and node-class configurations: a multi-check's long label
// from the group it lives in, and the sibling name of a configuration, which
// leads with the Tag object it is filed under.
#include <optional>
#include <string>
#include <vector>

#include "common/logging.h"
#include "server/database/dbcache/agent_check_schema.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/inheritance_chain.h"
#include "server/database/dbcache/name_list.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/property.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kName = 51;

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
    const std::string tag = snmpGroupPartOf(handler).tag;
    return tag.empty() ? name : name + "[" + tag + "]";
}

void checkConfigThresholds(dbcache::NodetypeSchema& schema, dbcache::ObjectHandler& handler,
                           dbcache::ValueVector& values) {
    dbcache::checkThresholdRules(schema, values, schema.subtypeOf(values, handler), std::nullopt,
                                 std::nullopt);
}

}  // namespace schemas
