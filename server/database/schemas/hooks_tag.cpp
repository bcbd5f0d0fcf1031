// The tag template: offered where tags make sense for the checks below,
// which is below array groups and node-class check-group configurations.
#include "common/class_names.h"
#include "server/database/schemas/hooks.h"

namespace schemas {

namespace {

constexpr uint32_t kIsArray = 56;

}  // namespace

void tagTemplates(dbcache::TemplateEntries& out, dbcache::ObjectHandler& parent) {
    if (parent.classNumber() == classid::NodeClassCheckGroupConfig) {
        out.emplace_back();
        return;
    }
    tql::select_node_t step;
    step.class_ = parent.classNumber();
    step.wanted_properties = {kIsArray};
    tql::property_map values;
    parent.tqlEncode(step, values);
    auto at = values.find(kIsArray);
    if (at == values.end() || !at->second || at->second->is_null) return;
    auto* isArray = dynamic_cast<const tql::property_boolean_t*>(at->second.get());
    if (isArray != nullptr && isArray->value) out.emplace_back();
}

}  // namespace schemas
