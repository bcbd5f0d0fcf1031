// Lookups in a select result tree that the view pages and the editor share:
// an object with the chain above it, and the default label of an object in
// a box title or a view entry.
#pragma once

#include <string>
#include <vector>

#include "cgi/result_object.h"

// The object of the id in the tree (depth first, the first hit), with the
// chain from the tree's root down to its parent appended to ancestors;
// null (ancestors unchanged) when the tree does not hold it.
const tqlquery::Object* findObjectWithPath(const tqlquery::Object& tree, const std::string& id,
                                           std::vector<const tqlquery::Object*>& ancestors);

// "Deleted object" for an id the tree lacks; a domain with the labels of
// its ancestors below the root, a node with its domain, a check with its
// node. rootId is the session's root, whose label is left out.
std::string objectLabel(const std::string& id, const tqlquery::Object& tree,
                        const std::string& rootId);
