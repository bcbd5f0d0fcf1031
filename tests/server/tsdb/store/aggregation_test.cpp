// Aggregation of a level's oldest records into the next level, the insert
// of a record into a series and the draining of a first level.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "server/tsdb/store/format.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

class AggregationTest : public LevelTest {
  protected:
    // Appends the bytes to the lblock as they are, without aggregation.
    void put(uint32_t l, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(store->writeToLblock(l, bytes.data(), uint32_t(bytes.size())));
    }
    template <class R>
    void putAll(uint32_t l, const std::vector<R>& rs) {
        for (const R& r : rs) put(l, encode_record(r));
    }
    // A stored continuous record as its seven words, valid or not.
    static std::vector<uint8_t> raw(uint32_t ts, uint32_t dur, uint32_t ngood, uint32_t nbad,
                                    float min, float max, float avg) {
        std::vector<uint8_t> b(28);
        uint32_t w[] = {ts,
                        dur,
                        ngood,
                        nbad,
                        std::bit_cast<uint32_t>(min),
                        std::bit_cast<uint32_t>(max),
                        std::bit_cast<uint32_t>(avg)};
        for (int i = 0; i < 7; ++i) format::put32(b.data() + 4 * i, w[i]);
        return b;
    }
    template <class R>
    std::vector<std::string> texts(uint32_t l) {
        std::vector<std::string> out;
        for (const R& r : records<R>(l)) out.push_back(record_text(r));
        return out;
    }
};

// Back-to-back continuous records of one duration and rising values.
std::vector<continuous_record_t> run(uint32_t count, uint32_t duration, uint32_t from = 0) {
    std::vector<continuous_record_t> out;
    for (uint32_t i = 0; i < count; ++i)
        out.push_back(sample(from + i * duration, duration, float(i + 1)));
    return out;
}

// The records [from, to) of a run merged in order.
continuous_record_t merged(const std::vector<continuous_record_t>& rs, size_t from, size_t to) {
    continuous_record_t acc;
    for (size_t i = from; i < to; ++i) merge_record(acc, rs[i]);
    return acc;
}

struct PassCase {
    const char* label;
    uint32_t datatype;  // 1 or 3
    uint32_t goal;      // the next level's resolution
    std::vector<continuous_record_t> input;
    // The input records each coarse record of the pass is made of.
    std::vector<std::pair<size_t, size_t>> groups;
};

class ContinuousPass : public AggregationTest, public testing::WithParamInterface<PassCase> {};

// One pass over a full one-block level (36 records, 15 bytes free).
TEST_P(ContinuousPass, BuildsCoarseRecordsBelowTheGoal) {
    const PassCase& c = GetParam();
    uint32_t id = series(c.datatype, {{36, 60}, {360, c.goal}});
    auto l = levelsOf(id);
    putAll(l[0], c.input);
    bool ok = with_datatype(
        c.datatype, [&](auto t) { return aggregate_level<decltype(t)::value>(*store, l[0]); });
    EXPECT_TRUE(ok);
    std::vector<std::string> want;
    for (auto [from, to] : c.groups) want.push_back(record_text(merged(c.input, from, to)));
    EXPECT_EQ(texts<continuous_record_t>(l[1]), want);
    EXPECT_EQ(head(l[0]), c.groups.back().second * 28 % 1024);
    EXPECT_TRUE(log.has("Wrote " + std::to_string(c.groups.size()) + " target records to lblock " +
                        std::to_string(l[0]) + " in aggregation"));
}

std::vector<continuous_record_t> withDrop() {
    std::vector<continuous_record_t> out = run(36, 60);
    out[3] = sample(180, 60, 0);  // 1, 2, 3, then 0
    return out;
}

std::vector<continuous_record_t> longFirst() {
    std::vector<continuous_record_t> out = run(36, 60, 4000);
    out[0] = sample(0, 4000, 1);
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Passes, ContinuousPass,
    testing::Values(
        // 11 x 300 s make 3300 s; the 12th would reach 3600. Then 323 bytes
        // are free, more than 5 % of 1024: the pass ends.
        PassCase{"eleven_of_300_s_per_3600_s", 1, 3600, run(36, 300), {{0, 11}}},
        // Then 43 bytes are free: the next coarse record takes the rest.
        PassCase{"a_record_reaching_the_goal_alone", 1, 3600, longFirst(), {{0, 1}, {1, 36}}},
        // Goal 0: one record each; 15, 43, 71 bytes free: the pass goes on
        // while fewer than 51 are.
        PassCase{"goal_0_one_each_until_51_free", 1, 0, run(36, 60), {{0, 1}, {1, 2}}},
        // Values 1, 2, 3 then 0: the coarse record closes before the drop.
        PassCase{"sawtooth_closes_at_a_drop", 3, 3600, withDrop(), {{0, 3}}},
        PassCase{"continuous_goes_past_a_drop", 1, 600, withDrop(), {{0, 9}}}),
    [](const testing::TestParamInfo<PassCase>& info) { return std::string(info.param.label); });

TEST_F(AggregationTest, CoarseRecordOfElevenSummarisesThem) {
    EXPECT_EQ(record_text(merged(run(11, 300), 0, 11)),
              record_text(continuous_record_t{0, 3300, 11, 0, 1, 11, 6}));
    EXPECT_EQ(record_text(merged(withDrop(), 0, 3)),
              record_text(continuous_record_t{0, 180, 3, 0, 1, 3, 2}));
}

TEST_F(AggregationTest, LastLevelDiscards) {
    uint32_t id = series(1, {{36, 60}});
    uint32_t l = levelsOf(id)[0];
    putAll(l, run(36, 60));
    EXPECT_TRUE(aggregate_level<kContinuous>(*store, l));
    EXPECT_EQ(head(l), 56u);
    EXPECT_EQ(records<continuous_record_t>(l).size(), 34u);
}

// Decoding repairs a stored record with NaN values: its measurements count
// as bad and the values come from the others.
TEST_F(AggregationTest, RepairedRecordAddsOnlyBadCounts) {
    uint32_t id = series(1, {{36, 60}, {360, 3600}});
    auto l = levelsOf(id);
    putAll(l[0], run(2, 60));
    put(l[0], raw(120, 60, 2, 0, 1, 3, std::nanf("")));
    putAll(l[0], run(2, 60, 180));
    EXPECT_TRUE(aggregate_level<kContinuous>(*store, l[0]));
    EXPECT_EQ(texts<continuous_record_t>(l[1]),
              std::vector<std::string>{record_text(continuous_record_t{0, 300, 4, 2, 1, 2, 1.5f})});
}

// A record whose combination is invalid (here the first record, whose end
// wraps) is consumed without entering the coarse record.
TEST_F(AggregationTest, InvalidCombinationIsSkippedWithATraceLine) {
    uint32_t id = series(1, {{36, 60}, {360, 3600}});
    auto l = levelsOf(id);
    put(l[0], raw(0xFFFFFF00u, 0x200, 1, 0, 1, 1, 1));
    putAll(l[0], run(2, 60));
    putAll(l[0], run(2, 60, 120));
    EXPECT_TRUE(aggregate_level<kContinuous>(*store, l[0]));
    EXPECT_EQ(texts<continuous_record_t>(l[1]),
              std::vector<std::string>{record_text(continuous_record_t{0, 240, 4, 0, 1, 2, 1.5f})});
    EXPECT_TRUE(log.has("Aggregation caused invalid record - ignoring last record. lblock=" +
                        std::to_string(l[0]) + " time_goal=3600"));
    EXPECT_EQ(head(l[0]), tail(l[0]));
}

TEST_F(AggregationTest, NothingButInvalidRecordsAppendsNothing) {
    uint32_t id = series(1, {{36, 60}, {360, 3600}});
    auto l = levelsOf(id);
    put(l[0], raw(0xFFFFFF00u, 0x200, 1, 0, 1, 1, 1));
    put(l[0], raw(0xFFFFFE00u, 0x300, 1, 0, 1, 1, 1));
    EXPECT_TRUE(aggregate_level<kContinuous>(*store, l[0]));
    EXPECT_TRUE(log.has("Aggregation found nothing but invalid records, skipping"));
    EXPECT_EQ(head(l[0]), 56u);
    EXPECT_EQ(tail(l[1]), 0u);
}

// A tail inside a record (a damaged level) ends the pass with an error
// instead of circling the ring; the level's head stays where it was. At 41
// no record boundary ever meets the tail.
TEST_F(AggregationTest, RecordRunningPastTheTailIsAnError) {
    for (uint32_t damagedTail : {40u, 41u}) {
        SCOPED_TRACE(damagedTail);
        reopen();
        uint32_t id = series(1, {{36, 60}, {360, 3600}});
        auto l = levelsOf(id);
        putAll(l[0], run(3, 60));
        store->tails().setEntry(l[0], damagedTail);
        EXPECT_EQ(textOf<error_need_repair>([&] { aggregate_level<kContinuous>(*store, l[0]); }),
                  "Record at offset 28 of lblock " + std::to_string(l[0]) +
                      " runs past the tail at " + std::to_string(damagedTail));
        EXPECT_EQ(head(l[0]), 0u);
        EXPECT_EQ(tail(l[1]), 0u);
    }
}

TEST_F(AggregationTest, EnumMasksAreOred) {
    uint32_t id = series(2, {{51, 60}, {100, 3600}});
    auto l = levelsOf(id);
    putAll(l[0],
           std::vector<enum_record_t>{{0, 60, 1, 0, 1}, {60, 60, 1, 1, 2}, {120, 60, 0, 1, 4}});
    EXPECT_TRUE(aggregate_level<kEnum>(*store, l[0]));
    std::vector<enum_record_t> coarse = records<enum_record_t>(l[1]);
    ASSERT_EQ(coarse.size(), 1u);
    EXPECT_EQ(record_text(coarse[0]), record_text(enum_record_t{0, 180, 2, 2, 7}));
}

struct IncidentCase {
    const char* label;
    uint32_t goal;
    std::vector<incident_record_t> input;
    std::vector<incident_record_t> coarse;
    bool drained;  // every record left the first level
};

class IncidentPass : public AggregationTest, public testing::WithParamInterface<IncidentCase> {};

// The coarse incident is the oldest valid one; later ones up to the tail
// are dropped.
TEST_P(IncidentPass, KeepsTheOldestValidIncident) {
    const IncidentCase& c = GetParam();
    uint32_t id = series(4, {{1024, 60}, {4096, c.goal}});
    auto l = levelsOf(id);
    for (const incident_record_t& r : c.input) {
        if (record_valid(r)) {
            put(l[0], encode_record(r));
        } else {  // stored as damaged bytes
            incident_record_t v = r;
            v.duration = 0;
            std::vector<uint8_t> b = encode_record(v);
            format::put32(b.data() + 4, r.duration);
            put(l[0], b);
        }
    }
    EXPECT_TRUE(aggregate_level<kIncident>(*store, l[0]));
    std::vector<std::string> want;
    for (const incident_record_t& r : c.coarse) want.push_back(record_text(r));
    EXPECT_EQ(texts<incident_record_t>(l[1]), want);
    EXPECT_EQ(head(l[0]) == tail(l[0]), c.drained);
}

INSTANTIATE_TEST_SUITE_P(
    Incidents, IncidentPass,
    testing::Values(IncidentCase{"later_ones_dropped",
                                 3600,
                                 {{10, 0, 1, "first"}, {20, 0, 2, "second"}, {30, 0, 3, "third"}},
                                 {{10, 0, 1, "first"}},
                                 true},
                    IncidentCase{
                        "invalid_first_skipped",
                        3600,
                        {{10, kEmptyDuration, 1, "bad"}, {20, 0, 2, "second"}, {30, 0, 3, "third"}},
                        {{20, 0, 2, "second"}},
                        true},
                    IncidentCase{"one_reaching_the_goal_closes_at_the_next",
                                 100,
                                 {{10, 200, 1, "long"}, {20, 0, 2, "second"}, {30, 0, 3, "third"}},
                                 {{10, 200, 1, "long"}},
                                 false}),
    [](const testing::TestParamInfo<IncidentCase>& info) { return std::string(info.param.label); });

// The first level refuses; the second is full too and aggregates into the
// third: false at both depths, the first level untouched. Each retry needs
// a commit: the second aggregates the first level and is refused again, the
// third succeeds.
TEST_F(AggregationTest, ThreeLevelCascadeSucceedsOnTheThirdTry) {
    uint32_t id = series(1, {{36, 60}, {36, 60}, {360, 600}});
    auto l = levelsOf(id);
    putAll(l[1], run(36, 60));
    putAll(l[0], run(36, 60, 36 * 60));
    store->commit();
    continuous_record_t r = sample(72 * 60, 60, 1);

    EXPECT_FALSE(insert_record<kContinuous>(*store, id, r));
    EXPECT_EQ(head(l[0]), 0u);
    EXPECT_NE(head(l[1]), 0u);
    EXPECT_EQ(records<continuous_record_t>(l[2]).size(), 1u);
    EXPECT_EQ(records<continuous_record_t>(l[0]).size(), 36u);

    store->commit();
    EXPECT_FALSE(insert_record<kContinuous>(*store, id, r));
    EXPECT_EQ(head(l[0]), 56u);

    store->commit();
    EXPECT_TRUE(insert_record<kContinuous>(*store, id, r));
    EXPECT_EQ(records<continuous_record_t>(l[0]).back().timestart, 72u * 60);
}

TEST_F(AggregationTest, SyncedHeadsAlsoLetTheRetryIn) {
    uint32_t id = series(1, {{36, 60}, {360, 600}});
    auto l = levelsOf(id);
    putAll(l[0], run(36, 60));
    continuous_record_t r = sample(36 * 60, 60, 1);
    EXPECT_FALSE(insert_record<kContinuous>(*store, id, r));
    store->syncCommittedHeads(l[0]);
    EXPECT_TRUE(insert_record<kContinuous>(*store, id, r));
}

TEST_F(AggregationTest, InsertChecksTheSeriesFirst) {
    uint32_t id = series(2, {{10, 60}});
    EXPECT_EQ(
        textOf<error_dbtype>([&] { insert_record<kContinuous>(*store, id, sample(0, 1, 1)); }),
        "Type mismatch - trying to insert type 1 in a type 2 level (id: " + std::to_string(id) +
            ")");
    EXPECT_EQ(textOf<error_internal>([&] {
                  insert_record<kEnum>(*store, id + 1, enum_record_t{0, 1, 1, 0, 1});
              }),
              "Referenced unallocated check_id (" + std::to_string(id + 1) + ")");
    EXPECT_EQ(tail(levelsOf(id)[0]), 0u);
}

TEST_F(AggregationTest, InvalidRecordReachingTheLevelIsAnAssertion) {
    uint32_t id = series(1, {{10, 60}});
    uint32_t l = levelsOf(id)[0];
    EXPECT_DEATH(aggregate_level_insert<kContinuous>(*store, l, sample(0, kEmptyDuration, 1)),
                 "Assertion failed: aggregate_level_insert got invalid data for lblock " +
                     std::to_string(l));
}

TEST_F(AggregationTest, DrainEmptiesTheFirstLevel) {
    uint32_t id = series(1, {{36, 60}, {36, 120}, {360, 3600}});
    auto l = levelsOf(id);
    putAll(l[0], run(36, 60, 100000));
    putAll(l[1], run(36, 60));
    drain_first_level(*store, id);
    EXPECT_EQ(head(l[0]), tail(l[0]));
    uint32_t total = 0;
    for (uint32_t level : {l[1], l[2]})
        for (const continuous_record_t& r : records<continuous_record_t>(level)) total += r.ngood;
    // Nothing reached the last level's end: every measurement is kept.
    EXPECT_EQ(total, 72u);
    EXPECT_GT(log.count("Phase shift from Head chain"), 0u);
}

TEST_F(AggregationTest, DrainRefusesAnUnknownDatatype) {
    uint32_t id = series(1, {{36, 60}});
    store->checks().setEntry(id, {7, levelsOf(id)[0]});
    EXPECT_EQ(textOf<error_dbtype>([&] { drain_first_level(*store, id); }),
              "Datatype out of range");
}

}  // namespace
}  // namespace tsdbtest
