#include "tql/hierarchy_manager.h"

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/type_name.h"

namespace tql {

namespace {
// The object class "." and its parentId property.
constexpr uint32_t ANY_CLASS = 13;
constexpr uint32_t PARENT_ID_PROPERTY = 2;
// Database questions one call may ask. The parent links come from the
// database and may run in a circle; the walk must end all the same. No
// domain tree is anywhere near this deep.
constexpr int MAX_FALLBACK_STEPS = 1000;
}  // namespace

void HierarchyManager::rebuild(const select_result_t& root) {
    parents_.clear();
    enter(root, id_t{});
}

void HierarchyManager::enter(const select_result_t& node, const id_t& parent) {
    parents_.emplace(node.id, parent);
    for (const auto& child : node.children) {
        if (child) enter(*child, node.id);
    }
}

bool HierarchyManager::isAncestor(const id_t& ancestor, const id_t& descendant) {
    // An ordinary error, answered to the asker: an early question must not
    // look like a reason to end the program.
    if (parents_.empty())
        throw error::MessageException(
            "HierarchyManager::isAncestor() invoked on uninitialized object");
    id_t c = descendant;
    for (int questions = 0;;) {
        if (c == ancestor) return true;
        if (c.empty()) return false;
        auto it = parents_.find(c);
        if (it != parents_.end()) {
            c = it->second;
            continue;
        }
        if (questions++ == MAX_FALLBACK_STEPS) {
            log_message("Could not find parent of " + id_t::toString(c), 0);
            return false;
        }
        std::unique_ptr<property_t> parent;
        try {
            if (link_ == nullptr) throw errors::tql(2, "");
            parent = tqlutil::getProperty(c, ANY_CLASS, PARENT_ID_PROPERTY, *link_);
            log_message("Fallback looking up parent of " + id_t::toString(c), 0);
        } catch (const errors::tql&) {
            log_message("Could not find parent of " + id_t::toString(c), 0);
            return false;
        }
        c = checked_cast<property_object_t>(parent.get())->value.id;
    }
}

}  // namespace tql
