// The two-half redo journal (layout in format.h). Transactions append their
// entries to the half in use; committed ones are laid over cached blocks at
// once, copied ("applied") to the block file at least once per second of
// activity, and when less than a quarter of the half is left the whole half
// is applied, the block file flushed and the journal flips to the other
// half under the next serial. At start-up the newest half is replayed; a
// replay of any transaction is logged at every level (one line), since it
// tells of an unclean end.
//
// Order of durability: nothing is applied to the block file before it is
// flushed in the journal, a half is left only after the flushed block file
// holds all of it, and a flip's new index record is flushed before any entry
// goes into the new half.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "common/crc32.h"

namespace mdb {

class BlockFile;
class BufferCache;

// Lays the part of an update (n bytes at block-file position p) that falls
// into a target holding [t, t + length) of the block file over the target.
void overlayUpdate(uint8_t* target, uint64_t length, uint64_t t, const uint8_t* data, uint64_t n,
                   uint64_t p);

// The counters of the metric group "journal".
struct JournalMetrics {
    uint64_t bytes = 0;  // "B", "Number of bytes written to journal"
    uint64_t commits = 0;
    uint64_t aborts = 0;
    uint64_t flips = 0;  // "Number of transactions flips"
};

// Seconds since 1970, as the journal's flush rhythm counts them.
using Clock = std::function<int64_t()>;
int64_t systemClock();

class Journal {
  public:
    Journal(BlockFile& file, BufferCache& cache, Clock clock);
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    void startJournal();
    // What a replay writes: n bytes of data at a position of the block file.
    using UpdateSink = std::function<void(const uint8_t* data, uint64_t position, uint32_t n)>;
    // The checks of startJournal, which write nothing: the journal's header
    // and index records, and each update that its replay would write, in
    // the order it would. Raises what startJournal raises for them.
    void checkJournal(const UpdateSink& onUpdate);
    // Bytes still writable in the half in use (the redirection reserve kept).
    uint64_t journalFree() const;
    uint8_t* journalAt(uint64_t offset);
    uint8_t* journalIndexRecord(unsigned i);
    static bool indexRecordValid(const uint8_t* record);
    void flipJournal(bool redirect);
    void applyJournal();
    void checkpoint();
    void checkpointIfNeeded();
    // At an orderly end: the block file takes every commit and the journal
    // flips, so that the next start replays an empty half (no transaction
    // open; with one open only the commits are applied).
    void closingCheckpoint();
    void overlayCommitted(uint8_t* buf, uint64_t length, uint64_t pos);
    void overlayPending(uint8_t* buf, uint64_t length, uint64_t pos);
    void refreshCache();

    // What the transactions write. P is where the next entry goes.
    uint32_t position() const { return pos_; }
    // Moves P back over entries taken back.
    void setPosition(uint32_t p);
    uint64_t serial() const { return serial_; }
    int halfInUse() const { return half_; }
    uint32_t committed() const { return committed_; }
    // Writes an entry at P (which must fit) and moves P behind it.
    void append(const uint8_t* entry, uint32_t size);
    void noteCommit();
    // The start of the open outermost transaction's begin entry, while one is
    // open (its entries are then followed by overlayPending up to P).
    // The entries of an open outermost transaction are kept in memory and
    // written in one piece when it ends (writeStaged): aborted ones never
    // cost a write, and a commit costs one.
    void setOpenTransaction(bool open, uint32_t start);
    void writeStaged();
    bool transactionOpen() const { return open_; }
    // Flushes and applies the journal when a second has passed since the
    // last flush (or always, when forced); true when it did.
    bool flushIfDue(bool force);
    int64_t now() const { return clock_(); }
    // Transactions committed since the journal started, and how many of
    // them a flush has made durable so far.
    uint64_t commitsMade() const { return commitsMade_; }
    uint64_t commitsDurable() const { return commitsDurable_; }
    // After a failed flush, just before the process ends: the entries
    // written since the last flush that succeeded are taken back, the first
    // of them overwritten so that no replay goes past it. What they carried
    // is then gone whatever part of them reached the disk, not some of it.
    void takeBackUndurable();
    // Called after every flip, once its index record is durable: from then
    // on nothing written before can be replayed over the block file.
    void setFlipHook(std::function<void()> hook) { flipHook_ = std::move(hook); }

    uint64_t length() const { return length_; }
    // (Pa, Ca) and (Pc, Cc), offsets relative to the half's start offset.
    uint32_t appliedOffset() const { return appliedOffset_; }
    uint32_t appliedCount() const { return appliedCount_; }
    uint32_t cacheOffset() const { return cacheOffset_; }
    uint32_t cacheCount() const { return cacheCount_; }
    JournalMetrics& metrics() { return metrics_; }
    const JournalMetrics& metrics() const { return metrics_; }

  private:
    struct Walk;
    // Whole transactions the last replay walk found behind a damaged one.
    struct Damage {
        enum What { kNone, kBadCrc, kCrosses, kNotWhole };
        What what = kNone;
        uint64_t at = 0;
        uint64_t notReplayed = 0;
    };
    Damage damage_;
    // The number of transactions replayed.
    uint64_t recover(const uint8_t* record);
    // The header checked and the index record a replay starts from.
    const uint8_t* checkedRecord();
    // Walks what a replay from the record takes, handing each update to
    // take; the transactions taken, and the serial the journal goes on with.
    uint64_t walkReplay(const uint8_t* record, const UpdateSink& take, uint64_t& serial);
    // Follows committed transactions from an offset and count until count
    // reaches the limit; calls onUpdate for each update entry of each one.
    Walk walkCommitted(uint32_t offset, uint32_t count, uint32_t limit,
                       const std::function<void(const uint8_t* entry)>& onUpdate);
    uint32_t recordStart() const;
    void markDurable();
    uint64_t usableEnd(int half) const;
    // Takes the transactions committed since the last call into
    // committedByBlock_, and drops from it what the block file holds.
    void indexCommitted();
    void dropApplied();
    // Lays the entries at the given journal offsets, each checked to be an
    // update entry of the half in use, over the part [from, to) of the
    // target buf (which holds [pos, ...) of the block file).
    void layIndexed(const std::vector<uint32_t>& offsets, uint8_t* buf, uint64_t pos, uint64_t from,
                    uint64_t to);

    BlockFile& file_;
    BufferCache& cache_;
    Clock clock_;
    uint8_t* base_ = nullptr;
    uint64_t length_ = 0;
    uint32_t pos_ = 0;
    int half_ = 0;
    uint64_t serial_ = 0;
    uint32_t committed_ = 0;
    // P and the commit count at the last flush that succeeded (or flip);
    // none before the first, while the start-up still replays.
    bool durableKnown_ = false;
    uint32_t durablePos_ = 0;
    uint64_t commitsMade_ = 0;
    uint64_t commitsDurable_ = 0;
    uint32_t appliedOffset_ = 0;
    uint32_t appliedCount_ = 0;
    uint32_t cacheOffset_ = 0;
    uint32_t cacheCount_ = 0;
    int64_t lastFlush_ = 0;
    bool open_ = false;
    uint32_t openStart_ = 0;
    std::vector<uint8_t> staged_;  // [openStart_, P) while open_
    // Offsets in staged_ of the update entries that touch each block.
    std::unordered_map<uint64_t, std::vector<uint32_t>> stagedByBlock_;
    void noteStaged(const uint8_t* entry);
    // The committed update entries not yet applied to the block file, by
    // the blocks they touch: journal offsets, in journal order. A miss of
    // the buffer cache looks only at its own block's entries, however many
    // commits wait for the next apply. It reaches as far as the commits
    // counted in indexedCount_, up to indexedOffset_ (relative to the
    // half's start, like the applied and cached positions).
    std::unordered_map<uint64_t, std::vector<uint32_t>> committedByBlock_;
    uint32_t indexedOffset_ = 0;
    uint32_t indexedCount_ = 0;
    JournalMetrics metrics_;
    std::function<void()> flipHook_;
};

}  // namespace mdb
