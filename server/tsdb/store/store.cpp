/*
 * Keeps the pointer chains of the time-series file in memory, hands out check IDs, appends bytes
 * to level rings and makes changes durable through commit. Opening reads block 0, loads the chain
 * replicas, picks a committed one per kind, drops entries that contradict each other and commits.
 * Changes then go to the working replicas and stay in memory until a commit stores their slots in
 * block 0. The header buffer, the block bitmap and the list of released runs are shared by these
 * steps, so their order matters: blocks first, block 0 next, freed runs and the shift to other
 * replicas last.
 */
#include "server/tsdb/store/store.h"

#include <algorithm>
#include <utility>

#include "common/logging.h"
#include "common/utime.h"
#include "server/tsdb/store/errors.h"

namespace tsdb {

using namespace format;

Store::Store(mdb::FileOpener& opener, VolumeSpace& volume) : io_(opener, volume) {}

void Store::trace(const std::string& text) { log_message(text, 0); }

// The Check kind is served after the switch, which gives the function a return on every path. r is
// not tested here and must be below the replica count.
ChainBase& Store::chain(ChainKind kind, uint32_t r) {
    switch (kind) {
        case ChainKind::Head:
            return *heads_[r];
        case ChainKind::Tail:
            return *tails_[r];
        case ChainKind::LBlock:
            return *lblocks_[r];
        case ChainKind::Check:
            break;
    }
    return *checks_[r];
}

void Store::open(const std::string& path) {
    openUnchanged(path);
    finishOpen();
}

void Store::openUnchanged(const std::string& path) {
    io_.open(path);
    readHeader();
    if (const std::string note = io_.partBlockNote(); !note.empty()) log_message(note);
    // Needs the replicas that readHeader loaded. Until the first phase shift the working replica
    // of a kind is the committed one, so the Head index can be copied from it.
    for (ChainKind kind : kKindOrder) working_[size_t(kind)] = consistent(kind);
    committedHead_ = working_[size_t(ChainKind::Head)];
    openMark_ = commitMark();
}

void Store::finishOpen() {
    recover();
    if (tracing(kTraceStore))
        trace("Database file has " + std::to_string(bitmap_.allocatedCount()) +
              " allocated blocks");
}

// recover does not run here, so the bitmap is not told which blocks the levels occupy. The poison
// comes last because the error it stores is meant for what follows the reading.
void Store::openReadOnly(const std::string& path) {
    openUnchanged(path);
    io_.poison(std::make_exception_ptr(
        error_internal("The time-series store " + path + " is open for reading only")));
}

void Store::readHeader() {
    if (headerRead_) throw error_internal("Header created, then re-created");
    headerRead_ = true;
    // The real block size stands in block 0 itself, so the block is read at a probe size first and
    // once more below at its true size.
    io_.setBlockSize(kProbeBlockSize);
    header_.assign(kProbeBlockSize, 0);
    io_.readBlocks(header_.data(), 0, 1);
    const uint8_t* h = header_.data();
    if (get32(h + kMagicAt) != kMagic) throw error_fubar("Invalid magic in header");
    uint32_t version = get32(h + kVersionAt);
    if (version != kVersion)
        throw error_fubar("Unsupported database format version (" + std::to_string(version) + ")");
    uint32_t blockSize = get32(h + kBlockSizeAt);
    if (!validBlockSize(blockSize))
        throw error_fubar("Unsupported block size (" + std::to_string(blockSize) + ")");
    uint32_t n = get32(h + kReplicaCountAt);
    if (!validReplicaCount(n)) throw error_fubar("Invalid number of chains: " + std::to_string(n));

    io_.setBlockSize(blockSize);
    if (tracing(kTraceStore)) trace("Block size set to: " + std::to_string(blockSize));
    bitmap_.reset(io_.blockCount());
    replicas_ = n;
    for (uint32_t r = 0; r < n; ++r) {
        heads_.push_back(std::make_unique<HeadChain>(*this, r));
        tails_.push_back(std::make_unique<TailChain>(*this, r));
        lblocks_.push_back(std::make_unique<LBlockChain>(*this, r));
        checks_.push_back(std::make_unique<CheckChain>(*this, r));
    }
    for (uint32_t r = 0; r < n; ++r)
        for (ChainKind kind : kKindOrder) chain(kind, r).load();

    // The buffer must span one whole block of the real size, because commit writes a full block
    // from it.
    header_.assign(blockSize, 0);
    io_.readBlocks(header_.data(), 0, 1);
    bitmap_.markAllocated(0, 1);
}

uint32_t Store::consistent(ChainKind kind) {
    bool found = false;
    uint32_t best = 0;
    uint64_t bestCounter = 0;
    for (uint32_t r = 0; r < replicas_; ++r) {
        ChainBase& c = chain(kind, r);
        if (!c.slotIsValid()) continue;
        // With equal counters the later replica wins: counters 7, 9 and 9 select replica 2.
        // Replicas with an invalid slot are passed over whatever their counter.
        if (!found || c.counter() >= bestCounter) {
            found = true;
            best = r;
            bestCounter = c.counter();
        }
    }
    if (!found)
        throw error_consistency(std::string("No valid ") + info(kind).lowerName +
                                " pointer chain found");
    if (tracing(kTraceStore))
        trace(std::string(info(kind).name) + " chain " + std::to_string(best) +
              " is our consistent chain");
    return best;
}

void Store::phaseShift(ChainKind kind) {
    uint32_t w = working_[size_t(kind)];
    // Replicas are used in rotation: of three, working replica 2 is followed by 0. The replica
    // left behind keeps the committed state while changes go to the copy.
    uint32_t m = (w + 1) % replicas_;
    chain(kind, m).copyFrom(chain(kind, w));
    if (tracing(kTraceStore))
        trace("Phase shift from " + std::string(info(kind).name) + " chain " + std::to_string(w) +
              " to chain " + std::to_string(m) + " complete!");
    working_[size_t(kind)] = m;
}

void Store::recover() {
    // The committed replicas were found by openUnchanged.
    // Lblocks that cannot be right are dropped; the others' blocks are in use.
    LBlockChain& lb = lblocks();
    lb.forEach([&](uint64_t i, const LBlockEntry& e) {
        // The sum is taken in 64 bits: start 4294967280 with 32 blocks would wrap to 16 in 32 bits
        // and pass. Where two entries claim the same block, the one met first keeps it.
        if (uint64_t(e.startDblock) + e.dblockCount > io_.blockCount()) {
            if (tracing(kTraceRemoval))
                trace("LBlock " + std::to_string(i) +
                      " points beyond the end of the TSDB - removing LBlock!");
            lb.setEntry(i, LBlockEntry{});
        } else if (e.startDblock == 0 && e.dblockCount == 0) {
            // A free entry.
        } else if (!bitmap_.markIfFree(e.startDblock, e.dblockCount)) {
            // Block 0 is in use: an entry with blocks but start 0 goes too.
            if (tracing(kTraceRemoval))
                trace("LBlock " + std::to_string(i) +
                      " points to referenced space - removing LBlock!");
            lb.setEntry(i, LBlockEntry{});
        }
    });

    // The repairs above are copied along, and the repairs and growth below then change the working
    // replicas instead of the committed ones.
    for (ChainKind kind : kKindOrder) phaseShift(kind);
    openMark_ = commitMark();

    // An lblock number indexes the LBlock, Head and Tail chains alike, so neither of the latter
    // may be shorter than the first.
    while (tails().capacity() < lblocks().capacity()) {
        if (tracing(kTraceStore)) trace("Will grow tail chain to match lblock chain");
        tails().grow(1);
    }
    while (heads().capacity() < lblocks().capacity()) {
        if (tracing(kTraceStore)) trace("Will grow head chain to match lblock chain");
        heads().grow(1);
    }

    CheckChain& ch = checks();
    LBlockChain& lw = lblocks();
    // Runs after the lblock pass so that it sees its removals: if lblock 5 was dropped above, a
    // check whose first level is 5 finds start 0 and goes too. The bound is tested before the
    // entry is read.
    ch.forEach([&](uint64_t i, const CheckEntry& e) {
        if (e.firstLblock == 0) return;
        if (e.firstLblock >= lw.capacity()) {
            if (tracing(kTraceRepair))
                trace("Check #" + std::to_string(i) + " referenced lblock " +
                      std::to_string(e.firstLblock) + " which is out of bounds. Removing check!");
            ch.setEntry(i, CheckEntry{});
        } else if (lw.entry(e.firstLblock).startDblock == 0) {
            if (tracing(kTraceRepair))
                trace("Check #" + std::to_string(i) +
                      " referenced unallocated lblock. Removing check!");
            ch.setEntry(i, CheckEntry{});
        }
    });
    commit();
}

void Store::commit() {
    // The room a create keeps is kept for commits: this one may grow the
    // file's chains into it.
    struct Lifted {
        uint64_t& room;
        const uint64_t kept;
        // Restores the room on every way out, exceptions included. A commit begun inside this one
        // finds 0 and puts 0 back; the outermost call restores the real value.
        ~Lifted() { room = kept; }
    } lifted{keepFree_, std::exchange(keepFree_, 0)};
    if (listener_.starting) listener_.starting();
    utime start = utime_now();
    lastCommitTime_ = start.sec;
    io_.requireWritable();

    std::array<bool, kKinds> dirty{};
    bool any = false;
    // The assignment runs for each kind even once any is true. A short-circuiting test would leave
    // later kinds marked clean and their changes out of this commit.
    for (ChainKind kind : kCommitOrder) any |= dirty[size_t(kind)] = working(kind).isDirty();
    if (!any) {
        if (tracing(kTraceStore)) trace("Phase shift of all chains avoided");
        if (listener_.before) listener_.before(commitMark());
        if (listener_.after) listener_.after();
        return;
    }
    // The replicas that take the copies are made large enough first, so that
    // the shifts after the slots are stored cannot fail: a kind left on its
    // committed replica would have that replica rewritten in place.
    for (ChainKind kind : kCommitOrder)
        if (dirty[size_t(kind)]) next(kind).reserveFor(working(kind));

    try {
        for (ChainKind kind : kCommitOrder)
            if (dirty[size_t(kind)]) working(kind).writeOut();
    } catch (...) {
        // A kind written before the failure may already count as clean, although block 0 does not
        // name its new blocks yet. Marking them all makes the next commit write them again.
        for (ChainKind kind : kCommitOrder)
            if (dirty[size_t(kind)]) working(kind).markDirty();
        throw;
    }
    // The chain blocks must be on disk before block 0 names them, or a crash could leave a slot
    // pointing at blocks that were never written.
    io_.flush();
    // Every dirty kind's slot in one write of block 0 (the slot tables lie in
    // its first sector), so that no crash keeps heads without their tails.
    const std::vector<uint8_t> committedHeader = header_;
    for (ChainKind kind : kCommitOrder)
        if (dirty[size_t(kind)]) working(kind).storeSlot();
    // The stored slots already carry the counters block 0 makes durable.
    if (listener_.before) listener_.before(commitMark());
    if (listener_.mayCommit && !listener_.mayCommit()) {
        // The replicas written lie outside the committed state: with the
        // slots put back and the kinds dirty again, the commit is as if it
        // had not begun.
        header_ = committedHeader;
        for (ChainKind kind : kCommitOrder)
            if (dirty[size_t(kind)]) working(kind).markDirty();
        if (tracing(kTraceStore)) trace("Commit given up before block 0, begun again");
        // The nested call does the whole commit, including shifts, metrics and the final notice,
        // so this one must return without repeating them.
        commit();
        return;
    }
    try {
        io_.writeBlocks(0, header_.data(), 1);
    } catch (...) {
        // After a failed write, block 0 may hold the old slots or the new ones. Further writes are
        // refused because they could damage whichever state is on disk.
        io_.poison(std::current_exception());
        throw;
    }
    io_.flush();

    // Taken before the shift below changes the working index. When Head was clean, the replica
    // stored by an earlier commit remains the committed one.
    if (dirty[size_t(ChainKind::Head)]) committedHead_ = working_[size_t(ChainKind::Head)];
    if (dirty[size_t(ChainKind::LBlock)]) {
        for (const Run& run : pending_) bitmap_.release(run.first, run.count);
        pending_.clear();
    }
    // A clean kind stays where it is, since its working replica still equals the committed one.
    // The kinds may therefore stand at different replica indices.
    for (ChainKind kind : kCommitOrder)
        if (dirty[size_t(kind)]) phaseShift(kind);

    if (metrics_.phaseShifts != nullptr) ++*metrics_.phaseShifts;
    if (metrics_.phaseShiftTime != nullptr) {
        utime d = utime_diff(utime_now(), start);
        // Rounds to the nearest millisecond: 1 s and 499600 us gives 1000 + 500100 / 1000 = 1500.
        metrics_.phaseShiftTime->sample(uint64_t(int64_t(d.sec) * 1000 + (d.usec + 500) / 1000));
    }
    if (listener_.after) listener_.after();
}

uint64_t Store::commitMark() {
    // Between commits every working replica carries the counter of the
    // committed one it was copied from.
    uint64_t sum = 0;
    for (ChainKind kind : kKindOrder) sum += working(kind).counter();
    return sum;
}

// firstLblock must not be 0, since an entry with 0 there is taken for free. With withNextCommit
// the ID exists in memory alone until a commit, and a crash before that loses it.
uint32_t Store::allocateCheckId(uint32_t datatype, uint32_t firstLblock, Durability durability) {
    CheckChain& ch = checks();
    int64_t id = ch.firstFree();
    if (id < 0) {
        if (tracing(kTraceStore))
            trace("No free check IDs in check chain - will attempt to grow check chain");
        ch.grow(1);
        id = ch.firstFree();
        if (id < 0)
            throw error_dbnospace("Could not allocate check ID after attempted Check Chain growth");
    }
    ch.setEntry(uint64_t(id), CheckEntry{datatype, firstLblock});
    if (durability == Durability::committed) commit();
    return uint32_t(id);
}

// Leaves the levels alone; they need releaseLevelList, and the first lblock has to be read from
// the entry before it is cleared here.
void Store::releaseCheckId(uint32_t checkId) { checks().setEntry(checkId, CheckEntry{}); }

void Store::releaseLblock(uint32_t lblock) {
    // The run is read before the entry is cleared below. An entry that is already free queues
    // nothing, so releasing it again does not queue its blocks twice.
    LBlockEntry e = lblocks().entry(lblock);
    if (e.startDblock != 0 && e.dblockCount != 0)
        pending_.push_back({e.startDblock, e.dblockCount});
    heads().setEntry(lblock, 0);
    tails().setEntry(lblock, 0);
    lblocks().setEntry(lblock, LBlockEntry{});
}

void Store::releaseLevelList(uint32_t firstLblock) {
    for (uint32_t l = firstLblock; l != 0;) {
        // The link is read first because releaseLblock clears the entry that holds it.
        uint32_t next = lblocks().entry(l).nextLblock;
        releaseLblock(l);
        l = next;
    }
}

void Store::syncCommittedHeads(uint32_t firstLblock) {
    // A list is never longer than the chain: a damaged file's cycle ends here.
    uint64_t steps = lblocks().capacity();
    for (uint32_t l = firstLblock; l != 0 && steps > 0; --steps) {
        // With a ring of 100 bytes, tail 5, committed head 10 and working head 60, writeToLblock
        // finds 4 bytes free before this and 54 after.
        committedHeads().setEntry(l, heads().entry(l));
        l = lblocks().entry(l).nextLblock;
    }
}

bool Store::writeToLblock(uint32_t lblock, const uint8_t* bytes, uint32_t length) {
    uint32_t head = committedHeads().entry(lblock);
    uint32_t tail = tails().entry(lblock);
    LBlockEntry e = lblocks().entry(lblock);
    uint32_t size = ringSize(e);
    if (size == 0)
        throw error_internal("Write to lblock (" + std::to_string(lblock) +
                             ") with length 0 attempted");
    // An empty ring has size - 1 bytes free, so such a length could never fit, however much is
    // released. That is an error and not the false that means no room at present.
    if (length >= size)
        throw error_range("Unable to write " + std::to_string(length) + " bytes to level of " +
                          std::to_string(size) + " bytes");
    // Size 100, tail 90 and head 30 give 39: 10 bytes up to the end and 30 before the head, less
    // the one kept free. Equal head and tail mean empty, which is why a full ring must stop one
    // byte short.
    int64_t free = (int64_t(size) - tail + head - 1) % int64_t(size);
    if (free < 0) free += size;
    if (length > free) return false;
    // size - tail below is unsigned: a tail beyond the ring would yield a huge piece and a write
    // outside this level's blocks.
    if (tail >= size) throw error_internal("Tail pointer positioned outside of lblock");
    for (uint32_t done = 0; done < length;) {
        // Takes at most two rounds: 25 bytes at tail 90 of 100 become 10 bytes at 90 and 15 at 0,
        // leaving the tail at 15.
        uint32_t piece = std::min(length - done, size - tail);
        io_.writeAt(e.startDblock, tail, bytes + done, piece);
        done += piece;
        tail += piece;
        if (tail == size) tail = 0;
    }
    // Moved once all pieces are written, so a write that raises leaves the old tail and the
    // partial bytes do not count as content.
    tails().setEntry(lblock, tail);
    return true;
}

uint32_t Store::recordSize(uint32_t datatype) {
    switch (datatype) {
        case 1:
        case 3:
            return 28;
        case 2:
            return 20;
        case 4:
            return 1;
    }
    throw error_dbtype("Datatype out of range");
}

uint32_t Store::freeRunAtEnd(uint32_t cap) const {
    uint32_t run = 0;
    // Tests block b - 1 and stops before block 0. With 10 blocks of which 8 and 9 are free and 7
    // is used, a cap of 5 gives 2.
    for (uint32_t b = bitmap_.total(); b > 1 && run < cap && !bitmap_.isAllocated(b - 1); --b)
        ++run;
    return run;
}

uint64_t Store::pendingBlocks() const {
    uint64_t blocks = 0;
    for (const Run& run : pending_) blocks += run.count;
    return blocks;
}

uint32_t Store::growableBlocks() {
    const uint64_t free = io_.freeBytes();
    // Compared before subtracting, as the unsigned difference would wrap. 100000 bytes free, 30000
    // kept and blocks of 4096 give 17.
    const uint64_t blocks = free > keepFree_ ? (free - keepFree_) / blockSize() : 0;
    return uint32_t(std::min<uint64_t>(blocks, 0xFFFFFFFFu));
}

void Store::growStore(uint32_t wanted) {
    uint32_t t = io_.blockCount();
    // Dividing first rounds the tenth down and cannot overflow: 1234 blocks give 120, and below
    // 100 blocks the wanted count alone decides.
    uint32_t w = std::max(wanted, (t / 100) * 10);
    uint32_t f = growableBlocks();
    uint32_t g;
    if (f >= w) {
        if (tracing(kTraceStore)) trace("Growing TSDB with " + std::to_string(w) + " blocks");
        g = w;
    } else {
        if (tracing(kTraceRepair))
            trace("Wanted to grow TSDB with " + std::to_string(w) + " blocks, but only " +
                  std::to_string(f) + " blocks are available");
        // Short of its tenth, the file takes only what the asked run needs
        // beside the free run at its end, and nothing when even that does
        // not fit: the rest is the journal's and the object database's.
        const uint32_t atEnd = freeRunAtEnd(wanted);
        // The run at the end is counted up to wanted, so this cannot go below 0. Wanting 50 with
        // 20 free at the end needs 30: with 40 available the file grows by 30, with 25 by nothing.
        // No error tells the caller, who must search for the run again.
        const uint32_t needed = wanted - atEnd;
        g = needed <= f ? needed : 0;
    }
    if (uint64_t(t) + g > 0xFFFFFFFFu)
        throw error_dbspacewrap("Growing the database with " + std::to_string(g) +
                                " blocks will make it exceed internal limits for TSDB size");
    try {
        io_.appendBlocks(g);
    } catch (...) {
        // Taken from the file's actual count, so that the bitmap matches it even if the append
        // failed part way.
        bitmap_.resize(io_.blockCount());
        throw;
    }
    bitmap_.resize(io_.blockCount());
}

}  // namespace tsdb
