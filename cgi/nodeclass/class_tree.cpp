/*
 * Chooses icons for node classes and shows a node's classes as a tree. Icons are looked for
 * upwards through "inheritsFrom", while the tree is walked downwards through the hierarchy's
 * subclasses. nodeclass_tree joins the two: it works out the node's effective classes, picks one
 * icon for them, fills a tooltip with the tree and wraps both in a link that carries the most
 * specific classes. The walk uses up a set of remaining classes, which is how each class is shown
 * at most once.
 */
#include "cgi/nodeclass/class_tree.h"

#include <algorithm>

#include "cgi/style.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace {

// Alignment codes for table cells, made of two fields: the horizontal part in the low two bits and
// the vertical part shifted up by two, so centre and middle is 1 + 4 = 5.
constexpr int32_t kCentreMiddle = 1 | (1 << 2);
constexpr int32_t kLeftMiddle = 2 | (1 << 2);
constexpr int32_t kLeft = 2;
constexpr int32_t kTop = 2 << 2;

// Null for an id the hierarchy does not hold; callers have to expect that for parent ids too.
const tqlquery::Object* findClass(const NodeClassHierarchy& hierarchy, const std::string& id) {
    const auto found = hierarchy.classes.find(id);
    return found == hierarchy.classes.end() ? nullptr : found->second;
}

std::list<std::string> parentsOf(const tqlquery::Object& nodeClass) {
    std::list<std::string> parents;
    nodeClass.get_objectset("inheritsFrom", parents);
    return parents;
}

// A class met again on the way up (classes that inherit from each other
// in a circle) ends that way without an icon instead of recursing for ever.
const tqlquery::Object* iconClassOf(const tqlquery::Object& nodeClass,
                                    const NodeClassHierarchy& hierarchy, ClassIdSet& visited) {
    if (nodeClass.get_bool_opt("hasIcon", false)) return &nodeClass;
    if (!visited.insert(nodeClass.id()).second) return nullptr;
    std::list<std::string> parents = parentsOf(nodeClass);
    if (parents.empty()) return nullptr;
    // A single parent is simply followed upwards. With several, the ways up may meet again, so the
    // choice is left to the rule for sets, which keeps its own record of visited classes.
    if (parents.size() == 1) {
        const tqlquery::Object* parent = findClass(hierarchy, parents.front());
        return parent == nullptr ? nullptr : iconClassOf(*parent, hierarchy, visited);
    }
    return icon_class_of_set(ClassIdSet(parents.begin(), parents.end()), hierarchy);
}

int32_t iconSize() { return cgi::style().pda() ? 16 : 24; }

}  // namespace

const tqlquery::Object* icon_class_of(const tqlquery::Object& nodeClass,
                                      const NodeClassHierarchy& hierarchy) {
    ClassIdSet visited;
    return iconClassOf(nodeClass, hierarchy, visited);
}

const tqlquery::Object* icon_class_of_set(ClassIdSet classIds,
                                          const NodeClassHierarchy& hierarchy) {
    std::map<std::string, bool> seen;
    ClassIdSet icons;
    for (const std::string& id : classIds) mark_icon_classes(id, false, hierarchy, seen, icons);
    if (icons.empty()) return nullptr;
    // Several classes may be left with icons that do not cover each other; taking the first in set
    // order makes the choice repeatable.
    return findClass(hierarchy, *icons.begin());
}

// Collects the classes whose icon is not covered by that of a more specific class. covered says
// that a class with an icon lies below on this way up. If B inherits from A, both have icons and A
// is visited first, A is entered, then B, and going up from B takes A out again, leaving B.
void mark_icon_classes(const std::string& classId, bool covered,
                       const NodeClassHierarchy& hierarchy, std::map<std::string, bool>& seen,
                       ClassIdSet& icons) {
    const tqlquery::Object* nodeClass = findClass(hierarchy, classId);
    if (nodeClass == nullptr) return;
    const auto [entry, isNew] = seen.emplace(classId, covered);
    if (isNew) {
        if (!covered && nodeClass->get_bool("hasIcon")) {
            icons.insert(classId);
            covered = true;
        }
    } else {
        // A second visit matters only when it brings cover to a class that had none. The flag
        // changes once at most, so a class's parents are visited at most twice and circles come to
        // an end.
        if (!covered || entry->second) return;
        entry->second = true;
        icons.erase(classId);
    }
    for (const std::string& parent : parentsOf(*nodeClass)) {
        mark_icon_classes(parent, covered, hierarchy, seen, icons);
    }
}

std::string nodeclass_icon_address(const tqlquery::Object& iconClass) {
    // With the version in it, the address changes whenever the icon class gets a new version.
    return "graphimage.cgi?icon_id=" + iconClass.id() + "&icon_version=" + iconClass.version() +
           cgi::image_link_parameters(false);
}

cgi::content* nodeclass_icon(const std::string& classId, const NodeClassHierarchy& hierarchy) {
    const tqlquery::Object* nodeClass = findClass(hierarchy, classId);
    const tqlquery::Object* iconClass =
        nodeClass == nullptr ? nullptr : icon_class_of(*nodeClass, hierarchy);
    // The stock image stands in for an unknown class as well as for one without any icon above it.
    if (iconClass == nullptr) return new cgi::image(cgi::images::treeNodeClass, "NodeClass");
    auto* image = new cgi::GenericImage(nodeclass_icon_address(*iconClass), "NodeClass");
    image->setSize(iconSize(), iconSize());
    return image;
}

// A null current stands for the level above the top classes: no callback, no depth flag, and the
// children are those filed under the empty key.
void walk_nodeclass_tree(tqlquery::Object* current, ClassIdSet& remaining,
                         const NodeClassHierarchy& hierarchy, std::vector<bool>& depthFlags,
                         const ClassTreeCallback& callback) {
    std::string key;
    if (current != nullptr) {
        callback(current, depthFlags);
        // Has to happen before the children are examined, or current would count as a pending
        // parent on other ways down.
        remaining.erase(current->id());
        key = current->id();
    }
    std::vector<tqlquery::Object*> children;
    const auto [first, last] = hierarchy.subclasses.equal_range(key);
    for (auto entry = first; entry != last; ++entry) {
        tqlquery::Object* child = entry->second;
        if (remaining.count(child->id()) == 0) continue;
        // A class with several parents is shown under the one reached last.
        bool otherParentPending = false;
        // If D inherits from B and C and both are to be shown, D is passed over under B while C
        // remains, and appears under C once B is done.
        for (const std::string& parent : parentsOf(*child)) {
            if (parent != key && remaining.count(parent) != 0) {
                otherParentPending = true;
                break;
            }
        }
        if (!otherParentPending) children.push_back(child);
    }
    const tqlquery::ObjectOrder byLabel = tqlquery::make_sort_order("longLabel", true);
    // The stable sort keeps classes with equal labels in the hierarchy's order.
    std::stable_sort(children.begin(), children.end(),
                     [&byLabel](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return byLabel(*a, *b);
                     });
    for (std::size_t i = 0; i < children.size(); ++i) {
        // A class listed under two parents at one level is walked once.
        if (remaining.count(children[i]->id()) == 0) continue;
        // One flag per level below the top, true while more siblings are listed after this one:
        // three children get true, true, false. The flag is popped after the subtree, so callbacks
        // see just their own ancestors' levels.
        if (current != nullptr) depthFlags.push_back(i + 1 < children.size());
        walk_nodeclass_tree(children[i], remaining, hierarchy, depthFlags, callback);
        if (current != nullptr) depthFlags.pop_back();
    }
}

// Takes the set by value because the walk empties it. The walk goes down only through classes in
// the set, so a class whose parents are all outside it is not shown unless it is a top class.
void walk_nodeclass_tree_root(ClassIdSet classIds, const NodeClassHierarchy& hierarchy,
                              const ClassTreeCallback& callback) {
    std::vector<bool> depthFlags;
    walk_nodeclass_tree(nullptr, classIds, hierarchy, depthFlags, callback);
}

void ClassHelper::addClassRow(tqlquery::Object* nodeClass, const std::vector<bool>& depthFlags) {
    auto* row = new cgi::tabline;
    // Uses only the number of flags, one spacer per level, and not their values.
    for (std::size_t i = 0; i < depthFlags.size(); ++i) row->add(new cgi::spacer(24, 24), 0, "0%");
    row->add(nodeclass_icon(nodeClass->id(), hierarchy_), kCentreMiddle, "0%");
    row->add(new cgi::nbsp, 0, "0%");
    row->add(new cgi::textfield(nodeClass->get_text("longLabel"), 2), kLeftMiddle, "100%");
    // Each row gets a table of its own: rows of different depth have different numbers of cells
    // and would otherwise share column widths.
    auto* inner = new cgi::tabular(false, "100%");
    inner->setSpacing(0, 0);
    inner->addLine(row);
    table_->newLine();
    table_->add(inner);
}

cgi::content* nodeclass_tree(const tqlquery::Object& node, const cgi::pagepath& current,
                             const NodeClassHierarchy& hierarchy, const std::string& title) {
    std::list<std::string> given;
    node.get_objectset("nodeClasses", given);
    ClassIdSet effective;
    effective_nodeclasses(effective, ClassIdSet(given.begin(), given.end()), hierarchy);
    // Without classes there is nothing to list or filter by, so the plain image comes without
    // tooltip or link.
    if (effective.empty()) return new cgi::image(cgi::images::treeNode, "Node");

    const tqlquery::Object* iconClass = nullptr;
    if (effective.size() == 1) {
        const tqlquery::Object* only = findClass(hierarchy, *effective.begin());
        if (only != nullptr) iconClass = icon_class_of(*only, hierarchy);
    } else {
        iconClass = icon_class_of_set(effective, hierarchy);
    }

    auto* tip = new cgi::tabular(false, "");
    tip->setSpacing(0, 0);
    if (!title.empty()) {
        tip->newLine();
        tip->add(new cgi::textfield(title, 0));
    }
    ClassHelper helper(tip, hierarchy);
    // The walk works on a copy, so effective is still complete for the call below. The rows go
    // into tip through helper, which has to live until the walk is over.
    walk_nodeclass_tree_root(effective, hierarchy, helper.callback());

    ClassIdSet mostSpecific;
    most_specific_nodeclasses(mostSpecific, effective, hierarchy);

    cgi::content* face = nullptr;
    if (iconClass != nullptr) {
        auto* image = new cgi::GenericImage(nodeclass_icon_address(*iconClass), "Node");
        image->setSize(iconSize(), iconSize());
        face = image;
    } else {
        face = new cgi::image(cgi::images::treeNode, "Node");
    }
    cgi::pagepath target("1.1.11", current);
    target.setParameter("nodeclasses", tqlSetLiteral(mostSpecific, true));
    target.setParameter("filtermode", "all");
    return new cgi::link(target, new cgi::ToolTip(face, tip));
}

void show_nodeclass_legend() {
    // Tested before the logo, so the small layout does not need a page header.
    if (cgi::style().pda()) return;
    if (cgi::theLogo == nullptr) error::assertFail("show_nodeclass_legend without a page header");
    static const struct {
        const char* colour;
        const char* text;
    } kRows[] = {
        {cgi::kLegendExpands, "Present on all nodes in the class and expands on click."},
        {cgi::kLegendPresent, "Present on all nodes in the class."},
        {cgi::kLegendPartly, "Only present on some nodes in the class."},
        {cgi::kLegendDown,
         "Already active on some nodes in the class, in a way causing conflicts if added to this "
         "class."},
    };
    auto* legend = new cgi::tabular(false, "100%");
    legend->setSpacing(0, 2);
    legend->cssClass = "leftboxes";
    legend->addLine(
        (new cgi::fullline(new cgi::textfield("Legend", 0), false))->setClass("leftboxheader"));
    for (const auto& row : kRows) {
        legend->newLine();
        legend->add(new cgi::ColorBox(row.colour), kTop);
        legend->add(new cgi::textfield(row.text, 9), kLeft);
    }
    legend->newLine();
    cgi::theLogo->addMenuItem(legend, false);
}
