/*
 * Checks the engine's process-wide tables: class names and numbers, property names, the list of id
 * resolvers and the singleton handlers. This state outlives a single test, so the class name and
 * singleton tests begin with initEngine, and the resolver tests clear their list before and after.
 * Who holds a handler is read from its reference count, and its destruction from the tags in a
 * Journal.
 */
#include "server/database/tqlengine/engine.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/singleton_handler.h"
#include "tests/server/database/tqlengine/fake_handler.h"

namespace {

using tqlengine::TqlObjectHandlerRef;
using tqltest::FakeHandler;
using tqltest::Journal;

TEST(ClassNames, NinetyFiveInClassNumberOrderWithTheEmptySeventyEighth) {
    tqlengine::initEngine();
    // The entry already there proves that the copy replaces the contents: appending would give 96
    // names and shift each class away from its number.
    std::vector<std::string> names{"left over"};
    tqlengine::copyClassNames(names);
    // An assertion that ends the test, because the lines below index up to 78 and beyond.
    ASSERT_EQ(names.size(), 95u);
    EXPECT_EQ(names[0], "NodeInfoGroup");
    EXPECT_EQ(names[4], "Node");
    EXPECT_EQ(names[13], ".");
    EXPECT_EQ(names[15], "ClusterInfo");
    EXPECT_EQ(names[16], "MetaInfo");
    EXPECT_EQ(names[78], "");
    for (const class_name_entry_t& e : classNameTable) EXPECT_EQ(names[e.id], e.name);
}

TEST(ClassNames, NumbersByNameLeaveTheEmptyNameOut) {
    tqlengine::initEngine();
    const auto& numbers = tqlengine::class_numbers();
    EXPECT_EQ(numbers.size(), 94u);
    EXPECT_EQ(numbers.count(""), 0u);
    EXPECT_EQ(numbers.at("Node"), 4u);
    EXPECT_EQ(numbers.at("."), 13u);
    for (uint32_t n = 0; n < 95; ++n) {
        // Number 78 has the empty name, which the map leaves out (95 names, 94 entries), so
        // looking it up with at would throw.
        if (n != 78) {
            EXPECT_EQ(numbers.at(tqlengine::class_names()[n]), n);
        }
    }
}

TEST(PropertyNames, RunInTableOrderAndStopBeforeTheClosingEntry) {
    std::vector<std::pair<uint32_t, std::string>> names{{9, "left over"}};
    tqlengine::copyPropertyNames(names);
    // Needed before the copy below, which takes five entries from the start without a check of its
    // own.
    ASSERT_GE(names.size(), 5u);
    std::vector<std::pair<uint32_t, std::string>> first(names.begin(), names.begin() + 5);
    EXPECT_EQ(
        first,
        (std::vector<std::pair<uint32_t, std::string>>{
            {0, "id"}, {1, "version"}, {2, "parentId"}, {3, "nodeType"}, {50, "parentName"}}));
    EXPECT_EQ(names.back(), (std::pair<uint32_t, std::string>{4402, "yCoordinate"}));
    // The table's size counts its closing entry, which is not copied.
    EXPECT_EQ(names.size(), tql::propertyNameTableSize - 1);
    // Strictly rising numbers also rule out a property listed twice.
    for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(names[i - 1].first, names[i].first);
}

// Answers the identifiers of its table with a new reference each.
class TableResolver : public tqlengine::TqlIdResolver {
  public:
    // The handlers are borrowed: the table holds no reference, so reference counts show only what
    // resolve handed out and the creation reference.
    std::map<tql::id_t, tqlengine::TqlObjectHandler*> table;
    // Counts misses as well as hits, which shows how far a search went.
    int asked = 0;

    TqlObjectHandlerRef resolve(const tql::id_t& id) override {
        ++asked;
        auto it = table.find(id);
        // Null tells resolveId to go on to the next resolver.
        if (it == table.end()) return nullptr;
        return TqlObjectHandlerRef::acquire(it->second);
    }
    bool obviousMatches(tqlengine::TqlObjectHandlerList&, const tql::id_t&,
                        const tql::select_node_t&, bool) override {
        return false;
    }
    void erase(tqlengine::TqlObjectHandler*, const tql::version_t&) override {}
};

// Registered resolvers are locals of the tests, so the list must be emptied before the next test
// could search through them.
struct Resolvers : ::testing::Test {
    void SetUp() override { tqlengine::clearIdResolvers(); }
    void TearDown() override { tqlengine::clearIdResolvers(); }
};

TEST_F(Resolvers, AnEmptyListAnswersNull) { EXPECT_FALSE(tqlengine::resolveId({1, 2})); }

TEST_F(Resolvers, TheFirstResolverThatKnowsTheIdAnswers) {
    FakeHandler a(classid::Node, 1), b(classid::Node, 2), c(classid::Domain, 3);
    TableResolver first, second;
    first.table[{1, 5}] = &a;
    second.table[{1, 5}] = &b;
    second.table[{1, 6}] = &c;
    tqlengine::registerIdResolver(&first);
    // A null resolver between the two must not keep the search from reaching the second.
    tqlengine::registerIdResolver(nullptr);
    tqlengine::registerIdResolver(&second);

    TqlObjectHandlerRef r = tqlengine::resolveId({1, 5});
    EXPECT_EQ(r.get(), &a);
    EXPECT_EQ(second.asked, 0);
    // One reference from creation and one held by r. Assigning the next answer to r gives the
    // latter back, so the count falls to 1.
    EXPECT_EQ(a.refCount(), 2u);
    r = tqlengine::resolveId({1, 6});
    EXPECT_EQ(r.get(), &c);
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_FALSE(tqlengine::resolveId({1, 7}));
    // The first resolver is asked for 1.5, 1.6 and 1.7; the second only for 1.6 and 1.7, as the
    // first had already answered 1.5.
    EXPECT_EQ(first.asked, 3);
    EXPECT_EQ(second.asked, 2);
}

using FakeSingleton = tqltest::Fake<tqlengine::TqlSingletonHandler>;

TEST(Singletons, RegisteredByClassNumberReplacedByALaterOneClearedByInitEngine) {
    tqlengine::initEngine();
    Journal journal;
    EXPECT_EQ(tqlengine::singleton_handlers(classid::MetaInfo), nullptr);
    auto* meta = new FakeSingleton(classid::MetaInfo, 16, &journal);
    meta->registerSingleton();
    auto* cluster = new FakeSingleton(classid::ClusterInfo, 15, &journal);
    cluster->registerSingleton();
    EXPECT_EQ(tqlengine::singleton_handlers(classid::MetaInfo), meta);
    EXPECT_EQ(tqlengine::singleton_handlers(classid::ClusterInfo), cluster);
    // Still 1 after registering: the registry takes over the creation reference, so the test has
    // none to release.
    EXPECT_EQ(meta->refCount(), 1u);
    // Class numbers end at 94, so 95 is the first one out of range and must answer null.
    EXPECT_EQ(tqlengine::singleton_handlers(95), nullptr);

    meta->registerSingleton();  // the same handler again changes nothing
    EXPECT_TRUE(journal.destroyed.empty());
    auto* meta2 = new FakeSingleton(classid::MetaInfo, 116, &journal);
    // Replacing drops the registry's reference, the last one, so the handler tagged 16 is
    // destroyed here and meta must not be used again.
    meta2->registerSingleton();
    EXPECT_EQ(tqlengine::singleton_handlers(classid::MetaInfo), meta2);
    EXPECT_EQ(journal.destroyed, (std::set<int>{16}));

    // Destroys the two handlers still registered, adding 15 and 116 to the recorded tags. It has
    // to happen while journal is alive, since their destructors write to it.
    tqlengine::initEngine();
    EXPECT_EQ(tqlengine::singleton_handlers(classid::MetaInfo), nullptr);
    EXPECT_EQ(tqlengine::singleton_handlers(classid::ClusterInfo), nullptr);
    EXPECT_EQ(journal.destroyed, (std::set<int>{15, 16, 116}));
}

TEST(Singletons, AnswerNoIdentityFlagsZeroAndKindZero) {
    FakeSingleton s(classid::ClusterInfo, 15);
    // Fake overrides id and tqlVersion, so the qualified calls are needed to reach the singleton
    // class's own answers. Fake leaves tqlFlags and tqlInternalId alone, so plain calls do for
    // them.
    EXPECT_TRUE(s.tqlengine::TqlSingletonHandler::id().empty());
    tql::version_t v = s.tqlengine::TqlSingletonHandler::tqlVersion();
    EXPECT_EQ(v.first, 0);
    EXPECT_EQ(v.second, 0);
    EXPECT_EQ(s.tqlFlags(), 0u);
    EXPECT_TRUE(s.tqlInternalId() == tqlengine::TqlInternalId::computed(classid::ClusterInfo));
}

}  // namespace
