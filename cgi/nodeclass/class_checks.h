// Where a node-class check configuration sits: for each configuration id
// (the "inherits" of a check that a class made) the class that defines it,
// its path of NodeClass tags inside the class, its own tag and whether it
// is final. The pages name the defining class of a check from it and link
// to the class's configuration page with path and tag.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"

struct class_check_info_t {
    const tqlquery::Object* nodeClass = nullptr;  // null above every class
    // Each enclosing element as "." + the element with "." and "\" escaped.
    std::string path;
    std::string tag;
    bool final = false;
};

using ClassCheckMap = std::map<std::string, class_check_info_t>;

// Sent from rootId: the configurations of the ids with everything above
// them that the walk reads.
[[nodiscard]] OwnedSelect select_class_check_configs(const std::string& rootId,
                                                     const std::set<std::string>& ids);
// The element text of one configuration object (its NodeClass tag), "" for
// objects that are no element of a path.
std::string class_check_element(const tqlquery::Object& object);
// Walks the subtree; path holds the enclosing elements and is restored.
void collect_class_check_configs(ClassCheckMap& out, const tqlquery::Object& object,
                                 const tqlquery::Object* nodeClass, std::vector<std::string>& path);
// False when the session's root is not among the results.
bool read_class_check_configs(tqlquery::Select& select, ClassCheckMap& out);
