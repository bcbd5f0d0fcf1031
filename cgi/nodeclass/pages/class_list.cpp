// Page 1.2.6: the node classes a domain can use, as a tree along the
// inheritance path that the user opened.
#include <algorithm>

#include "cgi/comquery.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/form_text.h"
#include "common/numbers.h"

namespace nodeclass_pages {

namespace {

using Option = cgi::optiontree::Option;

// A bit mask for the object's flags. A class with this bit set is still listed, but classOptions
// gives it neither an edit nor a delete link.
constexpr uint32_t kReadOnlyFlag = 4;
// Handheld labels lose three characters a domain level; below three a
// label could not be cut any more.
constexpr int kFirstLabelWidth = 18;
constexpr int kLeastLabelWidth = 3;

// Only the handheld style shortens; elsewhere the width is ignored and the full label returned.
std::string fitted(const std::string& label, int width) {
    return cgi::style().pda() ? dot_string_width(label, width) : label;
}

// Having no current user object counts as permission; otherwise capNodes decides. Here it governs
// only whether the button for adding a class is drawn.
bool mayManageNodes() {
    const tqlquery::Object* user = cgi::current_user();
    return user == nullptr || user->get_bool("capNodes");
}

// Returns one cell in every case, empty for a read-only class, so that each row fills the single
// Options column of the tree.
Option classOptions(const tqlquery::Object& nodeClass, const cgi::pagepath& current) {
    auto* cell = new cgi::joined();
    if ((nodeClass.flags() & kReadOnlyFlag) == 0) {
        cgi::pagepath edit("1.2.6.9", current);
        edit.setParameter("nodeclass", nodeClass.id());
        cgi::pagepath remove("1.2.6.3", current);
        remove.setParameter("nodeclass", nodeClass.id());
        cell->add(new cgi::link(edit, new cgi::textfield("[Edit]")));
        cell->add(new cgi::textfield(" "));
        cell->add(new cgi::link(remove, new cgi::textfield("[Delete]")));
    }
    return Option{cell, "", "", 0};
}

// The ids are joined by spaces, the form nodeclass_list splits again with idList. The other
// parameters of the page, such as the domain, are carried over.
cgi::pagepath withClassPath(const cgi::pagepath& current, const std::vector<std::string>& ids) {
    cgi::pagepath target = current;
    target.setParameter("class_path", join_escaped_list(ids, ' '));
    return target;
}

// An empty parent asks a different question: whether the class has no parents at all. For the path
// "5.1 5.2", 5.1 must be without parents and 5.2 must list 5.1 among its own. A missing or null
// inheritsFrom counts as no parents.
bool inheritsFrom(const tqlquery::Object& nodeClass, const std::string& parent) {
    std::list<std::string> parents;
    if (nodeClass.has("inheritsFrom") && !nodeClass.is_null("inheritsFrom")) {
        nodeClass.get_objectset("inheritsFrom", parents);
    }
    if (parent.empty()) return parents.empty();
    return std::find(parents.begin(), parents.end(), parent) != parents.end();
}

}  // namespace

// Draws three parts in order: the domains from the login's own downwards, the classes opened by
// class_path, and the direct subclasses of the last opened one. A single select supplies all of
// them, and the rows link back to this page with a changed domain or class_path.
cgi::content* nodeclass_list(const cgi::pagepath& path) {
    comquery::Session& session = *cgi::requestSession();
    std::string domain = path.getParameter("domain");
    // A domain from the request must be a well-formed identifier before it goes into the query;
    // none given means the login's own domain.
    if (!domain.empty()) (void)tqlquery::idLiteral(domain);
    if (domain.empty()) domain = session.domainId();

    OwnedSelect select = send_select(
        session.domainId(), "Domain*[treeLabel] > (Domain$[treeLabel]{id=" +
                                tql_quote_literal(domain) +
                                "}    > NodeClass[longLabel, inheritsFrom, hasIcon]    : "
                                "NodeClass[longLabel, inheritsFrom, hasIcon])");
    await_select(*select);
    tqlquery::Select& answer = keep_for_page(std::move(select));
    tqlquery::Object& top = answer.find_result(session.domainId());

    auto* tree = new cgi::optiontree(new cgi::textfield("Item"),
                                     {Option{new cgi::textfield("Options"), "", "", 0}});
    int width = kFirstLabelWidth;
    // Follows the first Domain child from level to level and ends at a domain without one. The
    // width shrinks only when there is a further level: 18, 15, 12, 9, 6, 3, and then stays at 3.
    // The last width also applies to the subclass labels below.
    for (const tqlquery::Object* level = &top;;) {
        cgi::pagepath target = path.prefix(1);
        target.setParameter("domain", level->id());
        tree->add_image_node(
            new cgi::link(target, new cgi::textfield(fitted(level->get_text("treeLabel"), width))),
            {Option{new cgi::nbsp(), "", "", 0}}, cgi::images::treeFolderOpen, "Domain", "");
        const tqlquery::Object* next = nullptr;
        for (const auto& child : level->children()) {
            if (child->className() == "Domain") {
                next = child.get();
                break;
            }
        }
        if (next == nullptr) break;
        level = next;
        width = std::max(kLeastLabelWidth, width - 3);
    }
    cgi::pagepath allClasses = path;
    // Without class_path nothing is opened, so this link leads back to the classes that have no
    // parents.
    allClasses.removeParameter("class_path");
    tree->add_image_node(new cgi::link(allClasses, new cgi::textfield("NodeClasses")),
                         {Option{new cgi::joined(), "", "", 0}}, cgi::images::treeNodeClass,
                         "NodeClass", "");

    NodeClassHierarchy hierarchy;
    extract_nodeclass_hierarchy_root(hierarchy, top);
    const std::vector<std::string> requested = tqlquery::idList(path.getParameter("class_path"));
    // Empty until a class has been opened, which makes inheritsFrom accept only a parentless class
    // as the first step.
    std::string previous;
    std::vector<std::string> opened;
    // opened holds only ids that exist and follow from the one before, so the links never carry
    // the unusable rest of a broken path. Classes accepted before the break stay open.
    for (const std::string& id : requested) {
        // A class deleted since the link was made ends the path like a
        // broken inheritance step.
        const auto found = hierarchy.classes.find(id);
        if (found == hierarchy.classes.end()) break;
        const tqlquery::Object& nodeClass = *found->second;
        if (!inheritsFrom(nodeClass, previous)) break;
        opened.push_back(id);
        tree->add_node(new cgi::link(withClassPath(path, opened),
                                     new cgi::textfield(nodeClass.get_text("longLabel"))),
                       {classOptions(nodeClass, path)}, nodeclass_icon(id, hierarchy));
        previous = id;
    }

    std::vector<const tqlquery::Object*> leaves;
    // previous is the last class accepted above. If the path broke off, the subclasses of that
    // class are listed, and with nothing opened the lookup key is the empty string.
    const auto range = hierarchy.subclasses.equal_range(previous);
    for (auto it = range.first; it != range.second; ++it) leaves.push_back(it->second);
    const tqlquery::ObjectOrder byLabel("longLabel", true);
    // The stable sort leaves classes with equal labels in the order the hierarchy lists them.
    std::stable_sort(leaves.begin(), leaves.end(),
                     [&byLabel](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return byLabel(*a, *b);
                     });
    for (const tqlquery::Object* leaf : leaves) {
        // Each leaf extends its own copy of the opened path; adding to opened itself would chain
        // the siblings as if one inherited from the other.
        std::vector<std::string> ids = opened;
        ids.push_back(leaf->id());
        tree->add_child(new cgi::link(withClassPath(path, ids),
                                      new cgi::textfield(fitted(leaf->get_text("longLabel"), width))),
                        {classOptions(*leaf, path)}, nodeclass_icon(leaf->id(), hierarchy));
    }

    auto* layout = new cgi::tabular(false, "");
    layout->add(tree, 0, "", "");
    layout->newLine();
    auto* buttons = new cgi::tabular(false, "0%");
    if (mayManageNodes()) {
        buttons->add(new cgi::MouseOverLink(cgi::pagepath("1.2.6.1", path),
                                            &cgi::images::addNodeClassButton, "Add NodeClass"));
    }
    auto* centre = new cgi::tabular(false, "100%");
    centre->addLine((new cgi::fullline(buttons, false))->setAlignment(1));
    layout->add(centre, 0, "", "");
    // The form posts to page 1.2.8, not back to this list.
    return new cgi::GenericForm(layout, cgi::pagepath("1.2.8", path));
}

}  // namespace nodeclass_pages
