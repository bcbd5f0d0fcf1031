// A create the time-series file cannot take for want of disk, through the
// request handler on a store of the simulated disk whose volume's free
// space the test sets: the answer names the file, the bytes it needs more,
// the free space and the room kept for the next commits; the store's own
// reason goes to the log; nothing of the series is left, and the file has
// not grown. Room released since the last commit serves the next create
// at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/database/mdb/errors.h"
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
        if (kept > 0) c.keptRoom = [this] { return kept; };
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

    // The deletion of the series through its handler.
    void remove(uint32_t series) {
        RequestContext c{*store, *buffers};
        requestHandler(q::DELETE_TIMESERIES)(c, q::event_of<q::DELETE_TIMESERIES>(2, 78, series),
                                             [](const q::event&) {});
    }

    std::string refusal(uint64_t more, uint64_t free) const {
        return "Not enough disk for the new series: " + std::string(kPath) + " needs " +
               mdb::grouped(more) + " bytes more for it (" + mdb::grouped(free) +
               " bytes free on its file system, which keeps " + mdb::grouped(kept) +
               " bytes for the commits of the journals and the object database)";
    }

    int replies = 0;
    // The room the context keeps for the commits.
    uint64_t kept = 0;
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
// The room the chains a create writes may grow by, beside the series.
constexpr uint64_t kChainBytes = 5 * 1024;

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
        // The series would begin in the free run at the file's end.
        const uint64_t atEnd = uint64_t(store->freeRunAtEnd(2736)) * 1024;
        const uint64_t more = kLargeBytes - atEnd + kChainBytes - c.free;
        EXPECT_EQ(create(large()), refusal(more, c.free));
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
        // With the bytes it needs more the same create is taken, its levels
        // whole.
        sim.volume.free = c.free + more;
        ASSERT_EQ(create(large()), "");
        EXPECT_EQ(replies, 1);
    }
}

// The room kept for the next commits of the journals and the object
// database is not the series': a create that would take part of it is
// refused, the text counting it in what is needed, and the file does not
// grow; one that leaves it is taken, and the file grows no further into the
// volume.
TEST_F(CreateRefusal, ACreateLeavesTheRoomKeptForTheCommits) {
    kept = 200 * 1024;
    struct Case {
        const char* label;
        uint64_t free;
        bool taken;
    };
    for (const Case& c : std::vector<Case>{
             {"a block short of the room kept", kLargeBytes + 200 * 1024 - 1024, false},
             {"the room kept and little more", kLargeBytes + 200 * 1024 + 8 * 1024, true},
             {"less than the room kept", 100 * 1024, false},
         }) {
        SCOPED_TRACE(c.label);
        reopen();
        // The file's own free blocks taken: the series needs the volume.
        while (store->bitmap().allocate(1) != 0) {
        }
        const uint32_t blocks = store->backingStore().blockCount();
        sim.volume.free = c.free;
        const uint64_t size = sim.bytes().size();
        sim.volume.taken = [&] { return sim.bytes().size() - size; };
        const std::string refused = create(large());
        sim.volume.taken = nullptr;
        if (!c.taken) {
            EXPECT_EQ(refused, refusal(kLargeBytes + kChainBytes + kept - c.free, c.free));
            EXPECT_EQ(replies, 0);
            EXPECT_EQ(store->backingStore().blockCount(), blocks);
            continue;
        }
        EXPECT_EQ(refused, "");
        EXPECT_EQ(replies, 1);
        EXPECT_LE(uint64_t(store->backingStore().blockCount() - blocks) * 1024, c.free - kept);
        EXPECT_EQ(store->keptFree(), 0u);
    }
}

// A series whose first blocks the free run at the file's end holds needs
// only the rest from the volume: the bytes it needs more count that run
// out.
TEST_F(CreateRefusal, TheBytesNeededMoreLeaveOutTheFreeRunAtTheFilesEnd) {
    kept = 200 * 1024;
    constexpr uint32_t kRun = 300;
    const uint64_t shortOf = kLargeBytes - kRun * 1024 + kChainBytes + kept;
    struct Case {
        const char* label;
        uint64_t free;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing free", 0},
             {"part of what it needs", shortOf / 2},
         }) {
        SCOPED_TRACE(c.label);
        reopen();
        // A file grown by more than the run, all of it taken but the run.
        sim.volume.free = uint64_t(1) << 30;
        store->growStore(kRun + 10);
        while (store->bitmap().allocate(1) != 0) {
        }
        const uint32_t blocks = store->backingStore().blockCount();
        ASSERT_GT(blocks, kRun + 1);
        store->bitmap().release(blocks - kRun, kRun);
        ASSERT_EQ(store->freeRunAtEnd(kRun + 1), kRun);
        sim.volume.free = c.free;
        const uint64_t size = sim.bytes().size();
        sim.volume.taken = [&] { return sim.bytes().size() - size; };
        const std::string refused = create(large());
        sim.volume.taken = nullptr;
        EXPECT_EQ(refused, refusal(shortOf - c.free, c.free));
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(store->backingStore().blockCount(), blocks);
        // The bytes it needs more are enough.
        sim.volume.free = shortOf;
        sim.volume.taken = [&] { return sim.bytes().size() - size; };
        EXPECT_EQ(create(large()), "");
        sim.volume.taken = nullptr;
    }
}

// A series deleted leaves its room to the next create at once: its runs
// are free once a commit has stored their release, which the create makes
// first when only they hold the room it needs. A create that does not fit
// even with them makes no commit for them.
TEST_F(CreateRefusal, RoomReleasedSinceTheLastCommitServesTheNextCreateAtOnce) {
    const std::vector<uint32_t> before = allocated_check_ids(*store);
    ASSERT_EQ(create(large()), "");
    std::vector<uint32_t> made = allocated_check_ids(*store);
    ASSERT_EQ(made.size(), before.size() + 1);
    const uint32_t first = made.back();
    const uint32_t blocks = store->backingStore().blockCount();
    remove(first);
    ASSERT_GT(store->pendingReleases(), 0u);
    sim.volume.free = 0;
    time_series_layout_t larger = large();
    larger.levels.push_back({100000, 86400});
    const uint64_t commitsBefore = commits.value;
    EXPECT_NE(create(larger), "");
    EXPECT_EQ(commits.value, commitsBefore);
    EXPECT_GT(store->pendingReleases(), 0u);
    EXPECT_EQ(create(large()), "");
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(store->pendingReleases(), 0u);
    EXPECT_EQ(allocated_check_ids(*store).size(), before.size() + 1);
    EXPECT_EQ(store->backingStore().blockCount(), blocks);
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
