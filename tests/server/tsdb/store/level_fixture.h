// An open store of 1024-byte blocks on the simulated disk for the tests of
// levels and series, its write buffers with their counters and a clock the
// test sets, and readers of a level's records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/write_buffers.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {

constexpr uint32_t kB = 1024;

// The nine counters of the write buffers.
struct BufferCounts {
    uint64_t hits = 0, misses = 0, aggr = 0, ins = 0, size = 0, age = 0, filled = 0, block = 0,
             external = 0;
    bool operator==(const BufferCounts&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const BufferCounts& c) {
    return out << "{hits " << c.hits << ", misses " << c.misses << ", aggr " << c.aggr << ", ins "
               << c.ins << ", size " << c.size << ", age " << c.age << ", filled " << c.filled
               << ", block " << c.block << ", external " << c.external << "}";
}

struct BufferCounters {
    meter::IntegerCounter hits{nullptr, "newest_entry_hits", "", ""};
    meter::IntegerCounter misses{nullptr, "newest_entry_misses", "", ""};
    meter::IntegerCounter aggr{nullptr, "buffer_write_aggr", "", ""};
    meter::IntegerCounter ins{nullptr, "buffer_write_ins", "", ""};
    meter::IntegerCounter size{nullptr, "buffer_size_flush", "", ""};
    meter::IntegerCounter age{nullptr, "buffer_age_flush", "", ""};
    meter::IntegerCounter filled{nullptr, "buffer_filled", "", ""};
    meter::IntegerCounter block{nullptr, "buffer_filled_block", "", ""};
    meter::IntegerCounter external{nullptr, "external_buffer_flush", "", ""};

    tsdb::BufferMetrics metrics() {
        return {&hits, &misses, &aggr, &ins, &size, &age, &filled, &block, &external};
    }
    BufferCounts values() const {
        return {hits.value, misses.value, aggr.value,  ins.value,     size.value,
                age.value,  filled.value, block.value, external.value};
    }
};

class LevelTest : public testing::Test {
  protected:
    void SetUp() override { reopen(); }

    // A fresh store: 1024-byte blocks, two replicas, one block per chain.
    void reopen(uint32_t trace = tsdb::kTraceStore | tsdb::kTraceRemoval) {
        buffers.reset();
        store.reset();
        sim.create({kB, 2, 1});
        store = sim.open(trace);
        store->setMetrics({&commits, nullptr});
        newBuffers(settings);
        log.lines.clear();
    }

    // Buffers of these settings, the counters from 0.
    void newBuffers(tsdb::BufferSettings s) {
        settings = s;
        buffers.reset();
        counters = std::make_unique<BufferCounters>();
        buffers = std::make_unique<tsdb::WriteBuffers>(*store, settings, counters->metrics(),
                                                       [this] { return now; });
    }

    // A series of datatype d with {records, resolution} levels, finest first.
    uint32_t series(uint32_t datatype, std::vector<std::pair<uint32_t, uint32_t>> levels) {
        tsdb::time_series_layout_t layout;
        layout.data_type = datatype;
        for (auto [records, resolution] : levels) layout.levels.push_back({records, resolution});
        return tsdb::allocate_described_ts(*store, layout);
    }

    // The lblocks of a series, first first.
    std::vector<uint32_t> levelsOf(uint32_t id) {
        std::vector<uint32_t> out;
        tsdb::for_each_level(*store, store->checks().entry(id).firstLblock,
                             [&](uint32_t l, const tsdb::LBlockEntry&) { out.push_back(l); });
        return out;
    }

    // The records of an lblock from its working head to its tail.
    template <class R>
    std::vector<R> records(uint32_t lblock) {
        std::vector<R> out;
        tsdb::LblockReader reader(store->backingStore(), store->lblocks().entry(lblock));
        uint32_t tail = store->tails().entry(lblock);
        for (uint32_t p = store->heads().entry(lblock); p != tail;) {
            R r;
            p = tsdb::read_lblock_record(reader, p, r);
            out.push_back(r);
        }
        return out;
    }

    // A record appended to an lblock as it is, without aggregation.
    template <class R>
    void append(uint32_t lblock, const R& r) {
        std::vector<uint8_t> b = tsdb::encode_record(r);
        ASSERT_TRUE(store->writeToLblock(lblock, b.data(), uint32_t(b.size())));
    }

    uint32_t head(uint32_t lblock) { return store->heads().entry(lblock); }
    uint32_t tail(uint32_t lblock) { return store->tails().entry(lblock); }
    // Free bytes for an append.
    uint32_t freeBytes(uint32_t lblock) {
        uint32_t size = store->ringSize(store->lblocks().entry(lblock));
        return (size + store->committedHeads().entry(lblock) - tail(lblock) - 1) % size;
    }

    TraceLog log;
    SimStore sim;
    std::unique_ptr<tsdb::Store> store;
    meter::IntegerCounter commits{nullptr, "phase_shifts", "", ""};
    // The daemon's defaults.
    tsdb::BufferSettings settings{64, 16, 600, 8};
    std::unique_ptr<BufferCounters> counters;
    std::unique_ptr<tsdb::WriteBuffers> buffers;
    int64_t now = 1000000;
};

// {timestart, duration} of records, to compare where the values do not matter.
using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
template <class R>
Spans spans(const std::vector<R>& rs) {
    Spans out;
    for (const R& r : rs) out.push_back({r.timestart, r.duration});
    return out;
}

// A valid continuous record of one value.
inline tsdb::continuous_record_t sample(uint32_t timestart, uint32_t duration, float value,
                                        uint32_t ngood = 1, uint32_t nbad = 0) {
    return {timestart, duration, ngood, nbad, value, value, value};
}

}  // namespace tsdbtest
