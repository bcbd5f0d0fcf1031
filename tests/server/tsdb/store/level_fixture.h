// An open store of 1024-byte blocks on the simulated disk for the tests of
// levels and series, write buffers that only record what they are asked,
// and readers of a level's records.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {

constexpr uint32_t kB = 1024;

class FakeBuffers final : public tsdb::SeriesBuffers {
  public:
    void buffer_newest(uint32_t datatype, uint32_t id, tsdb::continuous_record_t& out) override {
        asked(datatype, id);
        out = continuous;
    }
    void buffer_newest(uint32_t datatype, uint32_t id, tsdb::enum_record_t& out) override {
        asked(datatype, id);
        out = enumerated;
    }
    void buffer_newest(uint32_t datatype, uint32_t id, tsdb::incident_record_t& out) override {
        asked(datatype, id);
        out = incident;
    }
    void require_empty_buffer(uint32_t datatype, uint32_t id) override {
        calls.push_back("require_empty " + std::to_string(datatype) + " " + std::to_string(id));
        if (nonEmpty)
            throw tsdb::error_internal("Non-empty write buffer when empty write buffer expected");
    }
    void buffer_forget(uint32_t id) override { calls.push_back("forget " + std::to_string(id)); }

    std::vector<std::string> calls;
    bool nonEmpty = false;
    tsdb::continuous_record_t continuous{1, 2, 1, 0, 4, 4, 4};
    tsdb::enum_record_t enumerated{1, 2, 1, 0, 8};
    tsdb::incident_record_t incident{1, 0, 2, "newest"};

  private:
    void asked(uint32_t datatype, uint32_t id) {
        calls.push_back("newest " + std::to_string(datatype) + " " + std::to_string(id));
    }
};

class LevelTest : public testing::Test {
  protected:
    void SetUp() override { reopen(); }

    // A fresh store: 1024-byte blocks, two replicas, one block per chain.
    void reopen(uint32_t trace = tsdb::kTraceStore | tsdb::kTraceRemoval) {
        store.reset();
        sim.create({kB, 2, 1});
        store = sim.open(trace);
        log.lines.clear();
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
    FakeBuffers buffers;
};

// A valid continuous record of one value.
inline tsdb::continuous_record_t sample(uint32_t timestart, uint32_t duration, float value,
                                        uint32_t ngood = 1, uint32_t nbad = 0) {
    return {timestart, duration, ngood, nbad, value, value, value};
}

}  // namespace tsdbtest
