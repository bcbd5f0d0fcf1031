/*
 * Runs the search and renders its answer. search_page reads the term, sends one query for the
 * matches and one for the node classes, flattens the first answer into a sorted list of hits and
 * builds a table per class from that list. The hits are pointers into the answer, which therefore
 * has to outlive the making of the tables. An empty term, a term that is too long and a search
 * without hits each end early with a heading below the search form.
 */
#include "cgi/admin/search_page.h"

#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/status/node_requests.h"
#include "cgi/status/overview.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/numbers.h"
#include "common/text.h"

namespace admin {

using namespace cgi;

namespace {

constexpr int32_t kLeft = 2;
// The codes add a horizontal and a vertical part: 6 is 2 for left plus 4 for middle, and 5 below
// is 1 for centred plus 4.
constexpr int32_t kLeftMiddle = 6;
constexpr int32_t kCenterMiddle = 5;
constexpr int32_t kLabelWidth = 22;

// A term in the path wins over one in the form field, which is read only if the path has no q.
std::string searchTerm(const pagepath& current) {
    if (current.hasParameter("q")) return current.getParameter("q");
    return getFormValue("search");
}

content* searchForm(const pagepath& current, const std::string& term) {
    auto* table = new tabular(false, "");
    table->setSpacing(0, 1);
    table->newLine();
    table->add(new textfield("Search again: ", 0));
    table->add(new GenericEdit("search", term), kLeftMiddle);
    table->add(new GenericButton("submit", &images::searchButton, "Perform Search"), kLeftMiddle);
    return new GenericForm(table, current);
}

// The table is created at the first matching hit, so null tells the caller that there is none and
// the section can be left out.
content* nodeClassTable(const pagepath& current, const search_hits_t& hits,
                        const NodeClassHierarchy& hierarchy) {
    tabular* table = nullptr;
    for (const search_hit_t& hit : hits) {
        if (hit.object->className() != "NodeClass") continue;
        if (table == nullptr) {
            table = new tabular(false, "");
            table->setSpacing(0, 0);
            table->addLine((new tabheader())
                               ->add(new textfield("NodeClass", 0))
                               ->add(new textfield("Domain", 0)));
        }
        pagepath target("1.1.11", current);
        target.setParameter("domain", hit.parentDomainId);
        target.setParameter("filtermode", "all");
        // Page 1.1.11 takes a comma-separated list of ids; a single id is a list of one, so the
        // link shows the nodes of just this class.
        target.setParameter("nodeclasses", hit.object->id());
        auto* name = new tabular(false, "");
        name->setSpacing(0, 0);
        name->cssClass = "nametable";
        name->newLine();
        name->add(nodeclass_icon(hit.object->id(), hierarchy), kLeftMiddle);
        name->add(new cgi::link(target, new textfield(hit.object->get_text("treeLabel"), 0)),
                  kLeftMiddle);
        table->newLine();
        table->add(name);
        table->add(new textfield(hit.domainPath, 0), kLeftMiddle);
    }
    return table;
}

}  // namespace

// Rows keep the order of hits, so the list has to be sorted before the call. Hits of other classes
// are passed over, which lets one list serve several tables.
content* search_result_table(const pagepath& current, const std::string& className,
                             const search_hits_t& hits, const NodeClassHierarchy& hierarchy) {
    tabular* table = nullptr;
    for (const search_hit_t& hit : hits) {
        if (hit.object->className() != className) continue;
        if (table == nullptr) {
            table = new tabular(false, "");
            table->setSpacing(0, 0);
            auto* header = new tabheader();
            const bool nodes = className == "Node";
            header->add(new textfield(nodes ? "Node" : "Domain", 0));
            header->add(new textfield(nodes ? "Domain" : "Parent domain", 0));
            for (content* cell : cgi::status::overview_column_headers()) header->add(cell);
            table->addLine(header);
        }
        pagepath rowPath = current;
        // The row's links are based on the domain that holds the hit and not on the domain of the
        // current page.
        rowPath.setParameter("domain", hit.parentDomainId);
        const std::vector<content*> cells = cgi::status::generate_overview_row(
            *hit.object, rowPath, hierarchy, hit.domainPath, kLabelWidth, true);
        auto* name = new tabular(false, "100%");
        name->setSpacing(0, 0);
        name->newLine();
        // The first two cells are combined in an inner table to fill the first column; the size
        // checks allow for a row with fewer cells.
        if (!cells.empty()) name->add(cells[0], kCenterMiddle, "0%");
        if (cells.size() > 1) name->add(cells[1], kLeftMiddle, "100%");
        table->newLine();
        table->add(name, kLeft);
        table->add(new textfield(hit.domainPath, 0), kLeft);
        // The cells from index 2 on belong to the overview headers, which start at the third
        // column.
        for (size_t i = 2; i < cells.size(); ++i) table->add(cells[i], kCenterMiddle);
    }
    return table;
}

content* search_page(const pagepath& current) {
    thePage.setRefresh(-1, "");
    const std::string term = searchTerm(current);
    auto* page = new joined();
    page->add(
        (new headerfield("Search results for \"" + term + "\":", 1))->setClass("searchresult"));
    page->add(searchForm(current, term));
    if (term.empty()) {
        page->add(new headerfield("You must provide a search term", 2));
        return page;
    }
    // The server cannot be sent a longer text: the user shortens it here.
    if (term.size() > kMaxTextLength) {
        page->add(new headerfield(
            "The search text may be at most " + std::to_string(kMaxTextLength) + " bytes long.",
            2));
        return page;
    }

    // The term is user input and goes into the query as a quoted literal, so that its characters
    // cannot end the string and be read as query text.
    const std::string q = tql_quote_literal(term);
    // The tag =1 stands on the three matching steps and not on the leading Domain*.
    // collect_search_hits tests for it and can thereby tell a match from a domain that is in the
    // answer just as part of the way.
    const std::string query =
        "Domain*[treeLabel, name] > (Node=1[name, label, treeLabel, nodeClasses, infoUrl, "
        "comment]      { treeLabel isubstr " +
        q + " } > StatusInfo!  | Domain=1[treeLabel, infoUrl, comment]      { treeLabel isubstr " +
        q + " } > StatusInfo!  | NodeClass=1[treeLabel] { treeLabel isubstr " + q + " })";
    const comquery::Session& session = *requestSession();
    OwnedSelect found = send_select(session.domainId(), query);
    // Starts at the root and not at the session's domain, so classes defined above that domain are
    // in the hierarchy too. It is sent before the wait for the first select, so that the two
    // overlap.
    OwnedSelect classes = send_select(
        session.rootId(), "Domain* > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]");
    // Takes the addresses of both owners. Being declared after them, it is destroyed before them,
    // also when a wait throws.
    const cgi::status::InFlightSelects guard({&found, &classes});
    await_select(*found);

    const tqlquery::Object* root = found->find_result_opt(session.domainId());
    search_hits_t hits;
    if (root != nullptr) collect_search_hits(hits, *root, "", "");
    // Returns without waiting for the classes, which are needed only to draw rows.
    if (hits.empty()) {
        page->add(new headerfield("No results", 2));
        return page;
    }
    hits.sort();  // stable: equal labels keep the answer's order

    // The hierarchy is filled from this answer, so the page takes over the select before the
    // hierarchy is built.
    tqlquery::Select& hierarchySelect = keep_for_page(std::move(classes));
    await_select(hierarchySelect);
    // The rows take what they need of the hierarchy while they are made.
    NodeClassHierarchy hierarchy;
    // If the answer lacks the root, the hierarchy stays empty and the tables are still made.
    if (tqlquery::Object* classRoot = hierarchySelect.find_result_opt(session.rootId())) {
        extract_nodeclass_hierarchy_root(hierarchy, *classRoot);
    }
    // From here on found is moved from and must not be used; the hits still point into its answer
    // while the tables below are made.
    keep_for_page(std::move(found));

    // The initialisers run in the order written, so all three tables exist before the loop adds
    // them to the page.
    const struct {
        const char* heading;
        content* table;
    } sections[] = {
        {"Matching nodes:", search_result_table(current, "Node", hits, hierarchy)},
        {"Matching domains:", search_result_table(current, "Domain", hits, hierarchy)},
        {"Matching NodeClasses:", nodeClassTable(current, hits, hierarchy)},
    };
    for (const auto& section : sections) {
        // A class without matches is skipped together with its heading.
        if (section.table == nullptr) continue;
        page->add(new headerfield(section.heading, 2));
        page->add(section.table);
    }
    return page;
}

}  // namespace admin
