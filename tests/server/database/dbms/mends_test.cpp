// Faults of the real kelvun-dbms that ended the process or failed a request
// the wrong way: a class that allocates a series on create, stored records
// the server cannot load listed below the root, and a report graph whose
// record lacks a value its load reads. The process stays up through all of
// them.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "queues/tql_codec.h"
#include "server/database/dbcache/tree_depth.h"
#include "server/database/mdb/object_ref.h"
#include "server/database/mdb/property.h"
#include "server/database/tqlengine/result_node.h"
#include "server/database/tqlengine/subscriptions.h"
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
constexpr int32_t kDomainNodetype = 1;
constexpr uint32_t kNodeClass = 4;
constexpr uint32_t kParentIdNumber = 2;
constexpr uint32_t kAlertGroup = 203;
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

    // count domains, each created below the one before, the first below
    // the root; their ids, top first.
    std::vector<tql::id_t> nestDomains(int count) {
        std::vector<tql::id_t> ids;
        tql::id_t parent = kRoot;
        for (int i = 0; i < count; ++i) {
            dbms::Tql_Create_Data c;
            c.parent_id = parent;
            c.class_ = kDomainClass;
            c.properties.push_back(tql::property_string_t::create(kName, "d" + std::to_string(i)));
            auto made = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(c));
            EXPECT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
            if (made.status != 0) break;
            parent = made.new_id;
            ids.push_back(parent);
        }
        return ids;
    }
    // Every domain below the roots, nested as they are.
    static std::unique_ptr<tql::select_node_t> allDomains() {
        return Step(kDomainClass, tqlengine::kStepRecursive).want(kName).take();
    }

    // A database stored with count nested domains, the first below the
    // root, as one written before creates were bounded in depth; their
    // ids, top first.
    std::vector<mdb::NodeId> startWithNestedDomains(int count) {
        createEmptyDatabase(d.dbPath());
        start();
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
        std::vector<mdb::NodeId> ids;
        {
            OpenedDatabase db(d.dbPath());
            mdb::NodeId parent{0, 1};
            for (int i = 0; i < count; ++i) {
                const mdb::NodeId id{7, static_cast<uint32_t>(100 + i)};
                db.storeObject(id, parent, kDomainNodetype, "d" + std::to_string(i));
                ids.push_back(id);
                parent = id;
            }
        }
        start();
        return ids;
    }

    FakeDaemon d;
    int32_t serial = 100;
};

// A reader refuses a tree nested deeper than 64 levels and drops the stream
// it came on: such a select is answered with a failure instead.
TEST_F(Mends, ASelectWhoseResultIsDeeperThanAReaderTakesFailsThatRequestAlone) {
    const std::vector<mdb::NodeId> chain = startWithNestedDomains(64);
    dbms::Tql_Select_Data fromRoot;
    fromRoot.root_ids = {kRoot};
    fromRoot.pattern = allDomains();
    auto refused = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(fromRoot));
    EXPECT_EQ(refused.status, kAnomaly);
    EXPECT_TRUE(refused.res.empty());
    EXPECT_EQ(tql::messageTexts(refused.details),
              std::vector<std::string>{"Select result nested deeper than 64"});

    // 64 levels go.
    dbms::Tql_Select_Data below;
    below.root_ids = {mdb::toId(chain.front())};
    below.pattern = allDomains();
    auto taken = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(below));
    ASSERT_EQ(taken.status, 0);
    ASSERT_EQ(taken.res.size(), 1u);
    EXPECT_EQ(tqlengine::countResultNodes(*taken.res[0]), 64u);
    expectAnswering();
}

// Creates and moves (of a node: domains do not move) stop at the depth the
// readers carry, each with its own refusal; the server goes on answering.
TEST_F(Mends, ACreateOrAMoveOneLevelPastTheDepthIsRefused) {
    createEmptyDatabase(d.dbPath());
    start();
    const std::string tooDeep = "Object would lie deeper than " +
                                std::to_string(dbcache::kMaxObjectLevel) + " levels below the root";
    const std::vector<tql::id_t> chain = nestDomains(dbcache::kMaxObjectLevel);
    ASSERT_EQ(chain.size(), std::size_t(dbcache::kMaxObjectLevel));
    dbms::Tql_Create_Data c;
    c.parent_id = chain.back();
    c.class_ = kDomainClass;
    c.properties.push_back(tql::property_string_t::create(kName, "one too deep"));
    auto refused = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(c));
    EXPECT_EQ(refused.status, 10);
    EXPECT_EQ(tql::messageTexts(refused.details), std::vector<std::string>{tooDeep});

    // A node below the root, moved to one level too deep, then to the
    // deepest level.
    dbms::Tql_Create_Data node;
    node.parent_id = kRoot;
    node.class_ = kNodeClass;
    node.properties.push_back(tql::property_string_t::create(kName, "moved"));
    auto made = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(node));
    ASSERT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
    auto move = [&](const tql::id_t& to) {
        dbms::Tql_Update_Data u;
        u.id = made.new_id;
        u.version = made.new_version;
        tql::object_ref_t ref;
        ref.id = to;
        u.properties.push_back(tql::property_object_t::create(kParentIdNumber, ref));
        return request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(std::move(u));
    };
    auto tooFar = move(chain.back());
    EXPECT_EQ(tooFar.status, 10);
    EXPECT_EQ(tql::messageTexts(tooFar.details), std::vector<std::string>{tooDeep});
    auto fits = move(chain[chain.size() - 2]);
    EXPECT_EQ(fits.status, 0) << testing::PrintToString(tql::messageTexts(fits.details));
    expectAnswering();
}

// A database stored with a tree deeper than the creates allow starts and
// names the top of the branch past the depth; once that branch is gone,
// the whole tree is sent again to the subscribers that were refused it.
// One that takes patches has no tree to patch: every change until then
// answers it in full (refused again while the tree is too deep), never
// with a patch.
TEST_F(Mends, ATreeStoredTooDeepStartsNamesItsBranchAndIsWholeOnceItIsGone) {
    const std::vector<mdb::NodeId> chain = startWithNestedDomains(65);
    const int past = dbcache::kMaxObjectLevel;
    EXPECT_TRUE(d.waitLog("Object " + mdb::toString(chain[past]) + " lies " +
                          std::to_string(past + 1) + " levels below the root, deeper than the " +
                          std::to_string(past) +
                          " that selects of the tree carry: move its branch up or delete it"));
    std::vector<int32_t> subscriptions;
    for (int32_t flags :
         {tqlengine::kSubscribe, tqlengine::kSubscribe | tqlengine::kTakesPatches}) {
        dbms::Tql_Select_Data subscribe;
        subscribe.root_ids = {kRoot};
        subscribe.pattern = allDomains();
        subscribe.flags = flags;
        subscriptions.push_back(++serial);
        auto refused = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(
            subscriptions.back(), std::move(subscribe));
        EXPECT_EQ(refused.status, kAnomaly) << flags;
    }

    // A domain beside the chain, below the root.
    dbms::Tql_Create_Data beside;
    beside.parent_id = kRoot;
    beside.class_ = kDomainClass;
    beside.properties.push_back(tql::property_string_t::create(kName, "beside"));
    auto made = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(beside));
    ASSERT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
    for (int32_t subscription : subscriptions)
        EXPECT_EQ(d.reply<queues::RETURN_TQL_SELECT>(subscription).status, kAnomaly);

    // Domains do not move: the branch past the depth is deleted.
    dbms::Tql_Delete_Data del;
    del.id = mdb::toId(chain[past]);
    auto deleted = request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(std::move(del));
    EXPECT_EQ(deleted.status, 0) << testing::PrintToString(tql::messageTexts(deleted.details));
    for (int32_t subscription : subscriptions) {
        auto whole = d.reply<queues::RETURN_TQL_SELECT>(subscription);
        ASSERT_EQ(whole.status, 0);
        ASSERT_EQ(whole.res.size(), 1u);
        EXPECT_EQ(tqlengine::countResultNodes(*whole.res[0]), std::size_t(past) + 2);
    }
    for (const auto& e : d.received) {
        EXPECT_NE(e->type, queues::RETURN_TQL_SELECT_PATCH);
        EXPECT_NE(e->type, queues::RETURN_TQL_SELECT_DELETE_PATCH);
    }
    expectAnswering();
}

// A value too large for one stored record fails the request with its own
// reply, status 14 and the reason; nothing of it stays.
TEST_F(Mends, AValueTooLargeForARecordFailsTheCreateOrUpdateWithItsOwnReply) {
    createEmptyDatabase(d.dbPath());
    start();
    const std::string why = "No space in serialization cache for property 51";
    dbms::Tql_Create_Data c;
    c.parent_id = kRoot;
    c.class_ = kDomainClass;
    c.properties.push_back(tql::property_string_t::create(kName, std::string(9000, 'n')));
    auto refused = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(c));
    EXPECT_EQ(refused.status, kAnomaly);
    EXPECT_EQ(tql::messageTexts(refused.details), std::vector<std::string>{why});

    const std::vector<tql::id_t> made = nestDomains(1);
    ASSERT_EQ(made.size(), 1u);
    dbms::Tql_Select_Data s;
    s.root_ids = {made[0]};
    s.pattern = Step(kDomainClass).take();
    auto read = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(s));
    ASSERT_EQ(read.res.size(), 1u);
    dbms::Tql_Update_Data u;
    u.id = made[0];
    u.version = read.res[0]->version;
    u.properties.push_back(tql::property_string_t::create(kName, std::string(1 << 20, 'u')));
    auto failed = request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(std::move(u));
    EXPECT_EQ(failed.status, kAnomaly);
    EXPECT_EQ(tql::messageTexts(failed.details), std::vector<std::string>{why});

    // Only the one domain below the root, under its old name.
    auto listed = rootChildren();
    ASSERT_EQ(listed.status, 0);
    ASSERT_EQ(listed.res.size(), 1u);
    int domains = 0;
    for (const auto& child : listed.res[0]->children) {
        if (child->class_ != kDomainClass) continue;
        ++domains;
        std::string name;
        child->getProperty(kName).getString(name);
        EXPECT_EQ(name, "d0");
    }
    EXPECT_EQ(domains, 1);
    expectAnswering();
}

// A reference of neither zero nor two numbers fails the create, and the reply
// says which property it was given for.
TEST_F(Mends, AMalformedReferenceFailsTheCreateNamingTheProperty) {
    createEmptyDatabase(d.dbPath());
    start();
    dbms::Tql_Create_Data c;
    c.parent_id = kRoot;
    c.class_ = kDomainClass;
    c.properties.push_back(tql::property_string_t::create(kName, "referring"));
    c.properties.push_back(
        tql::property_object_t::create(kAlertGroup, tql::object_ref_t{{1, 2, 3}, {}}));
    auto refused = request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(c));
    EXPECT_EQ(refused.status, kAnomaly);
    EXPECT_EQ(tql::messageTexts(refused.details),
              std::vector<std::string>{
                  "toNodeId invoked on an id_t of size != 2, while updating alertGroup"});
    expectAnswering();
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(bytes[at + i]);
    return v;
}

// An orderly stop leaves every commit in the block file and the journal on
// a half with nothing to replay: a damaged copy of a transaction in the
// journal cannot take later commits back at the next start.
TEST_F(Mends, AnOrderlyStopLeavesNothingForTheJournalToReplay) {
    createEmptyDatabase(d.dbPath());
    start();
    for (int i = 0; i < 5; ++i) {
        dbms::Tql_Create_Data c;
        c.parent_id = kRoot;
        c.class_ = kDomainClass;
        c.properties.push_back(
            tql::property_string_t::create(kName, "journal copy " + std::to_string(i)));
        ASSERT_EQ((request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(c)).status), 0);
    }
    ASSERT_EQ(d.stop(), 0) << d.stderrText();
    {
        std::fstream file(d.dbPath(), std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The internal journal's blocks, as the header names them.
        const uint64_t block = bigEndian32(bytes, 8);
        const uint64_t first = bigEndian32(bytes, 16) * block;
        const uint64_t end = first + bigEndian32(bytes, 20) * block;
        const size_t at = bytes.find("journal copy 1", first);
        ASSERT_LT(at, end) << "no copy of the second create in the journal";
        file.seekp(std::streamoff(at));
        file.put(char(bytes[at] ^ 0x20));
    }
    start();
    dbms::Tql_Select_Data r;
    r.root_ids = {kRoot};
    r.pattern = Step(kDomainClass).next(Step(kDomainClass).want(kName)).take();
    auto read = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(r));
    ASSERT_EQ(read.status, 0);
    ASSERT_EQ(read.res.size(), 1u);
    std::set<std::string> names;
    for (const auto& child : read.res[0]->children) {
        std::string name;
        child->getProperty(kName).getString(name);
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"journal copy 0", "journal copy 1", "journal copy 2",
                                            "journal copy 3", "journal copy 4"}));
}

// Deleting the root would send the whole tree to the deletion queue and
// leave nothing to create below.
TEST_F(Mends, TheRootDomainCannotBeDeleted) {
    createEmptyDatabase(d.dbPath());
    start();
    dbms::Tql_Delete_Data del;
    del.id = kRoot;
    auto refused = request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(std::move(del));
    EXPECT_EQ(refused.status, 13);
    EXPECT_EQ(tql::messageTexts(refused.details),
              std::vector<std::string>{"Cannot delete this object"});
    EXPECT_EQ(nestDomains(2).size(), 2u);
    expectAnswering();
}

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

INSTANTIATE_TEST_SUITE_P(BelowTheRoot, Unloadable,
                         ::testing::Values(UnloadableCase{"report graph without name", 30, "",
                                                          "Cannot load object 1.600: "}),
                         [](const auto& info) { return testnames::fromLabel(info.param.label); });

// A child record of a node type without class is skipped, reported once, so
// that it cannot hide its siblings.
TEST_F(Mends, AChildOfANodeTypeWithoutClassIsSkippedOnce) {
    const mdb::PropertySomething32<unsigned int, 9> series(kTsdbIndex, 77);
    startWith({1, 600}, 200, "odd", {&series});
    for (int i = 0; i < 2; ++i) {
        auto listed = rootChildren();
        ASSERT_EQ(listed.status, 0) << testing::PrintToString(tql::messageTexts(listed.details));
        ASSERT_EQ(listed.res.size(), 1u);
        EXPECT_FALSE(listed.res[0]->children.empty());
        for (const auto& child : listed.res[0]->children) EXPECT_NE(child->id, (tql::id_t{1, 600}));
    }
    int skipped = 0;
    for (const std::string& l : d.lines())
        if (l.rfind("Skipping child record ", 0) == 0) {
            ++skipped;
            EXPECT_NE(l.find(" of 0.1, which the server cannot load"), std::string::npos) << l;
        }
    EXPECT_EQ(skipped, 1);
    expectAnswering();
}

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
