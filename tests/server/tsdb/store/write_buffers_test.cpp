// The write buffers: accumulation into the newest element, the write-outs by
// size, age, full ring, series flush and shutdown flush, the sweep's
// rotation, the newest-record cache, what the counters count, and the bytes
// their snapshot takes in a journal.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "server/tsdb/store/journal.h"
#include "tests/server/tsdb/store/level_fixture.h"
#include "tests/support/scratch.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// Lets a test look at both places a record can be: ringOf reads what still waits in memory,
// firstLevel what has reached the store. Comparing the two shows whether a write-out happened and
// which records it took.
class BufferTest : public LevelTest {
  protected:
    // The records of a series' ring, oldest first.
    template <uint32_t T>
    std::vector<record_of<T>> ringOf(uint32_t id) {
        // A series without an entry gives an empty vector, just as an empty ring does. Tests that
        // must tell the two apart ask find or entryCount instead.
        std::vector<record_of<T>> out;
        // The indexes wrap at the slot count and tail equal to head means empty: with 4 slots,
        // tail 3 and head 1, the walk visits 3, then 0.
        if (const series_buffer<record_of<T>>* b = buffers->find<T>(id))
            for (uint64_t i = b->ring.tail(); i != b->ring.head(); i = (i + 1) % b->ring.slots())
                out.push_back(b->ring.element(i));
        return out;
    }
    // Looks among the continuous entries alone; for another kind call ringOf with its own type.
    size_t ringSize(uint32_t id) { return ringOf<kContinuous>(id).size(); }
    // The records of the first level of a series.
    template <class R>
    std::vector<R> firstLevel(uint32_t id) {
        return records<R>(store->checks().entry(id).firstLblock);
    }
};

// One run of arrivals as (timestart, duration) pairs. The counts are compared as a whole, so a
// counter that a case does not name must still have its default value.
struct AccumulateCase {
    const char* label;
    uint32_t resolution;
    Spans arriving;
    Spans ring;  // afterwards, oldest first
    std::vector<uint32_t> ngood;
    BufferCounts counts;
};

class Accumulation : public BufferTest, public testing::WithParamInterface<AccumulateCase> {};

TEST_P(Accumulation, MergesWhileTheSpanStaysBelowTheResolution) {
    const AccumulateCase& c = GetParam();
    // The second number of a level is its resolution, the limit that the merged span is held
    // against.
    uint32_t id = series(kContinuous, {{100, c.resolution}});
    for (auto [ts, duration] : c.arriving)
        buffers->buffer_insert<kContinuous>(id, sample(ts, duration, float(ts)));
    std::vector<continuous_record_t> ring = ringOf<kContinuous>(id);
    EXPECT_EQ(spans(ring), c.ring);
    std::vector<uint32_t> ngood;
    for (const continuous_record_t& r : ring) ngood.push_back(r.ngood);
    EXPECT_EQ(ngood, c.ngood);
    // Each arrival is counted once, as merged (aggr) or as pushed (ins), so the two add up to the
    // number of arrivals.
    EXPECT_EQ(counters->values(), c.counts);
    // The cache holds the last record as it arrived.
    EXPECT_EQ(record_text(buffers->buffer_newest<kContinuous>(id)),
              record_text(sample(c.arriving.back().first, c.arriving.back().second,
                                 float(c.arriving.back().first))));
    // No case buffers enough records to reach the size threshold, so nothing may have been written
    // yet.
    EXPECT_TRUE(firstLevel<continuous_record_t>(id).empty());
}

// The span runs from the buffered timestart to the arriving record's end and must stay below the
// resolution. In the first case four minutes give 240; the fifth would give 300, so it is pushed.
// At resolution 2, {10, 1} still merges (11 - 10 = 1) but {11, 1} would make 2. With the gap, 200
// + 60 - 0 = 260 merges although 140 seconds are uncovered, and 460 does not. Resolution 1 never
// merges, even where the span is 0.
INSTANTIATE_TEST_SUITE_P(
    Buffers, Accumulation,
    testing::Values(
        AccumulateCase{"fifth_minute_reaches_300",
                       300,
                       {{0, 60}, {60, 60}, {120, 60}, {180, 60}, {240, 60}},
                       {{0, 240}, {240, 60}},
                       {4, 1},
                       {.aggr = 3, .ins = 2}},
        AccumulateCase{"resolution_0_never_merges",
                       0,
                       {{0, 60}, {60, 60}, {120, 60}},
                       {{0, 60}, {60, 60}, {120, 60}},
                       {1, 1, 1},
                       {.ins = 3}},
        AccumulateCase{
            "resolution_1_never_merges", 1, {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}, {1, 1}, {.ins = 2}},
        AccumulateCase{"resolution_2_merges_a_zero_span",
                       2,
                       {{10, 0}, {10, 1}, {11, 1}},
                       {{10, 1}, {11, 1}},
                       {2, 1},
                       {.aggr = 1, .ins = 2}},
        AccumulateCase{"a_gap_counts_in_the_span",
                       300,
                       {{0, 60}, {200, 60}, {400, 60}},
                       {{0, 260}, {400, 60}},
                       {2, 1},
                       {.aggr = 1, .ins = 2}}),
    [](const testing::TestParamInfo<AccumulateCase>& info) {
        // The label becomes part of the test's name, where gtest takes only letters, digits and
        // underscores.
        return std::string(info.param.label);
    });

TEST_F(BufferTest, EnumRecordsMergeTheirMasks) {
    // The merged span of 120 is below 300, so both records end up in one element: the durations
    // and counts add up and the masks 1 and 4 become 5.
    uint32_t id = series(kEnum, {{100, 300}});
    buffers->buffer_insert<kEnum>(id, {0, 60, 1, 0, 1});
    buffers->buffer_insert<kEnum>(id, {60, 60, 0, 1, 4});
    std::vector<enum_record_t> ring = ringOf<kEnum>(id);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(record_text(ring[0]), record_text(enum_record_t{0, 120, 1, 1, 5}));
}

// An incident is never merged: while the buffered one is shorter than the
// resolution, arriving incidents only become the newest record.
TEST_F(BufferTest, IncidentsBelowTheResolutionAreNotBuffered) {
    uint32_t id = series(kIncident, {{4096, 300}});
    buffers->buffer_insert<kIncident>(id, {100, 0, 1, "first"});
    buffers->buffer_insert<kIncident>(id, {150, 0, 2, "second"});
    std::vector<incident_record_t> ring = ringOf<kIncident>(id);
    ASSERT_EQ(ring.size(), 1u);
    EXPECT_EQ(ring[0].text, "first");
    EXPECT_EQ(buffers->buffer_newest<kIncident>(id).text, "second");
    // The second incident counts as aggr although the ring kept nothing of it. The hit is the
    // buffer_newest call above.
    EXPECT_EQ(counters->values(), (BufferCounts{.hits = 1, .aggr = 1, .ins = 1}));

    // At resolution 1 nothing is held back, so both incidents are pushed.
    uint32_t plain = series(kIncident, {{4096, 1}});
    buffers->buffer_insert<kIncident>(plain, {100, 0, 1, "first"});
    buffers->buffer_insert<kIncident>(plain, {150, 0, 2, "second"});
    EXPECT_EQ(ringOf<kIncident>(plain).size(), 2u);
}

// What a journal written whole takes for the buffers' snapshot: the room a
// commit's journal may need, which a create leaves free. One frame of
// records of each kind, then enough to fill several frames.
TEST_F(BufferTest, TheSnapshotsBytesAreWhatAJournalWrittenWholeTakes) {
    const std::string dir = testsupport::scratchDirectory("snapshot-bytes");
    // Has a new journal write the present buffers and measures the copy it leaves under ".next".
    // Each call needs a name of its own, so that no journal starts from the files of an earlier
    // one.
    const auto writtenWhole = [&](const std::string& name) {
        Journal journal(dir + "/" + name, 0);
        journal.prepare(*buffers, 1);
        return std::filesystem::file_size(dir + "/" + name + ".next");
    };
    // With no records yet, this pins the bytes that do not depend on them.
    EXPECT_EQ(buffers->snapshotBytes(), writtenWhole("empty"));
    const uint32_t c = series(kContinuous, {{4096, 1}});
    const uint32_t m = series(kEnum, {{4096, 1}});
    const uint32_t i = series(kIncident, {{4096, 1}});
    // Ten records per series stay below the 16 that trigger a write-out. The incident texts grow
    // by 7 bytes a round, up to 63, so the estimate has to follow each text's length and cannot
    // assume a fixed record size.
    for (uint32_t t = 0; t < 10; ++t) {
        buffers->buffer_insert<kContinuous>(c, sample(100 + t, 1, 1.5f));
        buffers->buffer_insert<kEnum>(m, {100 + t, 1, 1, 0, 2});
        buffers->buffer_insert<kIncident>(i, {100 + t, 0, 1, std::string(t * 7, 'x')});
    }
    EXPECT_EQ(buffers->snapshotBytes(), writtenWhole("one-frame"));
    // Below the size that writes a buffer out, every record stays in it.
    std::vector<uint32_t> more;
    // 250 series of 15 records are 3750 records; 15 is one short of the push that would write a
    // series out.
    for (int k = 0; k < 250; ++k) more.push_back(series(kContinuous, {{64, 1}}));
    for (uint32_t t = 0; t < 15; ++t)
        for (uint32_t id : more) buffers->buffer_insert<kContinuous>(id, sample(100 + t, 1, 2.0f));
    const uint64_t frames = writtenWhole("frames");
    // Makes sure that the data really spans several frames; otherwise the two bounds below would
    // prove nothing about them.
    EXPECT_GT(frames, 2 * journal_format::kFrameTarget);
    // With several frames the estimate need not be exact, but it may never fall short, since room
    // is reserved by it. It may exceed the real size by one frame head at most.
    EXPECT_GE(buffers->snapshotBytes(), frames);
    EXPECT_LE(buffers->snapshotBytes(), frames + journal_format::kFrameHead);
}

// Both cases get the same 16 records; the resolution alone decides whether the newest one stays
// behind.
struct SizeCase {
    const char* label;
    uint32_t resolution;
    size_t inFile;  // records written by the 16th push
    size_t kept;
};

class SizeThreshold : public BufferTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(SizeThreshold, TheSixteenthPushWritesOut) {
    const SizeCase& c = GetParam();
    uint32_t id = series(kContinuous, {{100, c.resolution}});
    // Records as long as the resolution are never merged.
    for (uint32_t i = 0; i < 15; ++i)
        buffers->buffer_insert<kContinuous>(id, sample(i * 300, 300, 1));
    EXPECT_EQ(ringSize(id), 15u);
    // The 15th push must not have counted a write-out, so the one counted below belongs to the
    // 16th.
    EXPECT_EQ(counters->values().size, 0u);
    buffers->buffer_insert<kContinuous>(id, sample(15 * 300, 300, 1));
    EXPECT_EQ(firstLevel<continuous_record_t>(id).size(), c.inFile);
    EXPECT_EQ(ringSize(id), c.kept);
    // The counter size counts write-outs, not records: it is 1 whether 15 or 16 records went to
    // the file.
    EXPECT_EQ(counters->values(), (BufferCounts{.ins = 16, .size = 1}));
}

// At resolution 300 the newest element may still take in later records, so 15 are written and 1 is
// kept. At resolution 0 nothing can merge into it, and all 16 go.
INSTANTIATE_TEST_SUITE_P(Buffers, SizeThreshold,
                         testing::Values(SizeCase{"accumulating_keeps_the_newest", 300, 15, 1},
                                         SizeCase{"plain_writes_all", 0, 16, 0}),
                         [](const testing::TestParamInfo<SizeCase>& info) {
                             return std::string(info.param.label);
                         });

// A full ring whose first level refuses: the oldest record goes in after a
// commit, then the arriving one is pushed.
TEST_F(BufferTest, FullRingBlockedOnAPhaseShift) {
    // The settings are, in order, the ring's capacity in records, the size threshold, the age
    // limit in seconds and the series per sweep. Capacity and threshold are both 8 here, so the
    // ring is full as soon as a write-out is due.
    newBuffers({8, 8, 600, 8});
    uint32_t id = series(kContinuous, {{36, 0}, {100, 0}});
    // The loop fills the first level directly, past the buffers, until it refuses. It leaves t at
    // the refused timestart, so the buffered records continue the level without a gap.
    uint32_t t = 0;
    while (insert_record<kContinuous>(*store, id, sample(t, 60, 1))) t += 60;
    uint64_t before = commits.value;
    for (uint32_t i = 0; i < 8; ++i)
        buffers->buffer_insert<kContinuous>(id, sample(t + i * 60, 60, 2));
    // The eighth push reaches the size threshold, but the level takes nothing: all 8 records stay,
    // and a refusal alone does not force a commit.
    EXPECT_EQ(ringSize(id), 8u);
    EXPECT_EQ(commits.value, before);
    // The ninth record finds no free slot, and this is what forces the commit.
    buffers->buffer_insert<kContinuous>(id, sample(t + 8 * 60, 60, 2));
    EXPECT_TRUE(log.has("Insert into check " + std::to_string(id) +
                        " write buffer blocked on phase shift!"));
    EXPECT_GE(commits.value, before + 1);
    // After the commit the size threshold wrote what the level took.
    EXPECT_EQ(counters->values(), (BufferCounts{.ins = 9, .size = 1, .filled = 1, .block = 1}));
    std::vector<continuous_record_t> ring = ringOf<kContinuous>(id);
    // Stops the test here on an empty ring, where back() and front() below would be undefined.
    ASSERT_FALSE(ring.empty());
    // Of nine records, the forced insert of the oldest would leave 8 with the arriving one. Fewer
    // than 8 shows that the size write-out then took more.
    ASSERT_LT(ring.size(), 8u);
    EXPECT_EQ(ring.back().timestart, t + 8 * 60);
    // The level ends just before the ring's oldest record.
    EXPECT_EQ(firstLevel<continuous_record_t>(id).back().timestart, ring.front().timestart - 60);
}

struct AgeCase {
    const char* label;
    uint32_t timestart;
    int64_t now;
    bool written;
};

class AgeThreshold : public BufferTest, public testing::WithParamInterface<AgeCase> {};

TEST_P(AgeThreshold, TheSweepWritesWhatWaitedLongerThanAgeMax) {
    const AgeCase& c = GetParam();
    // Resolution 0, so that even a lone record may be written by the sweep.
    uint32_t id = series(kContinuous, {{100, 0}});
    buffers->buffer_insert<kContinuous>(id, sample(c.timestart, 60, 1));
    now = c.now;
    buffers->buffer_sweep();
    EXPECT_EQ(ringSize(id), c.written ? 0u : 1u);
    EXPECT_EQ(counters->values().age, c.written ? 1u : 0u);
}

// Age counts from the timestart, not from the record's end: 1000 + 600 = 1600 is not below a now
// of 1600, but is below 1601. For 0xFFFFFF00 the sum wraps to 344, which is below 1000, so the
// record is written; in 64 bits it would wait. A now of 0 switches the test off.
INSTANTIATE_TEST_SUITE_P(
    Buffers, AgeThreshold,
    testing::Values(AgeCase{"exactly_age_max_waits", 1000, 1600, false},
                    AgeCase{"one_second_more_is_written", 1000, 1601, true},
                    AgeCase{"the_sum_wraps_in_32_bits", 0xFFFFFF00u, 1000, true},
                    AgeCase{"time_zero_tests_nothing", 1000, 0, false}),
    [](const testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.label); });

// Only a forced write takes the accumulated entry while it is alone.
TEST_F(BufferTest, LoneAccumulatedEntryWaitsForAFlush) {
    uint32_t id = series(kContinuous, {{100, 300}});
    buffers->buffer_insert<kContinuous>(id, sample(1000, 60, 1));
    // Ten sweeps, all well past 1000 + 600, so age alone would have written the entry.
    for (now = 2000; now < 2010; ++now) buffers->buffer_sweep();
    EXPECT_EQ(ringSize(id), 1u);
    // While it waits, the entry is still visible to range reads.
    std::vector<continuous_record_t> out;
    buffers->buffer_append_range<kContinuous>(id, 0, 5000, out);
    EXPECT_EQ(spans(out), (Spans{{1000, 60}}));

    buffers->buffer_flush_series<kContinuous>(id);
    EXPECT_EQ(ringSize(id), 0u);
    EXPECT_EQ(spans(firstLevel<continuous_record_t>(id)), (Spans{{1000, 60}}));
    // Once per call; an empty ring is not counted. The entry stays, with
    // its cached record.
    buffers->buffer_flush_series<kContinuous>(id);
    // Compared before buffer_newest below is called, which would add a hit.
    EXPECT_EQ(counters->values(), (BufferCounts{.ins = 1, .external = 1}));
    ASSERT_NE(buffers->find<kContinuous>(id), nullptr);
    EXPECT_EQ(buffers->buffer_newest<kContinuous>(id).timestart, 1000u);
}

TEST_F(BufferTest, SeriesFlushCountsOncePerCall) {
    uint32_t id = series(kContinuous, {{100, 0}});
    for (uint32_t i = 0; i < 5; ++i) buffers->buffer_insert<kContinuous>(id, sample(i * 60, 60, 1));
    // Called without a type, the flush finds the series' kind by itself. Five records are below
    // the size threshold, so this call is what writes them.
    buffers->buffer_flush_series(id);
    EXPECT_EQ(firstLevel<continuous_record_t>(id).size(), 5u);
    EXPECT_EQ(counters->values(), (BufferCounts{.ins = 5, .external = 1}));
}

// Check IDs 5, 9 and 12 with a batch of 2: {5, 9}, {12, wrap}, {5, 9}.
TEST_F(BufferTest, SweepGoesOnWhereItStopped) {
    newBuffers({64, 16, 600, 2});
    std::vector<uint32_t> ids;
    // Creates series until ID 12 has been handed out. Those in between get no records and so no
    // entries, which leaves gaps in the IDs that the sweep has to step over.
    for (uint32_t id = 0; id < 12;) {
        id = series(kContinuous, {{10, 0}});
        if (id == 5 || id == 9 || id == 12) ids.push_back(id);
    }
    // The lambda sizes and the expected cursors are written for exactly these IDs.
    ASSERT_EQ(ids, (std::vector<uint32_t>{5, 9, 12}));
    auto fill = [&] {
        for (uint32_t id : ids) buffers->buffer_insert<kContinuous>(id, sample(1000, 60, 1));
    };
    auto sizes = [&] { return std::vector<size_t>{ringSize(5), ringSize(9), ringSize(12)}; };
    fill();
    // Far beyond 1000 + 600, so each visit to a filled ring writes it.
    now = 5000;
    struct After {
        std::vector<size_t> sizes;
        uint32_t cursor;
    };
    // The cursor is the ID after the last one visited: 9 gives 10. The second sweep takes 12,
    // reaches the end and returns the cursor to 0.
    const After sweeps[] = {{{0, 0, 1}, 10}, {{0, 0, 0}, 0}};
    for (const After& a : sweeps) {
        buffers->buffer_sweep();
        EXPECT_EQ(sizes(), a.sizes);
        EXPECT_EQ(buffers->sweepCursor<kContinuous>(), a.cursor);
    }
    fill();
    buffers->buffer_sweep();
    EXPECT_EQ(sizes(), (std::vector<size_t>{0, 0, 1}));
    EXPECT_EQ(buffers->sweepCursor<kContinuous>(), 10u);
    // One per series written: 2, 1 and 2 over the three sweeps.
    EXPECT_EQ(counters->values().age, 5u);
}

TEST_F(BufferTest, NewestIsReadOnceFromTheFirstLevel) {
    uint32_t id = series(kContinuous, {{100, 0}, {100, 0}});
    std::vector<uint32_t> ls = levelsOf(id);
    // Only the first level counts.
    append(ls[1], sample(10, 60, 1));
    EXPECT_EQ(textOf<error_empty>([&] { buffers->buffer_newest<kContinuous>(id); }),
              "No records in given series, cannot extract newest");
    // The failed lookup counts as a miss and must not be remembered, or the records appended next
    // would go unseen.
    EXPECT_EQ(counters->values(), (BufferCounts{.misses = 1}));

    append(ls[0], sample(100, 60, 1));
    append(ls[0], sample(160, 60, 2));
    // The records were appended past the buffers, so the first call misses and reads the level;
    // the second is answered from the cache. That gives 1 hit and, with the failed call, 2 misses.
    EXPECT_EQ(record_text(buffers->buffer_newest<kContinuous>(id)),
              record_text(sample(160, 60, 2)));
    EXPECT_EQ(record_text(buffers->buffer_newest<kContinuous>(id)),
              record_text(sample(160, 60, 2)));
    EXPECT_EQ(counters->values(), (BufferCounts{.hits = 1, .misses = 2}));
    // An insert replaces the cached record, so the next lookup is a hit without reading the level.
    buffers->buffer_insert<kContinuous>(id, sample(220, 60, 3));
    EXPECT_EQ(buffers->buffer_newest<kContinuous>(id).timestart, 220u);
    EXPECT_EQ(counters->values().hits, 2u);
}

// A miss while records wait in the ring could answer an older record.
TEST_F(BufferTest, NewestMissRequiresAnEmptyRing) {
    uint32_t id = series(kContinuous, {{100, 0}});
    // An empty record caches nothing but is buffered.
    buffers->buffer_insert<kContinuous>(id, continuous_record_t{});
    EXPECT_EQ(textOf<error_internal>([&] { buffers->buffer_newest<kContinuous>(id); }),
              "Non-empty write buffer when empty write buffer expected");
    EXPECT_EQ(textOf<error_internal>([&] { buffers->require_empty_buffer(kContinuous, id); }),
              "Non-empty write buffer when empty write buffer expected");
    // The check is per kind: the same ID has no enum entry, so there is nothing to object to.
    EXPECT_NO_THROW(buffers->require_empty_buffer(kEnum, id));
}

struct RangeCase {
    const char* label;
    // The order of arrival, which need not be ascending; two cases depend on that.
    std::vector<uint32_t> ring;  // timestarts, oldest first
    int64_t from, to;
    std::vector<uint32_t> out;
};

class AppendRange : public BufferTest, public testing::WithParamInterface<RangeCase> {};

TEST_P(AppendRange, HandsOverTheRecordsInTheWindow) {
    const RangeCase& c = GetParam();
    uint32_t id = series(kContinuous, {{100, 0}});
    for (uint32_t ts : c.ring) buffers->buffer_insert<kContinuous>(id, sample(ts, 10, 1));
    std::vector<continuous_record_t> out;
    buffers->buffer_append_range<kContinuous>(id, c.from, c.to, out);
    std::vector<uint32_t> got;
    for (const continuous_record_t& r : out) got.push_back(r.timestart);
    EXPECT_EQ(got, c.out);
}

// The window includes from and excludes to, and only timestarts are compared: 300 is in a window
// ending at 350. A record before from is skipped and the walk goes on, as with 300, 100, 400. The
// first one at or after to ends it, so in 100, 500, 200 the 200 is not reached although it lies
// inside the window.
INSTANTIATE_TEST_SUITE_P(
    Buffers, AppendRange,
    testing::Values(
        RangeCase{"end_between_two_records", {100, 200, 300, 400}, 150, 350, {200, 300}},
        RangeCase{"bounds_on_timestarts", {100, 200, 300}, 100, 300, {100, 200}},
        RangeCase{"below_from_is_passed_over", {300, 100, 400}, 200, 500, {300, 400}},
        RangeCase{"the_first_at_to_ends_the_walk", {100, 500, 200}, 0, 400, {100}},
        RangeCase{"negative_bounds", {0, 100}, -100, 0, {}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return std::string(info.param.label); });

TEST_F(BufferTest, NoEntryForAnUnknownSeries) {
    std::vector<continuous_record_t> out;
    buffers->buffer_append_range<kContinuous>(7, 0, 1000, out);
    EXPECT_TRUE(out.empty());
    buffers->buffer_flush_series<kContinuous>(7);
    buffers->buffer_forget(7);
    // Reading, flushing and forgetting must not create an entry as a side effect; nor is such a
    // flush counted.
    EXPECT_EQ(buffers->entryCount<kContinuous>(), 0u);
    EXPECT_EQ(counters->values(), BufferCounts{});
}

TEST_F(BufferTest, InsertChecksTheSeriesFirst) {
    uint32_t id = series(kEnum, {{100, 0}});
    EXPECT_EQ(textOf<error_internal>(
                  [&] { buffers->buffer_insert<kContinuous>(id + 1, sample(0, 60, 1)); }),
              "Referenced unallocated check_id (" + std::to_string(id + 1) + ")");
    EXPECT_EQ(
        textOf<error_dbtype>([&] { buffers->buffer_insert<kContinuous>(id, sample(0, 60, 1)); }),
        "Type mismatch - given check id (" + std::to_string(id) + ") has type 2 but we expected 1");
    // Both checks come before an entry is made, so a refused insert leaves no trace in the map or
    // the counters.
    EXPECT_EQ(buffers->entryCount<kContinuous>(), 0u);
    EXPECT_EQ(counters->values(), BufferCounts{});
}

// A record the level cannot take is logged and counts as written.
TEST_F(BufferTest, RecordsTheLevelRefusesForGoodAreDropped) {
    // A size threshold of 1 sends each record to the level during its own insert.
    newBuffers({64, 1, 600, 8});
    uint32_t c = series(kContinuous, {{100, 0}});
    continuous_record_t nan{100, 60, 1, 0, 1, 1, std::nanf("")};
    buffers->buffer_insert<kContinuous>(c, nan);
    EXPECT_TRUE(log.has("Insert to id " + std::to_string(c) +
                        " failed with: \"Trying to insert invalid record: " + record_text(nan) +
                        "\""));
    // The refused record must not block the ring: the next one is written as usual.
    buffers->buffer_insert<kContinuous>(c, sample(200, 60, 1));
    EXPECT_EQ(spans(firstLevel<continuous_record_t>(c)), (Spans{{200, 60}}));

    uint32_t i = series(kIncident, {{1024, 0}});
    // The 2000 characters and 16 more bytes make the 2016 of the message, more than the whole
    // level holds, so no commit could ever make room.
    buffers->buffer_insert<kIncident>(i, {100, 0, 1, std::string(2000, 'x')});
    EXPECT_TRUE(log.has("Insert to id " + std::to_string(i) +
                        " failed with: \"Unable to write 2016 bytes to level of 1024 bytes\""));
    EXPECT_EQ(ringOf<kIncident>(i).size(), 0u);
    // The two dropped records count in size like the one that was stored.
    EXPECT_EQ(counters->values(), (BufferCounts{.ins = 3, .size = 3}));
}

// Any other failure leaves the record in the ring, and the buffer usable.
TEST_F(BufferTest, AFailedWriteKeepsTheRecordAsTheOldest) {
    newBuffers({64, 1, 600, 8});
    uint32_t id = series(kContinuous, {{100, 0}});
    // Makes the very next file operation fail. It is set after the series is created, because
    // creating one may use operations of its own.
    sim.opener.plan.failAt = sim.opener.plan.ops + 1;
    sim.opener.plan.failKind = mdbtest::FaultPlan::kWrite;
    EXPECT_THROW(buffers->buffer_insert<kContinuous>(id, sample(100, 60, 1)), error_io);
    EXPECT_EQ(spans(ringOf<kContinuous>(id)), (Spans{{100, 60}}));
    EXPECT_TRUE(firstLevel<continuous_record_t>(id).empty());
    // The retry writes the record kept from the failed insert first, then this one: both are there
    // once and in order.
    buffers->buffer_insert<kContinuous>(id, sample(160, 60, 1));
    EXPECT_EQ(spans(firstLevel<continuous_record_t>(id)), (Spans{{100, 60}, {160, 60}}));
    EXPECT_EQ(ringSize(id), 0u);
}

TEST_F(BufferTest, FlushAllEmptiesEveryMap) {
    uint32_t c = series(kContinuous, {{100, 300}});
    uint32_t e = series(kEnum, {{100, 0}});
    uint32_t s = series(kSawtooth, {{100, 300}});
    // Ten records per series, below the size threshold, so that the flush has all the writing to
    // do.
    for (uint32_t t = 0; t < 600; t += 60) {
        buffers->buffer_insert<kContinuous>(c, sample(t, 60, 1));
        buffers->buffer_insert<kEnum>(e, {t, 60, 1, 0, 1});
        buffers->buffer_insert<kSawtooth>(s, sample(t, 60, float(t)));
    }
    buffers->buffer_newest<kEnum>(e);
    // Cleared so that the first and last lines checked below are the flush's own.
    log.lines.clear();
    buffers->buffer_flush_all();
    // Unlike a series flush, which keeps the entry, this one removes the entries as well.
    EXPECT_EQ(buffers->entryCount<kContinuous>(), 0u);
    EXPECT_EQ(buffers->entryCount<kEnum>(), 0u);
    EXPECT_EQ(buffers->entryCount<kSawtooth>(), 0u);
    // Ten minutes at resolution 300 merge into 240, 240 and 120; the unfinished last element is
    // written too.
    EXPECT_EQ(spans(firstLevel<continuous_record_t>(c)), (Spans{{0, 240}, {240, 240}, {480, 120}}));
    EXPECT_EQ(firstLevel<enum_record_t>(e).size(), 10u);
    EXPECT_EQ(firstLevel<continuous_record_t>(s).size(), 3u);
    EXPECT_EQ(log.lines.front(), "Flushing all in-memory buffers to disk");
    EXPECT_EQ(log.lines.back(), "In-memory buffer flush complete");
}

TEST_F(BufferTest, ForgetDropsTheUnwrittenRecords) {
    uint32_t id = series(kContinuous, {{100, 0}});
    buffers->buffer_insert<kContinuous>(id, sample(0, 60, 1));
    buffers->buffer_forget(id);
    EXPECT_EQ(buffers->find<kContinuous>(id), nullptr);
    // A flush after the forget shows that the record is gone, not merely out of reach.
    buffers->buffer_flush_all();
    EXPECT_TRUE(firstLevel<continuous_record_t>(id).empty());
}

// The entries are found by check ID without the map: one that left the map
// (flushed out or forgotten) is made afresh, never found where it was.
TEST_F(BufferTest, ASeriesFlushedOutOrForgottenTakesRecordsInAFreshEntry) {
    newBuffers({64, 4, 600, 8});
    uint32_t a = series(kContinuous, {{100, 0}});
    uint32_t b = series(kContinuous, {{100, 0}});
    buffers->buffer_insert<kContinuous>(a, sample(0, 60, 1));
    buffers->buffer_insert<kContinuous>(b, sample(0, 60, 2));
    buffers->buffer_flush_all();
    EXPECT_EQ(buffers->find<kContinuous>(a), nullptr);
    EXPECT_EQ(buffers->find<kContinuous>(b), nullptr);

    // From here each series takes the other's path: a gets a new record and is then forgotten,
    // while b is forgotten with no entry left and then filled.
    buffers->buffer_insert<kContinuous>(a, sample(60, 60, 3));
    buffers->buffer_forget(b);
    buffers->buffer_insert<kContinuous>(b, sample(60, 60, 4));
    buffers->buffer_forget(a);
    EXPECT_EQ(buffers->find<kContinuous>(a), nullptr);
    ASSERT_NE(buffers->find<kContinuous>(b), nullptr);
    EXPECT_EQ(spans(ringOf<kContinuous>(b)), (Spans{{60, 60}}));
    EXPECT_EQ(buffers->entryCount<kContinuous>(), 1u);
    buffers->buffer_flush_all();
    // The record at 60 was dropped with a's second entry; what the first flush wrote to the file
    // is untouched.
    EXPECT_EQ(spans(firstLevel<continuous_record_t>(a)), (Spans{{0, 60}}));
    EXPECT_EQ(spans(firstLevel<continuous_record_t>(b)), (Spans{{0, 60}, {60, 60}}));
}

// The resolution is the first level's when the entry was made.
TEST_F(BufferTest, ResolutionIsFixedWhenTheEntryIsMade) {
    uint32_t id = series(kContinuous, {{100, 300}});
    buffers->buffer_insert<kContinuous>(id, sample(0, 60, 1));
    // Changes the stored resolution to 0 behind the buffers' back while the entry exists. Were it
    // read again at the next insert, the second record would be pushed separately; the merged {0,
    // 120} shows that 300 still applies.
    uint32_t first = store->checks().entry(id).firstLblock;
    LBlockEntry e = store->lblocks().entry(first);
    e.resolution = 0;
    store->lblocks().setEntry(first, e);
    buffers->buffer_insert<kContinuous>(id, sample(60, 60, 1));
    EXPECT_EQ(spans(ringOf<kContinuous>(id)), (Spans{{0, 120}}));
}

}  // namespace
}  // namespace tsdbtest
