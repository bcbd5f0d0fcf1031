// Reads byte ranges of one lblock's ring through a cache of one block: a
// sequential scan of a level reads each of its blocks once. One reader per
// reading operation; it does not see writes made after it cached a block.
#pragma once

#include <cstdint>
#include <vector>

#include "server/tsdb/store/backing_store.h"
#include "server/tsdb/store/pointer_chain.h"

namespace tsdb {

class LblockReader {
  public:
    LblockReader(BackingStore& io, const LBlockEntry& entry);

    // length bytes from the ring offset on; the range must lie inside the
    // ring (the reader neither checks nor wraps it).
    void read(uint8_t* destination, uint32_t offset, uint32_t length);

    const LBlockEntry& entry() const { return entry_; }
    uint32_t blockSize() const { return uint32_t(buffer_.size()); }

  private:
    BackingStore& io_;
    LBlockEntry entry_;
    int64_t cached_ = -1;  // the block index within the ring, -1: none
    std::vector<uint8_t> buffer_;
};

}  // namespace tsdb
