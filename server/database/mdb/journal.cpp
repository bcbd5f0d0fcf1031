#include "server/database/mdb/journal.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "common/logging.h"
#include "server/database/mdb/block_file.h"
#include "server/database/mdb/buffer_cache.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using namespace format;

namespace {

void traceNote(const char* text) {
    if (tracing(kTraceNotes)) trace(text);
}

void traceStale(uint64_t found, uint64_t expected) {
    if (tracing(kTraceDetail))
        trace("Transaction serial: " + std::to_string(found) +
              " current transaction serial: " + std::to_string(expected));
}

}  // namespace

int64_t systemClock() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
}

void overlayUpdate(uint8_t* target, uint64_t length, uint64_t t, const uint8_t* data, uint64_t n,
                   uint64_t p) {
    if (p >= t + length || t >= p + n) return;
    uint64_t from = std::max(p, t);
    uint64_t to = std::min(p + n, t + length);
    if (to <= from) throw error_internal("Non-positive overlap during local replay");
    if (from - t > UINT32_MAX)
        throw error_internal("Supplied data buffer left start beyond 32 bits");
    if (from - p > UINT32_MAX)
        throw error_internal("Journal data buffer left start beyond 32 bits");
    std::memcpy(target + (from - t), data + (from - p), to - from);
}

struct Journal::Walk {
    uint64_t offset;
    uint32_t count;
};

Journal::Journal(BlockFile& file, BufferCache& cache, Clock clock)
    : file_(file), cache_(cache), clock_(std::move(clock)) {}

uint8_t* Journal::journalAt(uint64_t offset) {
    if (offset >= length_) throw error_range("Access beyond end of journal attempted");
    return base_ + offset;
}

uint8_t* Journal::journalIndexRecord(unsigned i) {
    if (i >= 2) throw error_range("Invalid journal index");
    return journalAt(kIndexRecordAt[i]);
}

bool Journal::indexRecordValid(const uint8_t* record) { return format::indexRecordValid(record); }

uint64_t Journal::usableEnd(int half) const { return halfEnd(half, length_); }

uint32_t Journal::recordStart() const { return uint32_t(halfStart(half_, length_)); }

const uint8_t* Journal::checkedRecord() {
    if (!file_.journalMapped()) throw error_internal("No journal mapped");
    if (file_.length() == 0) throw error_internal("Invalid backing store length");
    base_ = file_.journalBase();
    length_ = file_.journalLength();
    // The file and the place, so that the operator knows which file to
    // restore: an external journal's header is its first bytes.
    const std::string where =
        file_.journalPath() + " is damaged at byte " + grouped(file_.journalOffset());
    const std::string wayOut = "; restore it from a backup";
    if (length_ < kJournalHeaderSize || get32(base_) != kJournalMagic)
        throw error_fubar("Journal does not start with a journal header: " + where +
                          ", where its journal header begins" + wayOut);
    // Another release may write another version; a damaged word looks the
    // same, and upgrading is no way out of that.
    uint32_t version = get32(base_ + 4);
    if (version != kJournalVersion)
        throw error_unsupported(
            "Journal version " + std::to_string(version) + " is unsupported: " +
            (file_.journalPath() != file_.path() ? file_.journalPath()
                                                 : "the journal in " + file_.journalPath()) +
            " was written by another release or is damaged at byte " +
            grouped(file_.journalOffset() + 4) +
            "; start the release that wrote it, or restore it from a backup");

    const uint8_t* rec0 = base_ + kIndexRecordAt[0];
    const uint8_t* rec1 = base_ + kIndexRecordAt[1];
    bool valid0 = indexRecordValid(rec0);
    bool valid1 = indexRecordValid(rec1);
    uint64_t s0 = valid0 ? get64(rec0 + kIndexSerialAt) : 0;
    uint64_t s1 = get64(rec1 + kIndexSerialAt);
    int chosen;
    if (valid1 && (s0 < s1 || (s0 == s1 && get32(rec0 + kIndexStartAt) == 0))) {
        chosen = 1;
    } else if (valid0) {
        chosen = 0;
    } else {
        if (tracing(kTraceWarnings)) trace("POSSIBLE DATA LOSS: REPLAY IMPOSSIBLE");
        throw error_need_repair("Both index pointers were invalid: " + file_.journalPath() +
                                " is damaged at bytes " +
                                grouped(file_.journalOffset() + kIndexRecordAt[0]) + " and " +
                                grouped(file_.journalOffset() + kIndexRecordAt[1]) +
                                ", its journal's two index records" + wayOut);
    }
    const uint8_t* record = chosen == 1 ? rec1 : rec0;
    const bool external = file_.journalPath() != file_.path();
    const std::string journal =
        external ? file_.journalPath() : "The journal in " + file_.journalPath();
    const std::string why = external ? "it was cut short" : "its header is damaged";
    // A record names where its half began when the journal flipped into it
    // (0 in a journal never started); the halves follow from the length.
    // One of another place was written for a journal of another length: the
    // file's length changed since, and its entries no longer lie where the
    // replay looks for them.
    const uint64_t start = get32(record + kIndexStartAt);
    if (start != 0 && start != halfStart(chosen, length_)) {
        const std::string wants = journal + " is " + grouped(length_) +
                                  " bytes long, but its index record at byte " +
                                  grouped(file_.journalOffset() + kIndexRecordAt[chosen]) +
                                  " starts the replay at byte " +
                                  grouped(file_.journalOffset() + start);
        if (start >= length_) throw error_consistency(wants + ": " + why + wayOut);
        throw error_consistency(wants + ", where neither half of a journal of that length begins: " +
                                (external ? "its length was changed" : why) + wayOut);
    }
    // A journal file is made a whole number of blocks long. With the first
    // half in use a cut one reads as a journal of another length, whose
    // entries end early; only its length tells it.
    if (external && length_ % kJournalFileUnit != 0)
        throw error_consistency(journal + " is " + grouped(length_) +
                                " bytes long, not a whole number of the " +
                                grouped(kJournalFileUnit) +
                                "-byte blocks a journal file is made of: " + why + wayOut);
    // A half too short for a transaction of one block fails the first
    // commits after the start: a journal cut that short is named here.
    const uint64_t smallest = 2 * (kJournalHeaderSize + kBeginSize +
                                   updateEntrySize(file_.blockSize()) + kEndSize + kRedirectSize);
    if (length_ < smallest)
        throw error_consistency(journal + " is " + grouped(length_) +
                                " bytes long, where each half of a journal holds a transaction "
                                "of a block of " + grouped(file_.blockSize()) + " bytes only from " +
                                grouped(smallest) + " bytes: " + why + wayOut);
    return record;
}

void Journal::checkJournal(const UpdateSink& onUpdate) {
    uint64_t serial = 0;
    walkReplay(checkedRecord(), onUpdate, serial);
}

void Journal::startJournal() {
    const uint8_t* record = checkedRecord();
    file_.prepareJournal();
    const int chosen = record == base_ + kIndexRecordAt[1] ? 1 : 0;
    if (tracing(kTraceDetail))
        trace("Starting replay at journal offset " + std::to_string(get32(record + kIndexStartAt)));
    const uint64_t replayed = recover(record);
    // Said at every level: an operator dates a gap by it.
    if (replayed != 0)
        log_message("The object database was not closed cleanly: " + std::to_string(replayed) +
                    " journaled transactions replayed");
    if (damage_.what != Damage::kNone) {
        const char* stopped = damage_.what == Damage::kBadCrc
                                  ? "a journaled transaction whose check sum does not match"
                              : damage_.what == Damage::kCrosses
                                  ? "a journaled transaction that runs past the end of its half"
                                  : "a journaled transaction that is not whole";
        log_message("The object database's journal " + file_.journalPath() +
                    " is damaged at byte " + grouped(file_.journalOffset() + damage_.at) +
                    ": the replay stopped at " + stopped + ", and the " +
                    std::to_string(damage_.notReplayed) +
                    " whole journaled transactions behind it were not replayed" +
                    (damage_.what == Damage::kCrosses
                         ? " (the journal's length was changed, or those bytes are damaged)"
                         : ""));
    }
    file_.syncBlockFile();
    // The replay may have written behind the old end and over the header.
    file_.refreshLength();
    file_.rereadHeader();
    half_ = chosen;
    flipJournal(false);
}

uint64_t Journal::recover(const uint8_t* record) {
    WriteBatch batch(file_);
    uint64_t serial = 0;
    const uint64_t replayed = walkReplay(
        record, [&](const uint8_t* data, uint64_t pos, uint32_t n) { batch.add(data, pos, n); },
        serial);
    batch.flush();
    serial_ = serial;
    return replayed;
}

namespace {

// What lies at a place of the journal where the replay looks for the next
// transaction.
enum class Found { Transaction, Stale, Unended, BadCrc, Crosses, Other };

}  // namespace

uint64_t Journal::walkReplay(const uint8_t* record, const UpdateSink& take, uint64_t& serialOut) {
    uint64_t replayed = 0;
    uint64_t a = get32(record + kIndexStartAt);
    uint64_t serial = get64(record + kIndexSerialAt);
    bool redirected = false;
    damage_ = {};
    // An entry counts only when it lies wholly inside the half it starts in:
    // bytes of an older use of the half can look like an entry header. The
    // replay stops quietly at an entry that crosses its half, as at any other
    // end of the valid entries: it is no error of the journal.
    auto fits = [&](uint64_t at, uint64_t size) {
        int half = at >= halfStart(1, length_) ? 1 : 0;
        return at + size <= halfEnd(half, length_);
    };
    // The transaction at `at`: its TEND lies at `b` when it has one.
    auto scan = [&](uint64_t at, uint64_t& b) {
        if (!fits(at, kBeginSize) || get32(base_ + at) != kBeginMagic) return Found::Other;
        if (get64(base_ + at + kBeginSerialAt) != serial) return Found::Stale;
        security::Crc32 crc;
        crc.update(kBeginSize, base_ + at);
        b = at + kBeginSize;
        while (fits(b, kUpdateHeaderSize) && get32(base_ + b) == kUpdateMagic) {
            uint64_t size = updateEntrySize(get32(base_ + b + kUpdateLengthAt));
            if (!fits(b, size)) return Found::Crosses;
            crc.update(size, base_ + b);
            b += size;
        }
        // The writer leaves room for a transaction's end and a redirection
        // behind every update it writes.
        if (!fits(b, kEndSize + kRedirectSize)) return Found::Crosses;
        if (get32(base_ + b) != kEndMagic) return Found::Unended;
        if (get32(base_ + b + kEndCrcAt) != crc.value()) return Found::BadCrc;
        return Found::Transaction;
    };
    for (;;) {
        if (a >= length_) throw error_range("Access beyond end of journal attempted");
        uint32_t magic = fits(a, 8) ? get32(base_ + a) : 0;
        uint64_t b = 0;
        const Found found = magic == kBeginMagic ? scan(a, b) : Found::Other;
        if (found != Found::Transaction && magic != kRedirectMagic) {
            if (found == Found::Stale) {
                traceStale(get64(base_ + a + kBeginSerialAt), serial);
                traceNote("Found stale transaction in journal - end of replay.");
            } else if (found == Found::Unended || found == Found::Crosses) {
                traceNote("End of valid update entries in journal.");
                traceNote("End of valid transaction end entries in journal.");
            } else if (found == Found::BadCrc) {
                traceNote("Invalid CRC in transaction - no more valid entries.");
            } else {
                traceNote("End of valid transaction-begin entries in journal.");
            }
            // A write cut short by a crash leaves its transaction last, and
            // nothing of its half's serial behind it. Whole transactions of
            // the serial further on were written after what the replay
            // stopped at: it was damaged since, and what they held is lost.
            // Where a transaction runs past its half, the journal's length
            // was changed: what followed it may lie behind the half's end.
            const int half = a >= halfStart(1, length_) ? 1 : 0;
            const uint64_t searched = found == Found::Crosses ? length_ : halfEnd(half, length_);
            for (uint64_t at = a + kEntryAlign; at + kBeginSize <= searched; at += kEntryAlign) {
                uint64_t end = 0;
                if (get32(base_ + at) != kBeginMagic || scan(at, end) != Found::Transaction)
                    continue;
                for (uint64_t next = at; next < length_ && scan(next, end) == Found::Transaction;
                     next = end + kEndSize)
                    ++damage_.notReplayed;
                break;
            }
            if (damage_.notReplayed != 0) {
                damage_.at = a;
                damage_.what = found == Found::BadCrc ? Damage::kBadCrc
                               : found == Found::Crosses ? Damage::kCrosses
                                                         : Damage::kNotWhole;
            }
            break;
        }
        if (found == Found::Transaction) {
            for (uint64_t c = a + kBeginSize; c < b;) {
                if (get32(base_ + c) != kUpdateMagic)
                    throw error_io("Update entry in log changed between reads!");
                uint32_t n = get32(base_ + c + kUpdateLengthAt);
                uint64_t size = updateEntrySize(n);
                if (c + size > b)
                    throw error_io("Update entry in log changed length between reads!");
                take(base_ + c + kUpdateHeaderSize, get64(base_ + c + kUpdatePositionAt), n);
                c += size;
            }
            ++replayed;
            a = b + kEndSize;
        } else {
            if (redirected) {
                traceNote("Encountered second redirection entry - end of replay.");
                break;
            }
            uint64_t target = get32(base_ + a + kRedirectTargetAt);
            if (length_ < target + 8) {
                traceNote("Encountered bad index in redirection entry - replay end.");
                break;
            }
            a = target;
            ++serial;
            redirected = true;
        }
    }
    serialOut = serial;
    return replayed;
}

uint64_t Journal::journalFree() const {
    bool inHalf = half_ == 0 ? pos_ < length_ / 2 : pos_ >= length_ / 2;
    if (!inHalf)
        throw error_internal("Writing in wrong half of journal (pos=" + std::to_string(pos_) + ")");
    uint64_t end = usableEnd(half_);
    return end >= uint64_t(pos_) + kRedirectSize ? end - pos_ - kRedirectSize : 0;
}

void Journal::append(const uint8_t* entry, uint32_t size) {
    if (uint64_t(pos_) + size > length_)
        throw error_range("Access beyond end of journal attempted");
    if (open_) {
        if (size >= kUpdateHeaderSize && get32(entry) == kUpdateMagic) noteStaged(entry);
        staged_.insert(staged_.end(), entry, entry + size);
    } else
        file_.writeJournal(pos_, entry, size);
    pos_ += size;
    metrics_.bytes += size;
}

void Journal::noteStaged(const uint8_t* entry) {
    uint64_t b = file_.blockSize();
    uint64_t p = get64(entry + kUpdatePositionAt);
    uint64_t n = get32(entry + kUpdateLengthAt);
    if (n == 0 || b == 0) return;
    uint32_t at = uint32_t(staged_.size());
    for (uint64_t block = p / b; block <= (p + n - 1) / b; ++block)
        stagedByBlock_[block].push_back(at);
}

void Journal::setPosition(uint32_t p) {
    pos_ = p;
    if (!open_) return;
    uint32_t keep = p - openStart_;
    staged_.resize(keep);
    // Entries go in at rising offsets: the ones taken back are at the ends.
    for (auto it = stagedByBlock_.begin(); it != stagedByBlock_.end();) {
        auto& at = it->second;
        while (!at.empty() && at.back() >= keep) at.pop_back();
        it = at.empty() ? stagedByBlock_.erase(it) : std::next(it);
    }
}

void Journal::setOpenTransaction(bool open, uint32_t start) {
    open_ = open;
    openStart_ = start;
    staged_.clear();
    stagedByBlock_.clear();
}

void Journal::writeStaged() { file_.writeJournal(openStart_, staged_.data(), staged_.size()); }

void Journal::noteCommit() {
    ++committed_;
    ++commitsMade_;
    ++metrics_.commits;
    indexCommitted();
}

void Journal::indexCommitted() {
    uint32_t start = recordStart();
    uint64_t b = file_.blockSize();
    Walk w =
        walkCommitted(start + indexedOffset_, indexedCount_, committed_, [&](const uint8_t* e) {
            uint64_t p = get64(e + kUpdatePositionAt);
            uint64_t n = get32(e + kUpdateLengthAt);
            if (n == 0 || b == 0) return;
            uint32_t at = uint32_t(e - base_);
            for (uint64_t block = p / b; block <= (p + n - 1) / b; ++block)
                committedByBlock_[block].push_back(at);
        });
    indexedOffset_ = uint32_t(w.offset - start);
    indexedCount_ = w.count;
}

void Journal::dropApplied() {
    // An apply usually takes every commit; then the index starts afresh.
    if (appliedCount_ >= indexedCount_) {
        committedByBlock_.clear();
        return;
    }
    uint32_t applied = recordStart() + appliedOffset_;
    for (auto it = committedByBlock_.begin(); it != committedByBlock_.end();) {
        auto& at = it->second;
        at.erase(at.begin(), std::lower_bound(at.begin(), at.end(), applied));
        it = at.empty() ? committedByBlock_.erase(it) : std::next(it);
    }
}

void Journal::flipJournal(bool redirect) {
    int other = 1 - half_;
    uint32_t target = uint32_t(halfStart(other, length_));
    if (redirect) {
        uint8_t e[kRedirectSize];
        put32(e, kRedirectMagic);
        put32(e + kRedirectTargetAt, target);
        append(e, kRedirectSize);
    }
    appliedOffset_ = appliedCount_ = 0;
    cacheOffset_ = cacheCount_ = 0;
    // Whatever the old half held is in the block file or never will be.
    indexedOffset_ = indexedCount_ = 0;
    committedByBlock_.clear();
    uint8_t record[kIndexRecordSize];
    putIndexRecord(record, serial_ + 1, target);
    file_.writeJournal(kIndexRecordAt[other], record, kIndexRecordSize);
    ++serial_;
    half_ = other;
    pos_ = target;
    committed_ = 0;
    ++metrics_.flips;
    if (tracing(kTraceDetail))
        trace("Journal flipped. Now using serial " + std::to_string(serial_) + ", index " +
              std::to_string(half_) + ", jpos " + std::to_string(pos_));
    // The new index record is durable before any entry goes into the new
    // half: otherwise a power loss could keep entries whose record is lost,
    // and the next start would reuse the serial over them.
    file_.syncJournalHeader();
    // The old half was flushed before the flip; the new one starts here.
    markDurable();
    if (flipHook_) flipHook_();
}

Journal::Walk Journal::walkCommitted(uint32_t offset, uint32_t count, uint32_t limit,
                                     const std::function<void(const uint8_t* entry)>& onUpdate) {
    uint64_t at = offset;
    uint64_t serial = serial_;
    bool redirected = false;
    while (count < limit) {
        const uint8_t* e = journalAt(at);
        uint32_t magic = get32(e);
        if (magic == kBeginMagic) {
            uint64_t s = get64(journalAt(at + kBeginSerialAt));
            if (s != serial) {
                traceStale(s, serial);
                throw error_internal("Stale transaction found in running journal");
            }
            uint64_t b = at + kBeginSize;
            while (get32(journalAt(b)) == kUpdateMagic)
                b += updateEntrySize(get32(journalAt(b + kUpdateLengthAt)));
            if (get32(journalAt(b)) != kEndMagic) {
                traceNote("End of valid update entries in journal.");
                break;
            }
            for (uint64_t c = at + kBeginSize; c < b;
                 c += updateEntrySize(get32(base_ + c + kUpdateLengthAt)))
                onUpdate(base_ + c);
            at = b + kEndSize;
            ++count;
        } else if (magic == kRedirectMagic) {
            if (redirected) {
                traceNote("Encountered second redirection entry - end of replay.");
                break;
            }
            uint64_t target = get32(journalAt(at + kRedirectTargetAt));
            if (length_ < target + 8) {
                traceNote("Encountered bad index in redirection entry - replay end.");
                break;
            }
            at = target;
            ++serial;
            redirected = true;
        } else {
            break;
        }
    }
    return Walk{at, count};
}

void Journal::applyJournal() {
    uint32_t start = recordStart();
    WriteBatch batch(file_);
    Walk w =
        walkCommitted(start + appliedOffset_, appliedCount_, committed_, [&](const uint8_t* e) {
            uint64_t pos = get64(e + kUpdatePositionAt);
            uint32_t n = get32(e + kUpdateLengthAt);
            if (file_.length() < pos + n)
                throw error_range("Write beyond end of object backing store attempted");
            batch.add(e + kUpdateHeaderSize, pos, n);
        });
    batch.flush();
    appliedOffset_ = uint32_t(w.offset - start);
    appliedCount_ = w.count;
    dropApplied();
}

void Journal::checkpoint() {
    lastFlush_ = now();
    file_.syncJournal();
    markDurable();
    applyJournal();
    file_.syncBlockFile();
}

bool Journal::flushIfDue(bool force) {
    int64_t t = now();
    if (!force && t - lastFlush_ < 1) return false;
    lastFlush_ = t;
    file_.syncJournal();
    markDurable();
    applyJournal();
    return true;
}

void Journal::markDurable() {
    durableKnown_ = true;
    // The entries of an open transaction are still in memory (staged).
    durablePos_ = open_ ? openStart_ : pos_;
    commitsDurable_ = commitsMade_;
}

void Journal::takeBackUndurable() {
    const uint32_t end = open_ ? openStart_ : pos_;
    if (!durableKnown_ || durablePos_ >= end) return;
    uint8_t none[4] = {0, 0, 0, 0};
    try {
        file_.writeJournal(durablePos_, none, sizeof none);
    } catch (const error_io&) {
        // The process ends next either way; the failure it reports says
        // that the journal could not be written.
    }
}

void Journal::checkpointIfNeeded() {
    uint64_t free = journalFree();
    uint64_t half = length_ / 2;
    if (tracing(kTraceDetail))
        trace("Journal free: " + std::to_string(free) +
              ", fill percentage: " + std::to_string((half - std::min(free, half)) * 100 / half));
    // A flip while a transaction is open would strand its entries in the old
    // half; the flip waits for the next outermost begin.
    if (free * 100 < half * 25 && !open_) {
        traceNote("Checkpoint initiated because of semi-full log");
        checkpoint();
        flipJournal(false);
    } else {
        flushIfDue(false);
    }
}

void Journal::closingCheckpoint() {
    // The half in use would otherwise be replayed at the next start: over
    // a block file that already holds it, a replay stopped early by a
    // damaged entry would write older bytes over later commits.
    traceNote("Checkpoint at the orderly end");
    checkpoint();
    if (!open_) flipJournal(false);
}

void Journal::layIndexed(const std::vector<uint32_t>& offsets, uint8_t* buf, uint64_t pos,
                         uint64_t from, uint64_t to) {
    static const char* const kNotUpdate = "Journal index names no update entry";
    uint64_t first = recordStart();
    uint64_t end = usableEnd(half_);
    for (uint32_t at : offsets) {
        if (at < first || uint64_t(at) + kUpdateHeaderSize > end) throw error_internal(kNotUpdate);
        const uint8_t* e = base_ + at;
        if (get32(e) != kUpdateMagic) throw error_internal(kNotUpdate);
        uint32_t n = get32(e + kUpdateLengthAt);
        if (at + updateEntrySize(n) > end) throw error_internal(kNotUpdate);
        overlayUpdate(buf + (from - pos), to - from, from, e + kUpdateHeaderSize, n,
                      get64(e + kUpdatePositionAt));
    }
}

void Journal::overlayCommitted(uint8_t* buf, uint64_t length, uint64_t pos) {
    // The cache cannot have taken in more than the index holds.
    if (indexedCount_ < cacheCount_)
        throw error_internal("n_replayed_transactions inconsistency " +
                             std::to_string(indexedCount_) + " vs. " + std::to_string(cacheCount_));
    if (indexedOffset_ < cacheOffset_)
        throw error_internal("transaction_offset inconsistency " + std::to_string(indexedOffset_) +
                             " vs. " + std::to_string(cacheOffset_));
    if (length == 0 || committedByBlock_.empty()) return;
    // Each block's part of the target takes its own entries, in journal
    // order, so that every byte ends as the last entry covering it left it.
    uint64_t b = file_.blockSize();
    for (uint64_t block = pos / b; block <= (pos + length - 1) / b; ++block) {
        auto found = committedByBlock_.find(block);
        if (found == committedByBlock_.end()) continue;
        layIndexed(found->second, buf, pos, std::max(pos, block * b),
                   std::min(pos + length, (block + 1) * b));
    }
}

void Journal::overlayPending(uint8_t* buf, uint64_t length, uint64_t pos) {
    auto lay = [&](const uint8_t* e) {
        overlayUpdate(buf, length, pos, e + kUpdateHeaderSize, get32(e + kUpdateLengthAt),
                      get64(e + kUpdatePositionAt));
    };
    // Usually the cache holds every commit already and nothing is open.
    if (cacheCount_ < committed_)
        walkCommitted(recordStart() + cacheOffset_, cacheCount_, committed_, lay);
    if (!open_ || length == 0 || stagedByBlock_.empty()) return;
    static const char* const kBeyond =
        "Attempt to follow incomplete update sequence beyond end of active journal space";
    // The open transaction's entries by the blocks they touch, in the order
    // they were written: a block read inside a long transaction looks only
    // at the entries of its own block. Each block's part of the target takes
    // its entries on its own, so that their order holds byte by byte.
    uint64_t b = file_.blockSize();
    for (uint64_t block = pos / b; block <= (pos + length - 1) / b; ++block) {
        auto found = stagedByBlock_.find(block);
        if (found == stagedByBlock_.end()) continue;
        uint64_t from = std::max(pos, block * b);
        uint64_t to = std::min(pos + length, (block + 1) * b);
        for (uint32_t at : found->second) {
            if (uint64_t(at) + kUpdateHeaderSize > staged_.size()) throw error_internal(kBeyond);
            const uint8_t* e = staged_.data() + at;
            if (get32(e) != kUpdateMagic) throw error_internal(kBeyond);
            uint32_t n = get32(e + kUpdateLengthAt);
            if (at + updateEntrySize(n) > staged_.size()) throw error_internal(kBeyond);
            overlayUpdate(buf + (from - pos), to - from, from, e + kUpdateHeaderSize, n,
                          get64(e + kUpdatePositionAt));
        }
    }
}

void Journal::refreshCache() {
    uint32_t start = recordStart();
    Walk w = walkCommitted(start + cacheOffset_, cacheCount_, committed_, [this](const uint8_t* e) {
        cache_.refreshCachedBlocks(e + kUpdateHeaderSize, get32(e + kUpdateLengthAt),
                                   get64(e + kUpdatePositionAt));
    });
    cacheOffset_ = uint32_t(w.offset - start);
    cacheCount_ = w.count;
}

}  // namespace mdb
