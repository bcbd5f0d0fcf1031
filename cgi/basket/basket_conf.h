// The configuration of the generic basket selector and its form protocol.
// A calling page fills a basket_conf_t (on its stack, for one call); the
// configuration decides the kind of basket:
//   property basket   basket_property set: Next rewrites that object-set
//                     property of every object of basket_objects;
//   parameter basket  result_parameter set, not single choice: Next opens
//                     the next page with the ids joined by ",";
//   single choice     result_parameter set, single choice: a "[Select]" link
//                     per row opens the next page with one id.
// The basket's state is two disjoint sets of ids: in-all (in the basket)
// and, only in a property basket, in-some (held by some basket objects but
// not all, shown grey and left as they are on Next).
//
// Every field of the selector's form lives under the prefix "gb", so that
// the selector can sit inside any page. The ids of posted fields come from
// the browser: restoring them checks each one for an object id, and a
// forged value ends the page with "Malformed basket" before any request.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/widgets/content.h"

namespace tqlquery {
class Select;
}
class TreeNames;
class SelectedNames;

struct basket_conf_t {
    std::string root;
    std::string domain;
    std::set<std::string> selectable_classes;
    std::string selectable_filter;
    std::set<std::string> browsing_classes;
    std::multimap<std::string, std::string> browse_conditions;
    std::set<std::string> excluded;
    std::string alternative_parent_property;
    std::list<tqlquery::Select*> prefetched_trees;
    std::string initial_selection;
    bool single_choice = false;
    std::string root_caption;
    std::set<std::string> basket_objects;
    std::string basket_property;
    std::string result_parameter;
    std::set<std::string> initial_contents;
    TreeNames* tree_names = nullptr;
    SelectedNames* selected_names = nullptr;
};

enum class BasketKind { property, parameter, single_choice };

// The kind of the configuration; any other one raises error::EFatal
// "Unsupported basket type".
BasketKind basket_kind(const basket_conf_t& conf);

// One "gb_baskets" entry: a basket object and the version read on the
// first visit.
struct basket_entry_t {
    std::string id;
    std::string version;
};

// The "gb_baskets" value: "id:version" entries joined with
// join_escaped_list and the delimiter ",".
std::string join_basket_entries(const std::vector<basket_entry_t>& entries);
// Its entries back. An entry that does not split into exactly an object id
// and a decimal version, or a text that is no such list, raises
// error::EFatal "Malformed basket".
std::vector<basket_entry_t> split_basket_entries(const std::string& text);

// The ids of a posted field, each one an object id, else error::EFatal
// "Malformed basket".
std::set<std::string> posted_basket_ids(const std::string& field);

// Appends the selector's hidden fields to the container in the order the
// form protocol fixes: "gb_baskets" (when baskets is not null), every
// "gb_in_all", every "gb_in_some" (each group ascending), then "gb".
void add_basket_hidden_fields(cgi::joined& container, const std::string* baskets,
                              const std::set<std::string>& inAll,
                              const std::set<std::string>& inSome);
