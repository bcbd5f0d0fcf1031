// The capped lines of the web server's clients: the lines of accepts,
// refusals, evictions, failed reads, connections that failed while answered
// and every other line a client's request causes (a refused request, a
// missing file, an error's access line). Of each peer address the first
// kLinesPerPeer of an interval are written, and of all addresses together no
// more than kLinesOverall; the rest are counted and told in one line when
// the interval ends, so that a flood of connections or requests from one
// address or from many does not fill the disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/utime.h"
#include "io/timer.h"

namespace websrv {

class PeerLines {
  public:
    enum Kind {
        Accepted,
        Refused,
        ClosedWaiting,
        ClosedHolding,
        ReadFailed,
        Failed,
        Request,
        kKinds
    };

    static constexpr unsigned kLinesPerPeer = 10;
    static constexpr unsigned kLinesOverall = 50;
    static constexpr int32_t kLineIntervalSec = 1;

    // counting is called when a line is counted first in an interval: the
    // timer is then to be waited for, and its hand-out writes the summary.
    explicit PeerLines(std::function<void()> counting = {}) : counting_(std::move(counting)) {}

    // Whether the line of this kind for peer is written; otherwise it is
    // counted.
    bool mayWrite(const std::string& peer, Kind kind);

    // The summary of what was counted since the last one, if anything was.
    void writeSummary();

    bool timerArmed() const { return anyCounted_; }
    io::Timer timer;

  private:
    std::function<void()> counting_;
    utime intervalStart_ = utime(0, 0);
    std::unordered_map<std::string, unsigned> written_;
    unsigned writtenOverall_ = 0;
    std::unordered_map<std::string, uint64_t> byPeer_;
    uint64_t counted_[kKinds] = {};
    bool anyCounted_ = false;
};

}  // namespace websrv
