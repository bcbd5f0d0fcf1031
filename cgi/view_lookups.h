// Lookups in a select result tree that the view pages and the editor share:
// an object by id, with or without the chain above it, a child by class, a
// text property with a default, and the default label of an object in a box
// title or a view entry. None of them sends a query.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "cgi/result_object.h"

// The object of the id in the tree (depth first, the first hit); null when
// the tree does not hold it.
const tqlquery::Object* findObjectById(const tqlquery::Object& tree, const std::string& id);

// findObjectById for many ids over one tree: the tree is indexed once, and
// an id that occurs twice gives its first object in depth-first order, as
// findObjectById does. The tree must outlive the index.
class ObjectIndex {
  public:
    explicit ObjectIndex(const tqlquery::Object& tree);
    const tqlquery::Object* find(const std::string& id) const;

  private:
    void add(const tqlquery::Object& object);
    std::unordered_map<std::string, const tqlquery::Object*> byId_;
};

// The first child of that class; error::EFatal "Expected subclass <class>
// not found." when there is none (a status object without its StatusInfo).
const tqlquery::Object& childOfClass(const tqlquery::Object& object, const std::string& className);

// The text of the property, or the fallback when it is absent or null.
std::string textPropertyOr(const tqlquery::Object& object, const std::string& name,
                           const std::string& fallback);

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
