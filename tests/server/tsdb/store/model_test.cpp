// Random records of three series through their write buffers, sweeps,
// commits, series flushes and truncations, with extraction checked against
// a model that keeps each series' records in memory.
//
// The second level has resolution 0, so aggregation moves records into it
// unchanged, and it is the last level, so it discards its oldest records
// when full. The model applies the buffers' merge rule and truncation
// itself; what the last level discarded it learns from a full extraction,
// which must give a suffix of the model's records.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "server/tsdb/store/extraction.h"
#include "server/tsdb/store/truncation.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// Adds the bit patterns of the three floats, so two records are equal here only if the floats
// match bit for bit, whatever precision record_text prints.
std::string exact(const continuous_record_t& r) {
    return record_text(r) + " " + std::to_string(std::bit_cast<uint32_t>(r.min)) + " " +
           std::to_string(std::bit_cast<uint32_t>(r.max)) + " " +
           std::to_string(std::bit_cast<uint32_t>(r.avg));
}
std::string exact(const enum_record_t& r) { return record_text(r); }
std::string exact(const incident_record_t& r) { return record_text(r); }

template <class R>
std::vector<std::string> exact(const std::vector<R>& rs) {
    std::vector<std::string> out;
    for (const R& r : rs) out.push_back(exact(r));
    return out;
}

// All choices of a run come from this one generator, so a seed repeats the run with the same
// standard library. Adding or moving a draw changes everything drawn after it.
struct Draw {
    std::mt19937 rng;
    // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest uint32_t.
    uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); }
    float value() { return std::uniform_real_distribution<float>(-100, 100)(rng); }

    // The span of the next record: mostly back to back, sometimes after a gap.
    std::pair<uint32_t, uint32_t> span(uint32_t& t, uint32_t usual) {
        // One record in four starts 1 to 200 after the end of the last; one in five has a duration
        // of 0 to 399 instead of the usual one. Moving t to the end of the record keeps the
        // records in order and free of overlap.
        uint32_t ts = t + (below(4) == 0 ? 1 + below(200) : 0);
        uint32_t duration = below(5) == 0 ? below(400) : usual;
        t = ts + duration;
        return {ts, duration};
    }
    void fill(continuous_record_t& r) {
        r.ngood = below(4);
        r.nbad = below(3);
        if (r.ngood > 0) {
            float a = value(), b = value();
            r.min = std::min(a, b);
            r.max = std::max(a, b);
            // The average lies a third of the way up, for example 0 between -10 and 20, so it is
            // not simply the middle of the other two.
            r.avg = r.min + (r.max - r.min) / 3;
        }
    }
    void fill(enum_record_t& r) {
        r.ngood = below(4);
        r.nbad = below(3);
        r.mask = 1u << below(8);
    }
    void fill(incident_record_t& r) {
        r.severity = below(5);
        // The text is 0 to 39 copies of one letter, so empty texts and records of many lengths
        // occur.
        r.text = std::string(below(40), char('a' + below(26)));
    }
    template <class R>
    R record(uint32_t& t) {
        R r;
        auto [ts, duration] = span(t, std::is_same_v<R, incident_record_t> ? 0 : 60);
        r.timestart = ts;
        r.duration = duration;
        fill(r);
        return r;
    }
};

// What one series holds, oldest first, and its newest record.
template <uint32_t T>
struct Model {
    using R = record_of<T>;
    uint32_t id = 0;
    uint32_t resolution = 0;
    uint32_t t = 1000;  // where the next record may start
    std::vector<R> records;
    // Whether the next insert may merge into the last record. An insert sets it, while a
    // truncation or a flush clears it; a sweep or a commit leaves it alone. It must be false when
    // records is empty, because insert then looks at records.back().
    bool ringHoldsRecords = false;
    // Whether newest is what buffer_newest must answer. Flushing all buffers clears it, until the
    // next insert or the next successful buffer_newest.
    bool cached = false;
    R newest;

    // newest keeps r as it was inserted, even if r is merged into the last record or dropped.
    void insert(const R& r) {
        newest = r;
        cached = true;
        if (resolution > 1 && ringHoldsRecords) {
            R& last = records.back();
            if constexpr (T == kIncident) {
                // An incident is dropped, not merged, while the last one kept is shorter than the
                // resolution. With resolution 60, a last record of duration 0 swallows the next
                // one, and a last record of 60 lets it in. The duration of r plays no part.
                if (last.duration < resolution) return;
            } else {
                // The merge is tried on a copy, because its result decides whether it stands. With
                // resolution 300, a merged duration of 240 replaces the last record, but one of
                // 300 is thrown away and r becomes a record of its own.
                R m = last;
                merge_record(m, r);
                if (m.duration < resolution) {
                    last = m;
                    return;
                }
            }
        }
        records.push_back(r);
        ringHoldsRecords = true;
    }
    // Removes the records that start at or before time. Merging stops even if nothing is removed,
    // and newest stays, so the series still answers with its last inserted record.
    void truncate(int64_t time) {
        ringHoldsRecords = false;
        size_t n = 0;
        while (n < records.size() && int64_t(records[n].timestart) <= time) ++n;
        records.erase(records.begin(), records.begin() + n);
    }
    // The window takes start but not end, and goes by where a record starts, not by what it
    // covers. The times are signed because a drawn start can lie below 0.
    std::vector<R> window(int64_t start, int64_t end) const {
        std::vector<R> out;
        for (const R& r : records)
            if (int64_t(r.timestart) >= start && int64_t(r.timestart) < end) out.push_back(r);
        return out;
    }
};

struct ModelCase {
    const char* label;
    uint32_t datatype;
    std::vector<uint32_t> resolutions;  // of the three series' first levels
    uint32_t seed;
};

class BufferModel : public LevelTest, public testing::WithParamInterface<ModelCase> {
  protected:
    template <uint32_t T>
    void run() {
        using R = record_of<T>;
        const ModelCase& c = GetParam();
        // These replace the buffers the fixture made, and have to be in place before the first
        // record is inserted.
        newBuffers({8, 4, 600, 2});
        Draw draw{std::mt19937(c.seed)};
        // The levels are kept small so that 1000 steps overfill the last one; the check on
        // discarded after the loop depends on it.
        const uint32_t firstSize = T == kIncident ? 900 : 30;
        const uint32_t lastSize = T == kIncident ? 2000 : 60;
        std::vector<Model<T>> models(c.resolutions.size());
        for (size_t i = 0; i < models.size(); ++i) {
            // The model merges by the same resolution as the first level of its series, or the two
            // would drift apart.
            models[i].resolution = c.resolutions[i];
            models[i].id = series(T, {{firstSize, c.resolutions[i]}, {lastSize, 0}});
        }
        auto extract = [&](Model<T>& m, int64_t start, int64_t end) {
            std::vector<R> out;
            extract_range<T>(*store, *buffers, out, m.id, start, end);
            return out;
        };
        // A full extraction is a suffix of the model: the rest was discarded.
        auto learn = [&](Model<T>& m) {
            std::vector<R> all = extract(m, 0, std::numeric_limits<int64_t>::max());
            // The size has to be checked before the erase, which would otherwise start from a
            // position before begin(). With 50 records in the model and 45 extracted, the first 5
            // go. A failed ASSERT leaves just this lambda, so callers test HasFatalFailure()
            // themselves.
            ASSERT_LE(all.size(), m.records.size());
            m.records.erase(m.records.begin(), m.records.end() - ptrdiff_t(all.size()));
            ASSERT_EQ(exact(all), exact(m.records));
        };
        uint64_t discarded = 0;
        for (uint32_t step = 0; step < 1000; ++step) {
            Model<T>& m = models[draw.below(uint32_t(models.size()))];
            const uint32_t op = draw.below(100);
            SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " series " +
                         std::to_string(m.id));
            if (op < 60) {
                R r = draw.record<R>(m.t);
                buffers->buffer_insert<T>(m.id, r);
                m.insert(r);
            } else if (op < 68) {
                // The clock follows whichever series was drawn, so it can also step back between
                // sweeps. The model is not touched: a sweep may move records, but must not change
                // what an extraction gives or what the next record merges into.
                now = int64_t(m.t) + draw.below(1300);
                buffers->buffer_sweep();
            } else if (op < 72) {
                store->commit();
            } else if (op < 75) {
                // A few of the oldest records, or now and then all of them.
                const int64_t oldest = m.records.empty() ? 0 : m.records.front().timestart;
                // The time lies from 100 before the oldest record to 499 after it, so some
                // truncations remove nothing. Using m.t removes everything, since no record starts
                // later than that.
                const int64_t time =
                    draw.below(10) == 0 ? int64_t(m.t) : oldest + draw.below(600) - 100;
                truncate_old_data<T>(*store, *buffers, m.id, time);
                m.truncate(time);
            } else if (op < 77) {
                buffers->buffer_flush_series(m.id);
                // The records stay, but the next one can no longer merge into the last.
                m.ringHoldsRecords = false;
            } else if (op < 90) {
                size_t before = m.records.size();
                // The model has to drop what the last level discarded first, or the window below
                // would expect records that are gone.
                learn(m);
                if (HasFatalFailure()) return;
                discarded += before - m.records.size();
                // The window starts up to 3999 before the next record and is 0 to 2999 long, so
                // empty windows and negative starts occur.
                const int64_t start = int64_t(m.t) - draw.below(4000);
                const int64_t end = start + draw.below(3000);
                ASSERT_EQ(exact(extract(m, start, end)), exact(m.window(start, end)));
            } else if (op < 99) {
                if (m.cached) {
                    ASSERT_EQ(exact(buffers->buffer_newest<T>(m.id)), exact(m.newest));
                }
            } else {
                buffers->buffer_flush_all();
                store->commit();
                // The flush reaches the buffers of every series, so every model is reset, though
                // just the drawn one is checked.
                for (Model<T>& each : models) {
                    each.ringHoldsRecords = false;
                    each.cached = false;
                }
                learn(m);
                if (HasFatalFailure()) return;
                if (m.records.empty()) {
                    EXPECT_THROW(buffers->buffer_newest<T>(m.id), error_empty);
                } else {
                    // With the buffers flushed, the newest record comes from the levels, so it is
                    // the stored one, merged where merging took place, and no longer the last one
                    // inserted. The model takes it over as newest for later steps.
                    ASSERT_EQ(exact(buffers->buffer_newest<T>(m.id)), exact(m.records.back()));
                    m.newest = m.records.back();
                    m.cached = true;
                }
            }
        }
        // The levels were small enough for the last one to discard.
        EXPECT_GT(discarded, 0u);
    }
};

// Turns the datatype of the case, known at run time, into the template argument that run needs.
TEST_P(BufferModel, ExtractionAgreesWithTheModel) {
    with_datatype(GetParam().datatype, [&](auto t) { run<decltype(t)::value>(); });
}

// Resolutions 0 and 1 keep each record as it came, while larger ones merge or, for incidents,
// drop. Each case mixes three series, so their buffers compete in one run.
INSTANTIATE_TEST_SUITE_P(
    Buffers, BufferModel,
    testing::Values(ModelCase{"continuous", kContinuous, {0, 300, 120}, 1},
                    ModelCase{"continuous_other_seed", kContinuous, {300, 1, 600}, 7},
                    ModelCase{"sawtooth", kSawtooth, {300, 0, 60}, 2},
                    ModelCase{"enum", kEnum, {120, 0, 300}, 3},
                    ModelCase{"incident", kIncident, {1, 0, 1}, 4},
                    ModelCase{"incident_accumulating", kIncident, {60, 30, 1}, 5}),
    [](const testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace tsdbtest
