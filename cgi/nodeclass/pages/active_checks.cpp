// The "Show active" view of a node class (1.2.6.9 with tree=no): every
// check template of the class that holds a configuration, in one flat
// table with check boxes for the "Dependencies" button.
#include "cgi/comquery.h"
#include "cgi/editor/working_objects.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/nodeclass/pages/page_support.h"
#include "cgi/nodeclass/result_helpers.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/form_text.h"

namespace nodeclass_pages {

namespace {

// A property the query did not return and one that is null both come back as an empty string, so
// callers can build labels without testing first.
std::string textOrEmpty(const tqlquery::Object& object, const char* name) {
    if (!object.has(name) || object.is_null(name)) return "";
    return object.get_text(name);
}

cgi::content* noNodes() { return no_nodes_paragraph(); }

}  // namespace

// Walks the configuration depth first and appends one row per configured check, accumulation or
// multi-check. groupLabel and path describe the ancestors of the object. Each call works on its
// own copies of both, so what one branch adds is not seen by its siblings. Rows hold pointers to
// the objects, so the select answer has to outlive them.
void collect_configured_checks(const tqlquery::Object& object,
                               std::vector<configured_check_t>& rows,
                               const std::string& groupLabel,
                               const std::vector<std::string>& path) {
    std::string childLabel = groupLabel;
    std::vector<std::string> childPath = path;
    // Only an explicit false hides an object: a missing or null hasConfiguration counts as
    // configured. The children of a hidden object are still walked, under the label and path of
    // its parent.
    const bool configured = !object.has("hasConfiguration") ||
                            object.is_null("hasConfiguration") ||
                            object.get_bool("hasConfiguration");
    if (configured) {
        const std::string& kind = object.className();
        // The row gets the path without its own code, because the page links pass the code
        // separately as csib. The code joins childPath only afterwards, for the objects below. A
        // sibling name here starts with the mode character, so "1disk" under letter C gives
        // "C1disk", the form parse_nodeclass_tag reads.
        auto add = [&](char letter, std::string label, int32_t page) {
            const std::string code = std::string(1, letter) + object.get_text("siblingName");
            rows.push_back(configured_check_t{&object, std::move(label), path, code, page});
            childPath.push_back(code);
        };
        if (kind == "NodeClassCheckConfig") {
            std::string label;
            if (object.get_bool_opt("forAll", false)) {
                label = "All entries in group " + groupLabel;
            } else {
                label = textOrEmpty(object, "treeLabel");
                // A leading space marks a group label made for a group that covers all entries, as
                // built below. It is appended to the check's own label, so "disk" becomes "disk
                // for all in group " and the group's name. A plain group name is not appended.
                if (!groupLabel.empty() && groupLabel.front() == ' ') label += groupLabel;
            }
            add('C', std::move(label), 2);
        } else if (kind == "NodeClassCheckAccumulationConfig") {
            add('A', textOrEmpty(object, "treeLabel"), 2);
        } else if (kind == "NodeClassCheckGroupConfig") {
            // Groups give no row of their own; they only extend the label and the path. The label
            // drops the mode character, so "1log" reads "log", while the path keeps it as "G1log".
            // The test for an empty name keeps substr within range.
            const std::string sibling = object.get_text("siblingName");
            childLabel = object.get_bool_opt("forAll", false) ? " for all in group " + groupLabel
                                                             : sibling.substr(sibling.empty() ? 0 : 1);
            childPath.push_back("G" + sibling);
        } else if (kind == "NodeClassMultiCheckConfig") {
            add('M', textOrEmpty(object, "treeLabel"), 5);
        }
    }
    // Children are visited whatever the kind of the object, so objects that match no case above,
    // such as the node configuration at the top, simply pass their label and path on.
    for (const auto& child : object.children()) {
        collect_configured_checks(*child, rows, childLabel, childPath);
    }
}

// Builds the flat table from three selects: the class hierarchy, the nodes of the class and its
// configuration. The hierarchy has to come first, since the node query is made from it.
// nodeclass_mass_config comes here for tree=no after it has checked that the class may be changed.
cgi::content* show_active_checks(const cgi::pagepath& path) {
    comquery::Session& session = *cgi::requestSession();
    const std::string classId = path.getParameter("nodeclass");
    (void)tqlquery::idLiteral(classId);

    OwnedSelect hierarchySelect =
        send_select(session.rootId(), "Domain* > NodeClass[longLabel, inheritsFrom, autoPromote, hasIcon]");
    // Sent together with the hierarchy select and awaited only when the rows are built, so the
    // server can work on it while the node query runs.
    OwnedSelect configSelect = send_select(
        classId, ".*[treeLabel,siblingName,forAll,accumType,snmpType,remoteType,checkType,"
                 "hasConfiguration]");
    // The configuration select is still unanswered at both early returns below. The guard lives to
    // the end of the function and so spans them.
    const SelectInFlight configPending(configSelect);
    await_select(*hierarchySelect);
    // The hierarchy is filled from the objects of this answer, and the class name is read through
    // it, so the select is handed over to be kept and used by reference from here on.
    tqlquery::Select& classes = keep_for_page(std::move(hierarchySelect));
    NodeClassHierarchy hierarchy;
    // Without a root in the answer the hierarchy stays empty, and the lookup below then ends in
    // the no-nodes paragraph.
    if (tqlquery::Object* root = classes.find_result_opt(session.rootId())) {
        extract_nodeclass_hierarchy_root(hierarchy, *root);
    }
    // A class that the hierarchy lacks (a stale link) has no nodes to show.
    const auto known = hierarchy.classes.find(classId);
    if (known == hierarchy.classes.end()) return noNodes();
    const std::string className = known->second->get_text("longLabel");

    const auto [domain, selector] = nodes_in_class_query(classId, hierarchy, "", "[treeLabel]");
    OwnedSelect nodeSelect =
        send_select(session.domainId(), "Domain* > Domain{id=" + tql_quote_literal(domain) +
                                            "} > Domain* > (" + selector + ")");
    await_select(*nodeSelect);
    tqlquery::Select& nodes = keep_for_page(std::move(nodeSelect));
    tqlquery::Object* top = nodes.find_result_opt(session.domainId());
    if (top == nullptr) return noNodes();
    std::list<tqlquery::Object*> nodeObjects;
    collect_objects_of_class(nodeObjects, top, "Node");
    const std::size_t n = nodeObjects.size();

    auto* content = new cgi::joined();
    content->add(new cgi::textfield("Checks on all Nodes belonging to " + className + ". "));
    // Zero and one take the singular: "0 node", "1 node", "2 nodes".
    content->add(new cgi::textfield("Currently " + std::to_string(n) + (n <= 1 ? " node" : " nodes")));
    auto* table = new cgi::tabular(false, "100%");
    table->setSpacing(0, 0);
    content->add(table);
    // This box ties the table together: every row's box is added as its member, and the
    // Dependencies button further down is made dependent on it.
    auto* selectAll = new cgi::SelectionCheckBox("sel_all", "");
    auto* header = new cgi::tabheader();
    header->cssClass = "shadedext";
    header->add(new cgi::textfield("Name"), "shadedext");
    header->add(new cgi::nbsp(), "shadedext");
    header->add(selectAll, "shadedext");
    header->add(new cgi::textfield("Options"), "shadedext");
    table->addLine(header);

    await_select(*configSelect);
    tqlquery::Select& config = keep_for_page(std::move(configSelect));
    std::vector<configured_check_t> rows;
    // The walk starts with no label and an empty path, so a check directly below the node
    // configuration gets an empty ssel.
    collect_configured_checks(config.find_result(classId), rows, "", {});
    for (const configured_check_t& row : rows) {
        auto* name = new cgi::tabular(false, "100%");
        std::string classLabel;
        const cgi::ImageDescriptor& icon = class_label(*row.object, classLabel, false);
        name->add(new cgi::image(icon, classLabel), 5, "0%", "");
        name->add(new cgi::textfield(row.label), 6, "100%", "");
        // The value of the box is the id of the configuration object. nodeclass_mass_config reads
        // the same field name "sel" when the button is pressed and passes the ids on as the
        // selection.
        auto* box = new cgi::GenericCheckBox("sel", row.object->id());
        selectAll->addMember(box, true);
        // row.page is 2 for checks and accumulations and 5 for multi-checks, and 3 is the delete
        // page. These are the fifth path elements that nodeclass_mass_config switches on, so both
        // sides must change together.
        cgi::pagepath edit = path.child(static_cast<uint32_t>(row.page));
        cgi::pagepath remove = path.child(3);
        // Both links name the entry the same way: csib is the last code and ssel the codes above
        // it joined by full stops. A check disk in agentchecks > log has ssel
        // "G1agentchecks.G1log" and csib "C1disk".
        for (cgi::pagepath* target : {&edit, &remove}) {
            target->setParameter("csib", row.code);
            target->setParameter("ssel", join_escaped_list(row.path, '.'));
        }
        auto* links = new cgi::joined();
        links->add(new cgi::link(edit, new cgi::textfield("[Edit]")));
        links->add(new cgi::link(remove, new cgi::textfield("[Delete]")));
        table->newLine();
        table->add(name, 0, "", "lb");
        table->add(new cgi::nbsp(), 0, "", "lb");
        table->add(box, 5, "", "s lb sr sl");
        table->add(links, 4, "", "lb");
    }
    show_nodeclass_legend();

    auto* actions = new cgi::tabular(false, "0%");
    actions->setSpacing(0, 4);
    auto* depend =
        new cgi::GenericButton("depend", &cgi::images::dependenciesSelectedButton, "Dependencies");
    depend->setOkButton();
    // The button starts disabled because no row is ticked when the page opens.
    depend->setDisabled(true);
    selectAll->addDependentButton(depend, true);
    actions->add(depend);
    auto* box = new cgi::MultiSelectionActionBox(actions);
    box->setTopRow(false);
    table->addLine(new cgi::MultiSelectionActionBoxSplitter(2, 1, 1, 1, 0));
    auto* last = new cgi::tabline();
    last->add(hooks().viewSwitch ? hooks().viewSwitch(path) : new cgi::nbsp(), 1, 0, 0, "", "");
    last->add(box, 3, 0, 0, "", "");
    table->addLine(last);

    // The form must not post back with tree=no: nodeclass_mass_config returns this view for that
    // value before it looks at the Dependencies button, and the ticked rows would go unread.
    cgi::pagepath target = path;
    target.setParameter("tree", "yes");
    return new cgi::GenericForm(content, target);
}

}  // namespace nodeclass_pages
