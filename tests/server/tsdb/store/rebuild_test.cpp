// Rebuilding a series into a fresh level list: the downward fill from
// records newest first, and the merge of a stored series with records
// oldest first.
#include "server/tsdb/store/rebuild.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "server/tsdb/store/format.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// With the warnings of trace bit 4.
class RebuildTest : public LevelTest {
  protected:
    // Replaces the inherited SetUp, so this one reopen sets the trace mask for the class. Its
    // tests look for the discard warning in log and also check that it is absent where nothing was
    // lost.
    void SetUp() override { reopen(kTraceStore | kTraceRepair | kTraceRemoval); }
};

// n back-to-back 60 s records ending at 60 n, newest first.
std::vector<continuous_record_t> newestFirst(uint32_t n) {
    std::vector<continuous_record_t> out;
    // Record i covers [60(i - 1), 60i) and carries i as its value: newestFirst(10) runs from start
    // 540 with value 10 down to start 0 with value 1. The loop ends before i reaches 0, and n = 0
    // gives an empty list.
    for (uint32_t i = n; i > 0; --i) out.push_back(sample((i - 1) * 60, 60, float(i)));
    return out;
}

struct FlushCase {
    const char* label;
    std::vector<std::pair<uint32_t, uint32_t>> levels;  // {records, resolution}
    uint32_t records;
    std::vector<Spans> out;  // per level, oldest first
    const char* discarded;   // the warning, "" for none
};

class FlushEntrySeries : public RebuildTest, public testing::WithParamInterface<FlushCase> {};

TEST_P(FlushEntrySeries, FillsEachLevelFromItsEnd) {
    const FlushCase& c = GetParam();
    uint32_t first = store->checks().entry(series(kContinuous, c.levels)).firstLblock;
    flush_entry_series(*store, first, newestFirst(c.records));
    std::vector<Spans> got;
    for_each_level(*store, first, [&](uint32_t l, const LBlockEntry& e) {
        got.push_back(spans(records<continuous_record_t>(l)));
        // The tail is the free last byte of the ring, and the head lies 28 bytes lower for each
        // record written. In a ring of 1024, 36 records put the head at 1023 - 1008 = 15, too
        // little room for a 37th.
        EXPECT_EQ(tail(l), store->ringSize(e) - 1);
        EXPECT_EQ(head(l), store->ringSize(e) - 1 - 28 * got.back().size());
    });
    EXPECT_EQ(got, c.out);
    if (*c.discarded != '\0') {
        EXPECT_TRUE(log.has(c.discarded));
    }
    // One warning line covers the whole list however many records are left over, and a case that
    // loses none must log no such line.
    EXPECT_EQ(log.count("Discarding "), *c.discarded != '\0' ? 1u : 0u);
}

// Spans of 60 s over the half-open range [from, to): minutes(0, 600) gives ten, the last starting
// at 540. The bounds are multiples of 60; otherwise the last span would reach past the end.
Spans minutes(uint32_t from, uint32_t to) {
    Spans out;
    for (uint32_t t = from; t < to; t += 60) out.push_back({t, 60});
    return out;
}

// A group takes the next older record only while its span stays below the resolution. At 300, the
// records starting at 540, 480, 420 and 360 make 240 s and a fifth would reach 300, so ten records
// fall into 4, 4 and 2, the short group being the oldest. Of 40 records a level of 36 takes the
// newest 36; the four left, 240 s together, form one group in the next level or, without one, are
// discarded.
INSTANTIATE_TEST_SUITE_P(
    Rebuild, FlushEntrySeries,
    testing::Values(FlushCase{"resolution_0_one_record_each", {{36, 0}}, 10, {minutes(0, 600)}, ""},
                    FlushCase{"resolution_300_groups_below_it",
                              {{36, 300}},
                              10,
                              {{{0, 120}, {120, 240}, {360, 240}}},
                              ""},
                    FlushCase{
                        "resolution_60_one_record_each", {{36, 60}}, 10, {minutes(0, 600)}, ""},
                    FlushCase{"a_full_level_passes_the_group_on",
                              {{36, 0}, {36, 300}},
                              40,
                              {minutes(240, 2400), {{0, 240}}},
                              ""},
                    FlushCase{"what_fits_nowhere_is_discarded",
                              {{36, 0}},
                              40,
                              {minutes(240, 2400)},
                              "Discarding 4 entries during entry series flush"}),
    [](const testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.label); });

TEST_F(LevelTest, FlushedLevelHasItsRecordsBelowTheTail) {
    uint32_t first = store->checks().entry(series(kContinuous, {{36, 0}})).firstLblock;
    flush_entry_series(*store, first, newestFirst(10));
    EXPECT_EQ(head(first), 743u);
    EXPECT_EQ(tail(first), 1023u);
    // The newest record lies at 995, each older one 28 bytes below.
    std::vector<uint8_t> b(28);
    read_ring(store->backingStore(), store->lblocks().entry(first), 995, b.data(), 28);
    EXPECT_EQ(record_text(decode_continuous(b.data())), record_text(sample(540, 60, 10)));
    // The next append starts at the free byte and wraps.
    store->syncCommittedHeads(first);
    // The 28 bytes start at 1023, so one lies at the end of the ring and 27 at 0 to 26. The next
    // free byte is (1023 + 28) mod 1024 = 27.
    append(first, sample(600, 60, 11));
    EXPECT_EQ(tail(first), 27u);
    EXPECT_EQ(records<continuous_record_t>(first).back().timestart, 600u);
}

TEST_F(RebuildTest, FlushedIncidentsGroupByTheNewest) {
    std::vector<incident_record_t> list;
    for (uint32_t i = 5; i > 0; --i)
        list.push_back({i * 100, 0, i, "incident " + std::to_string(i)});
    uint32_t each = store->checks().entry(series(kIncident, {{2048, 0}})).firstLblock;
    flush_entry_series(*store, each, list);
    EXPECT_EQ(records<incident_record_t>(each).size(), 5u);
    // With a resolution above the newest's duration every older incident
    // joins its group, and only the newest is written.
    uint32_t grouped = store->checks().entry(series(kIncident, {{2048, 60}})).firstLblock;
    // Merging an older incident into the group leaves the newest one as it was, so the duration
    // stays 0, below the resolution of 60, until the list ends. Incidents that joined do not count
    // as discarded.
    flush_entry_series(*store, grouped, list);
    std::vector<incident_record_t> kept = records<incident_record_t>(grouped);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text, "incident 5");
    EXPECT_EQ(log.count("Discarding "), 0u);
}

TEST_F(LevelTest, FlushOfAnInvalidRecordRaises) {
    uint32_t first = store->checks().entry(series(kContinuous, {{36, 0}})).firstLblock;
    std::vector<continuous_record_t> list = newestFirst(3);
    // The NaN average makes the middle record invalid. The flush throws error_range, the type
    // encode_record raises, where merge_into_level_list would pass the record over.
    list[1].avg = std::nanf("");
    EXPECT_THROW(flush_entry_series(*store, first, list), error_range);
}

TEST_F(LevelTest, FlushRefusesRecordsOutOfOrder) {
    uint32_t first = store->checks().entry(series(kContinuous, {{36, 0}})).firstLblock;
    std::vector<continuous_record_t> list = {sample(0, 60, 1), sample(600, 60, 2)};
    // Oldest first is the order the merge takes, but the flush asserts the reverse. EXPECT_DEATH
    // runs the statement in a child process, so the abort does not end the test program.
    EXPECT_DEATH(flush_entry_series(*store, first, list),
                 "Assertion failed: Time not descending in flush data");
}

struct MergeCase {
    const char* label;
    Spans stored;  // oldest first, in the first level
    Spans given;   // oldest first
    Spans out;
};

class MergeIntoLevelList : public LevelTest, public testing::WithParamInterface<MergeCase> {};

TEST_P(MergeIntoLevelList, WritesTheUnionOldestFirst) {
    const MergeCase& c = GetParam();
    uint32_t id = series(kContinuous, {{36, 0}, {36, 0}});
    uint32_t stored = store->checks().entry(id).firstLblock;
    for (auto [ts, duration] : c.stored) append(stored, sample(ts, duration, 1));
    std::vector<continuous_record_t> given;
    for (auto [ts, duration] : c.given) given.push_back(sample(ts, duration, 2));
    // The result goes into a second list, so the merge can read the stored records while it
    // writes. The last check of this test relies on that separation.
    uint32_t fresh = copy_level_list(*store, stored);
    merge_into_level_list<kContinuous>(*store, fresh, given, stored);
    EXPECT_EQ(spans(records<continuous_record_t>(fresh)), c.out);
    // The stored series is unchanged.
    EXPECT_EQ(spans(records<continuous_record_t>(stored)), c.stored);
}

// Spans are half-open. [100, 160) and [130, 190) overlap and become one record of duration 90 from
// 100. A record given at 160 only touches the end of the stored one, so both stay.
INSTANTIATE_TEST_SUITE_P(
    Rebuild, MergeIntoLevelList,
    testing::Values(
        MergeCase{"overlap_merges_into_the_stored", {{100, 60}}, {{130, 60}}, {{100, 90}}},
        MergeCase{"touching_stays_apart", {{100, 60}}, {{160, 60}}, {{100, 60}, {160, 60}}},
        MergeCase{"older_first_newer_last",
                  {{200, 60}, {260, 60}},
                  {{50, 60}, {400, 60}},
                  {{50, 60}, {200, 60}, {260, 60}, {400, 60}}},
        MergeCase{"interleaved", {{0, 60}, {120, 60}}, {{60, 60}, {180, 60}}, minutes(0, 240)},
        MergeCase{"nothing_given", {{0, 60}, {60, 60}}, {}, minutes(0, 120)},
        MergeCase{"nothing_stored", {}, {{0, 60}, {60, 60}}, minutes(0, 120)}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.label); });

// Coarse levels first; a new list too small for everything aggregates, and
// its refused inserts are retried without a commit.
TEST_F(LevelTest, MergeAggregatesIntoTheNewList) {
    // The second level gets the oldest 50 minutes, the first the next 30, and the given list the
    // last 20. That makes 100 records for a first level that takes 36, so some must move down.
    uint32_t id = series(kContinuous, {{36, 0}, {100, 0}});
    std::vector<uint32_t> ls = levelsOf(id);
    for (uint32_t t = 0; t < 50 * 60; t += 60) append(ls[1], sample(t, 60, 1));
    for (uint32_t t = 50 * 60; t < 80 * 60; t += 60) append(ls[0], sample(t, 60, 1));
    std::vector<continuous_record_t> given;
    for (uint32_t t = 80 * 60; t < 100 * 60; t += 60) given.push_back(sample(t, 60, 2));
    uint32_t fresh = copy_level_list(*store, ls[0]);
    uint64_t before = commits.value;
    merge_into_level_list<kContinuous>(*store, fresh, given, ls[0]);
    EXPECT_EQ(commits.value, before);
    std::vector<continuous_record_t> all =
        records<continuous_record_t>(store->lblocks().entry(fresh).nextLblock);
    std::vector<continuous_record_t> finer = records<continuous_record_t>(fresh);
    // With an empty second level the spans could not show that records were passed down. It is
    // read before the finer level because it holds the older part.
    EXPECT_FALSE(all.empty());
    all.insert(all.end(), finer.begin(), finer.end());
    EXPECT_EQ(spans(all), minutes(0, 100 * 60));
}

// Invalid records are passed over, stored or given; the rest is written.
TEST_F(LevelTest, MergeSkipsInvalidRecords) {
    uint32_t id = series(kContinuous, {{36, 0}});
    uint32_t stored = store->checks().entry(id).firstLblock;
    append(stored, sample(0, 60, 1));
    continuous_record_t broken{60, 0xFFFFFFFFu, 1, 0, 1, 1, 1};
    // encode_record refuses invalid records, so a valid one is encoded, its duration word at
    // offset 4 overwritten, and the bytes written straight to the lblock. The interval is damaged
    // because decode_continuous turns bad values into a bad count, which leaves a valid record.
    std::vector<uint8_t> bytes = encode_record(sample(60, 60, 1));
    format::put32(bytes.data() + 4, 0xFFFFFFFFu);
    ASSERT_TRUE(store->writeToLblock(stored, bytes.data(), 28));
    append(stored, sample(120, 60, 1));
    continuous_record_t nan = sample(300, 60, 1);
    nan.avg = std::nanf("");
    // The record nan has a proper interval but a bad average; broken has an interval that wraps. A
    // valid record follows both, so the merge must carry on past them.
    std::vector<continuous_record_t> given = {sample(240, 60, 2), nan, broken, sample(400, 60, 2)};
    uint32_t fresh = copy_level_list(*store, stored);
    merge_into_level_list<kContinuous>(*store, fresh, given, stored);
    EXPECT_EQ(spans(records<continuous_record_t>(fresh)),
              (Spans{{0, 60}, {120, 60}, {240, 60}, {400, 60}}));
}

TEST_F(LevelTest, MergeOfIncidentsKeepsBoth) {
    uint32_t id = series(kIncident, {{2048, 0}});
    uint32_t stored = store->checks().entry(id).firstLblock;
    append(stored, incident_record_t{100, 0, 1, "stored"});
    uint32_t fresh = copy_level_list(*store, stored);
    // Incidents of duration 0 at one time do not overlap, so neither absorbs the other; at equal
    // starts the given one is written before the stored one.
    merge_into_level_list<kIncident>(*store, fresh, {{100, 0, 2, "given"}, {200, 0, 2, "later"}},
                                     stored);
    std::vector<std::string> texts;
    for (const incident_record_t& r : records<incident_record_t>(fresh)) texts.push_back(r.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"given", "stored", "later"}));
}

}  // namespace
}  // namespace tsdbtest
