// The reference kinds: the reference check against a fixture tree of
// domains (class, domain and null rules), the kinds that run it, the user
// kinds, and the cycle rule of the acyclic set over stored records.
#include "server/database/dbcache/reference_kinds.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

// The refusal texts print property names: 57 shows up as inheritsFrom in the cycle texts, 517 as
// user. Most checks below use 59 instead, which prints as inherits.
constexpr uint32_t kInheritsFrom = 57;
constexpr uint32_t kUser = 517;

// Domain 3.1 holds domain 3.2, which holds node 3.3 with check 3.4 (the
// referring object); domain 3.5 holds node 3.6; node 3.7 lies in no
// domain; 0.6 is a user.
class DomainTree : public FixtureTree {
  public:
    // Parents are created before their children, because add() takes the parent's handler; nullptr
    // makes a top-level object. The numbers in the ids say nothing about nesting: 3.7 has no
    // parent although 3.1 to 3.4 form one branch.
    DomainTree() {
        FixtureHandler* outer = add(classid::Domain, {3, 1}, nullptr);
        FixtureHandler* inner = add(classid::Domain, {3, 2}, outer);
        FixtureHandler* node = add(classid::Node, {3, 3}, inner);
        referring = add(classid::Check, {3, 4}, node);
        add(classid::Node, {3, 6}, add(classid::Domain, {3, 5}, nullptr));
        add(classid::Node, {3, 7}, nullptr);
        // The user conversion test compares the origin type it reads back with this same
        // originOf(6).
        add(classid::User, {0, 6}, nullptr)->setOrigin(originOf(6));
    }
    // Set by the constructor. Its domains, from the inside out, are 3.2 and 3.1, and the domain
    // rule is judged against these two.
    FixtureHandler* referring;
};

// An empty classes set allows any class. The two rules are independent, so a case can switch on
// either, both or neither.
struct CheckCase {
    const char* label;
    std::set<uint32_t> classes;
    bool domainRule;
    NodeId target;
    std::string refusal;  // empty: passes
};

class ReferenceCheckRules : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ReferenceCheckRules, RefuseWithTheirTexts) {
    const CheckCase& c = GetParam();
    DomainTree tree;
    dbcache::ReferenceCheck check(c.classes, c.domainRule, *tree.referring, 59);
    std::string refused;
    // refused stays empty when nothing is thrown, so the one comparison below covers passing and
    // refusing cases alike.
    try {
        check.check(c.target);
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 10);
        refused = e.text();
    }
    EXPECT_EQ(refused, c.refusal);
    // Also reached after a refusal, so leaving the check by exception has to keep the tree
    // balanced too.
    EXPECT_TRUE(tree.balanced());
}

// std::set orders by class id, which is why the refusal text lists Node before NodeClass although
// they are written the other way round here.
const std::set<uint32_t> kNodeOrNodeClass = {classid::NodeClass, classid::Node};

INSTANTIATE_TEST_SUITE_P(
    Targets, ReferenceCheckRules,
    ::testing::Values(
        CheckCase{"null id", {}, false, {0, 0}, "inherits given illegal value"},
        CheckCase{"null id without rules", {}, false, {0, 0}, "inherits given illegal value"},
        CheckCase{"unknown id passes", kNodeOrNodeClass, true, {9, 9}, ""},
        CheckCase{"allowed class", kNodeOrNodeClass, false, {3, 6}, ""},
        CheckCase{"wrong class names the allowed ones by id",
                  kNodeOrNodeClass,
                  false,
                  {3, 1},
                  "inherits points at the wrong class (Domain given, should be one of Node, "
                  "NodeClass)"},
        CheckCase{"any class", {}, false, {3, 1}, ""},
        CheckCase{"own domain", {}, true, {3, 3}, ""},
        CheckCase{"outer domain", {}, true, {3, 1}, ""},
        CheckCase{"the domain itself", {}, true, {3, 2}, ""},
        CheckCase{"other domain", {}, true, {3, 6}, "inherits points at object in illegal domain"},
        CheckCase{"no domain", {}, true, {3, 7}, "Could not find domain containing 3.7"},
        CheckCase{"class before domain",
                  {classid::Domain},
                  true,
                  {3, 7},
                  "inherits points at the wrong class (Node given, should be one of Domain)"}),
    testnames::ByLabel());

// --- the kinds that run it ---------------------------------------------------------

std::unique_ptr<tql::property_t> reference(NodeId id) {
    // The value carries number 59 even when it is given to a kind built for 517; that kind's
    // refusal still says user, so the name in the text comes from the kind and not from the
    // request.
    tql::object_ref_t ref;
    ref.id = mdb::toId(id);
    return tql::property_object_t::create(59, ref);
}

std::unique_ptr<tql::property_t> references(std::vector<NodeId> ids) {
    // The ids go into a set, so a test should not rely on the order in which the caller listed
    // them.
    tql::object_set_t set;
    for (NodeId id : ids) set.insert(tql::object_ref_t{mdb::toId(id), {}});
    return tql::property_object_set_t::create(59, set);
}

class ReferenceKinds : public ::testing::Test {
  protected:
    // Runs after the members below are constructed, so the tree and the chain exist before the
    // database is opened and must not need it.
    void SetUp() override { openFixtureDatabase(); }
    DomainTree tree;
    // Built from an empty ObjectRef, since the referring object lives in the fixture tree; the
    // cycle tests further down use the handler's storageRef() instead.
    InheritanceChain chain{mdb::ObjectRef{}};
};

TEST_F(ReferenceKinds, AnObjectReferenceIsCheckedOnlyWhenItRestrictsItsTargets) {
    dbcache::PropertyNodeIdSchema free(59, nullable);
    // Even the null id passes here. ReferenceCheck would refuse it without any rules, so a kind
    // with neither rule set does not run the check at all.
    EXPECT_EQ(refusal(free, reference({0, 0}).get(), *tree.referring, chain), "");
    EXPECT_EQ(refusal(free, reference({3, 7}).get(), *tree.referring, chain), "");

    dbcache::PropertyNodeIdSchema same(59, nullable);
    same.setSameDomain(true);
    EXPECT_EQ(refusal(same, reference({3, 7}).get(), *tree.referring, chain),
              "Could not find domain containing 3.7");
    // The exemption covers this one id and does not switch the rule off: 3.6 is still refused two
    // lines on.
    same.exempt({3, 7});
    EXPECT_EQ(refusal(same, reference({3, 7}).get(), *tree.referring, chain), "");
    EXPECT_EQ(refusal(same, reference({3, 6}).get(), *tree.referring, chain),
              "inherits points at object in illegal domain");

    dbcache::PropertyNodeIdSchema nodes(59, nullable);
    nodes.allowClass(classid::Node);
    EXPECT_EQ(refusal(nodes, reference({0, 0}).get(), *tree.referring, chain),
              "inherits given illegal value");
    // A missing value is not the same as the id 0.0: the former passes, the latter was just
    // refused by the same kind.
    EXPECT_EQ(refusal(nodes, nullptr, *tree.referring, chain), "");
    EXPECT_TRUE(tree.balanced());
}

TEST_F(ReferenceKinds, ASetChecksEveryElementAndStopsAtTheFirstRefusal) {
    dbcache::PropertyNodeIdSetSchema set(59, nullable);
    set.allowClass(classid::Node);
    EXPECT_EQ(refusal(set, references({{3, 3}, {3, 6}}).get(), *tree.referring, chain), "");
    // 3.5 and 3.2 are both domains, so the text is the same whichever of them is reached first,
    // and the valid 3.3 does not hide them.
    EXPECT_EQ(refusal(set, references({{3, 3}, {3, 5}, {3, 2}}).get(), *tree.referring, chain),
              "inherits points at the wrong class (Domain given, should be one of Node)");
    // Without rules only the null id is refused.
    dbcache::PropertyNodeIdSetSchema any(59, nullable);
    // 3.5 passes, so the refusal stems from 0.0. A single reference without rules lets 0.0
    // through; the set kind checks its elements regardless.
    EXPECT_EQ(refusal(any, references({{3, 5}, {0, 0}}).get(), *tree.referring, chain),
              "inherits given illegal value");
    EXPECT_EQ(refusal(any, references({}).get(), *tree.referring, chain), "");
}

TEST_F(ReferenceKinds, AUserReferenceChecksInItsOwnOperationAndReadsTheFixedUser) {
    dbcache::PropertyUserIdSchema user(kUser, nullable);
    user.allowClass(classid::User);
    // The steps are called by hand rather than through refusal(), to show which of them checks:
    // fromTql() takes the node 3.3 without complaint, and only afterUpdateChecked() refuses it.
    ValueSlot slot;
    user.initialValue(slot);
    user.fromTql(*reference({3, 3}), *tree.referring, chain, slot);
    // The kind's own afterUpdate does not check.
    EXPECT_NO_THROW(user.afterUpdate(*tree.referring, chain, slot));
    try {
        user.afterUpdateChecked(*tree.referring, chain, slot);
        // Without this line the test would pass silently if nothing were thrown.
        ADD_FAILURE() << "a node passed as a user";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.text(), "user points at the wrong class (Node given, should be one of User)");
    }

    tql::property_object_t out;
    // Neither 0.2 nor 0.3 is in the tree. The stored 0.2 is read as user 0.6 together with its
    // origin, while 0.3 ends in conversion_null_t.
    dbcache::UserIdConversion::toTql(mdb::PropertyNodeId(kUser, {0, 2}), out);
    EXPECT_EQ(out.value.id, mdb::toId({0, 6}));
    EXPECT_EQ(out.value.origin.type, originOf(6).type);
    EXPECT_THROW(dbcache::UserIdConversion::toTql(mdb::PropertyNodeId(kUser, {0, 3}), out),
                 dbcache::conversion_null_t);
}

TEST_F(ReferenceKinds, TheLastUpdatingUserOverwritesWhatTheRequestGave) {
    dbcache::PropertyLastUpdatedByUserIdSchema stamp(kUser, nullable | computed);
    ValueSlot out;
    // No current user is set yet, so the id given by the request is kept.
    EXPECT_EQ(refusal(stamp, reference({3, 3}).get(), *tree.referring, chain, &out), "");
    ASSERT_TRUE(out.value);
    EXPECT_EQ(static_cast<const mdb::PropertyNodeId&>(*out.value).value, (NodeId{3, 3}));

    dbcache::setCurrentUserId({0, 6});
    ValueSlot stamped;
    // With a current user, a request that gives no value is stamped as well.
    EXPECT_EQ(refusal(stamp, nullptr, *tree.referring, chain, &stamped), "");
    ValueSlot overwritten;
    EXPECT_EQ(refusal(stamp, reference({3, 3}).get(), *tree.referring, chain, &overwritten), "");
    // The current user outlives this test, so it is reset before the assertions: a failing
    // ASSERT_TRUE returns at once and would leave 0.6 set for later tests.
    dbcache::setCurrentUserId(mdb::kNullNodeId);
    for (const ValueSlot* s : {&stamped, &overwritten}) {
        ASSERT_TRUE(s->value);
        EXPECT_EQ(static_cast<const mdb::PropertyNodeId&>(*s->value).value, (NodeId{0, 6}));
    }
}

// --- the cycle rule over stored objects ------------------------------------------

// A stored check below the root whose inheritsFrom holds edges (none: the
// record lacks the property).
NodeId storeWithEdges(std::optional<std::vector<NodeId>> edges) {
    NodeId id = freshId();
    mdb::SerializationCache& c = mdb::engine().serializationCache;
    // The cache is shared by the whole engine; leftovers of an earlier record would otherwise end
    // up in this one.
    c.reset();
    c.add(mdb::PropertyNodeId(0, id));
    c.add(mdb::PropertyNodeId(kParentId, dbcache::kRootId));
    c.add(mdb::PropertyEnum<node_type_t>(3, kCheckType));
    // An empty vector stores the property with no elements, whereas nullopt leaves it out. The
    // cycle walk treats the two differently.
    if (edges) {
        dbcache::StoredNodeIdSet list(kInheritsFrom);
        list.elements = *edges;
        c.add(list);
    }
    mdb::storeSerialized(mdb::ObjectRef{});
    return id;
}

class AcyclicSet : public ::testing::Test {
  protected:
    void SetUp() override { openHandlerWorld(); }

    // The refusal of setting x's inheritsFrom to targets.
    std::string set(NodeId x, std::vector<NodeId> targets) {
        // h must stay in scope until refusal() returns, as handler is only a raw pointer to what
        // it holds.
        tqlengine::TqlObjectHandlerRef h = resolver().getHandler(x);
        auto* handler = dbcache::asObjectHandler(h.get());
        InheritanceChain chain(handler->storageRef());
        auto q = references(targets);
        // references() numbers its value 59, so it is renamed to the property under test.
        q->name = kInheritsFrom;
        return refusal(edge, q.get(), *handler, chain);
    }

    dbcache::PropertyDACEdgeSchema edge{kInheritsFrom, nullable};
};

TEST_F(AcyclicSet, AnyPathBackToTheObjectIsACycle) {
    const std::string cycle = "Inheritance cycle through property inheritsFrom";
    NodeId a = storeWithEdges(std::vector<NodeId>{});
    NodeId b = storeWithEdges(std::vector<NodeId>{a});
    NodeId c = storeWithEdges(std::vector<NodeId>{b});
    // The stored edges are now b to a, c to b, and d to both c and b.
    NodeId d = storeWithEdges(std::vector<NodeId>{c, b});
    EXPECT_EQ(set(a, {a}), cycle);
    EXPECT_EQ(set(a, {b}), cycle);
    // The walk goes from d over c and b, or directly over b, and arrives at a, the object being
    // changed.
    EXPECT_EQ(set(a, {d}), cycle);
    // Here a is reached directly and again through c and b, but no path leads to d, so meeting an
    // object twice is not a refusal by itself.
    EXPECT_EQ(set(d, {a, c}), "");
    // A diamond is no cycle, and an id that names no object ends its path.
    EXPECT_EQ(set(c, {a, NodeId{9, 9}}), "");
}

TEST_F(AcyclicSet, ATargetWithoutThePropertyEndsTheUpdateWithTheNullPropertyError) {
    // The record exists but lacks inheritsFrom. That throws, unlike an empty list or an unknown
    // id, which merely end the path.
    NodeId bare = storeWithEdges(std::nullopt);
    NodeId a = storeWithEdges(std::vector<NodeId>{});
    EXPECT_THROW(set(a, {bare}), mdb::error_implicit_nullprop);
}

TEST_F(AcyclicSet, ALongChainIsWalkedWithoutRecursion) {
    NodeId first = storeWithEdges(std::vector<NodeId>{});
    NodeId last = first;
    // Each new object points at the one before it, so 500 edges lead from last back to first, and
    // setting first to last closes the loop.
    for (int i = 0; i < 500; ++i) last = storeWithEdges(std::vector<NodeId>{last});
    EXPECT_EQ(set(first, {last}), "Inheritance cycle through property inheritsFrom");
}

}  // namespace
}  // namespace dbtest
