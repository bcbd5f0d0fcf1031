// Series allocation from layouts and level lists in bytes, description,
// copies, deallocation, the checks on check IDs and the newest and oldest
// reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

using Levels = std::vector<std::pair<uint32_t, uint32_t>>;

struct LayoutCase {
    const char* label;
    uint32_t datatype;
    Levels levels;                  // {records, resolution} as asked
    std::vector<uint32_t> dblocks;  // per level, first first
    Levels described;               // what the description gives back
};

class LayoutAllocation : public LevelTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P(LayoutAllocation, SizesLevelsInWholeBlocksAndDescribesThem) {
    const LayoutCase& c = GetParam();
    uint32_t id = series(c.datatype, c.levels);
    std::vector<uint32_t> ls = levelsOf(id);
    ASSERT_EQ(ls.size(), c.dblocks.size());
    for (size_t i = 0; i < ls.size(); ++i) {
        LBlockEntry e = store->lblocks().entry(ls[i]);
        EXPECT_EQ(e.dblockCount, c.dblocks[i]) << "level " << i;
        EXPECT_EQ(e.resolution, c.levels[i].second);
        EXPECT_EQ(head(ls[i]), 0u);
        EXPECT_EQ(tail(ls[i]), 0u);
    }
    // The last level is allocated first: lblock numbers fall along the list.
    for (size_t i = 1; i < ls.size(); ++i) EXPECT_LT(ls[i], ls[i - 1]);
    time_series_layout_t layout;
    fetch_ts_description(*store, id, layout);
    EXPECT_EQ(layout.data_type, c.datatype);
    Levels got;
    for (const time_series_level_t& l : layout.levels) got.push_back({l.entries, l.level_data});
    EXPECT_EQ(got, c.described);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutAllocation,
    testing::Values(LayoutCase{"continuous_2800_bytes_each",
                               1,
                               {{100, 300}, {100, 3600}},
                               {3, 3},
                               {{109, 300}, {109, 3600}}},
                    LayoutCase{"incident_in_bytes", 4, {{5000, 60}}, {5}, {{5120, 60}}},
                    LayoutCase{"seven_blocks_describe_256", 3, {{250, 60}}, {7}, {{256, 60}}},
                    LayoutCase{"enum_exactly_one_block",
                               2,
                               {{51, 1}, {52, 60}, {1, 0}},
                               {1, 2, 1},
                               {{51, 1}, {102, 60}, {51, 0}}}),
    [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.label); });

TEST_F(LevelTest, FirstLevelOfANewStoreIsLblock1) {
    EXPECT_EQ(allocate_level(*store, 2, 60, 0), 1u);
    LBlockEntry zero = store->lblocks().entry(0);
    EXPECT_NE(zero.startDblock, 0u);
    EXPECT_EQ(zero.dblockCount, 2u);
    EXPECT_EQ(allocate_level(*store, 1, 60, 0), 2u);
    EXPECT_EQ(store->lblocks().entry(0), zero);
}

TEST_F(LevelTest, LevelAllocationGrowsChainsAndStore) {
    // 300 lblocks need five LBlock pointer blocks and two of Head and Tail.
    for (int i = 0; i < 300; ++i) allocate_level(*store, 1, 60, 0);
    EXPECT_GT(store->heads().capacity(), 300u);
    EXPECT_GT(store->tails().capacity(), 300u);
    uint32_t blocks = store->backingStore().blockCount();
    uint32_t l = allocate_level(*store, blocks, 60, 0);
    EXPECT_GT(store->backingStore().blockCount(), blocks);
    EXPECT_EQ(store->lblocks().entry(l).dblockCount, blocks);
}

struct RefusalCase {
    const char* label;
    uint32_t datatype;
    Levels levels;
    uint64_t volumeFree;  // bytes
    std::string text;
};

class LayoutRefusal : public LevelTest, public testing::WithParamInterface<RefusalCase> {};

// A refused layout leaves no level, no check ID and nothing to commit but
// the released entries.
TEST_P(LayoutRefusal, AllocatesNothing) {
    const RefusalCase& c = GetParam();
    sim.volume.free = c.volumeFree;
    int32_t allocated = store->bitmap().allocatedCount();
    int64_t freeId = store->checks().firstFree();
    std::string text;
    try {
        series(c.datatype, c.levels);
    } catch (const error_generic& e) {
        text = e.message();
    }
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(store->checks().firstFree(), freeId);
    for (uint64_t i = 1; i < store->lblocks().capacity(); ++i)
        EXPECT_EQ(store->lblocks().entry(i), LBlockEntry{}) << "lblock " << i;
    // Released blocks stay in use until the LBlock kind is committed.
    store->commit();
    int32_t zeroEntry = int32_t(store->lblocks().entry(0).dblockCount);
    EXPECT_EQ(store->bitmap().allocatedCount(), allocated + zeroEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutRefusal,
    testing::Values(
        RefusalCase{"no_levels", 1, {}, 1u << 30, "allocate_described_ts() invoked with no levels"},
        RefusalCase{"unknown_datatype", 5, {{10, 60}}, 1u << 30, "Datatype out of range"},
        RefusalCase{
            "zero_records", 1, {{0, 60}}, 1u << 30, "Unable to allocate 0 blocks in db file"},
        // 28 x 153391689 bytes round up to 4194304 blocks of 1024: 4 GiB.
        RefusalCase{"ring_of_4_GiB",
                    1,
                    {{100, 60}, {153391689, 3600}},
                    uint64_t(1) << 40,
                    "Level of 4194304 blocks of 1024 bytes reaches the 4 GiB ring limit"},
        // The file's free blocks and the volume's cannot hold the series:
        // refused before any level is built.
        RefusalCase{"out_of_space",
                    1,
                    {{100000, 60}, {10, 3600}},
                    0,
                    "Unable to allocate 2736 blocks in db file"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.label); });

// The file's free blocks and the volume's together would hold the series,
// but not its large level as one run: the last level is built, then the
// first finds no room, and the file does not grow for a run that still
// would not fit. Nothing of the series is left.
TEST_F(LevelTest, ASeriesWithoutARunForALevelIsUndoneAndTheFileNotGrown) {
    sim.volume.free = uint64_t(1) << 30;
    // A hole of 400 blocks inside the file, every other block in use; the
    // series' levels take 547 blocks (20000 records of 28 bytes) and 1.
    const uint32_t hole = allocate_level(*store, 400, 60, 0);
    while (store->bitmap().allocate(1) != 0) {
    }
    store->releaseLblock(hole);
    store->commit();
    ASSERT_EQ(store->freeRunAtEnd(0xFFFFFFFFu), 0u);
    // The hole is 10 blocks short of the series' room, which the volume
    // has: 158 blocks, not enough for the large level's run.
    sim.volume.free = uint64_t(548 - 400 + 10) * 1024;
    const uint32_t blocks = store->backingStore().blockCount();
    const int32_t allocated = store->bitmap().allocatedCount();
    const int64_t freeId = store->checks().firstFree();
    std::string text;
    try {
        series(1, {{20000, 60}, {10, 3600}});
    } catch (const error_generic& e) {
        text = e.message();
    }
    EXPECT_EQ(text, "Unable to allocate 547 blocks in db file");
    EXPECT_EQ(store->backingStore().blockCount(), blocks);
    EXPECT_EQ(store->checks().firstFree(), freeId);
    store->commit();
    EXPECT_EQ(store->bitmap().allocatedCount(), allocated);
}

TEST_F(LevelTest, LargestRingBelow4GiBIsAccepted) {
    // 4194303 blocks: the check passes; the volume then refuses the space.
    time_series_layout_t layout;
    layout.data_type = 4;
    layout.levels.push_back({4194303u * kB, 60});
    sim.volume.free = 0;
    EXPECT_EQ(textOf<error_dbnospace>([&] { allocate_described_ts(*store, layout); }),
              "Unable to allocate 4194303 blocks in db file");
}

TEST_F(LevelTest, BlevelListIsSizedInBytes) {
    uint32_t id = allocate_blevel_list<kEnum>(*store, *buffers, {{1, 0}, {60, 2049}});
    EXPECT_EQ(store->checks().entry(id).datatype, uint32_t(kEnum));
    std::vector<uint32_t> ls = levelsOf(id);
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_EQ(store->lblocks().entry(ls[0]).dblockCount, 1u);
    EXPECT_EQ(store->lblocks().entry(ls[0]).resolution, 1u);
    EXPECT_EQ(store->lblocks().entry(ls[1]).dblockCount, 3u);

    EXPECT_EQ(
        textOf<error_internal>([&] { allocate_blevel_list<kIncident>(*store, *buffers, {}); }),
        "Empty blevel-list allocated");
    EXPECT_EQ(textOf<error_range>([&] {
                  allocate_blevel_list<kIncident>(*store, *buffers, {{1, 0xFFFFFFFFu}});
              }),
              "Level of 4194304 blocks of 1024 bytes reaches the 4 GiB ring limit");
}

// A check ID released behind the buffers' back keeps its buffered records;
// the series that gets the ID next must not inherit them.
TEST_F(LevelTest, BlevelListRefusesAnIdWithBufferedRecords) {
    uint32_t id = series(kContinuous, {{10, 0}});
    uint32_t first = store->checks().entry(id).firstLblock;
    buffers->buffer_insert<kContinuous>(id, sample(100, 60, 1));
    store->releaseCheckId(id);
    EXPECT_EQ(textOf<error_internal>([&] {
                  allocate_blevel_list<kContinuous>(*store, *buffers, {{1, 100}});
              }),
              "Non-empty write buffer when empty write buffer expected");
    // The refused series was given the same ID.
    EXPECT_EQ(store->checks().entry(id).datatype, uint32_t(kContinuous));
    EXPECT_NE(store->checks().entry(id).firstLblock, first);
}

TEST_F(LevelTest, CopyHasTheSameShapeAndNoRecords) {
    uint32_t id = series(1, {{100, 300}, {40, 3600}, {1000, 86400}});
    uint32_t first = store->checks().entry(id).firstLblock;
    ASSERT_TRUE(insert_record<kContinuous>(*store, id, sample(0, 300, 1)));
    uint32_t copy = copy_level_list(*store, first);
    std::vector<LBlockEntry> a, b;
    for_each_level(*store, first, [&](uint32_t, const LBlockEntry& e) { a.push_back(e); });
    for_each_level(*store, copy, [&](uint32_t l, const LBlockEntry& e) {
        b.push_back(e);
        EXPECT_EQ(head(l), 0u);
        EXPECT_EQ(tail(l), 0u);
    });
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].dblockCount, b[i].dblockCount);
        EXPECT_EQ(a[i].resolution, b[i].resolution);
        EXPECT_NE(a[i].startDblock, b[i].startDblock);
    }
}

TEST_F(LevelTest, DeallocationReleasesLevelsAndForgetsTheBuffer) {
    uint32_t id = series(1, {{100, 300}, {100, 3600}});
    std::vector<uint32_t> ls = levelsOf(id);
    store->commit();
    buffers->buffer_insert<kContinuous>(id, sample(100, 60, 1));
    deallocate_ts(*store, *buffers, id);
    EXPECT_EQ(store->checks().entry(id), CheckEntry{});
    for (uint32_t l : ls) EXPECT_EQ(store->lblocks().entry(l), LBlockEntry{});
    EXPECT_EQ(store->pendingReleases(), 2u);
    EXPECT_EQ(buffers->find<kContinuous>(id), nullptr);
    EXPECT_FALSE(check_id_allocated(*store, id));
    // A free ID is cleared again; the capacity is out of range.
    deallocate_ts(*store, *buffers, id);
    uint64_t capacity = store->checks().capacity();
    EXPECT_EQ(textOf<error_range>([&] { deallocate_ts(*store, *buffers, uint32_t(capacity)); }),
              "Given check id for deallocation is out of range");
}

TEST_F(LevelTest, AllocatedMeansADatatypeAndALevelWithBlocks) {
    uint32_t id = series(1, {{10, 60}});
    uint32_t first = store->checks().entry(id).firstLblock;
    EXPECT_TRUE(check_id_allocated(*store, id));
    EXPECT_FALSE(check_id_allocated(*store, id + 1));
    EXPECT_FALSE(check_id_allocated(*store, uint32_t(store->checks().capacity())));
    store->checks().setEntry(id + 1, {1, 300});  // beyond the LBlock chain
    EXPECT_FALSE(check_id_allocated(*store, id + 1));
    store->lblocks().setEntry(first, {0, 1, 0, 60});
    EXPECT_FALSE(check_id_allocated(*store, id));
    EXPECT_EQ(textOf<error_internal>([&] { require_allocated(*store, id); }),
              "Referenced unallocated check_id (" + std::to_string(id) + ")");
    time_series_layout_t layout;
    EXPECT_EQ(textOf<error_internal>([&] { fetch_ts_description(*store, id, layout); }),
              "Referenced unallocated check_id (" + std::to_string(id) + ")");
}

TEST_F(LevelTest, DatatypeChecksAndNewestRecord) {
    uint32_t id = series(2, {{10, 60}});
    EXPECT_NO_THROW(require_datatype<kEnum>(*store, id));
    EXPECT_EQ(
        textOf<error_dbtype>([&] { require_datatype<kSawtooth>(*store, id); }),
        "Type mismatch - given check id (" + std::to_string(id) + ") has type 2 but we expected 3");
    continuous_record_t c;
    EXPECT_EQ(
        textOf<error_dbtype>([&] { fetch_newest_record<kContinuous>(*store, *buffers, c, id); }),
        "Type mismatch - trying to extract type 1 in a type 2 level");
    EXPECT_EQ(counters->values(), BufferCounts{});
    enum_record_t e;
    EXPECT_EQ(textOf<error_empty>([&] { fetch_newest_record<kEnum>(*store, *buffers, e, id); }),
              "No records in given series, cannot extract newest");
    enum_record_t arrived{120, 60, 1, 0, 8};
    buffers->buffer_insert<kEnum>(id, arrived);
    fetch_newest_record<kEnum>(*store, *buffers, e, id);
    EXPECT_EQ(record_text(e), record_text(arrived));
    EXPECT_EQ(counters->values(), (BufferCounts{.hits = 1, .misses = 1, .ins = 1}));
}

struct OldestCase {
    const char* label;
    std::vector<std::vector<uint32_t>> timestarts;  // per level, oldest first
    uint32_t oldest;
};

class OldestTime : public LevelTest, public testing::WithParamInterface<OldestCase> {};

// The walk goes down while the next level holds records.
TEST_P(OldestTime, IsTheHeadOfTheLastLevelOfTheFirstRun) {
    const OldestCase& c = GetParam();
    uint32_t id = series(1, {{36, 60}, {36, 600}, {36, 3600}});
    std::vector<uint32_t> ls = levelsOf(id);
    for (size_t i = 0; i < ls.size(); ++i) {
        // One record ahead of the head, so that the head is not at 0.
        std::vector<uint8_t> skip = encode_record(sample(1, 1, 1));
        ASSERT_TRUE(store->writeToLblock(ls[i], skip.data(), 28));
        store->heads().setEntry(ls[i], 28);
        for (uint32_t t : c.timestarts[i]) {
            std::vector<uint8_t> b = encode_record(sample(t, 60, 1));
            ASSERT_TRUE(store->writeToLblock(ls[i], b.data(), 28));
        }
        if (c.timestarts[i].empty()) store->heads().setEntry(ls[i], tail(ls[i]));
    }
    EXPECT_EQ(read_oldest_time(*store, id), c.oldest);
    EXPECT_EQ(log.has("Will read time from check id " + std::to_string(id)), c.oldest != 0);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, OldestTime,
    testing::Values(OldestCase{"all_empty", {{}, {}, {}}, 0},
                    OldestCase{"first_only", {{500, 560}, {}, {}}, 500},
                    OldestCase{"second_empty_stops_the_walk", {{500}, {}, {100}}, 500},
                    OldestCase{"all_three", {{500}, {300}, {100, 200}}, 100},
                    OldestCase{"first_empty_second_not", {{}, {300}, {}}, 300}),
    [](const testing::TestParamInfo<OldestCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tsdbtest
