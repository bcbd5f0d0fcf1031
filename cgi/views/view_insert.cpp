/*
 * Builds the browse tree from which an object is picked for a view, and creates the entry once one
 * is picked. Both kinds of view run through insertItem and addEntry; an InsertKind constant
 * carries what differs, and the public functions choose it and, for the add step, the placement.
 * insertItem finds the view's domain, selects the chain down to the browsed object with what lies
 * below, and makes the rows; a path one level deeper it hands on to the add step. Success leaves
 * by a thrown NewPage to the editor, failure returns a message box.
 */
#include "cgi/views/view_insert.h"

#include <memory>

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace cgi::views {

namespace {

constexpr uint32_t kStringType = 6;
constexpr uint32_t kObjectReference = 7;
constexpr uint32_t kIntType = 3;
constexpr uint32_t kUnsignedType = 2;
constexpr int32_t kBackButton = 6;

// What differs between the two kinds of view.
struct InsertKind {
    const char* viewClass;  // the edited view's class
    const char* editor;     // the editor's path
    const char* addStep;    // the add step's path
    const char* addLabel;
    bool graphical;
};
constexpr InsertKind kBoxView{"View", "1.3.2", "1.3.2.1.1", "[Add to view]", false};
constexpr InsertKind kGraphicalView{"GraphicalView", "1.3.12", "1.3.12.1.1",
                                    "[Add to graphical view]", true};

constexpr const char* kCheckProperties =
    "[treeLabel, type, snmpType, remoteType, checkType, isSpecialArrayEntry]{active = true}";

std::string idParameter(const pagepath& path, const char* name) {
    const std::string id = path.getParameter(name);
    (void)tqlquery::idLiteral(id);
    return id;
}

// The domain that holds the view: the last domain on the way from the
// session's domain down to it.
std::string viewDomain(const InsertKind& kind, const std::string& viewId) {
    const std::string domainId = requestSession()->domainId();
    tqlquery::Select& select =
        keep_for_page(send_select(domainId, std::string("Domain* > ") + kind.viewClass +
                                                "{id = " + tqlquery::idLiteral(viewId) + "}"));
    await_select(select);
    const tqlquery::Object* object = &select.find_result(domainId);
    std::string domain;
    // The filter names one view, so the first child is followed at every level, and each Domain
    // passed replaces the one before: D1 > D2 > View gives D2. The view ends the walk and, not
    // being a Domain, leaves the result alone.
    while (true) {
        if (object->className() == "Domain") domain = object->id();
        if (object->children().empty()) break;
        object = object->children().front().get();
    }
    return domain;
}

// Being noreturn, it lets callers go on to use a pointer that they have just tested for null.
[[noreturn]] void notBelowDomain() { throw error::EFatal("Object is not below the view's domain"); }

// Whether the object is the domain or lies below it, as the session sees it.
void requireBelow(const std::string& domainId, const std::string& objectId) {
    if (objectId == domainId) return;
    tqlquery::Select& select =
        keep_for_page(send_select(domainId, ".* > .{id = " + tqlquery::idLiteral(objectId) + "}"));
    await_select(select);
    if (select.find_result_opt(domainId) == nullptr) notBelowDomain();
}

// Asks for the chain of ancestors down to the object, then for what can be listed below it; checks
// are reached both through groups and directly. The edited view is excluded from its own kind, so
// it is not offered as an entry of itself, and a box view is offered no graphical views.
std::string browseQuery(const InsertKind& kind, const std::string& objectId,
                        const std::string& viewId) {
    const std::string check = std::string("Check$") + kCheckProperties;
    std::string views = "View[treeLabel]";
    if (kind.graphical) {
        views += " | GraphicalView[treeLabel]{id != " + tqlquery::idLiteral(viewId) + "}";
    } else {
        views = "View[treeLabel]{id != " + tqlquery::idLiteral(viewId) + "}";
    }
    return ".*[treeLabel] > .$[treeLabel]{id = " + tqlquery::idLiteral(objectId) +
           "} > (Domain[treeLabel] | Node[treeLabel] | CheckGroup*$[treeLabel] > " + check +
           " > CheckAccumulation[treeLabel] | " + check + " > CheckAccumulation[treeLabel] | " +
           views + ")";
}

content* accumulationArrow() { return new image(images::smallArrow, "Accumulation"); }

content* insertItem(const InsertKind& kind, const pagepath& path) {
    // A path such as 1.3.2.1.1 has five elements; the fifth, element(4), names the add step. This
    // is settled before any browse parameter is read.
    if (path.depth() > 4) {
        if (path.element(4) != 1) interface_error();
        return kind.graphical ? graphicalViewAddEntry(path) : boxViewAddEntry(path);
    }
    thePage.setRefresh(-1, "");
    const std::string viewId = idParameter(path, "view");
    const std::string domainId = viewDomain(kind, viewId);
    std::string objectId = path.getParameter("object");
    if (objectId.empty()) objectId = domainId;
    (void)tqlquery::idLiteral(objectId);

    tqlquery::Select& select =
        keep_for_page(send_select(domainId, browseQuery(kind, objectId, viewId)));
    await_select(select);
    tqlquery::Object* x = select.find_result_opt(domainId);
    if (x == nullptr) notBelowDomain();

    auto* tree = new optiontree(new textfield("Item", 0),
                                optiontree::Options{{new textfield("Options", 0), "", "", 0}});
    const pagepath addStep(kind.addStep, path);
    bool groupReached = false;
    // Each object above the browsed one gets a row whose label links back to it, and x moves one
    // step down the chain. The browsed object's own row follows after the loop, with plain text as
    // its label.
    while (x->id() != objectId) {
        content* option = nullptr;
        if (x->className() == "CheckGroup") {
            option = new nbsp();
        } else {
            pagepath target = addStep;
            target.setParameter("selobject", x->id());
            option = new link(target, new textfield(kind.addLabel, 0));
        }
        // A copy of path with only object changed, so that view and, for a box view, position
        // travel along while browsing.
        pagepath browse = path;
        browse.setParameter("object", x->id());
        std::string label;
        const ImageDescriptor& icon = class_label(*x, label, false);
        tree->add_image_node(new link(browse, new textfield(x->get_text("treeLabel"), 0)),
                             optiontree::Options{{option, "", "", 0}}, icon, label, "");
        // The chain holds one child per object down to the object itself.
        if (x->children().size() != 1) notBelowDomain();
        x = x->children().front().get();
        // Moves the goal of the loop at the first group: if G1 holds only G2, and G2 two checks,
        // asking for G1 opens G2 with G1 as a row above. This must come before the loop condition
        // is tested again, or the walk would stop at G1. Once is enough, since the whole chain is
        // followed at one go.
        if (!groupReached && x->className() == "CheckGroup") {
            groupReached = true;
            const std::string inner = innermostSingleCheckGroup(*x);
            if (!inner.empty()) objectId = inner;
        }
    }
    content* option = nullptr;
    if (x->className() == "CheckGroup") {
        option = new nbsp();
    } else {
        pagepath target = addStep;
        target.setParameter("selobject", x->id());
        option = new link(target, new textfield(kind.addLabel, 0));
    }
    std::string label;
    const ImageDescriptor& icon = class_label(*x, label, true);
    tree->add_image_node(new textfield(x->get_text("treeLabel"), 0),
                         optiontree::Options{{option, "", "", 0}}, icon, label, "");

    // Sorted before the rows are made, because addChildRowsOfClass keeps the list order within a
    // class; the order of the calls below then fixes the order of the classes.
    x->sort_children({"treeLabel", true});
    const std::string step = kind.addStep;
    addChildRowsOfClass(*x, *tree, "Domain", nullptr, "", nullptr, true, path, step, true);
    addChildRowsOfClass(*x, *tree, "Node", nullptr, "", nullptr, true, path, step, true);
    addChildRowsOfClass(*x, *tree, "CheckGroup", nullptr, "", nullptr, false, path, step, true);
    // Checks and their accumulations get add links but cannot be browsed into, and the arrow marks
    // the accumulation rows alone. Views likewise end the browsing.
    addChildRowsOfClass(*x, *tree, "Check", nullptr, "CheckAccumulation", accumulationArrow, true,
                        path, step, false);
    addChildRowsOfClass(*x, *tree, "View", nullptr, "", nullptr, true, path, step, false);
    if (kind.graphical) {
        addChildRowsOfClass(*x, *tree, "GraphicalView", nullptr, "", nullptr, true, path, step,
                            false);
    }
    return tree;
}

content* addEntry(const InsertKind& kind, const pagepath& path,
                  const tqlquery::PropertyList& placement) {
    const std::string selected = idParameter(path, "selobject");
    const std::string viewId = idParameter(path, "view");
    // selobject comes from the path and not from the tree, so its place below the view's domain is
    // established again before anything is created; requireBelow throws otherwise.
    requireBelow(viewDomain(kind, viewId), selected);
    protocol::Property entry;
    tql::encode(entry, "entry", kObjectReference, selected);
    tqlquery::PropertyList properties{entry};
    properties.insert(properties.end(), placement.begin(), placement.end());
    // The releaser also runs when NewPage is thrown below, so the request is given back on both
    // ways out.
    const std::unique_ptr<tqlquery::Create, RequestReleaser> create(new tqlquery::Create(
        viewId, kind.graphical ? "GraphicalViewNode" : "ViewEntry", std::move(properties)));
    const int32_t status = executeRequest(*create);
    const pagepath editor(kind.editor, path);
    if (status == 0) throw NewPage(editor);
    return createFailedBox(status, editor);
}

}  // namespace

content* createFailedBox(int32_t status, const pagepath& editor) {
    thePage.setRefresh(-1, "");
    auto* box = new messagebox("Create failed!", messagebox::error);
    box->add(new textfield("The operation failed with the following error:", 0));
    box->add((new ulist())->add(new textfield("Operation failed: " + tql::errorString(status), 0)));
    box->setPrimaryButton(editor, kBackButton);
    return box;
}

// Sub-class rows go into the same tree right after their parent's row, by a recursive call that
// names no further sub-class, so the depth is two at most. leading and subLeading are functions
// rather than widgets, so that each row gets a new one.
void addChildRowsOfClass(const tqlquery::Object& parent, optiontree& tree,
                         const std::string& className, content* (*leading)(),
                         const std::string& subClass, content* (*subLeading)(), bool addLinks,
                         const pagepath& path, const std::string& addStep, bool browse) {
    for (const auto& child : parent.children()) {
        if (child->className() != className) continue;
        content* option = nullptr;
        if (addLinks) {
            pagepath target(addStep, path);
            target.setParameter("selobject", child->id());
            option = viewAddLink(path, target);
        } else {
            option = new nbsp();
        }
        auto* label = new joined();
        if (leading != nullptr) label->add(leading());
        if (browse) {
            pagepath into = path;
            into.setParameter("object", child->id());
            label->add(new link(into, new textfield(child->get_text("treeLabel"), 0)));
        } else {
            label->add(new textfield(child->get_text("treeLabel"), 0));
        }
        std::string classText;
        const ImageDescriptor& icon = class_label(*child, classText, false);
        tree.add_image_child(label, optiontree::Options{{option, "", "", 0}}, icon, classText, "");
        if (!subClass.empty()) {
            addChildRowsOfClass(*child, tree, subClass, subLeading, "", nullptr, addLinks, path,
                                addStep, false);
        }
    }
}

content* viewAddLink(const pagepath& path, const pagepath& target) {
    const bool graphical = path.depth() > 2 && path.element(2) == 12;
    return new link(target,
                    new textfield(graphical ? kGraphicalView.addLabel : kBoxView.addLabel, 0));
}

std::string innermostSingleCheckGroup(const tqlquery::Object& group) {
    const tqlquery::Object* object = &group;
    // Stops at a group with no child, with several, or with a single child of another class: G1 >
    // G2 > two checks gives G2. A group without such a chain gives its own id.
    while (object->children().size() == 1 &&
           object->children().front()->className() == "CheckGroup") {
        object = object->children().front().get();
    }
    return object->id();
}

content* boxViewInsertItem(const pagepath& path) { return insertItem(kBoxView, path); }

content* graphicalViewInsertItem(const pagepath& path) { return insertItem(kGraphicalView, path); }

content* boxViewAddEntry(const pagepath& path) {
    const std::string position = path.getParameter("position");
    protocol::Property cell;
    // A missing position counts as 0; otherwise the text is parsed here, before addEntry sends any
    // select.
    tql::encode(cell, "position", kIntType, position.empty() ? 0 : parseInt(position));
    return addEntry(kBoxView, path, {cell});
}

content* graphicalViewAddEntry(const pagepath& path) {
    protocol::Property x;
    protocol::Property y;
    protocol::Property label;
    // The new node starts at 0, 0 whatever the path holds; unlike the box view's step, this one
    // reads no position parameter.
    tql::encode(x, "xCoordinate", kUnsignedType, uint32_t{0});
    tql::encode(y, "yCoordinate", kUnsignedType, uint32_t{0});
    tql::encode(label, "label", kStringType, std::string());
    return addEntry(kGraphicalView, path, {x, y, label});
}

}  // namespace cgi::views
