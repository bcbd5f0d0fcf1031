// Truncation of a series' old records: whole records by their timestart,
// levels oldest first, the write buffer first.
#include "server/tsdb/store/truncation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tsdb/store/extraction.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

struct TruncateCase {
    const char* label;
    int64_t time;
    std::vector<uint32_t> coarse;  // timestarts left in the last level
    std::vector<uint32_t> finer;   // and in the first
};

class Truncation : public LevelTest, public testing::WithParamInterface<TruncateCase> {
  protected:
    template <class R>
    std::vector<uint32_t> timestarts(uint32_t lblock) {
        std::vector<uint32_t> out;
        for (const R& r : records<R>(lblock)) out.push_back(r.timestart);
        return out;
    }
};

// Stored: 100, 160, 220 in the last level, 280, 340 in the first; buffered
// 400 and 460 (60 s each).
TEST_P(Truncation, RemovesWholeRecordsUpToTheTime) {
    const TruncateCase& c = GetParam();
    uint32_t id = series(kContinuous, {{36, 0}, {36, 0}});
    std::vector<uint32_t> ls = levelsOf(id);
    for (uint32_t ts : {100, 160, 220}) append(ls[1], sample(ts, 60, 1));
    for (uint32_t ts : {280, 340}) append(ls[0], sample(ts, 60, 1));
    buffers->buffer_insert<kContinuous>(id, sample(400, 60, 1));
    buffers->buffer_insert<kContinuous>(id, sample(460, 60, 1));
    const uint32_t tails[] = {tail(ls[0]), tail(ls[1])};

    truncate_old_data<kContinuous>(*store, *buffers, id, c.time);
    EXPECT_EQ(timestarts<continuous_record_t>(ls[1]), c.coarse);
    EXPECT_EQ(timestarts<continuous_record_t>(ls[0]), c.finer);
    // Only heads move.
    EXPECT_EQ(tail(ls[1]), tails[1]);
    EXPECT_EQ(tail(ls[0]), tails[0] + 2 * 28);
    EXPECT_EQ(store->committedHeads().entry(ls[1]), 0u);
    EXPECT_EQ(counters->values().external, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Truncate, Truncation,
    testing::Values(
        TruncateCase{
            "before_the_oldest_changes_nothing", 50, {100, 160, 220}, {280, 340, 400, 460}},
        TruncateCase{"a_timestart_itself_goes", 160, {220}, {280, 340, 400, 460}},
        TruncateCase{"a_record_across_the_time_goes_whole", 190, {220}, {280, 340, 400, 460}},
        TruncateCase{"an_emptied_level_passes_on", 300, {}, {340, 400, 460}},
        TruncateCase{"buffered_records_go_too", 430, {}, {460}},
        TruncateCase{"after_everything_empties_all", 100000, {}, {}}),
    [](const testing::TestParamInfo<TruncateCase>& info) { return std::string(info.param.label); });

TEST_F(LevelTest, TruncatedSeriesTakesNewRecords) {
    uint32_t id = series(kContinuous, {{36, 0}, {36, 0}});
    for (uint32_t ts = 0; ts < 600; ts += 60)
        buffers->buffer_insert<kContinuous>(id, sample(ts, 60, 1));
    truncate_old_data<kContinuous>(*store, *buffers, id, 1000);
    store->commit();
    buffers->buffer_insert<kContinuous>(id, sample(2000, 60, 1));
    buffers->buffer_flush_series(id);
    std::vector<continuous_record_t> out;
    extract_range<kContinuous>(*store, *buffers, out, id, 0, 10000);
    EXPECT_EQ(spans(out), (Spans{{2000, 60}}));
}

// Levels that are already empty get no write: the next commit has nothing
// to store.
TEST_F(LevelTest, EmptyLevelsAreNotWritten) {
    uint32_t id = series(kEnum, {{36, 0}, {36, 0}});
    store->commit();
    log.lines.clear();
    truncate_old_data<kEnum>(*store, *buffers, id, 100000);
    store->commit();
    EXPECT_TRUE(log.has("Phase shift of all chains avoided"));
}

// A last level without blocks ends the walk; the finer levels stay.
TEST_F(LevelTest, LevelWithoutBlocksEndsTruncation) {
    uint32_t id = series(kContinuous, {{36, 0}, {36, 0}});
    std::vector<uint32_t> ls = levelsOf(id);
    append(ls[0], sample(100, 60, 1));
    store->lblocks().setEntry(ls[1], LBlockEntry{});
    truncate_old_data<kContinuous>(*store, *buffers, id, 100000);
    EXPECT_EQ(records<continuous_record_t>(ls[0]).size(), 1u);
}

// The datatype is checked after the buffer was written out; the write-out
// stays done.
TEST_F(LevelTest, TruncationChecksTheDatatypeAfterTheFlush) {
    uint32_t id = series(kIncident, {{2048, 1}});
    buffers->buffer_insert<kIncident>(id, {100, 0, 1, "late"});
    EXPECT_EQ(textOf<error_dbtype>([&] { truncate_old_data<kEnum>(*store, *buffers, id, 1000); }),
              "Type mismatch - trying to truncate type 2 in a type 4 level");
    std::vector<incident_record_t> stored = records<incident_record_t>(levelsOf(id)[0]);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "late");
    EXPECT_EQ(
        textOf<error_internal>([&] { truncate_old_data<kIncident>(*store, *buffers, 999, 0); }),
        "Referenced unallocated check_id (999)");
}

}  // namespace
}  // namespace tsdbtest
