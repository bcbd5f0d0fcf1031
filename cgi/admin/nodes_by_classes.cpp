// Page 1.1.11, "Nodes by NodeClasses": the nodes below the innermost domain
// that holds a set of node classes which belong to every class of the set,
// each with its status row as on the domain status page, and the set itself
// with a link per class that drops it from the set.
#include <list>
#include <utility>
#include <vector>

#include "cgi/admin/admin_pages.h"
#include "cgi/admin/alert_list.h"
#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/runtime.h"
#include "cgi/status/overview.h"
#include "cgi/style.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/numbers.h"

namespace admin {

namespace {

// The property list of the Node step, handed to nodes_in_classes_query. The rows are made from
// these nodes, so a property a row reads has to be named here.
constexpr const char* kNodeProperties = "[treeLabel,infoUrl,comment,nodeClasses,name,label]";
// Alignment codes of table cells: bits 0-1 horizontal, bits 2-3 vertical.
constexpr int32_t kLeft = 2;
// Gives 1 + 4 = 5, horizontally centred and vertically in the middle.
constexpr int32_t kCentredMiddle = 1 | (1 << 2);
// Gives 2 + 4 = 6, at the left and vertically in the middle.
constexpr int32_t kLeftMiddle = 2 | (1 << 2);

// The ids of the parameter in their order, empty fields dropped; a
// malformed one ends the request before anything is sent.
std::vector<std::string> listedIds(const cgi::pagepath& path) {
    std::vector<std::string> ids;
    const std::string text = path.getParameter("nodeclasses");
    std::size_t start = 0;
    // The test admits start == size, which reads an empty last field that is then dropped. For
    // "12,,34" start runs through 0, 3 and 4 and the fields are "12", "" and "34". The last step
    // sets start to 7, past the size of 6, and ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string id = text.substr(start, end - start);
        if (!id.empty()) {
            (void)tqlquery::idLiteral(id);
            ids.push_back(std::move(id));
        }
        start = end + 1;
    }
    return ids;
}

// Skips by position and not by value: from a, b, a without position 0 it makes "b,a", so a
// repeated id loses one occurrence per link. The ids come from listedIds, which drops empty ones,
// so an empty result text means that no id has been written yet.
std::string joinedExcept(const std::vector<std::string>& ids, std::size_t skipped) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i == skipped) continue;
        if (!out.empty()) out += ',';
        out += ids[i];
    }
    return out;
}

cgi::content* selectedClasses(const cgi::pagepath& path, const std::vector<std::string>& ids,
                              const NodeClassHierarchy& hierarchy) {
    const bool pda = cgi::style().pda();
    auto* table = new cgi::tabular(false, "");
    table->setSpacing(0, 0);
    auto* header = new cgi::tabheader();
    header->add(new cgi::textfield("Selected nodeclasses"));
    table->addLine(header);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto known = hierarchy.classes.find(ids[i]);
        // An id that names no class gets no line here, but it stays in the ids that the other
        // lines put in their links.
        if (known == hierarchy.classes.end()) continue;
        std::string label = known->second->get_string_opt("longLabel", "");
        if (pda) label = dot_string_width(label, 19);
        auto* line = new cgi::tabline();
        line->add(nodeclass_icon(ids[i], hierarchy), 1, kCentredMiddle, 0, "0%", "");
        line->add(new cgi::nbsp(), 1, 0, 0, "0%", "");
        line->add(new cgi::textfield(label), 1, kLeftMiddle, 0, "100%", "");
        // A single id gets no link, since dropping it would leave an empty set. The count includes
        // ids that name no class.
        if (ids.size() > 1) {
            // The link is a copy of this page's path with the shorter list, so the other
            // parameters survive.
            cgi::pagepath fewer = path;
            fewer.setParameter("nodeclasses", joinedExcept(ids, i));
            line->add(new cgi::nbsp(), 1, 0, 0, "", "");
            line->add(new cgi::link(fewer, new cgi::textfield("[Remove restriction]")), 1, 0, 1, "",
                      "");
        }
        auto* row = new cgi::tabular(false, "100%");
        row->setSpacing(0, 0);
        row->addLine(line);
        table->newLine();
        table->add(row, kLeft);
    }
    return table;
}

cgi::content* nodeTable(const cgi::pagepath& path, const tqlquery::Object& top,
                        const NodeClassHierarchy& hierarchy) {
    const std::string sessionDomain = cgi::requestSession()->domainId();
    auto* table = new cgi::tabular(false, "");
    table->setSpacing(0, 0);
    auto* header = new cgi::tabheader();
    header->add(new cgi::textfield("Node"));
    header->add(new cgi::textfield("Domain"));
    for (cgi::content* column : cgi::status::overview_column_headers()) header->add(column);
    table->addLine(header);

    std::list<FoundNode> found;
    std::vector<const tqlquery::Object*> way;
    // The pointers in found and in the domain paths lead into the answer that top belongs to, so
    // the answer must stay alive while the rows are made.
    collect_nodes_with_paths(found, top, way);
    for (const FoundNode& node : found) {
        // The path is empty only if the walk started at a node itself. The row needs the last
        // domain of the path for its links, so this is checked before back() is called.
        if (node.domainPath.empty()) cgi::consistency_error("No domain path");
        cgi::pagepath base("1.1", path);
        // The last object of the path is the one that holds the node directly, so the row's links
        // are based on that domain and not on the session's.
        base.setParameter("domain", node.domainPath.back()->id());
        std::string names;
        for (const tqlquery::Object* domain : node.domainPath) {
            // The names are relative to the session's domain. A node in lab below north below that
            // domain gets "north.lab"; a node directly in the session's domain gets no name and is
            // shown with "." in the Domain column.
            if (domain->id() == sessionDomain) continue;
            if (!names.empty()) names += '.';
            names += domain->get_string_opt("name", "");
        }
        const std::vector<cgi::content*> cells =
            cgi::status::generate_overview_row(*node.node, base, hierarchy, names, 19, true);
        // The first two cells of the row share one inner table, because together they fill the
        // single Node column.
        auto* name = new cgi::tabular(false, "100%");
        name->setSpacing(0, 0);
        name->add(cells[0], kCentredMiddle, "0%");
        name->add(cells[1], kLeftMiddle, "100%");
        table->newLine();
        table->add(name, kLeft);
        table->add(new cgi::textfield(names.empty() ? "." : names), kLeft);
        // Starts at 2, behind the two cells already used, so that the remaining cells stand below
        // the headers from overview_column_headers.
        for (std::size_t i = 2; i < cells.size(); ++i) table->add(cells[i], kCentredMiddle);
    }
    return table;
}

}  // namespace

// Walks the tree in pre-order and gives a node the objects above it, outermost first. The path is
// shared by the whole recursion: each level takes off what it pushed, so the caller gets it back
// unchanged. A node is not descended into, which keeps its StatusInfo children out of the walk.
void collect_nodes_with_paths(std::list<FoundNode>& out, const tqlquery::Object& object,
                              std::vector<const tqlquery::Object*>& path) {
    if (object.className() == "Node") {
        out.push_back({path, &object});
        return;
    }
    path.push_back(&object);
    for (const auto& child : object.children()) collect_nodes_with_paths(out, *child, path);
    path.pop_back();
}

cgi::content* nodes_by_nodeclasses(const cgi::pagepath& path) {
    const std::vector<std::string> ids = listedIds(path);
    const NodeClassHierarchy& hierarchy = root_nodeclass_hierarchy();
    // Ids that name no class are left out of the query; with none left, or
    // with classes that no one domain sees together, no node can qualify.
    ClassIdSet known;
    // known is a set, so an id listed twice counts once in the query, while ids keeps the list as
    // given for the display.
    for (const std::string& id : ids) {
        if (hierarchy.classes.count(id) != 0) known.insert(id);
    }
    const tqlquery::Object* top = nullptr;
    if (!known.empty()) {
        // The first part is the id of the innermost domain, empty if there is none; the second is
        // the query text that selects the nodes.
        const auto [innermost, nodes] =
            nodes_in_classes_query(known, hierarchy, "", kNodeProperties);
        if (!innermost.empty()) {
            const std::string domainId = cgi::requestSession()->domainId();
            // The path of the query starts at the session's domain and passes through the
            // innermost one, so the answer holds the domains on the way that nodeTable needs for
            // its names. The select is kept for the page because top points into it.
            tqlquery::Select& select = keep_for_page(send_select(
                domainId, "Domain*[name] > Domain[name]{id = " + tqlquery::idLiteral(innermost) +
                              "} > Domain*[name] > " + nodes + " > StatusInfo!"));
            await_select(select);
            // The answer is looked up under the session's domain, where the query started, and not
            // under the innermost domain.
            top = select.find_result_opt(domainId);
            // Classes of a domain above the session's: that domain lies
            // outside the answer, so the session's own tree is searched.
            if (top == nullptr && innermost != domainId) {
                tqlquery::Select& own = keep_for_page(
                    send_select(domainId, "Domain*[name] > " + nodes + " > StatusInfo!"));
                await_select(own);
                top = own.find_result_opt(domainId);
            }
        }
    }

    auto* page = new cgi::tabular(false, "");
    auto* header = new cgi::tabheader();
    header->add(new cgi::textfield("Filtering by NodeClasses"));
    page->addLine(header);
    page->newLine();
    page->add(new cgi::textfield(
        "Below is the list of nodes that belong to all of the listed NodeClasses."));
    page->newLine();
    // The set is shown even if no node matches, so its links can still be used to widen the
    // filter.
    page->add(selectedClasses(path, ids, hierarchy));
    page->newLine();
    // Null covers both cases: no query was sent, or the answer did not hold the session's domain.
    if (top == nullptr) {
        page->add(new cgi::Paragraph("No nodes matches the filter"));
    } else {
        page->add(nodeTable(path, *top, hierarchy));
    }
    return page;
}

}  // namespace admin
