// Edit targets, the rules and key of working objects, resolved texts and
// class labels.
#include <gtest/gtest.h>

#include <memory>

#include "cgi/editor/edit_target.h"
#include "cgi/editor/working_objects.h"
#include "protocol/messages_object.h"
#include "tql/value_codec.h"

namespace {

// Builds a property through tql::encode, as the other three helpers do, so the objects made from
// them hold values in the encoded form that the lookups read. The type word is passed in because
// the class label cases need several types; the boolean and text helpers fix theirs at 1 and 6.
protocol::Property uintProperty(const std::string& name, uint32_t type, uint32_t value) {
    protocol::Property p;
    tql::encode(p, name, type, value);
    return p;
}
protocol::Property boolProperty(const std::string& name, bool value) {
    protocol::Property p;
    tql::encode(p, name, 1, value);
    return p;
}
protocol::Property textProperty(const std::string& name, const std::string& value) {
    protocol::Property p;
    tql::encode(p, name, 6, value);
    return p;
}
// The encode call without a value makes a null. That is a property the object has, unlike one that
// is left out, and the tests below check both.
protocol::Property nullProperty(const std::string& name, uint32_t type) {
    protocol::Property p;
    tql::encode(p, name, type);
    return p;
}

// Fills a protocol message and makes the query object from it. The message holds pointers, so each
// property gets a heap copy of its own. The flags are 0 unless a test wants a template.
std::unique_ptr<tqlquery::Object> object(const std::string& className, const std::string& id,
                                         const std::string& version,
                                         std::vector<protocol::Property> properties = {},
                                         uint32_t flags = 0) {
    protocol::Object m;
    m.className = className;
    m.id = id;
    m.version = version;
    m.flags = flags;
    for (auto& p : properties) m.properties.emplace_back(std::make_unique<protocol::Property>(p));
    return std::make_unique<tqlquery::Object>(m);
}

// Moves the objects into working objects; with derived set, each one also gets an inherit source
// of its own. The pointers cannot be copied, so callers hand their vector over with std::move and
// find it used up.
working_objs_t set(std::vector<std::unique_ptr<tqlquery::Object>> objects, bool derived = false) {
    working_objs_t out;
    for (auto& o : objects) {
        working_obj_t each;
        each.object = std::move(o);
        if (derived) each.inheritSource = object("Node", "1.1", "1");
        out.objects.push_back(std::move(each));
    }
    return out;
}

TEST(EditTargets, PagesAndArguments) {
    cgi::pagepath list("1.5.2", cgi::pagepath());
    list.setParameter("domain", "7").setAnchor("focus");
    EditTarget target(list);
    // A target made from one page returns there after both cancel and success, parameter and
    // anchor included.
    EXPECT_EQ(cgi::pageLink(target.cancelPage, false), cgi::pageLink(list, false));
    EXPECT_EQ(cgi::pageLink(target.successPage, false), cgi::pageLink(list, false));
    // The new page takes over the parameter domain=7 from the list but not its anchor, as the link
    // below shows.
    target.setSuccessPage(cgi::pagepath("1.5.3", list), "report").setDomainArg("domain");
    EXPECT_EQ(target.newIdArg, "report");
    EXPECT_EQ(target.domainArg, "domain");
    EXPECT_EQ(cgi::pageLink(target.successPage, false), "index.cgi?path=1.5.3&domain=7");
    // Setting the page without an argument name clears the earlier "report" instead of keeping it.
    target.setSuccessPage(list);
    EXPECT_EQ(target.newIdArg, "");
}

TEST(WorkingObjects, KeysAndCommonTexts) {
    std::vector<std::unique_ptr<tqlquery::Object>> one;
    one.push_back(object("Node", "17", "3"));
    // Each object adds a space, its id, a colon and its version, hence the space in front even for
    // one object. The version is part of the key, so the same object in a later version has
    // another key. A single object's own key has no space.
    EXPECT_EQ(set(std::move(one)).key(), " 17:3");
    std::vector<std::unique_ptr<tqlquery::Object>> two;
    two.push_back(object("Node", "17", "3", {textProperty("name", "a"), textProperty("os", "linux")}));
    two.push_back(object("Node", "18", "5", {textProperty("name", "b"), textProperty("os", "linux")}));
    const working_objs_t nodes = set(std::move(two));
    EXPECT_EQ(nodes.key(), " 17:3 18:5");
    EXPECT_EQ(nodes.objects[1].key(), "18:5");
    // A text that starts with a dollar sign is looked up in each object, and differing results,
    // here a and b, throw. Without the sign the text is returned as it stands, even when a
    // property has that name, and a property that no object has counts as a shared empty text.
    EXPECT_THROW(nodes.common("$name"), ENotTheSame);
    EXPECT_EQ(nodes.common("$os"), "linux");
    EXPECT_EQ(nodes.common("name"), "name");
    EXPECT_EQ(nodes.common("$missing"), "");
    nodes.check(false);
}

TEST(WorkingObjects, ResolveTextNeverFails) {
    auto o = object("Node", "1", "1", {textProperty("name", "web"), nullProperty("alias", 6),
                                       uintProperty("count", 2, 4)});
    EXPECT_EQ(resolve_text("$name", *o), "web");
    // A null property and a missing one both resolve to the empty text. The dollar sign counts
    // only at the start, so a text with $name further in comes back unchanged.
    EXPECT_EQ(resolve_text("$alias", *o), "");
    EXPECT_EQ(resolve_text("$nothing", *o), "");
    EXPECT_EQ(resolve_text("plain $name", *o), "plain $name");
    EXPECT_EQ(resolve_text("", *o), "");
    (void)resolve_text("$count", *o);  // not a text: no failure
}

TEST(WorkingObjectsDeathTest, RulesAreAssertions) {
    // A broken rule ends the process, so EXPECT_DEATH runs the statement in a child process and
    // matches the text it leaves on standard error.
    EXPECT_DEATH(working_objs_t().check(false), "Assertion failed: Empty working_objs_t");
    auto mixedClasses = [] {
        std::vector<std::unique_ptr<tqlquery::Object>> v;
        v.push_back(object("Node", "1", "1"));
        v.push_back(object("Domain", "2", "1"));
        return set(std::move(v));
    };
    EXPECT_DEATH(mixedClasses().check(false), "Assertion failed: Mixed classes");
    // The argument lifts only the rule on classes. The next case passes true as well and still
    // fails, because one node has flag 2 and the other has not.
    mixedClasses().check(true);
    // The block is a macro argument, so any comma in it has to stand inside parentheses or it
    // would split the argument.
    EXPECT_DEATH(
        {
            std::vector<std::unique_ptr<tqlquery::Object>> v;
            v.push_back(object("Node", "1", "1", {}, 2));
            v.push_back(object("Node", "2", "1"));
            set(std::move(v)).check(true);
        },
        "Assertion failed: Mixed templateness");
    // Both objects are nodes and neither is a template, so the only difference left is the inherit
    // source, which the second lacks.
    EXPECT_DEATH(
        {
            std::vector<std::unique_ptr<tqlquery::Object>> v;
            v.push_back(object("Node", "1", "1"));
            working_objs_t s = set(std::move(v), true);
            working_obj_t plain;
            plain.object = object("Node", "2", "1");
            s.objects.push_back(std::move(plain));
            s.check(false);
        },
        "Assertion failed: Mixed derivedness");
}

TEST(ClassLabels, LabelAndIconByClassAndProperties) {
    struct Case {
        std::unique_ptr<tqlquery::Object> object;
        bool open;
        const char* label;
        const char* file;
    };
    std::vector<Case> cases;
    // A case owns its object and can only be moved. An initializer list would have to copy its
    // elements, so the cases are added one at a time.
    auto add = [&cases](std::unique_ptr<tqlquery::Object> o, bool open, const char* label, const char* file) {
        cases.push_back(Case{std::move(o), open, label, file});
    };
    add(object("Domain", "1", "1"), true, "Domain", "tree_folder_open.png");
    add(object("Domain", "1", "1"), false, "Domain", "tree_folder_closed.png");
    add(object("AlertGroup", "1", "1"), false, "Group", "tree_group.png");
    add(object("NodeClassMultiCheckConfig", "1", "1"), false, "MultiCheck", "multicheck.png");
    // The property has to be true to count: with false the group gets its plain label and the
    // common folder picture.
    add(object("CheckGroup", "1", "1", {boolProperty("isSpecialArrayEntry", true)}), true,
        "Special CheckGroup", "tree_folder_special_open.png");
    add(object("CheckGroup", "1", "1", {boolProperty("isSpecialArrayEntry", false)}), false, "CheckGroup",
        "tree_folder_closed.png");
    add(object("Check", "1", "1", {boolProperty("accumType", true)}), false, "Accumulation", "tree_sigma.png");
    add(object("Check", "1", "1", {uintProperty("snmpType", 0x10008, 11)}), false, "SNMP Counter",
        "tree_counter.png");
    add(object("Check", "1", "1", {uintProperty("snmpType", 0x10008, 3)}), false, "SNMP Integer",
        "tree_gauge.png");
    // A type number without a picture still shows that the check is an SNMP one, whereas a null
    // snmpType further down counts as not set and gives Unknown Check.
    add(object("Check", "1", "1", {uintProperty("snmpType", 0x10008, 9)}), false, "Unknown SNMP",
        "spacer.gif");
    // For this class the kind is read from remoteType, not from checkType as in the two cases
    // after it.
    add(object("ReportCheckSelection", "1", "1", {uintProperty("remoteType", 0x10009, 1)}), false,
        "NetCheck", "tree_net.png");
    add(object("Check", "1", "1", {uintProperty("checkType", 0x10012, 8)}), false, "AgentAction",
        "hammer.png");
    add(object("NodeClassCheckConfig", "1", "1", {uintProperty("checkType", 0x10012, 2)}), false,
        "AgentCheck", "tree_agent.png");
    add(object("Check", "1", "1", {nullProperty("snmpType", 0x10008)}), false, "Unknown Check", "spacer.gif");
    add(object("GridLinkConfig", "1", "1"), false, "Link", "tree_link_enabled.png");
    // A link counts as enabled when active is missing or null; only a stored false changes the
    // picture.
    add(object("GridLinkConfig", "1", "1", {nullProperty("active", 1)}), false, "Link", "tree_link_enabled.png");
    add(object("GridLinkConfig", "1", "1", {boolProperty("active", false)}), false, "Link",
        "tree_link_disabledx.png");
    add(object("Tag", "1", "1"), false, "Tag", "tree_tag.png");
    add(object("Whatever", "1", "1"), false, "Unknown object", "spacer.gif");
    for (const Case& c : cases) {
        std::string label;
        // The label comes back through the second argument and the picture as the result. The file
        // names are plain character arrays, so they are compared by content with EXPECT_STREQ.
        const cgi::ImageDescriptor& icon = class_label(*c.object, label, c.open);
        EXPECT_EQ(label, c.label) << c.file;
        EXPECT_STREQ(icon.normal.file, c.file) << c.label;
    }
    std::string label;
    // The object is a temporary that is gone after this statement, while the picture is read
    // afterwards, so the descriptor must not live inside the object.
    const cgi::ImageDescriptor& spacer = class_label(*object("Whatever", "1", "1"), label, false);
    EXPECT_EQ(spacer.normal.height, 16);
    EXPECT_EQ(spacer.normal.width, 16);
    const cgi::ImageDescriptor& node = class_label(*object("Node", "1", "1"), label, false);
    EXPECT_STREQ(node.pda.file, "pda_tree_node.png");
}

}  // namespace
