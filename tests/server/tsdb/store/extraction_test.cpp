// Extraction of a window from every level of a series and its write buffer:
// the selection by timestart, the overlap rule between levels, and its
// errors.
#include "server/tsdb/store/extraction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

class ExtractionTest : public LevelTest {
  protected:
    // A series of a coarse and a finer level; buffered records stay in the
    // ring (resolution 0, fewer than write_min).
    uint32_t twoLevels() { return series(kContinuous, {{36, 0}, {36, 0}}); }

    Spans extract(uint32_t id, int64_t start, int64_t end) {
        std::vector<continuous_record_t> out;
        extract_range<kContinuous>(*store, *buffers, out, id, start, end);
        return spans(out);
    }
};

struct OverlapCase {
    const char* label;
    std::pair<uint32_t, uint32_t> coarse;  // {timestart, end} in the last level
    std::pair<uint32_t, uint32_t> finer;   // in the first level
    Spans out;                             // {timestart, duration}
};

class Overlap : public ExtractionTest, public testing::WithParamInterface<OverlapCase> {};

TEST_P(Overlap, ShortensOneOfTheTwo) {
    const OverlapCase& c = GetParam();
    uint32_t id = twoLevels();
    std::vector<uint32_t> ls = levelsOf(id);
    append(ls[1], sample(c.coarse.first, c.coarse.second - c.coarse.first, 1));
    append(ls[0], sample(c.finer.first, c.finer.second - c.finer.first, 2));
    EXPECT_EQ(extract(id, 0, 10000), c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Extraction, Overlap,
    testing::Values(
        OverlapCase{
            "inside_and_not_longer_cuts_the_last", {100, 400}, {300, 360}, {{100, 200}, {300, 60}}},
        OverlapCase{
            "inside_and_longer_moves_past_it", {100, 400}, {300, 700}, {{100, 300}, {400, 300}}},
        OverlapCase{"before_and_ending_inside_is_dropped", {100, 400}, {50, 120}, {{100, 300}}},
        OverlapCase{"before_and_ending_at_its_end_becomes_empty",
                    {100, 400},
                    {50, 400},
                    {{100, 300}, {400, 0}}},
        OverlapCase{"same_start_empties_the_last", {100, 400}, {100, 160}, {{100, 0}, {100, 60}}},
        OverlapCase{"touching_stays", {100, 400}, {400, 460}, {{100, 300}, {400, 60}}}),
    [](const testing::TestParamInfo<OverlapCase>& info) { return std::string(info.param.label); });

struct WindowCase {
    const char* label;
    int64_t start, end;
    std::vector<uint32_t> out;  // timestarts
};

class Window : public ExtractionTest, public testing::WithParamInterface<WindowCase> {};

// Stored 100, 160, 220, 280 (60 s each) in the first level, 340 buffered.
TEST_P(Window, SelectsByTimestartAlone) {
    const WindowCase& c = GetParam();
    uint32_t id = twoLevels();
    for (uint32_t ts : {100, 160, 220, 280}) append(levelsOf(id)[0], sample(ts, 60, 1));
    buffers->buffer_insert<kContinuous>(id, sample(340, 60, 1));
    std::vector<uint32_t> got;
    for (auto [ts, duration] : extract(id, c.start, c.end)) got.push_back(ts);
    EXPECT_EQ(got, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Extraction, Window,
    testing::Values(WindowCase{"everything", 0, 10000, {100, 160, 220, 280, 340}},
                    WindowCase{"start_on_a_timestart_takes_it", 160, 10000, {160, 220, 280, 340}},
                    WindowCase{"end_on_a_timestart_leaves_it", 0, 220, {100, 160}},
                    WindowCase{
                        "a_record_across_start_is_not_taken", 130, 10000, {160, 220, 280, 340}},
                    WindowCase{"start_after_the_file_keeps_the_buffer", 300, 10000, {340}},
                    WindowCase{"end_at_zero_gives_nothing", -500, 0, {}},
                    WindowCase{"negative_start", -500, 170, {100, 160}}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.label); });

TEST_F(ExtractionTest, EmptySeriesGivesNothing) {
    uint32_t id = twoLevels();
    EXPECT_EQ(extract(id, 0, 10000), Spans{});
}

// Buffered records follow as they are, without the overlap rule.
TEST_F(ExtractionTest, BufferedRecordsAreNotShortened) {
    uint32_t id = twoLevels();
    append(levelsOf(id)[0], sample(100, 300, 1));
    buffers->buffer_insert<kContinuous>(id, sample(200, 60, 1));
    EXPECT_EQ(extract(id, 0, 10000), (Spans{{100, 300}, {200, 60}}));
}

TEST_F(ExtractionTest, CoarsestLevelComesFirst) {
    uint32_t id = series(kContinuous, {{36, 0}, {36, 0}, {36, 0}});
    std::vector<uint32_t> ls = levelsOf(id);
    append(ls[2], sample(0, 100, 1));
    append(ls[2], sample(100, 100, 1));
    append(ls[1], sample(200, 50, 1));
    append(ls[0], sample(250, 10, 1));
    EXPECT_EQ(extract(id, 100, 10000), (Spans{{100, 100}, {200, 50}, {250, 10}}));
    // Skipping goes on into finer levels while records lie before start.
    EXPECT_EQ(extract(id, 240, 10000), (Spans{{250, 10}}));
}

// A last level without blocks ends the part read from the file: the finer
// levels are not read at all.
TEST_F(ExtractionTest, LevelWithoutBlocksEndsTheFilePart) {
    uint32_t id = twoLevels();
    std::vector<uint32_t> ls = levelsOf(id);
    append(ls[0], sample(100, 60, 1));
    store->lblocks().setEntry(ls[1], LBlockEntry{});
    buffers->buffer_insert<kContinuous>(id, sample(160, 60, 1));
    EXPECT_EQ(extract(id, 0, 10000), (Spans{{160, 60}}));
}

TEST_F(ExtractionTest, EachDatatypeHasItsMember) {
    uint32_t e = series(kEnum, {{36, 0}});
    append(levelsOf(e)[0], enum_record_t{10, 5, 1, 0, 2});
    std::vector<enum_record_t> enums;
    extract_range<kEnum>(*store, *buffers, enums, e, 0, 100);
    ASSERT_EQ(enums.size(), 1u);
    EXPECT_EQ(enums[0].mask, 2u);

    uint32_t i = series(kIncident, {{2048, 1}});
    append(levelsOf(i)[0], incident_record_t{10, 0, 3, "over the limit"});
    buffers->buffer_insert<kIncident>(i, {20, 0, 1, "back"});
    std::vector<incident_record_t> incidents;
    extract_range<kIncident>(*store, *buffers, incidents, i, 0, 100);
    ASSERT_EQ(incidents.size(), 2u);
    EXPECT_EQ(incidents[0].text, "over the limit");
    EXPECT_EQ(incidents[1].text, "back");

    std::vector<continuous_record_t> out;
    EXPECT_EQ(
        textOf<error_dbtype>([&] { extract_range<kContinuous>(*store, *buffers, out, e, 0, 100); }),
        "Type mismatch - trying to extract type 1 in a type 2 level");
    EXPECT_EQ(textOf<error_internal>(
                  [&] { extract_range<kSawtooth>(*store, *buffers, out, 999, 0, 100); }),
              "Referenced unallocated check_id (999)");
}

// A tail inside a record (a damaged level) ends the walk with an error
// instead of circling the ring.
TEST_F(ExtractionTest, RecordRunningPastTheTailIsAnError) {
    uint32_t id = twoLevels();
    uint32_t first = levelsOf(id)[0];
    append(first, sample(100, 60, 1));
    append(first, sample(160, 60, 1));
    store->tails().setEntry(first, 40);
    std::vector<continuous_record_t> out;
    EXPECT_EQ(
        textOf<error_need_repair>(
            [&] { extract_range<kContinuous>(*store, *buffers, out, id, 0, 1000); }),
        "Record at offset 28 of lblock " + std::to_string(first) + " runs past the tail at 40");
    EXPECT_EQ(spans(out), (Spans{{100, 60}}));
}

}  // namespace
}  // namespace tsdbtest
