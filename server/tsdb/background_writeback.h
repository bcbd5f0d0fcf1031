// Writes the store file's changed pages to the disk on a thread of its own.
//
// Writing them takes tenths of a second in the second in which every series
// writes its closed minute, and so does the commit's flush when nothing was
// written before it. The loop's wait would hold up every PUT_DATA
// meanwhile, and the front end turns agents away once its check-ins wait
// that long; so does the file system's commit of where those pages went,
// which the write-back makes as well. The thread does nothing but the
// write-back (BackingStore::writeBack), which commits nothing of the store
// (block 0 alone does) and changes nothing the store holds, so the store
// stays the loop's alone and a commit is as durable as before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tsdb {

class BackgroundWriteback {
  public:
    // write is the write-back; it runs on the thread, one at a time.
    explicit BackgroundWriteback(std::function<void()> write);
    // Waits for a write-back under way, then ends the thread.
    ~BackgroundWriteback();
    BackgroundWriteback(const BackgroundWriteback&) = delete;
    BackgroundWriteback& operator=(const BackgroundWriteback&) = delete;

    // Asks for a write-back without waiting for it: kicks while one runs
    // make one more after it. Where no thread could start it does nothing:
    // a write-back that waits in the loop would hold it up every second,
    // where the commit's flush holds it up once a commit.
    void kick();
    // Whether no write-back runs or waits to: a flush begun now has only
    // what was written since the last one started to write.
    bool idle();
    // Whether its thread runs: without one, nothing is written back.
    bool threaded() const { return thread_.joinable(); }

  private:
    void run();

    std::function<void()> write_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// When a due commit's flush begins. The loop writes on while a write-back
// runs (in a minute's first second, for as long as check-ins close minutes),
// and a flush right after that write-back would still hand the disk all of
// it while every PUT_DATA waits. So the commit waits for write-backs until
// one ends having had little written after its start, or until the wait's
// end. Only the loop calls it.
class DueCommit {
  public:
    // little is how many bytes written since a write-back began may be left
    // to the flush; wait is the most seconds a commit waits after it is due.
    DueCommit(BackgroundWriteback& writeback, uint64_t little, int64_t wait)
        : writeback_(writeback), little_(little), wait_(wait) {}

    // Whether the commit that came due at dueAt (a second count) may flush
    // now; written counts every byte the loop has written to the store.
    bool mayCommit(int64_t dueAt, int64_t now, uint64_t written);
    // Whether a commit due at dueAt waits for a write-back: the loop looks
    // again soon then.
    bool waiting(int64_t dueAt) const { return startedFor_ == dueAt; }

  private:
    BackgroundWriteback& writeback_;
    const uint64_t little_;
    const int64_t wait_;
    // The due commit whose write-backs were asked for, and the count of
    // bytes written when the last of them was.
    std::optional<int64_t> startedFor_;
    uint64_t writtenAtKick_ = 0;
};

}  // namespace tsdb
