/*
 * Pins the byte layout, the printed form and the copying of events that carry time-series
 * intervals, object ids, scheduled events and network checks. Small builders make the three kinds
 * of interval; a typical test puts values in an event, compares the encoded payload with a string
 * put together word by word, and often decodes it again to see the same content return. Hand-built
 * bytes cover input the writer does not produce, such as unknown interval kinds, negative counts,
 * cut events and oversized lengths. The interval texts depend on the time zone, which a fixture
 * sets and restores.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <cstring>

#include "payload_helpers.h"

namespace {

using namespace payload_helpers;

std::unique_ptr<tsdb::data_interval_incident_t> incident(uint32_t sev, std::string msg, int64_t t) {
    auto i = std::make_unique<tsdb::data_interval_incident_t>();
    i->sev = sev;
    i->msg = std::move(msg);
    i->itime = t;
    return i;
}

std::unique_ptr<tsdb::data_interval_continuous_t> continuous() {
    auto c = std::make_unique<tsdb::data_interval_continuous_t>();
    c->start = 100;
    c->end = 160;
    c->min = 0.5f;
    c->avg = std::bit_cast<float>(0x7fc00001u);  // a NaN with a payload
    c->max = -2.25f;
    c->ngood = 5;
    c->nbad = 1;
    return c;
}

std::unique_ptr<tsdb::data_interval_enum_t> enumInterval() {
    auto e = std::make_unique<tsdb::data_interval_enum_t>();
    e->mask = 6;
    e->ngood = 2;
    e->nbad = 0;
    e->start = 10;
    e->end = 20;
    return e;
}

// Times print in the server's own zone; UTC keeps the texts fixed.
class UtcZone : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_ = tz != nullptr;
        // The value is copied because setenv may invalidate the pointer from getenv.
        if (saved_) old_ = tz;
        setenv("TZ", "UTC", 1);
    }
    void TearDown() override {
        // An unset TZ is not the same as an empty one, so the variable is removed again if it was
        // not there.
        if (saved_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
    }
    bool saved_ = false;
    std::string old_;
};

using IntervalText = UtcZone;

TEST_F(IntervalText, TextForms) {
    // The quote inside the message is printed as it stands, without escaping. Time 100 is 1 minute
    // 40 seconds past the epoch.
    EXPECT_EQ(incident(2, "x\"y", 100)->toString(),
              "(t: incident)(sev: 2)(msg: \"x\"y\")(itime: 1970-01-01 00:01:40)");
    auto c = continuous();
    c->avg = 1.5f;
    EXPECT_EQ(c->toString(),
              "(t: continuous)(start: 1970-01-01 00:01:40)(end: 1970-01-01 00:02:40)(min: "
              "0.500000)(avg: 1.500000)(max: -2.250000)(ngood: 5)(nbad: 1)");
    EXPECT_EQ(enumInterval()->toString(),
              "(t: enum)(start: 1970-01-01 00:00:10)(end: 1970-01-01 00:00:20)(mask: 6)(ngood: "
              "2)(nbad: 0)");
    // A time before 1970 has no calendar text.
    EXPECT_EQ(incident(1, "", -5)->toString(), "(t: incident)(sev: 1)(msg: \"\")(itime: -5)");
}

TEST(Intervals, VectorOfEveryKindWithAnAbsentEntry) {
    queues::event_of<queues::PUT_DATA> e(20, 3);
    e.payload.orig_requester = {2};
    e.payload.handle = 9;
    e.payload.operation = 2;
    e.payload.data_type = 1;
    e.payload.data.emplace_back(incident(4, "", 77));
    // An absent interval is written as the kind 0 alone, with no body.
    e.payload.data.emplace_back(nullptr);
    e.payload.data.emplace_back(continuous());
    e.payload.data.emplace_back(enumInterval());
    // After the requester, handle, operation, data type and the count 4, each interval opens with
    // its kind: 1 incident, 0 absent, 2 continuous, 3 enum. The incident's empty message is the
    // length 0 in 8 bytes. The continuous interval has its times first, the enum interval has them
    // last.
    std::string expected = le32(2) + le32(9) + le32(2) + le32(1) + le32(4) + le32(1) + le32(4) +
                           le64(0) + le64(77) + le32(0) + le32(2) + le64(100) + le64(160) +
                           le32(std::bit_cast<uint32_t>(0.5f)) + le32(0x7fc00001u) +
                           le32(std::bit_cast<uint32_t>(-2.25f)) + le32(5) + le32(1) + le32(3) +
                           le32(6) + le32(2) + le32(0) + le64(10) + le64(20);
    EXPECT_EQ(payloadOf(e), expected);
    auto back = decodePayload<queues::PUT_DATA>(expected);
    const auto& data = back->payload.data;
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0]->kind(), 1);
    EXPECT_EQ(data[1], nullptr);
    // This holds although avg is a NaN, which a float comparison never finds equal to itself, so
    // the intervals' equality cannot rest on a plain float ==. The next check pins the very bits.
    EXPECT_TRUE(*data[2] == *continuous());
    EXPECT_EQ(std::bit_cast<uint32_t>(static_cast<tsdb::data_interval_continuous_t&>(*data[2]).avg),
              0x7fc00001u);
    EXPECT_TRUE(*data[3] == *enumInterval());
    EXPECT_EQ(payloadOf(*back), expected);
}

TEST(Intervals, UnknownKindsReadAsAbsent) {
    // Data type 1, a count of 2, and the kinds 4 and 0. An unknown kind is taken to have no body,
    // so the next word is read as the next kind, and the entry keeps its place as null.
    auto back = decodePayload<queues::RETURN_GET_DATA>(le32(1) + le32(2) + le32(4) + le32(0));
    ASSERT_EQ(back->payload.data.size(), 2u);
    EXPECT_EQ(back->payload.data[0], nullptr);
    EXPECT_EQ(back->payload.data[1], nullptr);
}

TEST(Intervals, CopiesOwnTheirIntervals) {
    dbms::TSDB_Put_Data_Data a;
    a.data.emplace_back(incident(1, "m", 5));
    {
        // The copy dies at the end of this block; had it merely taken a's pointer, the check after
        // the block would read freed memory.
        dbms::TSDB_Put_Data_Data b = a;
        EXPECT_NE(b.data[0].get(), a.data[0].get());
        EXPECT_TRUE(*b.data[0] == *a.data[0]);
    }
    EXPECT_EQ(static_cast<tsdb::data_interval_incident_t&>(*a.data[0]).msg, "m");
}

// A check-in's series in one PUT_DATA: the fields of every PUT_DATA, then
// the count of series and each series' handle, data type and intervals.
queues::event_of<queues::PUT_DATA> seriesPut(std::size_t count) {
    queues::event_of<queues::PUT_DATA> e(20, 3);
    e.payload.orig_requester = {-1};
    e.payload.operation = tsdb::PUT_AppendSeries;
    // The first series holds an incident, the second an enum interval and further ones nothing, so
    // a count of 3 covers filled and empty series; handles run 11, 12, 13.
    for (std::size_t k = 0; k < count; ++k) {
        tsdb::put_series_t s;
        s.handle = 11 + static_cast<uint32_t>(k);
        s.data_type = k == 0 ? 4 : 3;
        if (k == 0) s.data.emplace_back(incident(2, "ab", 77));
        if (k == 1) s.data.emplace_back(enumInterval());
        e.payload.series.push_back(std::move(s));
    }
    return e;
}

// Requester -1, handle 0, operation 5 for PUT_AppendSeries, data type 0 and no intervals: the
// fields in front of the count of series.
const std::string kHead = le32(0xffffffffu) + le32(0) + le32(5) + le32(0) + le32(0);

TEST(SeriesPut, CarriesEverySeriesAfterTheFieldsOfAnyPutData) {
    auto e = seriesPut(3);
    const std::string expected =
        kHead + le32(3) +
        // 11: one incident
        le32(11) + le32(4) + le32(1) + le32(1) + le32(2) + le64(2) + "ab" + le64(77) +
        // 12: one enum interval
        le32(12) + le32(3) + le32(1) + le32(3) + le32(6) + le32(2) + le32(0) + le64(10) + le64(20) +
        // 13: none
        le32(13) + le32(3) + le32(0);
    EXPECT_EQ(payloadOf(e), expected);
    auto back = decodePayload<queues::PUT_DATA>(expected);
    EXPECT_TRUE(back->payload == e.payload);
    EXPECT_EQ(payloadOf(*back), expected);
    const std::string dump = dumpOf(*back);
    EXPECT_NE(dump.find("series: list {"), std::string::npos) << dump;
    EXPECT_NE(dump.find("handle: 13"), std::string::npos) << dump;
}

// No series is a count of 0; a reader of another operation reads no count,
// and a PUT_DATA of another operation that holds series is our own fault.
TEST(SeriesPut, NoSeriesIsACountOfZeroAndOtherOperationsHaveNone) {
    auto none = seriesPut(0);
    EXPECT_EQ(payloadOf(none), kHead + le32(0));
    EXPECT_TRUE(decodePayload<queues::PUT_DATA>(kHead + le32(0))->payload.series.empty());
    // A negative count reads as none, as every count of the stream does.
    EXPECT_TRUE(decodePayload<queues::PUT_DATA>(kHead + le32(0x80000000u))->payload.series.empty());
    // The relay's PUT_DATA of operation 9: nothing follows its intervals.
    std::string relayed = le32(2) + le32(9) + le32(9) + le32(5) + le32(0);
    auto plain = decodePayload<queues::PUT_DATA>(relayed);
    EXPECT_TRUE(plain->payload.series.empty());
    EXPECT_EQ(dumpOf(*plain).find("series"), std::string::npos);
    auto wrong = seriesPut(1);
    // The layout of operation 2 has no place for series, so the writer aborts instead of dropping
    // them or sending bytes that a reader would take for the next event.
    wrong.payload.operation = 2;
    EXPECT_DEATH(encode(wrong), "PUT_DATA of operation 2 holds series");
}

// Cut anywhere, the event is never read; a count or length beyond the
// stream's limit is refused before anything is made for it.
TEST(SeriesPut, TruncatedOrOversizedIsRefused) {
    const std::string whole = encode(seriesPut(3));
    // The header is 16 bytes: type, destination, serial and exception flag. The cuts run from the
    // header alone to one byte short of the whole.
    for (std::size_t n = 16; n < whole.size(); ++n) {
        MemoryIStream in(whole.substr(0, n), 5);
        fdio r(&in, nullptr);
        std::unique_ptr<queues::event> e;
        EXPECT_THROW(r >> e, EndOfData) << "cut at " << n;
        // The pointer is set only by an event read in full.
        EXPECT_EQ(e, nullptr);
    }
    const std::string header = whole.substr(0, 16);
    const std::string oversized[] = {
        // 2^30 series, 2^30 intervals of the first, a text of 2^62 bytes.
        kHead + le32(0x40000000u),
        kHead + le32(1) + le32(11) + le32(4) + le32(0x40000000u),
        kHead + le32(1) + le32(11) + le32(4) + le32(1) + le32(1) + le32(2) + le64(1ull << 62),
    };
    for (const std::string& payload : oversized) {
        MemoryIStream in(header + payload);
        fdio r(&in, nullptr);
        r.setReadLimit(1 << 20);
        std::unique_ptr<queues::event> e;
        EXPECT_THROW(r >> e, error::EParseError);
        // The refusal comes in the middle of an event, with no boundary to resume from, so the
        // rest of the input is given up.
        EXPECT_TRUE(r.inputDropped());
    }
}

// Events made before their payload is read hold what a reader expects of
// nothing read yet.
TEST(TsdbMessages, EmptyEvents) {
    queues::event_of<queues::RETURN_GET_DATA> r(20, 1);
    EXPECT_EQ(r.payload.data_type, -1);
    EXPECT_TRUE(r.payload.data.empty());
    queues::event_of<queues::RETURN_NETCHECK_INFO> n(3, 1);
    EXPECT_EQ(n.payload.command, "");
    EXPECT_EQ(n.payload.result_pattern, "");
    queues::event_of<queues::TQL_UPDATE> u(2, 1);
    EXPECT_EQ(u.payload.version.first, 0);
    EXPECT_EQ(u.payload.version.second, 0);

    dbms::TSDB_Merge_Data_Data m;
    m.tsdb_index = 4;
    m.data_type = 2;
    m.data.emplace_back(incident(1, "m", 5));
    // A null entry has to survive the copy as null, next to an interval that is copied deeply.
    m.data.emplace_back(nullptr);
    dbms::TSDB_Merge_Data_Data copy = m;
    EXPECT_EQ(copy.tsdb_index, 4u);
    EXPECT_EQ(copy.data_type, 2);
    ASSERT_EQ(copy.data.size(), 2u);
    EXPECT_NE(copy.data[0].get(), m.data[0].get());
    EXPECT_TRUE(*copy.data[0] == *m.data[0]);
    EXPECT_EQ(copy.data[1], nullptr);
}

TEST(TsdbMessages, LayoutsAndRequests) {
    queues::event_of<queues::CREATE_TIMESERIES> c(20, 1);
    c.payload.data_type = 3;
    EXPECT_EQ(payloadOf(c), le32(3) + le32(0));
    c.payload.levels = {{100, 1}, {50, 2}};
    EXPECT_EQ(payloadOf(c), le32(3) + le32(2) + le32(100) + le32(1) + le32(50) + le32(2));

    queues::event_of<queues::GET_DATA> g(20, 1);
    // raw goes out as the word 1 after three words left at 0, and end takes 8 bytes although
    // 2147483647 would fit in 4.
    g.payload.raw = true;
    g.payload.end = 2147483647;
    g.payload.count = 200;
    EXPECT_EQ(payloadOf(g), le32(0) + le32(0) + le32(0) + le32(1) + le64(0) + le64(2147483647) +
                                le32(200) + le32(0));
    queues::event_of<queues::RECOVERY_MERGE_TIMESERIES> m(20, 1);
    m.payload.handle = 4;
    m.payload.data = {"a\tb", ""};
    EXPECT_EQ(printed(m), "handle: 4\ndata: vector {\n    \"a\\tb\"\n    \"\"\n  }\n");
}

TEST(DbmsMessages, IntervalsPrintNothing) {
    queues::event_of<queues::TSDB_APPEND_DATA_RECORD> a(2, 1);
    a.payload.data = tsdb::interval_ptr(incident(1, "x", 5));
    a.payload.new_state = 3;
    // The interval leaves nothing after its label, not even a line break, so new_state continues
    // the same line.
    EXPECT_NE(printed(a).find("\ndata: new_state: 3\n"), std::string::npos);

    queues::event_of<queues::RETURN_TSDB_GET_DATA> r(4, 1);
    r.payload.data.emplace_back(incident(1, "x", 5));
    r.payload.data.emplace_back(nullptr);
    // Each entry contributes its indentation alone, so the incident and the null look the same.
    EXPECT_EQ(printed(r),
              "data_type: -1\n"
              "data: vector {\n"
              "    "
              "    "
              "  }\n"
              "status: 0\n"
              "details: list {\n"
              "  }\n");
}

TEST(DbmsMessages, LatestRecordWithoutInterval) {
    queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD> r(4, 1);
    EXPECT_EQ(r.payload.data_type, -1);
    EXPECT_EQ(payloadOf(r), le32(0xffffffff) + le32(0) + le32(0) + le32(0));
    auto back = decodePayload<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>(payloadOf(r));
    EXPECT_EQ(back->payload.data, nullptr);
}

TEST(DbmsMessages, ResetScoreReadsAnyNonzeroWordAsTrue) {
    // The last word, 2, is the flag recursive. It reads as true and is written back as 1, so
    // re-encoding does not always repeat the input.
    std::string payload = id({1}) + str("c") + id({1, 2}) + le64(3) + le64(4) + le32(2);
    auto back = decodePayload<queues::USER_RESET_SCORE>(payload);
    EXPECT_TRUE(back->payload.recursive);
    EXPECT_EQ(payloadOf(*back).substr(payload.size() - 4), le32(1));
    EXPECT_EQ(back->payload.comment, "c");
}

TEST(DbmsMessages, StatusRepliesShareOneLayout) {
    queues::event_of<queues::RETURN_TSDB_PUT_DATA> p(4, 1);
    p.payload.status = 14;
    p.payload.details = {{3, "Backend error"}};
    queues::event_of<queues::RETURN_TQL_DELETE> d(4, 1);
    d.payload = p.payload;
    EXPECT_EQ(payloadOf(p), payloadOf(d));
    EXPECT_EQ(printed(p),
              "status: 14\n"
              "details: list {\n"
              "        msg_type: 3\n"
              "    msg: \"Backend error\"\n"
              "  }\n");
}

TEST(WalkMessages, Layouts) {
    queues::event_of<queues::GET_FIRST_ID> f(2, 1);
    EXPECT_EQ(encode(f).size(), 16u);
    EXPECT_EQ(printed(f), "");
    auto first = decode(encode(f));
    EXPECT_EQ(first->type, queues::GET_FIRST_ID);

    queues::event_of<queues::GET_NEXT_ID> n(2, 1);
    n.payload.id = tql::id_t{1, 2};
    queues::event_of<queues::GET_TRACE> t(2, 1);
    t.payload.id = tql::id_t{1, 2};
    queues::event_of<queues::REMOTE_CHECK> r(3, 1);
    r.payload.id = tql::id_t{1, 2};
    EXPECT_EQ(payloadOf(n), id({1, 2}));
    EXPECT_EQ(payloadOf(t), payloadOf(n));
    EXPECT_EQ(payloadOf(r), payloadOf(n));

    queues::event_of<queues::UPDATE_NETCHECKS> u(2, 0);
    EXPECT_EQ(payloadOf(u), le32(0));
    u.payload.checks = {{"n", "c", "p"}};
    EXPECT_EQ(payloadOf(u), le32(1) + str("n") + str("c") + str("p"));

    queues::event_of<queues::RETURN_MASTERID> m(4, 1);
    m.payload.skip_this = true;
    m.payload.locally_modified = true;
    std::string bytes = payloadOf(m);
    // skip_this is the first word and locally_modified the last; the fields between keep their
    // defaults.
    EXPECT_EQ(bytes.substr(0, 4), le32(1));
    EXPECT_EQ(bytes.substr(bytes.size() - 4), le32(1));

    queues::event_of<queues::RETURN_ID> i(4, 1);
    // The default type 37 reappears below as the word after two empty ids. The one trace entry
    // then follows as the count 1, its id and the word 4.
    EXPECT_EQ(i.payload.origin.type, 37);
    i.payload.id_trace = {{tql::id_t{1}, 4}};
    EXPECT_EQ(payloadOf(i),
              id({}) + id({}) + le32(37) + le32(1) + id({1}) + le32(4) + le64(0) + le64(0));
}

TEST(Scheduling, NestedEventsTravelAndCopyDeeply) {
    queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> s(1, 0);
    s.payload.time = utime(90, 0);
    // The nested event is written whole, with its own header: type 136, destination 4, serial 0,
    // no exception, then its payload 0. It prints further in than the outer fields, but the bare 0
    // is not indented.
    s.payload.ev = deep_ptr<queues::event>(
        std::make_unique<queues::event_of<queues::SOCKETIO_TIDY_CACHES>>(4, 0, 0));
    EXPECT_EQ(payloadOf(s), le32(90) + le32(0) + le32(136) + le32(4) + le32(0) + le32(0) + le32(0));
    EXPECT_EQ(dumpOf(s),
              "SCHEDULE_EVENT_RELATIVE {\n"
              "  dest: schd\n"
              "  inresponse: 0\n"
              "  time: 90.000000\n"
              "  ev: SOCKETIO_TIDY_CACHES {\n"
              "      dest: skio\n"
              "      inresponse: 0\n"
              "0\n"
              "    }\n"
              "}\n");
    {
        auto copy = s.clone();
        auto& inner =
            *static_cast<queues::event_of<queues::SCHEDULE_EVENT_RELATIVE>&>(*copy).payload.ev;
        // The copy owns a second inner event, so its end at the closing brace leaves the one in s
        // usable.
        EXPECT_NE(&inner, s.payload.ev.get());
    }
    EXPECT_EQ(s.payload.ev->type, queues::SOCKETIO_TIDY_CACHES);

    // A nested exception event keeps its text instead of a payload.
    queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE> a(1, 0);
    a.payload.time = {utime(0, 0)};
    a.payload.ev = deep_ptr<queues::event>(std::make_unique<queues::exevent>(3, 8, "late"));
    auto back = decode(encode(a));
    const auto& ev =
        *static_cast<queues::event_of<queues::SCHEDULE_EVENT_ABSOLUTE>&>(*back).payload.ev;
    EXPECT_EQ(ev.type, 195);
    EXPECT_TRUE(ev.exception);
    EXPECT_EQ(ev.dest, 3);
    EXPECT_EQ(ev.inresponse, 8);
    EXPECT_EQ(static_cast<const queues::exevent&>(ev).text, "late");
    EXPECT_NE(printed(a).find("time: Thu Jan 01 00:00:00 1970\n"), std::string::npos);
}

TEST(Scheduling, MissingEventIsNeverWritten) {
    // ev stays null. The layout puts the event's header right after the time and has no mark for
    // an absent one, so the writer aborts.
    queues::event_of<queues::SCHEDULE_EVENT_RELATIVE> s(1, 0);
    EXPECT_DEATH(encode(s), "Assertion failed: Scheduled event missing");
}

TEST(RemoteChecks, AddressesAndProperties) {
    queues::event_of<queues::CHECK_REQUEST> c(3, 1);
    uint8_t addr[4] = {192, 0, 2, 7};
    // Copying the octets keeps them in network order on any host, and the payload repeats them
    // unchanged from byte 8.
    std::memcpy(&c.payload.addr.addr, addr, 4);
    c.payload.port = 80;
    EXPECT_EQ(payloadOf(c).substr(8, 4), bytes({0xc0, 0x00, 0x02, 0x07}));
    EXPECT_NE(printed(c).find("addr: 192.0.2.7\n"), std::string::npos);
    // No properties: the count 0 closes the payload.
    EXPECT_EQ(payloadOf(c).substr(payloadOf(c).size() - 4), le32(0));

    // Added as 3001 then 12 but written in order of key, each key followed by a word for its
    // value's type: 7 for the string, 19 for the int.
    c.payload.properties.emplace(3001, tql::property_int_t::create(3001, 5));
    c.payload.properties.emplace(12, tql::property_string_t::create(12, "/"));
    std::string wire = payloadOf(c);
    std::size_t low = wire.find(le32(12) + le32(7));
    std::size_t high = wire.find(le32(3001) + le32(19));
    // npos is the largest size_t, so a missing high would pass the comparison below unnoticed.
    ASSERT_NE(low, std::string::npos);
    ASSERT_NE(high, std::string::npos);
    EXPECT_LT(low, high);
    auto back = decode(encode(c));
    EXPECT_EQ(encode(*back), encode(c));

    queues::event_of<queues::SCAN_RESULT> s(-1, 0);
    s.payload.ip = c.payload.addr;
    s.payload.port = 22;
    // The header is type 186, destination -1, serial 0 and no exception; port and ok take a full
    // word each, the address its 4 octets.
    EXPECT_EQ(encode(s), le32(186) + le32(0xffffffff) + le32(0) + le32(0) +
                             bytes({0xc0, 0x00, 0x02, 0x07}) + le32(22) + le32(0));
    EXPECT_EQ(printed(s), "ip: 192.0.2.7\nport: 22\nok: false\n");

    queues::event_of<queues::ICMP_ECHO_REPLY> i(3, 0);
    EXPECT_EQ(i.payload.serial, -1);
    EXPECT_EQ(i.payload.stats.result, 5);
}

}  // namespace
