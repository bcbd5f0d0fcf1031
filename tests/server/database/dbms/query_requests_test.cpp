// The query requests of the real kelvun-dbms, sent as a sibling would:
// creates, updates, deletes and selects of domains with their replies and
// the database after them, the retirement of deleted-object records, a
// subscription's patches and forgetting, simple subscriptions and the
// node-class translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "io/selector.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace dbmstest {
namespace {

using tqltest::Step;

constexpr uint32_t kName = 51;
constexpr uint32_t kDomain = 3;
const tql::id_t kRoot{0, 1};

class Server : public ::testing::Test {
  protected:
    void SetUp() override {
        createEmptyDatabase(d.dbPath());
        // Anomalies are logged.
        d.config.log_mask = 0x4000;
        prepare();
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        if (HasFailure())
            for (const std::string& l : d.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        if (HasFailure()) std::fprintf(stderr, "stderr: %s\n", d.stderrText().c_str());
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }
    // Records stored before the server starts.
    virtual void prepare() {}

    template <queues::event_t Reply, queues::event_t Request, class Payload>
    typename queues::event_of<Reply>::payload_type request(Payload payload) {
        return d.request<Reply, Request>(++serial, std::move(payload));
    }
    dbms::Return_Tql_Create_Data create(const tql::id_t& parent, const std::string& name,
                                        tql::id_t user = {}) {
        dbms::Tql_Create_Data r;
        r.parent_id = parent;
        r.class_ = kDomain;
        r.properties.push_back(tql::property_string_t::create(kName, name));
        r.user_id = std::move(user);
        return request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(std::move(r));
    }
    dbms::Return_Tql_Update_Data rename(const tql::id_t& id, const tql::version_t& version,
                                        const std::string& name, tql::id_t user = {}) {
        dbms::Tql_Update_Data r;
        r.id = id;
        r.version = version;
        r.properties.push_back(tql::property_string_t::create(kName, name));
        r.user_id = std::move(user);
        return request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(std::move(r));
    }
    dbms::Return_Tql_Delete_Data remove(const tql::id_t& id, const tql::version_t& version,
                                        tql::id_t user = {}) {
        dbms::Tql_Delete_Data r;
        r.id = id;
        r.version = version;
        r.user_id = std::move(user);
        return request<queues::RETURN_TQL_DELETE, queues::TQL_DELETE>(std::move(r));
    }
    dbms::Return_Tql_Delete_Data retire(const tql::id_t& id, const tql::version_t& version) {
        dbms::Retire_Deleted_Data r;
        r.id = id;
        r.version = version;
        return request<queues::RETURN_TQL_DELETE, queues::RETIRE_DELETED>(std::move(r));
    }
    // The names of the domains below the root.
    std::vector<std::string> domains() {
        dbms::Tql_Select_Data r;
        r.root_ids = {kRoot};
        r.pattern = Step(kDomain).next(Step(kDomain).want(kName)).take();
        auto reply = request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(std::move(r));
        EXPECT_EQ(reply.status, 0);
        std::vector<std::string> names;
        for (const auto& top : reply.res)
            for (const auto& child : top->children) names.push_back(nameOf(*child));
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string nameOf(const tql::select_result_t& r) {
        const auto* p = dynamic_cast<const tql::property_string_t*>(r.findProperty(kName));
        return p ? p->value : "<no name>";
    }
    // The next notice of a simple subscription about the object.
    std::unique_ptr<queues::event> noticeAbout(const tql::id_t& id) {
        for (;;) {
            auto e = d.take(kDbms, queues::RETURN_TQL_SIMPLE_SUBSCRIBE);
            if (!e) return e;
            const auto& n =
                static_cast<queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(*e).payload;
            if (!n.obj_path.empty() && n.obj_path[0].id == id) return e;
        }
    }
    // How often the server has flushed its journal.
    uint64_t journalFlushes() {
        queues::event_of<queues::GET_METRIC> m(kDbms, ++serial);
        m.payload.id = {"journal", "sync"};
        d.send(m);
        auto timing = d.take(kDbms, queues::RETURN_METRIC_TIMING);
        EXPECT_TRUE(timing);
        if (!timing) return 0;
        return static_cast<queues::event_of<queues::RETURN_METRIC_TIMING>&>(*timing).payload.n;
    }
    static std::string detail(const tql::message_list& details) {
        if (details.size() != 1) return "<" + std::to_string(details.size()) + " details>";
        EXPECT_EQ(details[0].msg_type, 3);
        return details[0].msg;
    }

    FakeDaemon d;
    int32_t serial = 100;
};

TEST_F(Server, CreatesUpdatesAndDeletesAnswerTheirStatus) {
    auto a = create(kRoot, "a");
    ASSERT_EQ(a.status, 0) << detail(a.details);
    EXPECT_TRUE(a.details.empty());
    ASSERT_EQ(a.new_id.size(), 2u);
    auto missing = create({9, 9}, "b");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(detail(missing.details), "Id 9.9 not found");
    EXPECT_TRUE(missing.new_id.empty());
    EXPECT_EQ(missing.new_version.second, 0);
    // The failed create took a stamp of its own.
    auto c = create(kRoot, "c");
    ASSERT_EQ(c.status, 0);
    EXPECT_EQ(c.new_version.first, a.new_version.first);
    EXPECT_EQ(c.new_version.second, a.new_version.second + 2);
    EXPECT_EQ(domains(), (std::vector<std::string>{"a", "c"}));

    auto stale = rename(a.new_id, {1, 1}, "x");
    EXPECT_EQ(stale.status, 3);
    EXPECT_EQ(detail(stale.details), "");
    EXPECT_EQ(stale.new_version.second, 0);
    auto unknown = rename({9, 9}, {}, "x");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(detail(unknown.details), "Id 9.9 not found");
    auto badUser = rename(a.new_id, a.new_version, "x", {1});
    EXPECT_EQ(badUser.status, 14);
    EXPECT_EQ(detail(badUser.details), "toNodeId invoked on an id_t of size != 2");
    auto renamed = rename(a.new_id, a.new_version, "a2");
    ASSERT_EQ(renamed.status, 0) << detail(renamed.details);
    EXPECT_TRUE(renamed.details.empty());
    EXPECT_EQ(badUser.new_version.second, 0);
    // Every request took a stamp: the stale, unknown and refused ones too.
    EXPECT_EQ(renamed.new_version.second, c.new_version.second + 4);
    EXPECT_EQ(domains(), (std::vector<std::string>{"a2", "c"}));

    EXPECT_EQ(remove({9, 9}, {}).status, 1);
    EXPECT_EQ(remove(c.new_id, c.new_version, {1}).status, 14);
    auto gone = remove(c.new_id, c.new_version);
    EXPECT_EQ(gone.status, 0);
    EXPECT_TRUE(gone.details.empty());
    EXPECT_EQ(domains(), (std::vector<std::string>{"a2"}));
}

// Creates that arrive together share one journal flush: each is answered,
// in the order sent, once that flush has made it durable, not each after a
// flush of its own.
TEST_F(Server, CreatesSentTogetherShareOneJournalFlush) {
    constexpr int kCreates = 20;
    const uint64_t before = journalFlushes();
    // The requests leave in one write when this side next waits, so that
    // the server finds them all at once.
    io::setTurnsEndInWaits(true);
    const int32_t first = serial + 1;
    for (int i = 0; i < kCreates; ++i) {
        dbms::Tql_Create_Data r;
        r.parent_id = kRoot;
        r.class_ = kDomain;
        r.properties.push_back(tql::property_string_t::create(kName, "d" + std::to_string(i)));
        d.send(queues::event_of<queues::TQL_CREATE>(kDbms, ++serial, std::move(r)));
    }
    for (int i = 0; i < kCreates; ++i) {
        auto made = d.reply<queues::RETURN_TQL_CREATE>(first + i);
        EXPECT_EQ(made.status, 0) << detail(made.details);
    }
    io::setTurnsEndInWaits(false);
    const uint64_t flushes = journalFlushes() - before;
    // The journal's flush of asynchronous ends, once a second, may fall
    // among them as well.
    EXPECT_GE(flushes, 1u);
    EXPECT_LE(flushes, 2u);
    EXPECT_EQ(domains().size(), size_t(kCreates));
}

// A create's object is seen by nobody before the journal flush that makes
// it durable: a select that finds it, a subscription's patch and a simple
// subscriber's notice about it all reach their requester after the
// create's own answer, which waits for that flush.
TEST_F(Server, NoSelectOrNoticeShowsACreateBeforeItsFlush) {
    dbms::Tql_Select_Data watched;
    watched.root_ids = {kRoot};
    watched.pattern = Step(kDomain).next(Step(kDomain).want(kName)).take();
    watched.flags = 1 | 16;
    const int32_t subscribed = ++serial;
    d.send(queues::event_of<queues::TQL_SELECT>(kDbms, subscribed, std::move(watched)));
    ASSERT_TRUE(d.take(kDbms, queues::RETURN_TQL_SELECT));
    dbms::Tql_Simple_Subscribe_Data simple;
    simple.root = kRoot;
    simple.classes = {13};
    simple.operations = {0};
    simple.include_own_operations = true;
    const int32_t told = ++serial;
    d.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDbms, told, simple));
    d.recorded.clear();

    // The create and a select that finds its object leave in one write, so
    // that the server takes the select while the create's answer waits.
    io::setTurnsEndInWaits(true);
    dbms::Tql_Create_Data made;
    made.parent_id = kRoot;
    made.class_ = kDomain;
    made.properties.push_back(tql::property_string_t::create(kName, "fresh"));
    const int32_t creating = ++serial;
    d.send(queues::event_of<queues::TQL_CREATE>(kDbms, creating, std::move(made)));
    dbms::Tql_Select_Data once;
    once.root_ids = {kRoot};
    once.pattern = Step(kDomain).next(Step(kDomain).want(kName)).take();
    const int32_t selecting = ++serial;
    d.send(queues::event_of<queues::TQL_SELECT>(kDbms, selecting, std::move(once)));
    auto created = d.reply<queues::RETURN_TQL_CREATE>(creating);
    ASSERT_EQ(created.status, 0) << detail(created.details);
    auto found = d.reply<queues::RETURN_TQL_SELECT>(selecting);
    auto patch = d.take(kDbms, queues::RETURN_TQL_SELECT_PATCH);
    auto notice = noticeAbout(created.new_id);
    io::setTurnsEndInWaits(false);

    // Each of them shows the new object ...
    std::vector<std::string> names;
    for (const auto& top : found.res)
        for (const auto& child : top->children) names.push_back(nameOf(*child));
    EXPECT_NE(std::find(names.begin(), names.end(), "fresh"), names.end());
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->inresponse, subscribed);
    EXPECT_EQ(static_cast<queues::event_of<queues::RETURN_TQL_SELECT_PATCH>&>(*patch).payload.id,
              created.new_id);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->inresponse, told);
    // ... and came after the create's answer.
    std::vector<std::string> order;
    for (const Recorded& r : d.recorded)
        if (r.from == kDbms && r.what.rfind("log: ", 0) != 0) order.push_back(r.what);
    const auto answered = std::find(order.begin(), order.end(), "RETURN_TQL_CREATE");
    ASSERT_NE(answered, order.end());
    for (const char* seen :
         {"RETURN_TQL_SELECT", "RETURN_TQL_SELECT_PATCH", "RETURN_TQL_SIMPLE_SUBSCRIBE"}) {
        const auto at = std::find(order.begin(), order.end(), seen);
        ASSERT_NE(at, order.end()) << seen;
        EXPECT_GT(at - order.begin(), answered - order.begin()) << seen;
    }
}

// The names of the domains below the root, as the server selects them.
std::vector<std::string> domainsOf(FakeDaemon& d, int32_t serial) {
    dbms::Tql_Select_Data r;
    r.root_ids = {kRoot};
    r.pattern = Step(kDomain).next(Step(kDomain).want(kName)).take();
    auto reply = d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(serial, std::move(r));
    EXPECT_EQ(reply.status, 0);
    std::vector<std::string> names;
    for (const auto& top : reply.res)
        for (const auto& child : top->children) {
            const auto* p = dynamic_cast<const tql::property_string_t*>(child->findProperty(kName));
            names.push_back(p ? p->value : "<no name>");
        }
    std::sort(names.begin(), names.end());
    return names;
}

// A failed journal flush refuses every create it was to make durable, and
// none of them is in the database after a restart; the server ends, as
// after any failed flush. (kelvun-dbms-failing-sync fails its flushes once
// the trigger file exists.)
TEST(FailedFlush, RefusesEveryHeldCreateAndKeepsNoneOfThem) {
    FakeDaemon d;
    createEmptyDatabase(d.dbPath());
    const std::string trigger = d.path("fail-sync");
    ::setenv("KELVUN_FAIL_SYNC", trigger.c_str(), 1);
    d.program = "kelvun-dbms-failing-sync";
    d.start();
    ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    int32_t serial = 100;
    dbms::Tql_Create_Data before;
    before.parent_id = kRoot;
    before.class_ = kDomain;
    before.properties.push_back(tql::property_string_t::create(kName, "before"));
    ASSERT_EQ((d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, before).status),
              0);

    std::ofstream(trigger) << "fail\n";
    constexpr int kCreates = 10;
    // The creates leave in one write, so that the server holds them all
    // for one flush.
    io::setTurnsEndInWaits(true);
    for (int i = 0; i < kCreates; ++i) {
        dbms::Tql_Create_Data r;
        r.parent_id = kRoot;
        r.class_ = kDomain;
        r.properties.push_back(tql::property_string_t::create(kName, "d" + std::to_string(i)));
        d.send(queues::event_of<queues::TQL_CREATE>(kDbms, ++serial, std::move(r)));
    }
    EXPECT_EQ(d.exitCode(), 1);
    io::setTurnsEndInWaits(false);
    ::unsetenv("KELVUN_FAIL_SYNC");
    EXPECT_NE(d.stderrText().find("Fatal: Error when syncing journal"), std::string::npos)
        << d.stderrText();
    size_t refused = 0;
    for (const auto& e : d.received) {
        if (e->type != queues::RETURN_TQL_CREATE) continue;
        const auto& a = static_cast<queues::event_of<queues::RETURN_TQL_CREATE>&>(*e).payload;
        EXPECT_EQ(a.status, 14);
        ASSERT_EQ(a.details.size(), 1u);
        EXPECT_EQ(a.details[0].msg, "Error when syncing journal");
        EXPECT_TRUE(a.new_id.empty());
        ++refused;
    }
    EXPECT_GE(refused, 1u);
    EXPECT_LE(refused, size_t(kCreates));

    // A pool does not take a sibling back after a crash: the restart has a
    // daemon of its own on the same file.
    FakeDaemon again;
    again.config.dbms_odb_file_path = d.dbPath();
    again.start();
    ASSERT_TRUE(again.waitInitialized()) << again.stderrText();
    EXPECT_EQ(domainsOf(again, ++serial), (std::vector<std::string>{"before"}));
    EXPECT_EQ(again.stop(), 0) << again.stderrText();
}

class Retirement : public Server {
  protected:
    // Remains as a deletion leaves them, in a database the server made.
    void prepare() override {
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        ASSERT_EQ(d.stop(), 0);
        try {
            OpenedDatabase db(d.dbPath());
            storeRemains(db, {7, 1}, {0, 3}, false);
            storeRemains(db, {7, 2}, {7, 9}, true);
        } catch (const error::Exception& x) {
            FAIL() << x.text();
        }
        d.recorded.clear();
    }
    static void storeRemains(OpenedDatabase& db, mdb::NodeId id, mdb::NodeId parent, bool grid) {
        mdb::SerializationCache& c = db.engine().serializationCache;
        c.reset();
        c.add(mdb::PropertyNodeId(0, id));
        c.add(mdb::PropertyNodeId(2, parent));
        c.add(mdb::PropertyVersion(1, {}));
        c.add(mdb::PropertyEnum<int32_t>(3, 0));
        if (grid) {
            c.add(mdb::PropertyNodeId(kMasterId, {5, 5}));
            c.add(mdb::PropertyVersion(kMasterVersion, {5, 6}));
            c.add(mdb::PropertyNodeId(kMountPoint, {0, 1}));
        }
        mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
    }
    static constexpr uint32_t kMountPoint = 63;
    static constexpr uint32_t kMasterId = 3800;
    static constexpr uint32_t kMasterVersion = 3802;
};

TEST_F(Retirement, RemovesOrRewritesDeletedObjectRecords) {
    struct Case {
        tql::id_t id;
        tql::version_t version;
        int32_t status;
        const char* detail;
    };
    const Case cases[] = {
        {{9, 9}, {}, 1, "Given ID not found"},
        {kRoot, {}, 1, "Given ID does not refer to a deleted object"},
        {{7, 1}, {5, 5}, 3, ""},
        {{7, 1}, {}, 0, nullptr},
        {{7, 2}, {}, 0, nullptr},
        // Rewritten with a new version: the old one is stale now.
        {{7, 2}, {}, 3, ""},
        {{7, 1}, {}, 1, "Given ID not found"},
        {{7}, {}, 14, "toNodeId invoked on an id_t of size != 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(tql::id_t::toString(c.id));
        auto reply = retire(c.id, c.version);
        EXPECT_EQ(reply.status, c.status);
        if (c.detail == nullptr)
            EXPECT_TRUE(reply.details.empty());
        else
            EXPECT_EQ(detail(reply.details), c.detail);
    }
    ASSERT_EQ(d.stop(), 0);
    {
        OpenedDatabase db(d.dbPath());
        EXPECT_THROW(db.indexes().uniqueLookup(0, {7, 1}), mdb::error_nomatch);
        mdb::ObjectRef kept = db.indexes().uniqueLookup(0, {7, 2});
        ASSERT_FALSE(kept.isNull());
        mdb::ObjectBuffer record = mdb::ObjectBuffer::load(kept, db.engine());
        mdb::PropertyVersion version(1);
        version.loadCompat(record);
        EXPECT_NE(version.value.second, 0);
        for (uint32_t gone : {kMountPoint, kMasterId, kMasterVersion}) {
            mdb::PropertyNodeId p(gone);
            EXPECT_THROW(p.load(record), mdb::error_nullprop) << gone;
        }
    }
    d.recorded.clear();
    d.start();
    ASSERT_TRUE(d.waitInitialized());
}

TEST_F(Server, ASubscriptionGetsPatchesUntilItIsForgotten) {
    dbms::Tql_Select_Data r;
    r.root_ids = {kRoot};
    r.pattern = Step(kDomain).next(Step(kDomain).want(kName)).take();
    r.flags = 1 | 16;
    const int32_t subscribing = ++serial;
    d.send(queues::event_of<queues::TQL_SELECT>(kDbms, subscribing, std::move(r)));
    ASSERT_TRUE(d.take(kDbms, queues::RETURN_TQL_SELECT));
    auto a = create(kRoot, "a");
    ASSERT_EQ(a.status, 0);
    auto patch = d.take(kDbms, queues::RETURN_TQL_SELECT_PATCH);
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->inresponse, subscribing);
    const auto& p = static_cast<queues::event_of<queues::RETURN_TQL_SELECT_PATCH>&>(*patch).payload;
    EXPECT_EQ(p.id, a.new_id);
    ASSERT_TRUE(p.patch);
    EXPECT_EQ(p.patch->id, kRoot);
    ASSERT_EQ(p.patch->children.size(), 1u);
    EXPECT_EQ(nameOf(*p.patch->children[0]), "a");

    dbms::Tql_Forget_Data f;
    f.req_id_to_forget = subscribing;
    auto forgotten = request<queues::RETURN_TQL_FORGET, queues::TQL_FORGET>(f);
    EXPECT_EQ(forgotten.forgotten_req_id, subscribing);
    EXPECT_EQ(forgotten.status, 0);
    d.send(queues::event_of<queues::TQL_FORGET>(kDbms, ++serial, f));
    auto refused = d.take(kDbms, queues::MESSAGE_EXCEPTION);
    ASSERT_TRUE(refused);
    EXPECT_EQ(static_cast<queues::exevent&>(*refused).text,
              "Attempting to forget unknown subscription");
    // Nothing more for the forgotten subscription.
    create(kRoot, "b");
    EXPECT_EQ(domains().size(), 2u);
    for (const auto& e : d.received) EXPECT_NE(e->type, queues::RETURN_TQL_SELECT_PATCH);
}

TEST_F(Server, SimpleSubscribersHearOfOperationsBelowTheirRoot) {
    dbms::Tql_Simple_Subscribe_Data s;
    s.root = kRoot;
    s.classes = {13};
    s.operations = {0, 2};
    s.include_own_operations = true;
    const int32_t subscribing = ++serial;
    d.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDbms, subscribing, s));
    // A duplicate is refused without an answer.
    d.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDbms, subscribing, s));
    auto a = create(kRoot, "a");
    ASSERT_EQ(a.status, 0);
    auto notice = noticeAbout(a.new_id);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->inresponse, subscribing);
    const auto& n =
        static_cast<queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(*notice).payload;
    EXPECT_EQ(n.operation, 0);
    ASSERT_EQ(n.obj_path.size(), 2u);
    EXPECT_EQ(n.obj_path[0].id, a.new_id);
    EXPECT_EQ(n.obj_path[0].class_, int32_t(kDomain));
    EXPECT_EQ(n.obj_path[1].id, kRoot);
    EXPECT_TRUE(d.hasLog("Database anomaly: \"Duplicate simple subscription\""));
    // Updates were not asked for; the delete is heard with the old path.
    auto renamed = rename(a.new_id, a.new_version, "a2");
    ASSERT_EQ(renamed.status, 0);
    EXPECT_EQ(remove(a.new_id, renamed.new_version).status, 0);
    auto deleted = noticeAbout(a.new_id);
    ASSERT_TRUE(deleted);
    const auto& dn =
        static_cast<queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(*deleted).payload;
    EXPECT_EQ(dn.operation, 2);
    ASSERT_EQ(dn.obj_path.size(), 2u);
    EXPECT_EQ(dn.obj_path[1].id, kRoot);
}

TEST_F(Server, NodeClassTranslationOfAnUnknownObjectIsEmpty) {
    dbms::NodeClass_Translate_Data t;
    t.id = {9, 9};
    t.inherits = {9, 8};
    t.references = {{9, 7}};
    auto reply = request<queues::RETURN_NODECLASS_TRANSLATE, queues::NODECLASS_TRANSLATE>(t);
    EXPECT_TRUE(reply.ids.empty());
    t.references = {{9, 7, 1}};
    d.send(queues::event_of<queues::NODECLASS_TRANSLATE>(kDbms, ++serial, t));
    auto refused = d.take(kDbms, queues::MESSAGE_EXCEPTION);
    ASSERT_TRUE(refused);
    EXPECT_EQ(static_cast<queues::exevent&>(*refused).text,
              "toNodeId invoked on an id_t of size != 2");
}

}  // namespace
}  // namespace dbmstest
