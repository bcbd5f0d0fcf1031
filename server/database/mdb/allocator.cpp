/*
 * Hands out space in the block file by reading and changing one mark byte per block, which it
 * keeps in map blocks loaded on first use. Record space comes from walking the chunks inside a
 * data block, whole blocks from scanning for an empty mark; both scans start at a given or
 * remembered block and go back to the first data block once before giving up. A mark change goes
 * to the journal, then to the undo list, then to the cached byte, and the transaction callbacks at
 * the end either drop the undo entries, hand them to the enclosing transaction or play them back.
 * initAllocator must run before marks are asked for, since it sets where the map lies.
 */
#include "server/database/mdb/allocator.h"

#include <algorithm>
#include <cstring>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/storage.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using format::get32;
using format::put32;

namespace {

std::string zeroLengthText(uint32_t offset, uint32_t block) {
    return "Object at offset " + std::to_string(offset) + " in block " + std::to_string(block) +
           " has zero length";
}

// A chunk word that cannot be walked past: too short, or running beyond
// the end of the block.
void checkChunk(uint32_t word, uint32_t offset, uint32_t block, uint32_t b) {
    uint32_t len = chunk::lengthOf(word);
    // Clearing the free bit turns the words 0 and 1 both into length 0, with which a walk over the
    // chunks would stay at the same offset for good.
    if (len < 2) throw error_consistency(zeroLengthText(offset, block));
    // The sum is taken in 64 bits: a damaged length near 4 GiB would wrap in 32 bits and pass as a
    // small end offset.
    if (uint64_t(offset) + len > b)
        throw error_consistency("Object at offset " + std::to_string(offset) + " in block " +
                                std::to_string(block) + " runs beyond the end of the block");
}

// Marks 0, 1, 2 and 4 to 7; any other byte is a damaged map.
bool knownMark(uint8_t m) { return m <= mark::kLob && m != 3; }

}  // namespace

// ChunkHandle (the walks the allocator needs; split, free and resize are
// with the object records).

uint32_t ChunkHandle::blockSize() const { return engine_->file.blockSize(); }

uint32_t ChunkHandle::word() const { return get32(data.get() + offset); }

// Widened before the multiplication, because byte positions exceed 32 bits once the file passes 4
// GiB.
uint64_t ChunkHandle::position() const { return uint64_t(block) * blockSize() + offset; }

// Adds up the free chunks over the whole block without stopping early, so a damaged chunk anywhere
// in it throws. With 8192-byte blocks the limit is 2048: 2046 free bytes give kFull, 2048 give
// kUsed, and all 8192 give kEmpty.
uint8_t ChunkHandle::blockState() const {
    uint32_t b = blockSize();
    uint64_t free = 0;
    for (uint32_t o = 0; o < b;) {
        uint32_t w = get32(data.get() + o);
        checkChunk(w, o, block, b);
        if (chunk::isFree(w)) free += chunk::lengthOf(w);
        o += chunk::lengthOf(w);
    }
    if (free == b) return mark::kEmpty;
    return free < uint64_t(b) * 25 / 100 ? mark::kFull : mark::kUsed;
}

// Allocator

Allocator::Allocator(Engine& engine) : engine_(engine) {}

uint32_t Allocator::blockSize() const { return engine_.file.blockSize(); }

uint32_t Allocator::firstData() const { return engine_.file.firstDataBlock(); }

// One map block holds a mark for blockSize() blocks. With 8192-byte blocks and a map of 2 blocks,
// block 16383 is covered (16383 / 8192 = 1) and block 16384 is not.
bool Allocator::covered(uint32_t n) const { return n / blockSize() < mapBlocks_; }

// Loads the map block on first use and remembers it, since scans ask for neighbouring marks in a
// row. n must be covered: no check is made here, and a larger n would read a block behind the map
// as marks. The returned reference and memo_ survive later insertions into the std::map, but not
// the erasure of their own entry.
Allocator::MapBlock& Allocator::mapBlockOf(uint32_t n) {
    uint32_t number = mapStart_ + n / blockSize();
    if (memo_ != nullptr && memoNumber_ == number) return *memo_;
    auto it = map_.find(number);
    if (it == map_.end()) {
        uint32_t b = blockSize();
        MapBlock fresh;
        fresh.bytes = std::make_unique<uint8_t[]>(b);
        engine_.file.readBytes(fresh.bytes.get(), uint64_t(number) * b, b);
        bool inserted;
        std::tie(it, inserted) = map_.emplace(number, std::move(fresh));
        if (!inserted) throw error_internal("Lazy map-loading error in allocator");
    }
    memoNumber_ = number;
    memo_ = &it->second;
    return *memo_;
}

// Forgets all state of an earlier map, then reads the marks in order to refuse unknown ones and
// count the rest. Undo entries and held-back blocks are dropped too, so no transaction may be
// open.
void Allocator::initAllocator(uint32_t mapStart, uint32_t mapBlocks) {
    map_.clear();
    memo_ = nullptr;
    undo_.clear();
    quarantine_.clear();
    roving_ = 0;
    uint32_t b = blockSize();
    // Must come before the scan, whose lookups divide by the block size.
    if (b == 0)
        throw error_internal("Allocation map initialization attempted before block size was found");
    mapStart_ = mapStart;
    mapBlocks_ = mapBlocks;
    uint64_t counts[8] = {};
    uint64_t total = uint64_t(mapBlocks) * b;
    for (uint64_t n = 0; n < total; ++n) {
        uint8_t m = blockMark(uint32_t(n));
        if (!knownMark(m))
            throw error_consistency("Unknown alloc. bitmap (" + std::to_string(m) + ") for block " +
                                    std::to_string(n));
        // m is at most 7 here because knownMark passed it, which keeps the index inside counts.
        ++counts[m];
        // Keeps the scan of a large map from holding all of it in memory: loading a fourth map
        // block drops the lowest one, so after a map of 10 blocks only 7, 8 and 9 remain cached.
        // Dropping is possible only here, where no mark has been changed since loading; later the
        // cached copy must stay.
        if (map_.size() >= 4) {
            uint32_t current = mapStart_ + uint32_t(n / b);
            while (map_.size() >= 4) {
                auto victim =
                    map_.begin()->first == current ? std::next(map_.begin()) : map_.begin();
                map_.erase(victim);
            }
            // The memo may point into an entry just erased.
            memo_ = nullptr;
        }
    }
    if (tracing(kTraceNotes)) {
        static const struct {
            const char* text;
            uint8_t mark;
        } lines[] = {{"Empty blocks: ", mark::kEmpty},
                     {"Used blocks: ", mark::kUsed},
                     {"Full blocks: ", mark::kFull},
                     {"Root index blocks: ", mark::kIndexRoot},
                     {"Non-root index blocks: ", mark::kIndexInner},
                     {"Leaf blocks: ", mark::kIndexLeaf},
                     {"Lob blocks: ", mark::kLob}};
        for (const auto& l : lines) trace(l.text + std::to_string(counts[l.mark]));
    }
}

std::string damagedByteText(const std::string& what, uint64_t at, uint32_t blockSize,
                            const std::vector<MapUpdate>& updates, const std::string& journal) {
    // A half-open test: an update of 4 bytes at position 100 covers bytes 100 to 103, not 104.
    const bool replayed = std::any_of(updates.begin(), updates.end(), [&](const MapUpdate& u) {
        return at >= u.position && at < u.position + u.n;
    });
    return what + " is damaged at byte " + grouped(at) + " (in block " + grouped(at / blockSize) +
           ")" + (replayed ? " as a transaction of " + journal + " writes it" : "") +
           "; restore it from a backup";
}

// Reads the map into a buffer of its own rather than through mapBlockOf, so the cache keeps
// nothing of the overlaid bytes and the check does not depend on initAllocator. The block size
// must be known already.
bool Allocator::checkMap(uint32_t mapStart, uint32_t mapBlocks,
                         const std::vector<MapUpdate>& updates, uint64_t replayEnd) {
    const uint32_t b = blockSize();
    const uint64_t from = uint64_t(mapStart) * b;
    const uint64_t to = from + uint64_t(mapBlocks) * b;
    // The replay's updates that touch the map, in replay order: the last
    // one over a byte is what it holds after the replay.
    std::vector<MapUpdate> touching;
    for (const MapUpdate& u : updates)
        if (u.position < to && u.position + u.n > from) touching.push_back(u);
    auto bytes = std::make_unique_for_overwrite<uint8_t[]>(b);
    uint64_t lastInUse = 0, lastInUseAt = 0;
    bool anyInUse = false;
    for (uint32_t i = 0; i < mapBlocks; ++i) {
        const uint64_t at = from + uint64_t(i) * b;
        engine_.file.readBytes(bytes.get(), at, b);
        for (const MapUpdate& u : touching)
            overlayUpdate(bytes.get(), b, at, u.data, u.n, u.position);
        for (uint32_t k = 0; k < b; ++k) {
            const uint8_t m = bytes[k];
            const uint64_t block = uint64_t(i) * b + k;
            if (!knownMark(m))
                throw error_consistency(
                    "Unknown alloc. bitmap (" + std::to_string(m) + ") for block " +
                    std::to_string(block) + ": " +
                    damagedByteText("the block map of " + engine_.file.path(), at + k, b, updates,
                                    engine_.file.journalName()));
            // Blocks are visited in ascending order, so the last assignment leaves the highest
            // block in use, along with the position of its mark for the error text.
            if (m != mark::kEmpty) {
                lastInUse = block;
                lastInUseAt = at + k;
                anyInUse = true;
            }
        }
    }
    // With no block in use there is no last block to demand, so the file's length is not checked.
    if (!anyInUse) return false;
    // What the replay writes behind the end of the file is there after it.
    const uint64_t need = (lastInUse + 1) * b;
    // The file must hold the last used block completely: if that is block 100 of 8192 bytes, need
    // is 101 * 8192 = 827392 bytes.
    const uint64_t size = engine_.file.fileSize();
    if (std::max(size, replayEnd) < need)
        // One damaged byte of the map marks a block far out just as well.
        throw error_consistency(cutShortText(
            engine_.file.path(), size, need, "its block map needs",
            "its block map is damaged at byte " + grouped(lastInUseAt) + " (in block " +
                grouped(lastInUseAt / b) + "), which marks block " +
                grouped(lastInUse) + " in use"));
    return true;
}

uint8_t Allocator::blockMark(uint32_t n) {
    if (!covered(n)) throw error_range("Block " + std::to_string(n) + " is beyond the map");
    return mapBlockOf(n).bytes[n % blockSize()];
}

uint8_t Allocator::queryBlockMark(uint32_t n) {
    if (!covered(n))
        throw error_range("Block " + std::to_string(n) + " for mark query is out of range");
    return blockMark(n);
}

// Expects an open transaction and a covered n; markBlock is the variant that checks the range.
// With the map at block 3 and 8192-byte blocks, the mark of block 10000 is at (3 + 1) * 8192 +
// 1808 = 34576.
void Allocator::setBlockMark(uint32_t n, uint8_t m) {
    MapBlock& mb = mapBlockOf(n);
    uint32_t b = blockSize();
    uint8_t old = mb.bytes[n % b];
    uint64_t pos = uint64_t(mapStart_ + n / b) * b + n % b;
    // Journalled first: a write the journal refuses changes nothing here.
    engine_.transactions.journalWrite(&m, 1, pos);
    // The entry takes the old mark and the old freed flag, so it has to be made before either
    // changes below.
    undo_.push_back(Undo{engine_.transactions.depth(), n, old, mb.freed});
    // Only a block going from used to empty counts as freed. The flag covers the entire map block,
    // so one freed block makes findEmpty without any pass over all blocks of that map block until
    // the transaction ends.
    if (old != mark::kEmpty && m == mark::kEmpty) {
        mb.freed = true;
        quarantine_.insert(n);
    }
    mb.bytes[n % b] = m;
}

void Allocator::markBlock(uint32_t n, uint8_t m) {
    if (!covered(n))
        throw error_range("Block " + std::to_string(n) + " for marking is out of range");
    setBlockMark(n, m);
}

// Walks until a fitting chunk is known and a quarter of the block is seen to be free, or to the
// block's end. The last fitting chunk met wins, not the first: for 200 bytes in an 8192-byte block
// with 300 free at 0, 4000 used, then 2000 free at 4300, the walk goes on past the first (300 <
// 2048) and returns offset 4300.
bool Allocator::findChunkInBlock(ChunkHandle& h, uint32_t size, bool& nearlyFull) {
    if (blockMark(h.block) == mark::kEmpty)
        throw error_internal("Search for placeholder in empty block");
    ++metrics_.bloads;
    uint32_t b = blockSize();
    h.engine_ = &engine_;
    h.data = engine_.readBlockCopy(h.block);
    uint64_t threshold = uint64_t(b) * 25 / 100;
    uint64_t free = 0;
    bool found = false;
    uint32_t at = 0;
    for (uint32_t o = 0; o < b;) {
        uint32_t w = get32(h.data.get() + o);
        checkChunk(w, o, h.block, b);
        uint32_t len = chunk::lengthOf(w);
        if (chunk::isFree(w)) {
            free += len;
            if (len >= size) {
                found = true;
                at = o;
            }
        }
        o += len;
        if (free >= threshold && found) break;
    }
    nearlyFull = free < threshold;
    if (!found) {
        // Without its data the handle tests false, which tells the caller that it holds no chunk.
        h.data.reset();
        return false;
    }
    h.offset = at;
    return true;
}

// Tries up to three passes: the hint block alone, then from roving_ to the end of the existing
// file, then from the first data block with growth allowed. With hint 700 and roving_ 500 that is
// block 700, blocks 500 onwards, then everything from the start. The chunk returned is still free
// and may be longer than size; the caller carves its part from it.
ChunkHandle Allocator::allocateSpace(uint32_t hint, uint32_t size) {
    if (hint != 0)
        ++metrics_.hintCalls;
    else
        ++metrics_.nohintCalls;
    uint32_t b = blockSize();
    uint32_t start = hint != 0 ? hint : roving_;
    bool fullHintTried = false;
    for (;;) {
        // Only a pass from the start of the data blocks without a hint may
        // grow the file.
        bool mayGrow = hint == 0 && roving_ == 0;
        for (uint32_t d = std::max(start, firstData()); covered(d); ++d) {
            if (!mayGrow && !engine_.file.blockExists(d)) break;
            engine_.file.ensureBlock(d);
            uint8_t m = blockMark(d);
            if (m == mark::kEmpty) {
                std::unique_ptr<uint8_t[]> copy = engine_.readBlockCopy(d);
                if (tracing(kTraceDetail))
                    trace("Found empty block - starting from scratch on that one");
                // Only this first word needs writing, as one free chunk spans the block: for 8192
                // bytes the word is 8193. It is journalled in one transaction with the mark,
                // because a block marked used without a valid word would fail the next walk.
                put32(copy.get(), b | chunk::kFreeBit);
                TransactionScope transaction(engine_.transactions);
                engine_.transactions.journalWrite(copy.get(), 4, uint64_t(d) * b);
                setBlockMark(d, mark::kUsed);
                transaction.end(true);
                roving_ = d;
                return ChunkHandle(engine_, d, 0, std::move(copy));
            }
            // Full blocks are skipped in the general passes; only a hint naming one gets it
            // searched, since a small chunk may still fit there.
            if (m == mark::kUsed || (m == mark::kFull && d == hint && !fullHintTried)) {
                ChunkHandle h(engine_, d, 0, nullptr);
                bool nearlyFull = false;
                bool found = findChunkInBlock(h, size, nearlyFull);
                if (nearlyFull && m != mark::kFull) {
                    if (tracing(kTraceNotes))
                        trace("Marked block " + std::to_string(d) + " as full");
                    // The mark is lowered to full even when a chunk was found, so later passes
                    // skip the block.
                    TransactionScope transaction(engine_.transactions);
                    setBlockMark(d, mark::kFull);
                    transaction.end(true);
                }
                if (found) {
                    // roving_ stays away from a nearly full block, as the next search without a
                    // hint starts there.
                    if (!nearlyFull) roving_ = d;
                    return h;
                }
                if (m == mark::kFull) fullHintTried = true;
            }
            if (hint != 0) break;
        }
        if (hint != 0) {
            ++metrics_.hintfail;
            hint = 0;
            start = roving_;
            continue;
        }
        // roving_ at 0 means the pass just ended began at the first data block and could grow the
        // file, so nothing is left to try.
        if (roving_ == 0) break;
        roving_ = 0;
        ++metrics_.lastfail;
        start = 0;
    }
    if (tracing(kTraceFlips)) trace("No valid block found for space allocation");
    throw error_dbnospace("No free blocks in meta database");
}

// Leaves the mark alone: until the caller sets it, a second call can return the same block. Marks
// are tested before ensureBlock, so the file grows only for a block that will be returned. A start
// of 0 gives a single pass.
uint32_t Allocator::findEmpty(uint32_t start, bool any, bool direct) {
    for (;;) {
        for (uint32_t d = std::max(start, firstData()); covered(d); ++d) {
            if (blockMark(d) != mark::kEmpty) continue;
            if (!any && mapBlockOf(d).freed) continue;
            if (direct && quarantined(d)) continue;
            engine_.file.ensureBlock(d);
            return d;
        }
        if (start == 0) break;
        start = 0;
    }
    if (tracing(kTraceFlips)) trace("No valid empty block found for empty block allocation");
    throw error_dbnospace("No empty blocks in meta database");
}

uint32_t Allocator::allocateEmptyBlock(uint32_t start, bool any) {
    return findEmpty(start, any, false);
}

// Every block freed in the open transaction is held back already; the
// map block's freed flag would bar its whole range.
uint32_t Allocator::allocateDirectBlock(uint32_t start) { return findEmpty(start, true, true); }

// Cached map blocks are enough, because the flag exists only in the cache and no entry is evicted
// after start-up.
void Allocator::clearMapFlags() {
    for (auto& [number, mb] : map_) mb.freed = false;
}

// Holds back the blocks from the first to the last byte written: 4 bytes at 8190 with 8192-byte
// blocks touch blocks 0 and 1. Length 0 must return early, since at position 0 the last byte would
// wrap round to a huge number.
void Allocator::journalled(uint64_t position, uint64_t length) {
    if (length == 0) return;
    uint32_t b = blockSize();
    for (uint64_t n = position / b; n <= (position + length - 1) / b; ++n)
        quarantine_.insert(uint32_t(n));
}

// Changes of an ended inner transaction now belong to the one around it: entries of depth 3 become
// depth 2, so aborting depth 2 still takes them back. Depths do not decrease towards the end of
// undo_, which lets the walk stop at the first smaller one.
void Allocator::endedInner(size_t depth) {
    for (auto it = undo_.rbegin(); it != undo_.rend() && it->depth >= depth; ++it)
        it->depth = depth - 1;
}

// Newest first, so a block changed twice ends at its oldest mark: after 1 to 2 to 0 the entries
// restore 2, then 1. Only the cached map is put back here, and the blocks stay in quarantine_,
// since the journal half may still name them.
void Allocator::aborted(size_t depth) {
    uint32_t b = blockSize();
    while (!undo_.empty() && undo_.back().depth >= depth) {
        const Undo& u = undo_.back();
        MapBlock& mb = mapBlockOf(u.block);
        mb.bytes[u.block % b] = u.mark;
        mb.freed = u.freed;
        undo_.pop_back();
    }
}

// The marks are final, so nothing may be undone any more and freed blocks can be handed out again.
// quarantine_ is kept: direct writes must wait for journalFlipped, not just for the commit.
void Allocator::committed() {
    undo_.clear();
    clearMapFlags();
}

}  // namespace mdb
