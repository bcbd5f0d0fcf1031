// Creating, encoding, updating, moving and deleting stored objects, with
// the counts their ancestors keep and the series they hold, over the
// object-model fixture classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "server/database/dbcache/group_handler.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/mark_index.h"
#include "server/database/dbcache/metrics.h"
#include "server/database/dbcache/moved_nodes.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/object_handler.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/server_kinds.h"
#include "server/database/dbcache/template_handler.h"
#include "server/database/dbcache/transaction_lists.h"
#include "server/database/dbcache/tree_depth.h"
#include "server/database/mdb/index.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/object_model_fixture.h"

namespace objtest {
namespace {

using dbcache::ObjectHandler;
using tqlengine::TqlObjectHandlerRef;

// The counter runs on through all tests of the process, so no two calls give the same version.
// None of them equals the {1, 1} the tests use as a stale version or the {5, 5} they use as a copy
// version.
tql::version_t nextVersion() {
    static int64_t n = 0;
    return {9, ++n};
}

tql::property_ptr text(uint32_t id, std::string value) {
    return tql::property_string_t::create(id, std::move(value));
}
// Builds a property value. The overload further down, which takes a handler reference, returns the
// object behind it instead.
tql::property_ptr object(uint32_t id, NodeId target) {
    tql::object_ref_t ref;
    ref.id = mdb::toId(target);
    return tql::property_object_t::create(id, ref);
}
// The property keeps its reference type and has the null flag set, so it reads as a parent or
// source being cleared and not as a type mismatch.
tql::property_ptr nullObject(uint32_t id) {
    auto p = tql::property_object_t::create(id, {});
    p->is_null = true;
    return tql::property_ptr(std::move(p));
}
tql::property_ptr number(uint32_t id, uint32_t value) {
    return tql::property_uint_t::create(id, value);
}
tql::property_ptr version(uint32_t id, tql::version_t v) {
    return tql::property_version_t::create(id, v);
}

// Lets a test write the list in place. The order is kept, and the update's main pass follows it.
tql::property_vector values(std::initializer_list<tql::property_ptr> list) {
    return tql::property_vector(list);
}

TqlObjectHandlerRef handlerOf(NodeId id) { return dbtest::resolver().getHandler(id); }
// The handler must belong to a stored object, because the result of the cast is not checked. The
// reference is good only while something holds the handler: a temporary from handlerOf() lasts to
// the end of the full expression, so anything longer needs a named reference.
ObjectHandler& object(const TqlObjectHandlerRef& h) { return *dbcache::asObjectHandler(h.get()); }

// Goes through the parent's handler, as a request does, so the child rules, the first update and
// the counts all take part. A refusal comes out as an exception, and the id is then never
// returned.
NodeId create(NodeId parent, uint32_t tqlClass, tql::property_vector given, int32_t flags = 0) {
    NodeId id = dbtest::freshId();
    TqlObjectHandlerRef p = handlerOf(parent);
    p->tqlCreate(mdb::toId(id), tqlClass, nextVersion(), given, flags);
    return id;
}

// Passes the handler's own current version, so this helper cannot produce a stale update; tests of
// that case call tqlUpdate themselves. The result is 0 when every property was taken and 16 when
// some were skipped under flag 0x8.
int32_t update(NodeId id, tql::property_vector given, int32_t flags = 0) {
    TqlObjectHandlerRef h = handlerOf(id);
    h->setWatched(true);
    int32_t result = 0;
    try {
        result = h->tqlUpdate(h->tqlVersion(), nextVersion(), given, flags);
    } catch (...) {
        // The watch must come off on the failing path too, or the handler would stay watched after
        // the tests that expect a refusal.
        h->setWatched(false);
        throw;
    }
    h->setWatched(false);
    return result;
}

// Reads the stored record through the id index and not the handler's values, so a comparison
// before and after shows any change that reached the database.
std::vector<uint8_t> recordBytes(NodeId id) {
    mdb::ObjectBuffer b = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, id));
    return std::vector<uint8_t>(b.record(), b.record() + b.recordLength());
}

// Reads the stored count, not a cached one. A record without the property counts as 0, so a domain
// that never held a node needs no special case in the tests.
uint32_t countOf(NodeId id) {
    mdb::ObjectBuffer b = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, id));
    dbcache::StoredCount c(kNodes);
    try {
        c.load(b);
    } catch (const mdb::error_nullprop&) {
        return 0;
    }
    return c.value;
}

// An absent property gives "<null>", which keeps it apart from an empty text. Only the object's
// own record is read, so an inherited value does not show here.
std::string textOf(NodeId id, uint32_t number) {
    mdb::ObjectBuffer b = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, id));
    mdb::PropertyString t(number);
    try {
        t.load(b);
    } catch (const mdb::error_nullprop&) {
        return "<null>";
    }
    return t.value;
}

// An empty set of wanted properties with flags 2 still returns properties such as the name, while
// with flags 0 the tests name each property they want.
tql::property_map encode(NodeId id, std::set<uint32_t> wanted, int32_t flags = 0) {
    tql::select_node_t step;
    step.flags = flags;
    step.wanted_properties = std::move(wanted);
    tql::property_map map;
    handlerOf(id)->tqlEncode(step, map);
    return map;
}

// A domain below the world's domain holding one node with one check.
struct Tree {
    NodeId top;
    NodeId domain;
    NodeId node;
    NodeId check;
};

// Once this returns, t.domain and t.top each count one node, since the check adds nothing. The
// steps of the creations are still in steps(), so a test of the order clears them first.
Tree makeTree() {
    Tree t;
    t.top = openObjectWorld();
    t.domain = create(t.top, classid::Domain, values({text(kName, "d")}));
    t.node = create(t.domain, classid::Node, values({text(kName, "n")}));
    t.check = create(t.node, classid::Check, values({text(kName, "c")}));
    return t;
}

// The checks after each test catch a transaction or a list of commit work that a test left open,
// which would otherwise disturb the tests that follow.
class ObjectModel : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_FALSE(mdb::inTransaction());
        EXPECT_EQ(dbcache::pendingAfterCommit(), 0u);
        dbtest::serverPort().answerPuts("");
        // The deleted objects' subtrees go before the next test.
        while (dbtest::resolver().hasWork()) dbtest::resolver().doWork();
    }
};

// --- creation ---------------------------------------------------------------

TEST_F(ObjectModel, CreatesAllowedChildrenAndRefusesOthers) {
    Tree t = makeTree();
    EXPECT_EQ(object(handlerOf(t.node)).nodeType(), kNodeType);
    EXPECT_EQ(object(handlerOf(t.node)).parentId(), t.domain);
    EXPECT_EQ(textOf(t.node, kName), "n");
    // Taken after the lookups above, so the handlers they load are part of the number the refusal
    // is compared with.
    uint64_t live = dbcache::liveHandlerCount();
    try {
        // A domain takes domains, nodes and mount points, so a check is refused before anything is
        // stored.
        handlerOf(t.domain)->tqlCreate(mdb::toId(dbtest::freshId()), classid::Check, nextVersion(),
                                       values({text(kName, "x")}), 0);
        FAIL() << "created";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 5);
        EXPECT_EQ(e.text(), "Check not allowed as child of Domain");
    }
    // Nothing of the refused object stays; the cache may let go of the
    // ancestors the earlier creations' watches loaded.
    EXPECT_LE(dbcache::liveHandlerCount(), live);
}

// The class is allowed here, so the creation gets as far as its first update and fails there. The
// handler made for it has to go again, the failure is counted once, and the id index must not know
// the id.
TEST_F(ObjectModel, AFailedFirstUpdateLeavesNothing) {
    Tree t = makeTree();
    uint64_t live = dbcache::liveHandlerCount();
    uint64_t failed = dbcache::failedCreations().value;
    NodeId id = dbtest::freshId();
    // The name is not nullable and has no default.
    EXPECT_THROW(handlerOf(t.node)->tqlCreate(mdb::toId(id), classid::Check, nextVersion(),
                                              values({text(kComment, "x")}), 0),
                 errors::tql);
    EXPECT_EQ(dbcache::liveHandlerCount(), live);
    EXPECT_EQ(dbcache::failedCreations().value, failed + 1);
    EXPECT_THROW(mdb::uniqueLookup(dbcache::kIdIndex, id), mdb::error_nomatch);
}

TEST_F(ObjectModel, CreatingBelowAGroupUsesTheGroupsChildren) {
    openObjectWorld();
    // The fixture classes have no groups: a group's map comes from its record.
    NodeId top = openObjectWorld();
    dbcache::GroupRecord record;
    record.tqlClass = classid::CheckGroup;
    record.childMap[classid::Node] = kNodeType;
    // The group sits on the top domain's handler but has a child map of its own, which holds the
    // node class alone.
    dbcache::GroupHandler group(handlerOf(top), 0, record);
    NodeId id = dbtest::freshId();
    group.tqlCreate(mdb::toId(id), classid::Node, nextVersion(), values({text(kName, "g")}), 0);
    // The parent is the domain the group stands on, not the group.
    EXPECT_EQ(object(handlerOf(id)).parentId(), top);
    try {
        // The top domain itself would take a domain, so this refusal shows that the group's map
        // decides.
        group.tqlCreate(mdb::toId(dbtest::freshId()), classid::Domain, nextVersion(), {}, 0);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.text(), "Domain not allowed as child of CheckGroup");
    }
}

// --- encoding ---------------------------------------------------------------

struct OverrideCase {
    const char* label;
    bool inherits;
    bool ownComment;
    bool expected;
};

// Each case creates a source with the comment "s" and a check that may inherit from it and may
// have a comment of its own. Only both together give true; an own value without a source overrides
// nothing.
class AnyOverridden : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(AnyOverridden, IsOwnValueAndSource) {
    const OverrideCase& c = GetParam();
    Tree t = makeTree();
    NodeId source = create(t.node, classid::Check, values({text(kName, "s"), text(kComment, "s")}));
    tql::property_vector given = {text(kName, "i")};
    if (c.inherits) given.push_back(object(kInherits, source));
    if (c.ownComment) given.push_back(text(kComment, "own"));
    NodeId id = create(t.node, classid::Check, given);
    tql::property_map map = encode(id, {kAnyOverridden});
    ASSERT_EQ(map.size(), 1u);
    auto* flag = dynamic_cast<const tql::property_boolean_t*>(map.at(kAnyOverridden).get());
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(flag->value, c.expected);
    // Compared as a whole: the flag carries the computed modifier and no other.
    EXPECT_EQ(uint32_t(flag->modifiers), dbcache::pflag::computed);
}

INSTANTIATE_TEST_SUITE_P(Encode, AnyOverridden,
                         ::testing::Values(OverrideCase{"InheritingWithOwnValue", true, true, true},
                                           OverrideCase{"InheritingWithoutOwnValue", true, false,
                                                        false},
                                           OverrideCase{"NotInheriting", false, true, false}),
                         testnames::ByLabel());

// The node class has no kInherits property, so the entry is missing altogether, whether it is
// asked for by name or everything is selected. A check that merely has no source does get the
// entry, with the value false.
TEST_F(ObjectModel, AClassWithoutInheritsNeverCarriesAnyOverridden) {
    Tree t = makeTree();
    EXPECT_EQ(encode(t.node, {kAnyOverridden}).count(kAnyOverridden), 0u);
    tql::property_map all = encode(t.node, {}, 2);
    EXPECT_EQ(all.count(kAnyOverridden), 0u);
    EXPECT_EQ(all.count(kName), 1u);
}

TEST_F(ObjectModel, ATemplatesUnsetConstPropertyLosesTheConstFlag) {
    Tree t = makeTree();
    tql::property_vector preset;
    tql::appendStringProperty(preset, kPreset, "preset");
    // The preset names kPreset alone. Both properties are const in the class, so the difference
    // below comes from the template.
    dbcache::TemplateHandler h(*dbcache::nodetypeSchema(kCheckType), handlerOf(t.node), 0, preset);
    tql::select_node_t step;
    step.wanted_properties = {kPreset, kUnset};
    tql::property_map map;
    h.tqlEncode(step, map);
    ASSERT_EQ(map.count(kPreset), 1u);
    ASSERT_EQ(map.count(kUnset), 1u);
    EXPECT_NE(map.at(kPreset)->modifiers & int32_t(dbcache::pflag::const_), 0);
    EXPECT_EQ(map.at(kUnset)->modifiers & int32_t(dbcache::pflag::const_), 0);
}

// --- the update's order -----------------------------------------------------

TEST_F(ObjectModel, UpdateRunsItsStepsInOrderAndWritesLast) {
    Tree t = makeTree();
    // Drops the steps of the three creations in makeTree(), which went through the same hooks.
    steps().clear();
    update(t.check, values({text(kComment, "c2"), text(kSelector, "s")}));
    const std::vector<std::string> expected = {
        "contributions",     // the old counts
        "fromTql 1004",      // the subtype selector
        "afterUpdate 1004",  //
        "subtypeOf",         // the subtype
        "fromTql 524",       // the main pass, in the given order
        "fromTql 1004",      //
        "afterUpdate 524",   // every entry's check, in table order
        "afterUpdate 1004",  //
        "checkConstraints",  //
        "subtypeOf",         // inside the base's primary-key check
        "subtypeOf",         // the new subtype
        "checkAccounting",   // the class's own limits
        "contributions",     // the new counts
        "beforeStore+",      // the first step inside the transaction
        "afterStore+",       //
        "siblingName",       // the sibling index, after the commit
    };
    EXPECT_EQ(steps(), expected);
    EXPECT_EQ(textOf(t.check, kComment), "c2");
}

// --- failing updates leave record and counts as they were -------------------

struct FailCase {
    // A row of the table; the label becomes the test's name.
    const char* label;
    // Builds the update for the tree; the version is stale when set.
    std::function<tql::property_vector(const Tree&)> given;
    bool stale;
    int32_t code;
    // A text that ends in an open brace is compared as a prefix, because the rest of a MOVE_ERR
    // message contains the node's id, which is not known when the table is built.
    std::string text;
    // The object updated: 0 the node, 1 the check, 2 the domain.
    int target = 0;
};

// Each case attempts one update that must be refused and then compares the records of six objects
// byte by byte, along with the version and the parent the handler reports.
class FailingUpdate : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailingUpdate, ChangesNothing) {
    const FailCase& c = GetParam();
    Tree t = makeTree();
    // Caps the domain at 0 nodes. Moving t.node here brings a delta of 1, and 0 + 1 is above the
    // cap.
    NodeId capped =
        create(t.top, classid::Domain, values({text(kName, "capped"), number(kNodeLimit, 0)}));
    NodeId other = create(t.top, classid::Domain, values({text(kName, "other")}));
    // Every case runs with the guard set, but only one moves the node below this domain.
    forbiddenParent() = other;
    NodeId targets[] = {t.node, t.check, t.domain};
    NodeId id = targets[c.target];
    const NodeId watched[] = {t.top, t.domain, t.node, t.check, capped, other};
    std::vector<std::vector<uint8_t>> before;
    // The possible new parents are watched as well as the old ancestors, so a count that had moved
    // on one side alone would show.
    for (NodeId w : watched) before.push_back(recordBytes(w));
    TqlObjectHandlerRef h = handlerOf(id);
    const tql::version_t reported = h->tqlVersion();
    const NodeId parent = object(h).parentId();
    // This is a copy of the case's list, so replacing entries below does not change the table.
    tql::property_vector given = c.given(t);
    // The names 9999 and 9998 are placeholders. The table is built before these two domains exist,
    // so their ids are filled in here, by capped for the first and other for the second. The
    // replaced entry has the name kParentId, so the second loop passes over it.
    for (auto& v : given)
        if (v && v->name == 9999) v = object(kParentId, capped);
    for (auto& v : given)
        if (v && v->name == 9998) v = object(kParentId, other);
    h->setWatched(true);
    try {
        // {1, 1} never matches a version from nextVersion(), whose first number is 9.
        h->tqlUpdate(c.stale ? tql::version_t{1, 1} : reported, nextVersion(), given, 0);
        // ADD_FAILURE does not return as FAIL would, so the watch is still taken off and the
        // records are still compared.
        ADD_FAILURE() << "updated";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), c.code);
        if (c.text.ends_with("{"))
            EXPECT_TRUE(e.text().starts_with(c.text)) << e.text();
        else
            EXPECT_EQ(e.text(), c.text);
    }
    h->setWatched(false);
    EXPECT_FALSE(mdb::inTransaction());
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(recordBytes(watched[i]), before[i]) << i;
    // The same handler is asked again, so this covers its state in memory, whereas the loop above
    // covers the stored records.
    EXPECT_TRUE(tql::versionEqual(h->tqlVersion(), reported));
    EXPECT_EQ(object(h).parentId(), parent);
}

// For cases that do not depend on the tree: the list is built once with the table and copied on
// each call.
std::function<tql::property_vector(const Tree&)> given(tql::property_vector v) {
    return [v](const Tree&) { return v; };
}

// The target picks the object: the node by default, 1 the check, 2 the domain. UnknownProperty
// gives a valid comment ahead of the unknown number, so an update that stopped halfway would show
// in the record. OwnLimitBelowTheUsage caps the domain at 0 while it holds one node;
// NewParentRefusesTheCounts moves that node below a domain capped at 0.
INSTANTIATE_TEST_SUITE_P(
    Update, FailingUpdate,
    ::testing::Values(
        FailCase{"StaleVersion", given({text(kComment, "x")}), true, 3, errors::tql(3, "").text()},
        FailCase{"UnknownProperty", given({text(kComment, "x"), text(kNodeLimit, "x")}), false, 7,
                 "Attempted update of unknown property \"" + tql::propertyName(kNodeLimit) + "\""},
        FailCase{"InheritsNotAReference", given({text(kInherits, "x")}), false, 9,
                 "Type mismatch for property inherits", 1},
        FailCase{"NullParent", given({nullObject(kParentId)}), false, 10,
                 "Null given for parentId property"},
        FailCase{"UnknownParent", given({object(kParentId, {77, 77})}), false, 10,
                 "Illegal value given for parentId property"},
        FailCase{"ParentThatDisallowsTheClass",
                 [](const Tree& t) { return tql::property_vector{object(kParentId, t.top)}; },
                 false, 10, "Illegal value given for parentId property", 1},
        FailCase{"ParentInsideTheOwnSubtree",
                 [](const Tree& t) { return tql::property_vector{object(kParentId, t.domain)}; },
                 false, 10, "Illegal value given for parentId property", 2},
        FailCase{"OwnLimitBelowTheUsage", given({number(kNodeLimit, 0)}), false, 10,
                 "Trying to set limits below the current usage", 2},
        FailCase{"NewParentRefusesTheCounts", given({object(9999, {})}), false, 15,
                 "Node limit reached"},
        FailCase{"MoveLeavesInvalidValues", given({object(9998, {})}), false, 15, "MOVE_ERR{"},
        FailCase{"NullName", given({tql::property_ptr([] {
                     // The null flag has to be set after the value is created, hence the function
                     // called in place.
                     auto p = tql::property_string_t::create(kName, "");
                     p->is_null = true;
                     return p;
                 }())}),
                 false, 10, "Null given for property name"}),
    testnames::ByLabel());

// --- the depth of the tree ---------------------------------------------------

// A select from the root carries the tree only as deep as its readers
// take: no create or move puts an object past kMaxObjectLevel, with the
// request's own refusal and nothing written; a move that does not lower an
// object is let through, even in a tree stored deeper before.
TEST_F(ObjectModel, NoCreateOrMovePutsAnObjectPastTheDepthTheReadersCarry) {
    constexpr int kMax = dbcache::kMaxObjectLevel;
    Tree t = makeTree();
    // chain[i] lies at level i + 1; the top is a child of the root.
    std::vector<NodeId> chain{t.top};
    // Fills the chain until its last domain lies at level kMax, the deepest one allowed.
    while (static_cast<int>(chain.size()) < kMax)
        chain.push_back(create(chain.back(), classid::Domain,
                               values({text(kName, "c" + std::to_string(chain.size()))})));
    // Turns the outcome into a text, so that refusals and acceptances are compared alike. Only
    // errors::tql is caught; any other exception fails the test.
    auto refusal = [](auto&& run) {
        try {
            run();
        } catch (const errors::tql& e) {
            return std::to_string(e.code()) + " " + e.message();
        }
        return std::string("accepted");
    };
    const std::string tooDeep =
        "10 Object would lie deeper than " + std::to_string(kMax) + " levels below the root";
    const std::vector<uint8_t> deepest = recordBytes(chain.back());
    EXPECT_EQ(refusal([&] { create(chain.back(), classid::Domain, values({text(kName, "x")})); }),
              tooDeep);
    EXPECT_EQ(recordBytes(chain.back()), deepest);
    // No record names the deepest domain as its parent, so the refused child was not written.
    EXPECT_EQ(mdb::findNonUnique(dbcache::kParentIndex, chain.back()).onEntry(), false);

    // The domain, its node and its check: the check counts.
    EXPECT_EQ(refusal([&] { update(t.domain, values({object(kParentId, chain[kMax - 3])})); }),
              tooDeep);
    EXPECT_EQ(object(handlerOf(t.domain)).parentId(), t.top);
    // One level higher the same three objects end at kMax - 2, kMax - 1 and kMax, which just fits.
    EXPECT_EQ(update(t.domain, values({object(kParentId, chain[kMax - 4])})), 0);
    // Back to the top, so the branches stored below are the only ones left to look at.
    EXPECT_EQ(update(t.domain, values({object(kParentId, t.top)})), 0);

    // Stored deeper before the bound: a branch one and two levels past it,
    // which the start-up names by its top alone.
    const NodeId past = dbtest::freshId();
    // Written as a record, because a creation at this depth would be refused.
    dbtest::Record(past, chain.back(), kDomainType).text(kName, "past").store();
    const NodeId below = dbtest::freshId();
    dbtest::Record(below, past, kDomainType).text(kName, "below").store();
    // Past lies at kMax + 1 and below at kMax + 2, yet only past is named, since below is part of
    // its branch.
    EXPECT_EQ(dbcache::branchesTooDeep(10),
              (std::vector<std::pair<NodeId, int>>{{past, kMax + 1}}));
    // Up by one, still too deep, and then to where it fits.
    EXPECT_EQ(update(below, values({object(kParentId, chain.back())})), 0);
    // Both now lie at kMax + 1 next to each other, so each is the top of a branch of its own.
    EXPECT_EQ(dbcache::branchesTooDeep(10).size(), 2u);
    // This would take it from kMax + 1 back to kMax + 2. Being too deep already does not allow it
    // to go deeper.
    EXPECT_EQ(refusal([&] { update(below, values({object(kParentId, past)})); }), tooDeep);
    // The parent is at level kMax - 1, so past arrives at kMax and is within the bound again; the
    // next move does the same for below.
    EXPECT_EQ(update(past, values({object(kParentId, chain[kMax - 2])})), 0);
    EXPECT_EQ(update(below, values({object(kParentId, chain[kMax - 2])})), 0);
    EXPECT_TRUE(dbcache::branchesTooDeep(10).empty());
}

// --- updates ------------------------------------------------------------------

TEST_F(ObjectModel, AMoveLeavingInvalidValuesNamesThem) {
    Tree t = makeTree();
    NodeId other = create(t.top, classid::Domain, values({text(kName, "other")}));
    forbiddenParent() = other;
    try {
        update(t.node, values({object(kParentId, other)}));
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 15);
        EXPECT_EQ(e.text(),
                  "MOVE_ERR{" + mdb::toString(t.node) + ":" + tql::propertyName(kGuard) + "}");
    }
    EXPECT_EQ(countOf(t.domain), 1u);
    EXPECT_EQ(countOf(other), 0u);
    EXPECT_EQ(dbcache::movedNodes().count(t.node), 0u);
}

// The limit belongs to domains, so for a node it is an unknown property. With flag 0x8 it is
// skipped and reported as 16 instead of being refused with code 7, and the object still gets the
// new version.
TEST_F(ObjectModel, UnknownPropertiesUnderTheSkipFlagStillRewrite) {
    Tree t = makeTree();
    tql::version_t before = handlerOf(t.node)->tqlVersion();
    EXPECT_EQ(update(t.node, values({number(kNodeLimit, 4)}), 0x8), 16);
    EXPECT_FALSE(tql::versionEqual(handlerOf(t.node)->tqlVersion(), before));
    EXPECT_EQ(update(t.node, values({text(kComment, "k")}), 0x8), 0);
}

// The class has no check name property. On its own, the name goes to both kName and kAgentId;
// together with an agent id, it goes to kName and the given agent id stays. Nothing is stored
// under kCheckName.
TEST_F(ObjectModel, CheckNameNamesTheAgentCheckAndItsAgent) {
    Tree t = makeTree();
    NodeId id = create(t.node, classid::MultiCheck, values({text(kCheckName, "cpu")}));
    EXPECT_EQ(textOf(id, kName), "cpu");
    EXPECT_EQ(textOf(id, kAgentId), "cpu");
    EXPECT_EQ(textOf(id, kCheckName), "<null>");
    update(id, values({text(kCheckName, "disk"), text(kAgentId, "agent")}));
    EXPECT_EQ(textOf(id, kName), "disk");
    EXPECT_EQ(textOf(id, kAgentId), "agent");
}

TEST_F(ObjectModel, SettingAndClearingInheritsMovesValuesBetweenOwnAndInherited) {
    Tree t = makeTree();
    NodeId source = create(t.node, classid::Check, values({text(kName, "s"), text(kComment, "s")}));
    update(t.check, values({text(kComment, "own")}));
    // Setting the source also gives up the own comment stored just before; otherwise "own" would
    // still show.
    update(t.check, values({object(kInherits, source)}));
    // Marked inherited: the source's value shows through.
    tql::property_map map = encode(t.check, {kComment});
    ASSERT_EQ(map.count(kComment), 1u);
    EXPECT_EQ(dynamic_cast<const tql::property_string_t&>(*map.at(kComment)).value, "s");
    update(t.check, values({nullObject(kInherits)}));
    map = encode(t.check, {kComment, kAnyOverridden});
    // The text stays "s" after the source is gone, but without the inherited flag: it is now the
    // check's own value.
    EXPECT_EQ(dynamic_cast<const tql::property_string_t&>(*map.at(kComment)).value, "s");
    EXPECT_EQ(map.at(kComment)->modifiers & int32_t(dbcache::pflag::inherited), 0);
}

TEST_F(ObjectModel, CopyVersionIsStampedOrCleared) {
    Tree t = makeTree();
    TqlObjectHandlerRef h = handlerOf(t.check);
    h->setWatched(true);
    tql::version_t stamp = nextVersion();
    // With a copy version of {0, 0} the object ends up with the version of the update itself.
    h->tqlUpdate(h->tqlVersion(), stamp, values({version(kCopyVersion, {0, 0})}), 0);
    EXPECT_TRUE(tql::versionEqual(h->tqlVersion(), stamp));
    // Any other copy version replaces the update's version, so the object reports {5, 5}.
    h->tqlUpdate(h->tqlVersion(), nextVersion(), values({version(kCopyVersion, {5, 5})}), 0);
    EXPECT_TRUE(tql::versionEqual(h->tqlVersion(), tql::version_t{5, 5}));
    tql::version_t plain = nextVersion();
    // An update that does not mention the copy version goes back to its own stamp and removes the
    // property from the record, which the load below confirms.
    h->tqlUpdate(h->tqlVersion(), plain, values({text(kComment, "x")}), 0);
    h->setWatched(false);
    EXPECT_TRUE(tql::versionEqual(h->tqlVersion(), plain));
    EXPECT_THROW(mdb::PropertyVersion(kCopyVersion)
                     .load(mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, t.check))),
                 mdb::error_nullprop);
}

TEST_F(ObjectModel, SlaveBuildIsKeptOnlyWhenSomethingWasSkipped) {
    Tree t = makeTree();
    // Reads the stored build, with -1 for a record that has none. No test stores a build that
    // could be mistaken for it.
    auto stored = [&] {
        mdb::ObjectBuffer b = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, t.node));
        dbcache::StoredUnsigned v(kSlaveBuild);
        try {
            v.load(b);
        } catch (const mdb::error_nullprop&) {
            return -1;
        }
        return int(v.value);
    };
    // The build itself does not count as skipped, so nothing was left out and it is not kept. The
    // second update also gives a limit, which the node does not know, and then the 12 is stored.
    update(t.node, values({number(kSlaveBuild, 12)}), 0x8);
    EXPECT_EQ(stored(), -1);
    update(t.node, values({number(kSlaveBuild, 12), number(kNodeLimit, 1)}), 0x8);
    EXPECT_EQ(stored(), 12);
}

TEST_F(ObjectModel, ASiblingNameHeldTwiceNamesNeither) {
    Tree t = makeTree();
    dbtest::LogCapture log;
    NodeId a = create(t.node, classid::Check, values({text(kName, "a"), text(kComment, "same")}));
    // Held to the end of the test, so the comparisons below look at a handler that is still alive.
    TqlObjectHandlerRef first = handlerOf(a);
    EXPECT_EQ(dbcache::findSibling({t.node, classid::Check, "same"}), &object(first));
    NodeId b = create(t.node, classid::Check, values({text(kName, "b"), text(kComment, "same")}));
    TqlObjectHandlerRef second = handlerOf(b);
    // The second insertion does not replace the first. Both lose their entry, so a lookup finds
    // nothing rather than an arbitrary one of the two.
    EXPECT_EQ(dbcache::findSibling({t.node, classid::Check, "same"}), nullptr);
    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const auto& l) {
        return l.first.find("Duplicate insertion in sibling index, parent=") == 0;
    }));
    EXPECT_FALSE(object(first).inSiblingIndex());
    EXPECT_FALSE(object(second).inSiblingIndex());
}

// Moves a node with a marked check to another branch and then moves the domain around it there and
// back. Counts, the set of moved nodes and the mark index must all agree with the final place.
TEST_F(ObjectModel, MovesCarryTheCountsAndTheMarks) {
    Tree t = makeTree();
    NodeId other = create(t.top, classid::Domain, values({text(kName, "other")}));
    NodeId inner = create(other, classid::Domain, values({text(kName, "inner")}));
    // Marked before any move, so the index entry has to travel along with the node.
    update(t.check, values({text(kComment, "marked")}));
    EXPECT_EQ(countOf(t.domain), 1u);
    uint32_t top = countOf(t.top);
    // Earlier updates may have left entries; only the moves below should show.
    dbcache::movedNodes().clear();
    update(t.node, values({object(kParentId, inner)}));
    // The check summaries send the moved node's states again; moving
    // anything but a node leaves them be.
    EXPECT_EQ(dbcache::movedNodes(), (std::set<NodeId>{t.node}));
    // On the way the inner domain takes its one node along: t.domain goes from 0 to 1 and back to
    // 0, and other from 1 to 0 and back to 1.
    update(inner, values({object(kParentId, t.domain)}));
    update(inner, values({object(kParentId, other)}));
    EXPECT_EQ(dbcache::movedNodes(), (std::set<NodeId>{t.node}));
    EXPECT_EQ(countOf(t.domain), 0u);
    EXPECT_EQ(countOf(inner), 1u);
    EXPECT_EQ(countOf(other), 1u);
    // Every move stays below the top, so what one branch loses the other gains and the top's count
    // does not change.
    EXPECT_EQ(countOf(t.top), top);
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
    tqlengine::TqlObjectHandlerList marked;
    // The path is now other, inner, node, check, so the search from other finds the check through
    // two levels in between.
    dbcache::markTraversal(marked, kActiveMark, mdb::toId(other));
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0]->id(), mdb::toId(t.check));
    update(t.check, values({text(kComment, "plain")}));
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
}

// The domain counts the node from makeTree() and not the one below the mount point, which keeps no
// count to pass on.
TEST_F(ObjectModel, NothingAboveAMountPointCounts) {
    Tree t = makeTree();
    NodeId mount = create(t.domain, classid::MountPoint, values({text(kName, "m")}));
    create(mount, classid::Node, values({text(kName, "below")}));
    EXPECT_EQ(countOf(t.domain), 1u);
}

// An outer transaction that aborts takes the objects created inside it
// with it: their handlers are forgotten, not reloaded, while the objects it
// changed are reloaded as they were.
TEST_F(ObjectModel, AnAbortedOuterTransactionForgetsTheObjectsCreatedInIt) {
    Tree t = makeTree();
    const uint32_t counted = countOf(t.domain);
    const std::vector<uint8_t> check = recordBytes(t.check);
    const uint64_t live = dbcache::liveHandlerCount();
    // The creations and updates below run inside this transaction, so their own endings do not
    // make anything final.
    mdb::beginTransaction();
    NodeId gone = create(t.domain, classid::Node, values({text(kName, "gone")}));
    NodeId held = create(t.node, classid::Check, values({text(kName, "h"), text(kComment, "s")}));
    // Created and then changed in the same transaction: the object must be forgotten even though
    // an update also touched it.
    update(gone, values({text(kComment, "changed again")}));
    update(t.check, values({text(kComment, "changed")}));
    // Keeps one handler alive across the abort, to see what becomes of a handler somebody still
    // holds.
    TqlObjectHandlerRef keep = handlerOf(held);
    EXPECT_EQ(dbcache::findSibling({t.node, classid::Check, "s"}), &object(keep));
    mdb::abortTransaction();
    EXPECT_EQ(dbcache::cacheFindById(gone), nullptr);
    EXPECT_EQ(dbcache::cacheFindById(held), nullptr);
    EXPECT_FALSE(handlerOf(gone));
    EXPECT_THROW(mdb::uniqueLookup(dbcache::kIdIndex, held), mdb::error_nomatch);
    // The held handler remains usable as an object but knows that it has no record, and it has
    // left the sibling index.
    EXPECT_FALSE(object(keep).stored());
    EXPECT_EQ(dbcache::findSibling({t.node, classid::Check, "s"}), nullptr);
    // The forgotten handler still referenced goes with its last reference;
    // the cache may have evicted others meanwhile.
    const uint64_t holding = dbcache::liveHandlerCount();
    keep = nullptr;
    EXPECT_EQ(dbcache::liveHandlerCount(), holding - 1);
    EXPECT_LE(dbcache::liveHandlerCount(), live);
    EXPECT_EQ(countOf(t.domain), counted);
    // The check existed before the transaction, so its change is undone and its record is again
    // what it was.
    EXPECT_EQ(recordBytes(t.check), check);
    EXPECT_EQ(dbcache::pendingOnAbort(), 0u);
    EXPECT_NO_THROW(dbcache::verifyMarkIndexes());
}

// --- deletion -----------------------------------------------------------------

void remove(NodeId id, int32_t flags = 0) {
    TqlObjectHandlerRef h = handlerOf(id);
    h->tqlDelete(h->tqlVersion(), nextVersion(), flags);
    dbcache::idResolver().erase(h.release(), {});
}

TEST_F(ObjectModel, AStaleDeleteChangesNothing) {
    Tree t = makeTree();
    std::vector<uint8_t> before = recordBytes(t.node);
    try {
        // Called directly, because remove() would pass the right version.
        handlerOf(t.node)->tqlDelete({1, 1}, nextVersion(), 0);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_EQ(e.text(), errors::tql(3, "").text());
    }
    EXPECT_EQ(recordBytes(t.node), before);
    EXPECT_EQ(countOf(t.domain), 1u);
}

TEST_F(ObjectModel, DeleteWritesATombstoneAndDropsTheCountsAndSeries) {
    Tree t = makeTree();
    TqlObjectHandlerRef c = handlerOf(t.check);
    c->setWatched(true);
    // The second series is written first. The list expected below still starts with the block of
    // kTsdbIndex, so the order of deletion does not follow the order of writing.
    object(c).putDataSeries(kSecondSeries, dbtest::someIntervals(2), 3, nullptr);
    object(c).putDataSeries(kTsdbIndex, dbtest::someIntervals(1), 3, nullptr);
    c->setWatched(false);
    uint32_t first = object(c).tsdbProperty(kTsdbIndex);
    uint32_t second = object(c).tsdbProperty(kSecondSeries);
    // Lets go of the handler before remove() deletes the object and erases it from the resolver.
    c = nullptr;
    dbtest::serverPort().syncDeletedSeries.clear();
    remove(t.check);
    EXPECT_EQ(dbtest::serverPort().syncDeletedSeries, (std::vector<uint32_t>{first, second}));
    // The record can still be found by its id after the deletion. Its parent is now the deletion
    // queue and its name is gone; it has no mount point either, as this check was not a grid copy.
    mdb::ObjectBuffer b = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, t.check));
    mdb::PropertyNodeId parent(kParentId);
    parent.load(b);
    EXPECT_EQ(parent.value, dbcache::kDeletionQueue);
    EXPECT_THROW(mdb::PropertyString(kName).load(b), mdb::error_nullprop);
    EXPECT_THROW(mdb::PropertyNodeId(dbcache::kMountPointProperty).load(b), mdb::error_nullprop);
    remove(t.node);
    EXPECT_EQ(countOf(t.domain), 0u);
    // A count that would go below zero fails the request, not the process.
    NodeId lone = create(t.domain, classid::Node, values({text(kName, "lone")}));
    TqlObjectHandlerRef l = handlerOf(lone);
    // The domain counts one node, so -2 would bring it to -1. The error may leave a transaction
    // open, hence the loop after it, and the count must still read 1.
    EXPECT_THROW(object(l).accountParent({{kNodes, -2}}), errors::db_anomaly);
    while (mdb::inTransaction()) mdb::abortTransaction();
    EXPECT_EQ(countOf(t.domain), 1u);
}

// Unlike an ordinary object, one with a master id keeps that id in its tombstone, together with
// the mount point it lay below. Its parent no longer tells this, since deletion replaces it by the
// queue.
TEST_F(ObjectModel, DeletingAGridCopyRemembersItsMountPoint) {
    Tree t = makeTree();
    NodeId mount = create(t.domain, classid::MountPoint, values({text(kName, "m")}));
    NodeId copy = create(mount, classid::Node,
                         values({text(kName, "copy"), object(dbcache::kMasterIdProperty, {4, 4}),
                                 version(dbcache::kMasterVersionProperty, {3, 3})}));
    remove(copy);
    mdb::ObjectBuffer b = mdb::ObjectBuffer::load(mdb::uniqueLookup(dbcache::kIdIndex, copy));
    mdb::PropertyNodeId point(dbcache::kMountPointProperty);
    point.load(b);
    EXPECT_EQ(point.value, mount);
    mdb::PropertyNodeId master(dbcache::kMasterIdProperty);
    master.load(b);
    EXPECT_EQ(master.value, (NodeId{4, 4}));
}

// --- series -------------------------------------------------------------------

TEST_F(ObjectModel, PutDataSeriesAllocatesOnceAndRefusesOtherKinds) {
    Tree t = makeTree();
    TqlObjectHandlerRef h = handlerOf(t.check);
    h->setWatched(true);
    object(h).putDataSeries(kTsdbIndex, dbtest::someIntervals(1), 5, nullptr);
    uint32_t block = object(h).tsdbProperty(kTsdbIndex);
    object(h).putDataSeries(kTsdbIndex, dbtest::someIntervals(2), 5, nullptr);
    EXPECT_EQ(object(h).tsdbProperty(kTsdbIndex), block);
    EXPECT_EQ(dbtest::serverPort().puts.back().block, block);
    dbtest::LogCapture log;
    try {
        object(h).putDataSeries(kComment, dbtest::someIntervals(3), 5, nullptr);
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_EQ(e.text(), "Put_Data called with property of wrong type");
    }
    h->setWatched(false);
    // An assertion that ends the test, because back() on an empty list is undefined.
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().first,
              "Error in putDataSeries: Put_Data called with property of wrong type");
    dbtest::serverPort().answerPuts("disk full");
    // The single record still reaches the port with the block allocated above, although puts are
    // now answered with an error.
    dbcache::putTsdbRecord(*h, kTsdbIndex, *dbtest::someIntervals(1).front(), 2);
    EXPECT_EQ(dbtest::serverPort().records.back().block, block);
}

}  // namespace
}  // namespace objtest
