// The tag template: offered where tags make sense for the checks below,
// which is below array groups and node-class check-group configurations.
#include "common/class_names.h"
#include "server/database/schemas/hooks.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"

namespace schemas {

namespace {

constexpr uint32_t kIsArray = 56;

}  // namespace

void tagTemplates(dbcache::TemplateEntries& out, dbcache::ObjectHandler& parent) {
    if (parent.classNumber() == classid::NodeClassCheckGroupConfig) {
        out.emplace_back();
        return;
    }
    const tql::property_map values = tqlengine::encodeProperties(parent, {kIsArray});
    const auto* isArray = tql::presentValue<tql::property_boolean_t>(values, kIsArray);
    if (isArray != nullptr && isArray->value) out.emplace_back();
}

}  // namespace schemas
