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

}  // namespace
}  // namespace tsdbtest
