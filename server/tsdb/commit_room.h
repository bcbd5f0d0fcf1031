// The room on the volume of the time-series file that a create leaves free:
// what the next commits beside the file write there. A create that took it
// would leave the journal, or the object database committing the check
// that the series belongs to, without the bytes to write.
//
// - The time-series journal (beside the file): a commit writes at most a
//   snapshot of every buffer, whole beside the old journal or appended to
//   it (WriteBuffers::snapshotBytes).
// - The object database, when it lies on the same volume: its block file
//   grows by a fifth of its size at a time, with a block of at most 16 KiB;
//   its journal is allocated whole when it is opened and needs nothing
//   more.
// - The file's own commit: a block for each chain of each replica, as the
//   replicas follow the working one's growth.
//
// What the buffers take in between commits (the records that arrive) is
// not kept: it is the values the disk is there for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

class CommitRoom {
  public:
    // objectDatabase: the block file of the object database; "" or a file
    // on another volume than the store's takes nothing of its room. now:
    // seconds since 1970.
    explicit CommitRoom(std::string objectDatabase,
                        std::function<int64_t()> now = WriteBuffers::systemSeconds)
        : objectDatabase_(std::move(objectDatabase)), now_(std::move(now)) {}

    // The journal's part is measured once a second: the creates of a
    // stream share it, and what a second's records add to the buffers is
    // little beside it.
    uint64_t bytes(Store& store, const WriteBuffers& buffers);

    // What the object database's next growth takes of a block file of that
    // size.
    static uint64_t objectDatabaseGrowth(uint64_t size);
    // What the file's own commit may grow its chains by.
    static uint64_t chainGrowth(const Store& store);

  private:
    std::string objectDatabase_;
    std::function<int64_t()> now_;
    int64_t measuredAt_ = INT64_MIN;
    uint64_t snapshot_ = 0;
};

}  // namespace tsdb
