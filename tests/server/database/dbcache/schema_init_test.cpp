// The start-up of the object model: the factories of the fixture table
// registered by node type, the finalisation of inheritable properties
// across classes, the inheritance exclusions, and the two storage hooks
// installed around it.
#include "server/database/dbcache/schema_init.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/abort_hook.h"
#include "server/database/dbcache/object_cache.h"
#include "server/database/dbcache/pflag.h"
#include "server/database/mdb/storage.h"
#include "tests/server/database/dbcache/fixture.h"

namespace dbtest {
namespace {

using dbcache::pflag::noInherit;
using dbcache::pflag::primaryKey;

// The class registry outlives a single test, so it is emptied on both sides: before, so that
// schemas registered elsewhere cannot clash with the ones registered here, and after, so that
// nothing leaks into the next test.
struct Startup : ::testing::Test {
    void SetUp() override { dbcache::clearClassSchemas(); }
    void TearDown() override { dbcache::clearClassSchemas(); }
};

// Stops at the first property without the flag, and answers true for a class without properties.
// The node type must be registered beforehand, because the result of the lookup is dereferenced
// directly.
bool everyPropertyNoInherit(node_type_t nodeType) {
    for (const dbcache::PropertyEntry& e : dbcache::nodetypeSchema(nodeType)->properties())
        if (!e.schema->has(noInherit)) return false;
    return true;
}

TEST_F(Startup, RegistersTheFixtureClassesAndFinalisesTheirInheritance) {
    openFixtureDatabase();
    dbcache::initClassSchemas(fixtureFactories());
    for (const ClassRow& row : fixtureClasses()) {
        dbcache::NodetypeSchema* s = dbcache::nodetypeSchema(row.nodeType);
        ASSERT_NE(s, nullptr) << row.label;
        EXPECT_EQ(s->tqlClass(), row.tqlClass) << row.label;
        // The rows and the five grid properties of every class.
        EXPECT_EQ(s->properties().size(), row.properties.size() + 5) << row.label;
        // Only the check can inherit; every other class has no inheritable
        // property left.
        EXPECT_EQ(everyPropertyNoInherit(row.nodeType), row.nodeType != kCheckType) << row.label;
    }
    const dbcache::NodetypeSchema* check = dbcache::nodetypeSchema(kCheckType);
    // The loop only proves that some property of the check can still be inherited; this pins it to
    // the comment.
    EXPECT_FALSE(check->properties()[check->findProperty(kComment, 0)].schema->has(noInherit));
    EXPECT_EQ(dbcache::reparentableClasses(), (std::set<uint32_t>{classid::Domain, classid::Node}));
    EXPECT_EQ(dbcache::nodetypeSchema(kDomainType)->countProperties(),
              std::vector<uint32_t>{kCountOK});
}

TEST_F(Startup, FactoriesOutOfNodetypeOrderStillLandAtTheirNodetypes) {
    // The two iterators come from separate calls, so this relies on fixtureFactories() returning a
    // reference to one and the same vector each time.
    std::vector<dbcache::ClassFactory> reversed(fixtureFactories().rbegin(),
                                                fixtureFactories().rend());
    dbcache::initClassSchemas(reversed);
    for (const ClassRow& row : fixtureClasses())
        EXPECT_EQ(dbcache::nodetypeSchema(row.nodeType)->tqlClass(), row.tqlClass) << row.label;
}

TEST_F(Startup, ABrokenTableEndsTheStart) {
    // A copy of the table with its first factory appended again, so the second registration of
    // node type 1 is the one that fails. The death test runs it in a child process, which keeps
    // the half-filled registry away from this one.
    std::vector<dbcache::ClassFactory> twice = fixtureFactories();
    twice.push_back(fixtureFactories().front());
    EXPECT_DEATH(dbcache::initClassSchemas(twice),
                 "Assertion failed: Duplicate nodetype registration for 1");
}

// --- finalisation -----------------------------------------------------------

struct FinalCase {
    // Becomes the suffix of the test name unchanged, so it must be unique and made of letters,
    // digits or underscores only.
    const char* label;
    // Edits a private copy of the fixture rows before any schema is made from them.
    std::function<void(std::vector<ClassRow>&)> change;
    std::string error;  // empty: the finalisation passes
};

// Returns a reference into the vector, so edits reach the table itself; a later push_back on the
// vector can invalidate it. An unknown node type throws, because there is no row to refer to.
ClassRow& rowOf(std::vector<ClassRow>& rows, node_type_t nodeType) {
    for (ClassRow& r : rows)
        if (r.nodeType == nodeType) return r;
    throw std::logic_error("no fixture class");
}

// Goes by the number alone and so removes the entries of every subtype. A number the row does not
// have changes nothing.
void drop(ClassRow& row, uint32_t number) {
    std::erase_if(row.properties, [&](const PropertyRow& p) { return p.number == number; });
}

// The set is moved into the matching property, so this counts on the check having a single
// kInherits row; a second one would receive the moved-from set.
void setTargets(std::vector<ClassRow>& rows, std::set<uint32_t> targets) {
    for (PropertyRow& p : rowOf(rows, kCheckType).properties)
        if (p.number == kInherits) p.targets = std::move(targets);
}

const FinalCase kFinalCases[] = {
    {"FixtureTablePasses", [](std::vector<ClassRow>&) {}, ""},
    {"InheritablePropertyMissingInTheTarget",
     [](std::vector<ClassRow>& rows) { drop(rowOf(rows, kCheckConfigType), kComment); },
     "The class Check has inheritable property comment which is not present in class "
     "NodeClassCheckConfig"},
    {"TargetHasItOnlyForOneSubtype",
     [](std::vector<ClassRow>& rows) {
         // The comment stays in the target class, but only under subtype 0, and that counts as
         // missing for the check's own entry.
         for (PropertyRow& p : rowOf(rows, kCheckConfigType).properties)
             if (p.number == kComment) p.subtype = 0;
     },
     "The class Check has inheritable property comment which is not present in class "
     "NodeClassCheckConfig"},
    {"SubtypeEntryOfTheInheritingClassNeedsTheTargetsGeneralOne",
     [](std::vector<ClassRow>& rows) {
         rowOf(rows, kCheckType).properties.push_back({kTag, Kind::text, 0, 2});
         // Has to come before the push_back below, since drop would remove the new subtype entry
         // along with the general one. Afterwards both classes have a tag for subtype 2, and the
         // finalisation still fails because the target lacks the general entry.
         drop(rowOf(rows, kCheckConfigType), kTag);
         rowOf(rows, kCheckConfigType).properties.push_back({kTag, Kind::text, primaryKey, 2});
     },
     "The class Check has inheritable property tag which is not present in class "
     "NodeClassCheckConfig"},
    {"PropertyThatIsNeverInheritedIsNotRequired",
     [](std::vector<ClassRow>& rows) {
         rowOf(rows, kCheckType).properties.push_back({kTag, Kind::text, noInherit});
     },
     ""},
    {"EveryClassOfTheTargetsIsChecked",
     [](std::vector<ClassRow>& rows) {
         // The config class has every property needed, as the unchanged table shows, so the search
         // must go on to the group to find the missing comment.
         setTargets(rows, {classid::NodeClassCheckConfig, classid::CheckGroup});
     },
     "The class Check has inheritable property comment which is not present in class "
     "CheckGroup"},
    {"OwnClassIsSkipped", [](std::vector<ClassRow>& rows) { setTargets(rows, {classid::Check}); },
     ""},
    {"AnotherSchemaOfTheOwnClassIsChecked",
     [](std::vector<ClassRow>& rows) {
         setTargets(rows, {classid::Check});
         // Shares the class id of the check but has node type 12 and nothing except a name. The
         // error shows that skipping goes by schema and not by class id, which is why the message
         // names Check on both sides.
         rows.push_back(
             {"OtherCheck", 12, classid::Check, false, {{kName, Kind::text, primaryKey}}, {}});
     },
     "The class Check has inheritable property comment which is not present in class Check"},
};

class Finalisation : public Startup, public ::testing::WithParamInterface<FinalCase> {};

TEST_P(Finalisation, FindsEveryInheritablePropertyInEveryTargetClass) {
    std::vector<ClassRow> rows = fixtureClasses();
    GetParam().change(rows);
    // All schemas are registered before the separate finalising call, so the order of the rows
    // does not decide whether a target class is found.
    for (const ClassRow& row : rows) dbcache::registerNodetype(makeSchema(row));
    if (GetParam().error.empty()) {
        EXPECT_NO_THROW(dbcache::finalizeSchemas());
        return;
    }
    try {
        dbcache::finalizeSchemas();
        // Reached only when nothing was thrown, which is wrong for a case with an error text.
        ADD_FAILURE() << "passed";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(Startup, Finalisation, ::testing::ValuesIn(kFinalCases),
                         [](const auto& info) { return std::string(info.param.label); });

// --- exclusions -------------------------------------------------------------

TEST_F(Startup, ExclusionsApplyOnlyWhileTheSwitchIsOn) {
    // The exclusion list does not depend on registered classes, so an empty factory list is enough
    // to fill it.
    dbcache::initClassSchemas({});
    std::set<uint32_t> expected = {203, 205, 206, 326, 524, 536, 2100};
    for (uint32_t n : {400, 401, 402, 403, 501, 502, 503, 504, 505, 506, 510, 511, 512, 515, 516})
        expected.insert(n);
    // Both ends are included, which gives 32 numbers; with the 7 and 15 above, the set has 54.
    for (uint32_t n = 2700; n <= 2731; ++n) expected.insert(n);
    EXPECT_EQ(dbcache::inheritanceExclusions(), expected);
    EXPECT_FALSE(dbcache::inheritanceExclusionOn());
    // 203 is in the list, yet the answer is no while the switch is off. Further down, 204 tests a
    // number whose two neighbours are both listed.
    EXPECT_FALSE(dbcache::excludedFromInheritance(203));
    dbcache::setInheritanceExclusion(true);
    EXPECT_TRUE(dbcache::excludedFromInheritance(203));
    EXPECT_TRUE(dbcache::excludedFromInheritance(2731));
    EXPECT_FALSE(dbcache::excludedFromInheritance(204));
    // The switch is not a member of the fixture, so it is put back by hand for the tests that
    // follow.
    dbcache::setInheritanceExclusion(false);
}

// --- the storage hooks ------------------------------------------------------

struct Hooks : Startup {
    // The base clears the registry first. The database must be open before a record can be stored,
    // and no class is needed, hence the empty factory list.
    void SetUp() override {
        Startup::SetUp();
        openFixtureDatabase();
        dbcache::initClassSchemas({});
        objectId = freshId();
        ref = Record(objectId, {1, 1}, kCheckType).store();
    }
    NodeId objectId;
    mdb::ObjectRef ref;
};

TEST_F(Hooks, AnAbortReKeysTheCachedHandlerToItsRecord) {
    FixtureHandler h(classid::Check, objectId);
    // Eight past the real record, so that the handler starts under a wrong key and the re-keying
    // can be seen.
    mdb::ObjectRef stale{ref.block, ref.offset + 8};
    dbcache::cacheInsert(objectId, stale, &h);
    // Goes through a real transaction and so covers the installed hook; the next two tests call
    // transactionAborted directly.
    mdb::beginTransaction();
    ::noteChanged(dbcache::changedObjectId(objectId));
    mdb::abortTransaction();
    EXPECT_EQ(h.storageRef(), ref);
    EXPECT_EQ(dbcache::cacheFindByRef(ref), &h);
    EXPECT_EQ(dbcache::cacheFindByRef(stale), nullptr);
    // The handler lives on the stack and must leave the cache before it is destroyed. It is
    // removed under the real reference, its key since the abort.
    dbcache::cacheRemove(ref, false);
}

TEST_F(Hooks, AnAbortOfAnObjectGoneFromTheIndexIsFatal) {
    mdb::NodeId gone = freshId();
    FixtureHandler h(classid::Check, gone);
    // The id was never stored, so the handler borrows the reference of the fixture's object. Being
    // cached is what makes the missing record fatal instead of skipped.
    dbcache::cacheInsert(gone, ref, &h);
    try {
        dbcache::transactionAborted({dbcache::changedObjectId(gone)});
        ADD_FAILURE() << "reloaded";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(),
                  "Object " + mdb::toString(gone) + " no longer exists after transaction abort");
    }
}

// The cache may evict the handler of a changed object before the abort.
TEST_F(Hooks, AnAbortOfAnObjectNobodyCachesIsLoggedAndSkipped) {
    mdb::NodeId cached = freshId();
    mdb::ObjectRef cachedRef = Record(cached, {1, 1}, kCheckType).store();
    FixtureHandler h(classid::Check, cached);
    mdb::ObjectRef stale{cachedRef.block, cachedRef.offset + 8};
    dbcache::cacheInsert(cached, stale, &h);
    LogCapture log;
    // The uncached object comes first, so the re-keyed handler below proves that the hook carries
    // on after skipping one.
    dbcache::transactionAborted(
        {dbcache::changedObjectId(objectId), dbcache::changedObjectId(cached)});
    EXPECT_EQ(log.lines, (std::vector<std::pair<std::string, int32_t>>{
                             {"Should abort " + mdb::toString(objectId) + ", but not found", 0}}));
    EXPECT_EQ(h.storageRef(), cachedRef);
    dbcache::cacheRemove(cachedRef, false);
}

TEST_F(Hooks, DeletingACachedObjectIsAnAssertion) {
    FixtureHandler h(classid::Check, objectId);
    dbcache::cacheInsert(objectId, ref, &h);
    // The deletion happens in the child process only, so the entry is still cached here and has to
    // be removed afterwards.
    EXPECT_DEATH(
        mdb::deleteObject(ref, false),
        "Assertion failed: Object at " + mdb::toString(ref) + " in cache before destroy_object");
    dbcache::cacheRemove(ref, false);
}

}  // namespace
}  // namespace dbtest
