/*
 * Serves the report template pages and the selection pages below them, choosing the page from the
 * depth and elements of the request path. report_add and report_edit show their own form or
 * confirmation for a path of four elements and hand deeper paths to report_selection_steps, which
 * shows the selection list or one of its steps. What must survive between requests travels in the
 * path: "report" names the template and "selection" the ReportSelection being worked on. A page
 * that needs objects awaits its select before it reads them. install_report_wizard has to run
 * before these pages can be reached.
 */
#include <algorithm>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/editor/delete_page.h"
#include "cgi/editor/edit_page.h"
#include "cgi/editor/edit_target.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/template_page.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/main_view.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/reports/wizard_pages.h"
#include "cgi/reports/wizard_support.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

// Type codes for tql::encode; the code has to fit the value passed with it, an object id for
// kObjectReference and a text for kText.
constexpr uint32_t kObjectReference = 7;
constexpr uint32_t kText = 6;
// A mask over flags(), which can hold other bits too, so it is tested with & and not compared.
constexpr uint32_t kReadOnly = 4;
constexpr int32_t kOkButton = 1;
constexpr int32_t kBackButton = 6;
// Cell alignments: horizontal in the low two bits, vertical in the next.
constexpr int32_t kCentreMiddle = 5;
// Left is 2 in the low two bits and middle is 1 in the next two, so 2 + 1 * 4 = 6. Centre is 1 and
// top is 2, which gives 5, 9 and 10 for the others.
constexpr int32_t kLeftMiddle = 6;
constexpr int32_t kCentreTop = 9;
constexpr int32_t kLeftTop = 10;

content* heading(const std::string& text) { return new headerfield(text, 1); }

// Older templates carry a second plan, "downtime", and their one plan
// under another name; the report generator reads the plan "interval".
void upgradePlans(const std::string& reportId) {
    // The select belongs to this function, so the plan pointers collected below are valid only
    // until it returns.
    OwnedSelect select = send_select(reportId, ". > Plan[name]");
    await_select(*select);
    const tqlquery::Object* report = select->find_result_opt(reportId);
    // A template that the select did not return has nothing to upgrade.
    if (report == nullptr) return;
    std::vector<const tqlquery::Object*> plans;
    for (const auto& child : report->children())
        if (child->className() == "Plan") plans.push_back(child.get());
    // One call takes one step. With plans "downtime" and "old" it deletes "downtime" and leaves
    // "old", which the next opening of the form finds alone and renames to "interval". No plans,
    // or more than two, are left as they are.
    if (plans.size() == 2) {
        for (const tqlquery::Object* plan : plans) {
            if (plan->get_string_opt("name", "") != "downtime") continue;
            // Neither the request's result nor this list is read, so a delete refused that way
            // does not keep the form from opening; the next opening finds the plan again and
            // repeats the request.
            MessageList errors;
            const std::unique_ptr<CgiDelete, RequestReleaser> remove(
                new CgiDelete(plan->id(), plan->version(), &errors));
            (void)executeRequest(*remove);
        }
    } else if (plans.size() == 1 && plans.front()->get_string_opt("name", "") != "interval") {
        PostedProperties properties(1);
        tql::encode(properties.front(), "name", kText, std::string("interval"));
        MessageList errors;
        const std::unique_ptr<CgiUpdate, RequestReleaser> rename(
            new CgiUpdate(plans.front()->id(), plans.front()->version(), properties, &errors));
        (void)executeRequest(*rename);
    }
}

// One row of a selection's inner tables: icon, blank, label.
void iconRow(tabular& table, content* icon, const std::string& label) {
    auto* row = new tabline();
    // The widths of 0% and 100% give the spare room to the label, which keeps the icon next to its
    // text.
    row->add(icon, 1, kCentreMiddle, 0, "0%", "");
    row->add(new nbsp(), 1, 0, 0, "0%", "");
    row->add(new textfield(label, 0), 1, kLeftMiddle, 0, "100%", "");
    table.addLine(row);
}

tabular* innerTable() { return (new tabular(false, "100%"))->setSpacing(0, 0); }

content* classIcon(const tqlquery::Object& object) {
    // class_label returns the icon and fills label through its reference, so it has to finish
    // before label is read. Inside the image's argument list that order would not be certain.
    std::string label;
    const ImageDescriptor& icon = class_label(object, label, false);
    return new image(icon, label);
}

// The objects of the ids, sorted by their labels; equal labels keep the
// order of the ids.
std::vector<const tqlquery::Object*> labelled(const tqlquery::Select& objects,
                                              const std::list<std::string>& ids) {
    std::vector<const tqlquery::Object*> out;
    // These are addresses of the select's own objects: the select must have been awaited, and it
    // must outlive the returned vector.
    for (const std::string& id : ids) out.push_back(&objects.find_result(id));
    // Labels compare as plain strings, character by character, so "Node 10" comes before "Node 2".
    std::stable_sort(out.begin(), out.end(),
                     [](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return a->get_text("longLabel") < b->get_text("longLabel");
                     });
    return out;
}

content* selectionList(const pagepath& path) {
    const std::string domainId = reports::wizardDomain(path);
    const std::string reportId = reports::idParameter(path, "report");
    // One select brings the template, its selections and their checks, so the loops below read
    // children() without further queries. The page keeps the result, which leaves references into
    // it valid after this function returns.
    tqlquery::Select& select =
        keep_for_page(send_select(reportId, ".$ > ReportSelection$! > ReportCheckSelection!"));
    await_select(select);
    const tqlquery::Object& report = select.find_result(reportId);
    // For a template that was just created, "auto" skips the empty list and goes straight to
    // B.1.1. The test for no children matters: coming back with a selection made must show the
    // list, not add another one.
    if (path.getParameter("auto") == "yes" && report.children().empty())
        throw NewPage(path.child(1).child(1));

    // A set, because selections may share objects: {d1, n1} and {n1, c1} give three ids, and n1 is
    // fetched once. labelled() looks up ids from both properties, so both have to be collected
    // here.
    std::set<std::string> ids;
    for (const auto& selection : report.children()) {
        std::list<std::string> set;
        selection->get_objectset("contains", set);
        ids.insert(set.begin(), set.end());
        selection->get_objectset("nodeClasses", set);
        ids.insert(set.begin(), set.end());
    }
    // This select and the class hierarchy are both requested before either is awaited, so the two
    // waits overlap.
    tqlquery::Select& objects = keep_for_page(
        send_select(std::vector<std::string>(ids.begin(), ids.end()),
                    std::string(".[longLabel, ") + kCheckKindProperties + ", nodeClasses]"));
    tqlquery::Select& classes = keep_for_page(reports::selectClassHierarchy(domainId, true));
    await_select(classes);
    // Has to be filled before the rows are built, since nodeclass_tree and nodeclass_icon take
    // their icons from it.
    NodeClassHierarchy hierarchy;
    for (const auto& [id, object] : classes.results())
        extract_nodeclass_hierarchy_root(hierarchy, *object);
    await_select(objects);

    auto* table = new tabular(false, "");
    // Each selection's row adds its cells in the order of these columns; the first column, without
    // a title, holds the selection's number.
    auto* header = new tabheader();
    for (const char* text : {"", "Domains/Nodes", "NodeClasses", "Checks", "Options"})
        header->add(new textfield(text, 0));
    table->addLine(header);
    int number = 0;
    for (const auto& selection : report.children()) {
        table->newLine();
        // The number is only the position in the list. After "Selection 1" is deleted the next one
        // takes its number, which is why the links below carry the id.
        table->add(new textfield("Selection " + std::to_string(++number) + ":", 0), kLeftTop, "",
                   "lb");

        std::list<std::string> contains;
        selection->get_objectset("contains", contains);
        tabular* members = innerTable();
        for (const tqlquery::Object* object : labelled(objects, contains)) {
            // A node is shown by its node classes, which need the hierarchy; a domain has just the
            // icon of its class.
            content* icon = object->className() == "Node"
                                ? nodeclass_tree(*object, path, hierarchy, "")
                                : classIcon(*object);
            iconRow(*members, icon, object->get_text("longLabel"));
        }
        table->add(members, kLeftTop, "", "lb");

        std::list<std::string> classIds;
        selection->get_objectset("nodeClasses", classIds);
        tabular* classList = innerTable();
        // No node classes means no restriction by class, so the cell says so instead of staying
        // blank.
        if (classIds.empty()) {
            classList->add(new textfield("(Any class)", 0), kLeftMiddle, "100%");
        }
        for (const tqlquery::Object* object : labelled(objects, classIds)) {
            content* icon = object->className() == "NodeClass"
                                ? nodeclass_icon(object->id(), hierarchy)
                                : classIcon(*object);
            iconRow(*classList, icon, object->get_text("longLabel"));
        }
        table->add(classList, kLeftTop, "", "lb");

        tabular* checks = innerTable();
        for (const auto& check : selection->children())
            iconRow(*checks, classIcon(*check), check->get_text("longLabel"));
        // An empty set of checks stands for all of them, as the text of step 4 tells the user.
        if (selection->children().empty())
            checks->add(new textfield("(All checks)", 0), kLeftMiddle, "100%");
        table->add(checks, kLeftTop, "", "lb");

        // Editing enters at B.2 and runs through the steps in order. Each step reads "selection"
        // from its path, so it has to be set on the link here.
        pagepath edit = path.child(2);
        edit.setParameter("selection", selection->id());
        pagepath remove = path.child(1).child(2);
        remove.setParameter("selection", selection->id());
        table->add(new joined({new link(edit, new textfield("[Edit]", 0)),
                               new link(remove, new textfield("[Delete]", 0))}),
                   kCentreTop, "", "lb");
    }
    table->newLine();
    // B.1.1 gets no "selection", because the object does not exist yet.
    table->add(new link(path.child(1).child(1), new textfield("[Add selection]", 0)), 0, "", "lb");
    // prefix(n) drops the last n elements: 1.2.5.1.2 becomes 1.2.5 and then 1.2.5.2. The link
    // therefore leads to the edit form from below "Add report" as well.
    table->add(new link(path.prefix(2).child(2), new textfield("[Edit properties]", 0)), 0, "",
               "lb");

    return new joined(
        {heading("Step 1 of 4: Selections"),
         new textfield("This is the list of currently selected Domains / Nodes / NodeClasses / "
                       "Checks.  Each line represents one selection.  A Node / Check will be "
                       "included in the report, if it belongs to at least one selection.  I.e. "
                       "every selection can only add Nodes / Checks to the final report, not "
                       "further restrict the set of included Nodes / Checks.",
                       0),
         table});
}

content* selectionsBelow(const pagepath& path) {
    // element() counts from 0, so this is the fifth element, the final 2 of 1.2.5.x.2. No other
    // page exists at that depth.
    if (path.element(4) != 2) interface_error();
    return report_selection_steps(path);
}

}  // namespace

content* report_add(const pagepath& path) {
    if (path.depth() > 4) return selectionsBelow(path);
    const std::string domainId = reports::wizardDomain(path);
    // One entry for the one object to be created; it presets the owner to the user of this
    // session.
    PostedProperties presets(1);
    tql::encode(presets.front(), "owner", kObjectReference, requestSession()->userId());
    // A saved template continues on the list below "Edit report", no longer below this page. The
    // name given to setSuccessPage is the parameter from which the list reads its template.
    pagepath saved("1.2.5.2.2", path);
    saved.setParameter("auto", "yes");
    EditTarget target(path.prefix(2));
    target.setSuccessPage(saved, "report");
    return new joined(
        {heading("Step 1 of 4: Properties"),
         new textfield("In this step you can configure the Properties of the report template. fx. "
                       "automatic report generation or how the report should look.",
                       0),
         generic_template_create(domainId, "Report", path, target, defaultValidator(), presets)});
}

content* report_edit(const pagepath& path, bool remove) {
    if (path.depth() > 4) return selectionsBelow(path);
    const std::string reportId = reports::idParameter(path, "report");
    tqlquery::Select& select = keep_for_page(send_select(reportId, ".!"));
    await_select(select);
    const tqlquery::Object& report = select.find_result(reportId);
    // Tested before anything is changed: a read-only template leads back to page 1.2, and neither
    // the delete confirmation nor upgradePlans is reached.
    if ((report.flags() & kReadOnly) != 0) throw NewPage(pagepath("1.2", path));
    if (remove) {
        return generic_object_delete_single(report, path, EditTarget(path.prefix(2)),
                                            PostedProperties{}, false);
    }
    // Stands after the delete branch, so that opening the delete confirmation changes no plan.
    upgradePlans(reportId);
    EditTarget target(path.prefix(1).child(1).child(2));
    target.setSuccessPage(pagepath("1.2.5.2.2", path));
    return generic_object_edit_single(report, path, target, defaultValidator(), PostedProperties{},
                                      "");
}

content* report_selection_steps(const pagepath& path) {
    if (path.depth() < 6) return selectionList(path);
    // The sixth element is the step: 1.2.5.2.2.3 has element(5) == 3 and shows the node classes.
    switch (path.element(5)) {
        case 1:
            // B.1 has no page of its own, and element(6) exists only from a depth of seven.
            // interface_error must not return, or control would run on into case 2.
            if (path.depth() <= 6) interface_error();
            if (path.element(6) == 1) return report_add_selection(path);
            if (path.element(6) == 2) return report_delete_selection(path);
            interface_error();
        case 2:
            return new joined(
                {heading("Step 2 of 4: Domains and Nodes"),
                 new textfield("Select Domains/Nodes to be included in the report.  If you "
                               "primarily want to include nodes based on their NodeClass, then "
                               "select the topmost domain here, and you will be able to constrain "
                               "the nodes to be included by their NodeClass in the next step.",
                               0),
                 report_select_domains_nodes(path)});
        case 3:
            return new joined(
                {heading("Step 3 of 4: NodeClasses"),
                 new textfield("Select with NodeClasses to be included in the report.  In order "
                               "for a node to make it into  the report, it must belong to ",
                               0),
                 new textfield("every", 11),
                 new textfield(" one of the selected classes.  If you want all nodes that belong "
                               "to either one of two classes, then select one of the classes now, "
                               "and after step 4 go back and add another selection.  The other "
                               "selection should have identical sets of Domains / Nodes / Checks, "
                               "but for NodeClasses you must select the other one of the two "
                               "classes you want included.",
                               0),
                 report_select_nodeclasses(path)});
        case 4:
            return new joined({heading("Step 4 of 4: Checks"),
                               new textfield("Select Checks to be included in the report.  If none "
                                             "are selected, all active checks will be included.",
                                             0),
                               report_select_checks(path)});
        case 5:
            return new joined({heading("Done"), report_selection_done(path)});
        default:
            interface_error();
    }
}

content* report_selection_done(const pagepath& path) {
    auto* box = new messagebox("Report selection done", messagebox::info);
    box->add(new joined({new textfield("You have now selected what should be included in the "
                                       "report.  If you want to go back and select additional "
                                       "Domains / Nodes / Classes / Checks, then click Back, "
                                       "otherwise click OK.",
                                       0),
                         new ulist()}));
    // From 1.2.5.x.2.5, OK drops four elements and leaves the wizard for 1.2, while Back drops one
    // and returns to the selection list.
    box->setPrimaryButton(path.prefix(4), kOkButton);
    box->setSecondaryButton(path.prefix(1), kBackButton);
    thePage.setRefresh(-1, "");
    return box;
}

content* report_delete_selection(const pagepath& path) {
    const std::string selectionId = reports::idParameter(path, "selection");
    tqlquery::Select& select = keep_for_page(send_select(selectionId, "."));
    await_select(select);
    // Dropping two elements from B.1.2 gives B, so the user comes back to the list that offered
    // the link.
    return generic_object_delete_single(select.find_result(selectionId), path,
                                        EditTarget(path.prefix(2)), PostedProperties{}, false);
}

// Only the three roots are entered. Deeper paths arrive at the same functions, which is why those
// test the depth first.
void install_report_wizard() {
    setPageEntry("1.2.5.1", report_add);
    setPageEntry("1.2.5.2", [](const pagepath& path) { return report_edit(path, false); });
    setPageEntry("1.2.5.3", [](const pagepath& path) { return report_edit(path, true); });
}

}  // namespace cgi
