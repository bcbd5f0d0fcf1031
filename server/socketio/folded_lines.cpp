/*
 * Sorts lines between the log and a tally: mayWrite spends the second's allowance first, then
 * counts the line and arms the timer, whose run calls flush to write the tally and empty it.
 */
#include "server/socketio/folded_lines.h"

#include "common/logging.h"

namespace socketio {

void FoldedLines::write(const std::string& line, const std::string& peer, const utime& now) {
    if (mayWrite(peer, now)) log_message(line, 0);
}

bool FoldedLines::mayWrite(const std::string& peer, const utime& now) {
    if (now.sec != second_) {
        second_ = now.sec;
        written_ = 0;
    }
    if (written_ < kLinesLogged) {
        ++written_;
        return true;
    }
    // Counts lines of peers that byPeer_ has no room for, too, so the total can exceed the sum by
    // peer.
    ++unwritten_;
    if (timer_ == io::kNoTimer)
        timer_ = io::scheduleCallback(utime(now.sec + kFolded, 0), [this] {
            // Cleared first, so that flush does not cancel the timer already running.
            timer_ = io::kNoTimer;
            flush();
        });
    // The peers told apart are bounded, as a flood may come from many.
    if (byPeer_.size() < kPeersKept || byPeer_.count(peer) != 0) ++byPeer_[peer];
    return false;
}

void FoldedLines::flush() {
    if (timer_ != io::kNoTimer) {
        io::cancelCallback(timer_);
        timer_ = io::kNoTimer;
    }
    if (unwritten_ == 0) return;
    std::string most;
    int64_t mostCount = 0;
    for (const auto& [peer, n] : byPeer_)
        if (n > mostCount) {
            most = peer;
            mostCount = n;
        }
    log_message(summary_(unwritten_, most, mostCount), 0);
    unwritten_ = 0;
    byPeer_.clear();
}

}  // namespace socketio
