/*
 * Decides whether a group of objects may share one form, and turns objects into the texts and
 * icons that the form shows. The set's methods walk all its objects: check() and common() compare
 * each with the first, while key() joins their keys in order. common() relies on resolve_text()
 * for the value of a single object. class_label() chooses by class name and hands the check
 * classes to checkLabel(), which chooses by properties. The objects are only read here.
 */
#include "cgi/editor/working_objects.h"

#include "cgi/widgets/images.h"
#include "common/errors.h"

std::string working_obj_t::key() const { return object->id() + ":" + object->version(); }

void working_objs_t::check(bool mixedClassesAllowed) const {
    // This test has to come first, since front() on an empty vector is undefined.
    if (objects.empty()) error::assertFail("Empty working_objs_t");
    const working_obj_t& first = objects.front();
    // Templateness is the bit of value 2 in the flags: flags 3 gives true, flags 1 gives false.
    // Other bits may differ between the objects of a set.
    const bool templ = (first.object->flags() & 2) != 0;
    const bool derived = first.inheritSource != nullptr;
    for (const working_obj_t& each : objects) {
        if (!mixedClassesAllowed && each.object->className() != first.object->className()) {
            error::assertFail("Mixed classes");
        }
        if (((each.object->flags() & 2) != 0) != templ) error::assertFail("Mixed templateness");
        if ((each.inheritSource != nullptr) != derived) error::assertFail("Mixed derivedness");
    }
}

// Order counts, and each key is preceded by a space: objects 17 at version 3 and 18 at version 5
// give " 17:3 18:5". A new version of any one object changes the whole text, and an empty set
// gives "".
std::string working_objs_t::key() const {
    std::string out;
    for (const working_obj_t& each : objects) out += " " + each.key();
    return out;
}

// A missing property, a null one and an empty string all resolve to "", so they count as the same.
// With "$label", the values "a" and "a" give "a", while "a" and null throw ENotTheSame. A text
// without a leading "$" cannot differ.
std::string working_objs_t::common(const std::string& text) const {
    if (objects.empty()) error::assertFail("Empty working_objs_t");
    const std::string first = resolve_text(text, *objects.front().object);
    for (const working_obj_t& each : objects) {
        if (resolve_text(text, *each.object) != first) throw ENotTheSame();
    }
    return first;
}

std::string resolve_text(const std::string& text, const tqlquery::Object& object) {
    // Only a "$" in first place marks a property name; "a$b" comes back unchanged.
    if (text.empty() || text[0] != '$') return text;
    const std::string name = text.substr(1);
    try {
        if (!object.has(name) || object.is_null(name)) return "";
        return object.get_text(name);
    } catch (const error::Exception&) {
        // A property that is not a text shows nothing rather than failing
        // the form.
        return "";
    }
}

namespace {

// Asks is_null() only about a property the object has; callers test this before they read a value.
bool carries(const tqlquery::Object& object, const char* name) {
    return object.has(name) && !object.is_null(name);
}

bool isOneOf(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* candidate : names) {
        if (name == candidate) return true;
    }
    return false;
}

// The order of the tests settles objects that carry several of these properties. A true accumType
// wins over the rest, but a false one falls through: accumType false with snmpType 1 gives "SNMP
// Gauge".
const cgi::ImageDescriptor& checkLabel(const tqlquery::Object& object, std::string& label) {
    namespace images = cgi::images;
    if (carries(object, "accumType") && object.get_bool("accumType")) {
        label = "Accumulation";
        return images::treeSigma;
    }
    if (carries(object, "snmpType")) {
        // Every path of the switch returns, so an unlisted value ends as "Unknown SNMP" and the
        // properties below are not tried.
        switch (object.get_enum("snmpType", 0x10008)) {
            case 0:
            case 11: label = "SNMP Counter"; return images::treeCounter;
            case 1: label = "SNMP Gauge"; return images::treeGauge;
            case 2:
            case 3: label = "SNMP Integer"; return images::treeGauge;
            case 12: label = "SNMP Enumeration"; return images::treeEnum;
            case 14:
            case 15: label = "SNMP Uptime"; return images::treeAgent;
            default: label = "Unknown SNMP"; return images::spacerIcon;
        }
    }
    // The presence of a non-null remoteType is enough; its value is not read.
    if (carries(object, "remoteType")) {
        label = "NetCheck";
        return images::treeNet;
    }
    if (carries(object, "checkType")) {
        if (object.get_enum("checkType", 0x10012) == 8) {
            label = "AgentAction";
            return images::hammer;
        }
        label = "AgentCheck";
        return images::treeAgent;
    }
    label = "Unknown Check";
    return images::spacerIcon;
}

}  // namespace

// Every path sets label before it returns, so the caller's earlier text never survives. Names are
// compared exactly, and an unlisted class gets "Unknown object" with the spacer icon instead of an
// error.
const cgi::ImageDescriptor& class_label(const tqlquery::Object& object, std::string& label,
                                        bool open) {
    namespace images = cgi::images;
    const std::string& name = object.className();
    if (name == "Domain") {
        label = "Domain";
        return open ? images::treeFolderOpen : images::treeFolderClosed;
    }
    if (name == "Node") {
        label = "Node";
        return images::treeNode;
    }
    if (name == "NodeClass") {
        label = "NodeClass";
        return images::treeNodeClass;
    }
    if (name == "User") {
        label = "User";
        return images::treeUser;
    }
    if (name == "AlertGroup") {
        label = "Group";
        return images::treeGroup;
    }
    if (isOneOf(name, {"CheckAccumulation", "NodeClassCheckAccumulationConfig"})) {
        label = "Accumulation";
        return images::treeSigma;
    }
    if (isOneOf(name, {"MultiCheck", "NodeClassMultiCheckConfig"})) {
        label = "MultiCheck";
        return images::multiCheck;
    }
    if (name == "Series") {
        label = "Series";
        return images::seriesIcon;
    }
    if (isOneOf(name, {"CheckGroup", "NodeClassCheckGroupConfig"})) {
        // A missing, null or false isSpecialArrayEntry leaves an ordinary check group.
        if (carries(object, "isSpecialArrayEntry") && object.get_bool("isSpecialArrayEntry")) {
            label = "Special CheckGroup";
            return open ? images::treeFolderSpecialOpen : images::treeFolderSpecialClosed;
        }
        label = "CheckGroup";
        return open ? images::treeFolderOpen : images::treeFolderClosed;
    }
    if (isOneOf(name, {"Check", "ReportCheckSelection", "NodeClassCheckConfig"})) {
        return checkLabel(object, label);
    }
    if (name == "GridLinkConfig") {
        label = "Link";
        // A link counts as active unless the property is present and false; the state changes the
        // icon, not the label.
        const bool active = !object.has("active") || object.is_null("active") || object.get_bool("active");
        return active ? images::treeLinkEnabled : images::treeLinkDisabled;
    }
    if (name == "GridStationConfig") {
        label = "Station";
        return images::treeStation;
    }
    if (name == "View") {
        label = "View";
        return images::treeViews;
    }
    if (name == "GraphicalView") {
        label = "Graphical View";
        return images::treeGraphicalViews;
    }
    if (name == "Tag") {
        label = "Tag";
        return images::treeTag;
    }
    label = "Unknown object";
    return images::spacerIcon;
}
