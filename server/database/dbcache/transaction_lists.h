// Work that waits for the end of the open storage transaction: what may
// only happen once the transaction's changes are certain (freeing an old
// large object, deleting a time series the object no longer names) and
// what undoes, should the transaction abort, a change made outside the
// block file (a time series created for it). Each entry belongs to the
// transaction depth it was made at: an abort at that depth or below runs
// the undo entries and forgets the commit entries; the outermost commit
// runs the commit entries, in the order they were made.
//
// The object model's start-up installs the storage engine's commit hook;
// its abort hook calls transactionAbortedTo.
#pragma once

#include <cstddef>
#include <functional>

namespace dbcache {

// Runs work at once outside a transaction.
void afterCommit(std::function<void()> work);
// Nothing outside a transaction: there is nothing to undo.
void onAbort(std::function<void()> work);

// The commit hook: runs and forgets the commit entries, forgets the undo
// entries. A failing entry is logged and the rest still run.
void transactionCommitted();
// After an abort that left depth transactions open: runs the undo entries
// made deeper, newest first, and forgets the commit entries made deeper.
void transactionAbortedTo(size_t depth);

// Entries waiting, for the tests.
size_t pendingAfterCommit();
size_t pendingOnAbort();

}  // namespace dbcache
