// The capped lines of the web server's clients: the lines of accepts,
// refusals, evictions, failed reads, connections that failed while answered
// and every other line a client's request causes (a refused request, a
// missing file, an error's access line). Each line is its sharer's (the
// local account that owns the client's socket, or the client's address,
// as places are shared: sharerOf), the one whose client caused it: an
// accept, a refusal, a failure or a request of the client's own, a close
// for a new client of the new client's. Of each sharer the first
// kLinesPerPeer of an interval are written, and of all sharers together no
// more than kLinesOverall; a local account's first line of a kind in an
// interval in which none of its lines of that kind was written is written
// beside the budget (a machine has few accounts, and none can be forged), so
// that a crowd of rotating remote addresses does not spend a local user's
// lines. The rest are counted and told in one line when the interval ends,
// each kind's count with the sharers it came from, so that a flood of
// connections or requests from one address or from many does not fill the
// disk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/line_gate.h"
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

    // Whether the line of this kind that sharer caused is written;
    // otherwise it is counted.
    bool mayWrite(const std::string& sharer, Kind kind);

    // The summary of what was counted since the last one, if anything was.
    void writeSummary();

    bool timerArmed() const { return anyCounted_; }
    io::Timer timer;

  private:
    std::function<void()> counting_;
    utime intervalStart_ = utime(0, 0);
    std::unordered_map<std::string, unsigned> written_;
    unsigned writtenOverall_ = 0;
    // The local accounts with a line of each kind written in this interval.
    std::unordered_set<std::string> ownersWritten_[kKinds];
    logging::SourceTally counted_[kKinds];
    bool anyCounted_ = false;
};

// Whether a sharer is a local account ("uid N") rather than an address.
bool isLocalSharer(const std::string& sharer);

}  // namespace websrv
