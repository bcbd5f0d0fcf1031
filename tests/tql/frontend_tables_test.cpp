/*
 * Checks the front end's process-wide tables and metrics: intervals, the run cookie, check-in
 * timing, the connection gauges and the list of metrics a parent process receives. The metric
 * root, the connection list and the in-flight count are shared by all tests in the process, so
 * tests compare against earlier values or undo their changes. Publishing happens once per process,
 * which is why tests ask meter::ready() first. Checks that need an untouched process run in a new
 * copy of the program through GoogleTest's exit tests, and ParentQueue stands in for the parent
 * that asks for metrics.
 */
#include "tql/frontend_tables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "queues/childqueue.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "queues/metric_requests.h"
#include "tests/queues/memory_parent_queue.h"

namespace {

// Catches what a metric reports, keeping the latest integer, or the count and sum of a timing.
// Nothing is reset between reports, so a metric that reported nothing would leave the previous
// value standing.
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
    // Half a day is 12 times 3600 seconds. The microseconds are checked apart, as an interval has
    // to be whole seconds.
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
    // Durations are seconds and microseconds, rounded to the nearest millisecond with halves going
    // up: 2 s and 499499 us are 2499.499 ms and count as 2499, while 2 s and 999500 us are 2999.5
    // ms and carry over to 3000.
    const Case cases[] = {{{0, 499}, 0}, {{0, 500}, 1}, {{2, 499499}, 2499}, {{2, 999500}, 3000}};
    for (const auto& c : cases) {
        // The metric lives as long as the process and its total keeps growing, so only the
        // difference made by this sample is compared.
        uint64_t before = t.total;
        frontend::sampleCheckin(c.duration);
        EXPECT_EQ(t.total - before, c.ms) << c.duration.sec << "." << c.duration.usec;
    }
}

TEST(FrontendTables, ConnectionGaugesFollowTheirCounts) {
    std::list<int> connections;
    // The gauge holds a function, not a number, and calls it at each report. That is why the list
    // can grow and shrink below without telling the metric.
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
    // This count is a global that the gauge reads directly; it is put back to 0 afterwards so that
    // later tests in the process do not see the 7.
    frontend::inflightResults = 7;
    metrics.inflight.report(v, nullptr);
    EXPECT_EQ(v.value, 7u);
    frontend::inflightResults = 0;
}

TEST(FrontendTables, TheHousekeepingTimerWaitsForMain) {
    // The test program never runs the front end's main, so it sees the deadline as it stands
    // before main sets it.
    EXPECT_EQ(frontend::housekeepingTimer().deadline.sec, utime_never.sec);
}

}  // namespace

namespace {

TEST(FrontendTables, TheCheckinGroupHangsBelowTheRootOnceMetricsArePublished) {
    frontend::checkinTransact();  // as the front end's start-up does
    if (!meter::ready()) meter::publishPending();
    // The cast yields null both for a missing member and for one that is not a group, so the one
    // assertion below covers both.
    auto* group = dynamic_cast<meter::Group*>(meter::root().member("checkin"));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->member("transact"), &frontend::checkinTransact());
    {
        // The group is in the root only while this object lives: leaving the block destroys it and
        // takes "conn" out again. Tests that create their own ConnectionMetrics depend on this,
        // because the root aborts on a duplicate name.
        frontend::ConnectionMetrics metrics([] { return uint64_t{0}; });
        EXPECT_EQ(meter::root().member("conn"), &metrics.group);
    }
    EXPECT_EQ(meter::root().member("conn"), nullptr);
}

}  // namespace

namespace {

using testing_streams::ParentQueue;

// A protocol state's address as the list holds it; never dereferenced.
ProtocolState* state(int& slot) { return reinterpret_cast<ProtocolState*>(&slot); }

TEST(FrontendTables, CurFollowsTheConnectionListWithoutAnyUpdate) {
    if (!meter::ready()) meter::publishPending();
    ParentQueue parent;
    // Made without a counting function, it falls back to the size of the front end's own
    // connection list.
    frontend::ConnectionMetrics metrics;
    auto& list = frontend::connectionList();
    // The list belongs to the process and may already hold entries, so the expectations are
    // relative to this size.
    const std::size_t before = list.size();
    int slots[3] = {};
    // Keeps each entry's own position for erasing. Positions 0 and 2 are used after the middle
    // entry has gone, so erasing one entry must leave the others' positions valid.
    frontend::ConnectionList::iterator positions[3];
    for (int i = 0; i < 3; ++i) positions[i] = list.insert(list.end(), state(slots[i]));

    int32_t serial = 40;
    // Asks the way the parent does, by message, instead of reading the gauge. Each question takes
    // a new serial, starting with 41, and the answer must repeat it and go back to the asker, 3.
    auto cur = [&] {
        auto reply =
            parent.ask(queues::event_of<queues::GET_METRIC>(3, ++serial, {{"conn", "cur"}}));
        if (reply == nullptr || reply->type != queues::RETURN_METRIC_UINT64 ||
            reply->inresponse != serial || reply->dest != 3) {
            ADD_FAILURE() << "no value answer to serial " << serial;
            // Largest 64-bit value, which no list size here can equal, so the comparison in the
            // test fails as well.
            return ~uint64_t{0};
        }
        // The cast is valid only because the message type was compared above.
        return static_cast<queues::event_of<queues::RETURN_METRIC_UINT64>&>(*reply).payload;
    };
    EXPECT_EQ(cur(), before + 3);
    // The middle connection closes: it leaves by its own position.
    list.erase(positions[1]);
    EXPECT_EQ(cur(), before + 2);
    list.erase(positions[0]);
    list.erase(positions[2]);
    EXPECT_EQ(cur(), before);
}

// A null parent puts the new group straight below the root, where publishing has already placed
// the first "checkin".
TEST(FrontendTablesDeath, ASecondCheckinGroupInTheRootIsADuplicate) {
    if (!meter::ready()) meter::publishPending();
    EXPECT_DEATH({ meter::Group again(nullptr, "checkin"); },
                 "Assertion failed: Attempt to add duplicate metric name: checkin");
}

// What a freshly started front end shows before and after it publishes its
// metrics; the problems found, one a line.
std::string checkStartUp() {
    // Problems are collected as text because this runs in a child process, where a failed
    // expectation would not be recorded in the parent's test result. An empty text means success.
    std::string problems;
    auto problem = [&](const std::string& text) { problems += text + "\n"; };
    if (meter::ready()) problem("metrics published before start-up");
    if (!frontend::connectionList().empty()) problem("connection list not empty");
    if (!frontend::pendingRequests().empty()) problem("pending requests not empty");
    if (frontend::inflightResults != 0) problem("in-flight count not 0");

    ParentQueue parent;
    auto list = [&](int32_t serial) -> control::Metric_Group {
        auto reply = parent.ask(queues::event_of<queues::LIST_METRICS>(3, serial, 0));
        if (reply == nullptr || reply->type != queues::RETURN_LIST_METRICS ||
            reply->inresponse != serial) {
            problem("no list answer to serial " + std::to_string(serial));
            return {};
        }
        return static_cast<queues::event_of<queues::RETURN_LIST_METRICS>&>(*reply).payload;
    };

    // Groups registered before publishing must stay hidden: the parent sees a nameless root with
    // nothing in it.
    control::Metric_Group early = list(1);
    if (!early.name.empty() || !early.groups.empty() || !early.tables.empty() ||
        !early.metrics.empty())
        problem("before publishing the list shows more than the root group");

    meter::publishMetrics();
    auto supports = parent.sent();
    if (supports == nullptr || supports->type != queues::SUPPORTS_METRICS || supports->dest != 0)
        problem("publishing did not tell the parent");
    // Created after publishing, so the second list also proves that late groups appear. It has to
    // outlive that request, since its destructor removes the group.
    frontend::ConnectionMetrics conn;  // as main does before its loop

    control::Metric_Group late = list(2);
    if (!late.name.empty() || !late.metrics.empty() || !late.tables.empty())
        problem("the root shows more than its groups");
    // Each group the front end's libraries register, with its whole list of
    // metrics in the order they are listed. Groups of other code linked into
    // this test program may stand beside them; these must be exactly so.
    using M = control::Metric;
    // Metrics are compared in order and in full, whereas groups are looked up by name and may come
    // in any order.
    const std::vector<std::pair<std::string, std::vector<M>>> expected = {
        {"metering", {M{"time", "us", "Time spent in metering routines", meter::TIMING}}},
        {"queues",
         {M{"blockings", "us", "The time spent blocked awaiting reply from another process",
            meter::TIMING},
          M{"noblockings", "",
            "The number of times a reply from another process was immediately available",
            meter::INTEGER_COUNTER}}},
        {"checkin", {M{"transact", "ms", "Completed checkin transactions", meter::TIMING}}},
        {"conn",
         {M{"cur", "", "Number of currect connections", meter::INTEGER_GAUGE},
          M{"inflight", "", "Number of check-in result datapoints currently in-flight",
            meter::INTEGER_GAUGE}}},
        {"tqlutil",
         {M{"replace", "", "", meter::INTEGER_COUNTER},
          M{"replace_iter", "", "", meter::INTEGER_COUNTER},
          M{"relocate", "", "", meter::INTEGER_COUNTER},
          M{"relocate_iter", "", "", meter::INTEGER_COUNTER},
          M{"delete", "", "", meter::INTEGER_COUNTER},
          M{"delete_iter", "", "", meter::INTEGER_COUNTER}}},
    };
    auto text = [](const std::vector<M>& metrics) {
        std::string t;
        for (const auto& m : metrics)
            t += " " + m.name + "/" + m.unit + "/" + m.desc + "/" + std::to_string(m.type);
        return t;
    };
    for (const auto& [name, metrics] : expected) {
        std::vector<const control::Metric_Group*> found;
        for (const auto& g : late.groups)
            if (g.name == name) found.push_back(&g);
        // None found means the group was not registered, several mean it was registered twice. The
        // loop moves on in either case, because front() below needs an entry.
        if (found.size() != 1) {
            problem("group " + name + " listed " + std::to_string(found.size()) +
                    " times below the root");
            continue;
        }
        const control::Metric_Group& g = *found.front();
        if (!g.groups.empty() || !g.tables.empty())
            problem("group " + name + " holds groups or tables");
        if (!(g.metrics == metrics))
            problem("group " + name + " lists" + text(g.metrics) + " instead of" + text(metrics));
    }
    return problems;
}

TEST(FrontendTablesFreshStart, ListMetricsBeforeAndAfterPublishing) {
    // Publishing is once per process: the check runs in a new copy of this
    // program, in which nothing has published yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, and its problems through stderr, which is flushed
    // by hand because _Exit need not do it. _Exit also skips the destructors of static objects, so
    // they cannot disturb the result.
    EXPECT_EXIT(
        {
            std::string problems = checkStartUp();
            std::fputs(problems.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(problems.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(FrontendTablesFreshStart, AnotherRunHasAnotherCookie) {
    // The copy of this program that runs the check starts later than this
    // one and finds this run's cookie in its environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from its top, so the variable may be set only when it is
    // missing. Otherwise the child would overwrite the first run's cookie with its own and then
    // compare that value with itself.
    const char* kVariable = "KV_TEST_FIRST_RUN_COOKIE";
    if (std::getenv(kVariable) == nullptr)
        setenv(kVariable, std::to_string(frontend::runCookie()).c_str(), 1);
    EXPECT_EXIT(
        {
            const std::string first = std::getenv(kVariable);
            const std::string mine = std::to_string(frontend::runCookie());
            std::fprintf(stderr, "first run %s, this run %s\n", first.c_str(), mine.c_str());
            std::fflush(stderr);
            std::_Exit(first == mine ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Clears the variable in the parent, so that a repeated run of this test in the same process
    // records its cookie afresh.
    unsetenv(kVariable);
}

}  // namespace
