// The "dbcache" group as administrators list it: every member with its
// kind, unit and text, in the order of the listing.
#include "server/database/dbcache/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dbcache {
namespace {

// Compares the metrics registered in the dbcache group, and in its one subgroup, with a list
// written out in the test. membersOf copies what each metric reports into plain Member values, and
// expectMembers compares these by position, so a changed order fails just as a changed text does.
struct Member {
    std::string name;
    int32_t type;
    std::string unit;
    std::string description;
};

// The copies keep the order of g.metrics(), on which the comparison by position rests.
std::vector<Member> membersOf(const meter::Group& g) {
    std::vector<Member> out;
    for (const meter::Metric* m : g.metrics())
        out.push_back({m->name(), m->type(), m->unit(), m->description()});
    return out;
}

void expectMembers(const meter::Group& g, const std::vector<Member>& expected) {
    const std::vector<Member> got = membersOf(g);
    // Stops before the loop could index past the end of got. It leaves only this function, so the
    // calling test goes on with its other checks.
    ASSERT_EQ(got.size(), expected.size()) << g.name();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Reports the position, since the names may be what differs; the checks after it name the
        // expected member instead.
        EXPECT_EQ(got[i].name, expected[i].name) << g.name() << " #" << i;
        EXPECT_EQ(got[i].type, expected[i].type) << expected[i].name;
        EXPECT_EQ(got[i].unit, expected[i].unit) << expected[i].name;
        EXPECT_EQ(got[i].description, expected[i].description) << expected[i].name;
    }
}

TEST(DbcacheMetrics, ListsEveryMemberWithItsKindUnitAndText) {
    meter::publishPending();
    const meter::Group& g = dbcacheMetrics();
    // The group stands at the top level, with no group above it.
    EXPECT_EQ(g.parent(), nullptr);
    expectMembers(
        g, {
               {"primary_key_time", meter::TIMING, "us",
                "The time spent checking for duplicate primary keys"},
               {"load_inside_tx", meter::INTEGER_COUNTER, "", "Loads inside transaction context"},
               {"load_outside_tx", meter::INTEGER_COUNTER, "", "Loads outside transaction context"},
               {"create_fails", meter::INTEGER_COUNTER, "",
                "Number of times creation of an object fails because of constraints"},
               {"num_cache_objs", meter::INTEGER_GAUGE, "", "Number of objects cached in ram"},
               {"with_sibling", meter::INTEGER_COUNTER, "", ""},
               {"with_sibling_found", meter::INTEGER_COUNTER, "", ""},
               {"children", meter::INTEGER_COUNTER, "", ""},
               {"children_count", meter::INTEGER_COUNTER, "", ""},
               {"domain_statusinfo", meter::TIMING, "us", "Calculations of status icon colors"},
               {"root_domain_statusinfo", meter::TIMING, "us",
                "Calculations of status icon colors for root domain"},
           });
    // Has to be fatal, because the first subgroup is accessed just below.
    ASSERT_EQ(g.groups().size(), 1u);
    EXPECT_TRUE(g.tables().empty());
    const meter::Group& time = *g.groups()[0];
    EXPECT_EQ(time.name(), "time");
    EXPECT_TRUE(time.groups().empty());
    expectMembers(time, {{"encode", meter::TIMING, "us", "Time spent encoding TQL properties"}});
}

}  // namespace
}  // namespace dbcache
