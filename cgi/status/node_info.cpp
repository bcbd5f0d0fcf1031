#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/node_pages.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace cgi::status {

namespace {

comquery::Session& theSession() {
    comquery::Session* session = requestSession();
    if (session == nullptr) error::assertFail("the node information page needs the session");
    return *session;
}

// Kept to the end of the request: the rows point into its objects.
tqlquery::Select* runSelect(const std::string& root, const std::string& query) {
    static std::vector<OwnedSelect> kept;
    kept.emplace_back(new tqlquery::Select(root, query, 0u));
    tqlquery::Select* select = kept.back().get();
    theSession().send(*select);
    theSession().await(*select);
    return select;
}

// A section's header row: the title centred beside the +/- toggle; the
// first section of the page is shaded apart.
class Sections {
  public:
    explicit Sections(tabular* page) : page_(page) {}
    RowGroup* open(const std::string& title, const std::string& cssClass, bool newRow) {
        if (newRow) page_->newLine();
        auto* group = new RowGroup();
        group->cssClass = cssClass;
        page_->addLine(group);
        auto* bar = new tabular(false, "100%");
        bar->setSpacing(0, 0);
        bar->add(new textfield(title, 0), 1);
        auto* picture = new image(images::sectionToggle, "+/-");
        picture->cssClass = "mm";
        bar->add(new OtherLink("#", picture), 3, "10");
        group->addLine((new fullline(bar, false))->setClass(first_ ? "shadedext" : "shaded"));
        first_ = false;
        return group;
    }

  private:
    tabular* page_;
    bool first_ = true;
};

void closeSection(RowGroup* group) {
    group->newLine();
    group->add(new NewLine, 2);
}

// One row per node class, indented by its depth in the tree.
class TableHelper {
  public:
    TableHelper(RowGroup* group, const NodeClassHierarchy& hierarchy)
        : group_(group), hierarchy_(hierarchy) {}
    void addRow(tqlquery::Object* nodeClass, const std::vector<bool>& levels) {
        auto* row = new tabline();
        ensureId(row->id);
        group_->addLine(row);
        content* label = new textfield(nodeClass->get_text("longLabel"), 2);
        if (nodeClass->has("infoUrl") && !nodeClass->is_null("infoUrl") &&
            !nodeClass->get_text("infoUrl").empty()) {
            label = new OtherLink(nodeClass->get_text("infoUrl"), label);
        }
        auto* inner = new tabular(false, "100%");
        inner->setSpacing(0, 0);
        for (std::size_t i = 0; i < levels.size(); ++i) inner->add(new spacer(24, 24), 0, "0%");
        inner->add(nodeclass_icon(nodeClass->id(), hierarchy_), 5, "0%");
        inner->add(new nbsp, 0, "0%");
        inner->add(label, 6, "100%");
        row->add(inner, 0, "", "lb");
        row->add(new textfield(nodeClass->get_string_opt("description", ""), 0), 6, "", "lb");
    }

  private:
    RowGroup* group_;
    const NodeClassHierarchy& hierarchy_;
};

}  // namespace

void flatten_node_info_groups(tqlquery::Object& object) {
    auto& children = object.mutable_children();
    for (std::size_t i = 0; i < children.size();) {
        tqlquery::Object& child = *children[i];
        if (child.className() == "NodeInfoGroup" && child.has("label") && child.is_null("label")) {
            std::unique_ptr<tqlquery::Object> group = std::move(children[i]);
            children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
            for (auto& grandchild : group->mutable_children()) {
                children.push_back(std::move(grandchild));
            }
            continue;
        }
        flatten_node_info_groups(child);
        ++i;
    }
    object.sort_children({"order", true});
}

content* node_info_page(const pagepath& current) {
    comquery::Session& session = theSession();
    auto* page = new tabular(false, "100%");
    page->setSpacing(0, 4);
    page->id = "nodeinfo";
    std::string domainId = current.getParameter("domain");
    if (domainId.empty()) domainId = session.domainId();
    const std::string nodeId = current.getParameter("node");
    // Both ids are checked before anything is sent.
    const std::string classQuery =
        "Domain* > (Domain${id=" + tqlquery::idLiteral(domainId) +
        "} > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon, description] : "
        "NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon, description])";
    (void)tqlquery::idLiteral(nodeId);

    tqlquery::Select* nodeSelect =
        runSelect(nodeId, ".$[nodeClasses, comment] > NodeInfoGroup*$! > NodeInfoLine!");
    tqlquery::Object& node = nodeSelect->find_result(nodeId);
    // The id of a domain or another object names no node to inform on.
    if (node.className() != "Node") not_found_error();
    flatten_node_info_groups(node);

    Sections sections(page);
    for (const auto& group : node.children()) {
        RowGroup* section = sections.open(group->get_text("label"), "rg", true);
        for (const auto& line : group->children()) {
            section->newLine();
            section->add(new textfield(line->get_text("label"), 2), 2, "", "lb");
            section->add(new textfield(line->get_text("text"), 0), 2, "", "lb");
        }
        closeSection(section);
    }

    std::list<std::string> classIds;
    node.get_objectset("nodeClasses", classIds);
    if (!classIds.empty()) {
        tqlquery::Select* classes = runSelect(session.rootId(), classQuery);
        NodeClassHierarchy hierarchy;
        for (const auto& [id, object] : classes->results()) {
            extract_nodeclass_hierarchy_root(hierarchy, *object);
        }
        ClassIdSet widened;
        effective_nodeclasses(widened, ClassIdSet(classIds.begin(), classIds.end()), hierarchy);
        RowGroup* section = sections.open("Kelvun NodeClasses", "rg", false);
        TableHelper helper(section, hierarchy);
        walk_nodeclass_tree_root(widened, hierarchy,
                                 [&](tqlquery::Object* c, const std::vector<bool>& levels) {
                                     helper.addRow(c, levels);
                                 });
        closeSection(section);
    }

    if (node.has("comment") && !node.is_null("comment") && !node.get_text("comment").empty()) {
        RowGroup* section = sections.open("Comment", "", false);
        section->newLine();
        section->add(new KVMLText(node.get_text("comment")));
    }
    return page;
}

}  // namespace cgi::status
