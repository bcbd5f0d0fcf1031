// Class schemas: the registry's refusals, the order of the property table
// and its lookups, specialisation per subtype, the children and groups, the
// primary-key and mutual-restriction check over stored siblings, and the
// origin.
#include "server/database/dbcache/nodetype_schema.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/pflag.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::kAllSubtypes;
using dbcache::NodetypeSchema;
using dbcache::pflag::primaryKey;

// The property table sorts by number, so these values shape the expected results: kAgentId must
// lie between kName and kComment for the table-order test, and kWarnIfAbove must come after kName
// to get index 1 in the failed-lookup message near the end.
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kIssueAdd = 300;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;

// A class schema whose subtype the test sets.
class Schema : public NodetypeSchema {
  public:
    using NodetypeSchema::NodetypeSchema;
    // The values are ignored, so a test can choose the subtype directly instead of storing a
    // property that determines it. Constraints sets it before calling checkConstraints.
    int32_t getSubtype(const dbcache::ValueVector&) override { return subtype; }
    int32_t subtype = 0;
};

// Differs from Schema in two ways the tests rely on: it registers without a primary key property,
// and checkConstraints does not apply its pairwise rules.
class Singleton : public dbcache::SingletonSchema {
  public:
    using SingletonSchema::SingletonSchema;
};

// Flags of 0 leave the property out of the primary key; pass primaryKey to make it a key part. The
// caller gets sole ownership and hands it on to addProperty.
std::unique_ptr<dbcache::PropertySchema> text(uint32_t number, uint32_t flags = 0) {
    return std::make_unique<TextProperty>(number, flags);
}
std::unique_ptr<dbcache::PropertySchema> number(uint32_t number, uint32_t flags = 0) {
    return std::make_unique<UnsignedProperty>(number, flags);
}

using Keys = std::vector<std::pair<uint32_t, int32_t>>;
// The five grid properties every class starts with.
const std::set<uint32_t> kGridProperties = {3800, 3801, 3802, 3804, 3805};

// The entries a test registered, the grid properties left out.
Keys keys(const NodetypeSchema& s) {
    // Table order is kept, so a comparison with the result checks the sorting as well as the
    // contents.
    Keys out;
    for (const dbcache::PropertyEntry& e : s.properties())
        if (kGridProperties.count(e.number) == 0) out.push_back({e.number, e.subtype});
    return out;
}

// EXPECT_DEATH matches a regular expression, while the refusal texts are plain. Without the
// backslashes the dot in "Object 1.5" would match any character, and parentheses or brackets would
// act as groups and sets.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string(".^$*+?()[]{}|\\").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// Registered schemas outlive the test that registers them, so the registry is emptied on both
// sides. Otherwise a second test using nodetype 17 would meet the duplicate refusal. The
// reparentable classes are also expected to be empty when a test starts.
struct Registry : ::testing::Test {
    void SetUp() override { dbcache::clearClassSchemas(); }
    void TearDown() override { dbcache::clearClassSchemas(); }
};

// --- refusals ---------------------------------------------------------------

struct Refusal {
    // One way to end the process. The text is the message after "Assertion failed: ", written
    // unescaped; the label becomes part of the test name, so it must be unique and hold only
    // letters, digits and underscores.
    const char* label;
    std::function<void()> act;
    std::string text;
};

// Registers the smallest plain schema that is accepted, with a single key property. A refusal is
// then due to the nodetype and not to a missing key.
void registerKeyed(dbcache::node_type_t nodeType) {
    auto s = std::make_unique<Schema>(nodeType, classid::Check);
    s->addProperty(text(kName, primaryKey));
    dbcache::registerNodetype(std::move(s));
}

// Every act builds what it needs from nothing, because it runs in the child process of a death
// test and its registrations do not reach the parent.
const Refusal kRefusals[] = {
    {"NodetypeAbove88", [] { registerKeyed(89); }, "Nodetype out of range"},
    {"NegativeNodetype", [] { registerKeyed(-1); }, "Nodetype out of range"},
    {"SecondSchemaOfANodetype",
     [] {
         // The first call has to succeed; only the second finds nodetype 17 taken.
         registerKeyed(17);
         registerKeyed(17);
     },
     "Duplicate nodetype registration for 17"},
    {"ClassWithoutPrimaryKey",
     [] {
         // The missing key is noticed at registration, not when the property is added. Other tests
         // build schemas without a key and simply don't register them.
         auto s = std::make_unique<Schema>(7, classid::Node);
         s->addProperty(text(kName));
         dbcache::registerNodetype(std::move(s));
     },
     "No primary key declared for class Node"},
    {"PropertyTwiceForOneSubtype",
     [] {
         // Number and subtype together identify an entry. The same number with another subtype is
         // accepted, as the table-order test shows.
         Schema s(9, classid::Check);
         s.addProperty(text(kName), 3);
         s.addProperty(text(kName), 3);
     },
     "Property schema registered twice"},
    {"SpecializingTheSubtypeProperty",
     [] {
         // The third argument marks the property as one that determines the subtype. Splitting it
         // by subtype would be circular: finding its entry would take the subtype that its own
         // value supplies.
         Schema s(9, classid::Check);
         s.addProperty(number(513), kAllSubtypes, true);
         s.specializeProperty(513, 0, 3);
     },
     "Cannot specialize properties used to determine subtype"},
    {"SpecializationOfAMissingSubtype",
     [] {
         // Subtype 9 is to be left out of the range 0 to 6, but it isn't in it, so there is no
         // specialized entry to take away. The subtype passed must lie within the range.
         Schema s(9, classid::Check);
         s.addProperty(text(kName));
         s.addPropertySchemaSpecialization(kName, 9, 0, 6);
     },
     "Internal error in addPropertySchemaSpecialization"},
    {"SpecializingOverASpecificEntry",
     [] {
         // Expanding the general entry to subtypes 0 to 6 would give kName a second entry for
         // subtype 3, beside the one added by hand. The order check after specialization catches
         // that.
         Schema s(9, classid::Check);
         s.addProperty(text(kName), 3);
         s.addProperty(text(kName));
         s.specializeProperty(kName, 0, 6);
     },
     "Properties not sorted after specialization"},
    {"SpecializingOntoTheSameSubtype",
     [] {
         // The range 6 to 6 yields a single entry, which ends up beside the existing one for 6.
         // The two are equal, not descending, so this case shows that the order has to be strict.
         Schema s(9, classid::Check);
         s.addProperty(text(kName), 6);
         s.addProperty(text(kName));
         s.specializeProperty(kName, 6, 6);
     },
     "Properties not sorted after specialization"},
    {"ChildOfAMissingGroup",
     [] {
         // Group 0 exists, so the refusal concerns the ID asked for and not an empty group map.
         Schema s(7, classid::Node);
         s.addGroup(0, classid::CheckGroup);
         s.addGroupChildClass(classid::Check, 3, 9);
     },
     "No group with ID 3"},
    {"OriginWithoutParent",
     [] {
         // The handler gets no parent, and the origin is filled from the parent, so there is
         // nothing to start from. The id {1, 5} appears as 1.5 in the message.
         Schema s(9, classid::Check);
         FixtureHandler h(classid::Check, {1, 5});
         s.tqlOrigin({}, h);
     },
     "Object 1.5 has no parent in NodetypeSchema::tqlOrigin"},
    {"AccountingOfAClassWithoutIt",
     [] {
         Schema s(9, classid::Check);
         FixtureHandler h(classid::Check, {1, 5});
         dbcache::ValueVector values;
         dbcache::DeltaMap deltas{{kCountOK, 1}};
         std::string message;
         s.checkAccounting(h, values, deltas, message);
     },
     "Accounting not implemented for nodetype 9"},
};

// Registry is already a ::testing::Test, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class Refused : public Registry, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, EndsTheProcessWithItsAssertion) {
    // The act runs in a child process, which leaves the parent's registry as it was. The pattern
    // only has to occur somewhere in what the child writes to stderr.
    EXPECT_DEATH(GetParam().act(), "Assertion failed: " + escaped(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Schemas, Refused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, KeepsASchemaAtItsNodetypeAndAddsItsClassToItsKeySpace) {
    registerKeyed(17);
    // This schema has only a comment and no key. A plain Schema built the same way would be
    // refused with "No primary key declared".
    auto singleton = std::make_unique<Singleton>(18, classid::NodeClassNodeConfig);
    singleton->addProperty(text(kComment));
    dbcache::registerNodetype(std::move(singleton));

    ASSERT_NE(dbcache::nodetypeSchema(17), nullptr);
    EXPECT_EQ(dbcache::nodetypeSchema(17)->tqlClass(), classid::Check);
    EXPECT_EQ(dbcache::nodetypeSchema(17)->primaryKeyClasses(), std::set<uint32_t>{classid::Check});
    EXPECT_EQ(dbcache::nodetypeSchema(18)->tqlClass(), classid::NodeClassNodeConfig);
    // A lookup is milder than a registration: 89 and -1 end the process when registered, but here
    // they give null, just like the free nodetype 16.
    EXPECT_EQ(dbcache::nodetypeSchema(16), nullptr);
    EXPECT_EQ(dbcache::nodetypeSchema(89), nullptr);
    EXPECT_EQ(dbcache::nodetypeSchema(-1), nullptr);
}

// --- the property table -----------------------------------------------------

TEST_F(Registry, TheTableRunsByNumberThenSubtypeWithEverySubtypeLast) {
    // The properties are added out of order on purpose. kAllSubtypes is -1, so a plain signed
    // comparison would put the general kAgentId entry before 0 and 2; the table must hold it after
    // them.
    Schema s(9, classid::Check);
    s.addProperty(text(kComment));
    s.addProperty(text(kName), kAllSubtypes);
    s.addProperty(number(kAgentId), 2);
    s.addProperty(number(kAgentId), kAllSubtypes);
    s.addProperty(number(kAgentId), 0);
    EXPECT_EQ(keys(s),
              (Keys{{kName, -1}, {kAgentId, 0}, {kAgentId, 2}, {kAgentId, -1}, {kComment, -1}}));
}

// The index counts entries in the table that the test below builds, so changing that setup shifts
// these numbers. When the index is -1, text holds the expected message; otherwise it stays empty.
struct Lookup {
    const char* label;
    uint32_t number;
    int32_t subtype;
    long index;  // -1: refused
    std::string text;
};

class FindProperty : public Registry, public ::testing::WithParamInterface<Lookup> {};

TEST_P(FindProperty, FindsTheSubtypesEntryOrTheOneForEverySubtype) {
    Schema s(9, classid::Check);
    s.addProperty(text(kName));                                         // 0
    s.addProperty(number(kAgentId), 2);                                 // 1
    s.addProperty(number(kAgentId));                                    // 2
    // kComment gets specific entries only, with no general one to fall back on. Subtype t lands at
    // index 3 + t, so subtype 6 is found at 9 and subtype 7 is unknown.
    for (int32_t t = 0; t <= 6; ++t) s.addProperty(text(kComment), t);  // 3 to 9
    const Lookup& c = GetParam();
    if (c.index >= 0) {
        EXPECT_EQ(s.findProperty(c.number, c.subtype), size_t(c.index));
        return;
    }
    // An unknown property is reported by an exception with code 7, not by the assertion that ends
    // the process for a bad registration.
    try {
        s.findProperty(c.number, c.subtype);
        ADD_FAILURE() << "found";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 7);
        EXPECT_EQ(e.message(), c.text);
    }
}

// Subtypes 7 and -2 probe both sides of kComment's range 0 to 6. -2 is negative like kAllSubtypes
// but must not be taken for it, and asking for -1 itself must not settle for a specific entry.
const Lookup kLookups[] = {
    {"EverySubtypeEntryForAnySubtype", kName, 5, 0, ""},
    {"EverySubtypeEntryForItself", kName, -1, 0, ""},
    {"SpecificEntryBeforeTheGeneralOne", kAgentId, 2, 1, ""},
    {"GeneralEntryForAnotherSubtype", kAgentId, 3, 2, ""},
    {"SpecificEntry", kComment, 6, 9, ""},
    {"SubtypeBeyondTheSpecificOnes", kComment, 7, -1, "Unknown property \"comment\""},
    {"SubtypeBelowTheSpecificOnes", kComment, -2, -1, "Unknown property \"comment\""},
    {"EverySubtypeOfASpecificOnlyProperty", kComment, -1, -1, "Unknown property \"comment\""},
    {"NumberNotInTheTable", kTag, 0, -1, "Unknown property \"tag\""},
    {"NumberWithoutName", 9999, 0, -1, "Unknown property \"<unknown property: 9999>\""},
};

INSTANTIATE_TEST_SUITE_P(Schemas, FindProperty, ::testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, ASpecialSchemaForOneSubtypeTakesItsPlaceAmongTheSpecializedEntries) {
    Schema s(9, classid::Check);
    s.addProperty(text(kName));
    auto shared = text(kComment);
    // addProperty takes the ownership, so the bare pointer is kept to recognise the schema object
    // later.
    dbcache::PropertySchema* old = shared.get();
    s.addProperty(std::move(shared));
    s.addProperty(text(kTag));

    // The general entry is replaced by one for every subtype from 0 to 6 except 4. The gap is what
    // allows a schema of its own to be added for 4 without being refused as a second registration.
    s.addPropertySchemaSpecialization(kComment, 4, 0, 6);
    EXPECT_EQ(keys(s), (Keys{{kName, -1},
                             {kComment, 0},
                             {kComment, 1},
                             {kComment, 2},
                             {kComment, 3},
                             {kComment, 5},
                             {kComment, 6},
                             {kTag, -1}}));
    for (const dbcache::PropertyEntry& e : s.properties())
        if (e.number == kComment) {
            // The six entries point at the one original object instead of copies, so a change to
            // that schema would show for all these subtypes.
            EXPECT_EQ(e.schema, old);
            EXPECT_FALSE(e.determinesSubtype);
        }
    auto special = text(kComment);
    dbcache::PropertySchema* own = special.get();
    s.addProperty(std::move(special), 4);
    EXPECT_EQ(s.properties()[s.findProperty(kComment, 4)].schema, own);
    // kName is at 0 and the entries for subtypes 0 to 4 are at 1 to 5, which puts subtype 5 at 6.
    // The new entry for 4 went into its sorted place and not to the end.
    EXPECT_EQ(s.findProperty(kComment, 5), 6u);

    // Again for another subtype: only that subtype's entry goes.
    s.addPropertySchemaSpecialization(kComment, 5, 0, 6);
    // No general entry is left to expand, so the range 0 to 6 adds nothing this time. That keeps
    // the special schema for 4 and avoids the duplicates that the order check would refuse.
    EXPECT_EQ(keys(s), (Keys{{kName, -1},
                             {kComment, 0},
                             {kComment, 1},
                             {kComment, 2},
                             {kComment, 3},
                             {kComment, 4},
                             {kComment, 6},
                             {kTag, -1}}));
}

TEST_F(Registry, SpecializingAPropertyWithoutAGeneralEntryChangesNothing) {
    Schema s(9, classid::Check);
    s.addProperty(text(kComment), 2);
    // kComment has an entry for subtype 2 only and kTag has none at all. Without a general entry
    // to expand both calls return quietly, whereas a general entry beside the specific one would
    // end in the order assertion.
    s.specializeProperty(kComment, 0, 6);
    s.specializeProperty(kTag, 0, 6);
    EXPECT_EQ(keys(s), (Keys{{kComment, 2}}));
}

TEST_F(Registry, CountPropertiesAreListedAndAParentIdMakesTheClassReparentable) {
    Schema s(7, classid::Node);
    s.addProperty(std::make_unique<CountProperty>(107, 0));
    s.addProperty(text(kName, primaryKey));
    s.addProperty(std::make_unique<CountProperty>(kCountOK, 0));
    EXPECT_EQ(s.countProperties(), (std::vector<uint32_t>{107, kCountOK}));
    EXPECT_TRUE(dbcache::reparentableClasses().empty());
    // The set of reparentable classes is shared by the process and filled as soon as the property
    // is added; this schema is not registered at any point.
    s.addProperty(std::make_unique<ReferenceProperty>(kParentId, 0, std::set<uint32_t>{}));
    EXPECT_EQ(dbcache::reparentableClasses(), std::set<uint32_t>{classid::Node});
}

TEST_F(Registry, ChildrenAndGroupsFillTheMapsTheHandlersRead) {
    Schema s(7, classid::Node);
    // A direct child is both listed and allowed. The child of the group added below is allowed for
    // the class too, but listed only in the group's record.
    s.addChildClass(classid::CheckGroup, kCheckGroupType);
    s.addGroup(1, classid::CheckGroup);
    s.addGroupChildClass(classid::Check, 1, kCheckType);
    EXPECT_EQ(s.childMap(),
              (std::map<uint32_t, node_type_t>{{classid::CheckGroup, kCheckGroupType}}));
    EXPECT_EQ(s.listedChildren(), std::set<node_type_t>{kCheckGroupType});
    EXPECT_EQ(s.allowedChildren(), (std::set<node_type_t>{kCheckGroupType, kCheckType}));
    ASSERT_EQ(s.groups().count(1), 1u);
    const dbcache::GroupRecord& g = s.groups().at(1);
    EXPECT_EQ(g.tqlClass, classid::CheckGroup);
    EXPECT_EQ(g.childMap, (std::map<uint32_t, node_type_t>{{classid::Check, kCheckType}}));
    EXPECT_EQ(g.listed, std::set<node_type_t>{kCheckType});
    // Maps a nodetype back to the ID of its group. kCheckGroupType is missing because it is a
    // direct child and belongs to no group.
    EXPECT_EQ(s.groupOfNodetype(), (std::map<node_type_t, int32_t>{{kCheckType, 1}}));
}

// --- constraints ------------------------------------------------------------

struct Sibling {
    // Without a name the record is stored with no name property, so its key is incomplete and
    // cannot equal a new object's key.
    std::optional<std::string> name;
    uint32_t key;
};

// The cases fill this by position and may stop early, leaving the defaults: no alert or warn,
// subtype 0, a parent, accepted. Alert comes before warn, so a trailing "7, 5" means alert 7 and
// warn 5.
struct ConstraintCase {
    const char* label;
    std::optional<std::string> name;  // the new object's key values
    uint32_t key;
    std::vector<Sibling> siblings;
    std::optional<uint32_t> alert = {};  // must be above warn when both are set
    std::optional<uint32_t> warn = {};
    int32_t subtype = 0;
    bool withParent = true;
    bool selfListed = false;
    int code = 0;        // 0: accepted
    // A zero-based index into siblings. It is read only when code is 4.
    int duplicate = -1;  // the sibling a code 4 names
    std::string text = {};
};

// In DuplicateAmongSeveral the first sibling differs in name and the second in key; only the third
// matches both, hence index 2. The search must go on past partial matches, and a clash needs all
// key parts equal.
const ConstraintCase kConstraints[] = {
    {"DuplicateKeyIsRefused", "cpu", 1, {{"cpu", 1}}, {}, {}, 0, true, false, 4, 0},
    {"DuplicateAmongSeveral",
     "cpu",
     1,
     {{"disk", 1}, {"cpu", 2}, {"cpu", 1}},
     {},
     {},
     0,
     true,
     false,
     4,
     2},
    {"OneKeyDiffers", "cpu", 1, {{"cpu", 2}, {"disk", 1}}},
    {"SiblingWithoutStoredKeyNeverCounts", "cpu", 1, {{std::nullopt, 1}}},
    {"ObjectItselfIsNoSibling", "cpu", 1, {}, {}, {}, 0, true, true},
    // A key part without a value cannot clash, but the pair rules still hold.
    {"MissingKeySkipsOnlyTheKey", std::nullopt, 1, {{"cpu", 1}}, 7, 5},
    {"MissingKeyStillRefusesARestriction",
     std::nullopt,
     1,
     {{"cpu", 1}},
     1,
     5,
     0,
     true,
     false,
     10,
     -1,
     "Alert must be above warning"},
    {"NoParentSkipsKeyAndRestrictions", "cpu", 1, {}, 1, 5, 0, false},
    {"KeyOfTheSubtypeMissingStillRefusesARestriction",
     "cpu",
     1,
     {{"cpu", 1}},
     1,
     5,
     1,
     true,
     false,
     10,
     -1,
     "Alert must be above warning"},
    {"RestrictionRefused",
     "cpu",
     1,
     {{"disk", 1}},
     1,
     5,
     0,
     true,
     false,
     10,
     -1,
     "Alert must be above warning"},
    {"RestrictionAcceptsANull", "cpu", 1, {}, std::nullopt, 5},
    {"RestrictionAccepted", "cpu", 1, {}, 7, 5},
    {"KeyIsCheckedBeforeRestrictions", "cpu", 1, {{"cpu", 1}}, 1, 5, 0, true, false, 4, 0},
};

class Constraints : public Registry, public ::testing::WithParamInterface<ConstraintCase> {
  protected:
    void SetUp() override {
        // This override replaces the base one, so the registry has to be cleared by hand before
        // the new schema goes in.
        Registry::SetUp();
        openFixtureDatabase();
        auto s = std::make_unique<Schema>(kCheckType, classid::Check);
        s->addProperty(text(kName, primaryKey));
        s->addProperty(number(kIssueAdd, primaryKey));
        // A third key part that exists for subtype 1 only. values() doesn't set it, so with
        // subtype 1 the key is incomplete: the stored {"cpu", 1} no longer clashes, and the case
        // goes on to the pairwise rule.
        s->addProperty(number(kAgentId, primaryKey), 1);
        s->addProperty(number(kWarnIfAbove));
        s->addProperty(number(kAlertIfAbove));
        // The numbers fix which value arrives as a and which as b: alert first, then warn. The
        // rule returns true to accept. Alert 7 with warn 5 passes, 1 with 5 is refused, and equal
        // values would be refused as well because the comparison must be above 0.
        s->addPairwiseRule({kAlertIfAbove, kWarnIfAbove, kAllSubtypes,
                            [](const mdb::Property* a, const mdb::Property* b,
                               const dbcache::PropertySchema& schema) {
                                return a == nullptr || b == nullptr || schema.compare(*a, *b) > 0;
                            },
                            "Alert must be above warning"});
        // Taken before the move, since the registry owns the schema from then on. The pointer is
        // good until TearDown clears the registry.
        schema = s.get();
        dbcache::registerNodetype(std::move(s));
    }

    // A slot per entry, the given values set.
    dbcache::ValueVector values(const ConstraintCase& c) {
        // Slots run parallel to the table, grid properties included, so a value belongs at the
        // index that findProperty gives for the case's subtype. Slots left alone hold a null
        // value, which stands for a property without a value.
        dbcache::ValueVector v(schema->properties().size());
        auto set = [&](uint32_t number, std::unique_ptr<mdb::Property> p) {
            v[schema->findProperty(number, c.subtype)].value = std::move(p);
        };
        if (c.name) set(kName, std::make_unique<mdb::PropertyString>(kName, *c.name));
        set(kIssueAdd,
            std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(kIssueAdd, c.key));
        if (c.alert)
            set(kAlertIfAbove, std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(
                                   kAlertIfAbove, *c.alert));
        if (c.warn)
            set(kWarnIfAbove,
                std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(kWarnIfAbove, *c.warn));
        return v;
    }

    Schema* schema = nullptr;
};

TEST_P(Constraints, KeyAmongStoredSiblingsThenRestrictions) {
    const ConstraintCase& c = GetParam();
    // Must agree with the subtype that values() uses, or the schema would look for values in other
    // slots than those filled.
    schema->subtype = c.subtype;
    FixtureHandler parent(classid::Node, freshId());
    FixtureHandler self(classid::Check, freshId());
    // The two directions are linked separately. Normally the new object knows its parent but isn't
    // among the children yet; selfListed adds it there, and the check must then skip it instead of
    // reporting a clash with itself.
    if (c.withParent) self.setParent(&parent);
    if (c.selfListed) parent.addChild(&self);
    // The parent is given bare pointers, so the handlers live on the heap, where they stay put
    // while this vector grows.
    std::vector<std::unique_ptr<FixtureHandler>> siblings;
    for (const Sibling& s : c.siblings) {
        NodeId id = freshId();
        // The sibling's key values exist only in this stored record. Its handler carries just the
        // reference to it, so the check has to read them from storage.
        Record r(id, {1, 1}, kCheckType);
        if (s.name) r.text(kName, *s.name);
        r.unsignedValue(kIssueAdd, s.key);
        siblings.push_back(std::make_unique<FixtureHandler>(classid::Check, id));
        siblings.back()->setStorageRef(r.store());
        parent.addChild(siblings.back().get());
    }
    // A sibling of another class is never compared.
    FixtureHandler other(classid::CheckGroup, freshId());
    parent.addChild(&other);

    dbcache::ValueVector v = values(c);
    // The counter is shared by the process and keeps growing over the cases, so only the
    // difference is compared.
    uint64_t timed = dbcache::primaryKeyTime().count;
    // The key is compared, and timed, only with a parent and a value for all key parts. A missing
    // name rules that out, and so does subtype 1, whose kAgentId part has no value.
    bool keyChecked = c.withParent && c.name && c.subtype == 0;
    if (c.code == 0) {
        EXPECT_NO_THROW(schema->checkConstraints(self, v));
    } else if (c.code == 4) {
        try {
            schema->checkConstraints(self, v);
            ADD_FAILURE() << "accepted";
        } catch (const errors::tql_exists& e) {
            // The exception must name the sibling that holds the key, not the new object.
            tql::id_t existing = siblings[size_t(c.duplicate)]->id();
            EXPECT_EQ(e.code(), 4);
            EXPECT_EQ(e.message(), "EXISTS{" + tql::id_t::toString(existing) +
                                       "} Duplicate value given for primary key");
            EXPECT_EQ(e.existing(), existing);
        }
    } else {
        try {
            schema->checkConstraints(self, v);
            ADD_FAILURE() << "accepted";
        } catch (const errors::tql& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.message(), c.text);
        }
    }
    // Also reached after a refusal, so a key check that ends in an exception must still have been
    // counted.
    EXPECT_EQ(dbcache::primaryKeyTime().count, timed + (keyChecked ? 1 : 0));
    // Any references the check takes on the parent and the siblings must be given back, on the
    // throwing paths too. One left behind would show as 2.
    EXPECT_EQ(parent.refCount(), 1u);
    for (const auto& s : siblings) EXPECT_EQ(s->refCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Schemas, Constraints, ::testing::ValuesIn(kConstraints),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, ARestrictionOnAPropertyTheClassLacksIsRefusedWithBothIndexes) {
    auto s = std::make_unique<Schema>(kCheckType, classid::Check);
    s->addProperty(text(kName, primaryKey));
    s->addProperty(number(kWarnIfAbove));
    // The rule is accepted although the class has no kAgentId; the gap surfaces only when
    // constraints are checked. The predicate returns true, so the refusal can come only from the
    // lookup. kName is at index 0 and kWarnIfAbove at 1, which gives idx1 1, and idx2 is -1 for
    // the one not found.
    s->addPairwiseRule({kWarnIfAbove, kAgentId, kAllSubtypes,
                        [](const mdb::Property*, const mdb::Property*,
                           const dbcache::PropertySchema&) { return true; },
                        "never"});
    Schema* schema = s.get();
    dbcache::registerNodetype(std::move(s));
    FixtureHandler parent(classid::Node, {1, 7});
    FixtureHandler self(classid::Check, {1, 8});
    // Without a parent the restrictions would be skipped and the lookup would not be reached.
    self.setParent(&parent);
    dbcache::ValueVector v(schema->properties().size());
    v[schema->findProperty(kName, kAllSubtypes)].value =
        std::make_unique<mdb::PropertyString>(kName, "cpu");
    try {
        schema->checkConstraints(self, v);
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 10);
        EXPECT_EQ(e.message(),
                  "Object 1.8 couldn't lookup mutual restrictions on properties: warnIfAbove and "
                  "agentId where restriction subtype is -1 idx1 1 idx2 -1");
    }
}

TEST_F(Registry, ASingletonClassIsNeverCheckedAgainstItsRestrictions) {
    Singleton s(kNodeClassNodeType, classid::NodeClassNodeConfig);
    s.addProperty(number(kWarnIfAbove));
    // The predicate refuses everything, so acceptance proves it wasn't consulted. The parent and
    // the value are set to rule out the other reasons for passing, a missing parent or a null.
    s.addPairwiseRule({kWarnIfAbove, kWarnIfAbove, kAllSubtypes,
                       [](const mdb::Property*, const mdb::Property*,
                          const dbcache::PropertySchema&) { return false; },
                       "never"});
    FixtureHandler parent(classid::NodeClass, {1, 7});
    FixtureHandler self(classid::NodeClassNodeConfig, {1, 8});
    self.setParent(&parent);
    dbcache::ValueVector v(s.properties().size());
    v[s.findProperty(kWarnIfAbove, kAllSubtypes)].value =
        std::make_unique<mdb::PropertySomething32<unsigned int, 1>>(kWarnIfAbove, 1);
    EXPECT_NO_THROW(s.checkConstraints(self, v));
}

// --- origin -----------------------------------------------------------------

struct OriginCase {
    const char* label;
    int32_t classCode;
    int32_t parentCode;
    int32_t expected;
};

class Origin : public Registry, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(Origin, TheParentFillsItAndTheClassCodeReplacesItsCode) {
    const OriginCase& c = GetParam();
    Schema s(kCheckType, classid::Check, c.classCode);
    FixtureHandler parent(classid::Node, {1, 7});
    parent.setOrigin({tql::id_t{1, 1}, tql::id_t{1, 2}, c.parentCode});
    FixtureHandler self(classid::Check, {1, 8});
    self.setParent(&parent);
    // The origin passed in is filled with values that must not survive: 9.9, an empty user and
    // code 5 all give way to the parent's ids and to the expected code.
    tql::origin_t o = s.tqlOrigin({tql::id_t{9, 9}, {}, 5}, self);
    EXPECT_EQ(o.domain_id, (tql::id_t{1, 1}));
    EXPECT_EQ(o.user_id, (tql::id_t{1, 2}));
    EXPECT_EQ(o.type, c.expected);
    EXPECT_EQ(parent.refCount(), 1u);
}

// The parent's code is 24 in both cases. A class code of 37 leaves it in place, while 12 replaces
// it.
const OriginCase kOrigins[] = {
    {"KeepsTheParentsCode", 37, 24, 24},
    {"ClassCodeReplacesIt", 12, 24, 12},
};

INSTANTIATE_TEST_SUITE_P(Schemas, Origin, ::testing::ValuesIn(kOrigins),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, ADataTypeIsAskedOnlyOfClassesThatHaveOne) {
    Schema s(kCheckType, classid::Check);
    FixtureHandler h(classid::Check, {1, 8});
    try {
        // The base method throws instead of asserting, unlike checkAccounting, which ends the
        // process for a class without accounting.
        s.tsdbGetDataType(h, 2600);
        ADD_FAILURE() << "answered";
    } catch (const errors::tql& e) {
        // The request fails alone, naming the class it asked of.
        EXPECT_EQ(e.code(), 14);
        EXPECT_EQ(e.message(),
                  "tsdbGetDataType called on object which does not implement tsdbGetDataType "
                  "(Check)");
    }
}

}  // namespace
}  // namespace dbtest
