/*
 * Turns a class layout into form rows, and the rows into table lines. generic_object_fields walks
 * the layout's groups, lets a property or child handler make the rows of each entry, and writes
 * hidden fields that record which handler served which index. layout_field_rows then lays the
 * visible rows out with foldable headings, while collect_row_widgets flattens rows that are to be
 * hidden. The index ties these fields to the later post, so it must advance in the same way
 * whenever the same form is built. generic_domain_browser stands apart and shows a tree from which
 * a domain is chosen.
 */
#include "cgi/editor/field_layout.h"

#include <memory>

#include "cgi/editor/child_handlers.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/style.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/lazy.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/numbers.h"

namespace {

// The same flag bit that generic_object_edit and require_changeable test.
bool isTemplate(const tqlquery::Object& object) { return (object.flags() & 2) != 0; }

// An entry with a description gets a help link that carries the class and property name: for
// property "label" of class "Domain" the link has cn=Domain and pn=label. Without one there is
// nothing to link to, and the label is plain text.
cgi::content* labelWidget(const metainfo::PropertyLayout& entry, const std::string& label,
                          const std::string& className, const cgi::pagepath& page) {
    if (entry.description.empty()) return new cgi::textfield(label);
    cgi::pagepath help("1.99", page);
    help.setParameter("cn", className).setParameter("pn", entry.name);
    return new cgi::HelpLink(help, label);
}

// Runs one property entry's handler; the name under which the request
// builder finds it again, or "" when the entry was skipped or shown as an
// unhandled field (no index then).
std::string serveProperty(FieldRows& entryRows, FieldRows& groupRows, FieldRows& hiddenRows,
                          const working_objs_t& working, const FieldContext& field,
                          const metainfo::PropertyLayout& entry, bool creating, bool fromPost) {
    // The first object's type stands for all of them; generic_object_fields has already thrown if
    // they differ.
    const uint32_t type = working.objects.front().object->property(entry.name).type;
    // Such entries matter only while creating. The empty name makes the caller drop the entry
    // without using up an index.
    if (entry.hiddenCreate && !creating) return "";
    PropertyHandler* used = nullptr;
    if (!entry.handler.empty()) {
        // A handler name that is not registered is treated like a handler that declines: the
        // default for the type gets its turn.
        if (PropertyHandler* named = PropertyHandler::findByName(entry.handler)) {
            try {
                // On a create page the handler's visible rows go to the hidden list too, so the
                // value is posted without being shown.
                if (entry.hiddenCreate) {
                    named->createFields(hiddenRows, hiddenRows, working, field, entry, fromPost);
                } else {
                    named->createFields(entryRows, hiddenRows, working, field, entry, fromPost);
                }
                // Set only after createFields has returned, so a handler that throws leaves used
                // null and the fallback below runs.
                used = named;
            } catch (const errors::unhandled&) {
            }
        }
    }
    if (used == nullptr) {
        // The lookup uses the type code only; the remaining bits of the type word are masked off.
        if (PropertyHandler* fallback =
                PropertyHandler::defaultForType(type & typeword::kCodeMask)) {
            // Set before the call, unlike above: a fallback that throws still lends its name, and
            // the entry keeps its index.
            used = fallback;
            try {
                if (entry.hiddenCreate) {
                    fallback->createFields(hiddenRows, hiddenRows, working, field, entry, fromPost);
                } else {
                    fallback->createFields(entryRows, hiddenRows, working, field, entry, fromPost);
                }
            } catch (const errors::unhandled&) {
                if (entry.hiddenCreate) {
                    entryRows.emplace_back(
                        field.labelWidget,
                        new cgi::textfield("Unhandled hidden type: " +
                                           std::to_string(type & typeword::kCodeMask)),
                        nullptr);
                }
            }
        }
    }
    if (used == nullptr) {
        const std::string what =
            entry.handler.empty() ? "type " + std::to_string(type) : entry.handler;
        // Goes straight to groupRows, because the caller discards entryRows when the returned name
        // is empty.
        groupRows.emplace_back(field.labelWidget, new cgi::textfield("Unhandled field: " + what),
                               nullptr);
        return "";
    }
    return used->name;
}

}  // namespace

bool generic_object_fields(FieldRows& rows, FieldRows& hiddenRows, const cgi::pagepath& page,
                           const ObjectList& objects, bool fromPost, const std::string& prefix,
                           const metainfo::ClassLayout* layout, FieldTitle* title) {
    // Pairs the objects with a layout. All later access goes through working, and its first object
    // decides whether this is a create form.
    const working_objs_t working(objects, layout);
    const metainfo::ClassLayout& classLayout = *working.layout;
    const tqlquery::Object& first = *working.objects.front().object;
    const bool creating = isTemplate(first);
    if (title != nullptr) {
        if (working.objects.size() > 1) {
            title->text = "multiple objects";
        } else if (creating) {
            title->text = working.common(classLayout.label);
        } else {
            title->text = first.get_string_opt("longLabel", classLayout.label);
        }
    }
    // After a post the key that was sent is repeated rather than computed anew, so it survives
    // each box and redisplay unchanged.
    hiddenRows.emplace_back(
        nullptr,
        new cgi::GenericHidden(prefix + "obj",
                               fromPost ? cgi::getFormValue(prefix + "obj") : working.key(), ""),
        nullptr);

    // Counts served entries across all groups, not per group. Skipped and unhandled entries take
    // no number, so the numbers have no gaps.
    int index = 0;
    for (const metainfo::GroupLayout& group : classLayout.groups) {
        auto* header = new cgi::joined;
        header->add(new cgi::textfield(group.label));
        // Groups that ask for some experience start folded; a pressed link inside one unfolds it
        // further down.
        bool collapsed = group.requiredExperience > 0;
        FieldRows groupRows;
        for (const metainfo::PropertyLayout& entry : group.properties) {
            if (entry.className.empty()) {
                // One field has to serve all edited objects: a property that one of them lacks is
                // left out for all, and a property whose type differs between them throws.
                bool everywhere = true;
                for (const working_obj_t& each : working.objects) {
                    everywhere = everywhere && each.object->has(entry.name);
                }
                if (!everywhere) continue;
                const uint32_t type = first.property(entry.name).type;
                for (const working_obj_t& each : working.objects) {
                    if (each.object->property(entry.name).type != type) throw ENotTheSame();
                }
            }
            FieldContext field;
            // With an empty prefix, the third served entry has index 2 and the field name "2val";
            // its record below is "2attr".
            field.name = prefix + std::to_string(index) + "val";
            const UnitPair units = working.commonUnit(entry.unit);
            field.unit = units.unit;
            field.displayUnit = units.displayUnit;
            field.label = working.common(entry.label);
            field.nullText = working.common(entry.nullText);
            field.page = page;
            field.layout = &classLayout;
            field.labelWidget = labelWidget(entry, field.label, classLayout.className, page);

            FieldRows entryRows;
            std::string kind;
            std::string handlerName;
            // Shown only while creating, as plain information. It has no handler and leaves before
            // the index advances, so nothing is posted for it.
            if (entry.className == "!parent") {
                if (creating) {
                    groupRows.emplace_back(field.labelWidget,
                                           new lazy::TextField(first.id(), "longLabel", "", "", ""),
                                           new cgi::nbsp);
                }
                continue;
            }
            if (entry.className.empty()) {
                handlerName = serveProperty(entryRows, groupRows, hiddenRows, working, field, entry,
                                            creating, fromPost);
                if (!handlerName.empty()) kind = "prop";
            } else {
                // An entry without a handler name gets the default handler of its class. A name
                // that is given but unknown is not replaced by that default and ends in the
                // message below.
                ChildObjectHandler* child =
                    entry.handler.empty() ? ChildObjectHandler::defaultForClass(entry.className)
                                          : ChildObjectHandler::findByName(entry.handler);
                if (child == nullptr) {
                    groupRows.emplace_back(field.labelWidget, new cgi::textfield("Unhandled field"),
                                           nullptr);
                    continue;
                }
                child->createFields(entryRows, hiddenRows, working, field, entry, fromPost);
                kind = "obj";
                handlerName = child->name;
            }
            // The entry was skipped, or its message is already in groupRows.
            if (kind.empty()) continue;
            for (FieldRow& row : entryRows) groupRows.push_back(std::move(row));
            // Records the kind and name of the handler beside the values, for example "prop:" and
            // the handler's name. The kind keeps property and child handlers apart, which are
            // looked up in separate registries.
            hiddenRows.emplace_back(nullptr,
                                    new cgi::GenericHidden(prefix + std::to_string(index) + "attr",
                                                           kind + ":" + handlerName, ""),
                                    nullptr);
            // Compared before the index advances, so it refers to the entry just served. The
            // anchor goes into the group's heading, the target of the form's "focus" fragment.
            if (title != nullptr && title->linkPressed && title->index == index) {
                collapsed = false;
                header->add(new cgi::FragmentNamedAnchor("focus"));
            }
            ++index;
        }
        // A group whose entries were all skipped leaves no heading behind. A group without a label
        // gets a null one, and layRows then puts its rows into the row group already open.
        if (!groupRows.empty()) {
            FieldRow groupRow(group.label.empty() ? nullptr : header, nullptr, nullptr);
            groupRow.children = std::move(groupRows);
            groupRow.collapsed = collapsed;
            rows.push_back(std::move(groupRow));
        }
    }
    // Tells the caller whether to show the override column; only the first object is asked.
    return working.objects.front().inheritSource != nullptr;
}

namespace {

// Lays rows out recursively. current is a reference to the caller's pointer, so a titled group
// opened at a deeper level stays the target for the rows after it. Outside the pda style a line
// spans three columns, in the pda style two, and the override cell adds one more.
void layRows(cgi::tablinecontainer& container, cgi::RowGroup*& current, const FieldRows& rows,
             bool showOverride) {
    const bool pda = cgi::style().pda();
    for (const FieldRow& row : rows) {
        // A row with a value is a single line and its children are not visited; a row without one
        // is a group.
        if (row.value != nullptr) {
            auto* value = new cgi::joined{row.value};
            cgi::content* shown = value;
            if (row.extra != nullptr) {
                value->add(row.extra);
                // Keeps the value and its extra widget on one line.
                shown = new cgi::NoBreak(value);
            }
            auto* line = new cgi::tabline;
            if (pda) {
                // In the pda style the label takes a line of its own above the value.
                if (row.label != nullptr) {
                    auto* labelLine = new cgi::tabline;
                    labelLine->add(row.label, 1, 0, 0, "", "");
                    current->addLine(labelLine);
                }
                if (row.choice != nullptr) {
                    line->add(row.choice, 1, 0, 0, "", "");
                    line->add(shown, 1, 0, 0, "", "");
                } else {
                    line->add(shown, 2, 0, 0, "", "");
                }
            } else if (row.label == nullptr && row.choice == nullptr) {
                // The spans add up to three in each case: 3 for a value alone, 1 + 1 + 1 with a
                // choice, 2 + 1 without one. A new case has to keep that sum or the columns shift.
                line->add(shown, 3, 0, 0, "", "");
            } else {
                auto* label =
                    new cgi::NoBreak(row.label != nullptr ? row.label : new cgi::textfield(""));
                if (row.choice != nullptr) {
                    line->add(label, 1, 0, 0, "", "");
                    line->add(row.choice, 1, 0, 0, "", "");
                } else {
                    line->add(label, 2, 0, 0, "", "");
                }
                line->add(shown, 1, 0, 0, "", "");
            }
            // A row without an override widget still gets an empty cell, so that its line has as
            // many columns as the others.
            if (showOverride) {
                line->add(row.override != nullptr ? row.override : new cgi::joined, 1, 5, 0, "",
                          "");
            }
            current->addLine(line);
            continue;
        }
        if (row.label != nullptr) {
            auto* group = new cgi::RowGroup;
            group->cssClass = "rg";
            // The toggle below refers to the group by this id, so the id must exist before the
            // attribute is set.
            cgi::ensureId(group->id);
            auto* header = new cgi::tabline;
            header->cssClass = "subheader";
            auto* inner = new cgi::tabular(false, "100%");
            inner->setSpacing(0, 0);
            inner->add(row.label, 1, "100%");
            auto* toggle = new cgi::image(cgi::images::foldToggle, "Fold group");
            toggle->cssClass = "mm";
            toggle->setAttribute("group", group->id);
            if (row.collapsed) toggle->setAttribute("init_collapsed", "true");
            auto* foldLink = new cgi::OtherLink("#", toggle);
            header->add(inner, pda ? 2 : 3, 0, 0, "", "");
            // With overrides the fold link moves into the fourth column beside the marker;
            // otherwise it sits inside the heading's inner table.
            if (showOverride) {
                auto* marks = new cgi::tabular(false, "");
                marks->setSpacing(0, 3);
                auto* marker = new cgi::image(cgi::images::overrideMarker, "Override");
                marker->setPdaText();
                marks->add(new cgi::ToolTip(
                    marker, "Check to override the value derived from the nodeclass"));
                marks->add(foldLink);
                header->add(marks, 1, 3, 0, "0", "");
            } else {
                inner->add(foldLink, 3, "0");
            }
            // The heading is placed before the group and not inside it, so the group that the
            // toggle names does not contain its own toggle.
            container.addLine(header);
            container.addLine(group);
            // Not reset after the children: later rows without a heading continue in this group.
            current = group;
        }
        layRows(container, current, row.children, showOverride);
        if (!pda) {
            auto* spacer = new cgi::tabline;
            spacer->add(new cgi::nbsp, 1, 0, 0, "", "");
            current->addLine(spacer);
        }
    }
}

}  // namespace

// Opens an untitled group first, so current is valid even when the first row has no heading.
void layout_field_rows(cgi::tablinecontainer& container, const FieldRows& rows, bool showOverride) {
    auto* first = new cgi::RowGroup;
    first->cssClass = "rg";
    container.addLine(first);
    cgi::RowGroup* current = first;
    layRows(container, current, rows, showOverride);
}

// Walks depth first, each row before its children, and skips empty slots. It hands on the same
// widget pointers and makes no copies, so a list of rows goes either here or to layout_field_rows;
// with both, one widget would sit in the page twice.
void collect_row_widgets(cgi::joined& joined, const FieldRows& rows) {
    for (const FieldRow& row : rows) {
        for (cgi::content* widget : {row.label, row.override, row.choice, row.value, row.extra}) {
            if (widget != nullptr) joined.add(widget);
        }
        collect_row_widgets(joined, row.children);
    }
}

cgi::content* generic_domain_browser(const cgi::pagepath& page, const EditTarget& target) {
    comquery::Session& session = editorSession();
    std::string d = page.getParameter(target.domainArg);
    try {
        // The id is pasted into the query text below, so anything that does not parse as an id is
        // cleared first.
        if (!d.empty()) (void)tqlquery::idLiteral(d);  // a well-formed id only
    } catch (const error::EParseError&) {
        d.clear();
    }
    // Only the argument named "domain" falls back to the session's own domain; for others d stays
    // empty.
    if (d.empty() && target.domainArg == "domain") d = session.domainId();
    cgi::thePage.setRefresh(-1, "");

    auto* tree = new cgi::optiontree(new cgi::textfield("Item"),
                                     {{new cgi::textfield("Options"), "", "", 0}});
    const bool pda = cgi::style().pda();
    auto fitted = [&](const std::string& text, int width) {
        return pda ? dot_string_width(text, width) : text;
    };
    // Dropping "browse" makes the next request show the edit form again, now with the chosen
    // domain. browseTo keeps the parameter, so its links stay in the browser.
    auto selectOption = [&](const std::string& id) {
        cgi::pagepath chosen = page;
        chosen.removeParameter("browse").setParameter(target.domainArg, id);
        return cgi::optiontree::Options{
            {new cgi::link(chosen, new cgi::textfield("[Select]")), "", "", 0}};
    };
    auto browseTo = [&](const std::string& id) {
        cgi::pagepath there = page;
        there.setParameter(target.domainArg, id);
        return there;
    };

    // Starts at the session's domain. For d = 1.2.3 the middle part reads { id = "1.2.3" }, and
    // the last part asks for the domains below it.
    auto* select = new tqlquery::Select(
        session.domainId(),
        "Domain*[treeLabel] > Domain$[treeLabel] { id = \"" + d + "\" } > Domain[treeLabel]", 0);
    executeRequest(*select);
    tqlquery::Object* u = select->find_result_opt(session.domainId());
    int width = 18;
    if (u != nullptr) {
        // Follows the path down while it has exactly one child, which also makes front() valid,
        // and stops at d. Each level is indented, so the width for shortened labels shrinks: 18 at
        // the top, 15 one level down.
        while (u->id() != d && u->children().size() == 1) {
            tree->add_image_node(
                new cgi::link(browseTo(u->id()), new cgi::textfield(fitted(
                                                     u->get_string_opt("treeLabel", ""), width))),
                selectOption(u->id()), cgi::images::treeFolderOpen, "Domain", "");
            u = u->children().front().get();
            width -= 3;
        }
        // The node where the walk ended is plain text because the browser already stands there,
        // but it can still be selected.
        tree->add_image_node(new cgi::textfield(fitted(u->get_string_opt("treeLabel", ""), width)),
                             selectOption(u->id()), cgi::images::treeFolderOpen, "Domain", "");
        u->sort_children({"treeLabel", true});
        for (const auto& child : u->children()) {
            // The results may hold children of other classes; only domains can be chosen here.
            if (child->className() != "Domain") continue;
            tree->add_image_child(
                new cgi::link(
                    browseTo(child->id()),
                    new cgi::textfield(fitted(child->get_string_opt("treeLabel", ""), width))),
                selectOption(child->id()), cgi::images::treeFolderClosed, "Domain", "");
        }
    }
    // u and the labels read above point into the select's results, so it is released only after
    // the tree is built. If the session's domain was not found, the tree is returned without
    // nodes.
    select->release();
    return tree;
}
