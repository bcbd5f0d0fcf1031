// The visual pieces of node classes: the icon of a class (its own stored
// picture, served by the graph image program, or the nearest ancestor's),
// the class tree of a node (an icon whose tool tip lists the node's classes
// as an indented tree, linked to the nodes of those classes), the generic
// walk over that tree and the colour legend of the class configuration
// pages.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cgi/nodeclass/hierarchy.h"
#include "cgi/pagepath.h"
#include "cgi/widgets/content.h"

namespace cgi {
class tabular;
}

// The class whose stored icon stands for the class or the set; null when
// none has one (or the class is unknown).
const tqlquery::Object* icon_class_of(const tqlquery::Object& nodeClass,
                                      const NodeClassHierarchy& hierarchy);
const tqlquery::Object* icon_class_of_set(ClassIdSet classIds, const NodeClassHierarchy& hierarchy);
// One step of icon_class_of_set: leaves in icons the reached classes with
// an icon that are no superclass of another reached class with an icon.
void mark_icon_classes(const std::string& classId, bool covered,
                       const NodeClassHierarchy& hierarchy, std::map<std::string, bool>& seen,
                       ClassIdSet& icons);

// "graphimage.cgi?icon_id=...&icon_version=..." and the session's link
// parameters; the version changes with every change of the class.
std::string nodeclass_icon_address(const tqlquery::Object& iconClass);
// The image of the class (alternative text "NodeClass"), the built-in one
// when no class on the way has an icon.
cgi::content* nodeclass_icon(const std::string& classId, const NodeClassHierarchy& hierarchy);

// Called once per shown class with its depth flags: per level above it,
// whether more siblings follow at that level.
using ClassTreeCallback = std::function<void(tqlquery::Object*, const std::vector<bool>&)>;
void walk_nodeclass_tree(tqlquery::Object* current, ClassIdSet& remaining,
                         const NodeClassHierarchy& hierarchy, std::vector<bool>& depthFlags,
                         const ClassTreeCallback& callback);
void walk_nodeclass_tree_root(ClassIdSet classIds, const NodeClassHierarchy& hierarchy,
                              const ClassTreeCallback& callback);

// The tree walk's row builder: one indented row (icon and long label) per
// class into the table.
class ClassHelper {
  public:
    ClassHelper(cgi::tabular* table, const NodeClassHierarchy& hierarchy)
        : table_(table), hierarchy_(hierarchy) {}
    void addClassRow(tqlquery::Object* nodeClass, const std::vector<bool>& depthFlags);
    ClassTreeCallback callback() {
        return [this](tqlquery::Object* c, const std::vector<bool>& f) { addClassRow(c, f); };
    }

  private:
    cgi::tabular* table_;
    const NodeClassHierarchy& hierarchy_;
};

// The class icon of a node with its class tree as tool tip, linked to the
// nodes of its most specific classes; the plain node image when the node
// belongs to no class.
cgi::content* nodeclass_tree(const tqlquery::Object& node, const cgi::pagepath& current,
                             const NodeClassHierarchy& hierarchy, const std::string& title);

// The colour legend of the class configuration pages, into the left-hand
// group of the page header's menu bar; nothing in the handheld style.
void show_nodeclass_legend();
