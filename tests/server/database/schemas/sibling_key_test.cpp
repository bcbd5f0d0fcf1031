// The key a new or changed object must not share with a sibling, below the
// three parents an agent's objects have: a domain (nodes), a node's group of
// agent checks (check groups) and a check group (checks). The refusal names
// the sibling that holds the key whether its handler is cached or not, also
// when the sibling was created in the same open transaction, and among many
// siblings; an object keeps its own key through an update.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/units.h"
#include "server/database/dbcache/standard_layouts.h"
#include "server/database/mdb/storage.h"
#include "server/database/tqlengine/id_resolver.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/check_parents.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckType = 513;
constexpr uint32_t kAgentId = 520;
constexpr uint32_t kDescriptionGood = 521;
constexpr uint32_t kUnit = 2300;
constexpr uint32_t kAgentType = 0x10012;
constexpr uint32_t kAgentChecks = 1;

tql::property_vector nodeValues(const std::string& name) { return values({text(kName, name)}); }

tql::property_vector groupValues(const std::string& agentId) {
    // One string serves as both agent id and name, so a test's key such as "a" fixes both; the
    // update test below changes only one of them.
    return values({text(kAgentId, agentId), text(kName, agentId)});
}

tql::property_vector checkValues(const std::string& agentId) {
    // The blob is kept in a named string because the begin and end iterators passed below must
    // come from the same object.
    const std::string unit = units::Unit(std::string("ms")).toBlob();
    return values({text(kAgentId, agentId), text(kName, agentId),
                   enumeration(kCheckType, 0, kAgentType), flag(kActive, true),
                   tql::property_blob_t::create(kUnit, tql::blob_t(unit.begin(), unit.end()))});
}

// The id of a node's group of agent checks.
tql::id_t agentChecksOf(NodeId node) {
    // The group is addressed through its node: the node's own id with one further component, 1, at
    // the end. This is why parents are passed around as tql::id_t and not as NodeId.
    tql::id_t id = mdb::toId(node);
    id.push_back(kAgentChecks);
    return id;
}

// Resolves the parent anew on each call, so it works the same after the cached handlers were
// dropped. The new id is returned only when the create went through; a refusal leaves as the
// exception that refusalIn turns into text.
NodeId createIn(const tql::id_t& parent, uint32_t tqlClass, tql::property_vector given) {
    const NodeId id = dbtest::freshId();
    tqlengine::resolveId(parent)->tqlCreate(mdb::toId(id), tqlClass, {11, 1}, given, 0);
    return id;
}

// Gives the code and text of the refusal, or "none". Only errors::tql is caught, so another
// exception fails the test. After "none" the object really exists, and its key is taken for later
// calls on the same parent.
std::string refusalIn(const tql::id_t& parent, uint32_t tqlClass, tql::property_vector given) {
    try {
        createIn(parent, tqlClass, std::move(given));
    } catch (const errors::tql& e) {
        return std::to_string(e.code()) + " " + e.text();
    }
    return "none";
}

// The whole text is compared, id included, so a refusal that names the wrong sibling fails as
// surely as a missing one.
std::string duplicateOf(NodeId id) {
    return "4 EXISTS{" + idText(id) + "} Duplicate value given for primary key";
}

// One parent of the three and how its children are made.
struct Parent {
    const char* what;
    uint32_t childClass;
    // Turns a key into the full set of values a child of this class is created with.
    std::function<tql::property_vector(const std::string&)> valuesOf;
    // Makes a fresh parent and gives its id.
    std::function<tql::id_t(NodeId domain)> make;
};

// The order matters: the tests below take the domain with front() and the check group with back().
// A new kind of parent belongs between them.
const std::vector<Parent>& parents() {
    static const std::vector<Parent> all = {
        {"domain", classid::Node, nodeValues,
         [](NodeId domain) {
             return mdb::toId(
                 create(domain, classid::Domain, values({text(kName, freshName("d"))})));
         }},
        {"agent checks of a node", classid::CheckGroup, groupValues,
         [](NodeId domain) {
             return agentChecksOf(create(domain, classid::Node, nodeValues(freshName("n"))));
         }},
        {"check group", classid::Check, checkValues,
         [](NodeId domain) {
             // Two levels are needed here: a node first, then a check group within that node's
             // agent checks, whose id is the parent.
             const NodeId node = create(domain, classid::Node, nodeValues(freshName("n")));
             return mdb::toId(
                 createIn(agentChecksOf(node), classid::CheckGroup, groupValues(freshName("g"))));
         }},
    };
    return all;
}

class SiblingKey : public ::testing::Test {
  protected:
    void SetUp() override {
        domain_ = openSchemaWorld();
        // A continuous layout with one level of 100 entries is put in place before a test creates
        // anything, since checkValues makes its checks active.
        tsdb::time_series_layout_t continuous;
        continuous.data_type = 1;
        continuous.levels.push_back({});
        continuous.levels.back().entries = 100;
        dbcache::standardLayouts().continuous = continuous;
    }
    NodeId domain_;
};

TEST_F(SiblingKey, IsRefusedNamingTheSiblingCachedOrNot) {
    for (const Parent& p : parents()) {
        SCOPED_TRACE(p.what);
        // Each kind gets a parent of its own, so the keys "a", "b" and "c" start out free every
        // time round.
        const tql::id_t parent = p.make(domain_);
        const NodeId first = createIn(parent, p.childClass, p.valuesOf("a"));
        // With a second sibling present, the refusal has to pick out the holder of the key, not
        // just any child.
        createIn(parent, p.childClass, p.valuesOf("b"));
        EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("a")), duplicateOf(first));
        dbtest::dropCachedHandlers();
        EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("a")), duplicateOf(first));
        // The counterpart: a free key is still taken after the handlers were dropped and two
        // creates were refused.
        EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("c")), "none");
    }
}

TEST_F(SiblingKey, IsRefusedForASiblingCreatedInTheSameOpenTransaction) {
    for (const Parent& p : parents()) {
        SCOPED_TRACE(p.what);
        const tql::id_t parent = p.make(domain_);
        mdb::beginTransaction();
        const NodeId first = createIn(parent, p.childClass, p.valuesOf("same"));
        // The sibling's create has not been ended yet, so the check for duplicates must see what
        // the open transaction itself has made.
        EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("same")), duplicateOf(first));
        mdb::endTransaction(false);
        // Asked again after the end, the refusal still names the same sibling: neither the refused
        // create nor the end of the transaction removed it.
        EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("same")), duplicateOf(first));
    }
}

TEST_F(SiblingKey, IsRefusedAmongManySiblingsNamingTheOneThatHoldsIt) {
    const Parent& p = parents().front();
    const tql::id_t parent = p.make(domain_);
    std::vector<NodeId> made;
    // The position in made equals the number in the key, so "n150" must be refused with the id in
    // made[150].
    for (int i = 0; i < 300; ++i)
        made.push_back(createIn(parent, p.childClass, p.valuesOf("n" + std::to_string(i))));
    dbtest::dropCachedHandlers();
    // First, middle and last of the 300, so that a search that stops short or skips an end is
    // noticed. "n300" below is the first number not used.
    for (int i : {0, 150, 299}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("n" + std::to_string(i))),
                  duplicateOf(made[size_t(i)]));
    }
    EXPECT_EQ(refusalIn(parent, p.childClass, p.valuesOf("n300")), "none");
}

TEST_F(SiblingKey, StaysAnObjectsOwnThroughAnUpdateAndIsRefusedFromASibling) {
    const tql::id_t group = parents().back().make(domain_);
    const NodeId a = createIn(group, classid::Check, checkValues("a"));
    const NodeId b = createIn(group, classid::Check, checkValues("b"));
    dbtest::dropCachedHandlers();
    // The key is not among the given values, and the object must not be taken for its own
    // duplicate.
    EXPECT_EQ(refusalOfUpdate(a, values({text(kDescriptionGood, "fine")})), "none");
    // Only the agent id changes while the name stays "a", so it is the agent id that decides
    // whether two checks collide.
    EXPECT_EQ(refusalOfUpdate(a, values({text(kAgentId, "b")})), duplicateOf(b));
}

}  // namespace
}  // namespace schematest
