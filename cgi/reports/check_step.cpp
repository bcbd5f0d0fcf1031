/*
 * Shows the wizard step in which checks are picked for a report selection, and carries out its
 * buttons. The page works out the nodes the selection covers, browses their check groups merged by
 * sibling name, and puts the checks already chosen in a basket beside the tree. The browsed group
 * travels as a list of names in the "ssel" parameter. Each check box holds an encoded entry value,
 * which the add action decodes into the properties of a ReportCheckSelection, so the writing and
 * the reading of that value must change together. After an add or remove that succeeds, the step
 * page is built again from fresh selects.
 */
#include <algorithm>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cgi/basket/basket_tree.h"
#include "cgi/comquery.h"
#include "cgi/editor/requests.h"
#include "cgi/editor/working_objects.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/reports/selected_objects.h"
#include "cgi/reports/value_list.h"
#include "cgi/reports/wizard_pages.h"
#include "cgi/reports/wizard_support.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/web_constants.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/option_tree.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

constexpr uint32_t kRemoteType = 0x10004;
constexpr uint32_t kSnmpType = 0x10008;
constexpr uint32_t kCheckType = 0x10012;
constexpr uint32_t kBoolean = 1;
constexpr uint32_t kText = 6;
constexpr uint32_t kStringList = 11;
constexpr int32_t kCancelButton = 5;
constexpr int32_t kBackButton = 6;
constexpr int32_t kCentreMiddle = 5;
constexpr int32_t kLeftMiddle = 6;

// The check-kind fields of an entry value, in the order written.
struct KindField {
    const char* name;
    uint32_t type;
};
// entryProperties takes these off the back of the value, so its own list of names has to stay the
// reverse of this order. Changing one alone would store a kind under the wrong property.
constexpr KindField kKindFields[] = {
    {"snmpType", kSnmpType}, {"checkType", kCheckType}, {"remoteType", kRemoteType}};

content* failedBox(const pagepath& back, content* body) {
    auto* box = new messagebox("Update failed!", messagebox::error);
    box->add(body);
    box->setSecondaryButton(back, kCancelButton);
    thePage.setRefresh(-1, "");
    return box;
}

content* noNodesBox(const pagepath& path) {
    auto* box = new messagebox("No nodes matches!", messagebox::error);
    box->add(new joined(
        {new Paragraph("None of the selected Nodes belong to every one of the chosen NodeClasses.  "
                       "Go back and select a less restrictive set of NodeClasses, or select more "
                       "Nodes / Domains."),
         new Paragraph("If you want to include Nodes belonging to either of several NodeClasses, "
                       "then you must select just one of them for now, and after completing this "
                       "selection, you can go back and add another selection.  The other "
                       "selections should have identical sets of Domains / Nodes / Checks, but for "
                       "NodeClasses you must select one of the other classes you want included.")}));
    // Called with the path of the step page, so this swaps the last element for 3, the same step
    // the back button of the page leads to.
    box->setPrimaryButton(path.prefix(1).child(3), kBackButton);
    thePage.setRefresh(-1, "");
    return box;
}

// The text of a check-kind enumeration, "" when the check has none.
std::string kindText(const tqlquery::Object& check, const KindField& field) {
    // The empty string is kept apart from an enumeration value of zero, which gives "0".
    if (!check.has(field.name) || check.is_null(field.name)) return "";
    return std::to_string(check.get_enum(field.name, field.type));
}

std::list<std::string> entryValue(const std::list<std::string>& browse,
                                  const tqlquery::Object& check,
                                  const tqlquery::Object* accumulation) {
    // Layout: the browsed names, the check's name, the accumulation's name if there is one, the
    // long label, the three kinds, and a flag that is "true" for an accumulation. With browse
    // {disk}, a check root labelled Root disk and only checkType set to 3, the value is {disk,
    // root, Root disk, "", "3", "", ""}. The label comes from the accumulation when there is one,
    // but the kinds come from the check in both cases.
    std::list<std::string> value = browse;
    value.push_back(check.get_text("siblingName"));
    if (accumulation != nullptr) value.push_back(accumulation->get_text("siblingName"));
    value.push_back((accumulation != nullptr ? *accumulation : check).get_text("longLabel"));
    for (const KindField& field : kKindFields) value.push_back(kindText(check, field));
    value.push_back(accumulation != nullptr ? "true" : "");
    return value;
}

// Below the browsed group: its check groups and its active checks with
// their accumulations. The object database keeps no count of a group's
// checks by kind, so every group is listed, empty ones included.
std::string checkQuery(const std::list<std::string>& browse) {
    const std::string pl = kCheckKindProperties;
    std::string query = "Node$[" + pl + "]";
    // One nested CheckGroup level per browsed name, each narrowed to that name, so an object on
    // the way down should have at most one child; checkStepPage relies on this. The names come
    // from a page parameter and therefore enter the query only as quoted literals.
    for (const std::string& name : browse) {
        query += " > CheckGroup$[siblingName, treeLabel, " + pl +
                 "]{siblingName = " + tql_quote_literal(name) + "}";
    }
    query += " > (CheckGroup[siblingName, treeLabel, " + pl +
             "] | Check$[siblingName, treeLabel, longLabel, " + pl +
             "]{active=true}  > CheckAccumulation[siblingName, treeLabel, longLabel, " + pl + "])";
    return query;
}

// Requests sent ahead of their awaits; a page that stops on the way
// (a value that does not parse) takes back what the session still holds.
template <class Request>
class SentAhead {
  public:
    // Runs before the member requests is destroyed, so the session lets go of each request while
    // it still exists. Requests the session no longer holds are skipped, which after a normal run
    // through the awaits leaves nothing to do here.
    ~SentAhead() {
        comquery::Session* session = requestSession();
        for (const auto& request : requests) {
            if (session != nullptr && session->holds(*request)) session->forget(*request);
        }
    }
    std::vector<std::unique_ptr<Request, RequestReleaser>> requests;
};

// Fills the single option column in rows that have no check box.
optiontree::Options blankColumn() { return {optiontree::Option{new nbsp(), "", "", 0}}; }

// Builds the page in stages, as each select needs the answers before it: the classes and the
// selection give the node query, the node ids give the check query, and the check answers give the
// tree. The chosen entries are needed only for the basket and for leaving out check boxes.
content* checkStepPage(const pagepath& path) {
    comquery::Session& session = *requestSession();
    const std::string domainId = reports::wizardDomain(path);
    const std::string selectionId = reports::idParameter(path, "selection");
    std::list<std::string> browse;
    decode_list(path.getParameter("ssel"), browse);

    // These three do not depend on one another and are all sent before the first await.
    OwnedSelect classSelect = reports::selectClassHierarchy(domainId, false);
    tqlquery::Select& selectionSelect = keep_for_page(send_select(selectionId, ".!"));
    tqlquery::Select& chosenSelect =
        keep_for_page(send_select(selectionId, ". > ReportCheckSelection!"));

    await_select(*classSelect);
    NodeClassHierarchy hierarchy;
    if (tqlquery::Object* root = classSelect->find_result_opt(session.rootId()))
        extract_nodeclass_hierarchy_root(hierarchy, *root);

    await_select(selectionSelect);
    const tqlquery::Object& selection = selectionSelect.find_result(selectionId);
    std::list<std::string> contains;
    std::list<std::string> classes;
    selection.get_objectset("contains", contains);
    selection.get_objectset("nodeClasses", classes);
    const std::set<std::string> chosenIds(contains.begin(), contains.end());
    const ClassIdSet chosenClasses(classes.begin(), classes.end());
    const std::string ids = tqlSetLiteral(chosenIds, false);
    // The first selector asks only for the chosen classes and is applied below chosen domains; the
    // second also demands that the node's own id was chosen. A node thus counts if it lies under a
    // chosen domain or was picked itself, and in both cases it must satisfy the classes.
    const std::string classSelector =
        nodes_in_classes_query(chosenClasses, hierarchy, "", "").second;
    const std::string memberSelector =
        nodes_in_classes_query(chosenClasses, hierarchy, "id in " + ids, "").second;
    OwnedSelect nodeSelect =
        send_select(session.domainId(), "Domain* > (Domain{id in " + ids + "} > Domain* > (" +
                                            classSelector + ") | " + memberSelector + ")");

    await_select(chosenSelect);
    SelectedCheckMap chosen;
    if (const tqlquery::Object* owner = chosenSelect.find_result_opt(selectionId)) {
        for (const auto& child : owner->children()) {
            // The key is the path of sibling names, in the same form the tree builds further down.
            // The record keeps a bare pointer to the child, so chosenSelect has to live as long as
            // the page uses chosen. Of two entries with equal keys the first is kept.
            std::list<std::string> key;
            child->get_stringlist("contains", key);
            const std::string label = child->get_text("longLabel");
            chosen.emplace(key, SelectedCheck{key, label, child.get()});
        }
    }

    await_select(*nodeSelect);
    const tqlquery::Object* matched = nodeSelect->find_result_opt(session.domainId());
    if (matched == nullptr) return noNodesBox(path);
    std::set<std::string> nodeIds;
    collect_node_ids(*matched, nodeIds);

    const std::string query = checkQuery(browse);
    tqlquery::Select& checks = keep_for_page(
        send_select(std::vector<std::string>(nodeIds.begin(), nodeIds.end()), query));
    await_select(checks);
    // Holds the objects at the current depth, one for each node that has the browsed path that
    // far. They are bare pointers into the results of checks, which is kept for the page.
    std::vector<const tqlquery::Object*> level;
    for (const auto& [id, object] : checks.results()) level.push_back(object.get());
    const std::size_t nodeCount = level.size();
    if (nodeCount == 0) throw error::EFatal("No nodes found: " + query);

    auto* tree = new optiontree(new textfield("Name", 0), blankColumn());
    tree->setHeader(false);
    std::list<std::string> above;
    auto element = browse.begin();
    // Adds one row per depth, from the nodes down to the browsed group, and moves level along.
    // Each row links to the path that ends at itself: for browse {disk, sda} the nodes row gets an
    // empty list, the disk row {disk} and the sda row {disk, sda}. The first object lends its
    // label to the whole level.
    for (;;) {
        const tqlquery::Object& first = *level.front();
        std::string label;
        if (first.className() == "Node") {
            label = nodeCount == 1 ? "1 node" : std::to_string(nodeCount) + " nodes";
        } else {
            label = first.get_text("treeLabel");
        }
        pagepath target = path;
        target.setParameter("ssel", encode_list(above));
        std::string text;
        const ImageDescriptor& icon = class_label(first, text, true);
        tree->add_image_node(new link(target, new textfield(label, 0)), blankColumn(), icon, text,
                             "");
        if (element == browse.end()) break;
        std::vector<const tqlquery::Object*> below;
        for (const tqlquery::Object* object : level) {
            // A node without this group simply drops out; the others go on.
            if (object->children().empty()) continue;
            // The query admits one name per level, so a second child or another name means the
            // answer does not fit the query, and the page stops rather than merge unrelated
            // groups.
            if (object->children().size() != 1)
                throw error::EFatal("Not exactly 1 child in report_select_checks()");
            const tqlquery::Object& child = *object->children().front();
            if (child.get_text("siblingName") != *element)
                throw error::EFatal("Wrong siblingName in report_select_checks()");
            below.push_back(&child);
        }
        above.push_back(*element++);
        level = std::move(below);
        // No node has the browsed group: the tree ends with the rows made so far and lists no
        // entries, but the basket is still shown.
        if (level.empty()) break;
    }

    // One entry per sibling name over all nodes, the first met standing for
    // the others.
    std::map<std::string, const tqlquery::Object*> byName;
    if (element == browse.end()) {
        for (const tqlquery::Object* object : level) {
            for (const auto& child : object->children())
                byName.emplace(child->get_text("siblingName"), child.get());
        }
    }
    std::vector<const tqlquery::Object*> entries;
    for (const auto& [name, object] : byName) entries.push_back(object);
    const tqlquery::ObjectOrder byLabel = tqlquery::make_sort_order("treeLabel", true);
    // Entries with equal tree labels stay in the order of their sibling names, which the map
    // supplied.
    std::stable_sort(entries.begin(), entries.end(),
                     [&byLabel](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return byLabel(*a, *b);
                     });

    // Groups and checks are added in two passes, so all groups stand above the checks whatever
    // their labels.
    for (const tqlquery::Object* group : entries) {
        if (group->className() != "CheckGroup") continue;
        std::list<std::string> into = browse;
        into.push_back(group->get_text("siblingName"));
        pagepath target = path;
        target.setParameter("ssel", encode_list(into));
        std::string text;
        const ImageDescriptor& icon = class_label(*group, text, false);
        tree->add_image_child(new link(target, new textfield(group->get_text("treeLabel"), 0)),
                              blankColumn(), icon, text, "");
    }
    auto option = [&chosen](const std::list<std::string>& key,
                            const std::list<std::string>& value) -> optiontree::Options {
        content* cell = nullptr;
        // A check already in the basket gets a blank cell, so the page offers no box to add it a
        // second time.
        if (chosen.count(key) != 0) {
            cell = new nbsp();
        } else {
            cell = new GenericCheckBox("add_sls", encode_list(value));
        }
        return {optiontree::Option{cell, "", "", 0}};
    };
    for (const tqlquery::Object* check : entries) {
        if (check->className() != "Check") continue;
        // The key must equal what entryProperties leaves for "contains", or chosen checks would
        // not be recognised. For browse {disk} and check root both are {disk, root}; an
        // accumulation appends its own name to that.
        std::list<std::string> key = browse;
        key.push_back(check->get_text("siblingName"));
        std::string text;
        const ImageDescriptor& icon = class_label(*check, text, false);
        tree->add_image_child(new textfield(check->get_text("treeLabel"), 0),
                              option(key, entryValue(browse, *check, nullptr)), icon, text, "");
        for (const auto& accumulation : check->children()) {
            std::list<std::string> accumulationKey = key;
            accumulationKey.push_back(accumulation->get_text("siblingName"));
            std::string accumulationText;
            const ImageDescriptor& accumulationIcon =
                class_label(*accumulation, accumulationText, false);
            tree->add_image_child(new textfield(check->get_text("longLabel"), 0),
                                  option(accumulationKey,
                                         entryValue(browse, *check, accumulation.get())),
                                  accumulationIcon, accumulationText, "");
        }
    }

    auto* basket = new tabular(false, "");
    for (const auto& [key, record] : chosen) {
        auto* row = new tabular(false, "100%");
        row->setSpacing(0, 0);
        std::string text;
        const ImageDescriptor& icon = class_label(*record.object, text, false);
        // Posted as id and version joined by a colon, which the remove action splits again.
        row->add(new GenericCheckBox("remove_ids_vers",
                                     record.object->id() + ":" + record.object->version()),
                 kCentreMiddle, "0%");
        row->add(new nbsp(), 0, "0%");
        row->add(new image(icon, text), kCentreMiddle, "0%");
        row->add(new nbsp(), 0, "0%");
        row->add(new textfield(record.label, 0), kLeftMiddle, "100%");
        basket->add(row);
        basket->newLine();
    }

    // The buttons post to child 1 of this page, which report_select_checks hands to checkActions.
    // The browsed group goes along so that the same level can be shown afterwards.
    pagepath target = path.child(1);
    target.setParameter("ssel", path.getParameter("ssel"));
    return basket_layout(new textfield("Name", 0), tree, new textfield("Basket", 0), basket,
                         new joined(), target, nullptr);
}

// A posted entry value as the properties of its ReportCheckSelection:
// accumType, remoteType, checkType, snmpType, longLabel, contains.
PostedProperties entryProperties(std::list<std::string> value) {
    // Works on its own copy and eats it from the back, because the names in front vary in number
    // while the last five elements are fixed. The value {disk, root, Root disk, "", "3", "", ""}
    // gives accumType false, no remoteType, checkType 3, no snmpType, the label Root disk and
    // contains {disk, root}. The caller has to make sure of at least five elements, since back()
    // and pop_back() on an empty list are undefined.
    PostedProperties properties;
    properties.emplace_back();
    tql::encode(properties.back(), "accumType", kBoolean, !value.back().empty());
    value.pop_back();
    for (const char* name : {"remoteType", "checkType", "snmpType"}) {
        const KindField* field = nullptr;
        for (const KindField& f : kKindFields)
            if (std::string(f.name) == name) field = &f;
        properties.emplace_back();
        if (value.back().empty()) {
            // A kind the check does not have is still written, but without a value.
            tql::encode(properties.back(), name, kBoolean);
        } else {
            tql::encode(properties.back(), name, field->type, parseUnsigned(value.back()));
        }
        value.pop_back();
    }
    properties.emplace_back();
    tql::encode(properties.back(), "longLabel", kText, value.back());
    value.pop_back();
    properties.emplace_back();
    tql::encode(properties.back(), "contains", kStringList, value);
    return properties;
}

content* checkActions(const pagepath& path) {
    comquery::Session& session = *requestSession();
    // Dropping the action element gives the path of the step page, used for the error boxes and
    // for showing the step again.
    const pagepath stepPage = path.prefix(1);
    // Both buttons store the ticked checks; they differ only in where a success leads. With no box
    // ticked nothing is created, and next still moves on.
    if (buttonPressed("gb_add") || buttonPressed("gb_next")) {
        const bool next = buttonPressed("gb_next");
        const std::string selectionId = reports::idParameter(path, "selection");
        // Every value is read before anything is sent, so that a forged one
        // creates nothing.
        std::vector<std::list<std::string>> values;
        for (const std::string& text : getFormValues("add_sls")) {
            values.emplace_back();
            decode_list(text, values.back());
            // Five is what entryProperties takes off the back: the flag, three kinds and the
            // label.
            if (values.back().size() < 5)
                throw error::EParseError("Malformed selection value: " + quoteEscaped(text));
        }
        // Shared by all creates through its address, and declared before them so that it is still
        // there when they are destroyed.
        MessageList errors;
        SentAhead<CgiCreate> creates;
        for (const std::list<std::string>& value : values) {
            creates.requests.emplace_back(new CgiCreate(selectionId, "ReportCheckSelection",
                                                        entryProperties(value), &errors));
            session.send(*creates.requests.back());
        }
        // The await stands left of the || on purpose: the other way round, the first failure would
        // short-circuit the rest and leave their answers unread.
        bool failed = false;
        for (const auto& create : creates.requests)
            failed = session.await(*create) != 0 || failed;
        if (failed) {
            auto* list = new ulist();
            for (const std::string& text : errors) list->add(new textfield(text, 0));
            return failedBox(
                stepPage,
                new joined({new textfield("The operation failed with the following error:", 0),
                            list}));
        }
        // Reached only when every create succeeded. Two elements are dropped, the action and this
        // step, before 5 is appended.
        if (next) throw NewPage(path.prefix(2).child(5));
    } else if (buttonPressed("gb_remove")) {
        std::vector<std::vector<std::string>> entries;
        for (const std::string& text : getFormValues("remove_ids_vers")) {
            entries.emplace_back();
            splitToVector(entries.back(), text, ':', false);
            // Both parts are used below, the first as the object's id and the second as its
            // version. The id is also run through idLiteral just for its check, and all entries
            // pass through this loop before the first delete is sent.
            if (entries.back().size() < 2)
                throw error::EParseError("Malformed selection value: " + quoteEscaped(text));
            (void)tqlquery::idLiteral(entries.back()[0]);
        }
        SentAhead<tqlquery::Delete> deletes;
        for (const std::vector<std::string>& entry : entries) {
            deletes.requests.emplace_back(new tqlquery::Delete(entry[0], entry[1]));
            session.send(*deletes.requests.back());
        }
        bool failed = false;
        for (const auto& remove : deletes.requests)
            failed = session.await(*remove) != 0 || failed;
        if (failed) return failedBox(stepPage, new textfield("The operation failed, sorry.", 0));
    } else if (buttonPressed("gb_back")) {
        // Leaves without storing the boxes ticked on the page.
        throw NewPage(path.prefix(2).child(3));
    } else {
        interface_error();
    }
    // The page is rebuilt only after all answers are in, so its selects see the changed basket.
    // The refresh target is the step page and not the action path, which keeps the posted action
    // out of a refresh.
    pagepath show = stepPage;
    show.setParameter("ssel", path.getParameter("ssel"));
    thePage.setRefreshTarget(show);
    return checkStepPage(show);
}

}  // namespace

// Walks the whole result tree. The set absorbs a node met twice, such as one that was chosen
// itself and also lies under a chosen domain.
void collect_node_ids(const tqlquery::Object& object, std::set<std::string>& ids) {
    if (object.className() == "Node") ids.insert(object.id());
    for (const auto& child : object.children()) collect_node_ids(*child, ids);
}

content* report_select_checks(const pagepath& path) {
    // Elements count from 0, so a depth of 7 or more means that element 6, the action, is present.
    // The only action known here is 1, the child checkStepPage gives its form as target.
    if (path.depth() > 6) {
        if (path.element(6) != 1) interface_error();
        return checkActions(path);
    }
    return checkStepPage(path);
}

}  // namespace cgi
