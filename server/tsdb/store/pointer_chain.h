// One replica of one chain kind (Head, Tail, LBlock or Check) in memory: the
// runs of its pointer blocks, each mirrored byte for byte (block heads
// included) in a buffer of its own with a dirty flag. Entries are read and
// changed in the buffers only; writeOut puts back the blocks whose bytes
// differ from the file's, never the untouched rest of the chain.
//
// Every entry block carries a stamp that names its entries' content: a
// change gives the block a stamp never used before, a copy from another
// replica carries the source's stamp over, and 0 stands for entries that are
// all zero. Two replicas' blocks with one stamp hold the same entries, so a
// copy moves only the blocks whose stamps differ: bringing the next replica
// up to date costs what changed since it last was, not the chain's length.
//
// The four kinds are one chain with the kind as a parameter: ChainBase does
// everything with bytes, PointerChain<K> gives the entries their type.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/tsdb/store/backing_store.h"
#include "server/tsdb/store/block_bitmap.h"
#include "server/tsdb/store/format.h"
#include "server/tsdb/store/page_buffer.h"

namespace tsdb {

using format::ChainKind;

// An lblock: the ring buffer of one level of one series.
struct LBlockEntry {
    uint32_t startDblock = 0;  // 0: the entry is free
    uint32_t dblockCount = 0;
    uint32_t nextLblock = 0;  // the level list's next lblock, 0 at its end
    uint32_t resolution = 0;  // seconds
    bool operator==(const LBlockEntry&) const = default;
};

// A series (check ID).
struct CheckEntry {
    uint32_t datatype = 0;  // 0: the check ID is free
    uint32_t firstLblock = 0;
    bool operator==(const CheckEntry&) const = default;
};

// What a chain uses of its store.
class ChainHost {
  public:
    virtual BackingStore& backingStore() = 0;
    virtual BlockBitmap& bitmap() = 0;
    // The in-memory copy of block 0, where the slots are kept.
    virtual uint8_t* header() = 0;
    virtual uint32_t replicas() const = 0;
    // Grows the file when no run of the wanted length is free.
    virtual void growStore(uint32_t wanted) = 0;
    // A trace line, logged when the bit is set in the trace mask.
    virtual bool tracing(uint32_t bit) const = 0;
    virtual void trace(const std::string& text) = 0;

  protected:
    ~ChainHost() = default;
};

// Trace bits.
constexpr uint32_t kTraceStore = 2;    // block size, chains, shifts, growth
constexpr uint32_t kTraceRepair = 4;   // repairs of checks, growth shortfalls
constexpr uint32_t kTraceRemoval = 8;  // removal of lblocks

// One run of disk-consecutive pointer blocks.
struct ChainElm {
    uint32_t first = 0;
    uint32_t count = 0;
    PageBuffer buffer;  // count * B bytes
    bool dirty = false;
};

class ChainBase {
  public:
    ChainBase(ChainHost& host, ChainKind kind, uint32_t replica);
    ChainBase(const ChainBase&) = delete;
    ChainBase& operator=(const ChainBase&) = delete;
    virtual ~ChainBase() = default;

    // Reads this replica from the file and marks its blocks allocated.
    void load();
    // Makes the first run at [first, first + count) of blocks the bitmap
    // already holds for it and writes it (an empty store's chains).
    void create(uint32_t first, uint32_t count);

    uint64_t capacity() const { return capacity_; }
    bool isDirty() const;
    // Sets a run's dirty flag and marks every block to be written, so that
    // the next commit writes the chain whole.
    void markDirty();
    // Writes every block whose bytes differ from the file's (changed, linked
    // anew or copied in), consecutive blocks in one write, and clears the
    // dirty flags. A failed write leaves everything to be written again.
    void writeOut();
    // Blocks that the next writeOut writes.
    size_t blocksToWrite() const { return toWrite_.size(); }
    // Adds a run of new blocks at the end.
    void grow(uint32_t blocks);
    // Grows this chain to at least the capacity of another replica.
    void reserveFor(const ChainBase& source);
    // Makes the entries equal to those of another replica of this kind and
    // takes over its update counter, in memory and with a stale checksum:
    // this replica can never tie with the committed one whose counter it
    // carries. Dirty flags stay as they are; the blocks copied are written by
    // this replica's next writeOut.
    void copyFrom(const ChainBase& source);
    // Counter + 1, the first block and the checksum into this chain's slot of
    // the header copy; the caller writes block 0.
    void storeSlot();
    bool slotIsValid() const;
    uint64_t counter() const;

    ChainKind kind() const { return kind_; }
    uint32_t replica() const { return replica_; }
    uint32_t perBlock() const { return perBlock_; }
    uint32_t blockSize() const { return blockSize_; }
    const std::vector<ChainElm>& runs() const { return runs_; }

  protected:
    // The bytes of entry i; i beyond the capacity raises error_internal.
    const uint8_t* entryBytes(uint64_t i) const;
    // The same for a change: the run is marked dirty.
    uint8_t* changeEntry(uint64_t i);
    // The lowest entry whose first field is 0, -1 when there is none.
    int64_t firstZero() const;

  private:
    size_t slot() const;
    const uint8_t* locate(uint64_t i, size_t& run) const;
    void appendRun(uint32_t first, uint32_t count);
    void badMagic(uint32_t block) const;
    // Block b (counted over all runs) differs from the file's copy.
    void toWrite(uint32_t b);
    uint64_t freshStamp() { return (++stamps_ << 3) | replica_; }

    ChainHost& host_;
    ChainKind kind_;
    uint32_t replica_;
    uint32_t blockSize_;
    uint32_t perBlock_;
    uint32_t width_;
    std::vector<ChainElm> runs_;
    std::vector<uint64_t> runStart_;  // the number of each run's first entry
    std::vector<uint32_t> runBlock_;  // the number of each run's first block
    uint32_t blocks_ = 0;
    std::vector<uint64_t> stamp_;  // per block
    // Per block: whether it is in toWrite_, the blocks writeOut writes.
    std::vector<bool> pending_;
    std::vector<uint32_t> toWrite_;
    uint64_t stamps_ = 0;
    uint64_t capacity_ = 0;
    // Every entry below it is in use (first field not 0): firstZero starts
    // there.
    mutable uint64_t freeHint_ = 0;
    // The run of the last entry found: entries are mostly walked in order.
    mutable size_t lastRun_ = 0;
};

template <ChainKind K>
struct ChainEntry {
    using type = uint32_t;  // a byte offset in the lblock's ring
    static type decode(const uint8_t* p) { return format::get32(p); }
    static void encode(uint8_t* p, type v) { format::put32(p, v); }
};

template <>
struct ChainEntry<ChainKind::LBlock> {
    using type = LBlockEntry;
    static type decode(const uint8_t* p) {
        return {format::get32(p), format::get32(p + 4), format::get32(p + 8),
                format::get32(p + 12)};
    }
    static void encode(uint8_t* p, const type& v) {
        format::put32(p, v.startDblock);
        format::put32(p + 4, v.dblockCount);
        format::put32(p + 8, v.nextLblock);
        format::put32(p + 12, v.resolution);
    }
};

template <>
struct ChainEntry<ChainKind::Check> {
    using type = CheckEntry;
    static type decode(const uint8_t* p) { return {format::get32(p), format::get32(p + 4)}; }
    static void encode(uint8_t* p, const type& v) {
        format::put32(p, v.datatype);
        format::put32(p + 4, v.firstLblock);
    }
};

template <ChainKind K>
class PointerChain : public ChainBase {
  public:
    using Entry = typename ChainEntry<K>::type;

    PointerChain(ChainHost& host, uint32_t replica) : ChainBase(host, K, replica) {}

    Entry entry(uint64_t i) const { return ChainEntry<K>::decode(entryBytes(i)); }
    void setEntry(uint64_t i, const Entry& value) { ChainEntry<K>::encode(changeEntry(i), value); }
    // f(i, entry) for every entry in order, without a search per entry; f
    // may change entries with setEntry.
    template <class F>
    void forEach(F&& f) const {
        uint64_t i = 0;
        for (const ChainElm& run : runs()) {
            for (uint32_t b = 0; b < run.count; ++b) {
                const uint8_t* p =
                    run.buffer.data() + size_t(b) * blockSize() + format::kBlockEntriesAt;
                for (uint32_t e = 0; e < perBlock(); ++e, ++i)
                    f(i, ChainEntry<K>::decode(p + size_t(e) * format::info(K).width));
            }
        }
    }
    // The lowest free entry (start dblock or datatype 0), -1 when none is.
    int64_t firstFree() const requires(K == ChainKind::LBlock || K == ChainKind::Check) {
        return firstZero();
    }
};

using HeadChain = PointerChain<ChainKind::Head>;
using TailChain = PointerChain<ChainKind::Tail>;
using LBlockChain = PointerChain<ChainKind::LBlock>;
using CheckChain = PointerChain<ChainKind::Check>;

}  // namespace tsdb
