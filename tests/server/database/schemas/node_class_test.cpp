// Node classes, their recognition rules, node configurations and
// conflicts: the defaults and names, the rule that an auto-promoting class
// is derived from another, acyclic parents, bounded regular expressions and
// the single node configuration of a class.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Every test takes a domain from openSchemaWorld or openCheckParents, creates objects below it and
// compares the text of their properties, or the text of a refusal, with the expected one.
// makeClass and rule build the input that several tests share. Steps inside a test build on one
// another: an update that is accepted stays stored, and later steps are judged against it. Refusal
// texts start with a number, here 4 where an equal object exists and 10 where a value breaks a
// rule; "none" stands for an accepted write.
constexpr uint32_t kDescription = 1800;
constexpr uint32_t kAbstract = 58;
constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kIcon = 3550;
constexpr uint32_t kHasIcon = 3551;
constexpr uint32_t kAutoPromote = 3552;
constexpr uint32_t kRuleType = 3500;
constexpr uint32_t kRegex = 3501;
constexpr uint32_t kRuleTypeEnum = 0x1001A;
constexpr uint32_t kObject = 3580;
constexpr uint32_t kNode = 3581;

const char kAutoPromoteRefusal[] =
    "10 A NodeClass with auto-promotion enabled must inherit (be derived) from at least one "
    "other NodeClass.";

// The parent list is sent even when it is empty, and the properties in `more` are appended behind
// name and parents, so a test names only what is special about its class.
NodeId makeClass(NodeId domain, const std::string& name, std::initializer_list<NodeId> parents = {},
                 std::initializer_list<tql::property_ptr> more = {}) {
    tql::property_vector given = values({text(kName, name), objects(kInheritsFrom, parents)});
    given.insert(given.end(), more.begin(), more.end());
    return create(domain, classid::NodeClass, std::move(given));
}

tql::property_ptr rule(uint32_t type) { return enumeration(kRuleType, type, kRuleTypeEnum); }

TEST(NodeClass, StartsPlainAndIsNamedByItsName) {
    NodeId top = openSchemaWorld();
    NodeId unix = makeClass(top, "Unix");
    tql::property_map all = encodeAll(unix);
    EXPECT_EQ(shown(all, kDescription), "");
    EXPECT_EQ(shown(all, kAbstract), "false");
    EXPECT_EQ(shown(all, kAutoPromote), "false");
    EXPECT_EQ(shown(all, kHasIcon), "false");
    // One name feeds all three texts; none of them was given when the class was created.
    for (uint32_t id : {kSiblingName, kTreeLabel, kLongLabel}) EXPECT_EQ(shown(all, id), "Unix");
    EXPECT_EQ(flagsOf(all, kHasIcon), 0x80000u);

    // Only the icon is written, yet kHasIcon turns from false to true, so that property follows
    // from the stored icon and is not set by the client.
    update(unix, values({tql::property_blob_t::create(kIcon, {137, 80, 78, 71, 13, 10, 26, 10})}));
    EXPECT_EQ(shown(encode(unix, {kHasIcon}), kHasIcon), "true");
    // Names differ by case only: the same class.
    EXPECT_EQ(refusalOfCreate(top, classid::NodeClass,
                              values({text(kName, "UNIX"), objects(kInheritsFrom, {})}))
                  .substr(0, 9),
              "4 EXISTS{");
}

TEST(NodeClass, PromotesAutomaticallyOnlyWhenDerived) {
    NodeId top = openSchemaWorld();
    NodeId base = makeClass(top, "Base");
    NodeId derived = makeClass(top, "Derived");
    struct Case {
        const char* label;
        NodeId target;
        tql::property_vector given;
        const char* refusal;
    };
    // The rows run in order on the same two classes. Row one is refused, so derived still has no
    // parent; row two stores the flag and the parent together, which shows that the rule looks at
    // the outcome of the whole update. Row three sends only an empty parent list and is refused
    // because of the flag stored by row two. Row four would close the circle base, derived, base,
    // which exists only because row two made base a parent of derived; row five is the circle of
    // one class.
    for (const Case& c : {
             Case{"promoting without parents", derived, values({flag(kAutoPromote, true)}),
                  kAutoPromoteRefusal},
             Case{"promoting with a parent added in the same update", derived,
                  values({flag(kAutoPromote, true), objects(kInheritsFrom, {base})}), "none"},
             Case{"its last parent removed", derived, values({objects(kInheritsFrom, {})}),
                  kAutoPromoteRefusal},
             Case{"its own ancestor", base, values({objects(kInheritsFrom, {derived})}),
                  "10 Inheritance cycle through property inheritsFrom"},
             Case{"its own parent", base, values({objects(kInheritsFrom, {base})}),
                  "10 Inheritance cycle through property inheritsFrom"},
         }) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusalOfUpdate(c.target, c.given), c.refusal);
    }
    // Creating a class is held to the same rule as updating one: the flag arrives with an empty
    // parent list.
    EXPECT_EQ(refusalOfCreate(top, classid::NodeClass,
                              values({text(kName, "Eager"), objects(kInheritsFrom, {}),
                                      flag(kAutoPromote, true)})),
              kAutoPromoteRefusal);
    // A refused update leaves the class as it was.
    EXPECT_EQ(shown(encode(derived, {kAutoPromote}), kAutoPromote), "true");
}

TEST(NodeClassRegexRule, IsNamedByTypeAndExpressionAndBoundsTheExpression) {
    NodeId top = openSchemaWorld();
    NodeId apache = makeClass(top, "Apache");
    // The sibling name is the number of the type, a colon and the expression: type 3 with ^Apache
    // gives 3:^Apache.
    NodeId header =
        create(apache, classid::NodeClassRegexRule, values({rule(3), text(kRegex, "^Apache")}));
    EXPECT_EQ(shown(encode(header, {kSiblingName}), kSiblingName), "3:^Apache");
    // With nothing given the name reads "3:", so the type starts at 3 and the expression at the
    // empty text.
    NodeId plain = create(apache, classid::NodeClassRegexRule, values({}));
    EXPECT_EQ(shown(encode(plain, {kSiblingName}), kSiblingName), "3:");
    struct Case {
        const char* label;
        tql::property_vector given;
        const char* refusal;
    };
    // Row one repeats the name of `header` and collides with it. Row three keeps the expression
    // but has type 10, so its name is 10:^Apache and it is accepted beside 3:^Apache.
    for (const Case& c : {
             Case{"the same type and expression", values({rule(3), text(kRegex, "^Apache")}),
                  "4 EXISTS{"},
             Case{"a bound above 255", values({rule(0), text(kRegex, "a{256}")}),
                  "10 Property regex: Regular expression too complex"},
             Case{"another type", values({rule(10), text(kRegex, "^Apache")}), "none"},
         }) {
        SCOPED_TRACE(c.label);
        std::string refusal = refusalOfCreate(apache, classid::NodeClassRegexRule, c.given);
        // Only as many characters as the expected text has are compared, because the EXISTS
        // refusal goes on with details that the row leaves out.
        EXPECT_EQ(refusal.substr(0, std::string(c.refusal).size()), c.refusal);
    }
}

TEST(NodeClassNodeConfig, IsTheSingleRootOfItsClass) {
    NodeId top = openSchemaWorld();
    NodeId unix = makeClass(top, "Unix");
    NodeId config = create(unix, classid::NodeClassNodeConfig, values({}));
    tql::property_map names = encode(config, {kSiblingName});
    // The name is an empty text, not "(null)": the configuration has a sibling name, unlike the
    // conflict in the next test.
    EXPECT_EQ(shown(names, kSiblingName), "");
    // The refusal quotes the id of the object already there, so the whole text can be compared and
    // proves that the first configuration is the one found.
    EXPECT_EQ(refusalOfCreate(unix, classid::NodeClassNodeConfig, values({})),
              "4 EXISTS{" + idText(config) + "} One object of same class already exists");
}

TEST(NodeClassConflict, ListsAsAConflictWithoutSiblingName) {
    CheckParents parents = openCheckParents();
    // Property 3582 is given as an empty list of references; the object and the node come from
    // openCheckParents, which supplies them together with the domain.
    NodeId conflict = create(
        parents.domain, classid::NodeClassConflict,
        values({object(kObject, parents.check), object(kNode, parents.node), objects(3582, {})}));
    tql::property_map all = encodeAll(conflict);
    EXPECT_EQ(shown(all, kSiblingName), "(null)");
    EXPECT_EQ(shown(all, kTreeLabel), "NodeClass conflict");
    EXPECT_EQ(shown(all, kLongLabel), "NodeClass conflict");
    // The same object and node a second time are refused although the conflict has no sibling name
    // to collide on, so uniqueness here does not rest on that name.
    EXPECT_EQ(refusalOfCreate(parents.domain, classid::NodeClassConflict,
                              values({object(kObject, parents.check), object(kNode, parents.node),
                                      objects(3582, {})}))
                  .substr(0, 9),
              "4 EXISTS{");
}

}  // namespace
}  // namespace schematest
