// The part of a node's select that fetches, besides the class-derived
// objects, every object a configuration of the node's classes names but
// that is not class-derived yet, with the sub-objects its handlers need:
// one selector per configured object, shared by the configurations of
// several classes that name the same object at the same place.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>

#include "common/select_tree.h"
#include "server/nodeclass/model.h"

namespace nodeclass {

struct config_selector_key_t {
    const tql::select_node_t* parent = nullptr;
    uint32_t config_class = 0;
    bool forAll = false;
    std::string tag;  // empty for forAll
    friend bool operator<(const config_selector_key_t& a, const config_selector_key_t& b) {
        return std::tie(a.parent, a.config_class, a.forAll, a.tag) <
               std::tie(b.parent, b.config_class, b.forAll, b.tag);
    }
};
using selector_map = std::map<config_selector_key_t, tql::select_node_t*>;

// The wanted properties of the selectors by the kind of object.
struct wanted_sets_t {
    std::set<uint32_t> group;
    std::set<uint32_t> check;
    std::set<uint32_t> accumulation;
    std::set<uint32_t> multicheck;
    std::set<uint32_t> tag;
};

// Adds below parent one selector per configuration child of config (and,
// recursively, below those). A configuration class that cannot be there
// raises error::EFatal "NodeClass config class: " + its name.
void add_config_selectors(tql::select_node_t& parent, const tql::select_result_t& config,
                          selector_map& selectors, const wanted_sets_t& wanted);

// The sub-objects of a check or check accumulation that its handlers need:
// log-check rules and comments, plan subtrees, action connections and
// enumeration tag rules.
void add_check_subselectors(tql::select_node_t& check);

}  // namespace nodeclass
