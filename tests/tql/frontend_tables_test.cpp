#include "tql/frontend_tables.h"

#include <gtest/gtest.h>

#include <list>

namespace {

struct Value : meter::Answer {
    uint64_t value = 0;
    uint64_t n = 0, sum = 0;
    void uint64Value(uint64_t v) override { value = v; }
    void doubleValue(double) override {}
    void timingValue(uint64_t n_, uint64_t, uint64_t, uint64_t sum_, uint64_t) override {
        n = n_;
        sum = sum_;
    }
};

TEST(FrontendTables, TimeConstants) {
    struct Case {
        frontend::Interval use;
        int32_t seconds;
    };
    const Case cases[] = {{frontend::Interval::housekeeping, 600},
                          {frontend::Interval::halfDay, 43200},
                          {frontend::Interval::gridRequestShort, 10},
                          {frontend::Interval::gridRequestLong, 60}};
    for (const auto& c : cases) {
        EXPECT_EQ(frontend::interval(c.use).sec, c.seconds);
        EXPECT_EQ(frontend::interval(c.use).usec, 0);
    }
}

TEST(FrontendTables, TheRunCookieIsFixedForTheRun) {
    EXPECT_EQ(frontend::runCookie(), frontend::runCookie());
    EXPECT_NE(frontend::runCookie(), 0u);
}

TEST(FrontendTables, CheckinsAreTimedInRoundedMilliseconds) {
    auto& t = frontend::checkinTransact();
    EXPECT_EQ(t.name(), "transact");
    EXPECT_EQ(t.unit(), "ms");
    EXPECT_EQ(t.description(), "Completed checkin transactions");
    struct Case {
        utime duration;
        uint64_t ms;
    };
    const Case cases[] = {{{0, 499}, 0}, {{0, 500}, 1}, {{2, 499499}, 2499}, {{2, 999500}, 3000}};
    for (const auto& c : cases) {
        uint64_t before = t.total;
        frontend::sampleCheckin(c.duration);
        EXPECT_EQ(t.total - before, c.ms) << c.duration.sec << "." << c.duration.usec;
    }
}

TEST(FrontendTables, ConnectionGaugesFollowTheirCounts) {
    std::list<int> connections;
    frontend::ConnectionMetrics metrics([&] { return static_cast<uint64_t>(connections.size()); });
    EXPECT_EQ(metrics.group.name(), "conn");
    EXPECT_EQ(metrics.cur.description(), "Number of currect connections");
    Value v;
    connections.push_back(1);
    connections.push_back(2);
    metrics.cur.report(v, nullptr);
    EXPECT_EQ(v.value, 2u);
    connections.pop_back();
    metrics.cur.report(v, nullptr);
    EXPECT_EQ(v.value, 1u);
    frontend::inflightResults = 7;
    metrics.inflight.report(v, nullptr);
    EXPECT_EQ(v.value, 7u);
    frontend::inflightResults = 0;
}

TEST(FrontendTables, TheHousekeepingTimerWaitsForMain) {
    EXPECT_EQ(frontend::housekeepingTimer().deadline.sec, utime_never.sec);
}

}  // namespace

namespace {

TEST(FrontendTables, TheCheckinGroupHangsBelowTheRootOnceMetricsArePublished) {
    frontend::checkinTransact();  // as the front end's start-up does
    if (!meter::ready()) meter::publishPending();
    auto* group = dynamic_cast<meter::Group*>(meter::root().member("checkin"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->member("transact"), &frontend::checkinTransact());
    {
        frontend::ConnectionMetrics metrics([] { return uint64_t{0}; });
        EXPECT_EQ(meter::root().member("conn"), &metrics.group);
    }
    EXPECT_EQ(meter::root().member("conn"), nullptr);
}

}  // namespace
