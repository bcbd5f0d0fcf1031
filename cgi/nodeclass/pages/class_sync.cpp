// Creates the configuration objects of a node class that the checks on its
// nodes need below agentchecks > log: one per group and check that some
// node has and the class lacks, depth first in sibling-name order.
#include <algorithm>

#include "cgi/editor/requests.h"
#include "cgi/nodeclass/pages/nodeclass_pages.h"
#include "cgi/nodeclass/pages/page_support.h"
#include "cgi/query_parser.h"
#include "cgi/query_requests.h"
#include "common/errors.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace nodeclass_pages {

namespace {

// What the merge needs from the node side: siblingName sorts and groups the objects and becomes
// the tag of a created one, and treeLabel becomes both labels of a created check.
const char* const kNodeProperties = "[siblingName, treeLabel, checkType, remoteType, type]";
const char* const kClassProperties = "[tag, forAll]";

// Reads both sides and hands them to the merge one level below their tops, so the children of the
// node configuration are compared with the children of the nodes. The two queries must therefore
// describe the same steps in the same order.
void sync(const std::string& classId, const std::list<std::string>& nodes,
          const std::string& classQuery, const std::string& nodeQuery) {
    OwnedSelect classSelect = send_select(classId, classQuery);
    // With no nodes there is nothing to ask. The select stays null, nodeSide stays empty and the
    // merge creates nothing.
    OwnedSelect nodeSelect =
        nodes.empty() ? nullptr
                      : send_select(std::vector<std::string>(nodes.begin(), nodes.end()), nodeQuery);
    tqlquery::Select& classAnswer = answered(std::move(classSelect));
    std::vector<tqlquery::Object*> nodeSide;
    if (nodeSelect) {
        tqlquery::Select& nodeAnswer = answered(std::move(nodeSelect));
        for (const std::string& node : nodes) {
            // A node that has none of the queried groups may be absent from the answer; it is
            // skipped and does not hold up the others.
            if (tqlquery::Object* object = nodeAnswer.find_result_opt(node)) {
                nodeSide.push_back(object);
            }
        }
    }
    tqlquery::Object& nodeClass = classAnswer.find_result(classId);
    // The merge needs the single NodeClassNodeConfig as its starting point. mass_config_create
    // makes one where the class has none before it calls the sync functions.
    if (nodeClass.children().size() != 1) stale("Not one child of NodeClass");
    merge_node_checks_into_class_config(*nodeClass.mutable_children().front(), nodeSide);
}

void addBoolean(PostedProperties& list, const char* name, bool value) {
    protocol::Property property;
    tql::encode(property, name, 1, value);
    list.push_back(property);
}

void addString(PostedProperties& list, const char* name, const std::string& value) {
    protocol::Property property;
    tql::encode(property, name, 6, value);
    list.push_back(property);
}

// Creates on the server what the class lacks and returns a local copy to merge into. The class
// name is derived from the node's object: "Check" gives NodeClassCheckConfig and "CheckGroup"
// gives NodeClassCheckGroupConfig. forAll is false because the object stands for one named entry.
tqlquery::Object& createConfiguration(const tqlquery::Object& parent, const tqlquery::Object& first) {
    const std::string className = "NodeClass" + first.className() + "Config";
    PostedProperties properties;
    addBoolean(properties, "forAll", false);
    addString(properties, "tag", first.get_text("siblingName"));
    if (first.className() == "Check") {
        // A created check is only a place holder. With hasConfiguration false,
        // collect_configured_checks gives it no row in the active view.
        addBoolean(properties, "hasConfiguration", false);
        addBoolean(properties, "active", false);
        const std::string label = first.get_string_opt("treeLabel", "");
        addString(properties, "treeLabel", label);
        addString(properties, "longLabel", label);
        // The check kind travels as the enumeration the check holds.
        for (const char* kind : {"remoteType", "checkType", "snmpType"}) {
            if (first.has(kind) && !first.is_null(kind)) properties.push_back(first.property(kind));
        }
    }
    MessageList texts;
    // The releasing pointer covers both ways out, the error thrown below and the normal return,
    // and it must live until the new id and version have been read.
    std::unique_ptr<CgiCreate, RequestReleaser> create(
        new CgiCreate(parent.id(), className, properties, &texts));
    const int32_t status = executeRequest(*create);
    if (status != 0) {
        std::string detail;
        for (const std::string& text : texts) detail += (detail.empty() ? "" : ", ") + text;
        // Messages from the request come first; the general text for the status is used only when
        // there were none.
        if (detail.empty()) detail = tql::errorText(status);
        throw errors::tql(status, "Error creating nodeclass configuration: " + detail);
    }
    // The object is rebuilt from the properties just sent together with the new id and version,
    // which saves a query. It starts without children and is not added to the parent's own list;
    // keep_object keeps it so that the returned reference stays valid during the recursion.
    protocol::Object message;
    message.className = className;
    message.id = create->newId();
    message.version = create->newVersion();
    for (const protocol::Property& property : properties) {
        message.properties.push_back(std::make_unique<protocol::Property>(property));
    }
    return keep_object(std::make_unique<tqlquery::Object>(message));
}

}  // namespace

// nodeSide holds the objects, one or several per node, that all correspond to classSide. Their
// children are pooled, grouped by sibling name and matched to the configurations below classSide,
// and each group is then merged into its match. The recursion ends where a group has no children
// left.
void merge_node_checks_into_class_config(tqlquery::Object& classSide,
                                         const std::vector<tqlquery::Object*>& nodeSide) {
    const tqlquery::ObjectOrder bySibling("siblingName", true);
    std::vector<tqlquery::Object*> children;
    for (tqlquery::Object* object : nodeSide) {
        object->sort_children(std::make_pair(std::string("siblingName"), true));
        for (const auto& child : object->children()) children.push_back(child.get());
    }
    std::stable_sort(children.begin(), children.end(),
                     [&bySibling](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return bySibling(*a, *b);
                     });
    for (std::size_t start = 0; start < children.size();) {
        // After sorting, equal names are adjacent, and a later element that does not sort after
        // the first one is equal to it. The names cpu, cpu, disk give the runs 0 to 2 and 2 to 3.
        // Each name is handled once per level, so two nodes with the same check cause one
        // creation.
        std::size_t end = start + 1;
        while (end < children.size() && !bySibling(*children[start], *children[end])) ++end;
        const std::vector<tqlquery::Object*> group(children.begin() + start, children.begin() + end);
        start = end;
        // The first object speaks for the whole run, so when nodes label the same check
        // differently, its label is the one a created configuration gets.
        const tqlquery::Object& first = *group.front();
        tqlquery::Object* match = nullptr;
        for (const auto& configuration : classSide.children()) {
            if (compareClassCheckToCheck(*configuration, first) == 0) {
                match = configuration.get();
                break;
            }
        }
        if (match == nullptr) {
            // Only groups and checks are created. Any other kind without a match is left out
            // together with everything below it.
            if (first.className() != "CheckGroup" && first.className() != "Check") continue;
            match = &createConfiguration(classSide, first);
        }
        // This also runs for an object created just above. It has no children yet, so every group
        // and check below it is created in turn, parent before child.
        merge_node_checks_into_class_config(*match, group);
    }
}

// Ensures the chain agentchecks > log > /forward. Both queries stop at the last group, so at most
// these three groups are created and no checks.
void sync_log_forward_group(const std::string& classId, const std::list<std::string>& nodes) {
    const std::string p = kNodeProperties;
    const std::string t = kClassProperties;
    sync(classId, nodes,
         "NodeClass > NodeClassNodeConfig$ > NodeClassCheckGroupConfig$" + t +
             "{tag=\"agentchecks\"} > NodeClassCheckGroupConfig$" + t +
             "{tag=\"log\"} > NodeClassCheckGroupConfig$" + t + "{tag=\"/forward\"}",
         "Node > CheckGroup" + p + "{siblingName=\"agentchecks\"} > CheckGroup" + p +
             "{siblingName=\"log\"} > CheckGroup" + p + "{siblingName=\"/forward\"}");
}

// Ensures the groups and checks below one group of agentchecks at any depth the queries reach. The
// group name goes into both queries as a quoted literal; mass_config_create passes "log".
void sync_group_checks(const std::string& classId, const std::list<std::string>& nodes,
                       const std::string& group) {
    const std::string p = kNodeProperties;
    const std::string t = kClassProperties;
    const std::string g = tql_quote_literal(group);
    sync(classId, nodes,
         "NodeClass > NodeClassNodeConfig$ > NodeClassCheckGroupConfig$" + t +
             "{tag=\"agentchecks\"} > NodeClassCheckGroupConfig$" + t + "     {tag=" + g +
             "} > NodeClassCheckGroupConfig$*" + t + " > NodeClassCheckConfig$" + t,
         "Node > CheckGroup" + p + "{siblingName=\"agentchecks\"} > CheckGroup" + p +
             "{siblingName=" + g + "} > CheckGroup*" + p + " > Check" + p);
}

}  // namespace nodeclass_pages
