// Recovery of a series: the patch of its content, its digest, and the merge
// of patches into a fresh level list.
#include "server/tsdb/store/recovery.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crc32.h"
#include "server/tsdb/store/format.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// A patch of datatype T holding the records.
template <class R>
std::string patchOf(uint32_t datatype, const std::vector<R>& records) {
    std::string p(4, '\0');
    format::put32(reinterpret_cast<uint8_t*>(p.data()), datatype);
    for (const R& r : records) {
        std::vector<uint8_t> b = encode_record(r);
        p.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
    return p;
}

// The bytes of a continuous record as given, valid or not.
std::string rawContinuous(uint32_t timestart, uint32_t duration) {
    std::string b(kContinuousSize, '\0');
    format::put32(reinterpret_cast<uint8_t*>(b.data()), timestart);
    format::put32(reinterpret_cast<uint8_t*>(b.data()) + 4, duration);
    return b;
}

std::vector<uint8_t> digest(security::Hash& h) {
    std::vector<uint8_t> out(h.digestSize());
    h.final(out.data());
    return out;
}

incident_record_t incident(uint32_t timestart, uint32_t severity, std::string text) {
    return {timestart, 0, severity, std::move(text)};
}

class RecoveryTest : public LevelTest {
  protected:
    // Two levels; buffered records stay in the ring until flushed.
    uint32_t continuousSeries() { return series(kContinuous, {{36, 60}, {36, 600}}); }

    template <uint32_t T>
    std::string extract(uint32_t id) {
        std::string p;
        recovery_extract_ts<T>(*store, *buffers, id, p);
        return p;
    }
    template <uint32_t T>
    std::vector<uint8_t> checksum(uint32_t id) {
        security::Crc2x32 h;
        recovery_checksum_ts<T>(*store, *buffers, id, h);
        return digest(h);
    }
    // Every record of the series, coarsest level first.
    template <class R>
    std::vector<R> content(uint32_t id) {
        std::vector<R> out;
        std::vector<uint32_t> ls = levelsOf(id);
        for (auto l = ls.rbegin(); l != ls.rend(); ++l)
            for (const R& r : records<R>(*l)) out.push_back(r);
        return out;
    }
    // {dblocks, resolution} of every level.
    std::vector<std::pair<uint32_t, uint32_t>> shape(uint32_t id) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t l : levelsOf(id)) {
            LBlockEntry e = store->lblocks().entry(l);
            out.push_back({e.dblockCount, e.resolution});
        }
        return out;
    }
};

TEST_F(RecoveryTest, AnEmptySeriesIsItsDatatypeWordAlone) {
    const uint32_t c = continuousSeries();
    const uint32_t e = series(kEnum, {{36, 60}});
    EXPECT_EQ(extract<kContinuous>(c), std::string("\0\0\0\1", 4));
    EXPECT_EQ(extract<kEnum>(e), std::string("\0\0\0\2", 4));
    EXPECT_EQ(checksum<kContinuous>(c),
              (std::vector<uint8_t>{0x41, 0xd9, 0x12, 0xff, 0x36, 0xde, 0x22, 0x69}));
    EXPECT_EQ(checksum<kEnum>(e),
              (std::vector<uint8_t>{0x41, 0xd9, 0x12, 0xff, 0xaf, 0xd7, 0x73, 0xd3}));
}

// Coarsest level first, each from head to tail, then what was buffered
// (written into the first level before the walk).
TEST_F(RecoveryTest, ThePatchHoldsEveryLevelAndTheBufferAndItsDigestMatches) {
    const uint32_t id = continuousSeries();
    std::vector<uint32_t> ls = levelsOf(id);
    append(ls[1], sample(100, 600, 1));
    append(ls[1], sample(700, 600, 2));
    append(ls[0], sample(1300, 60, 3));
    buffers->buffer_insert<kContinuous>(id, sample(1360, 60, 4));
    const std::string p = extract<kContinuous>(id);
    EXPECT_EQ(p, patchOf(kContinuous, std::vector<continuous_record_t>{
                                          sample(100, 600, 1), sample(700, 600, 2),
                                          sample(1300, 60, 3), sample(1360, 60, 4)}));
    security::Crc2x32 h;
    h.update(p.size(), p.data());
    EXPECT_EQ(checksum<kContinuous>(id), digest(h));
}

TEST_F(RecoveryTest, ADatatypeOtherThanTheMembersIsRefused) {
    const uint32_t id = continuousSeries();
    std::string p;
    EXPECT_EQ(textOf<error_dbtype>([&] { recovery_extract_ts<kEnum>(*store, *buffers, id, p); }),
              "Type mismatch - trying to extract type 2 in a type 1 level");
    EXPECT_EQ(textOf<error_internal>([&] {
                  security::Crc2x32 h;
                  recovery_checksum_ts<kContinuous>(*store, *buffers, 77, h);
              }),
              "Referenced unallocated check_id (77)");
}

struct MergeCase {
    const char* label;
    std::vector<std::vector<continuous_record_t>> patches;
    Spans out;
};

class Merge : public RecoveryTest, public testing::WithParamInterface<MergeCase> {};

TEST_P(Merge, KeepsOneRecordPerSpan) {
    const MergeCase& c = GetParam();
    const uint32_t id = continuousSeries();
    std::vector<std::string> patches;
    for (const auto& p : c.patches) patches.push_back(patchOf(kContinuous, p));
    recovery_merge_ts<kContinuous>(*store, *buffers, patches, id);
    EXPECT_EQ(spans(content<continuous_record_t>(id)), c.out);
}

const std::vector<continuous_record_t> kABC = {sample(100, 60, 1), sample(160, 60, 2),
                                               sample(220, 60, 3)};

INSTANTIATE_TEST_SUITE_P(
    Recovery, Merge,
    testing::Values(
        MergeCase{
            "one_patch_whole_with_its_last_record", {kABC}, {{100, 60}, {160, 60}, {220, 60}}},
        MergeCase{"identical_patches_give_each_record_once",
                  {kABC, kABC},
                  {{100, 60}, {160, 60}, {220, 60}}},
        // Scores (1/2 + 1)/4 = 0.375 and (2/2 + 1)/4 = 0.5: the second wins
        // whole, and nothing of the first's span stays.
        MergeCase{"the_higher_score_wins_an_overlap",
                  {{sample(100, 100, 4, 1, 1)}, {sample(150, 100, 4, 2, 0)}},
                  {{150, 100}}},
        MergeCase{"a_lower_average_scores_higher",
                  {{sample(100, 100, 8, 1, 0)}, {sample(150, 100, 2, 1, 0)}},
                  {{150, 100}}},
        MergeCase{"an_equal_score_keeps_the_earlier_patch",
                  {{sample(100, 100, 4)}, {sample(150, 100, 4)}},
                  {{100, 100}}},
        MergeCase{
            "apart_records_interleave_and_touching_ones_both_stay",
            {{sample(100, 60, 1), sample(300, 60, 1)}, {sample(160, 60, 1), sample(500, 60, 1)}},
            {{100, 60}, {160, 60}, {300, 60}, {500, 60}}},
        MergeCase{"a_record_at_time_zero_never_survives",
                  {{sample(0, 60, 1), sample(60, 60, 1)}},
                  {{60, 60}}},
        MergeCase{"no_patch_leaves_empty_levels", {}, {}},
        MergeCase{
            "an_empty_patch_contributes_nothing", {{}, kABC}, {{100, 60}, {160, 60}, {220, 60}}}),
    [](const testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.label); });

// What the series held, stored or buffered, is replaced; the levels keep
// their sizes at new lblocks, and the old ones are free after the commit.
TEST_F(RecoveryTest, MergeReplacesTheContentInLevelsOfTheSameShape) {
    const uint32_t id = continuousSeries();
    const auto before = shape(id);
    const std::vector<uint32_t> old = levelsOf(id);
    append(old[0], sample(5000, 60, 9));
    buffers->buffer_insert<kContinuous>(id, sample(5060, 60, 9));
    recovery_merge_ts<kContinuous>(*store, *buffers, {patchOf(kContinuous, kABC)}, id);
    EXPECT_EQ(shape(id), before);
    for (uint32_t l : levelsOf(id))
        for (uint32_t o : old) EXPECT_NE(l, o);
    for (uint32_t o : old) EXPECT_EQ(store->lblocks().entry(o), LBlockEntry{});
    EXPECT_EQ(spans(content<continuous_record_t>(id)), (Spans{{100, 60}, {160, 60}, {220, 60}}));
    // The new list is in the committed state: it survives a reopen.
    buffers.reset();
    store.reset();
    store = sim.open();
    newBuffers(settings);
    EXPECT_EQ(spans(content<continuous_record_t>(id)), (Spans{{100, 60}, {160, 60}, {220, 60}}));
}

TEST_F(RecoveryTest, ThePatchOfASeriesMergedBackGivesTheSamePatch) {
    const uint32_t id = continuousSeries();
    std::vector<uint32_t> ls = levelsOf(id);
    append(ls[1], sample(100, 600, 1));
    append(ls[0], sample(700, 60, 2));
    append(ls[0], sample(760, 60, 3));
    const std::string p = extract<kContinuous>(id);
    recovery_merge_ts<kContinuous>(*store, *buffers, {p}, id);
    EXPECT_EQ(extract<kContinuous>(id), p);
}

TEST_F(RecoveryTest, ARefusedPatchChangesNothing) {
    struct Case {
        std::string patch;
        std::string text;
    };
    const uint32_t id = continuousSeries();
    append(levelsOf(id)[0], sample(100, 60, 1));
    const std::vector<uint32_t> before = levelsOf(id);
    const Case cases[] = {
        {std::string("\0\0\0", 3), "Invalid patch (too short)"},
        {patchOf(kEnum, std::vector<enum_record_t>{}), "Patch of wrong type"},
    };
    for (const Case& c : cases) {
        // A good patch first: every patch is checked before any change.
        std::vector<std::string> patches = {patchOf(kContinuous, kABC), c.patch};
        EXPECT_EQ(textOf<errors::db_anomaly>(
                      [&] { recovery_merge_ts<kContinuous>(*store, *buffers, patches, id); }),
                  c.text);
        EXPECT_EQ(levelsOf(id), before);
        EXPECT_EQ(spans(content<continuous_record_t>(id)), (Spans{{100, 60}}));
    }
}

// A record cut short by the end of its patch is not read: the patch ends
// there, also inside an incident's text.
TEST_F(RecoveryTest, ARecordCutShortEndsItsPatch) {
    const uint32_t c = continuousSeries();
    std::string p = patchOf(kContinuous, kABC);
    p.resize(p.size() - 1);
    recovery_merge_ts<kContinuous>(*store, *buffers, {p}, c);
    EXPECT_EQ(spans(content<continuous_record_t>(c)), (Spans{{100, 60}, {160, 60}}));

    const uint32_t i = series(kIncident, {{4096, 0}});
    std::string q = patchOf(kIncident, std::vector<incident_record_t>{incident(100, 1, "first"),
                                                                      incident(200, 2, "second")});
    q.resize(q.size() - 4);
    recovery_merge_ts<kIncident>(*store, *buffers, {q}, i);
    std::vector<incident_record_t> got = content<incident_record_t>(i);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "first");
}

// An invalid record is skipped with a line under the repair bit; the
// records after it in the same patch still take part.
TEST_F(RecoveryTest, AnInvalidRecordIsSkippedAndLogged) {
    reopen(kTraceRepair);
    const uint32_t id = continuousSeries();
    using List = std::vector<continuous_record_t>;
    const std::string p = patchOf(kContinuous, List{sample(100, 60, 1)}) +
                          rawContinuous(160, kEmptyDuration) + rawContinuous(0xFFFFFF00u, 0x200) +
                          patchOf(kContinuous, List{sample(220, 60, 1)}).substr(4);
    recovery_merge_ts<kContinuous>(*store, *buffers, {p}, id);
    EXPECT_EQ(spans(content<continuous_record_t>(id)), (Spans{{100, 60}, {220, 60}}));
    EXPECT_EQ(log.count("Encountered invalid record"), 2u);
    EXPECT_TRUE(log.has("Encountered invalid record in TSDB check id " + std::to_string(id) +
                        " during recovery - ignoring..."));
}

// Incidents have no score: of two at one time the later patch's survives
// (with duration 0 it ends at the other's start); two at one time in one
// patch both survive; every merged incident has duration 0.
TEST_F(RecoveryTest, IncidentsOfOneTime) {
    const uint32_t id = series(kIncident, {{4096, 0}});
    incident_record_t stretched = incident(300, 5, "long");
    stretched.duration = 50;
    const std::vector<std::string> patches = {
        patchOf(kIncident, std::vector<incident_record_t>{incident(100, 1, "p0"), stretched}),
        patchOf(kIncident,
                std::vector<incident_record_t>{incident(100, 2, "p1"), incident(200, 3, "a"),
                                               incident(200, 4, "b")})};
    recovery_merge_ts<kIncident>(*store, *buffers, patches, id);
    std::vector<std::string> texts;
    for (const incident_record_t& r : content<incident_record_t>(id)) {
        texts.push_back(r.text);
        EXPECT_EQ(r.duration, 0u);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"p1", "a", "b", "long"}));
}

}  // namespace
}  // namespace tsdbtest
