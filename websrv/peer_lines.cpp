#include "websrv/peer_lines.h"

#include "io/selectable.h"
#include "websrv/logger.h"

namespace websrv {

bool PeerLines::mayWrite(const std::string& peer, Kind kind) {
    const utime now = utime_now();
    if (!io::utimeBefore(now, utime_add(intervalStart_, utime(kLineIntervalSec, 0)))) {
        writeSummary();
        written_.clear();
        writtenOverall_ = 0;
        intervalStart_ = now;
    }
    if (writtenOverall_ < kLinesOverall) {
        unsigned& n = written_[peer];
        if (n < kLinesPerPeer) {
            ++n;
            ++writtenOverall_;
            return true;
        }
    }
    if (!anyCounted_) {
        anyCounted_ = true;
        timer.deadline = utime_add(intervalStart_, utime(kLineIntervalSec, 0));
        if (counting_) counting_();
    }
    ++counted_[kind];
    ++byPeer_[peer];
    return false;
}

void PeerLines::writeSummary() {
    if (!anyCounted_) return;
    std::string most;
    uint64_t mostCount = 0;
    for (const auto& [peer, n] : byPeer_) {
        if (n > mostCount) {
            most = peer;
            mostCount = n;
        }
    }
    const std::string text =
        "Not logged one by one since the last such line: " + std::to_string(counted_[Accepted]) +
        " accepted connections, " + std::to_string(counted_[Refused]) +
        " refused at the maximum, " + std::to_string(counted_[ClosedWaiting]) +
        " closed that waited longest for a request, " + std::to_string(counted_[ClosedHolding]) +
        " closed that held their place longest, " + std::to_string(counted_[ReadFailed]) +
        " closed when reading from them failed, " + std::to_string(counted_[Failed]) +
        " closed when answering them failed, " + std::to_string(counted_[Request]) +
        " lines about their requests; from " + std::to_string(byPeer_.size()) +
        (byPeer_.size() == 1 ? " address" : " addresses") + ", most from " + most + " (" +
        std::to_string(mostCount) + ")";
    log(counted_[Refused] != 0 || counted_[ReadFailed] != 0 || counted_[Failed] != 0 ||
                counted_[Request] != 0
            ? logger::WARNING
            : logger::INFORMATION,
        text);
    anyCounted_ = false;
    for (uint64_t& c : counted_) c = 0;
    byPeer_.clear();
}

}  // namespace websrv
