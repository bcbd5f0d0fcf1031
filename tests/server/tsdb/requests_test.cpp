// The request handlers driven with built events on a store of the
// simulated disk: their replies, their refusals, and what they leave in the
// store.
#include "server/tsdb/requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "server/tsdb/store/recovery.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
namespace q = queues;

constexpr q::queue_t kDbms = 2;
constexpr int32_t kSerial = 77;

std::unique_ptr<data_interval_continuous_t> value(int64_t start, int64_t end, float v,
                                                  uint32_t ngood = 1) {
    auto i = std::make_unique<data_interval_continuous_t>();
    i->start = start;
    i->end = end;
    i->min = i->avg = i->max = v;
    i->ngood = ngood;
    return i;
}

std::unique_ptr<data_interval_incident_t> incident(int64_t itime, uint32_t sev, std::string msg) {
    auto i = std::make_unique<data_interval_incident_t>();
    i->itime = itime;
    i->sev = sev;
    i->msg = std::move(msg);
    return i;
}

class RequestsTest : public LevelTest {
  public:
    // Runs the handler of the event's type; the replies it sent, and the
    // text of the refusal it raised ("" when none).
    std::string call(const q::event& e) {
        RequestContext c{*store, *buffers, &get, &put, [this] { return now; }};
        try {
            requestHandler(e.type)(c, e, [&](const q::event& r) { replies.push_back(r.clone()); });
        } catch (const errors::db_anomaly& x) {
            return x.message();
        } catch (const error_generic& x) {
            return x.message();
        }
        return "";
    }

    template <q::event_t N, class... Args>
    std::string request(Args&&... payload) {
        return call(q::event_of<N>(kDbms, kSerial, std::forward<Args>(payload)...));
    }

    // The payload of reply k, which must be of type N and answer the
    // request.
    template <q::event_t N>
    const typename q::message<N>::data& reply(size_t k = 0) {
        EXPECT_GT(replies.size(), k);
        const auto& r = dynamic_cast<const q::event_of<N>&>(*replies.at(k));
        EXPECT_EQ(r.dest, kDbms);
        EXPECT_EQ(r.inresponse, kSerial);
        return r.payload;
    }

    std::string get_data(uint32_t handle, int32_t dataType, bool raw, int64_t start, int64_t end,
                         uint32_t count = 0, int32_t offset = 0) {
        Get_Data_Data g;
        g.handle = handle;
        g.data_type = dataType;
        g.raw = raw;
        g.start = start;
        g.end = end;
        g.count = count;
        g.offset = offset;
        return request<q::GET_DATA>(g);
    }

    std::string put_data(uint32_t handle, int32_t operation, int32_t dataType, interval_vector data,
                         q::queue_t origin = -1) {
        Put_Data_Data p;
        p.orig_requester = {origin};
        p.handle = handle;
        p.operation = operation;
        p.data_type = dataType;
        p.data = std::move(data);
        return request<q::PUT_DATA>(p);
    }

    uint32_t valueSeries() { return series(kContinuous, {{36, 60}, {36, 600}}); }

    std::vector<std::unique_ptr<q::event>> replies;
    meter::IntegerCounter get{nullptr, "get", "", ""};
    meter::IntegerCounter put{nullptr, "put", "", ""};
};

TEST_F(RequestsTest, CreateAnswersTheNewSeriesAndDescribeItsLevelsInWholeBlocks) {
    time_series_layout_t layout;
    layout.data_type = kContinuous;
    layout.levels = {{40, 60}, {10, 3600}};
    ASSERT_EQ(request<q::CREATE_TIMESERIES>(layout), "");
    const uint32_t id = reply<q::RETURN_CREATE_TIMESERIES>();
    ASSERT_EQ(request<q::DESCRIBE_TIMESERIES>(id), "");
    const time_series_layout_t& d = reply<q::RETURN_DESCRIBE_TIMESERIES>(1);
    EXPECT_EQ(d.data_type, kContinuous);
    // 40 x 28 bytes take two blocks (73 records), 10 x 28 one (36).
    ASSERT_EQ(d.levels.size(), 2u);
    EXPECT_EQ(d.levels[0].entries, 73u);
    EXPECT_EQ(d.levels[0].level_data, 60u);
    EXPECT_EQ(d.levels[1].entries, 36u);
    EXPECT_EQ(d.levels[1].level_data, 3600u);
}

struct RefusalCase {
    const char* label;
    std::function<std::string(RequestsTest&)> send;
    std::string text;
};

class Refusals : public RequestsTest, public testing::WithParamInterface<RefusalCase> {};

// Every refusal answers nothing and leaves the store's chains as they were.
TEST_P(Refusals, AnswerNothing) {
    const RefusalCase& c = GetParam();
    const uint32_t id = valueSeries();
    ASSERT_EQ(id, 0u);
    store->commit();
    const auto checks = contentOf(store->checks());
    const auto lblocks = contentOf(store->lblocks());
    EXPECT_EQ(c.send(*this), c.text);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(contentOf(store->checks()), checks);
    EXPECT_EQ(contentOf(store->lblocks()), lblocks);
    EXPECT_EQ(buffers->find<kContinuous>(id), nullptr);
}

interval_vector oneValue() {
    interval_vector v;
    v.emplace_back(value(100, 160, 1));
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Refusals,
    testing::Values(
        RefusalCase{"create_without_levels",
                    [](RequestsTest& t) {
                        time_series_layout_t l;
                        l.data_type = kContinuous;
                        return t.request<q::CREATE_TIMESERIES>(l);
                    },
                    "allocate_described_ts() invoked with no levels"},
        RefusalCase{"describe_unallocated",
                    [](RequestsTest& t) { return t.request<q::DESCRIBE_TIMESERIES>(5u); },
                    "Referenced unallocated check_id (5)"},
        RefusalCase{"delete_beyond_the_chain",
                    [](RequestsTest& t) { return t.request<q::DELETE_TIMESERIES>(5000u); },
                    "Given check id for deallocation is out of range"},
        RefusalCase{"truncate_unallocated",
                    [](RequestsTest& t) {
                        return t.request<q::TRUNCATE_OLD_DATA>(Truncate_Old_Data_Data{9, 100});
                    },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"checksum_unallocated",
                    [](RequestsTest& t) { return t.request<q::RECOVERY_CHECKSUM_TIMESERIES>(9u); },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"extract_unallocated",
                    [](RequestsTest& t) { return t.request<q::RECOVERY_EXTRACT_TIMESERIES>(9u); },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"merge_unallocated",
                    [](RequestsTest& t) {
                        Recovery_Merge_TimeSeries_Data m;
                        m.handle = 9;
                        return t.request<q::RECOVERY_MERGE_TIMESERIES>(m);
                    },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"merge_a_short_patch",
                    [](RequestsTest& t) {
                        Recovery_Merge_TimeSeries_Data m;
                        m.handle = 0;
                        m.data = {std::string("\0\0\1", 3)};
                        return t.request<q::RECOVERY_MERGE_TIMESERIES>(m);
                    },
                    "Invalid patch (too short)"},
        RefusalCase{"merge_a_patch_of_another_type",
                    [](RequestsTest& t) {
                        Recovery_Merge_TimeSeries_Data m;
                        m.handle = 0;
                        m.data = {std::string("\0\0\0\2", 4)};
                        return t.request<q::RECOVERY_MERGE_TIMESERIES>(m);
                    },
                    "Patch of wrong type"},
        RefusalCase{"get_unallocated_before_the_data_type",
                    [](RequestsTest& t) { return t.get_data(9, 7, false, 0, 100); },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"get_an_unknown_data_type",
                    [](RequestsTest& t) { return t.get_data(0, 7, false, 0, 100); },
                    "Unknown data type (7) for TSDB index 0"},
        RefusalCase{"get_another_datatype",
                    [](RequestsTest& t) { return t.get_data(0, 3, false, 0, 100); },
                    "Type mismatch - trying to extract type 2 in a type 1 level"},
        RefusalCase{"put_unset_before_any_test",
                    [](RequestsTest& t) { return t.put_data(9, 0, 5, oneValue()); }, "PUT_Unset"},
        RefusalCase{"put_replace_unallocated",
                    [](RequestsTest& t) { return t.put_data(9, 1, 5, oneValue()); },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"put_replace", [](RequestsTest& t) { return t.put_data(0, 1, 5, oneValue()); },
                    "Unimplemented PUT_Replace"},
        RefusalCase{"append_unallocated",
                    [](RequestsTest& t) { return t.put_data(9, 2, 5, oneValue()); },
                    "Referenced unallocated check_id (9)"},
        RefusalCase{"append_an_unknown_data_type",
                    [](RequestsTest& t) { return t.put_data(0, 2, 1, oneValue()); },
                    "Unknown data type (1) given to time series merger"},
        RefusalCase{"append_to_another_datatype",
                    [](RequestsTest& t) { return t.put_data(0, 2, 2, oneValue()); },
                    "Type mismatch - given check id (0) has type 1 but we expected 3"},
        RefusalCase{"append_a_mixed_batch",
                    [](RequestsTest& t) {
                        interval_vector v = oneValue();
                        v.emplace_back(std::make_unique<data_interval_enum_t>());
                        return t.put_data(0, 2, 5, std::move(v));
                    },
                    "dbms_tsdb_convert<DataFloat> got non-continuous data"},
        RefusalCase{"merge_a_mixed_batch",
                    [](RequestsTest& t) {
                        interval_vector v = oneValue();
                        v.emplace_back(incident(5, 1, "x"));
                        return t.put_data(0, 3, 5, std::move(v));
                    },
                    "dbms_tsdb_convert<DataFloat> got non-continuous data"},
        RefusalCase{"put_merge_into_another_datatype",
                    [](RequestsTest& t) { return t.put_data(0, 3, 6, oneValue()); },
                    "Type mismatch - given check id (0) has type 1 but we expected 3"},
        RefusalCase{"allocate_an_unknown_data_type",
                    [](RequestsTest& t) { return t.put_data(0, 4, 9, oneValue()); },
                    "Unknown data type (9) given to time series merger"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// A Check entry of a datatype outside 1 to 4 names the operation.
TEST_F(RequestsTest, AStoredDatatypeOutOfRangeNamesTheOperation) {
    const uint32_t id = valueSeries();
    store->checks().setEntry(id, CheckEntry{7, store->checks().entry(id).firstLblock});
    Recovery_Merge_TimeSeries_Data m;
    m.handle = id;
    EXPECT_EQ(request<q::TRUNCATE_OLD_DATA>(Truncate_Old_Data_Data{id, 100}),
              "Unknown data type (7) in TSDB index 0 at truncate_old_data");
    EXPECT_EQ(request<q::RECOVERY_CHECKSUM_TIMESERIES>(id),
              "Unknown data type (7) in TSDB index 0 at recovery_checksum_ts");
    EXPECT_EQ(request<q::RECOVERY_EXTRACT_TIMESERIES>(id),
              "Unknown data type (7) in TSDB index 0 at recovery_extract_ts");
    EXPECT_EQ(request<q::RECOVERY_MERGE_TIMESERIES>(m),
              "Unknown data type (7) in TSDB index 0 at recovery_merge_ts");
    EXPECT_TRUE(replies.empty());
}

TEST_F(RequestsTest, DeleteAnswersZeroAlsoForAFreeIdBelowTheCapacity) {
    const uint32_t id = valueSeries();
    ASSERT_EQ(request<q::DELETE_TIMESERIES>(id + 1), "");
    EXPECT_EQ(reply<q::RETURN_DELETE_TIMESERIES>(), 0);
    ASSERT_EQ(request<q::DELETE_TIMESERIES>(id), "");
    EXPECT_EQ(reply<q::RETURN_DELETE_TIMESERIES>(1), 0);
    EXPECT_FALSE(check_id_allocated(*store, id));
}

TEST_F(RequestsTest, ListAnswersEveryAllocatedSeriesAndNoFreedOne) {
    ASSERT_EQ(request<q::LIST_TIMESERIES>(0), "");
    EXPECT_EQ(reply<q::RETURN_LIST_TIMESERIES>(), q::uint_vector{});
    const uint32_t first = valueSeries();
    const uint32_t second = valueSeries();
    const uint32_t third = series(kIncident, {{2, 1}});
    deallocate_ts(*store, *buffers, second);
    ASSERT_EQ(request<q::LIST_TIMESERIES>(0), "");
    EXPECT_EQ(reply<q::RETURN_LIST_TIMESERIES>(1), (q::uint_vector{first, third}));
}

TEST_F(RequestsTest, TruncateRemovesTheOldRecordsAndAnswersZero) {
    const uint32_t id = valueSeries();
    for (uint32_t t : {100, 160, 220}) append(levelsOf(id)[0], sample(t, 60, 1));
    ASSERT_EQ(request<q::TRUNCATE_OLD_DATA>(Truncate_Old_Data_Data{id, 160}), "");
    EXPECT_EQ(reply<q::RETURN_TRUNCATE_OLD_DATA>(), 0);
    EXPECT_EQ(spans(records<continuous_record_t>(levelsOf(id)[0])), (Spans{{220, 60}}));
}

TEST_F(RequestsTest, FindOldestRecordLogsEverySeriesAndAnswersNowWithoutRecords) {
    valueSeries();
    const uint32_t second = valueSeries();
    log.lines.clear();
    ASSERT_EQ(request<q::FIND_OLDEST_RECORD>(0), "");
    EXPECT_EQ(reply<q::RETURN_FIND_OLDEST_RECORD>(), now);
    EXPECT_EQ(log.count("We have "), 1u);
    EXPECT_TRUE(log.has("We have " + std::to_string(store->checks().capacity()) +
                        " check elements in the check chain"));
    EXPECT_EQ(log.count("Reading oldest sample time..."), 2u);

    append(levelsOf(second)[0], sample(86400, 60, 1));
    ASSERT_EQ(request<q::FIND_OLDEST_RECORD>(0), "");
    EXPECT_EQ(reply<q::RETURN_FIND_OLDEST_RECORD>(1), 86400);
    EXPECT_EQ(log.count("Check 1 had oldest time at 1970-01-0"), 1u);
}

TEST_F(RequestsTest, TheChecksumIsTheDigestOfTheExtractAtTheSameMoment) {
    const uint32_t id = valueSeries();
    ASSERT_EQ(request<q::RECOVERY_CHECKSUM_TIMESERIES>(id), "");
    EXPECT_EQ(reply<q::RETURN_RECOVERY_CHECKSUM_TIMESERIES>(),
              std::string("\x41\xd9\x12\xff\x36\xde\x22\x69", 8));
    append(levelsOf(id)[1], sample(100, 600, 1));
    buffers->buffer_insert<kContinuous>(id, sample(700, 60, 2));
    ASSERT_EQ(request<q::RECOVERY_CHECKSUM_TIMESERIES>(id), "");
    ASSERT_EQ(request<q::RECOVERY_EXTRACT_TIMESERIES>(id), "");
    const std::string& patch = reply<q::RETURN_RECOVERY_EXTRACT_TIMESERIES>(2);
    EXPECT_EQ(patch.size(), 4u + 2 * 28);
    security::Crc2x32 h;
    h.update(patch.size(), patch.data());
    std::string digest(8, '\0');
    h.final(reinterpret_cast<uint8_t*>(digest.data()));
    EXPECT_EQ(reply<q::RETURN_RECOVERY_CHECKSUM_TIMESERIES>(1), digest);
}

// The extract of one series merged into another of the same shape gives
// that series the same extract.
TEST_F(RequestsTest, ExtractMergedElsewhereReproducesTheExtract) {
    const uint32_t from = valueSeries();
    const uint32_t to = valueSeries();
    append(levelsOf(from)[1], sample(100, 600, 1));
    for (uint32_t t : {700, 760, 820}) append(levelsOf(from)[0], sample(t, 60, float(t)));
    append(levelsOf(to)[0], sample(5000, 60, 1));
    ASSERT_EQ(request<q::RECOVERY_EXTRACT_TIMESERIES>(from), "");
    Recovery_Merge_TimeSeries_Data m;
    m.handle = to;
    m.data = {reply<q::RETURN_RECOVERY_EXTRACT_TIMESERIES>()};
    ASSERT_EQ(request<q::RECOVERY_MERGE_TIMESERIES>(m), "");
    EXPECT_EQ(reply<q::RETURN_RECOVERY_MERGE_TIMESERIES>(1), 0);
    ASSERT_EQ(request<q::RECOVERY_EXTRACT_TIMESERIES>(to), "");
    EXPECT_EQ(reply<q::RETURN_RECOVERY_EXTRACT_TIMESERIES>(2), m.data[0]);
}

TEST_F(RequestsTest, NewestOfAnEmptySeriesIsAnEmptyList) {
    valueSeries();
    ASSERT_EQ(get_data(0, 5, true, 0, 0, 1), "");
    EXPECT_EQ(reply<q::RETURN_GET_DATA>().data_type, 5);
    EXPECT_TRUE(reply<q::RETURN_GET_DATA>().data.empty());
    // Without raw the same is the range [0, 0).
    ASSERT_EQ(get_data(0, 5, false, 0, 0, 1), "");
    EXPECT_TRUE(reply<q::RETURN_GET_DATA>(1).data.empty());
    EXPECT_EQ(counters->values().misses, 1u);
}

TEST_F(RequestsTest, NewestComesFromTheCacheAndRangesFromEveryLevel) {
    const uint32_t id = valueSeries();
    interval_vector v;
    for (int64_t t : {100, 160, 220}) v.emplace_back(value(t, t + 60, float(t)));
    ASSERT_EQ(put_data(id, 2, 5, std::move(v)), "");
    EXPECT_TRUE(replies.empty());
    ASSERT_EQ(get_data(id, 5, true, 0, 0, 1), "");
    const auto& newest = reply<q::RETURN_GET_DATA>().data;
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(dynamic_cast<const data_interval_continuous_t&>(*newest[0]).start, 220);
    EXPECT_EQ(counters->values().hits, 1u);
    ASSERT_EQ(get_data(id, 5, true, 0, 1000), "");
    EXPECT_EQ(reply<q::RETURN_GET_DATA>(1).data.size(), 3u);
    EXPECT_EQ(get.value, 4u);
    EXPECT_EQ(put.value, 3u);
}

TEST_F(RequestsTest, IncidentsFromMinusOneToMinusOneReachNow) {
    const uint32_t id = series(kIncident, {{4096, 1}});
    interval_vector v;
    v.emplace_back(incident(0, 1, "at zero"));
    v.emplace_back(incident(now - 10, 2, "recent"));
    v.emplace_back(incident(now + 10, 3, "later"));
    ASSERT_EQ(put_data(id, 2, 4, std::move(v)), "");
    ASSERT_EQ(get_data(id, 4, true, -1, -1), "");
    const auto& got = reply<q::RETURN_GET_DATA>().data;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(dynamic_cast<const data_interval_incident_t&>(*got[1]).msg, "recent");
}

TEST_F(RequestsTest, AppendSkipsAnInvalidRecordWithAWarningNamingItsOrigin) {
    const uint32_t id = valueSeries();
    interval_vector v;
    v.emplace_back(value(100, 160, 1));
    auto bad = value(160, 220, 1);
    bad->min = 5;
    bad->max = 2;
    v.emplace_back(std::move(bad));
    v.emplace_back(value(220, 280, 3));
    log.lines.clear();
    ASSERT_EQ(put_data(id, 2, 5, std::move(v), 4), "");
    const auto* b = buffers->find<kContinuous>(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ring.size(), 2u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0],
              "Warning: Skiping invalid record (timestart 160)(duration 60)(ngood 1)(nbad 0)(min "
              "5.000000)(max 2.000000)(avg 1.000000) for series 0 from skio");
}

// Records keep 32-bit times: a negative start or end would come back as a
// time in 2106 and hide every later record, so such a record is skipped.
TEST_F(RequestsTest, AppendSkipsARecordWhoseTimesAreNot32BitSeconds) {
    const uint32_t id = valueSeries();
    interval_vector v;
    v.emplace_back(value(100, 160, 1));
    v.emplace_back(value(-60, 0, 1));
    v.emplace_back(value(160, int64_t(1) << 32, 1));
    v.emplace_back(value(220, 280, 3));
    log.lines.clear();
    ASSERT_EQ(put_data(id, 2, 5, std::move(v), 4), "");
    const auto* b = buffers->find<kContinuous>(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ring.size(), 2u);
    EXPECT_EQ(log.count("Warning: Skiping invalid record (timestart 4294967236)"), 1u);
    EXPECT_EQ(log.count("Warning: Skiping invalid record (timestart 160)"), 1u);
    EXPECT_EQ(log.count("Warning:"), 2u);
    // The records of the series read back in order.
    ASSERT_EQ(get_data(id, 5, true, 0, 1000), "");
    const auto& got = reply<q::RETURN_GET_DATA>().data;
    std::vector<int64_t> starts;
    for (const auto& i : got)
        starts.push_back(dynamic_cast<const data_interval_continuous_t&>(*i).start);
    EXPECT_EQ(starts, (std::vector<int64_t>{100, 220}));
}

TEST_F(RequestsTest, AllocateMakesOneLevelOfTheRecordsSizeAndAnswersFirst) {
    interval_vector v;
    for (int64_t t = 0; t < 10; ++t) v.emplace_back(value(100 + 60 * t, 160 + 60 * t, 1));
    v.emplace_back(value(900, 800, 1));  // invalid: no origin in its warning
    log.lines.clear();
    ASSERT_EQ(put_data(0, 4, 5, std::move(v)), "");
    const uint32_t id = reply<q::RETURN_PUT_DATA_ALLOC>();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(levelsOf(id).size(), 1u);
    const LBlockEntry e = store->lblocks().entry(levelsOf(id)[0]);
    EXPECT_EQ(e.resolution, 1u);
    EXPECT_GE(store->ringSize(e), 308u);
    EXPECT_EQ(e.dblockCount, 1u);
    EXPECT_EQ(buffers->find<kContinuous>(id)->ring.size(), 10u);
    EXPECT_EQ(log.count("Warning: Skiping invalid record (timestart 900)(duration 4294967196)"),
              1u);
    EXPECT_EQ(log.count("Warning:"), 1u);
    EXPECT_TRUE(log.lines.back().ends_with(" for series " + std::to_string(id)));
    EXPECT_EQ(put.value, 11u);
}

TEST_F(RequestsTest, AllocateSizesIncidentsByTheirPaddedTexts) {
    interval_vector v;
    v.emplace_back(incident(100, 1, "12345"));  // 16 + 8
    v.emplace_back(incident(200, 1, "1234"));   // 16 + 4
    ASSERT_EQ(put_data(0, 4, 4, std::move(v)), "");
    const uint32_t id = reply<q::RETURN_PUT_DATA_ALLOC>();
    EXPECT_EQ(store->checks().entry(id).datatype, kIncident);
    EXPECT_EQ(store->lblocks().entry(levelsOf(id)[0]).resolution, 1u);
}

TEST_F(RequestsTest, OperationsAboveFourStoreNothingButCount) {
    const uint32_t id = valueSeries();
    interval_vector v = oneValue();
    v.emplace_back(std::make_unique<data_interval_enum_t>());
    ASSERT_EQ(put_data(9, 9, 1, std::move(v)), "");
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(buffers->find<kContinuous>(id), nullptr);
    EXPECT_EQ(put.value, 2u);
}

// The front end's PUT_DATA of a check-in's series.
constexpr q::queue_t kFrontEnd = 4;

put_series_t seriesOf(uint32_t handle, int32_t dataType, interval_vector data) {
    put_series_t s;
    s.handle = handle;
    s.data_type = dataType;
    s.data = std::move(data);
    return s;
}

interval_vector oneIncident() {
    interval_vector v;
    v.emplace_back(incident(130, 2, "down"));
    return v;
}

struct BadSeriesCase {
    const char* label;
    // The bad series, given the continuous and the incident series.
    std::function<put_series_t(uint32_t, uint32_t)> make;
};

class BadSeriesInACheckin : public RequestsTest,
                            public testing::WithParamInterface<BadSeriesCase> {};

// A series that its own PUT_DATA would have refused, between two good
// ones: it is refused with that PUT_DATA's text (answered without the
// check-in's serial), the two others are stored, and the check-in is
// answered under its serial after them.
TEST_P(BadSeriesInACheckin, IsRefusedAloneAndTheOthersAreStored) {
    const uint32_t values = valueSeries();
    const uint32_t incidents = series(kIncident, {{36, 60}});
    q::event_of<q::PUT_DATA> e(kFrontEnd, kSerial);
    e.payload.orig_requester = {-1};
    e.payload.operation = PUT_AppendSeries;
    e.payload.series.push_back(seriesOf(values, 5, oneValue()));
    e.payload.series.push_back(GetParam().make(values, incidents));
    e.payload.series.push_back(seriesOf(incidents, 4, oneIncident()));
    ASSERT_EQ(call(e), "");

    ASSERT_EQ(replies.size(), 2u);
    ASSERT_TRUE(replies[0]->exception);
    EXPECT_EQ(replies[0]->dest, kFrontEnd);
    EXPECT_EQ(replies[0]->inresponse, 0);
    const std::string refusal = static_cast<const q::exevent&>(*replies[0]).text;
    ASSERT_EQ(replies[1]->type, q::RETURN_PUT_DATA_ALLOC);
    EXPECT_EQ(replies[1]->dest, kFrontEnd);
    EXPECT_EQ(replies[1]->inresponse, kSerial);
    ASSERT_NE(buffers->find<kContinuous>(values), nullptr);
    EXPECT_EQ(buffers->find<kContinuous>(values)->ring.size(), 1u);
    ASSERT_NE(buffers->find<kIncident>(incidents), nullptr);
    EXPECT_EQ(buffers->find<kIncident>(incidents)->ring.size(), 1u);
    EXPECT_EQ(put.value, 2u);

    // The same series in a PUT_DATA of its own.
    const put_series_t bad = GetParam().make(values, incidents);
    EXPECT_EQ(put_data(bad.handle, 2, bad.data_type, bad.data), refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, BadSeriesInACheckin,
    testing::Values(
        BadSeriesCase{"unallocated", [](uint32_t, uint32_t) { return seriesOf(9, 5, oneValue()); }},
        BadSeriesCase{"unknown_data_type",
                      [](uint32_t v, uint32_t) { return seriesOf(v, 1, oneValue()); }},
        BadSeriesCase{"another_datatype",
                      [](uint32_t, uint32_t i) { return seriesOf(i, 5, oneValue()); }},
        BadSeriesCase{"intervals_of_another_class",
                      [](uint32_t v, uint32_t) { return seriesOf(v, 5, oneIncident()); }}),
    [](const testing::TestParamInfo<BadSeriesCase>& info) {
        return std::string(info.param.label);
    });

// An invalid record of a series is skipped with the warning of an append
// of its own; the records of the series after it are stored.
TEST_F(RequestsTest, ACheckinSkipsAnInvalidRecordAsAnAppendWould) {
    const uint32_t id = valueSeries();
    interval_vector v;
    auto bad = value(100, 160, 1);
    bad->min = 5;
    bad->max = 2;
    v.emplace_back(std::move(bad));
    v.emplace_back(value(220, 280, 3));
    q::event_of<q::PUT_DATA> e(kFrontEnd, 0);
    e.payload.orig_requester = {-1};
    e.payload.operation = PUT_AppendSeries;
    e.payload.series.push_back(seriesOf(id, 5, std::move(v)));
    log.lines.clear();
    ASSERT_EQ(call(e), "");
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(buffers->find<kContinuous>(id)->ring.size(), 1u);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_TRUE(log.lines[0].starts_with("Warning: Skiping invalid record (timestart 100)"));
    EXPECT_TRUE(log.lines[0].ends_with(" for series 0 from " + q::queueName(-1))) << log.lines[0];
    EXPECT_EQ(put.value, 2u);
}

// A check-in without series is answered all the same; the relay's PUT_DATA
// of that operation (whatever a client asked for) stores nothing, answers
// nothing, and counts its intervals as any operation above 4.
TEST_F(RequestsTest, ACheckinWithoutSeriesIsAnsweredAndTheRelaysStoresNothing) {
    const uint32_t id = valueSeries();
    q::event_of<q::PUT_DATA> e(kFrontEnd, kSerial);
    e.payload.orig_requester = {-1};
    e.payload.operation = PUT_AppendSeries;
    ASSERT_EQ(call(e), "");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]->type, q::RETURN_PUT_DATA_ALLOC);
    EXPECT_EQ(replies[0]->inresponse, kSerial);
    replies.clear();
    ASSERT_EQ(put_data(id, PUT_AppendSeries, 5, oneValue()), "");
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(buffers->find<kContinuous>(id), nullptr);
    EXPECT_EQ(put.value, 1u);
}

// The given records and the stored ones (on disk and buffered) in a fresh
// level list, committed; the old list is released.
TEST_F(RequestsTest, MergeWritesTheUnionIntoANewLevelList) {
    const uint32_t id = valueSeries();
    const std::vector<uint32_t> old = levelsOf(id);
    append(old[0], sample(100, 60, 1));
    buffers->buffer_insert<kContinuous>(id, sample(400, 60, 4));
    interval_vector v;
    v.emplace_back(value(130, 190, 2));
    v.emplace_back(value(250, 310, 3));
    ASSERT_EQ(put_data(id, 3, 5, std::move(v)), "");
    EXPECT_TRUE(replies.empty());
    EXPECT_NE(levelsOf(id), old);
    EXPECT_EQ(store->lblocks().entry(old[0]), LBlockEntry{});
    EXPECT_EQ(spans(records<continuous_record_t>(levelsOf(id)[0])),
              (Spans{{100, 90}, {250, 60}, {400, 60}}));
    buffers.reset();
    store.reset();
    store = sim.open();
    newBuffers(settings);
    EXPECT_EQ(spans(records<continuous_record_t>(levelsOf(id)[0])),
              (Spans{{100, 90}, {250, 60}, {400, 60}}));
}

// The levels made since the last commit may lie beyond what the committed
// Head replica covers (the working one grows with them, the committed one
// only at the next commit). A merge writes its new level list at once, and
// a flush of the buffers may write a new series before the commit: both
// found no entry for the level and failed, and the merge lost every record.
TEST_F(RequestsTest, LevelsMadeSinceTheLastCommitTakeWritesAtOnce) {
    for (const bool merge : {true, false}) {
        SCOPED_TRACE(merge ? "merge" : "flushed appends");
        reopen();
        const uint32_t merged = valueSeries();
        store->commit();
        const uint64_t covered = store->committedHeads().capacity();
        // Fill the lblocks up to that end, so that the next level lies past it.
        while (store->lblocks().firstFree() < int64_t(covered)) allocate_level(*store, 1, 60, 0);
        uint32_t id = merged;
        interval_vector v;
        v.emplace_back(value(130, 190, 2));
        v.emplace_back(value(250, 310, 3));
        if (merge) {
            ASSERT_EQ(put_data(id, 3, 5, std::move(v)), "");
        } else {
            // As a create of the server makes it: its commit is still to come.
            time_series_layout_t layout;
            layout.data_type = kContinuous;
            layout.levels = {{36, 60}, {36, 600}};
            id = allocate_described_ts(*store, layout, Store::Durability::withNextCommit);
            ASSERT_EQ(put_data(id, 2, 5, std::move(v)), "");
            buffers->buffer_write_rings();
        }
        ASSERT_GE(levelsOf(id)[0], covered);
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(spans(records<continuous_record_t>(levelsOf(id)[0])),
                  (Spans{{130, 60}, {250, 60}}));
        store->commit();
        buffers.reset();
        store.reset();
        store = sim.open();
        newBuffers(settings);
        EXPECT_EQ(spans(records<continuous_record_t>(levelsOf(id)[0])),
                  (Spans{{130, 60}, {250, 60}}));
    }
}

using RequestsDeathTest = RequestsTest;

TEST_F(RequestsDeathTest, AnEventOfAnotherClassIsAnAssertion) {
    RequestContext c{*store, *buffers};
    const q::event_of<q::TQL_FORGET> wrong(kDbms, 1);
    EXPECT_DEATH(ev_get_data(c, wrong, [](const q::event&) {}),
                 "Assertion failed: dynamic_cast in ev_get_data failed");
    EXPECT_DEATH(ev_recovery_merge_timeseries(c, wrong, [](const q::event&) {}),
                 "Assertion failed: dynamic_cast in ev_recovery_merge_timeseries failed");
}

TEST(RequestHandlers, ExactlyTheElevenRequestsHaveOne) {
    std::vector<q::event_t> with;
    for (q::event_t t = 0; t <= 196; ++t)
        if (requestHandler(t) != nullptr) with.push_back(t);
    EXPECT_EQ(with, (std::vector<q::event_t>{25, 27, 29, 31, 33, 35, 37, 39, 41, 43, 69}));
}

}  // namespace
}  // namespace tsdbtest
