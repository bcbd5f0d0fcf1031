// A create the time-series file cannot take for want of disk, through the
// request handler on a store of the simulated disk whose volume's free
// space the test sets: the answer names the file, the series' bytes and
// the free space; the store's own reason goes to the log; nothing of the
// series is left, and the file has not grown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tsdb/requests.h"
#include "tests/server/tsdb/store/level_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;
namespace q = queues;

class CreateRefusal : public LevelTest {
  protected:
    // The refusal's text of a create of the layout, "" when it was taken.
    std::string create(const time_series_layout_t& layout) {
        RequestContext c{*store, *buffers};
        replies = 0;
        try {
            requestHandler(q::CREATE_TIMESERIES)(c,
                                                 q::event_of<q::CREATE_TIMESERIES>(2, 77, layout),
                                                 [&](const q::event&) { ++replies; });
        } catch (const error_generic& x) {
            return x.message();
        }
        return "";
    }

    int replies = 0;
};

// Levels of 100000 and 10 continuous records: 2735 blocks of 1 KiB and
// one, more than a fresh file holds.
time_series_layout_t large() {
    time_series_layout_t layout;
    layout.data_type = kContinuous;
    layout.levels = {{100000, 60}, {10, 3600}};
    return layout;
}
constexpr uint64_t kLargeBytes = (2735 + 1) * 1024;

TEST_F(CreateRefusal, TheAnswerNamesTheFileTheSeriesBytesAndTheFreeSpace) {
    struct Case {
        const char* label;
        uint64_t free;
    };
    // Room for part of the series, its small level: the file does not grow
    // into it, as it could not take the series anyway.
    for (const Case& c : std::vector<Case>{
             {"nothing free", 0},
             {"less than a block", 1000},
             {"room for part of the series", 300 * 1024 + 5},
         }) {
        SCOPED_TRACE(c.label);
        reopen();
        const std::vector<uint32_t> before = allocated_check_ids(*store);
        const uint32_t blocks = store->backingStore().blockCount();
        sim.volume.free = c.free;
        EXPECT_EQ(create(large()), "Not enough disk for the new series: " + std::string(kPath) +
                                       " needs " + std::to_string(kLargeBytes) +
                                       " bytes more for it (" + std::to_string(c.free) +
                                       " bytes free on its file system)");
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(allocated_check_ids(*store), before);
        EXPECT_EQ(store->backingStore().blockCount(), blocks);
        EXPECT_EQ(sim.bytes().size(), uint64_t(blocks) * 1024);
        // The store's own reason: the whole series finds no room.
        EXPECT_EQ(log.count("A new series did not fit in the time-series file: "), 1u);
        EXPECT_TRUE(
            log.has("A new series did not fit in the time-series file: Unable to "
                    "allocate 2736 blocks in db file"))
            << testing::PrintToString(log.lines);
        // With room the same create is taken, its levels whole.
        sim.volume.free = uint64_t(1) << 30;
        ASSERT_EQ(create(large()), "");
        EXPECT_EQ(replies, 1);
    }
}

// A level of no records is no want of disk: the store's own text answers.
TEST_F(CreateRefusal, ALevelOfNoRecordsKeepsTheStoresText) {
    time_series_layout_t layout;
    layout.data_type = kContinuous;
    layout.levels = {{0, 60}};
    sim.volume.free = 0;
    EXPECT_EQ(create(layout), "Unable to allocate 0 blocks in db file");
    EXPECT_EQ(log.count("A new series did not fit"), 0u);
}

}  // namespace
}  // namespace tsdbtest
