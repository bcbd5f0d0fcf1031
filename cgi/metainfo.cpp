/*
 * Loads enumeration texts and class layouts from the server and answers lookups from two maps.
 * Both lookups take the same path: search the map, on a miss load the whole kind, search again and
 * raise EMetaInfo if the entry is still absent. The two loads differ in how they store:
 * enumerations are cleared and rebuilt, class layouts are overwritten name by name.
 */
#include "cgi/metainfo.h"

#include <memory>

#include "cgi/query_requests.h"

namespace metainfo {

namespace {

std::map<uint32_t, std::map<uint32_t, std::string>> enum_names;
// Nothing erases from this map, and std::map keeps its elements in place, so references handed out
// by classLayouts survive later loads. A load does replace a layout's content, so iterators into
// its lists do not.
std::map<std::string, ClassLayout> class_layouts;

struct Releaser {
    void operator()(comquery::Request* request) const { request->release(); }
};
using SelectHandle = std::unique_ptr<tqlquery::Select, Releaser>;

// Sends the select on the root "" and awaits it. The status is not judged:
// what the answer left in the result set decides.
SelectHandle load(const char* query, comquery::Session& session) {
    SelectHandle select(new tqlquery::Select(std::string(), query, 0u));
    session.send(*select);
    session.await(*select);
    return select;
}

void loadEnumerations(comquery::Session& session) {
    SelectHandle select = load(kEnumerationQuery, session);
    const tqlquery::Object& root = select->find_result("");
    // Cleared after the root has been found, so an exception from the request leaves the earlier
    // texts in place.
    enum_names.clear();
    for (const auto& enumeration : root.children()) {
        if (enumeration->className() != "Enumeration") continue;
        // The index creates the entry even for an enumeration without values, which enumNames then
        // finds as an empty map. Of two equal values, the emplace below keeps the first text.
        auto& names = enum_names[enumeration->get_unsigned("type")];
        for (const auto& value : enumeration->children()) {
            names.emplace(value->get_unsigned("value"), value->get_text("text"));
        }
    }
}

PropertyLayout readProperty(tqlquery::Object& object) {
    PropertyLayout layout;
    layout.name = object.get_text("name");
    layout.label = object.get_text("label");
    if (object.has("className") && !object.is_null("className")) {
        layout.className = object.get_text("className");
    }
    layout.unit = object.get_string_opt("unit", "");
    layout.nullText = object.get_string_opt("nullText", "");
    layout.values = object.get_string_opt("values", "");
    layout.handler = object.get_string_opt("handler", "");
    layout.description = object.get_string_opt("description", "");
    layout.blobMime = object.get_string_opt("blobMime", "");
    layout.lobMime = object.get_string_opt("lobMime", "");
    layout.isPassword = object.get_bool_opt("isPassword", false);
    layout.isMultiline = object.get_bool_opt("isMultiline", false);
    layout.hiddenCreate = object.get_bool_opt("hiddenCreate", false);
    // Children need no class check here: the query selects just PropertySpecialValue objects below
    // a PropertyLayout.
    for (const auto& special : object.children()) {
        layout.specialValues.emplace_back(special->get_text("value"), special->get_text("text"));
    }
    return layout;
}

void loadClassLayouts(const std::string& className, comquery::Session& session) {
    SelectHandle select = load(kClassLayoutQuery, session);
    // The server builds its meta-information at start; a server without it
    // is a server fault, not ours, so the request fails rather than the
    // process.
    if (select->results().empty()) throw error::EFatal("No metainfo found");
    tqlquery::Object& root = *select->results().begin()->second;
    const std::pair<std::string, bool> byOrder{"order", true};
    for (const auto& object : root.children()) {
        ClassLayout layout;
        // This is the class asked for, not the one described: a lookup of "Node" that starts the
        // load also marks the layout stored under "Check" with "Node".
        layout.className = className;
        layout.label = object->get_text("label");
        layout.onDelete = object->get_text("onDelete");
        layout.onCreate = object->get_text("onCreate");
        // Sorted before both passes, since templates and groups are children of the same object
        // and each list takes over their order.
        object->sort_children(byOrder);
        for (const auto& child : object->children()) {
            if (child->className() != "TemplateLayout") continue;
            layout.templates.emplace_back(child->get_text("siblingName"),
                                          child->get_text("onCreate"));
        }
        for (const auto& child : object->children()) {
            if (child->className() != "GroupLayout") continue;
            GroupLayout group;
            group.label = child->get_text("label");
            if (child->has("requiredExperience")) {
                group.requiredExperience = child->get_int("requiredExperience");
            }
            child->sort_children(byOrder);
            for (const auto& property : child->children()) {
                group.properties.push_back(readProperty(*property));
                // A name in two groups stays in both property lists, while the map keeps the
                // earlier one; the sorting above decides which that is.
                layout.properties.emplace(group.properties.back().name, group.properties.back());
            }
            layout.groups.push_back(std::move(group));
        }
        class_layouts[object->get_text("name")] = std::move(layout);
    }
}

}  // namespace

const std::map<uint32_t, std::string>& enumNames(uint32_t type, comquery::Session& session) {
    auto found = enum_names.find(type);
    if (found != enum_names.end()) return found->second;
    loadEnumerations(session);
    // Misses are not remembered, so each lookup of an unknown type costs a full load before the
    // exception.
    found = enum_names.find(type);
    if (found == enum_names.end()) {
        throw EMetaInfo("No enum of type " + std::to_string(type) + " found in enum_names");
    }
    return found->second;
}

const ClassLayout& classLayouts(const std::string& className, comquery::Session& session) {
    auto found = class_layouts.find(className);
    if (found != class_layouts.end()) return found->second;
    loadClassLayouts(className, session);
    // The load does not report an unknown class itself; this second search does.
    found = class_layouts.find(className);
    if (found == class_layouts.end()) {
        throw EMetaInfo("Could not retreive layout information for class \"" + className + "\"");
    }
    return found->second;
}

}  // namespace metainfo
