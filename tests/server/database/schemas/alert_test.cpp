// Alert groups, alert paths and their usage objects: the subtype and
// message options of each method, the paths' defaults, names and
// templates, the test notification, the group's members from the domains
// above it and the origin kinds of the usage objects.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/dbcache/nodetype_schema.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/template_handler.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kMethod = 1200;
constexpr uint32_t kLabel = 2100;
constexpr uint32_t kCustomType = 532;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kMinDelay = 1202;
constexpr uint32_t kRepeatInterval = 1225;
constexpr uint32_t kTestPath = 1206;
constexpr uint32_t kShowDomainPath = 1226;
constexpr uint32_t kIncludeSummarySms = 1216;
constexpr uint32_t kSmsSubject = 1221;
constexpr uint32_t kIncludeGraphs = 1209;
constexpr uint32_t kMembers = 1300;
constexpr uint32_t kAlertPathList = 1207;
constexpr uint32_t kPath = 1241;
constexpr uint32_t kMethodEnum = 0x10001;
// Node types as stored records carry them. They serve the records written directly through
// dbtest::Record and the schema lookup, where create takes a class id instead.
constexpr int32_t kAlertPathType = 6;
constexpr int32_t kUsageType = 47;

tql::property_ptr method(uint32_t m) { return enumeration(kMethod, m, kMethodEnum); }

NodeId makeUser(NodeId domain, const std::string& name) {
    return create(domain, classid::User,
                  values({text(kName, name), text(900, "x"), text(901, "secret")}));
}

// Goes through create, so the rules on method and destination apply. The label is passed even when
// empty, and no custom type is given, which is why tests of method 5 put their values together
// themselves.
NodeId makePath(NodeId user, uint32_t m, const std::string& destination,
                const std::string& label = "") {
    return create(user, classid::AlertPath,
                  values({method(m), text(kDestination, destination), text(kLabel, label)}));
}

struct MethodCase {
    const char* label;
    uint32_t method;
    // The message options a path of the method has, and some it lacks.
    std::vector<uint32_t> has;
    // Options found in neither list are not checked, so a new option of a method goes unnoticed
    // until it is added to one of them.
    std::vector<uint32_t> lacks;
};

class AlertPathMethods : public ::testing::TestWithParam<MethodCase> {};

TEST_P(AlertPathMethods, HaveTheirOwnMessageOptions) {
    const MethodCase& c = GetParam();
    NodeId top = openSchemaWorld();
    NodeId user = makeUser(top, "ops");
    // Beyond these values a path gets nothing but the custom type of method 5, so the other
    // options found in the encoding come from the schema's own defaults.
    tql::property_vector given = values({method(c.method), text(kDestination, "4711")});
    // A custom path refers to a configuration object, which must exist before the path does. It is
    // made below a ClusterConfig, not below the user.
    if (c.method == 5) {
        NodeId config = create(top, classid::ClusterConfig, {});
        given.push_back(object(kCustomType, create(config, classid::CustomAlertPathConfig,
                                                   values({text(kName, "t"), text(1250, "")}))));
    }
    NodeId path = create(user, classid::AlertPath, std::move(given));
    tql::property_map all = encodeAll(path);
    for (uint32_t id : c.has) EXPECT_NE(shown(all, id), "absent") << id;
    for (uint32_t id : c.lacks) EXPECT_EQ(shown(all, id), "absent") << id;
}

// Test names in googletest may hold only letters, digits and underscores, so the labels, which
// contain spaces, go through fromLabel first. Labels must stay distinct after that, because
// duplicate names are refused.
INSTANTIATE_TEST_SUITE_P(
    AlertPath, AlertPathMethods,
    ::testing::Values(
        MethodCase{"html mail", 0, {kShowDomainPath, kIncludeGraphs, 1210, 3007}, {kSmsSubject}},
        MethodCase{
            "sms gateway", 1, {kShowDomainPath, kIncludeSummarySms, kSmsSubject}, {kIncludeGraphs}},
        MethodCase{"pager", 2, {}, {kShowDomainPath, kIncludeSummarySms, kIncludeGraphs}},
        MethodCase{
            "direct sms", 3, {kShowDomainPath, kIncludeSummarySms}, {kSmsSubject, kIncludeGraphs}},
        MethodCase{"plain mail", 4, {kShowDomainPath, kIncludeGraphs, 1218}, {1210, kSmsSubject}},
        MethodCase{"custom", 5, {kCustomType}, {kShowDomainPath}}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

TEST(AlertPath, StartsWithTheDefaultsOfAnHtmlMail) {
    NodeId user = makeUser(openSchemaWorld(), "ops");
    // Just the method, the destination and an empty label are given, so the values in the table
    // below are defaults. An enumeration is shown with its id and then its value, as in
    // enum(65561, 7).
    tql::property_map all = encodeAll(makePath(user, 0, "ops@example.org"));
    for (auto [id, value] :
         std::vector<std::pair<uint32_t, const char*>>{{kMinDelay, "1800"},
                                                       {kRepeatInterval, "1800"},
                                                       {1220, "0"},
                                                       {1222, "120"},
                                                       {1203, "true"},
                                                       {1204, "true"},
                                                       {1205, "true"},
                                                       {1227, "true"},
                                                       {1223, "false"},
                                                       {1224, "false"},
                                                       {1210, "enum(65561, 7)"},
                                                       {1217, "enum(65561, 1)"},
                                                       {1213, "1"},
                                                       {1218, "20"},
                                                       {3002, "enum(65564, 2)"},
                                                       {3007, "enum(65564, 2)"}}) {
        EXPECT_EQ(shown(all, id), value) << id;
    }
}

TEST(AlertPath, RefusesAMissingOrUnknownMethodAndAChangedOne) {
    NodeId user = makeUser(openSchemaWorld(), "ops");
    EXPECT_EQ(refusalOfCreate(user, classid::AlertPath, values({text(kDestination, "1")})),
              "10 Null given for property method");
    // Methods run from 0 to 5, so 6 is the first number past the end. It gets another message than
    // a missing method.
    EXPECT_EQ(
        refusalOfCreate(user, classid::AlertPath, values({method(6), text(kDestination, "1")})),
        "10 Invalid value for property method");
    NodeId path = makePath(user, 1, "4711");
    // The method decides which options a path has and is fixed once the path exists. Changing it
    // means making a new path.
    EXPECT_EQ(refusalOfUpdate(path, values({method(3)})), "8 Cannot update const property method");
    // Method, label and destination together are the key.
    EXPECT_EQ(
        refusalOfCreate(user, classid::AlertPath, values({method(1), text(kDestination, "4711")})),
        "4 EXISTS{" + idText(path) + "} Duplicate value given for primary key");
    // Method and destination equal those of the existing path, whose label is empty. The label
    // Night alone makes the key a new one.
    EXPECT_EQ(
        refusalOfCreate(user, classid::AlertPath,
                        values({method(1), text(kDestination, "4711"), text(kLabel, "Night")})),
        "none");
    // Destination and label hold at most what a client's message carries.
    EXPECT_EQ(refusalOfCreate(user, classid::AlertPath,
                              values({method(1), text(kDestination, std::string(1025, 'd'))})),
              "10 Value of property destination too long");
    // The bound holds for updates as well as for creation: 1025 bytes is one more than the 1024
    // allowed.
    EXPECT_EQ(refusalOfUpdate(path, values({text(kLabel, std::string(1025, 'l'))})),
              "10 Value of property label too long");
}

// A path sends to its destination: one made or changed with none, or with
// blanks alone, is refused as a node without a name is. A path stored
// without one before keeps taking its other changes.
TEST(AlertPath, NeedsADestination) {
    NodeId top = openSchemaWorld();
    NodeId user = makeUser(top, "ops");
    const std::string refusal = "10 You must supply the destination of the alert path.";
    // The last blank is a tab followed by the two bytes of a UTF-8 no-break space, so the check
    // has to know blanks outside ASCII too.
    for (const std::string& blank : {std::string(), std::string(" "), std::string("\t\xC2\xA0")}) {
        SCOPED_TRACE("\"" + blank + "\"");
        EXPECT_EQ(refusalOfCreate(user, classid::AlertPath,
                                  values({method(4), text(kDestination, blank)})),
                  refusal);
    }
    // A destination left out altogether is caught as a null property and gets a different message
    // from one that is given but blank.
    EXPECT_EQ(refusalOfCreate(user, classid::AlertPath, values({method(4)})),
              "10 Null given for property destination");
    NodeId path = makePath(user, 4, "ops@example.org");
    EXPECT_EQ(refusalOfUpdate(path, values({text(kDestination, "")})), refusal);
    // This update does not carry the destination, so the stored one stands and the rule on blanks
    // is not triggered.
    EXPECT_EQ(refusalOfUpdate(path, values({text(kLabel, "Day")})), "none");

    NodeId old = dbtest::freshId();
    // The record is written past create, which would refuse its empty destination. That is the one
    // way to get the state of an older path here.
    dbtest::Record record(old, user, kAlertPathType);
    record.value(std::make_unique<mdb::PropertyEnum<dbms::path_type>>(kMethod, dbms::path_type(4)));
    record.text(kDestination, "");
    record.store();
    // The order of these three updates counts. The label is changed while the destination is still
    // empty, then a destination is set, and from then on blanking it is refused as for any other
    // path.
    EXPECT_EQ(refusalOfUpdate(old, values({text(kLabel, "Old one")})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({text(kDestination, "old@example.org")})), "none");
    EXPECT_EQ(refusalOfUpdate(old, values({text(kDestination, "")})), refusal);

    // A custom path's script needs no destination of its own.
    NodeId config = create(top, classid::ClusterConfig, {});
    NodeId ticket = create(config, classid::CustomAlertPathConfig,
                           values({text(kName, "Ticket"), text(1250, "ticket $KV_NODE")}));
    EXPECT_EQ(
        refusalOfCreate(user, classid::AlertPath,
                        values({method(5), text(kDestination, ""), object(kCustomType, ticket)})),
        "none");
}

TEST(AlertPath, IsNamedByMethodDestinationAndLabel) {
    NodeId top = openSchemaWorld();
    NodeId user = makeUser(top, "ops");
    struct Case {
        uint32_t method;
        const char* label;
        const char* sibling;
        const char* tree;
    };
    // The sibling name is the method number, the destination and, if there is one, the label,
    // joined by dots. The tree label puts the method's text before the destination, and a label
    // moves that text into brackets: "Night (SMS via. e-mail gateway -> 4711)".
    for (const Case& c : {
             Case{1, "", "1.4711", "SMS via. e-mail gateway -> 4711"},
             Case{1, "Night", "1.4711.Night", "Night (SMS via. e-mail gateway -> 4711)"},
             Case{0, "Boss", "0.4711.Boss", "Boss (HTML e-mail -> 4711)"},
         }) {
        SCOPED_TRACE(c.sibling);
        // The three paths share one user and one destination. They can stand side by side because
        // their methods or labels differ, and these are part of the key.
        tql::property_map all = encodeAll(makePath(user, c.method, "4711", c.label));
        EXPECT_EQ(shown(all, kSiblingName), c.sibling);
        EXPECT_EQ(shown(all, kTreeLabel), c.tree);
        // The long label puts the name of the owning user in front of the tree label.
        EXPECT_EQ(shown(all, kLongLabel), std::string("ops: ") + c.tree);
        EXPECT_EQ(flagsOf(all, kLongLabel), 0x80000u);
    }
    NodeId config = create(top, classid::ClusterConfig, {});
    NodeId ticket = create(config, classid::CustomAlertPathConfig,
                           values({text(kName, "Ticket"), text(1250, "ticket $KV_NODE")}));
    NodeId custom =
        create(user, classid::AlertPath,
               values({method(5), text(kDestination, "q1"), object(kCustomType, ticket)}));
    // For a custom path the name of its configuration object takes the place of the method's text.
    EXPECT_EQ(shown(encode(custom, {kTreeLabel}), kTreeLabel), "Ticket -> q1");
    // Names are made on request: asking for the destination alone must not add a tree label.
    EXPECT_EQ(encode(custom, {kDestination}).count(kTreeLabel), 0u);
}

// A destination may hold the 1024 bytes a client's message carries; the
// names made of it with the method, the label and the user's name are cut
// to that bound at a character boundary, keeping their beginning.
TEST(AlertPath, CutsTheNamesMadeOfALongDestinationToTheProtocolsBound) {
    NodeId top = openSchemaWorld();
    NodeId user = makeUser(top, "ops");
    const std::string suffix = "@example.com";
    // The suffix has 12 bytes, so 1012 letters before it bring the destination to exactly 1024,
    // the longest one accepted. Whatever is added to it in a name then goes over the bound.
    const std::string destination = std::string(1024 - suffix.size(), 'm') + suffix;
    // 512 characters of two bytes each, again 1024 bytes in all. With this text a cut at a fixed
    // byte count can fall in the middle of a character.
    std::string twoByte;
    while (twoByte.size() < 1024) twoByte += "\xC3\xA9";
    struct Case {
        const char* label;
        std::string destination;
        std::string expectedTree;
    };
    for (const Case& c : {Case{"", destination, "HTML e-mail -> " + destination},
                          Case{"Boss", destination, "Boss (HTML e-mail -> " + destination + ")"},
                          Case{"", twoByte, "HTML e-mail -> " + twoByte}}) {
        const std::string& dest = c.destination;
        // The trace is cut to 20 bytes so that a failure does not print the whole name.
        SCOPED_TRACE(c.expectedTree.substr(0, 20));
        tql::property_map all = encodeAll(makePath(user, 0, dest, c.label));
        struct Made {
            uint32_t id;
            std::string full;
        };
        // The full name is put together here without a bound, to be compared with the cut one. The
        // dot and the label are added only when the label is not empty.
        std::string sibling = "0." + dest + (*c.label ? std::string(".") + c.label : "");
        for (const Made& m : {Made{kSiblingName, sibling}, Made{kTreeLabel, c.expectedTree},
                              Made{kLongLabel, "ops: " + c.expectedTree}}) {
            SCOPED_TRACE(m.id);
            const std::string got = shown(all, m.id);
            ASSERT_LE(got.size(), 1024u);
            // A cut may lose one byte to keep a character whole. "HTML e-mail -> " has 15 bytes,
            // which leaves 1009 for two-byte characters: 504 fit and the name ends at 1023. Behind
            // "0." the space is 1022, 511 fit, and the name has 1024.
            ASSERT_GT(got.size(), 1022u);
            // What was kept must be the beginning of the full name, byte for byte.
            EXPECT_EQ(m.full.compare(0, got.size(), got), 0);
            // In UTF-8 a byte of the form 10xxxxxx continues a character, so the first byte
            // dropped must not be one. The index is in range because the shortest full name has
            // 1026 bytes and at most 1024 were kept.
            EXPECT_NE(static_cast<unsigned char>(m.full[got.size()]) & 0xC0, 0x80);
        }
    }
}

TEST(AlertPath, OffersOneTemplatePerMethodInTheClientsOrder) {
    NodeId user = makeUser(openSchemaWorld(), "ops");
    dbcache::NodetypeSchema& schema = *dbcache::nodetypeSchema(kAlertPathType);
    dbcache::TemplateEntries entries;
    // The schema fills the entries in the order they are offered, and the loop keeps it. The list
    // compared below therefore checks the order as well as the texts.
    schema.templatesOf(entries, objectOf(handlerOf(user)));
    std::vector<std::string> trees;
    for (size_t i = 0; i < entries.size(); ++i) {
        // The handler gets the position in the list, but the name it shows carries the method
        // number: the second entry has position 1 and reads template:4.
        dbcache::TemplateHandler templ(schema, handlerOf(user), int32_t(i), entries[i]);
        tql::select_node_t nothing;
        tql::property_map map;
        templ.tqlEncode(nothing, map);
        trees.push_back(shown(map, kSiblingName) + " " + shown(map, kTreeLabel));
    }
    EXPECT_EQ(trees,
              (std::vector<std::string>{
                  "template:0 Add HTML e-mail path", "template:4 Add Plaintext e-mail path",
                  "template:1 Add SMS via. e-mail gateway path", "template:3 Add Direct SMS path",
                  "template:2 Add Num. Pager path", "template:5 Add Custom path"}));
    // An entry without values has no method, so encoding it fails with the message for a missing
    // method instead of giving a nameless template.
    dbcache::TemplateHandler empty(schema, handlerOf(user), 0, {});
    tql::property_map map;
    // Stays "none" if nothing is thrown, so the check below then fails and prints it.
    std::string refusal = "none";
    try {
        empty.tqlEncode(tql::select_node_t{}, map);
    } catch (const errors::tql& e) {
        refusal = std::to_string(e.code()) + " " + e.text();
    }
    EXPECT_NE(refusal.find("Null given for property method"), std::string::npos) << refusal;
}

TEST(AlertPath, SendsOneTestNotificationWhenItsTestIsPressed) {
    NodeId user = makeUser(openSchemaWorld(), "ops");
    NodeId path = makePath(user, 2, "555");
    // A reference to the list kept by the server port, so later sends show up in it. It may
    // already hold entries, which is why sizes are compared with the one taken before.
    std::vector<tql::id_t>& sent = dbtest::serverPort().testedPaths;
    const size_t before = sent.size();
    // An ordinary change must not send anything. Setting the test flag does, and exactly once.
    update(path, values({text(kLabel, "day")}));
    EXPECT_EQ(sent.size(), before);
    update(path, values({flag(kTestPath, true)}));
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back(), mdb::toId(path));
}

TEST(AlertPath, ReadsAMissingRepeatIntervalAndAnOlderMinDelayFromTheMinDelay) {
    NodeId user = makeUser(openSchemaWorld(), "ops");
    NodeId path = dbtest::freshId();
    // Stored directly with the min delay as a StoredSigned, the older form, and with no repeat
    // interval. Both must read 600: the first converted, the second taken from it and not from the
    // default of 1800.
    dbtest::Record(path, user, kAlertPathType)
        .value(std::make_unique<mdb::PropertyEnum<dbms::path_type>>(kMethod, dbms::path_type(2)))
        .text(kLabel, "")
        .text(kDestination, "555")
        .value(std::make_unique<dbcache::StoredSigned>(kMinDelay, 600))
        .store();
    tql::property_map all = encode(path, {kMinDelay, kRepeatInterval});
    EXPECT_EQ(shown(all, kMinDelay), "600");
    EXPECT_EQ(shown(all, kRepeatInterval), "600");
}

TEST(AlertGroup, HoldsPathsOfTheDomainsAboveIt) {
    NodeId top = openSchemaWorld();
    NodeId inner = create(top, classid::Domain, values({text(kName, "inner")}));
    // This domain lies beside the group's line of domains and not above it, so a path of its user
    // may not join the group. The path near belongs to a user of top, the parent of inner, and
    // may.
    NodeId other = create(dbcache::kRootId, classid::Domain, values({text(kName, freshName("o"))}));
    NodeId near = makePath(makeUser(top, "ops"), 0, "a@b");
    NodeId far = makePath(makeUser(other, "far"), 0, "c@d");
    NodeId group = create(inner, classid::AlertGroup,
                          values({text(kName, "oncall"), objects(kMembers, {near})}));
    tql::property_map all = encodeAll(group);
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel}) EXPECT_EQ(shown(all, id), "oncall");
    // The whole update is refused although near alone would be accepted. It is tried twice, once
    // for the code and once for the wording, as a refused update leaves nothing behind that would
    // change the second answer.
    EXPECT_EQ(refusalOfUpdate(group, values({objects(kMembers, {near, far})})).substr(0, 2), "10");
    EXPECT_NE(
        refusalOfUpdate(group, values({objects(kMembers, {near, far})})).find("illegal domain"),
        std::string::npos);

    // A group stored with the older list reads it as its members.
    NodeId old = dbtest::freshId();
    // The older list has its own property id and its own stored type. Asked for kMembers, the
    // record must answer just as the new group does, with near as the one member.
    auto list = std::make_unique<dbcache::StoredNodeIdSet>(kAlertPathList);
    list->elements.push_back(near);
    dbtest::Record(old, inner, 5).text(kName, "old").value(std::move(list)).store();
    EXPECT_EQ(shown(encode(old, {kMembers}), kMembers), shown(all, kMembers));

    // An empty entry is enough here, unlike for alert paths, because a group's template has no
    // method to name. Its names are made from the class name.
    dbcache::TemplateHandler templ(*dbcache::nodetypeSchema(5), handlerOf(inner), 0, {});
    tql::select_node_t step;
    step.flags = 2;
    tql::property_map map;
    templ.tqlEncode(step, map);
    EXPECT_EQ(shown(map, kSiblingName), "template:AlertGroup");
    EXPECT_EQ(shown(map, kTreeLabel), "Add AlertGroup");
    EXPECT_EQ(shown(map, kLongLabel), "Add AlertGroup");
}

TEST(AlertPathUsage, TakesItsOriginKindFromItsParent) {
    NodeId top = openSchemaWorld();
    NodeId path = makePath(makeUser(top, "ops"), 2, "555");
    NodeId exp = create(top, classid::DomainExport, values({gid(3400, 9)}));
    // The usage object is created below the export and refers to the path by kPath, so its parent
    // is not the owner of the path.
    NodeId below =
        create(exp, classid::AlertPathUsage, values({object(kPath, path), date(1240, 0)}));
    EXPECT_EQ(shown(encode(below, {800}), 800), "enum(65541, 12)");
    // The encoded property and the handler's origin are separate numberings, 12 and 7 for the same
    // object, and must not be compared with each other.
    EXPECT_EQ(handlerOf(below)->tqlOrigin().type, 7);
    // Same parent, same path and same date as the first one, so the key is taken.
    EXPECT_EQ(
        refusalOfCreate(exp, classid::AlertPathUsage, values({object(kPath, path), date(1240, 0)})),
        "4 EXISTS{" + idText(below) + "} Duplicate value given for primary key");
    // Below a domain, an object kind the rule does not name.
    NodeId odd = dbtest::freshId();
    dbtest::Record(odd, top, kUsageType).reference(kPath, path).store();
    // The record stores nothing but the reference to the path, so the origin type is worked out
    // from the parent: 36 below a domain, against 7 below an export.
    EXPECT_EQ(handlerOf(odd)->tqlOrigin().type, 36);
}

}  // namespace
}  // namespace schematest
