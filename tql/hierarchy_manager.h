// Ancestor questions over the object tree: whether one object (the domain a
// session belongs to, say) lies above another one. The answers come from a
// table of parent links that the owner fills from a select result tree and
// refills whenever that tree is renewed; objects the table does not know are
// looked up in the object database, one logged question per missing link.
//
// One instance per process. Single-threaded: the fallback waits for the
// database inside the caller's event loop.
#pragma once

#include <map>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"

namespace tql {

class HierarchyManager {
  public:
    // The link is used for the database fallback; null leaves every unknown
    // link unanswered (false, logged).
    explicit HierarchyManager(tqlutil::dbms_link* link = nullptr) : link_(link) {}

    void setLink(tqlutil::dbms_link* link) { link_ = link; }

    // Replaces the table by the links of the tree under root; the root maps
    // to the empty id, an id seen twice keeps its first parent.
    void rebuild(const select_result_t& root);

    // True when ancestor is descendant or one of its ancestors. Before the
    // first rebuild with a tree this raises error::MessageException, which
    // the caller answers as an error. The database fallback asks at most
    // 1000 questions per call; a walk that has not ended by then (a circle
    // of parent links) is answered as a parent that cannot be found.
    bool isAncestor(const id_t& ancestor, const id_t& descendant);

    // Enters or replaces one parent link learned elsewhere (an identifier
    // trace from the database, say), so that later questions about the
    // object need no lookup. Ignored before the first rebuild.
    void learn(const id_t& id, const id_t& parent) {
        if (!parents_.empty() && !id.empty()) parents_[id] = parent;
    }

    bool initialised() const { return !parents_.empty(); }
    const std::map<id_t, id_t>& parents() const { return parents_; }

  private:
    void enter(const select_result_t& node, const id_t& parent);

    std::map<id_t, id_t> parents_;
    tqlutil::dbms_link* link_;
};

}  // namespace tql
