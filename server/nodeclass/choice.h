// Which class configuration applies to one object of a node or of a
// descendant class: find_class_configs descends one level in the
// configuration trees and collects the configurations that apply to an
// object of a given class and name, eliminate_classes chooses one of them
// and reports conflicts. The walking passes call them level by level.
#pragma once

#include <map>
#include <set>
#include <string>

#include "server/nodeclass/model.h"

namespace nodeclass {

// Configuration object id -> the object made from it on this node (or in
// this class).
using config_object_map = std::map<tql::id_t, tql::id_t>;

// Appends to out one candidate per child of an input candidate's config
// that configures an object of class class_id named name: a configuration
// class's child by its tag, a child of the object's own class by its
// siblingName; forAll ones apply to any name but never to a special entry;
// one restricted by tagId applies only where the Tag made from that Tag is
// in tags.
void find_class_configs(candidate_vector& out, const candidate_vector& in,
                        const config_object_map& configs, uint32_t class_id,
                        const std::string& name, const std::set<tql::id_t>& tags,
                        bool special_entry);

// The chosen candidate (an element of candidates) or null when there are
// none. Ancestor classes' candidates give way to their descendants' (a
// final one is reported in overriddenFinals), each class keeps its best
// paths; several classes, several candidates of one class or an overridden
// final are a conflict, and every candidate left goes into
// conflictingConfigs. Of several classes the one whose config is
// currentConfig wins, else the first of the class with the smallest id.
// Every class eliminated (an inheritsFrom cycle) raises errors::tql
// kBadContent.
const class_candidate_t* eliminate_classes(const Engine& engine, const candidate_vector& candidates,
                                           class_choice_t& choice);

}  // namespace nodeclass
