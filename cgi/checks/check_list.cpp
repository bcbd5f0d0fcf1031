/*
 * Builds the table that lists a node's checks, with a row of five cells for each listed object, by
 * walking a tree of query result objects. check_list_table makes the header and then calls the row
 * builders in the order their rows appear: add_check_rows for what is configured,
 * add_template_rows for what can be added, add_action_box_row for the closing line. The row
 * helpers take their marks from check_marks_cell, which lays out what collect_check_marks gathers
 * from the read-only marks context. Both tree walks sort children in place, so the caller's result
 * tree is left reordered.
 */
#include "cgi/checks/check_list.h"

#include "cgi/editor/working_objects.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/runtime.h"
#include "cgi/widgets/boxes.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"

namespace {

// An alignment packs two values into one number: the horizontal one in the low two bits, the
// vertical one shifted up by two. Centre and middle give 1 | 4 = 5, left and middle 2 | 4 = 6, and
// kMiddle alone is 4, which leaves the horizontal part at zero.
constexpr int32_t kCentreMiddle = 1 | (1 << 2);
constexpr int32_t kLeftMiddle = 2 | (1 << 2);
constexpr int32_t kMiddle = 1 << 2;
const char* const kSelectionClass = "s lb sr sl";

// The has test runs first, so is_null is asked only about an attribute that the object carries. An
// absent attribute and a null one both count as no value.
bool hasValue(const tqlquery::Object& object, const std::string& name) {
    return object.has(name) && !object.is_null(name);
}

// Looks at direct children only and stops at the first match. The templ argument must equal the
// child's template state, so the same class name can answer two questions: can one be added, and
// is one configured.
bool hasChild(const tqlquery::Object& object, const std::string& className, bool templ) {
    for (const auto& child : object.children()) {
        if (child->className() == className && is_template(*child) == templ) return true;
    }
    return false;
}

cgi::pagepath pathWith(const char* target, const cgi::pagepath& from,
                       std::initializer_list<std::pair<const char*, std::string>> parameters) {
    cgi::pagepath path(target, from);
    for (const auto& [name, value] : parameters) path.setParameter(name, value);
    return path;
}

cgi::content* textLink(const cgi::pagepath& path, const std::string& text) {
    return new cgi::link(path, new cgi::textfield(text, 0));
}

// "[Edit]", with the hint that editing overrides the class's settings when
// a node class made the object.
cgi::content* editLink(const cgi::pagepath& path, const tqlquery::Object& object) {
    cgi::content* text = new cgi::textfield("[Edit]", 0);
    if (hasValue(object, "inherits")) {
        text = new cgi::ToolTip(text, "Click to override settings for this particular node");
    }
    return new cgi::link(path, text);
}

// The links that edit or delete the object, or add to it, are offered
// only to a login that may change objects of its class: for another the
// pages they lead to are not found.
bool mayChange(const tqlquery::Object& object) { return cgi::may_change_class(object.className()); }

// The images get a width of 0% and the label 100%, so the label takes the space that the images
// leave and the text starts right after them.
cgi::tabular* labelBlock(std::initializer_list<std::pair<cgi::content*, int32_t>> images,
                         const std::string& label) {
    auto* block = new cgi::tabular(false, "100%");
    block->setSpacing(0, 0);
    block->newLine();
    for (const auto& [image, alignment] : images) block->add(image, alignment, "0%");
    block->add(new cgi::textfield(label, 0), kLeftMiddle, "100%");
    return block;
}

cgi::content* classLabelBlock(const tqlquery::Object& object) {
    std::string label;
    // class_label fills label through its reference argument, so this call has to stay a statement
    // of its own before the image that uses label is made. The class's label goes to the image,
    // while the visible text is the object's longLabel.
    const cgi::ImageDescriptor& icon = class_label(object, label, false);
    return labelBlock({{new cgi::image(icon, label), kCentreMiddle}, {new cgi::nbsp, 0}},
                      object.get_text("longLabel"));
}

cgi::content* selectionBox(const tqlquery::Object& object, cgi::SelectionCheckBox* group) {
    // Each box has the name "sel" and differs by its value, the object's id. Where a group is
    // given, the box is also registered there, which ties it to that select-all box; with a null
    // group it stands alone.
    auto* box = new cgi::GenericCheckBox("sel", object.id());
    box->setClass("c");
    if (group != nullptr) group->addMember(box, true);
    return box;
}

// A frequency that cannot be read as an unsigned number raises objecterror, which is turned into
// an empty text here. One such check therefore shows a blank frequency and does not end the whole
// page.
std::string frequencyText(const tqlquery::Object& check) {
    try {
        return std::to_string(check.get_unsigned("frequency"));
    } catch (const errors::objecterror&) {
        return "";
    }
}

void checkRow(const cgi::pagepath& page, cgi::tabular& table, const tqlquery::Object& parent,
              const tqlquery::Object& check, const check_marks_context_t& marks,
              const check_selection_t& selection) {
    // The cells follow the header's order: name, frequency, marks, selection, options. Each row
    // helper has to add exactly five, with a blank where it has nothing to show, or the later
    // cells would slip under the wrong heading.
    table.newLine();
    table.add(classLabelBlock(check), 0, "", "lb");
    table.add(new cgi::textfield(frequencyText(check), 0), kCentreMiddle, "", "lb");
    table.add(check_marks_cell(page, check, marks), kMiddle, "", "lb");
    table.add(selectionBox(check, selection.checks), kCentreMiddle, "", kSelectionClass);
    const cgi::pagepath edit =
        pathWith("1.2.2.4.2", page, {{"check", check.id()}, {"chkgrp", parent.id()}});
    auto* links = new cgi::joined;
    if (mayChange(check)) {
        links->add(editLink(edit, check));
        // The link to add an accumulation depends on the query having returned an accumulation
        // template below this check, and it names the check as "inchk" instead of "check".
        if (has_accumulation_template(check)) {
            links->add(
                textLink(pathWith("1.2.2.4.7", page, {{"inchk", check.id()}}), "[Add Cumul.]"));
        }
        // Starts from edit and not from page, because edit is the path on which "check" and
        // "chkgrp" were set.
        links->add(textLink(cgi::pagepath("1.2.2.4.3", edit), "[Delete]"));
    }
    // The cell is added even when the login may change nothing and links is still empty, which
    // keeps the row at five cells.
    table.add(links, kLeftMiddle, "", "lb");
}

void accumulationRow(const cgi::pagepath& page, cgi::tabular& table, const tqlquery::Object& parent,
                     const tqlquery::Object& accumulation, const check_marks_context_t& marks,
                     const check_selection_t& selection) {
    table.newLine();
    auto* sigma = new cgi::image(cgi::images::treeSigma, "Accumulation");
    // Uses two fixed images in place of the class icon, and the treeLabel in place of the
    // longLabel that classLabelBlock shows for checks and multi-checks.
    table.add(labelBlock({{new cgi::image(cgi::images::smallArrow, "Accumulation"), kCentreMiddle},
                          {sigma, kLeftMiddle}},
                         accumulation.get_text("treeLabel")),
              0, "", "lb");
    // An accumulation shows no frequency, so a blank holds the column.
    table.add(new cgi::nbsp, kCentreMiddle, "", "lb");
    table.add(check_marks_cell(page, accumulation, marks), kMiddle, "", "lb");
    table.add(selectionBox(accumulation, selection.checks), kCentreMiddle, "", kSelectionClass);
    const cgi::pagepath edit =
        pathWith("1.2.2.4.8", page, {{"checkacc", accumulation.id()}, {"chkgrp", parent.id()}});
    auto* links = new cgi::joined;
    if (mayChange(accumulation)) {
        links->add(editLink(edit, accumulation));
        links->add(textLink(cgi::pagepath("1.2.2.4.9", edit), "[Delete]"));
    }
    table.add(links, kLeftMiddle, "", "lb");
}

void multiCheckRow(const cgi::pagepath& page, cgi::tabular& table, const tqlquery::Object& parent,
                   const tqlquery::Object& multi, const check_marks_context_t& marks) {
    table.newLine();
    table.add(classLabelBlock(multi), 0, "", "lb");
    table.add(new cgi::nbsp, kCentreMiddle, "", "lb");
    table.add(check_marks_cell(page, multi, marks), kMiddle, "", "lb");
    // A multi-check gets no selection box and so cannot be picked for the bulk actions. The blank
    // keeps the selection column's style, so that the column looks unbroken.
    table.add(new cgi::nbsp, kCentreMiddle, "", kSelectionClass);
    const cgi::pagepath edit =
        pathWith("1.2.2.4.12", page, {{"check", multi.id()}, {"chkgrp", parent.id()}});
    auto* links = new cgi::joined;
    if (mayChange(multi)) {
        links->add(editLink(edit, multi));
        links->add(textLink(cgi::pagepath("1.2.2.4.13", edit), "[Delete]"));
    }
    table.add(links, kLeftMiddle, "", "lb");
}

void templateRow(const cgi::pagepath& page, cgi::tabular& table, const tqlquery::Object& group,
                 const tqlquery::Object& templ, const char* target) {
    // The add page's OK would be refused to a login that may not create
    // objects of the template's class.
    if (!mayChange(templ)) return;
    table.newLine();
    // A template is passed on by its siblingName, not by an id, together with the group that the
    // new object is to go into.
    const cgi::pagepath add = pathWith(
        target, page, {{"chkgrp", group.id()}, {"template", templ.get_text("siblingName")}});
    table.add(textLink(add, templ.get_text("treeLabel")), 0, "", "lb");
    // Four blanks after the label cell make up the five columns; the third of them falls in the
    // selection column and takes its style.
    for (const char* cssClass : {"lb", "lb", kSelectionClass, "lb"}) {
        table.add(new cgi::nbsp, 0, "", cssClass);
    }
}

}  // namespace

cgi::tabular* check_list_table(const cgi::pagepath& page, tqlquery::Object& root,
                               const check_marks_context_t& marks,
                               const check_selection_t& selection, cgi::content* leftContent,
                               cgi::MultiSelectionActionBox* actionBox) {
    auto* table = new cgi::tabular(false, "100%");
    table->id = "checklist";
    table->setSpacing(0, 0);
    auto* header = new cgi::tabheader;
    header->cssClass = "shadedext";
    header->add(new cgi::textfield("Name", 0), "shadedext");
    header->add(new cgi::textfield("Frequency", 0), "shadedext");
    header->add(new cgi::nbsp, "shadedext");
    // The widget is optional: a page that passes none gets a blank heading, and the column itself
    // stays.
    header->add(selection.widget != nullptr ? selection.widget : new cgi::nbsp, "shadedext");
    header->add(new cgi::textfield("Options", 0), "shadedext");
    table->addLine(header);
    // These calls append to the table, so their order is the order on the page: configured
    // objects, then templates, then the action box.
    add_check_rows(page, *table, root, marks, selection);
    add_template_rows(page, *table, root);
    add_action_box_row(*table, leftContent, actionBox);
    return table;
}

// Flattens the tree below parent into rows by recursion. If parent holds check A with accumulation
// A1, followed in the sort order by group G with check B, the rows are A, A1, B. Objects of
// classes not named here are passed over without a row. The parent is not const because its
// children are sorted in place.
void add_check_rows(const cgi::pagepath& page, cgi::tabular& table, tqlquery::Object& parent,
                    const check_marks_context_t& marks, const check_selection_t& selection) {
    parent.sort_children({"longLabel", true}, {"treeLabel", true});
    for (const auto& child : parent.children()) {
        // Skips the template together with everything below it; add_template_rows handles the ones
        // that can be added.
        if (is_template(*child)) continue;
        const std::string& name = child->className();
        if (name == "CheckAccumulation") {
            accumulationRow(page, table, parent, *child, marks, selection);
        } else if (name == "Check") {
            // The check's own row has to come before the recursion, so that its accumulations
            // appear directly beneath it. In that recursion the check itself is the parent.
            checkRow(page, table, parent, *child, marks, selection);
            add_check_rows(page, table, *child, marks, selection);
        } else if (name == "MultiCheck") {
            multiCheckRow(page, table, parent, *child, marks);
        } else if (name == "CheckGroup") {
            // A group has no row of its own. Its contents take its place among its siblings, and
            // the group becomes the parent, so the edit links of its checks carry its id as
            // "chkgrp".
            add_check_rows(page, table, *child, marks, selection);
        }
    }
}

// Walks each group in two passes. The first takes check templates and sub-groups in label order,
// the second this group's multi-check templates. As a sub-group is finished completely within the
// first pass, its multi-check templates come before those of the group around it: with M1 in
// sub-group G and M2 in the outer group, M1 is listed first.
void add_template_rows(const cgi::pagepath& page, cgi::tabular& table, tqlquery::Object& group) {
    group.sort_children({"treeLabel", true});
    for (const auto& child : group.children()) {
        if (child->className() == "Check" && is_template(*child)) {
            templateRow(page, table, group, *child, "1.2.2.4.1");
        } else if (child->className() == "CheckGroup") {
            // Passes the sub-group on as the group, so that each add link names the group that
            // holds the template and not the one where the walk began.
            add_template_rows(page, table, *child);
        }
    }
    for (const auto& child : group.children()) {
        if (child->className() == "MultiCheck" && is_template(*child)) {
            templateRow(page, table, group, *child, "1.2.2.4.11");
        }
    }
}

void add_action_box_row(cgi::tabular& table, cgi::content* leftContent,
                        cgi::MultiSelectionActionBox* actionBox) {
    table.addLine(new cgi::MultiSelectionActionBoxSplitter(3, 1, 1, 2, 0));
    auto* line = new cgi::tabline;
    line->add(leftContent != nullptr ? leftContent : new cgi::nbsp, 2, 0, 0, "", "");
    if (actionBox != nullptr) actionBox->setTopRow(false);
    // The cast is needed because the two branches have different pointer types, neither of which
    // converts to the other; content is their common base.
    line->add(actionBox != nullptr ? static_cast<cgi::content*>(actionBox) : new cgi::nbsp, 3, 0, 0,
              "", "");
    table.addLine(line);
}

// Appends marks in a fixed order: the node class icon, the override sign, the conflict sign, the
// dependency sign. What out already holds is kept, and an object to which none applies adds
// nothing.
void collect_check_marks(std::list<cgi::content*>& out, const cgi::pagepath& page,
                         const tqlquery::Object& object, const check_marks_context_t& marks) {
    if (hasValue(object, "inherits")) {
        // An object whose class configuration is missing from the map gets neither the class icon
        // nor the override sign, as both depend on this entry. The conflict and dependency signs
        // are decided separately below.
        const auto entry = marks.classChecks.find(object.get_object("inherits"));
        if (entry != marks.classChecks.end()) {
            const class_check_info_t& info = entry->second;
            // nodeClass may be null, so the id is taken only when the pointer is set; the icon and
            // the link are made in either case.
            const std::string classId = info.nodeClass != nullptr ? info.nodeClass->id() : "";
            cgi::content* icon = nodeclass_icon(classId, marks.hierarchy);
            const auto known = marks.hierarchy.classes.find(classId);
            // The tooltip needs the class's label, which comes from the hierarchy. A class that is
            // not listed there keeps its icon and link but gets no hint.
            if (known != marks.hierarchy.classes.end()) {
                icon = new cgi::ToolTip(icon, "Click to edit this check for all " +
                                                  known->second->get_text("longLabel") + " nodes");
            }
            // Multi-checks have a configuration page of their own; checks and accumulations share
            // the other one.
            const char* target = object.className() == "MultiCheck" ? "1.2.6.9.5" : "1.2.6.9.2";
            out.push_back(new cgi::link(
                pathWith(target, page,
                         {{"nodeclass", classId}, {"ssel", info.path}, {"csib", info.tag}}),
                icon));
            if (check_overridden(object)) {
                auto* image = new cgi::image(cgi::images::treeOverride, "Overridden");
                image->setPdaText();
                out.push_back(new cgi::ToolTip(image, "Check has properties overridden"));
            }
        }
    }
    // Looked up by the object's own id, not by its "inherits" value, so this sign can appear
    // without the class icon.
    if (marks.conflicts.count(object.id()) != 0) {
        out.push_back(new cgi::link(cgi::pagepath("1.2.2.9", page),
                                    new cgi::image(cgi::images::configWarning, "Conflict")));
    }
    if (hasValue(object, "dependsOn")) {
        std::list<std::string> dependencies;
        object.get_objectset("dependsOn", dependencies);
        // The attribute can hold a value and still yield an empty set, so the sign depends on the
        // list and not on hasValue alone.
        if (!dependencies.empty()) {
            auto* link = new cgi::link(pathWith("1.2.2.4.10.3", page, {{"selection", object.id()}}),
                                       new cgi::image(cgi::images::dependencyIn, "Dependency"));
            out.push_back(new cgi::ToolTip(
                link, "Click here to see or change the dependencies for this check"));
        }
    }
}

cgi::content* check_marks_cell(const cgi::pagepath& page, const tqlquery::Object& object,
                               const check_marks_context_t& marks) {
    std::list<cgi::content*> found;
    collect_check_marks(found, page, object, marks);
    if (found.empty()) return new cgi::nbsp;
    auto* cell = new cgi::tabular(false, "");
    cell->setSpacing(0, 0);
    cell->newLine();
    bool first = true;
    for (cgi::content* mark : found) {
        // Blanks go between marks only, not before the first or after the last: three marks give
        // five cells.
        if (!first) cell->add(new cgi::nbsp);
        first = false;
        cell->add(mark);
    }
    return cell;
}

bool has_accumulation_template(const tqlquery::Object& object) {
    return hasChild(object, "CheckAccumulation", true);
}

bool has_accumulation(const tqlquery::Object& object) {
    return hasChild(object, "CheckAccumulation", false);
}

// One sign is enough: the flag is tested first, and the direct children are searched only when it
// is false. For a child the class name alone decides, so the result relies on which children the
// query returned.
bool check_overridden(const tqlquery::Object& object) {
    if (object.get_bool("anyOverridden")) return true;
    for (const auto& child : object.children()) {
        const std::string& name = child->className();
        if (name == "LogCheckRule" || name == "LogCheckRuleComment" || name == "Plan") return true;
    }
    return false;
}
