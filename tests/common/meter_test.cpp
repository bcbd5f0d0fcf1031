#include "common/meter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

TEST(Timing, StartValuesAndSamples) {
    meter::Timing t(nullptr, "t", "us", "a timing");
    EXPECT_EQ(t.count, 0u);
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
    EXPECT_EQ(t.sum_squares, 34u);
    EXPECT_EQ(t.type(), 3);
}

TEST(Timing, MicrosecondsOfADuration) {
    meter::MicroSecondTiming t(nullptr, "m", "us", "");
    t.sample(utime(2, 500));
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
#define CHECK(cond)                                            \
    do {                                                       \
        if (!(cond)) {                                         \
            std::fprintf(stderr, "check failed: %s\n", #cond); \
            std::exit(1);                                      \
        }                                                      \
    } while (0)

meter::Metric* findPath(meter::Path path) {
    std::unique_ptr<meter::Instance> instance;
    return meter::root().find(instance, path.begin(), path.end());
}

TEST(Registry, PendingUntilPublishedThenAtOnce) {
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
    EXPECT_DEATH(
        {
            meter::Group g(nullptr, "grp");
            meter::IntegerCounter a(&g, "x", "", "");
            meter::Group b(&g, "x");
            meter::publishPending();
        },
        "Assertion failed: Attempt to add duplicate metric name: x");
    EXPECT_DEATH(
        {
            meter::publishPending();
            meter::Group g(nullptr, "grp");
            meter::IntegerCounter a(&g, "x", "", "");
            meter::IntegerCounter b(&g, "x", "", "");
        },
        "Assertion failed: Attempt to add duplicate metric name: x");
}

struct Rows : meter::Table {
    using meter::Table::Table;
    std::vector<std::string> rowNames() const override { return {"r1", "r2"}; }
};

TEST(Registry, TablesJoinTheirGroupsTables) {
    IN_CHILD({
        meter::Group g(nullptr, "grp");
        Rows t(&g, "rows");
        meter::IntegerCounter inRow(&t, "n", "", "");
        meter::publishPending();
        CHECK(g.tables().size() == 1 && g.tables()[0] == &t);
        CHECK(g.groups().empty());
        CHECK(findPath({"grp", "rows", "n"}) == &inRow);
        Rows later(&g, "later");
        CHECK(g.tables().size() == 2);
    });
}

}  // namespace
