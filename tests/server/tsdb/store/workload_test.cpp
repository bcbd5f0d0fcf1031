// Random valid records in time order through insert, aggregation and the
// commits that refused inserts wait for: every level holds older data than the one before it, and
// the measurements over all levels are those inserted minus those the last level discarded.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// The sum is widened to 64 bits before adding, so two large 32-bit counts can't wrap.
uint64_t measurements(const continuous_record_t& r) { return uint64_t(r.ngood) + r.nbad; }
uint64_t measurements(const enum_record_t& r) { return uint64_t(r.ngood) + r.nbad; }

// The unnamed last parameter only selects the overload; the caller passes `R{}` so that one call
// serves both record types.
continuous_record_t randomRecord(std::mt19937& rng, uint32_t at, uint32_t duration,
                                 continuous_record_t) {
    std::uniform_int_distribution<uint32_t> count(0, 3);
    std::uniform_real_distribution<float> value(-50, 50);
    // Without good measurements min, max and avg stay 0. Both counts may be 0, so records that add
    // nothing to the totals occur too.
    continuous_record_t r{at, duration, count(rng), count(rng), 0, 0, 0};
    if (r.ngood > 0) {
        float a = value(rng), b = value(rng);
        r.min = std::min(a, b);
        r.max = std::max(a, b);
        r.avg = (r.min + r.max) / 2;
    }
    return r;
}

enum_record_t randomRecord(std::mt19937& rng, uint32_t at, uint32_t duration, enum_record_t) {
    std::uniform_int_distribution<uint32_t> count(0, 3);
    // The last field gets a single bit, 1, 2, 4 or 8, drawn independently of the two counts.
    return {at, duration, count(rng), count(rng), 1u << count(rng)};
}

struct WorkloadCase {
    const char* label;
    uint32_t datatype;
    uint32_t seed;
};

class Workload : public LevelTest, public testing::WithParamInterface<WorkloadCase> {
  protected:
    // Each level in time order and older than the level before it.
    template <class R>
    void expectOrdered(const std::vector<uint32_t>& ls) {
        // Starting at the maximum lets the first level that holds records pass the comparison
        // below.
        uint64_t newerStart = UINT64_MAX;  // oldest start of the finer levels
        for (uint32_t l : ls) {
            std::vector<R> rs = records<R>(l);
            for (size_t i = 1; i < rs.size(); ++i)
                ASSERT_LE(uint64_t(rs[i - 1].timestart) + rs[i - 1].duration, rs[i].timestart)
                    << "lblock " << l << " record " << i;
            // An empty level leaves newerStart alone, so the levels on either side of it are still
            // compared with each other.
            if (rs.empty()) continue;
            // Touching is allowed: a record at 100 lasting 60 ends at 160, and the finer level may
            // start at 160.
            ASSERT_LE(uint64_t(rs.back().timestart) + rs.back().duration, newerStart)
                << "lblock " << l;
            newerStart = rs.front().timestart;
        }
    }

    template <class R>
    uint64_t stored(const std::vector<uint32_t>& ls) {
        uint64_t total = 0;
        for (uint32_t l : ls)
            for (const R& r : records<R>(l)) total += measurements(r);
        return total;
    }

    // The records the last level's head passed since `from`.
    template <class R>
    uint64_t discardedSince(uint32_t last, uint32_t from) {
        uint64_t total = 0;
        LBlockEntry e = store->lblocks().entry(last);
        // `from` must be a record boundary, as the walk stops only on exactly reaching the present
        // head. An unmoved head gives 0.
        for (uint32_t p = from; p != head(last);) {
            R r;
            p = read_lblock_record(store->backingStore(), e, p, r);
            total += measurements(r);
        }
        return total;
    }

    template <uint32_t T>
    void runWorkload(const WorkloadCase& c) {
        using R = record_of<T>;
        uint32_t id = series(T, {{36, 60}, {30, 600}, {20, 3600}});
        std::vector<uint32_t> ls = levelsOf(id);
        std::mt19937 rng(c.seed);
        std::uniform_int_distribution<uint32_t> duration(1, 120), gap(0, 2);
        uint64_t inserted = 0, discarded = 0;
        uint32_t at = 1000;
        float counter = 0;  // a sawtooth rises and now and then starts again
        for (int i = 0; i < 6000; ++i) {
            R r = randomRecord(rng, at, duration(rng), R{});
            if constexpr (T == kSawtooth) {
                // The counter replaces the random values even in records without good
                // measurements. It grows by 0 to 9, or falls to 0 about once in 50 records.
                counter = rng() % 50 == 0 ? 0 : counter + float(rng() % 10);
                r.min = r.max = r.avg = counter;
            }
            // The next record starts 0 to 2 s after this one's end, so input never overlaps: 1000
            // + 120 + 2 gives 1122.
            at = r.timestart + r.duration + gap(rng);
            for (int tries = 0;; ++tries) {
                ASSERT_LT(tries, 4) << "insert " << i;
                uint32_t before = head(ls.back());
                bool ok = insert_record<T>(*store, id, r);
                // Counted before looking at `ok`, so that records dropped during a refused attempt
                // are included, and before the commit and further inserts.
                discarded += discardedSince<R>(ls.back(), before);
                if (ok) break;
                store->commit();
            }
            // Added once per accepted record, however many attempts it took.
            inserted += measurements(r);
            if (i % 250 == 0) expectOrdered<R>(ls);
        }
        expectOrdered<R>(ls);
        // Ensures the last level really dropped measurements; otherwise the balance below would
        // hold without exercising that path.
        EXPECT_GT(discarded, 0u);
        EXPECT_EQ(stored<R>(ls), inserted - discarded);
    }
};

TEST_P(Workload, LevelsStayOrderedAndCountsAddUp) {
    const WorkloadCase& c = GetParam();
    reopen(0);
    with_datatype(c.datatype, [&](auto t) {
        constexpr uint32_t T = decltype(t)::value;
        // `measurements` and `randomRecord` have no incident overload, so runWorkload must not be
        // instantiated for that type.
        if constexpr (T != kIncident) runWorkload<T>(c);
    });
}

INSTANTIATE_TEST_SUITE_P(
    Series, Workload,
    testing::Values(WorkloadCase{"continuous", 1, 1}, WorkloadCase{"continuous_other_seed", 1, 2},
                    WorkloadCase{"sawtooth", 3, 3}, WorkloadCase{"enum", 2, 4}),
    [](const testing::TestParamInfo<WorkloadCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tsdbtest
