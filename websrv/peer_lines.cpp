/*
 * Decides for each log line a client causes whether it is written or only counted, and turns the
 * counts into one summary line. mayWrite opens a new interval when the old one has run out, spends
 * the budgets and counts what exceeds them. The summary goes out from the timer's hand-out or from
 * the next mayWrite after the interval, whichever comes first; it clears the counts but leaves the
 * budgets, which only mayWrite renews.
 */
#include "websrv/peer_lines.h"

#include "io/selectable.h"
#include "websrv/logger.h"

namespace websrv {

bool isLocalSharer(const std::string& sharer) { return sharer.rfind("uid ", 0) == 0; }

bool PeerLines::mayWrite(const std::string& sharer, Kind kind) {
    const utime now = utime_now();
    // Intervals follow the calls, not a fixed grid: the first call after the end starts the next
    // one at its own time. The old counts are told first, so the summary precedes the new
    // interval's lines.
    if (!io::utimeBefore(now, utime_add(intervalStart_, utime(kLineIntervalSec, 0)))) {
        writeSummary();
        written_.clear();
        writtenOverall_ = 0;
        for (auto& owners : ownersWritten_) owners.clear();
        intervalStart_ = now;
    }
    const bool local = isLocalSharer(sharer);
    auto& owners = ownersWritten_[kind];
    // Testing the overall budget first also bounds written_: a new sharer gets an entry only
    // together with a written line, so there are never more than kLinesOverall entries.
    if (writtenOverall_ < kLinesOverall) {
        unsigned& n = written_[sharer];
        if (n < kLinesPerPeer) {
            ++n;
            ++writtenOverall_;
            // Noted here too, so that a local account whose line was written within the budget
            // gets no extra one of that kind.
            if (local) owners.insert(sharer);
            return true;
        }
    }
    // A local account's first line of the kind in this interval stands
    // beside the budget, which a crowd of other sharers may have spent.
    if (local && owners.size() < logging::SourceTally::kSourcesKept && owners.insert(sharer).second)
        return true;
    // Only the first counted line arms the timer. The flag and the deadline are set before the
    // callback, which can then rely on both.
    if (!anyCounted_) {
        anyCounted_ = true;
        timer.deadline = utime_add(intervalStart_, utime(kLineIntervalSec, 0));
        if (counting_) counting_();
    }
    counted_[kind].add(sharer);
    return false;
}

void PeerLines::writeSummary() {
    if (!anyCounted_) return;
    // In the order of Kind, whose values index this array.
    static const char* const kSources[kKinds] = {"accepted",
                                                 "refused",
                                                 "closed waiting, for new clients",
                                                 "closed holding, for new clients",
                                                 "failed reads",
                                                 "failed answers",
                                                 "request lines"};
    auto n = [this](Kind k) { return std::to_string(counted_[k].lines()); };
    std::string text = "Not logged one by one since the last such line: " + n(Accepted) +
                       " accepted connections, " + n(Refused) + " refused at the maximum, " +
                       n(ClosedWaiting) + " closed that waited longest for a request, " +
                       n(ClosedHolding) + " closed that held their place longest, " +
                       n(ReadFailed) + " closed when reading from them failed, " + n(Failed) +
                       " closed when answering them failed, " + n(Request) +
                       " lines about their requests";
    // Each kind's sources are its own: the refused are named by the
    // refused, not by those they were refused beside.
    for (int k = 0; k < kKinds; ++k)
        if (!counted_[k].empty())
            text += std::string("; ") + kSources[k] + ": " + counted_[k].describe();
    const bool warning = !counted_[Refused].empty() || !counted_[ReadFailed].empty() ||
                         !counted_[Failed].empty() || !counted_[Request].empty();
    log(warning ? logger::WARNING : logger::INFORMATION, text);
    // Disarms the timer, and lets the next counted line arm it again.
    anyCounted_ = false;
    for (auto& c : counted_) c.clear();
}

}  // namespace websrv
