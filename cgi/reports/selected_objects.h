// The objects that a set of chosen ids names in a select tree of domains,
// nodes, check groups and checks: the chosen domains and nodes by id, and
// the chosen checks by their path of sibling names (the siblingName of each
// enclosing check group, then the check's own), so that one check that
// exists on many nodes is recorded once.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/result_object.h"

struct SelectedCheck {
    std::list<std::string> path;
    std::string label;
    // The check's result object, which lives as long as the select result.
    const tqlquery::Object* object = nullptr;
};

// Ordered by the path element by element in byte order, a prefix first;
// the first record of a path stays.
using SelectedCheckMap = std::map<std::list<std::string>, SelectedCheck>;

// Walks the tree from object depth first: chosen Domain and Node ids are
// appended to ids (an id met twice twice), chosen checks inserted into
// checks; objects of any other class stop the walk below them. path is
// the sibling-name path down to object (empty at the first call) and is
// left as it was found. A check group or check without siblingName, or a
// chosen check without longLabel, raises errors::objecterror.
void collect_selected_objects(const tqlquery::Object& object, const std::set<std::string>& chosen,
                              std::vector<std::string>& ids, SelectedCheckMap& checks,
                              std::list<std::string>& path);
