// The block allocator: one mark byte per block in the allocation map (the
// header names its first block A and the first data block E; the map is
// blocks A .. E-1 and covers block numbers 0 .. (E-A)*B-1), whole empty
// blocks for the index and large-object code, and free space for object
// records inside shared data blocks.
//
// Layout of a data block (mark 1 or 2): consecutive chunks from offset 0
// that exactly cover the block. Each chunk starts with a big-endian u32: its
// length in bytes, word included, always even; bit 0 set means free. A
// length below 2 is a damaged block. An empty block taken into use is one
// free chunk whose word is B | 1.
//
// Marks change only inside a transaction, through the journal. The cached
// map blocks are the authoritative copy once loaded; an abort puts back the
// marks (and freed flags) the aborted transaction changed, so the cached map
// always equals the committed state outside a transaction.
//
// Blocks written directly to the block file (large objects) must not be
// blocks that the current journal half still names: a replay or apply of the
// half would write its bytes over them. Every block freed or written through
// the journal since the last flip is therefore held back from direct writes
// (allocateDirectBlock) until the next flip.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_set>
#include <vector>

#include "server/database/mdb/transaction.h"

namespace mdb {

class Engine;

namespace mark {
constexpr uint8_t kEmpty = 0;
constexpr uint8_t kUsed = 1;       // data block with enough free space
constexpr uint8_t kFull = 2;       // data block with less than a quarter free
constexpr uint8_t kIndexRoot = 4;  // root block of an index
constexpr uint8_t kIndexInner = 5;
constexpr uint8_t kIndexLeaf = 6;
constexpr uint8_t kLob = 7;  // header or data block of a large object
}  // namespace mark

namespace chunk {
constexpr uint32_t kFreeBit = 1;
inline uint32_t lengthOf(uint32_t word) { return word & ~kFreeBit; }
inline bool isFree(uint32_t word) { return (word & kFreeBit) != 0; }
}  // namespace chunk

// The counters of the metric group "alloc".
struct AllocMetrics {
    uint64_t nohintCalls = 0;  // "nohint_calls"
    uint64_t hintCalls = 0;    // "hint_calls"
    uint64_t hintfail = 0;     // "hintfail"
    uint64_t lastfail = 0;     // "lastfail"
    uint64_t bloads = 0;       // "bloads"
};

// n bytes of data that the journal's replay writes at a position of the
// block file.
struct MapUpdate {
    const uint8_t* data;
    uint64_t position;
    uint32_t n;
};

// Where a damaged byte of the block file is named: the damage lies in the
// journal when a transaction it replays writes the byte.
std::string damagedByteText(const std::string& what, uint64_t at, uint32_t blockSize,
                            const std::vector<MapUpdate>& updates, const std::string& journal);

// A chunk of a data block with a private copy of the block.
class ChunkHandle {
  public:
    ChunkHandle() = default;
    ChunkHandle(Engine& engine, uint32_t block, uint32_t offset, std::unique_ptr<uint8_t[]> data)
        : engine_(&engine), block(block), offset(offset), data(std::move(data)) {}

    explicit operator bool() const { return data != nullptr; }
    uint32_t word() const;
    uint32_t length() const { return chunk::lengthOf(word()); }
    bool isFree() const { return chunk::isFree(word()); }
    uint8_t* at() { return data.get() + offset; }
    uint64_t position() const;

    // The mark the block should carry from its chunks: 2 when less than a
    // quarter is free, 0 when all of it is, else 1.
    uint8_t blockState() const;
    // Carves a chunk of s bytes from the end of this free chunk; the handle
    // moves to the new chunk (its word has bit 0 clear).
    void split(uint32_t s);
    // Frees the chunk and merges it with free neighbours; the handle moves
    // to the surviving free chunk. Sets the block's mark when it changes.
    void free();
    // Gives the chunk exactly s bytes, moving it when needed (the handle
    // follows it).
    void resize(uint32_t s);

    Engine* engine_ = nullptr;
    uint32_t block = 0;
    uint32_t offset = 0;
    std::unique_ptr<uint8_t[]> data;

  private:
    uint32_t blockSize() const;
    void journalWord();
};

class Allocator final : public TransactionObserver {
  public:
    explicit Allocator(Engine& engine);

    // The start-up scan over all marks of the map (A = first map block,
    // M = map block count).
    void initAllocator(uint32_t mapStart, uint32_t mapBlocks);
    // Refuses, before anything is written, a map that the start-up scan
    // would meet after the journal's replay: one with a mark of no known
    // kind (the file and the map's byte named), or one of a file that ends
    // before the last block the map marks in use (cut short inside its data
    // blocks). The map is read as the replay leaves it: the replay's
    // updates laid over it, the file as long as they make it (replayEnd).
    // True when it marks any block in use.
    bool checkMap(uint32_t mapStart, uint32_t mapBlocks, const std::vector<MapUpdate>& updates,
                  uint64_t replayEnd);

    uint8_t blockMark(uint32_t n);
    uint8_t queryBlockMark(uint32_t n);
    // Changes a mark inside the caller's transaction.
    void setBlockMark(uint32_t n, uint8_t m);
    void markBlock(uint32_t n, uint8_t m);

    // A free chunk of at least size bytes, preferring the hint block.
    ChunkHandle allocateSpace(uint32_t hint, uint32_t size);
    // An empty block at or after start (wrapping once); with any false, no
    // block freed in the open transaction. The caller sets its mark.
    uint32_t allocateEmptyBlock(uint32_t start, bool any);
    uint32_t allocateFreshBlock(uint32_t start) { return allocateEmptyBlock(start, false); }
    // An empty block that may be written directly to the block file: not
    // freed or written through the journal since the last flip (which
    // includes every block freed in the open transaction).
    uint32_t allocateDirectBlock(uint32_t start);
    // Searches h.block for a free chunk of at least size bytes; nearlyFull
    // tells whether less than a quarter of the block is free.
    bool findChunkInBlock(ChunkHandle& h, uint32_t size, bool& nearlyFull);
    // Clears the freed flag of every cached map block.
    void clearMapFlags();

    bool quarantined(uint32_t n) const { return quarantine_.count(n) != 0; }
    size_t quarantineSize() const { return quarantine_.size(); }
    // The journal flipped: the old half can no longer be replayed.
    void journalFlipped() { quarantine_.clear(); }

    uint32_t mapStart() const { return mapStart_; }
    uint32_t mapBlocks() const { return mapBlocks_; }
    uint32_t rovingBlock() const { return roving_; }
    AllocMetrics& metrics() { return metrics_; }
    const AllocMetrics& metrics() const { return metrics_; }
    size_t cachedMapBlocks() const { return map_.size(); }

    // TransactionObserver
    void journalled(uint64_t position, uint64_t length) override;
    void endedInner(size_t depth) override;
    void aborted(size_t depth) override;
    void committed() override;

  private:
    struct MapBlock {
        std::unique_ptr<uint8_t[]> bytes;
        bool freed = false;
    };
    struct Undo {
        size_t depth;
        uint32_t block;
        uint8_t mark;
        bool freed;
    };
    MapBlock& mapBlockOf(uint32_t n);
    uint32_t blockSize() const;
    bool covered(uint32_t n) const;
    uint32_t firstData() const;
    uint32_t findEmpty(uint32_t start, bool any, bool direct);

    Engine& engine_;
    uint32_t mapStart_ = 0;
    uint32_t mapBlocks_ = 0;
    std::map<uint32_t, MapBlock> map_;  // by map block number
    uint32_t memoNumber_ = 0;
    MapBlock* memo_ = nullptr;
    uint32_t roving_ = 0;
    std::vector<Undo> undo_;
    std::unordered_set<uint32_t> quarantine_;
    AllocMetrics metrics_;
};

}  // namespace mdb
