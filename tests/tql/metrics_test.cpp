/*
 * Checks metrics as a reader of the registry sees them: found by path from the root group, then
 * reported into an Answer that records the values. The registry is shared by the whole process, so
 * each test first makes sure it is published, and metrics are local objects that live no longer
 * than their test. Gauges take their value from a callback at report time, while timings
 * accumulate samples.
 */
#include "tql/metrics.h"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// Collects what a metric reports, in order and across several reports, so a test can compare a
// whole series at once. A double value counts as a failure.
struct Values : meter::Answer {
    std::vector<uint64_t> integers;
    std::vector<std::vector<uint64_t>> timings;
    void uint64Value(uint64_t value) override { integers.push_back(value); }
    void doubleValue(double) override { ADD_FAILURE() << "no double metric here"; }
    void timingValue(uint64_t n, uint64_t min, uint64_t max, uint64_t sum,
                     uint64_t sum_squares) override {
        timings.push_back({n, min, max, sum, sum_squares});
    }
};

// The result is a plain pointer to the metric object itself, which the tests rely on when they
// compare addresses; it is not to be deleted.
meter::Metric* lookUp(const meter::Path& path) {
    std::unique_ptr<meter::Instance> instance;
    return meter::root().find(instance, path.begin(), path.end());
}

// Publishing is process-wide state, and tests may run alone or in another order, so the pending
// metrics are published only if no earlier test has done so.
void publishOnce() {
    if (!meter::ready()) meter::publishPending();
}

uint32_t g_inflight = 0;
uint64_t inflight() { return g_inflight; }

TEST(Metrics, GaugesReadTheirCallbackAtEachRequest) {
    std::list<int> connections;
    // Declared before its gauges, the group is destroyed after them.
    auto conn = std::make_unique<meter::Group>(nullptr, "conn");
    auto cur = std::make_unique<meter::IntegerGaugeCallback>(
        conn.get(), "cur", "", "Number of currect connections",
        [&connections] { return static_cast<uint64_t>(connections.size()); });
    auto flight = std::make_unique<meter::IntegerGaugeCallback>(
        conn.get(), "inflight", "", "Number of check-in result datapoints currently in-flight",
        inflight);
    publishOnce();

    meter::Metric* m = lookUp({"conn", "cur"});
    ASSERT_EQ(m, cur.get());
    EXPECT_EQ(m->type(), 0);
    EXPECT_EQ(m->description(), "Number of currect connections");
    Values values;
    m->report(values, nullptr);
    connections = {1, 2, 3};
    m->report(values, nullptr);
    connections.pop_back();
    m->report(values, nullptr);
    EXPECT_EQ(values.integers, (std::vector<uint64_t>{0, 3, 2}));

    meter::Metric* f = lookUp({"conn", "inflight"});
    ASSERT_EQ(f, flight.get());
    g_inflight = 41;
    values.integers.clear();
    f->report(values, nullptr);
    EXPECT_EQ(values.integers, std::vector<uint64_t>{41});

    // Made after publishing, a gauge joins its group at once.
    auto late = std::make_unique<meter::IntegerGaugeCallback>(nullptr, "late", "", "",
                                                              [] { return uint64_t{7}; });
    EXPECT_EQ(lookUp({"late"}), late.get());
}

TEST(Metrics, AGaugeWhoseCallbackRaisesGivesNoValue) {
    publishOnce();
    meter::IntegerGaugeCallback failing(nullptr, "failing", "", "",
                                        []() -> uint64_t { throw meter::ENoSuchInstance(); });
    Values values;
    EXPECT_THROW(failing.report(values, nullptr), meter::ENoSuchInstance);
    EXPECT_TRUE(values.integers.empty());
}

TEST(Metrics, MilliSecondTimingIsATiming) {
    publishOnce();
    // A group of its own: the front end's "checkin" group is a static object
    // of this executable, and a second member of that name in the root group
    // would be a duplicate.
    meter::Group timings(nullptr, "timings");
    meter::MilliSecondTiming transact(&timings, "transact", "ms", "Completed checkin transactions");
    EXPECT_EQ(transact.type(), 3);
    EXPECT_EQ(transact.unit(), "ms");
    Values values;
    transact.report(values, nullptr);
    transact.sample(12);
    transact.sample(3);
    transact.report(values, nullptr);
    ASSERT_EQ(values.timings.size(), 2u);
    // Without samples the minimum stands at the largest uint64_t and the maximum at 0, so that the
    // first sample replaces both.
    EXPECT_EQ(values.timings[0], (std::vector<uint64_t>{0, ~uint64_t{0}, 0, 0, 0}));
    // Samples 12 and 3 give count 2, minimum 3, maximum 12, sum 15 and sum of squares 144 + 9 =
    // 153.
    EXPECT_EQ(values.timings[1], (std::vector<uint64_t>{2, 3, 12, 15, 153}));
    EXPECT_EQ(lookUp({"timings", "transact"}), &transact);
}

TEST(MetricsDeath, DuplicateNamesInOneGroupAbort) {
    // The block runs in a child process, so neither the abort nor the group "twice" touches the
    // registry of the other tests.
    EXPECT_DEATH(
        {
            publishOnce();
            meter::Group group(nullptr, "twice");
            meter::MilliSecondTiming timing(&group, "same", "ms", "");
            meter::IntegerGaugeCallback gauge(&group, "same", "", "", [] { return uint64_t{0}; });
        },
        "Assertion failed: Attempt to add duplicate metric name: same");
}

}  // namespace
