/*
 * Runs the transaction stack on top of the journal. The outermost begin writes a begin entry, each
 * update is appended behind it, and the outermost end adds an entry with the CRC of everything
 * before it. Inner transactions write no entries of their own: they remember a journal position
 * and CRC to return to. Ids of changed objects travel up the stack as inner transactions end, so
 * that an abort can report them all.
 */
#include "server/database/mdb/transaction.h"

#include <cstring>

#include "common/errors.h"
#include "server/database/mdb/errors.h"
#include "server/database/mdb/format.h"
#include "server/database/mdb/journal.h"
#include "server/database/mdb/trace.h"

namespace mdb {

using namespace format;

Transactions::Transactions(Journal& journal) : journal_(journal) {}

void Transactions::beginTransaction() {
    if (!stack_.empty()) {
        // The position and CRC saved here are what an abort of this inner transaction restores.
        stack_.push_back(Transaction{journal_.position(), crc_, {}, {}});
        return;
    }
    // Checkpoints and flips happen only here, before the begin entry, because a transaction has to
    // stay within one journal half.
    journal_.checkpointIfNeeded();
    if (journal_.journalFree() < kBeginSize) {
        if (tracing(kTraceFlips)) trace("Flipping journal at beginning of transaction");
        // The half is left for good: everything in it reaches the flushed
        // block file first, as at every other flip.
        journal_.checkpoint();
        journal_.flipJournal(true);
        if (journal_.journalFree() < kBeginSize)
            throw error_internal("After journal flip; no space for transbeg.");
    }
    uint32_t start = journal_.position();
    uint8_t e[kBeginSize];
    put32(e, kBeginMagic);
    put32(e + 4, 0);
    put64(e + kBeginSerialAt, journal_.serial());
    journal_.setOpenTransaction(true, start);
    journal_.append(e, kBeginSize);
    stack_.push_back(Transaction{start, security::Crc32(), {}, {}});
    // The CRC starts with the begin entry, so the end entry vouches for that one too.
    crc_.reset();
    crc_.update(kBeginSize, e);
}

void Transactions::journalWrite(const void* data, uint64_t length, uint64_t position) {
    if (stack_.empty()) throw error_internal("Update outside of transaction attempted");
    if (length == 0) return;
    uint64_t size = updateEntrySize(length);
    // The end entry must find room in the same half: a transaction can never
    // straddle a flip.
    if (length > UINT32_MAX || journal_.journalFree() < size + kEndSize)
        throw error_transact("Transaction log full");
    staging_.resize(size);
    uint8_t* e = staging_.data();
    put32(e, kUpdateMagic);
    put32(e + kUpdateLengthAt, uint32_t(length));
    put64(e + kUpdatePositionAt, position);
    put32(e + 16, 0);
    std::memcpy(e + kUpdateHeaderSize, data, length);
    // The staging buffer is reused, so the padding is cleared of older bytes before it enters the
    // journal and the CRC.
    std::memset(e + kUpdateHeaderSize + length, 0, size - kUpdateHeaderSize - length);
    journal_.append(e, uint32_t(size));
    crc_.update(size, e);
    if (observer_) observer_->journalled(position, length);
}

void Transactions::endTransaction(bool asynchronous) {
    if (stack_.empty()) throw error_internal("End of non-existing transaction");
    std::vector<std::vector<uint64_t>> gathered = std::move(stack_.back().nested);
    // Lists are moved up whole and merged only on an abort. If an inner transaction noted 7 and 5
    // and the outer one 5, an outer abort passes {5, 7} to the hook.
    if (!stack_.back().changed.empty()) gathered.push_back(std::move(stack_.back().changed));
    uint32_t start = stack_.back().start;
    size_t depth = stack_.size();
    stack_.pop_back();
    if (!stack_.empty()) {
        if (observer_) observer_->endedInner(depth);
        for (auto& list : gathered) stack_.back().nested.push_back(std::move(list));
        if (!asynchronous) error::assertFail("Syncronous nested transactions not supported");
        return;
    }
    // Only the begin entry is there, either because nothing was written or because inner aborts
    // took it all back. The entry is dropped, and no commit is counted, no hook called and no
    // flush asked for.
    if (journal_.position() == start + kBeginSize) {
        journal_.setOpenTransaction(false, 0);
        journal_.setPosition(start);
        return;
    }
    uint8_t e[kEndSize];
    put32(e, kEndMagic);
    // The end entry carries the CRC and is itself not part of it.
    put32(e + kEndCrcAt, crc_.value());
    journal_.append(e, kEndSize);
    try {
        journal_.writeStaged();
        journal_.setOpenTransaction(false, 0);
    } catch (const error::Exception&) {
        // A transaction that did not reach the journal is aborted.
        journal_.setOpenTransaction(false, 0);
        journal_.setPosition(start);
        ++journal_.metrics().aborts;
        // The stack is already popped, so the depth is given as 1 rather than taken from its size.
        if (observer_) observer_->aborted(1);
        std::set<uint64_t> ids;
        for (const auto& list : gathered) ids.insert(list.begin(), list.end());
        if (abortHook_) abortHook_(ids);
        throw;
    }
    journal_.noteCommit();
    if (observer_) observer_->committed();
    if (commitHook_) commitHook_();
    journal_.refreshCache();
    journal_.flushIfDue(!asynchronous);
}

void Transactions::abortTransaction() {
    if (stack_.empty()) throw error_internal("Abort of non-existing transaction");
    ++journal_.metrics().aborts;
    Transaction& t = stack_.back();
    if (observer_) observer_->aborted(stack_.size());
    journal_.setPosition(t.start);
    // Later updates of the parent continue from this CRC, which again matches the entries left in
    // the journal.
    crc_ = t.savedCrc;
    // The ids are copied out first because the reference t is invalid after the pop.
    std::set<uint64_t> ids(t.changed.begin(), t.changed.end());
    for (const auto& list : t.nested) ids.insert(list.begin(), list.end());
    stack_.pop_back();
    if (stack_.empty()) journal_.setOpenTransaction(false, 0);
    if (abortHook_) abortHook_(ids);
}

void Transactions::noteChanged(uint64_t objectId) {
    if (!stack_.empty()) stack_.back().changed.push_back(objectId);
}

}  // namespace mdb
