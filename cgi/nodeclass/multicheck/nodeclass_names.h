// How the basket selector labels the configuration tree of a node class
// when the checks of a MultiCheck template's series are chosen: a
// configuration object stands for the groups and checks on the class's
// nodes whose sibling names its own names (with one marker character in
// front; "*" stands for every object at its level). A row is labelled with
// what it stands for on the first node, in ascending id order, where its
// whole path from the class's node configuration resolves.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "cgi/basket/basket_names.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/result_object.h"

namespace multicheck {

// Appends the query of the real objects behind the configuration object
// and everything below it; a class outside the four of the configuration
// tree raises error::EFatal "Unexpected class <class> in addObjectQuery".
void addObjectQuery(std::string& text, const tqlquery::Object& config, bool withLongLabel);

// The configuration objects from a tree's root to one of them, by the
// parents indexed once per tree.
class ConfigPaths {
  public:
    void index(const tqlquery::Object& root);
    // From the root down to the object; empty when the tree lacks the id.
    std::vector<const tqlquery::Object*> path(const std::string& id) const;

  private:
    const tqlquery::Object* root_ = nullptr;
    std::unordered_map<std::string, const tqlquery::Object*> objects_;
    std::unordered_map<const tqlquery::Object*, const tqlquery::Object*> parents_;
};

class NodeClassTreeNames : public TreeNames {
  public:
    // Sends the query for the class's nodes; continuity makes checks that
    // are not continuous unselectable (a sum series).
    NodeClassTreeNames(const tqlquery::Object& nodeClass, const NodeClassHierarchy& hierarchy,
                       bool continuity);
    ~NodeClassTreeNames() override;
    NodeClassTreeNames(const NodeClassTreeNames&) = delete;
    NodeClassTreeNames& operator=(const NodeClassTreeNames&) = delete;

    std::string properties() override { return "siblingName"; }
    void prepare(const tqlquery::Object& root) override;
    basket_name_t name(const tqlquery::Object& object, const cgi::pagepath& page,
                       NodeClassHierarchy& hierarchy) override;

  protected:
    // Awaits the node query once; the node ids, children before parents.
    void loadNodes();
    bool resolvePath(basket_name_t& record, std::size_t position,
                     const std::vector<const tqlquery::Object*>& path,
                     const tqlquery::Object& real) const;
    basket_name_t ending(const tqlquery::Object& config, const tqlquery::Object& real,
                         std::string label) const;

    const tqlquery::Object& nodeClass_;
    const NodeClassHierarchy& hierarchy_;
    bool continuity_;
    std::vector<std::string> nodeIds_;

  private:
    OwnedSelect nodeRequest_;
    bool nodesLoaded_ = false;
    const tqlquery::Object* root_ = nullptr;
    ConfigPaths treePaths_;
    OwnedSelect treeRequest_;
    bool treeAnswered_ = false;
};

class NodeClassBasketNames : public SelectedNames, public NodeClassTreeNames {
  public:
    NodeClassBasketNames(const tqlquery::Object& nodeClass, const NodeClassHierarchy& hierarchy,
                         bool continuity)
        : NodeClassTreeNames(nodeClass, hierarchy, continuity) {}
    ~NodeClassBasketNames() override;

    void select(const std::vector<std::string>& ids) override;
    basket_name_t name(const std::string& id, const cgi::pagepath& page,
                       NodeClassHierarchy& hierarchy) override;
    using NodeClassTreeNames::name;

  private:
    bool resolveBasketPath(basket_name_t& record, std::size_t position,
                           const std::vector<const tqlquery::Object*>& path,
                           const tqlquery::Object& real, const tqlquery::Object& top) const;
    // The label of the path, resolved from the top object N; empty when it
    // does not resolve.
    std::string pathLabel(const std::vector<const tqlquery::Object*>& path,
                          const tqlquery::Object& top) const;

    OwnedSelect selectionRequest_;
    const tqlquery::Object* selectionRoot_ = nullptr;
    ConfigPaths basketPaths_;
    OwnedSelect basketRequest_;
    bool pending_ = false;
    // Chosen ids that lie outside the class: named by their longLabel.
    LongLabelNames outside_;
    bool outsideAsked_ = false;
};

}  // namespace multicheck
