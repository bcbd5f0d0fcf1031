// Faults of the real kelvun-dbms that ended the process or failed a request
// the wrong way: a class that allocates a series on create, stored records
// the server cannot load listed below the root, and a report graph whose
// record lacks a value its load reads. The process stays up through all of
// them.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "queues/tql_codec.h"
#include "server/database/mdb/property.h"
#include "tests/param_names.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace dbmstest {
namespace {

using tqltest::Step;

constexpr uint32_t kName = 51;
constexpr uint32_t kRealName = 900;
constexpr uint32_t kPassword = 901;
constexpr uint32_t kUserClass = 8;
constexpr uint32_t kDomainClass = 3;
constexpr uint32_t kTsdbIncident = 2601;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kTsdbIndex = 2600;
constexpr int32_t kAnomaly = 14;
// The fake time-series server's first handle.
constexpr uint32_t kFirstHandle = 1000;
const tql::id_t kRoot{0, 1};

class Mends : public ::testing::Test {
  protected:
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& l : d.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
            std::fprintf(stderr, "stderr: %s\n", d.stderrText().c_str());
        }
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }
    void start() {
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    // A database that a first run made its cluster objects in (which lists
    // the root's children), with the record added after that run.
    void startWith(mdb::NodeId id, int32_t nodeType, const std::string& name,
                   const std::vector<const mdb::Property*>& more) {
        createEmptyDatabase(d.dbPath());
        start();
        ASSERT_EQ(d.stop(), 0) << d.stderrText();
        {
            OpenedDatabase db(d.dbPath());
            db.storeObject(id, {0, 1}, nodeType, name, more);
        }
        start();
    }

    template <queues::event_t Reply, queues::event_t Request, class Payload>
    typename queues::event_of<Reply>::payload_type request(Payload payload) {
        return d.request<Reply, Request>(++serial, std::move(payload));
    }
    // The root's children of any class, with their names.
    dbms::Return_Tql_Select_Data rootChildren() {
        dbms::Tql_Select_Data r;
        r.root_ids = {kRoot};
        r.pattern = Step(kDomainClass).next(Step(tqlengine::kAnyClass).want(kName)).take();
        return request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(r));
    }
    // The server still answers: the domains below the root.
    void expectAnswering() {
        dbms::Tql_Select_Data r;
        r.root_ids = {kRoot};
        r.pattern = Step(kDomainClass).take();
        EXPECT_EQ((request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(r)).status), 0);
    }

    FakeDaemon d;
    int32_t serial = 100;
};

TEST_F(Mends, AUserCreatedBelowTheRootGetsItsIncidentSeries) {
    createEmptyDatabase(d.dbPath());
    start();
    dbms::Tql_Create_Data c;
    c.parent_id = kRoot;
    c.class_ = kUserClass;
    c.properties.push_back(tql::property_string_t::create(kName, "alice"));
    c.properties.push_back(tql::property_string_t::create(kRealName, "Alice"));
    c.properties.push_back(tql::property_string_t::create(kPassword, "secret"));
    auto made = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(c));
    ASSERT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
    ASSERT_EQ(made.new_id.size(), 2u);

    auto asked = d.take(kTsdb, queues::CREATE_TIMESERIES);
    ASSERT_TRUE(asked);
    const tsdb::time_series_layout_t& layout =
        static_cast<queues::event_of<queues::CREATE_TIMESERIES>&>(*asked).payload;
    EXPECT_EQ(layout.data_type, 4u);
    ASSERT_EQ(layout.levels.size(), 1u);
    EXPECT_EQ(layout.levels[0].entries, 102400u);
    EXPECT_EQ(layout.levels[0].level_data, 1u);

    dbms::Tql_Select_Data s;
    s.root_ids = {made.new_id};
    s.pattern = Step(kUserClass).want(kTsdbIncident).take();
    auto read = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(s));
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.res.size(), 1u);
    const auto* series =
        dynamic_cast<const tql::property_index_t*>(read.res[0]->findProperty(kTsdbIncident));
    ASSERT_NE(series, nullptr);
    EXPECT_FALSE(series->is_null);
    EXPECT_EQ(series->value, kFirstHandle);
}

// A stored record below the root that the server cannot make an object of.
struct UnloadableCase {
    const char* label;
    int32_t nodeType;
    // Empty: the record holds no name.
    const char* name;
    // The start of the failed request's text.
    const char* failure;
};

class Unloadable : public Mends, public ::testing::WithParamInterface<UnloadableCase> {
  protected:
    void SetUp() override {
        const mdb::PropertySomething32<unsigned int, 9> series(kTsdbIndex, 77);
        const mdb::PropertySomething32<unsigned int, 1> order(kOrder, 1);
        startWith({1, 600}, GetParam().nodeType, GetParam().name, {&series, &order});
    }
};

// The listing fails alone, with status 14, as often as it is asked, and the
// server goes on answering.
TEST_P(Unloadable, ListingTheRootsChildrenFailsThatRequestAlone) {
    const UnloadableCase& c = GetParam();
    for (int i = 0; i < 2; ++i) {
        auto listed = rootChildren();
        EXPECT_EQ(listed.status, kAnomaly);
        EXPECT_TRUE(listed.res.empty());
        const std::vector<std::string> texts = tql::messageTexts(listed.details);
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0].rfind(c.failure, 0), 0u) << texts[0];
    }
    expectAnswering();
}

INSTANTIATE_TEST_SUITE_P(
    BelowTheRoot, Unloadable,
    ::testing::Values(UnloadableCase{"node type without class", 200, "odd",
                                     "Object load failed in generic object handler: "},
                      UnloadableCase{"report graph without name", 30, "",
                                     "Cannot load object 1.600: "}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

// The graph asked for by its id fails the request the same way.
TEST_F(Mends, SelectingAGraphWithoutNameFailsThatRequestAlone) {
    const mdb::PropertySomething32<unsigned int, 1> order(kOrder, 1);
    startWith({1, 601}, 30, "", {&order});
    dbms::Tql_Select_Data s;
    s.root_ids = {{1, 601}};
    s.pattern = Step(tqlengine::kAnyClass).want(kName).take();
    auto read = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(s));
    EXPECT_EQ(read.status, kAnomaly);
    EXPECT_TRUE(read.res.empty());
    const std::vector<std::string> texts = tql::messageTexts(read.details);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("Cannot load object 1.601: ", 0), 0u) << texts[0];
    expectAnswering();
}

}  // namespace
}  // namespace dbmstest
