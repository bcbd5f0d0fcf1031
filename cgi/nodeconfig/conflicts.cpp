/*
 * Builds the page that lists a node's configuration conflicts, with the places that define each
 * check and a number for the type of conflict. It first reads the NodeClassConflict objects, then
 * uses the ids found in them to fetch the checks and the class configurations concerned. Those
 * answers become a map of configurations and a class hierarchy, which the table rows look things
 * up in. While the rows are built, the conflict types met are collected, and that set decides
 * which explanations follow the table.
 */
#include <list>
#include <set>
#include <string>
#include <vector>

#include "cgi/editor/working_objects.h"
#include "cgi/nodeclass/class_checks.h"
#include "cgi/nodeclass/class_tree.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/nodeconfig/node_pages.h"
#include "cgi/nodeconfig/node_tab_bar.h"
#include "cgi/nodeconfig/page_support.h"
#include "cgi/query_parser.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"

namespace nodeconfig {

namespace {

// Two choices are packed into one cell value: the low bits hold the horizontal one and bit 2 the
// vertical one. Centre and middle give 1 | 4 = 5, left and middle give 2 | 4 = 6.
constexpr int32_t kCentreMiddle = 1 | (1 << 2);
constexpr int32_t kLeftMiddle = 2 | (1 << 2);
// These two go to cgi::align, which counts differently from the cell values above: here 2 is
// centre, there a 2 in the low bits is left. The two sets must not be exchanged.
constexpr int32_t kAlignLeft = 0;
constexpr int32_t kAlignCentre = 2;

struct conflict_type_t {
    // The number shown in the table's last column and collected in shownTypes; 0 stands for a
    // conflict that brings its own explanation text.
    int type;
    const char* paragraph;
    // May be empty, in which case the page prints the paragraph without a "Solutions:" list.
    std::vector<const char*> solutions;
};

// In the order the page explains them.
const conflict_type_t kConflictTypes[] = {
    {1,
     "Type 1: A NodeClass defines a final check, but this node overrides some of the properties "
     "of the check.",
     {"Remove this node from the NodeClass.", "Change the overridden properties to be inherited."}},
    {2,
     "Type 2: A NodeClass defines a final check, but another NodeClass overrides some of the "
     "properties of the check.",
     {"Remove this node from one or more of the conflicting NodeClasses.",
      "Remove the check configuration from one or more of the conflicting NodeClasses."}},
    {3,
     "Type 3: Two unrelated NodeClasses defines the same check.",
     {"Remove this node from one or more of the conflicting NodeClasses.",
      "Remove the check configuration from one or more of the conflicting NodeClasses.",
      "If the conflicting NodeClasses have a common descendant NodeClass, then override the "
      "check in that NodeClass.",
      "Create a new NodeClass to be descendant of the conflicting NodeClasses enabling "
      "autoPromote, then override the check in the new class."}},
    {4,
     "Type 4: A NodeClass defines a \"must have\" check, but the check is not present on this "
     "node.",
     {"Remove the \"must have\" flag from the NodeClass configuration.",
      "Create a new NodeClass to be descendant of the existing NodeClass, make this node member "
      "of the new class, then override the check in the new class, disabling the \"must have\" "
      "flag."}},
    {0,
     "Out of category: You have experienced a configuration conflict for which Kelvun has no "
     "suggested remedy.  It may be caused by a bug in Kelvun.  If in doubt please contact "
     "Quorvane.",
     {}},
};

// Searching backwards from position 0 can match at the very start only, so the rest of the text is
// not scanned.
bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Where the object sits: the check that holds it on its chain from the
// root, and the check group above that check (null when none).
struct place_t {
    const tqlquery::Object* check = nullptr;
    const tqlquery::Object* group = nullptr;
};

// Follows the chain downwards as long as there is exactly one child. For Domain > Node >
// CheckGroup > Check it returns that Check and that CheckGroup. With nested groups the outermost
// one, directly below the node, is returned. A root that is itself a Check gives an empty place.
place_t find_place(const tqlquery::Object& root) {
    place_t place;
    if (root.className() == "Check") return place;
    const tqlquery::Object* current = &root;
    bool belowNode = false;
    while (true) {
        const std::string& name = current->className();
        if (name == "MultiCheck" || name == "NodeClassCheckConfig" ||
            name == "NodeClassMultiCheckConfig") {
            // Returning before the group is assigned keeps a MultiCheck directly below the node
            // from being taken for its own group.
            place.check = current;
            return place;
        }
        // This test comes before belowNode is set, so the node itself is never taken as the group;
        // the object one step further down is.
        if (belowNode && place.group == nullptr) place.group = current;
        if (name == "Node" || name == "NodeClassNodeConfig") belowNode = true;
        // A leaf or a fork ends the walk. A group found so far is still returned, with check left
        // null.
        if (current->children().size() != 1) return place;
        current = current->children().front().get();
        if (current->className() == "Check") {
            place.check = current;
            return place;
        }
    }
}

}  // namespace

cgi::content* node_conflicts(const cgi::pagepath& page) {
    comquery::Session& s = session();
    const std::string domain = page_domain(page);
    const std::string node = page_id(page, "node");

    // Sent before the node's label is fetched and awaited after it, so the conflicts can be worked
    // out in the meantime.
    OwnedSelect conflictSelect =
        send_select(domain, ".$ > NodeClassConflict!{node=" + tqlquery::idLiteral(node) + "I}");
    const tqlquery::Object& nodeObject = select_now(node, ".[treeLabel]").find_result(node);
    const tqlquery::Object& domainObject = answered(std::move(conflictSelect)).find_result(domain);

    // Two sets, because two queries follow: the objects in conflict are asked for their labels and
    // types, while the wider set, which adds the configurations that clash over them, filters the
    // class tree. Being sets, they name an object shared by several conflicts once.
    std::set<std::string> conflictObjects;
    std::set<std::string> allIds;
    for (const auto& conflict : domainObject.children()) {
        if (conflict->className() != "NodeClassConflict") {
            // Every later use reads the properties of a conflict object, so a child of another
            // class ends the page here, before any further query is sent.
            throw error::EFatal("Wrong class in node_conflicts");
        }
        const std::string object = conflict->get_object("object");
        conflictObjects.insert(object);
        allIds.insert(object);
        std::list<std::string> configs;
        conflict->get_objectset("classConfigObjects", configs);
        allIds.insert(configs.begin(), configs.end());
    }
    std::string ids;
    for (const std::string& id : allIds) {
        if (!ids.empty()) ids += ", ";
        ids += tqlquery::idLiteral(id);
    }

    OwnedSelect objectSelect =
        send_select(std::vector<std::string>(conflictObjects.begin(), conflictObjects.end()),
                    std::string(".[longLabel, ") + kCheckTypeProperties + "]");
    // An id can belong to a check configuration, to an accumulation below one, to a MultiCheck
    // configuration or to an object deeper inside one. The query has a branch for each case, which
    // is why the id list is put in four times. The path down from the class is fetched too, since
    // the links need it.
    OwnedSelect configSelect = send_select(
        s.rootId(),
        "Domain* > NodeClass$[longLabel, inheritsFrom, hasIcon] > NodeClassNodeConfig > "
        "NodeClassCheckGroupConfig*[tag, forAll, tagId] > (NodeClassCheckConfig[tag, forAll, "
        "tagId, final]{id in {" +
            ids +
            "}} | NodeClassCheckConfig[tag, forAll, tagId] > "
            "NodeClassCheckAccumulationConfig[tag, forAll, tagId, final]{id in {" +
            ids + "}} | NodeClassMultiCheckConfig[tag,forAll,tagId,final]{id in {" + ids +
            "}} > .* | NodeClassMultiCheckConfig[tag,forAll,tagId,final] > .* > .{id in {" + ids +
            "}})");
    // Both selects are already sent at this point, so waiting for the first does not delay the
    // start of the second.
    const tqlquery::Select& objects = answered(std::move(objectSelect));
    tqlquery::Select& configs = answered(std::move(configSelect));

    ClassCheckMap configMap;
    // Without a result for the root the map stays empty; the lookups below then miss, and no class
    // rows are drawn.
    if (const tqlquery::Object* root = configs.find_result_opt(s.rootId())) {
        std::vector<std::string> path;
        collect_class_check_configs(configMap, *root, nullptr, path);
    }
    NodeClassHierarchy hierarchy;
    for (const auto& [id, root] : configs.results()) {
        (void)id;
        extract_nodeclass_hierarchy_root(hierarchy, *root);
    }

    auto* pageTable = new cgi::tabular(false, "");
    pageTable->cssClass = "genericconfig";
    pageTable->setSpacing(0, 0);
    pageTable->addLine((new cgi::fullline(
        new cgi::align(new cgi::textfield("Node: " + nodeObject.get_text("treeLabel"), 0),
                       kAlignCentre),
        true)));

    std::string chkroot;
    int kind = 0;
    cgi::TabbedBar* bar = node_tab_bar(page, chkroot, kind);

    auto* table = new cgi::tabular(false, "");
    table->addLine((new cgi::tabheader)
                       ->add(new cgi::textfield("Check", 0))
                       ->add(new cgi::textfield("Defined in", 0))
                       ->add(new cgi::textfield("Conflict type", 0)));
    // Filled as the rows are built and read after the table, so the explanations must come after
    // this loop.
    std::set<int> shownTypes;
    for (const auto& conflict : domainObject.children()) {
        const std::string objectId = conflict->get_object("object");
        const tqlquery::Object& object = objects.find_result(objectId);

        // Runs one query per conflict and waits for it. It is limited to a single id, so the
        // answer is the chain from the root to that object, the shape that find_place follows.
        const tqlquery::Object& chain =
            select_now(s.rootId(),
                       ". > .*[longLabel] > .{ id = " + tqlquery::idLiteral(objectId) + " }")
                .find_only_result();
        const place_t place = find_place(chain);

        std::string label;
        const cgi::ImageDescriptor& icon = class_label(object, label, false);
        // The object's own label comes first, then that of the check that holds it, so an
        // expression inside a MultiCheck can show the name of its check. "<missing>" remains when
        // neither has one.
        std::string text = "<missing>";
        if (object.has("longLabel") && !object.is_null("longLabel")) {
            text = object.get_text("longLabel");
        } else if (place.check != nullptr && place.check->has("longLabel") &&
                   !place.check->is_null("longLabel")) {
            text = place.check->get_text("longLabel");
        }
        auto* first = new cgi::tabular(false, "100%");
        first->setSpacing(0, 0);
        first->add(new cgi::image(icon, label), kCentreMiddle, "0%");
        first->add(new cgi::nbsp, 0, "0%");
        first->add(new cgi::textfield(text, 0), kLeftMiddle, "100%");

        std::list<std::string> configIds;
        conflict->get_objectset("classConfigObjects", configIds);
        // The set drops duplicates and fixes the order of the rows. It compares strings, so "10"
        // comes before "9".
        std::set<std::string> ordered(configIds.begin(), configIds.end());
        auto* definedIn = new cgi::tabular(false, "");
        bool nodeItself = false;
        bool finalSeen = false;
        int others = 0;
        // These classes are edited on the MultiCheck pages, so their links go to 1.2.6.9.5 instead
        // of 1.2.6.9.2.
        const bool multi = object.className() == "MultiCheck" ||
                           object.className() == "CheckExpression" ||
                           object.className() == "MultiCheckExpression";
        for (const std::string& id : ordered) {
            // A conflict can list its own object among the configurations. That means the node's
            // own settings take part, unless the object is itself a class configuration, which is
            // handled as a class below.
            if (id == objectId && !starts_with(object.className(), "NodeClass")) {
                nodeItself = true;
                cgi::pagepath edit("1.2.2.4.2", page);
                edit.setParameter("check", objectId);
                if (place.group != nullptr) {
                    edit.setParameter("chkroot", place.group->id());
                } else {
                    // The new path starts from the current page's, so a chkroot carried along from
                    // there must be taken out when this check has no group.
                    edit.removeParameter("chkroot");
                }
                auto* row = new cgi::tabline;
                // Two blank cells stand in for the icon and the "final" mark, so the link falls in
                // the same third column as in the class rows.
                row->add(new cgi::nbsp, kCentreMiddle, "0%");
                row->add(new cgi::nbsp, kCentreMiddle, "0%");
                row->add(new cgi::link(edit, new cgi::textfield("Node itself", 0)), kLeftMiddle,
                         "100%");
                definedIn->addLine(row);
                continue;
            }
            // Counted before the lookup, so a configuration that is not in the map gets no row but
            // still counts towards type 2.
            ++others;
            const auto found = configMap.find(id);
            if (found == configMap.end()) continue;
            const class_check_info_t& info = found->second;
            if (info.final) finalSeen = true;
            auto* row = new cgi::tabline;
            // An entry may have no node class; its id and label are then empty strings.
            const std::string classId = info.nodeClass == nullptr ? "" : info.nodeClass->id();
            row->add(nodeclass_icon(classId, hierarchy), kCentreMiddle, "0%");
            if (info.final) {
                row->add(new cgi::textfield("final", 0), kLeftMiddle, "0%");
            } else {
                row->add(new cgi::nbsp, kLeftMiddle, "0%");
            }
            cgi::pagepath target(multi ? "1.2.6.9.5" : "1.2.6.9.2", page);
            target.setParameter("nodeclass", classId)
                .setParameter("ssel", info.path)
                .setParameter("csib", info.tag);
            const std::string className =
                info.nodeClass == nullptr ? "" : info.nodeClass->get_string_opt("longLabel", "");
            row->add(new cgi::link(target, new cgi::textfield(className, 0)), kLeftMiddle, "100%");
            definedIn->addLine(row);
        }

        std::string typeText;
        const std::string explanation = conflict->get_string_opt("explanation", "");
        // The cases are tried in order. An explanation in the conflict itself wins and is shown in
        // place of a number. Next, an object that is itself a class configuration means type 4,
        // tested ahead of the final flag because that configuration may be final as well.
        if (!explanation.empty()) {
            typeText = explanation;
            shownTypes.insert(0);
        } else if (configMap.count(objectId) != 0) {
            typeText = "4";
            shownTypes.insert(4);
        } else if (finalSeen) {
            // Types 1 and 2 can hold together. With a final configuration seen, the node itself
            // and one class give "1"; the node itself and two classes give "1, 2"; two classes
            // without the node give "2".
            if (nodeItself) {
                typeText = "1";
                shownTypes.insert(1);
            }
            if (others > 1) {
                typeText += typeText.empty() ? "2" : ", 2";
                shownTypes.insert(2);
            }
        } else {
            // No configuration found was final, so the definitions merely compete.
            typeText = "3";
            shownTypes.insert(3);
        }

        auto* row = new cgi::tabline;
        row->add(first, 1, 0, 0, "", "");
        row->add(definedIn, 1, 0, 0, "", "");
        row->add(new cgi::textfield(typeText, 0), 1, 0, 0, "", "");
        table->addLine(row);
    }

    auto* body = new cgi::joined;
    body->add(new cgi::Paragraph(
        "This is a list of the checks on this node, each of which is configured in multiple "
        "conflicting ways.  In the right-hand column you see a number indicating the type of "
        "conflict, please read below for an explanation to each type."));
    body->add(table);
    // Goes through the fixed table and not through the rows, so a type is explained once however
    // many checks have it.
    for (const conflict_type_t& type : kConflictTypes) {
        if (shownTypes.count(type.type) == 0) continue;
        body->add(new cgi::Paragraph(type.paragraph));
        if (type.solutions.empty()) continue;
        body->add(new cgi::textfield("Solutions:", 0));
        auto* list = new cgi::ulist;
        for (const char* solution : type.solutions) list->add(new cgi::textfield(solution, 0));
        body->add(list);
    }

    auto* view = new cgi::TabbedView(bar, body, "");
    pageTable->newLine();
    pageTable->add(new cgi::align(view, kAlignLeft));
    return pageTable;
}

}  // namespace nodeconfig
