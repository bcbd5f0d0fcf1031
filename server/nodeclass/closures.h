// Closures over the node-class inheritance graph (inheritsFrom in the class
// table): a node's full class set with its ancestors and the classes auto
// promotion adds, the classes whose nodes a change of some classes concerns,
// and two collectors the table owners use.
//
// Each walk expands a class only when it was newly inserted, so a cycle of
// inheritsFrom ends.
#pragma once

#include <map>
#include <set>

#include "server/nodeclass/model.h"

namespace nodeclass {

using class_set = std::set<tql::id_t>;
using children_map = std::multimap<tql::id_t, tql::id_t>;

// Adds the ancestors of id (depth first).
void add_ancestors(const nodeclass_table_t& table, class_set& set, const tql::id_t& id);
// set becomes the given classes and all their ancestors.
void ancestor_closure(const nodeclass_table_t& table, class_set& set, const class_set& given);
// parent -> child for every inheritsFrom entry, classes in id order.
void build_children_map(const nodeclass_table_t& table, children_map& children_of);
// Adds the dependents of id: its descendants, and for an auto-promoting
// class its parents and their dependents.
void add_dependents(const nodeclass_table_t& table, class_set& set, const tql::id_t& id,
                    const children_map& children_of);
void dependent_closure(const nodeclass_table_t& table, class_set& set, const class_set& given,
                       const children_map& children_of);
// One sweep in id order: every auto-promoting class defined in one of the
// domains whose parents are all in set joins set. True when one joined.
bool auto_promote(const nodeclass_table_t& table, class_set& set,
                  const std::set<tql::id_t>& domains);
// set becomes a node's full class set: the given classes with their
// ancestors, grown by auto promotion in the domains until it stops.
void effective_classes(const nodeclass_table_t& table, class_set& set, const class_set& given,
                       const std::set<tql::id_t>& domains);
// Learns the property ids of check and check-accumulation configurations
// from the first ones met.
void collect_config_property_ids(Engine& engine, const tql::select_result_t& object);
// Records the parent of every object of the tree below object (parent may
// be null for the root); an existing entry stays.
void record_parents(std::map<tql::id_t, tql::id_t>& parents, const tql::select_result_t& object,
                    const tql::select_result_t* parent);

}  // namespace nodeclass
