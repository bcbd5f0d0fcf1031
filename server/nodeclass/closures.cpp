/*
 * Computes sets of classes over the inheritsFrom graph, upwards to ancestors, downwards to
 * dependents, or grown by automatic promotion, and gathers data from configuration trees. The
 * recursive walks descend only into ids newly inserted in the shared set, which ends them on
 * cycles and visits shared parents once.
 */
#include "server/nodeclass/closures.h"

#include "common/class_names.h"
#include "common/logging.h"

namespace nodeclass {

void add_ancestors(const nodeclass_table_t& table, class_set& set, const tql::id_t& id) {
    auto it = table.find(id);
    // An id not in the table has no known parents; it may still be in the set, put there by the
    // caller.
    if (it == table.end()) return;
    for (const tql::id_t& parent : it->second.inheritsFrom) {
        if (set.insert(parent).second) add_ancestors(table, set, parent);
    }
}

void ancestor_closure(const nodeclass_table_t& table, class_set& set, const class_set& given) {
    // Cleared before given is read, so the two must be different objects.
    set.clear();
    for (const tql::id_t& id : given) {
        if (set.insert(id).second) add_ancestors(table, set, id);
    }
}

void build_children_map(const nodeclass_table_t& table, children_map& children_of) {
    for (const auto& [id, entry] : table) {
        // Adds to the map without clearing it, so it should start empty.
        for (const tql::id_t& parent : entry.inheritsFrom) children_of.emplace(parent, id);
    }
}

void add_dependents(const nodeclass_table_t& table, class_set& set, const tql::id_t& id,
                    const children_map& children_of) {
    auto [first, last] = children_of.equal_range(id);
    for (auto it = first; it != last; ++it) {
        if (set.insert(it->second).second) add_dependents(table, set, it->second, children_of);
    }
    auto entry = table.find(id);
    // An autoPromote class gets in through its parents, so the dependency is followed upwards too:
    // its parents join the set along with their own dependents.
    if (entry == table.end() || !entry->second.autoPromote) return;
    for (const tql::id_t& parent : entry->second.inheritsFrom) {
        if (set.insert(parent).second) add_dependents(table, set, parent, children_of);
    }
}

void dependent_closure(const nodeclass_table_t& table, class_set& set, const class_set& given,
                       const children_map& children_of) {
    set.clear();
    for (const tql::id_t& id : given) {
        if (set.insert(id).second) add_dependents(table, set, id, children_of);
    }
}

bool auto_promote(const nodeclass_table_t& table, class_set& set,
                  const std::set<tql::id_t>& domains) {
    bool added = false;
    for (const auto& [id, entry] : table) {
        if (set.count(id) != 0 || !entry.autoPromote || domains.count(entry.domain) == 0) continue;
        // A class without parents passes as well, and is promoted on its domain alone.
        bool parentsIn = true;
        for (const tql::id_t& parent : entry.inheritsFrom) {
            if (set.count(parent) == 0) {
                parentsIn = false;
                break;
            }
        }
        if (!parentsIn) continue;
        if (tracing()) log_message("Auto promoting to " + entry.longLabel, kTrace);
        // Counts at once for classes later in the table; those earlier need another call, which
        // the true result prompts.
        set.insert(id);
        added = true;
    }
    return added;
}

void effective_classes(const nodeclass_table_t& table, class_set& set, const class_set& given,
                       const std::set<tql::id_t>& domains) {
    ancestor_closure(table, set, given);
    // Ends because each round adds at least one class of a finite table and the closure drops
    // none.
    while (auto_promote(table, set, domains)) {
        // A copy is needed because ancestor_closure empties its target first.
        const class_set grown = set;
        ancestor_closure(table, set, grown);
    }
}

void collect_config_property_ids(Engine& engine, const tql::select_result_t& object) {
    // Once both sets hold something the walk stops, also within the recursion.
    if (!engine.check_config_props.empty() && !engine.accumulation_config_props.empty()) return;
    std::set<uint32_t>* into = nullptr;
    if (object.class_ == classid::NodeClassCheckConfig) into = &engine.check_config_props;
    if (object.class_ == classid::NodeClassCheckAccumulationConfig) {
        into = &engine.accumulation_config_props;
    }
    if (into != nullptr) {
        for (const auto& [id, value] : object.properties) {
            // Only collected when the engine has the grid role.
            if (id == prop::stationLocale && !engine.grid_role) continue;
            into->insert(id);
        }
    }
    for (const auto& child : object.children) collect_config_property_ids(engine, *child);
}

void record_parents(std::map<tql::id_t, tql::id_t>& parents, const tql::select_result_t& object,
                    const tql::select_result_t* parent) {
    // The root gets no entry, and an id met twice keeps its first parent.
    if (parent != nullptr) parents.emplace(object.id, parent->id);
    for (const auto& child : object.children) record_parents(parents, *child, &object);
}

}  // namespace nodeclass
