/*
 * Checks how counters and timings accumulate, and how metrics, groups and tables register
 * themselves in a tree that is searched by path. Members name their parent when they are
 * constructed, wait until publishPending() links them in, and from then on join at once. Because
 * publishing changes the whole process, registry tests run in child processes and report through
 * the exit code. For tables, a path also carries instance names, which ask() passes on to the
 * metric's callback as a stack.
 */
#include "common/meter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

TEST(Timing, StartValuesAndSamples) {
    meter::Timing t(nullptr, "t", "us", "a timing");
    EXPECT_EQ(t.count, 0u);
    // The minimum starts at the largest 64-bit value, so the first sample replaces it without a
    // special case for an empty timing.
    EXPECT_EQ(t.minimum, 18446744073709551615u);
    EXPECT_EQ(t.maximum, 0u);
    EXPECT_EQ(t.total, 0u);
    EXPECT_EQ(t.sum_squares, 0u);
    t.sample(5);
    t.sample(3);
    EXPECT_EQ(t.count, 2u);
    EXPECT_EQ(t.minimum, 3u);
    EXPECT_EQ(t.maximum, 5u);
    EXPECT_EQ(t.total, 8u);
    // 5 * 5 + 3 * 3 = 34.
    EXPECT_EQ(t.sum_squares, 34u);
    EXPECT_EQ(t.type(), 3);
}

TEST(Timing, MicrosecondsOfADuration) {
    meter::MicroSecondTiming t(nullptr, "m", "us", "");
    t.sample(utime(2, 500));
    // Two seconds and 500 microseconds: 2 * 1000000 + 500.
    EXPECT_EQ(t.total, 2000500u);
    meter::IntegerCounter c(nullptr, "c", "", "");
    ++c;
    c += 4;
    EXPECT_EQ(c.value, 5u);
    EXPECT_EQ(c.type(), 2);
}

// The registry is process-wide and publishing cannot be undone: every test
// that publishes runs in a child process of its own (this test program never
// publishes in its main process).
#define IN_CHILD(body)    \
    EXPECT_EXIT(          \
        {                 \
            body;         \
            std::exit(0); \
        },                \
        ::testing::ExitedWithCode(0), "")
// A failed EXPECT in the child would not change its exit code of 0, so the parent would miss it.
// CHECK exits with 1 instead, which ExitedWithCode(0) rejects. The do/while makes it a single
// statement, usable in an if without braces.
#define CHECK(cond)                                            \
    do {                                                       \
        if (!(cond)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #cond); \
            std::exit(1);                                      \
        }                                                      \
    } while (0)

// Drops the instance that find() fills in, so this suits tests that compare metric addresses.
// Tests that need the instance to get an answer use ask().
meter::Metric* findPath(meter::Path path) {
    std::unique_ptr<meter::Instance> instance;
    return meter::root().find(instance, path.begin(), path.end());
}

TEST(Registry, PendingUntilPublishedThenAtOnce) {
    // The body is one macro argument: a comma in it must stand inside parentheses, as braces do
    // not protect it.
    IN_CHILD({
        CHECK(!meter::ready());
        meter::Group g(nullptr, "grp");
        meter::IntegerCounter before(&g, "before", "", "");
        meter::IntegerCounter loose(nullptr, "loose", "", "");
        CHECK(g.member("before") == nullptr);
        CHECK(meter::root().member("grp") == nullptr);
        CHECK(findPath({"metering", "time"}) == nullptr);
        meter::publishPending();
        CHECK(meter::ready());
        CHECK(g.member("before") == &before);
        CHECK(meter::root().member("grp") == &g);
        // Without a group: the root's.
        CHECK(meter::root().member("loose") == &loose);
        meter::IntegerCounter after(&g, "after", "", "");
        CHECK(g.member("after") == &after);
        CHECK(g.metrics().size() == 2 && g.metrics()[1] == &after);
        // Publishing again adds nothing twice.
        meter::publishPending();
        CHECK(g.metrics().size() == 2);
    });
}

// Metrics and subgroups are kept in separate lists, each in construction order. A counter made
// after publishing goes behind those that were pending.
TEST(Registry, RegistrationOrderIsConstructionOrder) {
    IN_CHILD({
        meter::Group g(nullptr, "grp");
        meter::IntegerCounter a(&g, "a", "", "");
        meter::IntegerCounter b(&g, "b", "", "");
        meter::Group sub1(&g, "sub1");
        meter::Group sub2(&g, "sub2");
        meter::publishPending();
        meter::IntegerCounter c(&g, "c", "", "");
        CHECK(g.metrics().size() == 3);
        CHECK(g.metrics()[0] == &a && g.metrics()[1] == &b && g.metrics()[2] == &c);
        CHECK(g.groups().size() == 2 && g.groups()[0] == &sub1 && g.groups()[1] == &sub2);
    });
}

TEST(Registry, FindFollowsThePath) {
    // A path must end exactly at a metric. Stopping at a group, going on past a metric, an unknown
    // first name and an empty path all give null.
    IN_CHILD({
        meter::publishPending();
        CHECK(findPath({"metering", "time"}) == &meter::meteringTime());
        CHECK(findPath({"metering"}) == nullptr);
        CHECK(findPath({}) == nullptr);
        CHECK(findPath({"metering", "time", "deeper"}) == nullptr);
        CHECK(findPath({"nothing", "time"}) == nullptr);
        meter::MicroSecondTiming& t = meter::meteringTime();
        CHECK(t.name() == "time" && t.unit() == "us" &&
              t.description() == "Time spent in metering routines");
    });
}

TEST(Registry, DestroyedMembersLeaveTheirGroup) {
    // The inner block ends the counter's life while its group lives on. The destructor has to
    // unlink it, or the group would keep a dangling pointer and the name would stay taken.
    IN_CHILD({
        meter::publishPending();
        meter::Group g(nullptr, "grp");
        {
            meter::IntegerCounter gone(&g, "gone", "", "");
            CHECK(g.member("gone") != nullptr);
        }
        CHECK(g.member("gone") == nullptr && g.metrics().empty());
        // The name is free again.
        meter::IntegerCounter again(&g, "gone", "", "");
        CHECK(g.member("gone") == &again);
    });
}

TEST(Registry, SameNameInTwoGroupsIsAllowed) {
    // Names need to be unique within one group only, since the group's own name already tells the
    // two paths apart.
    IN_CHILD({
        meter::Group g1(nullptr, "one");
        meter::Group g2(nullptr, "two");
        meter::IntegerCounter a(&g1, "x", "", "");
        meter::IntegerCounter b(&g2, "x", "", "");
        meter::publishPending();
        CHECK(findPath({"one", "x"}) == &a && findPath({"two", "x"}) == &b);
    });
}

TEST(RegistryDeath, DuplicateNamesAbort) {
    // Metrics and subgroups share one set of names, so counter "x" and group "x" collide. Both are
    // still pending, so the clash shows up in publishPending().
    EXPECT_DEATH(
        {
            meter::Group g(nullptr, "grp");
            meter::IntegerCounter a(&g, "x", "", "");
            meter::Group b(&g, "x");
            meter::publishPending();
        },
        "Assertion failed: Attempt to add duplicate metric name: x");
    // Here publishing comes first, so the constructor of the second counter already aborts.
    // EXPECT_DEATH runs its statement in a child, which keeps the main process unpublished.
    EXPECT_DEATH(
        {
            meter::publishPending();
            meter::Group g(nullptr, "grp");
            meter::IntegerCounter a(&g, "x", "", "");
            meter::IntegerCounter b(&g, "x", "", "");
        },
        "Assertion failed: Attempt to add duplicate metric name: x");
}

// Smallest concrete table: it inherits the constructors and supplies the row names that the base
// leaves to it.
struct Rows : meter::Table {
    using meter::Table::Table;
    std::vector<std::string> rowNames() const override { return {"r1", "r2"}; }
};

TEST(Registry, TablesJoinTheirGroupsTables) {
    // A table is listed under tables(), not groups(). The path to its member has one name more
    // than the nesting of objects: "r1" picks the row between "rows" and "n". The second table is
    // built after publishing and so is listed at once.
    IN_CHILD({
        meter::Group g(nullptr, "grp");
        Rows t(&g, "rows");
        meter::IntegerCounter inRow(&t, "n", "", "");
        meter::publishPending();
        CHECK(g.tables().size() == 1 && g.tables()[0] == &t);
        CHECK(g.groups().empty());
        // A table's member is named behind an instance name.
        CHECK(findPath({"grp", "rows", "r1", "n"}) == &inRow);
        Rows later(&g, "later");
        CHECK(g.tables().size() == 2);
    });
}

// The instance names a timing was asked for, innermost first and joined by
// "/", or the text of the answer when the metric did not answer a timing.
struct Answered : meter::Answer {
    // Stays empty if the metric calls none of the functions below.
    std::string text;
    void uint64Value(uint64_t v) override { text = "uint64 " + std::to_string(v); }
    void doubleValue(double) override { text = "double"; }
    void timingValue(uint64_t n, uint64_t min, uint64_t max, uint64_t sum,
                     uint64_t squares) override {
        text = "timing " + std::to_string(n) + " " + std::to_string(min) + " " +
               std::to_string(max) + " " + std::to_string(sum) + " " + std::to_string(squares);
    }
};

// Joins the names in the order the stack gives them: "alrm" inside "dbms" becomes "alrm/dbms". An
// empty stack gives an empty text.
std::string stackText(const meter::InstanceStack& s) {
    std::string out;
    for (const std::string& name : s.names()) out += (out.empty() ? "" : "/") + name;
    return out;
}

// What a path finds: the metric's answer with the stacked instance names,
// or "none".
std::string ask(meter::Path path) {
    // Owns the instance found along the path. It must outlive report(), which gets only a raw
    // pointer to it.
    std::unique_ptr<meter::Instance> instance;
    meter::Metric* m = meter::root().find(instance, path.begin(), path.end());
    if (m == nullptr) return "none";
    Answered a;
    try {
        // A callback may refuse the instance while it is being asked. Its message then becomes the
        // result, so the table of cases can expect it like any other answer.
        m->report(a, instance.get());
    } catch (const meter::ENoSuchInstance& e) {
        return e.message();
    }
    return a.text;
}

// Runs in the child process of its test.
void tablePathsStackTheirInstances() {
    meter::Group event(nullptr, "event");
    Rows proc(&event, "proc");
    Rows subscr(&proc, "subscr");
    std::string seen;
    // Stores the stack before it may throw, so the "gone" case can check which instance was
    // refused. The stack is empty for a metric outside a table, hence the test before top().
    auto record = [&](const meter::InstanceStack& s) {
        seen = stackText(s);
        if (!s.empty() && s.top() == "gone") throw meter::ENoSuchInstance();
        return meter::TimingRecord{1, 2, 3, 4, 5};
    };
    meter::TimingCallback time(&proc, "time", "us", "", record);
    meter::TimingCallback inner(&subscr, "time", "us", "", record);
    meter::TimingCallback plain(&event, "plain", "us", "", record);
    meter::IntegerCounterCallback count(&event, "count", "", "", [] { return uint64_t{7}; });
    meter::publishPending();

    // Each table on the path takes one name for its instance: proc takes "dbms", subscr takes
    // "alrm". Neither is among the rowNames() of Rows, so find() accepts them unchecked and leaves
    // refusal to the callback.
    const struct {
        meter::Path path;
        const char* answer;
        const char* stack;
    } cases[] = {
        {{"event", "proc"}, "none", ""},
        {{"event", "proc", "dbms"}, "none", ""},
        {{"event", "proc", "dbms", "time"}, "timing 1 2 3 4 5", "dbms"},
        {{"event", "proc", "dbms", "time", "more"}, "none", ""},
        {{"event", "proc", "dbms", "nothing"}, "none", ""},
        {{"event", "proc", "dbms", "subscr", "alrm", "time"}, "timing 1 2 3 4 5", "alrm/dbms"},
        {{"event", "proc", "gone", "time"}, "No such instance", "gone"},
        {{"event", "plain"}, "timing 1 2 3 4 5", ""},
        {{"event", "count"}, "uint64 7", ""},
    };
    for (const auto& c : cases) {
        // Without this, a path that finds nothing would still show the stack of the case before
        // it.
        seen.clear();
        std::string got = ask(c.path);
        if (got != c.answer || seen != c.stack) {
            std::fprintf(stderr, "%s: %s [%s]\n", c.path.back().c_str(), got.c_str(), seen.c_str());
            std::exit(1);
        }
    }
}

TEST(Registry, TablePathsStackTheirInstances) { IN_CHILD(tablePathsStackTheirInstances()); }

TEST(Registry, TablesAreListedOnceTheyArePublishedAndLeaveWhenDestroyed) {
    // The tables sit in unique_ptrs or inner blocks so that each can be destroyed at a chosen
    // point while the group lives on. Both list and name lookup must forget a table when it goes.
    IN_CHILD({
        meter::Group event(nullptr, "event");
        auto early = std::make_unique<Rows>(&event, "early");
        CHECK(event.tables().empty() && event.member("early") == nullptr);
        meter::publishPending();
        CHECK(event.tables().size() == 1 && event.member("early") == early.get());
        {
            Rows late(&event, "late");
            CHECK(event.tables().size() == 2 && event.member("late") == &late);
        }
        CHECK(event.tables().size() == 1 && event.member("late") == nullptr);
        early.reset();
        CHECK(event.tables().empty() && event.member("early") == nullptr);
        // A table destroyed before publication never joins its group.
        auto pending = std::make_unique<Rows>(&event, "pending");
        pending.reset();
        CHECK(event.member("pending") == nullptr);
    });
}

}  // namespace
