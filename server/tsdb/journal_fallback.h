// While the journal cannot be written (a full disk), the file alone can
// keep what the buffers hold: every commit then writes the rings into the
// file first, so that no commit leaves them behind under a mark that the
// journal on disk does not carry.
//
// A journal that fails inside a commit, once the commit has looked at what
// to write, would let block 0 go under the new mark with the rings only in
// memory: that commit is given up before block 0 (mayCommit) and begun
// again, and this time its start writes the rings. A commit that went
// through without either all the same (one made while the rings are being
// written) is followed at once by one that does (exposed).
//
// Single-threaded, like the store.
#pragma once

#include "server/tsdb/store/store.h"

namespace tsdb {

class Journal;
class WriteBuffers;

class JournalFallback {
  public:
    JournalFallback(Journal& journal, WriteBuffers& buffers)
        : journal_(journal), buffers_(buffers) {}

    // The store's commit hooks: the journal cut at each commit, under this
    // rule.
    Store::CommitListener listener();

    // First of all in a commit: the rings into the file while the journal
    // cannot be written.
    void starting();
    // Once the journal was cut, before block 0: whether block 0 may be
    // written; false when the journal failed and the rings are not in the
    // file.
    bool mayCommit() const;
    void after();

    // A commit went through without the journal and without the rings.
    bool exposed() const { return exposed_; }

    // The journal's write of a second's records; a journal taken away
    // (removed, or a directory or a link put in its place) is made anew by
    // a commit at once, so that what the buffers hold is not kept in a file
    // no start finds until the next check-in or commit.
    void everySecond(Store& store);

  private:
    Journal& journal_;
    WriteBuffers& buffers_;
    bool writing_ = false;
    // The rings were written at this commit's start.
    bool wroteNow_ = false;
    bool exposed_ = false;
    bool said_ = false;
};

}  // namespace tsdb
