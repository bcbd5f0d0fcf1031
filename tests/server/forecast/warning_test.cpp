// The forecast warning and the latest-record dialogue, run in the test
// process against the stand-in database and alert servers: which forecasts
// cross the check's limits within its alert window, with which status and
// alert group, and the serials and refusals of the dialogue.
#include "server/forecast/warning.h"

#include <gtest/gtest.h>

#include "common/property.h"
#include "queues/qdialog.h"
#include "tests/server/forecast/forecast_harness.h"

namespace forecast::test {
namespace {

struct WarningCase {
    const char* name;
    const char* script;
    vector values;  // the forecast from E on, every 300 s
    double fitError;
    int32_t status;  // 0: no warning
};

class Warnings : public ::testing::Test {
  protected:
    // Sends what the check of the script warrants for the values, then a
    // marker through the alert stand-in: whatever the decision sent came
    // back before the marker does.
    std::vector<alert::Forecast_Warning_Data> decide(const WarningCase& c) {
        ForecastDaemon d(c.script);
        EXPECT_TRUE(d.startStandIns());
        tql::select_result_t check;
        check.class_ = 1;
        check.id = tql::id_t{1, 1};
        send_warning(c.values, 1800000000, 300, check, c.fitError, d.queue());
        d.send(queues::event_of<queues::GET_METRIC>(kAlert, 99));
        EXPECT_TRUE(d.runUntil([&] { return !d.eventsOf(queues::GET_METRIC, kAlert).empty(); }));
        std::vector<alert::Forecast_Warning_Data> out;
        for (const auto* w : d.payloads<queues::FORECAST_WARNING>(kAlert)) out.push_back(*w);
        return out;
    }
};

vector repeated(std::size_t n, double v) { return vector(n, v); }

vector lateRise() {
    vector v(14, 50);
    v.push_back(200);  // at E + 4200 s, beyond the hour
    v.push_back(200);
    return v;
}

TEST_F(Warnings, LimitsWindowAndFitError) {
    const WarningCase cases[] = {
        {"between the limits", "limits 80 90", repeated(13, 85), 0.1, 12},
        {"above both", "limits 80 90", repeated(13, 95), 0.1, 13},
        {"below both", "limits 80 90", repeated(13, 79), 0.1, 0},
        {"beyond the alert window", "limits 80 90", lateRise(), 0.1, 0},
        {"fit error above the 25 % limit", "limits 80 90", repeated(13, 95), 0.26, 0},
        {"warnings off", "limits 80 90;nowarn", repeated(13, 95), 0.1, 0},
    };
    for (const WarningCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = decide(c);
        if (c.status == 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].status, c.status);
        EXPECT_EQ(sent[0].check, (tql::id_t{1, 1}));
        EXPECT_EQ(sent[0].host, (tql::id_t{4, 1}));
        // The check names 0.2: the node's alert group.
        EXPECT_EQ(sent[0].alertGroup, (tql::id_t{9, 9}));
        EXPECT_TRUE(sent[0].subject.empty());
        EXPECT_TRUE(sent[0].body.empty());
    }
}

TEST_F(Warnings, TheSmoothingDecidesTheCrossing) {
    // One sample of 200 among zeros averages to 50 over four: below 80.
    vector spike(13, 0);
    spike[3] = 200;
    EXPECT_TRUE(decide({"spike", "limits 80 90", spike, 0.1, 0}).empty());
    vector step(13, 0);
    for (std::size_t i = 6; i < 13; ++i) step[i] = 200;
    auto sent = decide({"step", "limits 80 90", step, 0.1, 13});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 13);
}

TEST(LatestRecordDialog, SerialsAndRefusals) {
    ForecastDaemon d("refuse 101");
    ASSERT_TRUE(d.startStandIns());
    dbms::TSDB_Get_Latest_Data_Record_Data request;
    request.id = tql::id_t{1, 1};
    request.index_property = 2600;
    d.queue().setSerial(-2);
    try {
        queues::qdialog<queues::TSDB_GET_LATEST_DATA_RECORD>(request, d.queue());
        FAIL() << "the stand-in refuses the first";
    } catch (const errors::remote_error& e) {
        EXPECT_EQ(e.text(), "refused by the test");
    }
    auto reply = queues::qdialog<queues::TSDB_GET_LATEST_DATA_RECORD>(request, d.queue());
    EXPECT_EQ(reply.data_type, 2);
    ASSERT_TRUE(d.runUntil(
        [&] { return d.eventsOf(queues::TSDB_GET_LATEST_DATA_RECORD, kDbms).size() == 2; }));
    const auto requests = d.eventsOf(queues::TSDB_GET_LATEST_DATA_RECORD, kDbms);
    // -2 is followed by -1, and -1 by 1: a serial is never 0.
    EXPECT_EQ(requests[0]->inresponse, -1);
    EXPECT_EQ(requests[1]->inresponse, 1);
}

}  // namespace
}  // namespace forecast::test
