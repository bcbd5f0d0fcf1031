/*
 * Keeps two process-wide lists of deferred work, one for commit and one for abort, each entry
 * tagged with the transaction depth at which it was queued. The storage engine's hooks drain them,
 * and a failing entry does not stop the others.
 */
#include "server/database/dbcache/transaction_lists.h"

#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "server/database/mdb/storage.h"

namespace dbcache {

namespace {

struct Entry {
    size_t depth;
    std::function<void()> work;
};

std::vector<Entry>& commitList() {
    static std::vector<Entry> list;
    return list;
}

std::vector<Entry>& abortList() {
    static std::vector<Entry> list;
    return list;
}

void runLogged(const std::function<void()>& work) {
    try {
        work();
    } catch (const error::Exception& e) {
        log_message("Deferred transaction work failed: " + e.message());
    }
}

}  // namespace

void afterCommit(std::function<void()> work) {
    size_t depth = mdb::engine().transactions.depth();
    if (depth == 0) {
        work();
        return;
    }
    commitList().push_back({depth, std::move(work)});
}

void onAbort(std::function<void()> work) {
    size_t depth = mdb::engine().transactions.depth();
    if (depth != 0) abortList().push_back({depth, std::move(work)});
}

void transactionCommitted() {
    // Taking the list out first means that work which queues more entries does not change the
    // vector being walked.
    std::vector<Entry> run = std::move(commitList());
    commitList().clear();
    abortList().clear();
    for (const Entry& e : run) runLogged(e.work);
}

void transactionAbortedTo(size_t depth) {
    std::vector<Entry> undo;
    std::vector<Entry>& aborts = abortList();
    // Walking from the back collects the newest first and keeps the lower indexes valid across the
    // erase. With entries at depths 1, 2, 2 and an abort to 1, both depth 2 entries run and the
    // first stays.
    for (size_t i = aborts.size(); i-- > 0;) {
        if (aborts[i].depth <= depth) continue;
        undo.push_back(std::move(aborts[i]));
        aborts.erase(aborts.begin() + long(i));
    }
    std::erase_if(commitList(), [depth](const Entry& e) { return e.depth > depth; });
    for (const Entry& e : undo) runLogged(e.work);
}

size_t pendingAfterCommit() { return commitList().size(); }
size_t pendingOnAbort() { return abortList().size(); }

}  // namespace dbcache
