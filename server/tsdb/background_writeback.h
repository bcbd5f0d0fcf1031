// Writes the store file's changed pages to the disk on a thread of its own.
//
// Writing them takes tenths of a second in the second in which every series
// writes its closed minute, and so does the commit's flush when nothing was
// written before it. The loop's wait would hold up every PUT_DATA
// meanwhile, and the front end turns agents away once its check-ins wait
// that long. The thread does nothing but the write-back
// (BackingStore::writeBack), which makes nothing durable and changes
// nothing the store holds, so the store stays the loop's alone and a commit
// is as durable as before.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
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

}  // namespace tsdb
