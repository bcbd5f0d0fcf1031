#include "server/tsdb/background_writeback.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace tsdbtest {
namespace {

// A write-back that holds on until the test opens the gate, counting runs.
struct GatedWrite {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
    int finished = 0;

    void operator()() {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
        ++finished;
        changed.notify_all();
    }
    void waitFinished(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return finished >= n; });
    }
    void waitStarted(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return started >= n; });
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// The loop kicks while the disk holds a write-back up: none of its kicks
// waits (a kick that did would never return, the gate being the test's),
// and the kicks made meanwhile come to one write-back after it, not one
// each; it is idle only once none runs or waits.
TEST(BackgroundWriteback, KicksWhileOneRunsNeverWaitAndMakeOneMore) {
    GatedWrite write;
    {
        tsdb::BackgroundWriteback writeback([&write] { write(); });
        EXPECT_TRUE(writeback.idle());
        writeback.kick();
        write.waitStarted(1);
        EXPECT_FALSE(writeback.idle());
        for (int i = 0; i < 5; ++i) writeback.kick();
        write.openGate();
        write.waitFinished(2);
        writeback.kick();
        write.waitFinished(3);
        // A commit waiting for it sees the end of the last one.
        while (!writeback.idle()) std::this_thread::yield();
    }
    EXPECT_EQ(write.started, 3);
    EXPECT_EQ(write.finished, 3);
}

// Without a thread nothing writes back in the loop, where it would wait for
// the disk every second; the commit's flush writes everything, at once, as
// it would without the thread.
TEST(BackgroundWriteback, WithoutAThreadNothingWritesBackAndACommitNeverWaits) {
    platform::failThreadStartsForTesting(EAGAIN);
    int runs = 0;
    {
        tsdb::BackgroundWriteback writeback([&runs] { ++runs; });
        platform::failThreadStartsForTesting(0);
        writeback.kick();
        EXPECT_TRUE(writeback.idle());
    }
    EXPECT_EQ(runs, 0);
}

// A due commit has the write-back write first, and flushes once a
// write-back ends with little written after its start: in a minute's first
// second the loop writes on during the first one, and that is written back
// too before the flush. A disk that holds the write-back up delays the
// commit only until the wait's end.
TEST(DueCommit, FlushesOnceAWriteBackEndsWithLittleWrittenAfterItsStart) {
    GatedWrite write;
    write.openGate();
    tsdb::BackgroundWriteback writeback([&write] { write(); });
    tsdb::DueCommit commit(writeback, 100, 5);
    auto settle = [&](int passes) {
        write.waitFinished(passes);
        while (!writeback.idle()) std::this_thread::yield();
    };

    EXPECT_FALSE(commit.waiting(30));
    ASSERT_FALSE(commit.mayCommit(30, 31, 1000));
    EXPECT_TRUE(commit.waiting(30));
    settle(1);
    // 101 bytes were written while it ran: another write-back first.
    ASSERT_FALSE(commit.mayCommit(30, 31, 1101));
    settle(2);
    ASSERT_FALSE(commit.mayCommit(30, 32, 1202));
    settle(3);
    // 100 bytes since the last one began are left to the flush.
    ASSERT_TRUE(commit.mayCommit(30, 32, 1302));
    EXPECT_EQ(write.started, 3);

    // The next due commit starts write-backs of its own.
    EXPECT_FALSE(commit.waiting(62));
    ASSERT_FALSE(commit.mayCommit(62, 63, 1302));
    settle(4);
    ASSERT_TRUE(commit.mayCommit(62, 63, 1302));
}

TEST(DueCommit, AWriteBackHeldUpDelaysTheCommitOnlyUntilTheWaitsEnd) {
    GatedWrite write;
    {
        tsdb::BackgroundWriteback writeback([&write] { write(); });
        tsdb::DueCommit commit(writeback, 100, 5);
        EXPECT_FALSE(commit.mayCommit(30, 31, 0));
        write.waitStarted(1);
        EXPECT_FALSE(commit.mayCommit(30, 35, 0));
        EXPECT_TRUE(commit.mayCommit(30, 36, 0));
        write.openGate();
    }
    EXPECT_EQ(write.started, 1);
}

TEST(DueCommit, WithoutAThreadTheCommitFlushesAtOnce) {
    platform::failThreadStartsForTesting(EAGAIN);
    tsdb::BackgroundWriteback writeback([] {});
    platform::failThreadStartsForTesting(0);
    tsdb::DueCommit commit(writeback, 100, 5);
    EXPECT_TRUE(commit.mayCommit(30, 31, 1u << 30));
}
}  // namespace
}  // namespace tsdbtest
