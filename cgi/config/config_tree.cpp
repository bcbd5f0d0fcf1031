// Page 1.2: the configuration tree of one domain.
#include <list>
#include <set>
#include <string>

#include "cgi/comquery.h"
#include "cgi/config/config_pages.h"
#include "cgi/config/object_ids.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/numbers.h"

namespace config {

namespace {

using Option = cgi::optiontree::Option;
using Options = cgi::optiontree::Options;

// Masks for Object::flags(), each tested with &, so both can be set at once: flags of 6 mean a
// read-only template.
constexpr uint32_t kTemplateFlag = 2;
constexpr uint32_t kReadOnlyFlag = 4;

// Labels lose three characters a level in the handheld style; below three
// a label could not be cut any more.
constexpr int kFirstLabelWidth = 18;
constexpr int kLeastLabelWidth = 3;

// configuration_tree keeps pointers into the result while it builds the page, so the select is
// handed to keep_for_page and must not end with this call.
tqlquery::Select& answered(OwnedSelect select) {
    await_select(*select);
    return keep_for_page(std::move(select));
}

// Only the handheld style cuts labels. The other styles ignore the width, so labelWidth may shrink
// with the depth without any effect there.
std::string fitted(const std::string& label, int width) {
    return cgi::style().pda() ? dot_string_width(label, width) : label;
}

// Each call makes a new nbsp, so no widget is shared between two cells.
Option blank() { return Option{new cgi::nbsp(), "", "", 0}; }
// Carries the same "s" as selectionBox, so a row without a check box still has a matching cell in
// the selection column.
Option blankSelection() { return Option{new cgi::nbsp(), "", "s", 0}; }

cgi::pagepath withParameter(const cgi::pagepath& base, const std::string& name,
                            const std::string& value) {
    // Works on a copy: callers pass state.current, which the following rows need unchanged.
    cgi::pagepath target = base;
    target.setParameter(name, value);
    return target;
}

cgi::pagepath pageWith(const char* text, const cgi::pagepath& current, const std::string& name,
                       const std::string& value) {
    return withParameter(cgi::pagepath(text, current), name, value);
}

cgi::content* textLink(const cgi::pagepath& target, const std::string& label) {
    return new cgi::link(target, new cgi::textfield(label));
}

struct ActionLink {
    const char* label;
    const char* page;
};

// The row's action links, one blank between neighbours.
Option actionLinks(const cgi::pagepath& current, const std::string& parameter,
                   const std::string& id, std::initializer_list<ActionLink> links) {
    auto* cell = new cgi::joined();
    bool first = true;
    for (const ActionLink& action : links) {
        if (!first) cell->add(new cgi::textfield(" "));
        first = false;
        // The parameter name depends on the kind of object. A subdomain goes out as cfgdomain,
        // because the parameter domain already says which domain the tree shows.
        cell->add(textLink(pageWith(action.page, current, parameter, id), action.label));
    }
    return Option{cell, "", "", 0};
}

// Object 17 in version 3 gives "17:3". The check boxes and the dependency link of a node both send
// this form, so it has to stay the same for both.
std::string selectionElement(const tqlquery::Object& object) {
    return object.id() + ":" + object.version();
}

Option selectionBox(const tqlquery::Object& object, cgi::SelectionCheckBox* group) {
    auto* box = new cgi::GenericCheckBox("selection", selectionElement(object));
    // Joining the group ties the box to the select-all box in the header and to the buttons that
    // depend on that group.
    group->addMember(box, true);
    return Option{box, "", "s", 1};
}

// A node that never had dependencies may carry a null set.
std::list<std::string> dependenciesOf(const tqlquery::Object& node) {
    std::list<std::string> ids;
    if (!node.is_null("dependsOn")) node.get_objectset("dependsOn", ids);
    return ids;
}

bool writable(const tqlquery::Object& object) { return (object.flags() & kReadOnlyFlag) == 0; }
bool isTemplate(const tqlquery::Object& object) { return (object.flags() & kTemplateFlag) != 0; }

const tqlquery::Object& onlyChild(const tqlquery::Object& object) {
    // The walk down to the shown domain follows one child per level. With none or several there is
    // no single way down, and front() on an empty list would be undefined.
    if (object.children().size() != 1) cgi::consistency_error("Expected excatly one child-node...");
    return *object.children().front();
}

// Shared by the functions that build the rows, and filled in a fixed order. The marker and the
// conflict sets come from prescan before the header is built, the two groups must exist before the
// first check box or button is made, and the hierarchy must be complete before the first node row.
// labelWidth shrinks while the ancestors are drawn and then holds for the rows below.
struct TreeState {
    cgi::pagepath current;
    bool marker = false;
    std::set<std::string> conflictingDomains;
    std::set<std::string> conflictingNodes;
    NodeClassHierarchy hierarchy;
    int labelWidth = kFirstLabelWidth;
    cgi::SelectionCheckBox* domainGroup = nullptr;
    cgi::SelectionCheckBox* nodeGroup = nullptr;
};

// The marker column leads when one row needs it; the other columns follow.
Options cells(const TreeState& state, Option marker, Option selection, Option options) {
    Options out;
    // Rows pass a marker in any case and it is dropped here when the column is not in use. The
    // header goes through this function too, so header and rows agree: three cells with the marker
    // column, two without.
    if (state.marker) out.push_back(std::move(marker));
    out.push_back(std::move(selection));
    out.push_back(std::move(options));
    return out;
}

// Goes over the direct children once before anything is drawn, because the header already has to
// know whether the marker column exists. One conflict or one dependency is enough to switch it on
// for the whole table.
void prescan(TreeState& state, const tqlquery::Object& shown) {
    for (const auto& child : shown.children()) {
        const std::string& kind = child->className();
        if (kind == "Domain") {
            std::list<std::string> conflicts;
            // The select also fetches conflicts from domains deeper down. They are counted for the
            // direct child, since only that one has a row on this page.
            collect_ids_of_class(conflicts, child.get(), "NodeClassConflict");
            if (!conflicts.empty()) {
                state.conflictingDomains.insert(child->id());
                state.marker = true;
            }
        } else if (kind == "NodeClassConflict") {
            // A conflict that names no node has no row to mark, so it is left out. The others are
            // kept by node id, so it does not matter whether the conflict or its node comes first
            // among the children.
            if (!child->is_null("node")) {
                state.conflictingNodes.insert(child->get_object("node"));
                state.marker = true;
            }
        } else if (kind == "Node") {
            // Only the need for the column is noted; addNodeRow reads the dependencies again when
            // it draws the icon.
            if (!dependenciesOf(*child).empty()) state.marker = true;
        }
    }
}

cgi::content* conflictIcon(const cgi::pagepath& target) {
    return new cgi::ToolTip(
        new cgi::link(target, new cgi::image(cgi::images::configWarning, "Conflict")),
        "Click to see details of the configuration conflicts");
}

void addSubdomainRow(cgi::optiontree& tree, TreeState& state, const tqlquery::Object& domain) {
    // The label and the conflict icon share this target: the same page with the subdomain as the
    // shown one, which is how the user moves down the tree.
    const cgi::pagepath target = withParameter(state.current, "domain", domain.id());
    Option marker = blank();
    if (state.conflictingDomains.count(domain.id()) != 0) {
        marker = Option{conflictIcon(target), "", "", 0};
    }
    Option options = blank();
    // Without the capability the cell stays blank instead of being left out, so that the columns
    // still line up.
    if (user_may("capDomains")) {
        options = actionLinks(state.current, "cfgdomain", domain.id(),
                              {{"[Edit]", "1.2.1.4"}, {"[Delete]", "1.2.1.3"}});
    }
    tree.add_image_child(textLink(target, fitted(domain.get_text("treeLabel"), state.labelWidth)),
                         cells(state, std::move(marker), selectionBox(domain, state.domainGroup),
                               std::move(options)),
                         cgi::images::treeFolderClosed, "Domain", "");
}

void addNodeRow(cgi::optiontree& tree, TreeState& state, const tqlquery::Object& node) {
    Option marker = blank();
    // cells would drop the marker anyway when the column is off, so no icons are built then. A
    // node may have both a conflict and dependencies, hence a joined cell, which stays empty when
    // it has neither.
    if (state.marker) {
        auto* icons = new cgi::joined();
        if (state.conflictingNodes.count(node.id()) != 0) {
            icons->add(conflictIcon(pageWith("1.2.2.9", state.current, "node", node.id())));
        }
        if (!dependenciesOf(node).empty()) {
            cgi::pagepath target = pageWith("1.2.8.4", state.current, "node", node.id());
            // The target page gets the node twice, as node and as a selection of one element in
            // the form that a ticked check box would send.
            target.setParameter("selection", selectionElement(node));
            icons->add(new cgi::ToolTip(
                new cgi::link(target, new cgi::image(cgi::images::dependencyIn, "Dependency")),
                "Click here to see or change the dependencies for this node"));
        }
        marker = Option{icons, "", "", 0};
    }
    // nodeclass_tree draws the node's classes from state.hierarchy, so the select for the classes
    // must have been evaluated before the first node row.
    tree.add_child(new cgi::textfield(fitted(node.get_text("treeLabel"), state.labelWidth)),
                   cells(state, std::move(marker), selectionBox(node, state.nodeGroup),
                         actionLinks(state.current, "node", node.id(),
                                     {{"[Edit]", "1.2.2.4"},
                                      {"[Copy]", "1.2.2.5"},
                                      {"[Delete]", "1.2.2.3"}})),
                   nodeclass_tree(node, state.current, state.hierarchy,
                                  "Click to view all members of:"));
}

// The kinds of rows after subdomains and nodes, in their order on the page.
struct PlainKind {
    // Compared with className() of each child, so it must match the class name exactly, unlike
    // alt, which is only passed on for display.
    const char* className;
    // Dereferenced for each row without a test, so an entry must not leave it null.
    const cgi::ImageDescriptor* icon;
    const char* alt;
    // The name under which the edit and delete pages of this kind receive the id of the object.
    const char* parameter;
    ActionLink edit;
    ActionLink remove;
};

// The order of the entries is the order on the page. A new kind needs an entry here and its class
// in the select of configuration_tree, or no object of it will ever be found.
const PlainKind kPlainKinds[] = {
    {"DomainExport", &cgi::images::treeMount, "DomainExport", "export",
     {"[Edit]", "1.2.10.2"}, {"[Delete]", "1.2.10.3"}},
    {"MountPoint", &cgi::images::treeMount, "Mountpoint", "mount",
     {"[Edit]", "1.2.9.2"}, {"[Delete]", "1.2.9.3"}},
    {"User", &cgi::images::treeUser, "User", "user", {"[Edit]", "1.2.3.2"},
     {"[Delete]", "1.2.3.3"}},
    {"AlertGroup", &cgi::images::treeGroup, "Group", "group", {"[Edit]", "1.2.4.2"},
     {"[Delete]", "1.2.4.3"}},
    {"Report", &cgi::images::treeReportTemplate, "Report", "report", {"[Edit]", "1.2.5.2.2"},
     {"[Delete]", "1.2.5.3"}},
};

void addNetworkScanRow(cgi::optiontree& tree, TreeState& state, const tqlquery::Object& scan) {
    auto* options = new cgi::joined();
    options->add(new cgi::textfield(" "));
    options->add(new cgi::textfield(" "));
    options->add(textLink(pageWith("1.2.7.2", state.current, "networkscan", scan.id()), "[Abort]"));
    tree.add_image_child(
        textLink(pageWith("1.2.7.1.2", state.current, "networkscan", scan.id()),
                 fitted(scan.get_text("treeLabel"), state.labelWidth)),
        cells(state, blank(), blankSelection(), Option{options, "", "", 0}),
        cgi::images::networkScanProgress, "NetworkScan", "");
}

// Makes one pass per kind over children that are already sorted, so rows are grouped by kind and
// keep the label order within it. The children a (User), b (Node) and c (Domain) come out as c, b,
// a.
void addChildRows(cgi::optiontree& tree, TreeState& state, const tqlquery::Object& shown) {
    for (const auto& child : shown.children()) {
        if (child->className() == "Domain") addSubdomainRow(tree, state, *child);
    }
    for (const auto& child : shown.children()) {
        // Read-only nodes get no row, while the subdomains above are listed without that test.
        if (child->className() == "Node" && writable(*child)) addNodeRow(tree, state, *child);
    }
    for (const PlainKind& kind : kPlainKinds) {
        for (const auto& child : shown.children()) {
            // The select returns mount points and exports both as objects and as templates. Only
            // the objects become rows; the templates decide what the "Add new" pane offers.
            if (child->className() != kind.className || !writable(*child) || isTemplate(*child)) {
                continue;
            }
            tree.add_image_child(
                new cgi::textfield(fitted(child->get_text("treeLabel"), state.labelWidth)),
                cells(state, blank(), blankSelection(),
                      actionLinks(state.current, kind.parameter, child->id(),
                                  {kind.edit, kind.remove})),
                *kind.icon, kind.alt, "");
        }
    }
    for (const auto& child : shown.children()) {
        if (child->className() == "NetworkScan" && writable(*child)) {
            addNetworkScanRow(tree, state, *child);
        }
    }
}

cgi::GenericButton* selectionButton(const char* name, const cgi::ImageDescriptor& image,
                                    const char* label,
                                    std::initializer_list<cgi::SelectionCheckBox*> groups) {
    auto* button = new cgi::GenericButton(name, &image, label);
    button->setOkButton();
    // No box is ticked when the page is first drawn, so the button starts disabled; the loop below
    // ties it to the groups whose ticks concern it.
    button->setDisabled(true);
    for (cgi::SelectionCheckBox* group : groups) group->addDependentButton(button, true);
    return button;
}

void addActionRow(cgi::optiontree& tree, const TreeState& state) {
    auto* left = new cgi::tabular(false, "0%");
    auto* discovery = new cgi::MouseOverLink(cgi::pagepath("1.2.7.1", state.current),
                                             &cgi::images::autoDiscovery, "Auto-discovery");
    discovery->setPdaTextLink();
    left->add(discovery);

    // Move and NodeClasses work on nodes only and hang on the node group alone. Delete and
    // Dependencies also take subdomains, so they are tied to both groups.
    cgi::content* buttons[] = {
        selectionButton("move_sel", cgi::images::moveButton, "Move", {state.nodeGroup}),
        selectionButton("del_sel", cgi::images::deleteButton, "Delete",
                        {state.domainGroup, state.nodeGroup}),
        selectionButton("class_sel", cgi::images::nodeClassesSelectedButton, "NodeClasses",
                        {state.nodeGroup}),
        selectionButton("depend_sel", cgi::images::dependenciesSelectedButton, "Dependencies",
                        {state.domainGroup, state.nodeGroup}),
    };
    cgi::content* inner = nullptr;
    // Handheld pages get the buttons as a plain run of content, the other styles as the cells of
    // one narrow table.
    if (cgi::style().pda()) {
        auto* row = new cgi::joined();
        for (cgi::content* button : buttons) row->add(button);
        inner = row;
    } else {
        auto* row = new cgi::tabular(false, "0%");
        for (cgi::content* button : buttons) row->add(button);
        inner = row;
    }
    tree.setActionBox(new cgi::MultiSelectionActionBox(inner));
    tree.setFooter(left);
}

struct CreateItem {
    const char* label;
    const char* page;
    const cgi::ImageDescriptor* icon;
};

// Most offers depend on a capability of the user. Mount and Export depend instead on a template in
// the shown domain, which the caller has looked for.
cgi::content* addNewPane(const cgi::pagepath& current, bool mountTemplate, bool exportTemplate) {
    const std::pair<CreateItem, bool> items[] = {
        {{"Node", "1.2.2.1", &cgi::images::treeNode}, user_may("capNodes")},
        {{"Report", "1.2.5.1", &cgi::images::treeReport}, user_may("capReports")},
        {{"Domain", "1.2.1.1", &cgi::images::treeFolderClosed}, user_may("capDomains")},
        {{"User", "1.2.3.1", &cgi::images::treeUser}, user_may("capUsers")},
        {{"Group", "1.2.4.1", &cgi::images::treeGroup}, user_may("capGroups")},
        {{"Mount", "1.2.9.1", &cgi::images::treeMount}, mountTemplate},
        {{"Export", "1.2.10.1", &cgi::images::treeMount}, exportTemplate},
    };
    auto* pane = new cgi::tabular(false, "100%");
    pane->cssClass = "addnew";
    pane->setSpacing(0, 0);
    auto* buttons = new cgi::tabular(false, "100%");
    buttons->cssClass = "createbuttons";
    buttons->setSpacing(4, 4);
    int added = 0;
    for (const auto& [item, allowed] : items) {
        if (!allowed) continue;
        // Counts the items shown, not the entries of the list, so skipped items leave no gaps.
        // Without Report, the first row holds Node, Domain and User, and Group starts the second.
        if (added % 3 == 0) buttons->newLine();
        buttons->add(button_menu_item(cgi::pagepath(item.page, current), *item.icon, item.label));
        ++added;
    }
    // When nothing is allowed, the pane stays an empty table and the caption "Add new" is not
    // shown either.
    if (added > 0) {
        pane->newLine();
        pane->add(new cgi::textfield("Add new"), 5, "", "addnewpane shaded whiteblur");
        pane->add(buttons, 0, "", "blank");
    }
    return pane;
}

}  // namespace

cgi::content* button_menu_item(const cgi::pagepath& target, const cgi::ImageDescriptor& image,
                               const std::string& label) {
    auto* table = new cgi::tabular(false, "0%");
    table->cssClass = "buttonmenuitem";
    table->add(new cgi::link(target, new cgi::image(image, "")));
    table->add(new cgi::link(target, new cgi::textfield(label)));
    return new cgi::link(target, table);
}

// Loads the tree, finds the shown domain and scans its children before the header, since the scan
// fixes the number of columns. Then come the ancestors, the shown domain and its rows. The node
// classes are loaded in between, ahead of the node rows that need them. The "Add new" pane goes in
// last, below the tree.
cgi::content* configuration_tree(const cgi::pagepath& path) {
    comquery::Session& session = *cgi::requestSession();
    const std::string shownId = domain_or_session(path, "domain");
    // Both selects below use the id as a literal, so it is quoted once here.
    const std::string quoted = tql_quote_literal(shownId);

    TreeState state;
    state.current = path;
    // The query starts at the session's domain and leads down to the shown one, so the shown
    // domain has to be that domain or lie below it. Only the shown domain is fetched with its
    // contents; the domains on the way bring just their labels.
    tqlquery::Select& tree_select = answered(send_select(
        session.domainId(),
        "Domain*[treeLabel] > Domain$[treeLabel] { id = " + quoted +
            " } > (Domain$[treeLabel] > (NodeClassConflict | Domain* > NodeClassConflict) | "
            "Node[treeLabel, nodeClasses, dependsOn] | User[treeLabel] | AlertGroup[treeLabel] | "
            "Report[treeLabel] | NetworkScan[treeLabel] | NodeClassConflict[node] | "
            "DomainExport[treeLabel]| MountPoint[treeLabel]| MountPoint# | DomainExport#)"));

    // The chain from the session's domain down to the shown one.
    std::vector<tqlquery::Object*> ancestors;
    tqlquery::Object* shown = &tree_select.find_result(session.domainId());
    // With session domain 1 and shown domain 9 below 4, the list becomes 1, 4 and shown ends at 9.
    // If the session's own domain is shown, the loop does not run and there are no ancestors.
    while (shown->id() != shownId) {
        ancestors.push_back(shown);
        // onlyChild returns a const reference, but the children of the shown domain are sorted in
        // place further down.
        shown = const_cast<tqlquery::Object*>(&onlyChild(*shown));
    }
    prescan(state, *shown);

    // The header box governs the two group boxes, and each of these governs the boxes of its rows.
    // The group boxes are marked invisible: they are there to link rows and buttons, not to be
    // ticked by hand.
    auto* selectAll = new cgi::SelectionCheckBox("", "");
    state.domainGroup = new cgi::SelectionCheckBox("seldomains", "");
    state.nodeGroup = new cgi::SelectionCheckBox("selnodes", "");
    selectAll->addMember(state.domainGroup, true);
    selectAll->addMember(state.nodeGroup, true);
    state.domainGroup->setClass("invisible");
    state.nodeGroup->setClass("invisible");

    auto* tree = new cgi::optiontree(
        new cgi::textfield("Item"),
        cells(state, blank(),
              Option{new cgi::joined({selectAll, state.domainGroup, state.nodeGroup, nullptr}), "",
                     "", 0},
              Option{new cgi::textfield("Options"), "", "", 0}));

    // The outermost domain comes first, and each label links back to this page with that ancestor
    // as the shown domain.
    for (tqlquery::Object* ancestor : ancestors) {
        tree->add_image_node(
            textLink(withParameter(path, "domain", ancestor->id()),
                     fitted(ancestor->get_text("treeLabel"), state.labelWidth)),
            cells(state, blank(), blankSelection(), blank()), cgi::images::treeFolderOpen, "Domain",
            "");
        // The width goes from 18 to 15, 12, 9, 6 and 3 and then stays at 3. With two ancestors,
        // the shown domain and the rows below it get 12.
        state.labelWidth = std::max(kLeastLabelWidth, state.labelWidth - 3);
    }

    // Starts at the root and not at the session's domain, so that classes defined in domains
    // further up are found as well.
    tqlquery::Select& classes = answered(send_select(
        session.rootId(), "Domain* > (Domain${id=" + quoted +
                              "} > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon] : "
                              "NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon])"));
    for (const auto& [id, object] : classes.results()) {
        // Each result adds to the same hierarchy, which has to be complete before addChildRows
        // draws the nodes.
        extract_nodeclass_hierarchy_root(state.hierarchy, *object);
    }

    // The shown domain offers only [Edit], and its label is plain text, since a link would lead to
    // the page already open.
    Option edit = blank();
    if (user_may("capDomains")) {
        edit = Option{textLink(pageWith("1.2.1.4", path, "cfgdomain", shown->id()), "[Edit]"), "",
                      "", 0};
    }
    tree->add_image_node(new cgi::textfield(fitted(shown->get_text("treeLabel"), state.labelWidth)),
                         cells(state, blank(), blankSelection(), std::move(edit)),
                         cgi::images::treeFolderOpen, "Domain", "");

    // Has to come before addChildRows, which takes the children in the order it finds them.
    shown->sort_children(std::make_pair(std::string("treeLabel"), true));
    addChildRows(*tree, state, *shown);

    const bool mayNodes = user_may("capNodes");
    if (mayNodes) {
        tree->add_image_child(textLink(cgi::pagepath("1.2.6", path), "NodeClasses"),
                              cells(state, blank(), blankSelection(),
                                    Option{new cgi::joined(), "", "", 0}),
                              cgi::images::treeNodeClass, "NodeClass", "");
    }

    auto* page = new cgi::tabular(false, "");
    page->add(tree, 0, "", "");

    bool mountTemplate = false;
    bool exportTemplate = false;
    for (const auto& child : shown->children()) {
        // A template counts only when it is also writable: flags of 2 bring the offer, flags of 6
        // do not.
        if (!isTemplate(*child) || !writable(*child)) continue;
        if (child->className() == "MountPoint") mountTemplate = true;
        if (child->className() == "DomainExport") exportTemplate = true;
    }
    // The tree is already in the page table, but that table holds a pointer, so the buttons and
    // the footer added now still appear. Without capNodes both are left out.
    if (mayNodes) addActionRow(*tree, state);

    page->newLine();
    page->add(addNewPane(path, mountTemplate, exportTemplate), 1, "", "");
    // The form encloses the whole page, so the ticked boxes and the pressed button reach 1.2.8
    // together, where the button's name, such as del_sel, tells the actions apart.
    return new cgi::GenericForm(page, cgi::pagepath("1.2.8", path));
}

}  // namespace config
