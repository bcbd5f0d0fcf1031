/*
 * Creates, describes, copies and frees series, and answers simple questions about them. A check ID
 * names the first entry of a linked list of levels, and each level owns a run of blocks used as a
 * ring between a head and a tail. Creation works from the bottom up: sizes are computed and
 * tested, the levels are allocated from last to first, and the check ID comes last, so an
 * unfinished series has no ID. Lookups by ID share one test of whether the series is in use.
 */
#include "server/tsdb/store/series.h"

#include <algorithm>
#include <array>

#include "common/numbers.h"
#include "server/tsdb/store/levels.h"

namespace tsdb {

namespace {

constexpr uint64_t kRingLimit = uint64_t(1) << 32;

// Ring offsets are 32-bit: a ring of 4 GiB or more would wrap them.
void requireRingFits(uint32_t dblocks, uint32_t blockSize) {
    // The product is made in 64 bits. Exactly 4 GiB is refused too, for example 1048576 blocks of
    // 4096 bytes.
    if (uint64_t(dblocks) * blockSize >= kRingLimit)
        throw error_range("Level of " + uint2str(dblocks) + " blocks of " + uint2str(blockSize) +
                          " bytes reaches the 4 GiB ring limit");
}

// The blocks of a level of the entries.
uint32_t levelBlocks(uint64_t recordSize, uint64_t entries, uint32_t blockSize) {
    // Rounds up to whole blocks: 1000 entries of 28 bytes are 28000 bytes, which take 7 blocks of
    // 4096. With 0 entries the result is 0, which allocate_level refuses.
    return uint32_t((recordSize * entries + blockSize - 1) / blockSize);
}

// Allocates the levels of {dblocks, resolution} pairs given first first,
// last first; a failure releases those already made.
uint32_t allocateLevels(Store& store, const std::vector<std::array<uint32_t, 2>>& levels) {
    uint32_t next = 0;
    try {
        // An entry stores the number of the level after it, so that level must exist first. For
        // levels A, B, C, C is made with link 0, then B linking to C, then A linking to B, and A's
        // number is returned. An empty vector returns 0.
        for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
            next = allocate_level(store, (*it)[0], (*it)[1], next);
            if (next == 0) throw error_internal("allocate_level() returned 0");
        }
    } catch (...) {
        // When allocate_level throws, next still holds the level made before it, which heads the
        // chain of those already made.
        store.releaseLevelList(next);
        throw;
    }
    return next;
}

// The check ID for a new level list; no ID releases the list again.
uint32_t allocateSeries(Store& store, uint32_t datatype, uint32_t first,
                        Store::Durability durability = Store::Durability::committed) {
    try {
        return store.allocateCheckId(datatype, first, durability);
    } catch (const error_dbnospace&) {
        store.releaseLevelList(first);
        throw;
    }
}

}  // namespace

// Takes a run of blocks, growing the file if needed, then a free level entry, growing that table
// if needed, and starts the ring empty. Until the entry is stored nothing else refers to the run,
// so the failure paths release it by hand. The number returned is never 0.
uint32_t allocate_level(Store& store, uint32_t dblocks, uint32_t resolution, uint32_t next) {
    for (;;) {
        // No run of 0 blocks exists: growing the file for one would only
        // waste a tenth of it.
        if (dblocks == 0) throw error_dbnospace("Unable to allocate 0 blocks in db file");
        uint32_t start = store.bitmap().allocate(dblocks);
        // The bitmap can hand out blocks beyond the present end of the file: in a file of 1000
        // blocks, a run of 20 at 990 would end at 1010. Such a run is given back before the file
        // grows, so that the second attempt can use those blocks again.
        if (start == 0 || uint64_t(start) + dblocks > store.backingStore().blockCount()) {
            if (start != 0) store.bitmap().release(start, dblocks);
            store.growStore(dblocks);
            start = store.bitmap().allocate(dblocks);
            if (start == 0)
                throw error_dbnospace("Unable to allocate " + uint2str(dblocks) +
                                      " blocks in db file");
            if (uint64_t(start) + dblocks > store.backingStore().blockCount()) {
                store.bitmap().release(start, dblocks);
                throw error_dbnospace("Unable to grow TSDB to " +
                                      uint64_2str(uint64_t(start) + dblocks) + " blocks");
            }
        }
        LBlockChain& lb = store.lblocks();
        int64_t h = lb.firstFree();
        // A negative number means no free entry. After growing, the search is repeated, as grow()
        // itself is not asked for a number here.
        if (h < 0) {
            try {
                lb.grow(1);
            } catch (...) {
                store.bitmap().release(start, dblocks);
                throw;
            }
            h = lb.firstFree();
            if (h < 0) {
                store.bitmap().release(start, dblocks);
                throw error_dbnospace("Unable to get free lblock pointer");
            }
        }
        uint32_t lblock = uint32_t(h);
        // If the entry found is number 0, it is filled all the same and the loop makes the level
        // again with another run and entry. As a link, 0 marks the end of a list, so no usable
        // level can have that number.
        lb.setEntry(lblock, LBlockEntry{start, dblocks, next, resolution});
        while (store.heads().capacity() <= lblock) store.heads().grow(1);
        while (store.tails().capacity() <= lblock) store.tails().grow(1);
        // A write measures its room from the committed Head replica, which
        // lags behind the working one until the next commit: a level made
        // since then (a merge's new list, written at once) must find its
        // entry there too.
        while (store.committedHeads().capacity() <= lblock) store.committedHeads().grow(1);
        // Equal head and tail mean an empty ring, so positions left by a former use of the entry
        // must not remain.
        store.heads().setEntry(lblock, 0);
        store.tails().setEntry(lblock, 0);
        // Entry 0 keeps its blocks and is never used.
        if (lblock != 0) return lblock;
    }
}

uint32_t allocate_described_ts(Store& store, const time_series_layout_t& layout,
                               Store::Durability durability) {
    if (layout.levels.empty())
        throw error_internal("allocate_described_ts() invoked with no levels");
    const uint64_t size = Store::recordSize(layout.data_type);
    const uint32_t b = store.blockSize();
    std::vector<std::array<uint32_t, 2>> levels;
    uint64_t all = 0;
    for (const time_series_level_t& l : layout.levels) {
        uint32_t dblocks = levelBlocks(size, l.entries, b);
        // Nothing has been allocated yet, so a refusal at this point needs no cleanup.
        requireRingFits(dblocks, b);
        levels.push_back({dblocks, l.level_data});
        all += dblocks;
    }
    // A series the file's free blocks and the volume's together (less the
    // room kept) cannot hold is refused before any level grows the file:
    // the levels that would fit would take the volume's last bytes for
    // nothing. Runs released since the last commit are free once a commit
    // has stored their release: a series that fits only with them makes
    // that commit first, so that room freed (a check switched off or
    // deleted) serves the next create at once.
    const BlockBitmap& bitmap = store.bitmap();
    const auto inFile = [&bitmap] {
        // allocatedCount() is signed, and the clamp to 0 keeps a negative count from turning into
        // a huge unsigned one.
        return bitmap.total() - uint64_t(std::max(bitmap.allocatedCount(), 0));
    };
    // Compares sums only. Free blocks may lie scattered, so allocate_level can still fail to find
    // a run after this test has passed; allocateLevels then releases the levels made so far.
    const auto fits = [&] { return inFile() >= all || inFile() + store.growableBlocks() >= all; };
    // For a series of 100 blocks with 60 free in the file and 30 growable, 90 is too few; 15
    // pending blocks make 105, so the commit is worth making. If even the pending blocks did not
    // suffice, the commit is skipped and the request refused below.
    if (!fits() && store.pendingBlocks() > 0 &&
        inFile() + store.pendingBlocks() + store.growableBlocks() >= all) {
        store.commit();
    }
    // Evaluated anew, since the commit may have changed the counts that the lambdas read through
    // their references.
    if (!fits())
        throw error_dbnospace("Unable to allocate " + uint64_2str(all) + " blocks in db file");
    return allocateSeries(store, layout.data_type, allocateLevels(store, levels), durability);
}

uint64_t described_ts_bytes(const Store& store, const time_series_layout_t& layout) {
    // Uses the same rounding as the allocation and changes nothing. Two levels of 1000 entries of
    // 28 bytes, in blocks of 4096, come to 2 * 7 * 4096 = 57344 bytes.
    const uint64_t size = Store::recordSize(layout.data_type);
    const uint32_t b = store.blockSize();
    uint64_t bytes = 0;
    for (const time_series_level_t& l : layout.levels) {
        const uint32_t dblocks = levelBlocks(size, l.entries, b);
        // One level without blocks makes the whole answer 0, because allocate_level would refuse
        // such a level.
        if (dblocks == 0) return 0;
        bytes += uint64_t(dblocks) * b;
    }
    return bytes;
}

template <uint32_t T>
uint32_t allocate_blevel_list(Store& store, SeriesBuffers& buffers, const blevel_list& list) {
    const uint32_t b = store.blockSize();
    std::vector<std::array<uint32_t, 2>> levels;
    for (const blevel_t& l : list) {
        // Here size is a number of bytes, not of entries. In blocks of 4096, 5000 bytes take 2
        // blocks, and 0 bytes still take 1.
        uint32_t dblocks = std::max<uint32_t>(1, uint32_t((uint64_t(l.size) + b - 1) / b));
        requireRingFits(dblocks, b);
        levels.push_back({dblocks, l.resolution});
    }
    uint32_t first = allocateLevels(store, levels);
    // An empty list allocates nothing and gives 0; this is caught before a check ID is spent on
    // it.
    if (first == 0) throw error_internal("Empty blevel-list allocated");
    uint32_t id = allocateSeries(store, T, first);
    buffers.require_empty_buffer(T, id);
    return id;
}

void fetch_ts_description(Store& store, uint32_t checkId, time_series_layout_t& layout) {
    require_allocated(store, checkId);
    const CheckEntry c = store.checks().entry(checkId);
    layout.data_type = c.datatype;
    layout.levels.clear();
    const uint32_t size = Store::recordSize(c.datatype);
    for_each_level(store, c.firstLblock, [&](uint32_t, const LBlockEntry& e) {
        // The entry count is derived from the ring, so block rounding shows: a level created for
        // 1000 entries of 28 bytes in 7 blocks of 4096 is described as 28672 / 28 = 1024 entries.
        layout.levels.push_back({store.ringSize(e) / size, e.resolution});
    });
    if (layout.levels.empty())
        throw error_internal("fetch_ts_description(" + uint2str(checkId) + ") found no levels");
}

uint32_t copy_level_list(Store& store, uint32_t firstLblock) {
    // Only block counts and resolutions are taken over, so the new rings have the same sizes but
    // start empty. The old chain is read to its end before the first new level is allocated.
    std::vector<std::array<uint32_t, 2>> levels;
    for_each_level(store, firstLblock, [&](uint32_t, const LBlockEntry& e) {
        levels.push_back({e.dblockCount, e.resolution});
    });
    return allocateLevels(store, levels);
}

void deallocate_ts(Store& store, SeriesBuffers& buffers, uint32_t checkId) {
    if (checkId >= store.checks().capacity())
        throw error_range("Given check id for deallocation is out of range");
    // Read before anything is released, because firstLblock is the way from the check ID to its
    // levels.
    const CheckEntry c = store.checks().entry(checkId);
    for_each_level(store, c.firstLblock,
                   [&](uint32_t l, const LBlockEntry&) { store.releaseLblock(l); });
    store.releaseCheckId(checkId);
    buffers.buffer_forget(checkId);
}

namespace {

// The datatype of an allocated series, else 0.
uint32_t datatypeIfAllocated(Store& store, uint32_t checkId) {
    // Each number is compared with its table's capacity before the entry is read. A series counts
    // as allocated when its datatype is not 0 and its first level has blocks; 0 can stand for the
    // opposite because the datatypes start at 1.
    if (checkId >= store.checks().capacity()) return 0;
    const CheckEntry c = store.checks().entry(checkId);
    if (c.datatype == 0 || c.firstLblock >= store.lblocks().capacity()) return 0;
    return store.lblocks().entry(c.firstLblock).startDblock != 0 ? c.datatype : 0;
}

}  // namespace

bool check_id_allocated(Store& store, uint32_t checkId) {
    return datatypeIfAllocated(store, checkId) != 0;
}

std::vector<uint32_t> allocated_check_ids(Store& store) {
    std::vector<uint32_t> ids;
    // The counter is 64 bits wide so that it can reach any capacity; the IDs come out in ascending
    // order.
    const uint64_t n = store.checks().capacity();
    for (uint64_t i = 0; i < n; ++i)
        if (datatypeIfAllocated(store, uint32_t(i)) != 0) ids.push_back(uint32_t(i));
    return ids;
}

void require_allocated(Store& store, uint32_t checkId) { (void)allocated_datatype(store, checkId); }

uint32_t allocated_datatype(Store& store, uint32_t checkId) {
    const uint32_t d = datatypeIfAllocated(store, checkId);
    if (d == 0) throw error_internal("Referenced unallocated check_id (" + uint2str(checkId) + ")");
    return d;
}

void require_datatype(uint32_t checkId, uint32_t datatype, uint32_t expected) {
    if (datatype != expected)
        throw error_dbtype("Type mismatch - given check id (" + uint2str(checkId) + ") has type " +
                           uint2str(datatype) + " but we expected " + uint2str(expected));
}

template <uint32_t T>
void require_datatype(Store& store, uint32_t checkId) {
    // An ID not in use raises error_internal from the inner call, before the types are compared
    // and error_dbtype becomes possible.
    require_datatype(checkId, allocated_datatype(store, checkId), T);
}

template <uint32_t T>
void fetch_newest_record(Store& store, SeriesBuffers& buffers, record_of<T>& result,
                         uint32_t checkId) {
    require_allocated(store, checkId);
    uint32_t d = store.checks().entry(checkId).datatype;
    // Continuous and sawtooth share one record struct, so the compiler cannot tell them apart for
    // result; this comparison does.
    if (d != T)
        throw error_dbtype("Type mismatch - trying to extract type " + uint2str(T) + " in a type " +
                           uint2str(d) + " level");
    buffers.buffer_newest(T, checkId, result);
}

// The oldest record lies at the head of the last level that holds any. Only the rings are
// consulted, so records still waiting in a write buffer are not seen.
uint32_t read_oldest_time(Store& store, uint32_t checkId) {
    require_allocated(store, checkId);
    uint32_t c = store.checks().entry(checkId).firstLblock;
    auto empty = [&](uint32_t l) { return store.tails().entry(l) == store.heads().entry(l); };
    LBlockEntry e = store.lblocks().entry(c);
    // Goes on while the next level has records: with levels 5, 8 and 11 and 11 empty, c ends at 8.
    // The step count, at most the table's capacity, ends the walk even if the links form a circle.
    for (uint64_t steps = store.lblocks().capacity(); e.nextLblock != 0 && steps > 0; --steps) {
        if (empty(e.nextLblock)) break;
        c = e.nextLblock;
        e = store.lblocks().entry(c);
    }
    // The walk moves only to levels with records, so c can be empty only if it is still the first
    // level. The result 0 then means no stored record.
    if (empty(c)) return 0;
    if (store.tracing(kTraceStore))
        store.trace("Will read time from check id " + uint2str(checkId));
    std::array<uint8_t, 4> b;
    // Each record kind begins with its timestart, so 4 bytes at the head are enough and the
    // datatype does not matter.
    read_ring(store.backingStore(), e, store.heads().entry(c), b.data(), 4);
    return format::get32(b.data());
}

#define KELVUN_TSDB_SERIES(T)                                                              \
    template uint32_t allocate_blevel_list<T>(Store&, SeriesBuffers&, const blevel_list&); \
    template void require_datatype<T>(Store&, uint32_t);                                   \
    template void fetch_newest_record<T>(Store&, SeriesBuffers&, record_of<T>&, uint32_t);
KELVUN_TSDB_SERIES(kContinuous)
KELVUN_TSDB_SERIES(kEnum)
KELVUN_TSDB_SERIES(kSawtooth)
KELVUN_TSDB_SERIES(kIncident)
#undef KELVUN_TSDB_SERIES

}  // namespace tsdb
