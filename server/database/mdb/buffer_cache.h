// The buffer cache: recently used blocks of the block file in their
// committed state (the file plus every committed transaction not yet applied
// to it), least recently used recycled first. Nothing is ever written back:
// changes go through the journal, and commits lay them over cached blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/database/mdb/cache_map.h"

namespace mdb {

class BlockFile;
class Journal;

class BufferCache {
  public:
    static constexpr uint32_t kDefaultCapacity = 4099;
    static constexpr uint32_t kMinCapacity = 32;
    static constexpr uint32_t kMaxCapacity = 65537;

    explicit BufferCache(BlockFile& file);
    BufferCache(const BufferCache&) = delete;
    BufferCache& operator=(const BufferCache&) = delete;
    ~BufferCache();

    void setJournal(Journal* journal) { journal_ = journal; }
    // The number of blocks kept (the setting dbms_buffer_blocks).
    void setCapacity(uint32_t blocks) { capacity_ = blocks; }
    uint32_t capacity() const { return capacity_; }

    // The cached buffer of block n, valid until the next call into the cache.
    uint8_t* get(uint32_t n);
    // The cached buffer of block n when it is cached, without counting a hit
    // or changing the order of use.
    uint8_t* peek(uint32_t n);
    // Lays one committed update over every cached block it touches.
    void refreshCachedBlocks(const uint8_t* data, uint64_t length, uint64_t pos);

    // Metrics of the group "buffercache".
    uint64_t hits() const { return hits_; }
    uint64_t misses() const { return misses_; }
    // "size" in kB: B times the number of entries / 1024.
    uint64_t sizeKb() const;
    size_t entries() const { return entries_.size(); }

    // The block table's figures; probes are the table's slow-find jumps.
    uint64_t tableSize() const { return table_.bucketCount(); }
    uint64_t usedSlots() const { return table_.liveCount(); }
    uint64_t occupiedSlots() const { return table_.occupiedCount(); }
    uint64_t probes() const { return table_.slowJumps(); }
    uint64_t rebuilds() const { return table_.rehashes(); }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;
    // Knuth's multiplicative hash, in 64 bits so that the product never
    // wraps.
    struct BlockHome {
        uint64_t operator()(uint32_t n) const { return uint64_t(n) * 2654435761u; }
    };
    // Block number -> position in the list of entries.
    using BlockTable = CacheMap<uint32_t, BlockHome>;
    struct Entry {
        uint32_t block = 0;
        bool inTable = false;
        std::unique_ptr<uint8_t[]> buffer;
        uint32_t prev = kNone;  // towards the most recently used
        uint32_t next = kNone;  // towards the least recently used
    };

    void unlink(uint32_t e);
    void pushFront(uint32_t e);
    void fill(Entry& entry, uint32_t n);

    BlockFile& file_;
    Journal* journal_ = nullptr;
    uint32_t capacity_ = kDefaultCapacity;
    std::vector<Entry> entries_;
    uint32_t front_ = kNone;
    uint32_t back_ = kNone;
    BlockTable table_;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
};

}  // namespace mdb
