// Lines of one kind (the refusals of logins beyond the held logins'
// places, the failed checks, the successes, the sessions ended for new
// logins, the connections ended by an I/O error) written a few a second: the first
// kLinesLogged of a second are written, the others counted by the peer
// they came from, and their count written once kFolded seconds after the
// first of them, or sooner when flushed, so that a flood of them cannot
// fill the log. One timer at most is pending: a flush cancels it, and the
// next line counted arms it again, so that the timer writes a count at
// most once in kFolded seconds however often the count is flushed. Its
// pending timer refers to it: one lives as long as the process, or is
// flushed before it goes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/utime.h"
#include "io/timed_callbacks.h"

namespace socketio {

class FoldedLines {
  public:
    static constexpr int kLinesLogged = 3;
    static constexpr int32_t kFolded = 10;

    // summary: the line of the count, given the count, the peer most of
    // them came from and its count.
    using Summary = std::string (*)(int64_t, const std::string&, int64_t);
    explicit FoldedLines(Summary summary) : summary_(summary) {}
    FoldedLines(const FoldedLines&) = delete;
    FoldedLines& operator=(const FoldedLines&) = delete;

    void write(const std::string& line, const std::string& peer, const utime& now);
    // Whether a line from peer now is written one by one (true: the caller
    // writes it, as write would) or counted (false).
    bool mayWrite(const std::string& peer, const utime& now);
    // Writes the count of the lines not written, if any.
    void flush();

  private:
    static constexpr std::size_t kPeersKept = 1024;

    Summary summary_;
    int32_t second_ = 0;
    int written_ = 0;
    int64_t unwritten_ = 0;
    std::map<std::string, int64_t> byPeer_;
    io::TimerHandle timer_ = io::kNoTimer;
};

}  // namespace socketio
