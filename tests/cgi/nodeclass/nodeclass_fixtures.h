// Result trees of node classes for the model tests: a class object as the
// hierarchy query brings it, and a tree that holds the result objects with
// the hierarchy extracted from them.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "cgi/nodeclass/hierarchy.h"
#include "tests/cgi/object_builder.h"

namespace nodeclasstest {

inline test::O klass(const std::string& id, const std::string& label,
                     const std::list<std::string>& parents = {}, bool autoPromote = false,
                     bool hasIcon = false) {
    test::O o("NodeClass", id);
    o.text("longLabel", label)
        .ids("inheritsFrom", parents)
        .boolean("autoPromote", autoPromote)
        .boolean("hasIcon", hasIcon);
    return o;
}

class Tree {
  public:
    explicit Tree(test::O& root) : message_(root.take()), root_(new tqlquery::Object(*message_)) {
        extract_nodeclass_hierarchy_root(hierarchy_, *root_);
    }
    explicit Tree(test::O&& root) : Tree(root) {}
    tqlquery::Object& root() { return *root_; }
    const NodeClassHierarchy& hierarchy() const { return hierarchy_; }

  private:
    std::unique_ptr<protocol::Object> message_;
    std::unique_ptr<tqlquery::Object> root_;
    NodeClassHierarchy hierarchy_;
};

// A result object (with its subtree) without a hierarchy.
inline std::unique_ptr<tqlquery::Object> object(test::O& o) {
    return std::make_unique<tqlquery::Object>(o.message());
}
inline std::unique_ptr<tqlquery::Object> object(test::O&& o) { return object(o); }

}  // namespace nodeclasstest
