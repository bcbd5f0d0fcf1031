// The time-series bridge: the table of callbacks that wait for
// kelvun-tsdb, and the relayed requests answered by the real kelvun-dbms
// beside the fake time-series server.
#include "server/database/dbms/tsdb_bridge.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

// Counts what reached it; notes its own deletion.
struct Seen {
    int replies = 0;
    std::vector<std::string> errors;
    bool deleted = false;
};

// Records in a Seen what the table does with a callback: a reply, an error text, or its deletion.
// The table is given a plain pointer from new and deletes it when the entry leaves, which the
// deleted flag shows after the callback itself is gone.
class CountingCallback : public AsyncTsdbCallback {
  public:
    explicit CountingCallback(Seen& seen) : seen_(seen) {}
    ~CountingCallback() override { seen_.deleted = true; }
    void reply(const queues::event&) override { ++seen_.replies; }
    void error(const std::string& text) override { seen_.errors.push_back(text); }

  private:
    Seen& seen_;
};

const utime kStart{1000, 0};
// One second past the 1030 deadlines, but short of the 1040 of the entry that must stay.
const utime kLater{1031, 0};

TEST(PendingTsdbCallbacks, EachEntryLeavesAtItsAnswerOrItsDeadline) {
    dbms::PendingTsdbCallbacks table;
    Seen answered, failed, ignored, reused, newer;
    table.add(1, new CountingCallback(answered), queues::RETURN_GET_DATA, utime{1030, 0});
    table.add(2, new CountingCallback(failed), queues::RETURN_GET_DATA, utime{1030, 0});
    table.add(3, new CountingCallback(ignored), queues::RETURN_TRUNCATE_OLD_DATA, utime{1030, 0});
    table.add(4, new CountingCallback(reused), queues::RETURN_GET_DATA, utime{1030, 0});
    // A serial already in the table gives way: the older callback gets an error and is deleted,
    // and the newer one takes its place. Five adds therefore leave four entries.
    table.add(4, new CountingCallback(newer), queues::RETURN_GET_DATA, utime{1040, 0});
    EXPECT_EQ(reused.errors, std::vector<std::string>{"Request serial 4 used again"});
    EXPECT_TRUE(reused.deleted);
    EXPECT_EQ(table.size(), 4u);
    // The earliest deadline counts: 1030 from entries 1 to 3, not the 1040 of entry 4.
    EXPECT_TRUE(utime_equal(table.nextDeadline(), utime{1030, 0}));

    EXPECT_TRUE(table.deliver(queues::event_of<queues::RETURN_GET_DATA>(20, 1)));
    EXPECT_EQ(answered.replies, 1);
    EXPECT_TRUE(answered.deleted);
    // An exevent with the entry's serial ends the wait as a reply does, but its text goes to
    // error.
    EXPECT_TRUE(table.deliver(queues::exevent(20, 2, "disk full")));
    EXPECT_EQ(failed.errors, std::vector<std::string>{"disk full"});
    // Serial 1 left with its first reply, so a second one finds no entry and deliver returns
    // false.
    EXPECT_FALSE(table.deliver(queues::event_of<queues::RETURN_GET_DATA>(20, 1)));

    // At 1000 nothing is due, so entries 3 and 4 stay. At 1031 entry 3 is past its 1030 and gets
    // the timeout error, while entry 4, due at 1040, remains.
    table.expire(kStart);
    EXPECT_EQ(table.size(), 2u);
    table.expire(kLater);
    EXPECT_EQ(ignored.errors,
              std::vector<std::string>{"Timeout waiting for RETURN_TRUNCATE_OLD_DATA"});
    EXPECT_TRUE(ignored.deleted);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_FALSE(newer.deleted);
}

// Many requests of which kelvun-tsdb answers some, fails some and ignores
// the rest, and among them writes after an allocation, which it answers
// only when they fail: after the deadline only the younger entries are
// left, and the unanswered writes leave without an error.
TEST(PendingTsdbCallbacks, StaysBoundedUnderAStreamOfRequests) {
    dbms::PendingTsdbCallbacks table;
    Seen seen, writes;
    constexpr int32_t kRequests = 1000000;
    int32_t serial = 0;
    int32_t reads = 0, failedWrites = 0;
    for (int32_t i = 0; i < kRequests; ++i) {
        // Serials wrap as the queue's do, so old serials come again.
        serial = serial == 65535 ? 1 : serial + 1;
        // The clock moves one second per 10000 requests, from 1000 to 1099. A serial returns after
        // 65535 requests, about 6.5 seconds, well before its 30-second deadline. Unanswered
        // entries thus leave by reuse during the loop, and the last ones at the final expire.
        const utime now{int32_t(1000 + i / 10000), 0};
        const utime due = utime_add(now, utime{30, 0});
        // One request in ten is a write. An index that leaves 999 modulo 1000 also ends in 9, so
        // the failing writes are a subset: 1000 failures among 100000 writes.
        if (i % 10 == 9) {
            // The false keeps the callback silent when it leaves unanswered, at reuse as well as
            // at the deadline, so writes.errors holds the delivered failures alone.
            table.add(serial, new CountingCallback(writes), queues::RETURN_PUT_DATA_ALLOC, due,
                      false);
            if (i % 1000 == 999) {
                table.deliver(queues::exevent(20, serial, "write failed"));
                ++failedWrites;
            }
        } else {
            table.add(serial, new CountingCallback(seen), queues::RETURN_GET_DATA, due);
            // Reads go round in threes: answered, failed, ignored. With 900000 reads the answered
            // ones are (900000 + 2) / 3 = 300000, where the 2 rounds the division up.
            if (reads % 3 == 0)
                table.deliver(queues::event_of<queues::RETURN_GET_DATA>(20, serial));
            if (reads % 3 == 1) table.deliver(queues::exevent(20, serial, "failed"));
            ++reads;
        }
        if (i % 1000 == 0) table.expire(now);
        // Reuse replaces an entry instead of adding one, so the table holds at most one entry for
        // each serial from 1 to 65535.
        ASSERT_LE(table.size(), 65535u);
    }
    // The last request is made at 1099 and due at 1129, so 1131 lies past the deadline of whatever
    // is left.
    table.expire(utime{1000 + kRequests / 10000 + 31, 0});
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(seen.replies, (reads + 2) / 3);
    EXPECT_EQ(int32_t(writes.errors.size()), failedWrites);
    EXPECT_EQ(writes.replies, 0);
}

TEST(DomainExportState, GivesTheObjectStateOfEachReportedState) {
    // States 0 and 1 give 3, states 2 to 4 give 2, and 5 gives 0. The rows -1, 6 and 31 lie
    // outside that range and give 1.
    const std::pair<int32_t, int32_t> table[] = {{-1, 1}, {0, 3}, {1, 3}, {2, 2}, {3, 2},
                                                 {4, 2},  {5, 0}, {6, 1}, {31, 1}};
    for (const auto& [reported, state] : table)
        EXPECT_EQ(dbms::domainExportState(reported), state) << reported;
}

class DbmsBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        // The empty database is created before the daemon starts, and the tests send their
        // requests after it has reported itself initialized.
        createEmptyDatabase(d.dbPath());
        d.config.log_mask = 0x4000;
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    // Takes an event of Type from the database server, checks its serial, and returns a pointer
    // into got, which owns the event. The next call replaces got and so ends the life of the
    // payload returned before: finish with one answer before asking for another. Null means that
    // no such event was taken.
    template <queues::event_t Type>
    const typename queues::event_of<Type>::payload_type* answer(int32_t serial) {
        got = d.take(kDbms, Type);
        if (!got) return nullptr;
        EXPECT_EQ(got->inresponse, serial);
        return &static_cast<queues::event_of<Type>&>(*got).payload;
    }

    FakeDaemon d;
    std::unique_ptr<queues::event> got;
};

TEST_F(DbmsBridge, UnknownObjectsAreRefusedAsEachRequestSays) {
    const tql::id_t gone{1, 4242};
    queues::event_of<queues::TSDB_GET_DATA> get(kDbms, 11);
    get.payload.id = gone;
    get.payload.index_property = 2600;
    d.send(get);
    // The refusal of a get is a MESSAGE_EXCEPTION and not the request's own return type, so it is
    // taken directly instead of through answer. The requests below report a refusal as a status in
    // their own reply.
    auto refused = d.take(kDbms, queues::MESSAGE_EXCEPTION);
    ASSERT_TRUE(refused);
    EXPECT_EQ(static_cast<queues::exevent&>(*refused).text,
              "TSDB Get Data got request for unknown object 1.4242");

    queues::event_of<queues::TSDB_GET_LATEST_DATA_RECORD> latest(kDbms, 12);
    latest.payload.id = gone;
    d.send(latest);
    const auto* l = answer<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>(12);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->status, 1);
    EXPECT_EQ(l->data_type, -1);
    EXPECT_EQ(
        tql::messageTexts(l->details),
        std::vector<std::string>{"TSDB Get Latest Data got request for unknown object 1.4242"});

    queues::event_of<queues::TSDB_TRUNCATE_OLD_DATA> truncate(kDbms, 13);
    truncate.payload.id = gone;
    d.send(truncate);
    const auto* t = answer<queues::RETURN_TSDB_TRUNCATE_OLD_DATA>(13);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status, 1);

    // A whole series for a missing object is answered by the handler.
    queues::event_of<queues::TSDB_PUT_DATA> put(kDbms, 16);
    put.payload.id = gone;
    d.send(put);
    const auto* p = answer<queues::RETURN_TSDB_PUT_DATA>(16);
    ASSERT_NE(p, nullptr);
    // Put data refuses with 14, where the latest-record, truncate and append requests give 1.
    EXPECT_EQ(p->status, 14);
    EXPECT_EQ(tql::messageTexts(p->details),
              std::vector<std::string>{"TSDB Put Data got request for unknown object 1.4242"});

    queues::event_of<queues::TSDB_APPEND_DATA> appendList(kDbms, 15);
    appendList.payload.id = gone;
    d.send(appendList);
    const auto* al = answer<queues::RETURN_TSDB_APPEND_DATA>(15);
    ASSERT_NE(al, nullptr);
    EXPECT_EQ(al->status, 1);
    // For the list append the text is looked for in the log; the record append below carries the
    // same text in its details.
    EXPECT_TRUE(
        d.waitLog("TSDB append data error: TSDB Put Data got request for unknown object 1.4242"));

    queues::event_of<queues::TSDB_APPEND_DATA_RECORD> append(kDbms, 14);
    append.payload.id = gone;
    d.send(append);
    const auto* a = answer<queues::RETURN_TSDB_APPEND_DATA_RECORD>(14);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->status, 1);
    EXPECT_EQ(tql::messageTexts(a->details),
              std::vector<std::string>{"TSDB Put Data got request for unknown object 1.4242"});
}

TEST_F(DbmsBridge, IncidentsAndExportStatesOfUnknownObjectsRecordNothing) {
    d.send(queues::event_of<queues::PUT_INCIDENTLOG>(
        kDbms, 0, ::dbms::Put_IncidentLog_Data{100, {1, 4242}, "disk", 2}));
    EXPECT_TRUE(d.waitLog(
        "Got incident for node 1.4242, containing: \"disk\". But the node could not be found."));
    // Both rows name the unknown object 1.4242, yet 32 is reported as an invalid state, so the
    // state is checked before the object is looked up. State 5 passes that check and fails at the
    // lookup.
    for (const auto& [state, text] : std::vector<std::pair<int32_t, std::string>>{
             {32, "Got invalid domainexport state"}, {5, "Got status for unknown DomainExport"}}) {
        d.send(queues::event_of<queues::DATA_DOMAINEXPORT_STATE>(
            kDbms, 0, ::dbms::Data_DomainExport_State_Data{{1, 4242}, state}));
        EXPECT_TRUE(d.waitLog("Database anomaly: \"" + text + "\"")) << state;
    }
    // Nothing went to the series: the next write the time-series server
    // sees is a later merge.
    queues::event_of<queues::TSDB_MERGE_DATA> merge(kDbms, 1);
    merge.payload.tsdb_index = 5;
    d.send(merge);
    auto put = d.take(kTsdb, queues::PUT_DATA);
    ASSERT_TRUE(put);
    // A merge goes out as operation 3, which identifies this put as the merge sent last and not a
    // write made for the incident.
    EXPECT_EQ(static_cast<queues::event_of<queues::PUT_DATA>&>(*put).payload.operation, 3);
}

TEST_F(DbmsBridge, AMergeIsPassedOn) {
    queues::event_of<queues::TSDB_MERGE_DATA> merge(kDbms, 21);
    merge.payload.tsdb_index = 77;
    merge.payload.data_type = 3;
    auto record = std::make_unique<tsdb::data_interval_enum_t>();
    record->mask = 4;
    // The payload takes the record over and leaves record null, so its kind is checked further
    // down on the put that the time-series server received.
    merge.payload.data.emplace_back(std::move(record));
    d.send(merge);
    const auto* r = answer<queues::RETURN_TSDB_MERGE_DATA>(21);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, 0);
    auto put = d.take(kTsdb, queues::PUT_DATA);
    ASSERT_TRUE(put);
    const auto& p = static_cast<queues::event_of<queues::PUT_DATA>&>(*put).payload;
    // The request's tsdb_index arrives as the handle. The operation is filled in on the way, since
    // the merge request sets none.
    EXPECT_EQ(p.handle, 77u);
    EXPECT_EQ(p.operation, 3);
    EXPECT_EQ(p.data_type, 3);
    EXPECT_EQ(p.orig_requester.value, 0);
    ASSERT_EQ(p.data.size(), 1u);
    EXPECT_EQ(p.data[0]->kind(), 3);
    EXPECT_TRUE(d.hasLog("size of merging is 1"));
    EXPECT_TRUE(d.hasLog("tsdb index is 77"));
}

// kelvun-tsdb answers a merge only when it fails: the requester is
// answered once the time-series server has come past the merge, and a
// failed merge is a failure with its text (and a line), not a success
// whose records are gone.
TEST_F(DbmsBridge, AMergeIsAnsweredAsTheTimeSeriesServerRanIt) {
    struct Case {
        const char* mode;
        int32_t status;
        std::vector<std::string> details;
    };
    int32_t serial = 40;
    for (const Case& c :
         std::vector<Case>{{"answer", 0, {}},
                           {"fail Pointer for lblock 2046 cannot be fetched in chain 0",
                            14,
                            {"Pointer for lblock 2046 cannot be fetched in chain 0"}}}) {
        SCOPED_TRACE(c.mode);
        d.tsdbMode(c.mode);
        // Each round has its own serial, 41 then 42, so answer would notice a reply that belongs
        // to the other round.
        queues::event_of<queues::TSDB_MERGE_DATA> merge(kDbms, ++serial);
        merge.payload.tsdb_index = 77;
        merge.payload.data_type = 5;
        merge.payload.data.emplace_back(std::make_unique<tsdb::data_interval_continuous_t>());
        d.send(merge);
        const auto* r = answer<queues::RETURN_TSDB_MERGE_DATA>(serial);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(tql::messageTexts(r->details), c.details);
    }
    EXPECT_TRUE(d.waitLog(
        "Merging into time series 77 failed: Pointer for lblock 2046 cannot be fetched in chain "
        "0"));
    // The failure has to be claimed by the merge that waits for it, and not fall through to the
    // log as an unhandled message.
    EXPECT_FALSE(d.hasLog("DBMS got unhandled message: MESSAGE_EXCEPTION"));
}

// A merge that names the object keeping the series tells the object's
// simple subscribers of the new data, as a write by id does; one that names
// only the series tells nobody.
TEST_F(DbmsBridge, AMergeNamingItsObjectTellsTheObjectsSubscribers) {
    const tql::id_t root{0, 1};
    dbms::Tql_Simple_Subscribe_Data s;
    s.root = root;
    s.classes = {13};
    s.operations = {3};
    // The subscription and the merges come from the same sender, so the notice expected here is
    // about the subscriber's own operation.
    s.include_own_operations = true;
    d.send(queues::event_of<queues::TQL_SIMPLE_SUBSCRIBE>(kDbms, 30, s));
    // The merge without an object goes first, with serial 31, then the one naming root with 32.
    // Waiting for each reply keeps the rounds apart.
    for (const bool named : {false, true}) {
        queues::event_of<queues::TSDB_MERGE_DATA> merge(kDbms, named ? 32 : 31);
        merge.payload.tsdb_index = 77;
        merge.payload.data_type = 3;
        if (named) merge.payload.id = root;
        d.send(merge);
        ASSERT_NE(answer<queues::RETURN_TSDB_MERGE_DATA>(merge.inresponse), nullptr);
    }
    // Both replies are in, and what came before them with them.
    std::vector<std::string> notices;
    // The received events are scanned as a whole instead of taking one, so a notice for the
    // unnamed merge would appear as a second entry and fail the comparison.
    for (const auto& e : d.received) {
        if (e->type != queues::RETURN_TQL_SIMPLE_SUBSCRIBE) continue;
        const auto& n =
            static_cast<queues::event_of<queues::RETURN_TQL_SIMPLE_SUBSCRIBE>&>(*e).payload;
        EXPECT_EQ(e->inresponse, 30);
        EXPECT_EQ(n.operation, 3);
        // A notice with an empty path is kept as an empty text, so it still counts against the
        // single "0.1" expected.
        notices.push_back(n.obj_path.empty() ? "" : tql::id_t::toString(n.obj_path[0].id));
    }
    EXPECT_EQ(notices, std::vector<std::string>{"0.1"});
}

}  // namespace
}  // namespace dbmstest
