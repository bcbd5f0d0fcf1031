// A report graph's series read through the real kelvun-dbms: the data type
// of the read is the graph's own, or the one its series' layout gives when
// the stand-in time-series server describes it; a refused or impossible
// description fails the read alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queues/tql_codec.h"
#include "server/database/mdb/property.h"
#include "tests/param_names.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

// Stores two graph objects that share series 77, starts the server process on that database and
// asks it for the latest record of a graph's series. Each case scripts the time-series side first,
// then follows the events in order: a describe request if the graph has no type of its own, then a
// data request with its reply, or one of two kinds of failure.
constexpr int32_t kGraphType = 30;
constexpr uint32_t kSeries = 77;
const tql::id_t kGraph{1, 500};
const tql::id_t kTypedGraph{1, 501};

struct SeriesCase {
    const char* label;
    tql::id_t graph;
    // The command for the stand-in before the read.
    const char* tsdb;
    // The read's data type or its failure's text.
    int32_t dataType;
    // Empty selects the success path; otherwise this is the exact text expected, and dataType is
    // not looked at.
    const char* failure;
    // False also demands that no describe request was sent, which the success path checks by
    // counting.
    bool described;
};

class GraphSeriesRead : public ::testing::TestWithParam<SeriesCase> {
  protected:
    void SetUp() override {
        createEmptyDatabase(d.dbPath());
        {
            // The inner scope destroys db before start(), so the test is done with the database
            // when the server opens it.
            OpenedDatabase db(d.dbPath());
            const mdb::PropertySomething32<unsigned int, 9> series(2600, kSeries);
            const mdb::PropertySomething32<unsigned int, 1> order(2200, 1);
            // Property 313 is the one stored property in which the two graphs differ; its value 7
            // is the type the read of 1.501 must use.
            const mdb::PropertySomething32<int, 2> own(313, 7);
            db.storeObject({1, 500}, {0, 1}, kGraphType, "latency", {&series, &order});
            db.storeObject({1, 501}, {0, 1}, kGraphType, "typed", {&series, &order, &own});
        }
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    // The exit status is checked after failing reads too: an unusable description must not take
    // the server down.
    void TearDown() override { EXPECT_EQ(d.stop(), 0) << d.stderrText(); }

    FakeDaemon d;
};

TEST_P(GraphSeriesRead, TakesTheGraphsOrTheDescribedDataType) {
    const SeriesCase& c = GetParam();
    d.tsdbMode(c.tsdb);
    queues::event_of<queues::TSDB_GET_LATEST_DATA_RECORD> latest(kDbms, 31);
    latest.payload.id = c.graph;
    latest.payload.index_property = 2600;
    d.send(latest);
    if (c.described) {
        auto asked = d.take(kTsdb, queues::DESCRIBE_TIMESERIES);
        ASSERT_TRUE(asked);
        EXPECT_EQ(static_cast<queues::event_of<queues::DESCRIBE_TIMESERIES>&>(*asked).payload,
                  kSeries);
    }
    if (std::string(c.failure).empty()) {
        auto get = d.take(kTsdb, queues::GET_DATA);
        ASSERT_TRUE(get);
        EXPECT_EQ(static_cast<queues::event_of<queues::GET_DATA>&>(*get).payload.data_type,
                  c.dataType);
        EXPECT_EQ(static_cast<queues::event_of<queues::GET_DATA>&>(*get).payload.handle, kSeries);
        auto reply = d.take(kDbms, queues::RETURN_TSDB_GET_LATEST_DATA_RECORD);
        ASSERT_TRUE(reply);
        // The stand-in holds no records: status 2, of the asked type.
        const auto& r =
            static_cast<queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>&>(*reply)
                .payload;
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.data_type, c.dataType);
        // The takes above do not show that a describe request was absent, so the whole record is
        // counted: 0 for the graph with its own type, 1 otherwise.
        size_t describes = 0;
        for (const Recorded& e : d.recorded)
            describes += e.from == kTsdb && e.what == "DESCRIBE_TIMESERIES";
        EXPECT_EQ(describes, c.described ? 1u : 0u);
        return;
    }
    // A prefix test. A refusal by the time-series side comes back as an ordinary reply with status
    // 14, whereas a layout that was given but cannot be used ends in the exception event below.
    if (std::string(c.tsdb).rfind("fail", 0) == 0) {
        auto reply = d.take(kDbms, queues::RETURN_TSDB_GET_LATEST_DATA_RECORD);
        ASSERT_TRUE(reply);
        const auto& r =
            static_cast<queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>&>(*reply)
                .payload;
        EXPECT_EQ(r.status, 14);
        EXPECT_EQ(tql::messageTexts(r.details), std::vector<std::string>{c.failure});
        return;
    }
    auto refused = d.take(kDbms, queues::MESSAGE_EXCEPTION);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->inresponse, 31);
    EXPECT_EQ(static_cast<queues::exevent&>(*refused).text, c.failure);
}

// The first and third cases script the same layout, yet expect 3 and 7: the graph's own property
// wins over the description.
INSTANTIATE_TEST_SUITE_P(
    ReportGraph, GraphSeriesRead,
    ::testing::Values(SeriesCase{"state series", kGraph, "layout 77 2", 3, "", true},
                      SeriesCase{"measurements", kGraph, "layout 77 1", 5, "", true},
                      SeriesCase{"own data type", kTypedGraph, "layout 77 2", 7, "", false},
                      SeriesCase{"incident series", kGraph, "layout 77 4", 0,
                                 "Incident in ReportResultGraphSchema", true},
                      SeriesCase{"unknown kind", kGraph, "layout 77 0", 0,
                                 "Unknown data type (0) in ReportResultGraphSchema 1.500", true},
                      SeriesCase{"refused", kGraph, "fail no such series", 0, "no such series",
                                 true}),
    [](const auto& info) { return testnames::fromLabel(info.param.label); });

}  // namespace
}  // namespace dbmstest
