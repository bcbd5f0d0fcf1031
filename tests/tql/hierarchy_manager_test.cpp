#include "tql/hierarchy_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "common/property.h"

namespace {

using tql::id_t;

struct LogLines : logging::ParentLog {
    std::vector<std::string> lines;
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
};

std::unique_ptr<tql::select_result_t> node(id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->id = std::move(id);
    return n;
}

void add(tql::select_result_t& parent, std::unique_ptr<tql::select_result_t> child) {
    parent.children.emplace_back(std::move(child));
}

// The database behind the fallback: parent links it knows, by object.
struct FakeDatabase {
    std::map<id_t, id_t> parents;
    std::map<id_t, bool> notAnObject;  // answers with a string instead
    int questions = 0;

    tqlutil::dbms_link link() {
        tqlutil::dbms_link l;
        l.select = [this](const dbms::Tql_Select_Data& request) {
            dbms::Return_Tql_Select_Data reply;
            // Gives up in the end, so that a walk without a bound of its own
            // still ends here.
            if (++questions > 5000) return reply;
            const id_t& asked = request.root_ids.at(0);
            auto it = parents.find(asked);
            if (it == parents.end()) return reply;  // nothing matched
            auto r = node(asked);
            if (notAnObject.count(asked) != 0) {
                r->properties[2] = tql::property_ptr(
                    std::make_unique<tql::property_string_t>(2, std::string("x")));
            } else {
                r->properties[2] = tql::property_ptr(
                    std::make_unique<tql::property_object_t>(2, tql::object_ref_t{it->second, {}}));
            }
            reply.res.emplace_back(std::move(r));
            return reply;
        };
        return l;
    }
};

class HierarchyManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::setParentLog(&log);
        // 1 ─ 1.1 ─ 1.1.1
        //   └ 1.2
        auto top = node({1});
        auto a = node({1, 1});
        add(*a, node({1, 1, 1}));
        add(*top, std::move(a));
        add(*top, node({1, 2}));
        manager.rebuild(*top);
    }
    void TearDown() override { logging::setParentLog(nullptr); }

    LogLines log;
    FakeDatabase db;
    tqlutil::dbms_link link = db.link();
    tql::HierarchyManager manager{&link};
};

TEST_F(HierarchyManagerTest, AnswersFromTheTable) {
    struct Case {
        id_t a, b;
        bool expected;
    };
    const Case cases[] = {
        {{1}, {1, 1, 1}, true},     {{1, 1}, {1, 1, 1}, true}, {{1, 1}, {1, 1}, true},
        {{1, 2}, {1, 1, 1}, false}, {{1, 1}, {1}, false},      {{}, {1, 2}, true},
        {{1, 1, 1}, {1, 1}, false}, {{9, 9}, {9, 9}, true},  // itself, unknown to the table
    };
    for (const auto& c : cases) {
        EXPECT_EQ(manager.isAncestor(c.a, c.b), c.expected)
            << id_t::toString(c.a) << " above " << id_t::toString(c.b);
    }
    EXPECT_EQ(db.questions, 0);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(manager.parents().at(id_t{1}), id_t{});
}

TEST_F(HierarchyManagerTest, FallsBackToTheDatabaseForEachMissingLinkOnEveryCall) {
    db.parents[{5, 2}] = {5, 1};
    db.parents[{5, 1}] = {1, 2};
    for (int round = 1; round <= 2; ++round) {
        EXPECT_TRUE(manager.isAncestor({1}, {5, 2}));
        EXPECT_EQ(db.questions, 2 * round);
    }
    const std::vector<std::string> expected = {
        "Fallback looking up parent of 5.2", "Fallback looking up parent of 5.1",
        "Fallback looking up parent of 5.2", "Fallback looking up parent of 5.1"};
    EXPECT_EQ(log.lines, expected);
    EXPECT_EQ(manager.parents().count(id_t{5, 2}), 0u);  // not added to the table
}

TEST_F(HierarchyManagerTest, AnUnknownObjectIsNotBelow) {
    EXPECT_FALSE(manager.isAncestor({1}, {7, 7}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "Could not find parent of 7.7");
}

TEST_F(HierarchyManagerTest, RebuildReplacesTheTableAndKeepsTheFirstEntry) {
    auto top = node({2});
    auto a = node({2, 1});
    add(*a, node({2, 2}));
    add(*top, std::move(a));
    add(*top, node({2, 2}));  // seen again lower in the order: the first entry stays
    manager.rebuild(*top);
    EXPECT_EQ(manager.parents().size(), 3u);
    EXPECT_EQ(manager.parents().at(id_t{2, 2}), (id_t{2, 1}));
    EXPECT_TRUE(manager.isAncestor({2, 1}, {2, 2}));
    EXPECT_FALSE(manager.isAncestor({1}, {1, 1}));  // the old links are gone
}

TEST(HierarchyManagerDeathTest, AWrongKindOfParentIsAConsistencyFailure) {
    FakeDatabase db;
    db.parents[{5, 2}] = {5, 1};
    db.notAnObject[{5, 2}] = true;
    tqlutil::dbms_link link = db.link();
    tql::HierarchyManager manager(&link);
    manager.rebuild(*node({1}));
    EXPECT_DEATH(manager.isAncestor({1}, {5, 2}), "checked_cast failed");
}

TEST(HierarchyManagerEarly, AQuestionBeforeTheFirstTreeRaisesAnOrdinaryError) {
    tql::HierarchyManager manager;
    EXPECT_FALSE(manager.initialised());
    try {
        manager.isAncestor({1}, {1});
        FAIL() << "no exception";
    } catch (const error::Exception& e) {
        EXPECT_EQ(dynamic_cast<const error::EFatal*>(&e), nullptr);
        EXPECT_EQ(e.message(), "HierarchyManager::isAncestor() invoked on uninitialized object");
    }
}

// Parent links of the database that run in a circle, or a long chain of
// them: the walk asks at most 1000 questions and answers false when it has
// not ended by then.
TEST_F(HierarchyManagerTest, TheFallbackWalkEndsAfterAThousandQuestions) {
    struct Case {
        const char* label;
        uint32_t chain;  // 6.1 -> 6.2 -> ... -> 6.chain -> 1.2; 0: 5.1 <-> 5.2
        bool expected;
        const char* lastLine;
    };
    const Case cases[] = {
        {"circle", 0, false, "Could not find parent of 5.1"},
        {"chain of 1000", 1000, true, "Fallback looking up parent of 6.1000"},
        {"chain of 1001", 1001, false, "Could not find parent of 6.1001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        db.parents.clear();
        db.questions = 0;
        log.lines.clear();
        id_t start;
        if (c.chain == 0) {
            db.parents[{5, 1}] = {5, 2};
            db.parents[{5, 2}] = {5, 1};
            start = {5, 1};
        } else {
            for (uint32_t k = 1; k < c.chain; ++k) db.parents[{6, k}] = {6, k + 1};
            db.parents[{6, c.chain}] = {1, 2};
            start = {6, 1};
        }
        EXPECT_EQ(manager.isAncestor({1}, start), c.expected);
        EXPECT_EQ(db.questions, std::min<int>(c.chain == 0 ? 1000 : int(c.chain), 1000));
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back(), c.lastLine);
    }
}

}  // namespace
