// How the whole-server benchmark counts a step of ours: kelvun-tsdb's count
// of the values handed to it, from a baseline at the step's start with the
// server's own idle growth taken out, as the commits of the time-series
// file hold it, must hold what the step acknowledged in the one count begun
// 45 s after the step's end; the polls before it only tell how soon the
// count was first complete. A restart of kelvun-tsdb, told by its pid and
// start time, leaves the step to be judged by the values missing.
#include "bench/system/step_count.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/system/agent_load.h"
#include "bench/system/disk_room.h"
#include "bench/system/journal_commits.h"
#include "bench/system/option_parse.h"
#include "common/crc32.h"
#include "tests/support/scratch.h"

namespace {

using sysload::CountReading;
using sysload::TsdbProcess;

// The step ran 30 s and acknowledged 60,000 values; its baseline was read
// 30 s before its end at 1,000,000, after 7 commits, from kelvun-tsdb 4100
// started at tick 880; the grace is 45 s, so that the count that judges is
// answered a little after 45 s.
constexpr uint64_t kAcknowledged = 60000;
constexpr TsdbProcess kServer{4100, 880};
const CountReading kBaseline{-30, 1000000, 7, kServer};

// A reading of the baseline's kelvun-tsdb.
CountReading at(double seconds, uint64_t put, uint64_t commits) {
    return {seconds, put, commits, kServer};
}

TEST(StepCount, CountsWhatTheCommitsHeldByTheCountBegunAtTheGrace) {
    struct CountCase {
        const char* what;
        std::vector<CountReading> polls;
        std::optional<CountReading> atGrace;
        double idlePerSecond;
        double firstCompleteSeconds;
        uint64_t uncounted;
    };
    const CountCase cases[] = {
        {"complete at the first poll, committed by the next",
         {at(0.05, 1060000, 7), at(0.15, 1060000, 8)},
         at(45.02, 1060000, 8),
         0,
         0.15,
         0},
        // Handed to kelvun-tsdb and written to its journal, not synced: no
        // value is durable before a commit.
        {"every value handed over, no commit since",
         {at(0.05, 1060000, 7)},
         at(45.02, 1060000, 7),
         0,
         -1,
         kAcknowledged},
        {"a commit before the end holds what was handed over by then",
         {at(-0.6, 1050000, 7), at(-0.5, 1050000, 8), at(0.05, 1060000, 8)},
         at(45.02, 1060000, 8),
         0,
         -1,
         10000},
        {"a commit answered just before the end reports 0",
         {at(-0.3, 1060000, 7), at(-0.2, 1060000, 8)},
         at(45.01, 1060000, 8),
         0,
         0,
         0},
        {"the earliest commit after a complete count is the one reported",
         {at(0.1, 1050000, 7), at(1.2, 1060000, 7), at(28.4, 1060000, 8), at(28.5, 1060000, 9)},
         at(45.01, 1060000, 9),
         0,
         28.4,
         0},
        {"complete first in the count at the grace",
         {at(0.1, 1060000, 7), at(44.9, 1060000, 7)},
         at(45.01, 1060000, 8),
         0,
         45.01,
         0},
        // The count at the grace grew past the last poll: what it adds is
        // not known to be in the commit it sees.
        {"values handed over after the last poll wait for the next commit",
         {at(0.1, 1050000, 7), at(44.95, 1059000, 7)},
         at(45.02, 1060000, 8),
         0,
         -1,
         1000},
        {"a complete poll does not make up for a short count at the grace",
         {at(1.0, 1060000, 7), at(1.1, 1060000, 8)},
         std::nullopt,
         0,
         1.1,
         kAcknowledged},
        {"the server's own series hide no shortfall",
         {at(30, 1060300, 7)},
         at(45.0, 1060300, 8),
         10,
         -1,
         300},
        {"idle growth taken out, the load's values all there",
         {at(30, 1060600, 7)},
         at(45.0, 1060600, 8),
         10,
         45.0,
         0},
        {"no count answered at all", {}, std::nullopt, 0, -1, kAcknowledged},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.what);
        const sysload::StepCount got =
            sysload::countAtGrace(kBaseline, c.idlePerSecond, kAcknowledged, c.polls, c.atGrace);
        EXPECT_DOUBLE_EQ(got.firstCompleteSeconds, c.firstCompleteSeconds);
        EXPECT_EQ(got.uncounted, c.uncounted);
        EXPECT_FALSE(got.restarted);
    }
}

// The verdict step-verdict gives a step whose count is judged as above,
// the step's other measures clean but for the values lost.
std::string verdict(const sysload::StepCount& count, uint64_t lost) {
    std::string command = KELVUN_SOURCE_DIR
                          "/bench/system/step-verdict offered_vps=2000 "
                          "stored_vps=2000 p99_ms=80 p99_bound_ms=1000 failed=0 grace_s=45 late=0 "
                          "commit=yes uncommitted=0 lost=" +
                          std::to_string(lost);
    for (const std::string& m : sysload::countMeasures(count)) command += " " + m;
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return "cannot run step-verdict";
    std::string text;
    char buf[512];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
    if (::pclose(out) != 0) return "step-verdict failed: " + text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// kelvun-tsdb started again within the step begins its count again at 0:
// a reading of another kelvun-tsdb than the baseline's (another pid, or the
// same pid started anew) or one below the baseline is the new baseline,
// and such a step is behind only when values are missing from the
// database. A restart before the first poll, or on a fresh server whose
// baseline is small, reads above the baseline and is seen all the same.
TEST(StepCount, ARestartWithinTheStepIsJudgedByTheValuesMissing) {
    constexpr TsdbProcess kAgain{4377, 9120}, kSamePidAgain{4100, 9120};
    const CountReading kFresh{-30, 300, 2, kServer};
    struct RestartCase {
        const char* what;
        CountReading baseline;
        std::vector<CountReading> polls;
        CountReading atGrace;
        uint64_t lost;
        bool restarted;
        uint64_t uncounted;
        std::string verdict;
    };
    const RestartCase cases[] = {
        {"no restart",
         kBaseline,
         {at(0.2, 1060000, 7)},
         at(45.1, 1060000, 8),
         0,
         false,
         0,
         "kept_up"},
        {"no restart, values short",
         kBaseline,
         {at(0.2, 1059000, 7)},
         at(45.1, 1059000, 8),
         0,
         false,
         1000,
         "behind: 1000 acknowledged values not in the count begun 45 s after the step's end"},
        {"no restart on a fresh server",
         kFresh,
         {at(0.2, 60300, 2)},
         at(45.1, 60300, 3),
         0,
         false,
         0,
         "kept_up"},
        {"a restart, its count below the baseline",
         kBaseline,
         {{0.2, 20000, 1, kAgain}},
         {45.1, 25000, 2, kAgain},
         0,
         true,
         kAcknowledged,
         "kept_up"},
        {"a restart before the first poll on a fresh server",
         kFresh,
         {{0.2, 45000, 1, kAgain}},
         {45.1, 45000, 2, kAgain},
         0,
         true,
         kAcknowledged,
         "kept_up"},
        {"a restart before the first poll, the same pid started anew",
         kFresh,
         {{0.2, 45000, 1, kSamePidAgain}},
         {45.1, 45000, 2, kSamePidAgain},
         0,
         true,
         kAcknowledged,
         "kept_up"},
        {"a restart seen first by the count at the grace",
         kBaseline,
         {at(0.2, 1060000, 7)},
         {45.1, 1060000, 2, kAgain},
         0,
         true,
         kAcknowledged,
         "kept_up"},
        {"a restart after a complete count at a commit",
         kBaseline,
         {at(0.2, 1060000, 7), at(20.0, 1060000, 8), {30.0, 600, 1, kAgain}},
         {45.1, 900, 2, kAgain},
         0,
         true,
         kAcknowledged,
         "kept_up"},
        {"a restart, values missing",
         kFresh,
         {},
         {45.1, 45000, 2, kAgain},
         300,
         true,
         kAcknowledged,
         "behind: 300 lost"},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.what);
        const sysload::StepCount got =
            sysload::countAtGrace(c.baseline, 0, kAcknowledged, c.polls, c.atGrace);
        EXPECT_EQ(got.restarted, c.restarted);
        EXPECT_EQ(got.uncounted, c.uncounted);
        EXPECT_EQ(verdict(got, c.lost), c.verdict);
    }
}

// What the audit of the time-series file expects of each check: the values
// acknowledged in the records its series closed, its newest minute (the
// record in memory, begun less than a minute before its newest value) left
// out. The check-ins are played as runLoad makes them: each queues values
// of every check with its second, and the server takes each check's oldest
// first, all of them or as many as the check-in carried.
TEST(StepCount, ClosedValuesLeaveEachChecksNewestMinuteOut) {
    struct CheckIn {
        int64_t stamp;
        std::size_t values;
        // What the server took of each check, or all queued when empty.
        std::vector<std::size_t> taken;
    };
    auto steady = [](int64_t from, int64_t to, std::size_t values) {
        std::vector<CheckIn> v;
        for (int64_t t = from; t <= to; ++t) v.push_back({t, values, {}});
        return v;
    };
    auto then = [](std::vector<CheckIn> v, const std::vector<CheckIn>& more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    struct ClosedCase {
        const char* what;
        std::vector<CheckIn> checkIns;
        std::vector<uint64_t> closed;
    };
    const ClosedCase cases[] = {
        {"a step closed by its closing check-in a minute later",
         then(steady(1000, 1019, 20), {{1081, 20, {}}}),
         {400, 400}},
        {"a step not closed yet", steady(1000, 1019, 20), {0, 0}},
        {"values exactly a minute before the newest are closed",
         {{1000, 5, {}}, {1059, 5, {}}, {1060, 5, {}}},
         {5, 5}},
        {"a check's values held back and taken with the next check-in",
         {{1000, 20, {20, 0}}, {1001, 20, {20, 40}}, {1070, 20, {}}},
         {40, 40}},
        {"the closing check-in taken for one check only",
         then(steady(1000, 1019, 20), {{1081, 20, {20, 0}}}),
         {400, 0}},
        {"a long run, older seconds summed as it goes", steady(0, 299, 1), {240, 240}},
        {"two steps, the first one's closing minute closed by the second",
         then(then(steady(1000, 1019, 20), {{1081, 20, {}}}),
              then(steady(1200, 1219, 20), {{1281, 20, {}}})),
         {820, 820}},
    };
    for (const ClosedCase& c : cases) {
        SCOPED_TRACE(c.what);
        sysload::PlayedAgent a("agent-0", "loadtest", 1);
        std::vector<std::vector<int64_t>> queued(c.closed.size());
        for (const CheckIn& in : c.checkIns) {
            std::vector<std::size_t> taken(queued.size());
            for (std::size_t k = 0; k < queued.size(); ++k) {
                queued[k].insert(queued[k].end(), in.values, in.stamp);
                taken[k] = in.taken.empty() ? queued[k].size() : in.taken[k];
            }
            sysload::acknowledge(a, queued, taken);
            for (std::size_t k = 0; k < queued.size(); ++k)
                queued[k].erase(queued[k].begin(),
                                queued[k].begin() + static_cast<std::ptrdiff_t>(taken[k]));
        }
        EXPECT_EQ(sysload::closedValues(a), c.closed);
    }
}

// A played check's results of one second take three values in turn, each
// value its own: from the fourth on, each says what the one three before
// it said, so that the load run's audit counts equal results of a second,
// which the front end must store each, wherever a check-in cuts the second.
TEST(PlayedValues, EachResultOfACheckInASecondFromTheFourthOnSaysWhatOneBeforeItSaid) {
    struct ValueCase {
        int perCheck;
        std::size_t check;
        int64_t stamp;
    };
    const ValueCase cases[] = {
        {1, 0, 1798917886},  {2, 7, 1798917886},  {5, 0, 1798917886},
        {5, 49, 1798917999}, {20, 3, 1798917886}, {60, 49, 1798917886},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE("values a check " + std::to_string(c.perCheck) + ", check " +
                     std::to_string(c.check) + ", at " + std::to_string(c.stamp));
        std::set<int32_t> values;
        for (int v = 0; v < c.perCheck; ++v) {
            const int32_t value = sysload::playedValue(c.stamp, c.check, v, c.perCheck);
            EXPECT_TRUE(value >= 0 && value < 1000) << value;
            if (v >= sysload::kPlayedValuesASecond) {
                EXPECT_EQ(value,
                          sysload::playedValue(c.stamp, c.check, v - sysload::kPlayedValuesASecond,
                                               c.perCheck))
                    << "result " << v;
            }
            values.insert(value);
        }
        EXPECT_EQ(values.size(),
                  static_cast<std::size_t>(std::min(c.perCheck, sysload::kPlayedValuesASecond)));
    }
}

// The ramp's maximum: the highest step at and below which every measured
// step kept up, in the order the ramp measured them; the steps behind below
// the highest kept-up one are shown beside it.
TEST(StepCount, TheMaximumIsTheHighestStepWithEveryStepBelowKeptUp) {
    struct MaximumCase {
        const char* what;
        std::vector<sysload::MeasuredStep> steps;
        std::size_t maximum;
        std::vector<std::size_t> behindBelow;
    };
    const MaximumCase cases[] = {
        {"doubled until behind", {{160, true}, {320, true}, {640, false}}, 320, {}},
        {"narrowed between the maximum and the step behind",
         {{160, true}, {320, true}, {640, false}, {480, true}, {560, false}},
         480,
         {}},
        {"the half-load step behind lowers the maximum",
         {{160, true}, {320, true}, {640, false}, {480, true}, {240, false}},
         160,
         {240}},
        {"a list's step behind below later kept-up ones",
         {{10, true}, {20, false}, {40, true}, {80, true}},
         10,
         {20}},
        {"every step kept up", {{10, true}, {20, true}, {40, true}}, 40, {}},
        {"none kept up", {{10, false}, {20, false}}, 0, {}},
        {"the lowest behind, higher ones kept up", {{10, false}, {20, true}}, 0, {10}},
        {"a step measured twice, behind once", {{10, true}, {20, true}, {20, false}}, 10, {}},
        {"nothing measured", {}, 0, {}},
    };
    for (const MaximumCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sysload::maximumKeptUp(c.steps), c.maximum);
        EXPECT_EQ(sysload::behindBelowKeptUp(c.steps), c.behindBelow);
    }
}

// The search between the maximum and the step behind goes on until the
// bracket is no wider than a quarter of the maximum: from 640 kept up and
// 1,280 behind that is three steps when each keeps up, where two steps in
// between left 1,120 to 1,280 only by luck and 640 to 800 never.
TEST(StepSearch, NarrowsUntilTheBracketIsAQuarterOfTheMaximum) {
    struct NarrowCase {
        const char* what;
        std::size_t lo, hi, next;
    };
    const NarrowCase cases[] = {
        {"doubled: the middle", 640, 1280, 960},
        {"a third of the maximum wide", 960, 1280, 1120},
        {"a quarter of the maximum wide: ended", 1120, 1400, 0},
        {"just over a quarter", 1120, 1401, 1260},
        {"the lower half, a bracket of half the maximum", 640, 960, 800},
        {"no step between the ends", 3, 4, 0},
        {"one step between", 3, 5, 4},
        {"nothing kept up", 0, 160, 0},
        {"ends the wrong way round", 640, 320, 0},
        {"ends equal", 640, 640, 0},
    };
    for (const NarrowCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sysload::narrowNext(c.lo, c.hi), c.next);
    }
    // Every search from a doubling's bracket ends no wider than a quarter,
    // whatever each step gives.
    for (std::size_t lo : {1u, 2u, 5u, 40u, 160u, 640u, 1264u})
        for (unsigned pattern = 0; pattern < 16; ++pattern) {
            std::size_t a = lo, b = 2 * lo;
            for (int i = 0; std::size_t mid = sysload::narrowNext(a, b); ++i) {
                ASSERT_LT(i, 16);
                (pattern >> (i % 4) & 1 ? a : b) = mid;
            }
            SCOPED_TRACE(std::to_string(lo) + " pattern " + std::to_string(pattern));
            EXPECT_TRUE(4 * (b - a) <= a || b <= a + 1);
        }
}

// The agents the disk holds beside the time-series file: each one's 50
// series of 942,080 bytes and its node's log, the file's last growth by a
// tenth of it beside them, and the floor left free. A fresh server has
// its file of 10 MiB.
TEST(DiskRoom, TheAgentsTheDiskHoldsLeaveTheFloorFree) {
    constexpr uint64_t kGB = 1000000000, kFresh = 10 << 20;
    EXPECT_EQ(sysload::bytesPerAgent(50), 47210496u);
    EXPECT_EQ(sysload::diskNeed(10 * kGB, 100, 50), 4721049600u + 1472104960u);
    EXPECT_EQ(sysload::diskNeed(10 * kGB, 0, 50), 1 * kGB);
    EXPECT_DOUBLE_EQ(sysload::diskFloorBytes(0, 10 * kGB, 4), 4.0 * (1 << 30));
    EXPECT_DOUBLE_EQ(sysload::diskFloorBytes(30 * kGB, 70 * kGB, 4), 10.0 * kGB);
    EXPECT_DOUBLE_EQ(sysload::diskFloorBytes(30 * kGB, 70 * kGB, 50), 50.0 * (1 << 30));
    struct RoomCase {
        const char* what;
        uint64_t tsdbBytes;
        uint64_t freeBytes;
        double floorGib;
        // At least this many agents more fit, and no more than this many.
        std::size_t atLeast;
        std::size_t atMost;
    };
    const RoomCase cases[] = {
        // 960 agents' 48,000 series are 45 GB: a fresh server's step to them
        // fits 76 GB free with a tenth kept.
        {"a fresh server's step to 960 agents", kFresh, 76 * kGB, 4, 960, 1400},
        {"480 agents made, 480 more", 480 * sysload::bytesPerAgent(50) * 21 / 20, 53 * kGB, 4, 480,
         900},
        // 70,000 series are 66 GB: with the file's growth they leave less
        // than a tenth of 76 GB.
        {"1,400 agents at once", kFresh, 76 * kGB, 4, 1200, 1399},
        {"a floor asked for that leaves no room", kFresh, 76 * kGB, 80, 0, 0},
        {"less free than the floor", 30 * kGB, 3 * kGB, 4, 0, 0},
        {"no file yet", 0, 10 * kGB, 4, 100, 200},
    };
    for (const RoomCase& c : cases) {
        SCOPED_TRACE(c.what);
        const double floor = sysload::diskFloorBytes(c.tsdbBytes, c.freeBytes, c.floorGib);
        const std::size_t n = sysload::agentsTheDiskHolds(c.tsdbBytes, c.freeBytes, floor, 50);
        EXPECT_GE(n, c.atLeast);
        EXPECT_LE(n, c.atMost);
        // The most whose need leaves the floor free, and not one fewer.
        const double room = static_cast<double>(c.freeBytes) - floor;
        if (n > 0) {
            EXPECT_LE(static_cast<double>(sysload::diskNeed(c.tsdbBytes, n, 50)), room);
        }
        EXPECT_GT(static_cast<double>(sysload::diskNeed(c.tsdbBytes, n + 1, 50)), room);
    }
}

// kelvun-sysload's numbers: a whole number is digits only within its
// range, a list has no empty item, and the create figure's series numbers
// each lie above the one before.
TEST(StepCount, SysloadNumbersAreWholeAndInRangeListsWholeAndInOrder) {
    struct WholeCase {
        const char* text;
        int64_t min, max;
        std::optional<int64_t> got;
    };
    const WholeCase wholes[] = {
        {"5", 1, 60, 5},
        {"60", 1, 60, 60},
        {"1", 1, 60, 1},
        {"0", 1, 60, {}},
        {"61", 1, 60, {}},
        {"abc", 1, 60, {}},
        {"1.5", 1, 60, {}},
        {"-1", 1, 60, {}},
        {"+5", 1, 60, {}},
        {" 5", 1, 60, {}},
        {"5 ", 1, 60, {}},
        {"", 1, 60, {}},
        {"99999999999", 1, 60, {}},
        {"99999999999999999999", 1, INT32_MAX, {}},
        {"2147483647", 1, INT32_MAX, INT32_MAX},
        {"2147483648", 1, INT32_MAX, {}},
        {"007", 1, 60, 7},
    };
    for (const WholeCase& c : wholes)
        EXPECT_EQ(sysload::wholeNumber(c.text, c.min, c.max), c.got) << '"' << c.text << '"';

    struct RealCase {
        const char* text;
        std::optional<double> got;
    };
    const RealCase reals[] = {{"2", 2},  {"1.5", 1.5}, {"1", {}},    {"abc", {}},  {"2x", {}},
                              {"", {}},  {"inf", {}},  {"nan", {}},  {"-3", {}},   {"1e3", {}},
                              {".", {}}, {"16", 16},   {"16.5", {}}, {"1.5.1", {}}};
    for (const RealCase& c : reals)
        EXPECT_EQ(sysload::realNumber(c.text, 1, 16), c.got) << '"' << c.text << '"';

    struct ListCase {
        const char* text;
        std::size_t leastRise;
        std::optional<std::vector<std::size_t>> got;
    };
    using List = std::vector<std::size_t>;
    const ListCase lists[] = {
        {"500,1500", 1, List{500, 1500}},
        {"10000 30000", 1, List{10000, 30000}},
        {" 10  20,40 ", 1, List{10, 20, 40}},
        {"1500,500", 1, {}},
        {"500,500", 1, {}},
        {"500,,1500", 1, {}},
        {",500", 1, {}},
        {"500,", 1, {}},
        {"500, ,1500", 1, {}},
        {"", 1, {}},
        {" ", 1, {}},
        {"0", 1, {}},
        {"abc", 1, {}},
        {"-1", 1, {}},
        {"500,1.5", 1, {}},
        {"100001", 1, {}},
        {"40 20 20", 0, List{40, 20, 20}},
        {"40,,20", 0, {}},
        // Each number of the create figure at least its 1,000 checks above
        // the one before.
        {"100,300", 1000, {}},
        {"100,1099", 1000, {}},
        {"100,1100", 1000, List{100, 1100}},
        {"10000,30000", 1000, List{10000, 30000}},
        {"10000,30000,30500", 1000, {}},
        {"30000,10000", 1000, {}},
    };
    for (const ListCase& c : lists)
        EXPECT_EQ(sysload::numberList(c.text, 100000, c.leastRise), c.got) << '"' << c.text << '"';
}

// The bytes of a journal as kelvun-tsdb writes it: a header, then frames
// of entries, each frame with its length and check.
namespace jf = tsdb::journal_format;

void putBig32(std::string& to, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(char(v >> shift));
}

std::string journalHeader() {
    std::string h = "TSJL";
    putBig32(h, jf::kVersion);
    h.resize(jf::kHeaderSize, '\0');
    return h;
}

// An entry of the kind, with a record of `length` bytes.
std::string entry(uint8_t kind, uint32_t length) {
    std::string e(1, char(kind));
    e += std::string(3, '\0');
    putBig32(e, kind == jf::kCommitMark ? 0 : 12);
    putBig32(e, length);
    return e + std::string(length, '\x5a');
}

std::string frame(const std::string& payload) {
    std::string head;
    putBig32(head, uint32_t(payload.size()));
    security::Crc32 crc;
    crc.update(4, head.data());
    crc.update(payload.size(), payload.data());
    putBig32(head, crc.value());
    return head + payload;
}

const std::string kCommit = entry(jf::kCommitMark, jf::kMarkLength);
const std::string kArrival = entry(jf::kArrived, jf::kContinuousLength);

void append(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Every commit of the time-series file shows in its journal, a commit
// that shifted no chain too: each commit entry appended, and each journal
// written whole that took the place of the last. What cannot be read yet
// (a frame cut short, one that fails its check) waits for the next look;
// what is not the journal (a link, a FIFO, nothing) counts nothing.
TEST(JournalCommits, CountsEveryCommitTheJournalShows) {
    const std::string dir = testsupport::scratchDirectory("journal-commits");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/main.tsdb.journal";
    std::ofstream(path, std::ios::binary) << journalHeader() << frame(kArrival + kCommit);
    sysload::JournalCommits commits(path);
    const uint64_t first = commits.look();
    EXPECT_EQ(first, 1u);

    append(path, frame(kArrival + kArrival));
    EXPECT_EQ(commits.look(), first) << "arrivals are no commit";
    append(path, frame(kArrival + kCommit) + frame(kCommit));
    EXPECT_EQ(commits.look(), first + 2);

    // A frame the writer has not finished is taken once it is whole.
    const std::string next = frame(kArrival + kArrival + kCommit);
    append(path, next.substr(0, 20));
    EXPECT_EQ(commits.look(), first + 2);
    append(path, next.substr(20));
    EXPECT_EQ(commits.look(), first + 3);

    // One that fails its check is not taken, nor anything after it.
    std::string damaged = frame(kCommit);
    damaged.back() ^= 1;
    append(path, damaged + frame(kCommit));
    EXPECT_EQ(commits.look(), first + 3);

    // Written whole and renamed over it: one commit, and the commits
    // appended to it after.
    const std::string whole = dir + "/main.tsdb.journal.next";
    std::ofstream(whole, std::ios::binary) << journalHeader() << frame(kArrival);
    ASSERT_EQ(::rename(whole.c_str(), path.c_str()), 0);
    EXPECT_EQ(commits.look(), first + 4);
    append(path, frame(kCommit));
    EXPECT_EQ(commits.look(), first + 5);

    // A length past any frame is no frame.
    std::string oversized;
    putBig32(oversized, jf::kMaxPayload + 1);
    putBig32(oversized, 0);
    append(path, oversized + kCommit);
    EXPECT_EQ(commits.look(), first + 5);

    // Nothing but the journal itself is read.
    const std::string aside = dir + "/journal.aside";
    ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);
    EXPECT_EQ(commits.look(), first + 5) << "no journal";
    std::ofstream(dir + "/other", std::ios::binary)
        << journalHeader() << frame(kCommit + kCommit + kCommit);
    ASSERT_EQ(::symlink((dir + "/other").c_str(), path.c_str()), 0);
    EXPECT_EQ(commits.look(), first + 5) << "a symbolic link";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(commits.look(), first + 5) << "a FIFO";
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), path.c_str()), 0);
    EXPECT_EQ(commits.look(), first + 5) << "the same journal back";
}

TEST(StepCount, IdleRateOfTheRestingServer) {
    EXPECT_DOUBLE_EQ(sysload::idleRate(at(10, 500, 0), at(76, 1160, 0)), 10.0);
    EXPECT_DOUBLE_EQ(sysload::idleRate(at(10, 500, 0), at(10, 900, 0)), 0.0);
    EXPECT_DOUBLE_EQ(sysload::idleRate(at(10, 500, 0), at(20, 400, 0)), 0.0);
}

}  // namespace
