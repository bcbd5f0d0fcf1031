#include "server/tsdb/journal_fallback.h"

#include <string>

#include "common/logging.h"
#include "server/tsdb/store/journal.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

Store::CommitListener JournalFallback::listener() {
    return {[this](uint64_t mark) { journal_.prepare(buffers_, mark); },
            [this] {
                journal_.commit();
                after();
            },
            [this] { starting(); }, [this] { return mayCommit(); }};
}

void JournalFallback::starting() {
    // A commit made while the rings are written is that writing's own.
    if (writing_) return;
    wroteNow_ = false;
    if (!journal_.failed()) return;
    writing_ = true;
    try {
        buffers_.buffer_write_rings();
    } catch (...) {
        writing_ = false;
        throw;
    }
    writing_ = false;
    wroteNow_ = true;
    exposed_ = false;
    if (said_) return;
    said_ = true;
    log_message("The time-series journal \"" + journal_.path() +
                "\" cannot be written: the buffers were written into the file before the "
                "commit, and are before each commit until it is written again");
}

bool JournalFallback::mayCommit() const {
    // Inside the writing of the rings the commit cannot wait for them; the
    // one after the writing carries them.
    return !journal_.failed() || wroteNow_ || writing_;
}

void JournalFallback::everySecond(Store& store) {
    journal_.flush();
    if (journal_.open() && !journal_.atPath()) store.commit();
}

void JournalFallback::after() {
    if (!journal_.failed()) {
        said_ = exposed_ = false;
        return;
    }
    if (!writing_ && !wroteNow_) exposed_ = true;
}

}  // namespace tsdb
