#include "tql/hierarchy_manager.h"

#include <gtest/gtest.h>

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
            ++questions;
            dbms::Return_Tql_Select_Data reply;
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

TEST(HierarchyManagerEarly, AQuestionBeforeTheFirstTreeRaises) {
    tql::HierarchyManager manager;
    EXPECT_FALSE(manager.initialised());
    try {
        manager.isAncestor({1}, {1});
        FAIL() << "no exception";
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.message(), "HierarchyManager::isAncestor() invoked on uninitialized object");
    }
}

}  // namespace
