// Nested transactions over the journal. Only the outermost transaction
// writes begin and end entries, and only its end commits; inner ones can be
// aborted on their own, which takes back the entries written since they
// began. An outermost end is synchronous (durable when it returns) or
// asynchronous (durable at the next journal flush, at most about a second
// later).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "common/crc32.h"

namespace mdb {

class Journal;

struct Transaction {
    uint32_t start = 0;        // the journal offset P at which it began
    security::Crc32 savedCrc;  // the running CRC when it began
    std::vector<uint64_t> changed;
    std::vector<std::vector<uint64_t>> nested;
};

// Receives the ids of the objects an aborted transaction changed, ascending.
using AbortHook = std::function<void(const std::set<uint64_t>& changed)>;
// Called at every outermost commit (the allocator clears its map flags).
using CommitHook = std::function<void()>;

// What the engine's own state (the allocator's marks) follows of the
// transaction stack. Depth 1 is the outermost transaction.
class TransactionObserver {
  public:
    virtual ~TransactionObserver() = default;
    // n bytes at a block-file position went into the open transaction.
    virtual void journalled(uint64_t position, uint64_t length) = 0;
    // The transaction at this depth (at least 2) ended into its parent.
    virtual void endedInner(size_t depth) = 0;
    // The transaction at this depth and everything inside it is taken back.
    virtual void aborted(size_t depth) = 0;
    // The outermost transaction committed.
    virtual void committed() = 0;
};

class Transactions {
  public:
    explicit Transactions(Journal& journal);

    void beginTransaction();
    void journalWrite(const void* data, uint64_t length, uint64_t position);
    void endTransaction(bool asynchronous);
    void abortTransaction();
    bool inTransaction() const { return !stack_.empty(); }
    void noteChanged(uint64_t objectId);
    size_t depth() const { return stack_.size(); }

    void setAbortHook(AbortHook hook) { abortHook_ = std::move(hook); }
    void setCommitHook(CommitHook hook) { commitHook_ = std::move(hook); }
    void setObserver(TransactionObserver* observer) { observer_ = observer; }

  private:
    Journal& journal_;
    std::vector<Transaction> stack_;
    security::Crc32 crc_;
    std::vector<uint8_t> staging_;  // the update entry being written
    AbortHook abortHook_;
    CommitHook commitHook_;
    TransactionObserver* observer_ = nullptr;
};

// One transaction for the life of a scope: begun by the constructor, ended
// by end(), aborted by the destructor when the scope is left without an end
// (by an exception). The abort happens only while this transaction is still
// open at the top of the stack: an outermost end that failed to reach the
// journal has already taken it back. Aborting changes memory only.
class TransactionScope {
  public:
    explicit TransactionScope(Transactions& transactions)
        : transactions_(transactions), depth_(transactions.depth() + 1) {
        transactions_.beginTransaction();
    }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
    ~TransactionScope() {
        if (!ended_ && transactions_.depth() == depth_) transactions_.abortTransaction();
    }

    void end(bool asynchronous) {
        transactions_.endTransaction(asynchronous);
        ended_ = true;
    }

  private:
    Transactions& transactions_;
    size_t depth_;
    bool ended_ = false;
};

}  // namespace mdb
