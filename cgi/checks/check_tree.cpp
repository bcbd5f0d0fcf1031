/*
 * Builds the tree view of one check group, or of one opened check, from query results that hold a
 * single path from the root to the shown object. check_tree first walks down that path and adds a
 * node for each level, then sorts the shown object's children and goes through them once per kind,
 * so that the kinds form blocks. An Entries object carries the shared references and turns each
 * child into a tree line with a label and four option cells. The marks cell and the tests for
 * accumulations, templates and overrides come from the list view's code.
 */
#include "cgi/checks/check_tree.h"

#include "cgi/editor/working_objects.h"
#include "cgi/runtime.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace {

// The enum type with which "checkType" is read, followed by the value that makes isAgentAction
// treat a check as an agent action.
constexpr uint32_t kCheckTypeEnum = 65554;
constexpr uint32_t kAgentAction = 8;
constexpr int32_t kGreen = 1;
constexpr int32_t kGrey = 4;

using Options = cgi::optiontree::Options;

cgi::optiontree::Option cell(cgi::content* content, const std::string& cssClass = "") {
    return cgi::optiontree::Option{content, "", cssClass, 0};
}

// Fills the four option columns (state, marks, selection, options) for a line that shows only a
// label. The class is applied to the third cell alone, because that is the selection column.
Options blankCells(const std::string& selectionClass) {
    return {cell(new cgi::nbsp), cell(new cgi::nbsp), cell(new cgi::nbsp, selectionClass),
            cell(new cgi::nbsp)};
}

cgi::content* text(const std::string& value) { return new cgi::textfield(value, 0); }

cgi::content* colouredText(const std::string& value, int32_t colour) {
    return new cgi::textcolor(text(value), colour);
}

cgi::content* textLink(const cgi::pagepath& path, const std::string& value) {
    return new cgi::link(path, text(value));
}

cgi::content* editLink(const cgi::pagepath& path) {
    return new cgi::link(
        path,
        new cgi::ToolTip(text("[Edit]"), "Click to override settings for this particular node"));
}

// The links that edit or delete the object, or add to it, are offered
// only to a login that may change objects of its class: for another the
// pages they lead to are not found.
bool mayChange(const tqlquery::Object& object) { return cgi::may_change_class(object.className()); }

cgi::content* selectionBox(const tqlquery::Object& object, cgi::SelectionCheckBox* group) {
    auto* box = new cgi::GenericCheckBox("sel", object.id());
    box->setClass("c");
    // Registers the box with the select-all box passed in: groups and checks use different ones,
    // so each kind can be selected separately. A null group leaves the box on its own.
    if (group != nullptr) group->addMember(box, true);
    return box;
}

cgi::pagepath withParameters(const cgi::pagepath& base,
                             std::initializer_list<std::pair<const char*, std::string>> set) {
    // Works on a copy, because base is mostly the page path that the whole tree shares; setting a
    // parameter on it directly would leak into the links made later.
    cgi::pagepath path = base;
    for (const auto& [name, value] : set) path.setParameter(name, value);
    return path;
}

// Leads to another page, while withParameters alone stays on the path it is given. Links that
// reopen this view use the latter, links to the single-object pages this one.
cgi::pagepath targetPath(const char* target, const cgi::pagepath& page,
                         std::initializer_list<std::pair<const char*, std::string>> set) {
    return withParameters(cgi::pagepath(target, page), set);
}

// A check whose "checkType" is absent or null counts as an ordinary check. The tests run from left
// to right, so the enum is read only when there is a value.
bool isAgentAction(const tqlquery::Object& check) {
    return check.has("checkType") && !check.is_null("checkType") &&
           check.get_enum("checkType", kCheckTypeEnum) == kAgentAction;
}

bool hasValue(const tqlquery::Object& object, const std::string& name) {
    return object.has(name) && !object.is_null(name);
}

// The label of a check or multi-check, opened with "inchk" when it has a
// configured accumulation.
cgi::content* openableLabel(const cgi::pagepath& page, const tqlquery::Object& object) {
    const std::string label = object.get_text("treeLabel");
    if (!has_accumulation(object)) return text(label);
    // Adds "inchk" to the current page, so the click reopens this view with the check's
    // accumulations and does not lead to its edit page.
    return textLink(withParameters(page, {{"inchk", object.id()}}), label);
}

void addHelp(cgi::joined& links, const cgi::pagepath& page, const tqlquery::Object& check) {
    // Without a "mibObject" there is nothing to explain, and no link is added. check() calls this
    // outside its mayChange test, so the help is offered to read-only logins too.
    if (!hasValue(check, "mibObject")) return;
    links.add(new cgi::HelpLink(
        targetPath("1.99", page, {{"mib_object", check.get_object("mibObject")}}), "[Help]"));
}

// Holds references only, so it must not outlive the objects passed to check_tree. The shown member
// is the object whose children are listed, and its id is the "chkgrp" of the links made for them.
struct Entries {
    cgi::optiontree& tree;
    const cgi::pagepath& page;
    const tqlquery::Object& shown;
    const check_marks_context_t& marks;
    const check_selection_t& selection;

    void add(cgi::content* label, const Options& options, const tqlquery::Object& object,
             const char* alternative = nullptr) {
        std::string classLabel;
        // Must run before the line is added, since it fills classLabel. That label becomes the
        // icon's text unless the caller gives an alternative, as the template entries do.
        const cgi::ImageDescriptor& icon = class_label(object, classLabel, false);
        tree.add_image_child(label, options, icon, alternative ? alternative : classLabel, "");
    }

    void subGroup(const tqlquery::Object& group) {
        // Clicking a sub-group makes it the shown object of the same view. Its box goes to
        // selection.groups, not to the select-all box that checks and accumulations use.
        const cgi::pagepath open =
            withParameters(page, {{"chkgrp", group.id()}, {"autoexpand", "yes"}});
        add(textLink(open, group.get_text("treeLabel")),
            {cell(new cgi::nbsp), cell(new cgi::nbsp),
             cell(selectionBox(group, selection.groups), "s c"), cell(new cgi::nbsp)},
            group);
    }

    void multiCheck(const tqlquery::Object& multi) {
        const cgi::pagepath edit =
            targetPath("1.2.2.4.12", page, {{"check", multi.id()}, {"chkgrp", shown.id()}});
        auto* links = new cgi::joined;
        if (mayChange(multi)) {
            links->add(editLink(edit));
            links->add(textLink(cgi::pagepath("1.2.2.4.13", edit), "[Delete]"));
        }
        // The state is fixed to "Active", because only multi-checks that are not templates are
        // passed in. They get a blank in place of a selection box.
        add(openableLabel(page, multi),
            {cell(colouredText("Active", kGreen)), cell(check_marks_cell(page, multi, marks)),
             cell(new cgi::nbsp, "s c"), cell(links)},
            multi);
    }

    void agentAction(const tqlquery::Object& action) {
        cgi::content* execute = nullptr;
        // While an execution is pending the word is plain grey text without a link, so a second
        // one cannot be started from this line.
        if (action.get_bool("fire")) {
            // An execution is pending already.
            execute = colouredText("[Execute]", kGrey);
        } else {
            execute = textLink(
                targetPath("1.2.2.4.6", page, {{"check", action.id()}, {"chkgrp", shown.id()}}),
                "[Execute]");
        }
        add(text(action.get_text("treeLabel")),
            {cell(new cgi::nbsp), cell(new cgi::nbsp), cell(new cgi::nbsp, "s"), cell(execute)},
            action);
    }

    // An active check gets the full set: a label that can open its accumulations, a selection box,
    // and links to edit, extend and delete it. An inactive one gets a plain label, no box and at
    // most "[Add]" and "[Help]". Both show the marks cell.
    void check(const tqlquery::Object& check) {
        const bool active = check.get_bool("active");
        const cgi::pagepath edit =
            targetPath("1.2.2.4.2", page, {{"check", check.id()}, {"chkgrp", shown.id()}});
        auto* links = new cgi::joined;
        if (active) {
            if (mayChange(check)) {
                links->add(editLink(edit));
                if (has_accumulation_template(check)) {
                    links->add(textLink(targetPath("1.2.2.4.7", page, {{"inchk", check.id()}}),
                                        "[Add Cumul.]"));
                }
                links->add(textLink(cgi::pagepath("1.2.2.4.3", edit), "[Delete]"));
            }
            addHelp(*links, page, check);
            add(openableLabel(page, check),
                {cell(colouredText("Active", kGreen)), cell(check_marks_cell(page, check, marks)),
                 cell(selectionBox(check, selection.checks), "s c"), cell(links)},
                check);
            return;
        }
        if (mayChange(check)) {
            // Adding an inactive check goes through the edit page with "activate" set to yes. The
            // check is already in the results with an id, so no template name is needed as in
            // templateEntry.
            links->add(textLink(withParameters(edit, {{"activate", "yes"}}), "[Add]"));
        }
        addHelp(*links, page, check);
        add(text(check.get_text("treeLabel")),
            {cell(colouredText("Inactive", kGrey)), cell(check_marks_cell(page, check, marks)),
             cell(new cgi::nbsp, "s"), cell(links)},
            check);
    }

    void accumulation(const tqlquery::Object& accumulation) {
        // Needs only the accumulation's own id, so no "chkgrp" is set here, unlike in the links
        // for checks and multi-checks.
        const cgi::pagepath edit = targetPath("1.2.2.4.8", page, {{"checkacc", accumulation.id()}});
        auto* links = new cgi::joined;
        if (mayChange(accumulation)) {
            links->add(editLink(edit));
            links->add(textLink(cgi::pagepath("1.2.2.4.9", edit), "[Delete]"));
        }
        add(text(accumulation.get_text("treeLabel")),
            {cell(colouredText("Active", kGreen)),
             cell(check_marks_cell(page, accumulation, marks)),
             cell(selectionBox(accumulation, selection.checks), "s c"), cell(links)},
            accumulation);
    }

    void templateEntry(const tqlquery::Object& templ, const char* target, const char* alternative) {
        // The add page's OK would be refused to a login that may not
        // create objects of the template's class.
        if (!mayChange(templ)) return;
        // The new object is tied to the shown group by "chkgrp", and the template is named by its
        // siblingName.
        const cgi::pagepath addPath = targetPath(
            target, page, {{"chkgrp", shown.id()}, {"template", templ.get_text("siblingName")}});
        add(textLink(addPath, templ.get_text("treeLabel")), blankCells("s"), templ, alternative);
    }
};

}  // namespace

// Adds lines strictly from top to bottom. With results root R, group G and shown group S, the loop
// adds R and G as links, then S as plain text, and then the children of S. If the root itself is
// shown, the loop does not run and the tree starts with the plain line.
cgi::optiontree* check_tree(const cgi::pagepath& page, tqlquery::Object& root,
                            const std::string& shownId, const check_marks_context_t& marks,
                            const check_selection_t& selection, cgi::content* actionButtons,
                            cgi::MultiSelectionActionBox* actionBox) {
    auto* tree = new cgi::optiontree(
        text("Name"), {cell(text("State")), cell(text("")),
                       cell(selection.widget != nullptr ? selection.widget : new cgi::nbsp),
                       cell(text("Options"))});
    tree->setWidth("100%");
    // The footer and the action box are optional, and a null pointer leaves the tree without them.
    if (actionButtons != nullptr) tree->setFooter(actionButtons);
    if (actionBox != nullptr) tree->setActionBox(actionBox);
    tree->setExt(true);

    tqlquery::Object* current = &root;
    while (current->id() != shownId) {
        cgi::pagepath up = withParameters(page, {{"chkgrp", current->id()}});
        // The current page may have been reached by expanding a group or opening a check. Both
        // parameters are removed, so that a link to an upper level shows that group itself.
        up.removeParameter("autoexpand");
        up.removeParameter("inchk");
        std::string label;
        const cgi::ImageDescriptor& icon = class_label(*current, label, true);
        tree->add_image_node(textLink(up, current->get_text("treeLabel")), blankCells("s"), icon,
                             label, "");
        // Protects the front() call below and also ends the walk: if the shown id is nowhere on
        // the path, the loop reaches an object without children and throws.
        if (current->children().size() != 1) {
            throw error::EFatal("Not exactly 1 child in check_tree()");
        }
        current = current->children().front().get();
    }
    std::string shownLabel;
    const cgi::ImageDescriptor& shownIcon = class_label(*current, shownLabel, true);
    // The shown object gets no link, since it is the page already open.
    tree->add_image_node(text(current->get_text("treeLabel")), blankCells("s"), shownIcon,
                         shownLabel, "");

    // Only the shown object's children are sorted, and this must happen before the passes below,
    // each of which keeps this order within its own kind.
    current->sort_children({"treeLabel", true});
    Entries entries{*tree, page, *current, marks, selection};
    const auto& children = current->children();
    // One pass per kind gives the blocks: sub-groups, then checks with multi-checks,
    // accumulations, check templates and multi-check templates. Children sorted as check template
    // A, group B, check C thus appear as B, C, A.
    for (const auto& child : children) {
        if (child->className() == "CheckGroup") entries.subGroup(*child);
    }
    for (const auto& child : children) {
        if (is_template(*child)) continue;
        if (child->className() == "MultiCheck") {
            entries.multiCheck(*child);
        } else if (child->className() == "Check") {
            // Agent actions have the class "Check" as well and are told apart only by their type.
            // They stay in the same label order as the other checks.
            if (isAgentAction(*child)) {
                entries.agentAction(*child);
            } else {
                entries.check(*child);
            }
        }
    }
    for (const auto& child : children) {
        // Accumulation templates get no line in the tree; they show up only as the "[Add Cumul.]"
        // link of an active check.
        if (child->className() == "CheckAccumulation" && !is_template(*child)) {
            entries.accumulation(*child);
        }
    }
    for (const auto& child : children) {
        if (child->className() == "Check" && is_template(*child)) {
            entries.templateEntry(*child, "1.2.2.4.1", "New Check");
        }
    }
    for (const auto& child : children) {
        if (child->className() == "MultiCheck" && is_template(*child)) {
            entries.templateEntry(*child, "1.2.2.4.11", "New MultiCheck");
        }
    }
    return tree;
}
