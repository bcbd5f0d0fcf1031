// The read-only open of the store: what the last commit left, read without
// a byte of the file changing, and every write refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/tsdb/store/level_cursor.h"
#include "server/tsdb/store/levels.h"
#include "server/tsdb/store/series.h"
#include "server/tsdb/store/store.h"
#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
using format::ChainKind;

continuous_record_t minute(uint32_t start, uint32_t ngood) {
    continuous_record_t r;
    r.timestart = start;
    r.duration = 60;
    r.ngood = ngood;
    r.min = r.max = r.avg = 1;
    return r;
}

// The timestarts of a series' first level, head to tail.
std::vector<uint32_t> firstLevelStarts(Store& store, uint32_t id) {
    std::vector<uint32_t> out;
    LevelCursor<continuous_record_t> level(store, store.checks().entry(id).firstLblock,
                                           LevelCursor<continuous_record_t>::Form::direct);
    for (; !level.atEnd(); level.advance()) out.push_back(level.current().timestart);
    return out;
}

// A store holding one series of one committed record and a second record
// written into its ring but never committed; the series' ID.
uint32_t committedAndUncommitted(SimStore& sim) {
    sim.create({1024, 2, 4});
    auto store = sim.open();
    time_series_layout_t layout;
    layout.data_type = kContinuous;
    layout.levels.push_back({100, 60});
    const uint32_t id = allocate_described_ts(*store, layout);
    EXPECT_TRUE(insert_record<kContinuous>(*store, id, minute(600, 5)));
    store->commit();
    EXPECT_TRUE(insert_record<kContinuous>(*store, id, minute(660, 7)));
    return id;
}

TEST(ReadOnlyOpen, ReadsWhatTheLastCommitLeftAndWritesNothing) {
    SimStore sim;
    const uint32_t id = committedAndUncommitted(sim);
    const std::vector<uint8_t> before = sim.bytes();
    sim.opener.plan.logOps = true;
    Store store(sim.opener, sim.volume);
    store.openReadOnly(kPath);
    EXPECT_EQ(firstLevelStarts(store, id), std::vector<uint32_t>{600});
    // Each kind reads its committed replica: nothing was shifted.
    EXPECT_EQ(store.workingIndex(ChainKind::Head), store.committedHeadIndex());
    EXPECT_EQ(store.openMark(), store.commitMark());
    EXPECT_EQ(sim.opener.plan.log, "");
    EXPECT_EQ(sim.bytes(), before);
}

TEST(ReadOnlyOpen, RefusesEveryWriteWithoutTouchingTheFile) {
    SimStore sim;
    const uint32_t id = committedAndUncommitted(sim);
    const std::vector<uint8_t> before = sim.bytes();
    sim.opener.plan.logOps = true;
    Store store(sim.opener, sim.volume);
    store.openReadOnly(kPath);
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"commit", [&] { store.commit(); }},
        {"record", [&] { insert_record<kContinuous>(store, id, minute(720, 1)); }},
        {"growth", [&] { store.growStore(8); }},
    };
    for (const auto& [label, write] : writes) {
        EXPECT_EQ(textOf<error_internal>(write),
                  std::string("The time-series store ") + kPath + " is open for reading only")
            << label;
    }
    EXPECT_EQ(sim.opener.plan.log, "");
    EXPECT_EQ(sim.bytes(), before);
}

// What the ordinary open would remove and commit stays in the file and in
// what is read.
TEST(ReadOnlyOpen, RepairsNothing) {
    SimStore sim;
    sim.create({1024, 2, 1});
    {
        auto store = sim.open();
        store->lblocks().setEntry(5, {100, 1, 0, 60});
        store->checks().setEntry(3, {1, 6});  // a free lblock
        store->commit();
    }
    const std::vector<uint8_t> before = sim.bytes();
    TraceLog log;
    Store store(sim.opener, sim.volume);
    store.setTraceMask(kTraceRepair | kTraceRemoval);
    store.openReadOnly(kPath);
    EXPECT_EQ(store.checks().entry(3), (CheckEntry{1, 6}));
    EXPECT_EQ(store.lblocks().entry(5), (LBlockEntry{100, 1, 0, 60}));
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(sim.bytes(), before);
}

}  // namespace
}  // namespace tsdbtest
