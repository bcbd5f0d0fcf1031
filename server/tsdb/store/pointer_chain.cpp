/*
 * Loads, grows, changes and writes back one replica's linked pointer blocks, working on raw bytes.
 * load, create and grow add runs; changeEntry, grow and copyFrom alter buffers and queue blocks
 * through toWrite, and writeOut sends the queue to the file. runStart_ and runBlock_ run parallel
 * to runs_, while stamp_ and pending_ hold one element per block, so adding or removing a run must
 * adjust all of them along with capacity_ and blocks_.
 */
#include "server/tsdb/store/pointer_chain.h"

#include <algorithm>
#include <cstring>

#include "server/tsdb/store/errors.h"

namespace tsdb {

using namespace format;

namespace {

// Blocks read at once at most while a run is loaded.
constexpr uint32_t kReadAhead = 256;
// Address space for a run whose length is not known yet.
constexpr uint64_t kReserveBytes = uint64_t(32) << 20;

}  // namespace

// perBlock_ is computed from blockSize_, so blockSize_ must stay declared before it in the class.
ChainBase::ChainBase(ChainHost& host, ChainKind kind, uint32_t replica)
    : host_(host),
      kind_(kind),
      replica_(replica),
      blockSize_(host.backingStore().blockSize()),
      perBlock_(entriesPerBlock(kind, blockSize_)),
      width_(info(kind).width) {}

size_t ChainBase::slot() const { return slotOffset(kind_, replica_, host_.replicas()); }

bool ChainBase::slotIsValid() const { return format::slotIsValid(host_.header(), slot()); }

uint64_t ChainBase::counter() const { return slotCounter(host_.header(), slot()); }

void ChainBase::badMagic(uint32_t block) const {
    throw error_red_magic(std::string(info(kind_).magicName) +
                          " pointer block has bad magic at dblock " + std::to_string(block));
}

// Follows the links from the slot's first block and starts a new run wherever the next number is
// not the following one. It appends to runs_, so it expects an empty chain. A checksum mismatch is
// only traced, while a bad magic throws. Nothing is queued, since buffers and file agree
// afterwards.
void ChainBase::load() {
    BackingStore& io = host_.backingStore();
    uint32_t b = slotFirstBlock(host_.header(), slot());
    if (!io.canReadBlock(b))
        throw error_red_pointer("Unable to seek to offset of chain " + std::to_string(replica_));
    if (!slotIsValid() && host_.tracing(kTraceStore))
        host_.trace("Checksum for pointer chain " + std::to_string(replica_) + " does not match.");
    const uint32_t magic = info(kind_).magic;
    std::vector<uint8_t> head(blockSize_);
    for (;;) {
        // A run: blocks at consecutive numbers, each linked to the next. Its
        // first block alone tells whether it goes on.
        ChainElm run;
        run.first = b;
        io.readBlocks(head.data(), b, 1);
        if (get32(head.data() + kBlockMagicAt) != magic) badMagic(b);
        run.count = 1;
        uint32_t next = get32(head.data() + kBlockNextAt);
        // 0 ends the chain and is tested on its own because b + 1 could wrap to 0.
        bool more = next != 0 && next == b + 1;
        if (more) {
            // Room for the blocks up to the end of the file (within reason),
            // read ahead in chunks that double while the run goes on: a long
            // run takes a few reads, a short one reads little beyond its end.
            uint64_t left = io.blockCount() > next ? io.blockCount() - next : 1;
            // Growth inside this reservation remaps nothing. With 4 KiB blocks it covers at most
            // 8193 of them; a longer run still loads, as resize then moves it to a larger region.
            run.buffer.reserve(size_t(1 + std::min<uint64_t>(left, kReserveBytes / blockSize_)) *
                               blockSize_);
        }
        run.buffer.resize(blockSize_);
        std::memcpy(run.buffer.data(), head.data(), blockSize_);
        uint32_t block = next;
        // At the start of each round, block equals run.first + run.count. For a run of 5 in a
        // longer file, head gives the first block, chunks of 1 and 2 bring the count to 4, and the
        // chunk of 4 stops at its first block, leaving three surplus ones in the buffer.
        for (uint32_t chunk = 1; more; chunk = std::min(chunk * 2, kReadAhead)) {
            // At least 1, because a round that read nothing would leave more set and repeat
            // forever.
            uint32_t left = io.blockCount() > block ? io.blockCount() - block : 1;
            uint32_t n = std::min(chunk, left);
            run.buffer.resize(size_t(run.count + n) * blockSize_);
            io.readBlocks(run.buffer.data() + size_t(run.count) * blockSize_, block, n);
            for (uint32_t k = 0; k < n; ++k) {
                const uint8_t* p = run.buffer.data() + size_t(run.count) * blockSize_;
                if (get32(p + kBlockMagicAt) != magic) badMagic(block);
                ++run.count;
                next = get32(p + kBlockNextAt);
                if (next == 0 || next != block + 1) {
                    more = false;
                    break;
                }
                block = next;
            }
        }
        run.buffer.resize(size_t(run.count) * blockSize_);
        run.buffer.shrinkToFit();
        // Also stops a chain that links back into itself.
        host_.bitmap().markAllocated(run.first, run.count);
        runStart_.push_back(capacity_);
        runBlock_.push_back(blocks_);
        capacity_ += uint64_t(run.count) * perBlock_;
        blocks_ += run.count;
        // What another replica holds is not known: every block differs.
        for (uint32_t k = 0; k < run.count; ++k) stamp_.push_back(freshStamp());
        pending_.resize(blocks_, false);
        runs_.push_back(std::move(run));
        if (next == 0) break;
        b = next;
    }
    freeHint_ = 0;
}

// Builds zeroed blocks linked to one another and writes them before touching any member, so a
// failed write leaves the chain as it was. For first 40 and count 3 the links are 41, 42 and 0.
// Linking the run to its predecessor is left to grow.
void ChainBase::appendRun(uint32_t first, uint32_t count) {
    ChainElm run;
    run.first = first;
    run.count = count;
    run.buffer.resize(size_t(count) * blockSize_);
    std::memset(run.buffer.data(), 0, run.buffer.size());
    for (uint32_t j = 0; j < count; ++j) {
        uint8_t* p = run.buffer.data() + size_t(j) * blockSize_;
        put32(p + kBlockMagicAt, info(kind_).magic);
        put32(p + kBlockNextAt, j + 1 < count ? first + j + 1 : 0);
        put32(p + kBlockOwnerAt, replica_);
        put32(p + kBlockIndexAt, j);
    }
    host_.backingStore().writeBlocks(first, run.buffer.data(), count);
    runStart_.push_back(capacity_);
    runBlock_.push_back(blocks_);
    capacity_ += uint64_t(count) * perBlock_;
    blocks_ += count;
    // Stamp 0 fits because the entries are all zero, and nothing is pending because the blocks
    // were just written.
    stamp_.resize(blocks_, 0);
    pending_.resize(blocks_, false);
    runs_.push_back(std::move(run));
}

// pending_ keeps a block from being queued twice, however often its entries change.
void ChainBase::toWrite(uint32_t b) {
    if (pending_[b]) return;
    pending_[b] = true;
    toWrite_.push_back(b);
}

void ChainBase::create(uint32_t first, uint32_t count) {
    if (count == 0) throw error_consistency("Zero blocks in pointer block sub-chain");
    appendRun(first, count);
}

// Looks at the run flags only: blocks queued by copyFrom do not set them, so blocksToWrite can be
// above 0 while this is false.
bool ChainBase::isDirty() const {
    return std::any_of(runs_.begin(), runs_.end(), [](const ChainElm& r) { return r.dirty; });
}

void ChainBase::markDirty() {
    if (runs_.empty()) return;
    runs_.front().dirty = true;
    for (uint32_t b = 0; b < blocks_; ++b) toWrite(b);
}

void ChainBase::writeOut() {
    BackingStore& io = host_.backingStore();
    // Sorting makes neighbours adjacent and lets run move forward only. With two runs of 4 blocks,
    // a queue of 7, 2, 3 becomes one write of two blocks at offset 2 of the first run and one of a
    // single block at offset 3 of the second.
    std::sort(toWrite_.begin(), toWrite_.end());
    size_t run = 0;
    for (size_t i = 0; i < toWrite_.size();) {
        uint32_t b = toWrite_[i];
        while (run + 1 < runs_.size() && runBlock_[run + 1] <= b) ++run;
        // Consecutive blocks of one run lie consecutively in the file.
        const uint32_t end = runBlock_[run] + runs_[run].count;
        size_t j = i + 1;
        while (j < toWrite_.size() && toWrite_[j] == toWrite_[j - 1] + 1 && toWrite_[j] < end) ++j;
        const uint32_t at = b - runBlock_[run];
        io.writeBlocks(runs_[run].first + at, runs_[run].buffer.data() + size_t(at) * blockSize_,
                       uint32_t(j - i));
        i = j;
    }
    for (uint32_t b : toWrite_) pending_[b] = false;
    toWrite_.clear();
    for (ChainElm& run : runs_) run.dirty = false;
}

// Writes the new run empty, flushes, and only then links it from the old last block in memory;
// writeOut later carries that link to the file. An empty chain has nothing to link, and storeSlot
// records its first block instead. If the write or the flush fails, the blocks go back to the
// bitmap.
void ChainBase::grow(uint32_t blocks) {
    if (blocks == 0) throw error_consistency("Zero blocks in pointer block sub-chain");
    BlockBitmap& bitmap = host_.bitmap();
    uint32_t s = bitmap.allocate(blocks);
    if (s == 0) {
        host_.growStore(blocks);
        s = bitmap.allocate(blocks);
        if (s == 0)
            throw error_dbnospace("Unable to allocate " + std::to_string(blocks) +
                                  " blocks even after attempted database growth!");
    }
    bool linked = !runs_.empty();
    try {
        appendRun(s, blocks);
    } catch (...) {
        bitmap.release(s, blocks);
        throw;
    }
    if (linked) {
        // The new blocks are durable before any link to them can reach the
        // file: a crash may keep the link of an uncommitted replica, and a
        // replica linking to unwritten blocks would make every open fail.
        try {
            host_.backingStore().flush();
        } catch (...) {
            // Undoes appendRun member by member. lastRun_ needs no reset, as no entry of the new
            // run has been looked up yet.
            capacity_ -= uint64_t(blocks) * perBlock_;
            blocks_ -= blocks;
            runStart_.pop_back();
            runBlock_.pop_back();
            stamp_.resize(blocks_);
            pending_.resize(blocks_);
            runs_.pop_back();
            bitmap.release(s, blocks);
            throw;
        }
    }
    if (linked) {
        ChainElm& last = runs_[runs_.size() - 2];
        put32(last.buffer.data() + size_t(last.count - 1) * blockSize_ + kBlockNextAt, s);
        last.dirty = true;
        toWrite(runBlock_[runs_.size() - 2] + last.count - 1);
    }
    if (host_.tracing(kTraceStore))
        host_.trace("Chain " + std::to_string(replica_) + " in chain-block " +
                    std::to_string(uint32_t(kind_)) + " was grown with " + std::to_string(blocks) +
                    " blocks to " + std::to_string(runs_.size()) + " chain elements (" +
                    std::to_string(capacity_) + " pointers)");
}

void ChainBase::reserveFor(const ChainBase& source) {
    uint64_t a = capacity_;
    uint64_t b = source.capacity_;
    if (a >= b) return;
    if (host_.tracing(kTraceStore))
        host_.trace("Allocating extra blocks needed to copy chain " +
                    std::to_string(source.replica_) + " into chain " + std::to_string(replica_));
    // Rounds up to whole blocks: with 100 entries per block, going from 200 to 350 entries takes
    // (150 + 99) / 100 = 2 blocks.
    grow(uint32_t((b - a + perBlock_ - 1) / perBlock_));
}

// The two chains may be split into runs differently, so b counts this chain's blocks while srcRun
// and srcBlock find the same block in the source. Block heads are left alone because links and
// owner belong to each replica. Blocks past the source's end are zeroed unless stamp 0 says they
// already are.
void ChainBase::copyFrom(const ChainBase& source) {
    reserveFor(source);
    // Both chains have the same entries per block, so entry block j of one
    // covers the same entry numbers as entry block j of the other.
    const size_t bytes = size_t(perBlock_) * width_;
    size_t srcRun = 0, srcBlock = 0;
    uint32_t b = 0;
    for (ChainElm& run : runs_) {
        for (uint32_t j = 0; j < run.count; ++j, ++b) {
            uint8_t* to = run.buffer.data() + size_t(j) * blockSize_ + kBlockEntriesAt;
            if (srcRun < source.runs_.size()) {
                const ChainElm& from = source.runs_[srcRun];
                const uint64_t stamp = source.stamp_[b];
                if (stamp_[b] != stamp) {
                    std::memcpy(to, from.buffer.data() + srcBlock * blockSize_ + kBlockEntriesAt,
                                bytes);
                    stamp_[b] = stamp;
                    toWrite(b);
                }
                if (++srcBlock == from.count) {
                    ++srcRun;
                    srcBlock = 0;
                }
            } else if (stamp_[b] != 0) {
                std::memset(to, 0, bytes);
                stamp_[b] = 0;
                toWrite(b);
            }
        }
    }
    putSlotCounter(host_.header(), slot(), slotCounter(host_.header(), source.slot()));
    // The hint holds here too: the entries now match, and a hint at the source's capacity is where
    // any extra, zeroed entries of this chain start.
    freeHint_ = source.freeHint_;
}

void ChainBase::storeSlot() {
    uint8_t* header = host_.header();
    // Needs at least one run. After copyFrom the stored counter becomes one above the source's.
    putSlot(header, slot(), slotCounter(header, slot()) + 1, runs_.front().first);
}

// Tries the run of the previous lookup before a binary search; i must be below capacity_. Testing
// i < runStart_[run] first keeps the unsigned subtraction from wrapping. With 100 entries per
// block and runs starting at 0 and 300, i = 450 gives run 1 and j = 150, which is entry 50 of that
// run's block 1.
const uint8_t* ChainBase::locate(uint64_t i, size_t& run) const {
    run = lastRun_;
    if (run >= runs_.size() || i < runStart_[run] ||
        i - runStart_[run] >= uint64_t(runs_[run].count) * perBlock_) {
        run =
            size_t(std::upper_bound(runStart_.begin(), runStart_.end(), i) - runStart_.begin()) - 1;
        lastRun_ = run;
    }
    uint64_t j = i - runStart_[run];
    return runs_[run].buffer.data() + (j / perBlock_) * blockSize_ + kBlockEntriesAt +
           (j % perBlock_) * width_;
}

const uint8_t* ChainBase::entryBytes(uint64_t i) const {
    if (i >= capacity_)
        throw error_internal("Pointer for lblock " + std::to_string(i) +
                             " cannot be fetched in chain " + std::to_string(replica_));
    size_t run;
    return locate(i, run);
}

// Does the bookkeeping before the caller stores the bytes, so a call counts as a change even if
// the value stays the same. The fresh stamp makes the next copyFrom into another replica move this
// block. Its low three bits hold the replica number: the third stamp of replica 2 is 3 << 3 | 2 =
// 26, which no other replica below 8 can produce.
uint8_t* ChainBase::changeEntry(uint64_t i) {
    if (i >= capacity_)
        throw error_internal("Pointer for lblock " + std::to_string(i) +
                             " does not exist in chain " + std::to_string(replica_));
    size_t run;
    const uint8_t* p = locate(i, run);
    runs_[run].dirty = true;
    const uint32_t b = runBlock_[run] + uint32_t((i - runStart_[run]) / perBlock_);
    stamp_[b] = freshStamp();
    toWrite(b);
    // The caller may be about to zero this entry, so the hint must not stay above it; if the entry
    // stays in use, firstZero just steps over it again.
    freeHint_ = std::min(freeHint_, i);
    return const_cast<uint8_t*>(p);
}

// Scans from freeHint_ and stores where it stopped, so later calls skip the used entries. When
// none is free the hint becomes capacity_, which is the first entry of the next run that grow
// adds.
int64_t ChainBase::firstZero() const {
    for (size_t r = 0; r < runs_.size(); ++r) {
        uint64_t end = runStart_[r] + uint64_t(runs_[r].count) * perBlock_;
        if (end <= freeHint_) continue;
        for (uint64_t i = std::max(freeHint_, runStart_[r]); i < end; ++i) {
            uint64_t j = i - runStart_[r];
            const uint8_t* p = runs_[r].buffer.data() + (j / perBlock_) * blockSize_ +
                               kBlockEntriesAt + (j % perBlock_) * width_;
            if (get32(p) == 0) {
                freeHint_ = i;
                return int64_t(i);
            }
        }
    }
    freeHint_ = capacity_;
    return -1;
}

}  // namespace tsdb
