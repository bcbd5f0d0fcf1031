/*
 * Runs one write function on a thread of its own and decides when a due commit may flush. kick()
 * sets a flag under the mutex and wakes run(), which clears it, writes with the mutex released and
 * looks again. DueCommit kicks once for a new due time, then polls idle() on later calls.
 */
#include "server/tsdb/background_writeback.h"

#include <string>

#include "common/logging.h"
#include "platform/thread.h"

namespace tsdb {

BackgroundWriteback::BackgroundWriteback(std::function<void()> write) : write_(std::move(write)) {
    int err = 0;
    thread_ = platform::startThread([this] { run(); }, err);
    if (!thread_.joinable())
        log_message("The time-series file's write-back thread could not start (error " +
                    std::to_string(err) + "): each commit's flush writes all that changed since the last one");
}

BackgroundWriteback::~BackgroundWriteback() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void BackgroundWriteback::kick() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ = true;
    }
    wake_.notify_one();
}

bool BackgroundWriteback::idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_ && !running_;
}

void BackgroundWriteback::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return pending_ || stopping_; });
        // Tested before pending_, so a write-back asked for but not yet begun is dropped when the
        // destructor stops the thread.
        if (stopping_) return;
        // Cleared before the write: a kick during it sets the flag again and the next wait returns
        // at once.
        pending_ = false;
        running_ = true;
        lock.unlock();
        write_();
        lock.lock();
        running_ = false;
    }
}

bool DueCommit::mayCommit(int64_t dueAt, int64_t now, uint64_t written) {
    if (!writeback_.threaded()) return true;
    if (startedFor_ != dueAt) {
        writeback_.kick();
        startedFor_ = dueAt;
        writtenAtKick_ = written;
        return false;
    }
    // With dueAt 100 and wait_ 5, 105 may still wait; 106 commits even while a write-back runs.
    if (now > dueAt + wait_) return true;
    if (!writeback_.idle()) return false;
    if (written - writtenAtKick_ <= little_) return true;
    // What was written during that write-back goes to the disk before the
    // flush as well.
    writeback_.kick();
    writtenAtKick_ = written;
    return false;
}

}  // namespace tsdb
