// The series the database server makes ahead for a stream of creates: the
// reserve's rules against a port of the test's own, then the real server
// beside the fake time-series server, where every series it asked for ends
// up held by an object or deleted again.
#include "server/database/dbms/series_reserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/database/tqlengine/fake_tree.h"

namespace dbmstest {
namespace {

using dbms::SeriesReserve;

tsdb::time_series_layout_t layoutOf(uint32_t type, uint32_t entries) {
    tsdb::time_series_layout_t l;
    l.data_type = type;
    l.levels.push_back({entries, 60});
    return l;
}

const utime t0(1000, 0);
utime at(double seconds) {
    return utime_add(t0, utime(int32_t(seconds), int32_t((seconds - int32_t(seconds)) * 1e6)));
}

// A reserve whose asks and releases the test answers by hand.
struct Reserve {
    Reserve()
        : r(SeriesReserve::Port{
              [this](SeriesReserve&, const tsdb::time_series_layout_t& l) { asks.push_back(l); },
              [this](uint32_t s) { released.push_back(s); }}) {}
    // Two creates of l close together, the second of which starts a
    // stream: the asks it leaves open, taken out of asks.
    std::vector<tsdb::time_series_layout_t> startStream(const tsdb::time_series_layout_t& l) {
        (void)take(l, at(0));
        (void)take(l, at(0.1));
        std::vector<tsdb::time_series_layout_t> open;
        open.swap(asks);
        return open;
    }
    // A create as the server makes it: a spare, or else its own series
    // and then the stream's top-up.
    std::optional<uint32_t> take(const tsdb::time_series_layout_t& l, const utime& now) {
        std::optional<uint32_t> spare = r.take(l, now);
        if (!spare) r.topUp(l);
        return spare;
    }
    // Answers every ask made so far with series from next up.
    void answerAll() {
        std::vector<tsdb::time_series_layout_t> open;
        open.swap(asks);
        for (const auto& l : open) r.made(l, next++);
    }
    SeriesReserve r;
    std::vector<tsdb::time_series_layout_t> asks;
    std::vector<uint32_t> released;
    uint32_t next = 100;
};

TEST(SeriesReserve, ALoneCreateAsksForNothingAhead) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    EXPECT_FALSE(s.take(l, at(0)));
    // The next create comes later than a stream's.
    EXPECT_FALSE(s.take(l, at(2)));
    EXPECT_TRUE(s.asks.empty());
    EXPECT_TRUE(utime_equal(s.r.nextRelease(), utime_never));
}

TEST(SeriesReserve, AStreamTakesSeriesMadeAheadInTheOrderTheyCame) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    EXPECT_FALSE(s.take(l, at(0)));
    EXPECT_FALSE(s.take(l, at(0.1)));
    ASSERT_EQ(s.asks.size(), 4u);
    s.answerAll();
    EXPECT_EQ(s.r.spares(), 4u);
    // Each spare taken is asked for again, so that the stream keeps its
    // four.
    EXPECT_EQ(s.take(l, at(0.2)), 100u);
    EXPECT_EQ(s.take(l, at(0.3)), 101u);
    EXPECT_EQ(s.asks.size(), 2u);
    EXPECT_EQ(s.r.spares() + s.r.asked(), 4u);
    EXPECT_TRUE(s.released.empty());
}

// On a miss the create's own series is made first: a series asked for
// ahead of it could take the room it needs. Once made, the stream's
// spares are asked for; a spare that comes later serves a create that
// finds none in the meantime.
TEST(SeriesReserve, AMissAsksForNothingAheadOfTheCreatesOwnSeries) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    EXPECT_FALSE(s.r.take(l, at(0)));
    EXPECT_FALSE(s.r.take(l, at(0.1)));
    EXPECT_TRUE(s.asks.empty());
    EXPECT_FALSE(s.r.spare(l));
    s.r.topUp(l);
    ASSERT_EQ(s.asks.size(), 4u);
    s.answerAll();
    EXPECT_EQ(s.r.spare(l), 100u);
    // Taking it so asks for no other: the create it served was counted.
    EXPECT_TRUE(s.asks.empty());
    EXPECT_EQ(s.r.spares(), 3u);
}

// A create whose own series was refused stops the asks for a while, as a
// refused ask does; the next stream starts from the fewest spares.
TEST(SeriesReserve, ARefusedOwnSeriesStopsTheAsksForAWhile) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    (void)s.take(l, at(0));
    EXPECT_FALSE(s.r.take(l, at(0.1)));
    s.r.ownRefused(l);
    EXPECT_FALSE(s.take(l, at(0.2)));
    EXPECT_FALSE(s.take(l, at(5)));
    EXPECT_TRUE(s.asks.empty());
    EXPECT_FALSE(s.take(l, at(5.5)));
    EXPECT_EQ(s.asks.size(), 4u);
}

TEST(SeriesReserve, AStreamThatOutrunsItsSparesGetsMoreUpToTheBound) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    (void)s.take(l, at(0));
    std::size_t before = 0;
    // Every take finds the spares still being made.
    for (int i = 1; i < 12; ++i) {
        EXPECT_FALSE(s.take(l, at(0.01 * i)));
        EXPECT_GE(s.asks.size(), before);
        before = s.asks.size();
    }
    EXPECT_EQ(s.asks.size(), SeriesReserve::kMaxSpares);
}

TEST(SeriesReserve, LayoutsKeepSparesOfTheirOwn) {
    Reserve s;
    const auto a = layoutOf(1, 100), b = layoutOf(1, 200), c = layoutOf(4, 100);
    for (const auto& l : {a, b, c}) {
        (void)s.take(l, at(0));
        (void)s.take(l, at(0.1));
    }
    ASSERT_EQ(s.asks.size(), 12u);
    s.answerAll();
    // The first four made are a's, then b's, then c's.
    EXPECT_EQ(s.take(c, at(0.2)), 108u);
    EXPECT_EQ(s.take(a, at(0.2)), 100u);
    EXPECT_EQ(s.take(b, at(0.2)), 104u);
}

TEST(SeriesReserve, SparesLeaveOnceTheirLayoutIsNotAskedForAWhile) {
    Reserve s;
    const auto a = layoutOf(1, 100), b = layoutOf(2, 100);
    (void)s.take(a, at(0));
    (void)s.take(a, at(0.5));
    s.answerAll();
    (void)s.take(b, at(3));
    (void)s.take(b, at(3.5));
    s.answerAll();
    EXPECT_TRUE(utime_equal(s.r.nextRelease(), utime_add(at(0.5), SeriesReserve::kIdle)));
    s.r.releaseIdle(at(5));
    EXPECT_TRUE(s.released.empty());
    s.r.releaseIdle(at(5.5));
    EXPECT_EQ(s.released, (std::vector<uint32_t>{100, 101, 102, 103}));
    EXPECT_TRUE(utime_equal(s.r.nextRelease(), utime_add(at(3.5), SeriesReserve::kIdle)));
    // A series still being made when its spares left goes as it comes.
    (void)s.take(b, at(4));
    ASSERT_EQ(s.asks.size(), 1u);
    s.r.releaseIdle(at(9));
    s.released.clear();
    s.answerAll();
    EXPECT_EQ(s.released, (std::vector<uint32_t>{108}));
    EXPECT_EQ(s.r.spares(), 0u);
}

TEST(SeriesReserve, ClosingDeletesTheSparesAndWhatIsStillBeingMade) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    const auto open = s.startStream(l);
    s.r.made(open[0], 100);
    s.r.made(open[1], 101);
    s.r.close();
    EXPECT_EQ(s.released, (std::vector<uint32_t>{100, 101}));
    s.r.made(open[2], 102);
    s.r.refused(open[3]);
    EXPECT_EQ(s.released, (std::vector<uint32_t>{100, 101, 102}));
    // A closed reserve hands out nothing and asks for nothing.
    EXPECT_FALSE(s.take(l, at(0.2)));
    EXPECT_TRUE(s.asks.empty());
}

TEST(SeriesReserve, ARefusalStopsTheAsksUntilTheStreamOutrunsItsSparesAgain) {
    Reserve s;
    const auto l = layoutOf(1, 100);
    const auto open = s.startStream(l);
    s.r.made(open[0], 100);
    s.r.refused(open[1]);
    s.r.made(open[2], 101);
    s.r.made(open[3], 102);
    // What is made after the refusal is kept: its room is taken, and a
    // series given back frees it only at the time-series server's next
    // commit.
    EXPECT_TRUE(s.released.empty());
    EXPECT_EQ(s.take(l, at(0.2)), 100u);
    EXPECT_EQ(s.take(l, at(0.3)), 101u);
    EXPECT_EQ(s.take(l, at(0.4)), 102u);
    EXPECT_TRUE(s.asks.empty());
    // A stream soon after the refusal gets no spares ahead; one once the
    // refusal is a while past does.
    EXPECT_FALSE(s.take(l, at(0.5)));
    EXPECT_TRUE(s.asks.empty());
    EXPECT_FALSE(s.take(l, at(6)));
    EXPECT_FALSE(s.take(l, at(6.5)));
    EXPECT_EQ(s.asks.size(), 4u);
    // A new stream's asks are again kept only up to its target.
    s.answerAll();
    s.r.made(l, 200);
    EXPECT_EQ(s.released, (std::vector<uint32_t>{200}));
}

// The real server: users, each with an incident series, created one after
// another as the front end sends them.
class ServerReserve : public ::testing::Test {
  protected:
    static constexpr uint32_t kName = 51;
    static constexpr uint32_t kRealName = 900;
    static constexpr uint32_t kPassword = 901;
    static constexpr uint32_t kUserClass = 8;
    static constexpr uint32_t kTsdbIncident = 2601;
    static constexpr uint32_t kFirstHandle = 1000;
    inline static const tql::id_t kRoot{0, 1};

    void SetUp() override {
        createEmptyDatabase(d.dbPath());
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const std::string& l : d.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
            std::fprintf(stderr, "stderr: %s\n", d.stderrText().c_str());
        }
    }
    dbms::Return_Tql_Create_Data user(const std::string& name, const std::string& realName) {
        dbms::Tql_Create_Data c;
        c.parent_id = kRoot;
        c.class_ = kUserClass;
        c.properties.push_back(tql::property_string_t::create(kName, name));
        c.properties.push_back(tql::property_string_t::create(kRealName, realName));
        c.properties.push_back(tql::property_string_t::create(kPassword, "secret"));
        return d.request<queues::RETURN_TQL_CREATE, queues::TQL_CREATE>(++serial, std::move(c));
    }
    uint32_t seriesOf(const tql::id_t& id) {
        dbms::Tql_Select_Data s;
        s.root_ids = {id};
        s.pattern = tqltest::Step(kUserClass).want(kTsdbIncident).take();
        auto read =
            d.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        EXPECT_EQ(read.res.size(), 1u);
        if (read.res.size() != 1) return 0;
        const auto* p =
            dynamic_cast<const tql::property_index_t*>(read.res[0]->findProperty(kTsdbIncident));
        EXPECT_TRUE(p != nullptr && !p->is_null);
        return p ? p->value : 0;
    }

    FakeDaemon d;
    int32_t serial = 100;
};

// A create that fails after taking its series, and the spares at the
// server's end, give their series back: nothing the server asked for is
// left to nobody.
TEST_F(ServerReserve, EverySeriesAskedForIsHeldByAnObjectOrDeleted) {
    std::vector<tql::id_t> users;
    for (int i = 0; i < 6; ++i) {
        auto made = user("u" + std::to_string(i), "User");
        ASSERT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
        users.push_back(made.new_id);
    }
    // Too large for its record: the create fails once its series is taken.
    EXPECT_EQ(user("big", std::string(9000, 'n')).status, 14);
    for (int i = 6; i < 8; ++i) {
        auto made = user("u" + std::to_string(i), "User");
        ASSERT_EQ(made.status, 0) << testing::PrintToString(tql::messageTexts(made.details));
        users.push_back(made.new_id);
    }
    std::set<uint32_t> held;
    for (const tql::id_t& u : users) held.insert(seriesOf(u));
    EXPECT_EQ(held.size(), users.size());
    ASSERT_EQ(d.stop(), 0) << d.stderrText();

    std::size_t asked = 0;
    for (const Recorded& r : d.recorded)
        if (r.from == kTsdb && r.what == "CREATE_TIMESERIES") ++asked;
    // More than the creates needed: the stream had series made ahead.
    EXPECT_GT(asked, users.size() + 1);
    std::set<uint32_t> deleted;
    while (deleted.size() + held.size() < asked) {
        auto e = d.take(kTsdb, queues::DELETE_TIMESERIES);
        ASSERT_TRUE(e) << deleted.size() << " deleted, " << held.size() << " held of " << asked;
        deleted.insert(static_cast<queues::event_of<queues::DELETE_TIMESERIES>&>(*e).payload);
    }
    std::set<uint32_t> all;
    for (uint32_t h = kFirstHandle; h < kFirstHandle + asked; ++h) all.insert(h);
    std::set<uint32_t> both;
    std::set_intersection(held.begin(), held.end(), deleted.begin(), deleted.end(),
                          std::inserter(both, both.begin()));
    EXPECT_TRUE(both.empty());
    std::set<uint32_t> either = held;
    either.insert(deleted.begin(), deleted.end());
    EXPECT_EQ(either, all);
}

}  // namespace
}  // namespace dbmstest
