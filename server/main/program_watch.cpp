#include "server/main/program_watch.h"

#include <set>
#include <utility>

#include "queues/messages.h"
#include "queues/queue_names.h"

namespace kelvund {

namespace {

constexpr utime kProgramWait{10, 0};

utime fromMilliseconds(int64_t ms) {
    return utime(static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000 * 1000));
}

// b - a has reached the limit.
bool reached(const utime& a, const utime& b, const utime& limit) {
    return utime_greater_equal(b, utime_add(a, limit));
}

}  // namespace

ProgramWatch::ProgramWatch(utime limit, Log log, NameOf nameOf)
    : limit_(limit), log_(std::move(log)), nameOf_(std::move(nameOf)) {}

utime ProgramWatch::period() const {
    const int64_t us = (int64_t{limit_.sec} * 1000000 + limit_.usec) / 4;
    return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

std::string ProgramWatch::seconds(const utime& from, const utime& to) const {
    return std::to_string(utime_diff(to, from).sec) + " s";
}

std::vector<int> ProgramWatch::tick(const utime& now, const std::vector<Seen>& programs) {
    std::set<int> present;
    std::vector<int> probe;
    for (const Seen& p : programs) {
        present.insert(p.id);
        State& s = states_[p.id];
        if (!p.reachable) {
            // Its end, or its shutdown's, is the daemon's to tell.
            s.probeSent.reset();
            s.unreadNamed = false;
        } else if (!s.probeSent) {
            probe.push_back(p.id);
        } else if (!s.unreadNamed && reached(*s.probeSent, now, limit_)) {
            s.unreadNamed = true;
            log_(nameOf_(p.id) + " has left its messages unread for " + seconds(*s.probeSent, now) +
                 "; what the other programs send it waits until it reads again");
        }
        lookAtWait(p.id, s, p.wait, now);
    }
    std::erase_if(states_, [&](const auto& entry) { return present.count(entry.first) == 0; });
    return probe;
}

void ProgramWatch::lookAtWait(int id, State& s, const std::optional<io::SiblingWait>& wait,
                              const utime& now) {
    if (s.waitNamed && (!wait || wait->peer != s.waitPeer)) {
        s.waitNamed = false;
        log_(nameOf_(id) + " waits for " + nameOf_(s.waitPeer) + " no more: it waited " +
             seconds(s.waitBegan, now));
    }
    if (!wait || s.waitNamed) return;
    const utime since = fromMilliseconds(wait->sinceMs);
    if (!reached(since, now, limit_)) return;
    s.waitNamed = true;
    s.waitPeer = wait->peer;
    s.waitBegan = since;
    // A store's word that its checks passed, which the other store waits for
    // (the daemon names that store as the peer), is no request it answers.
    const std::string asked =
        wait->request == queues::DAEMONIZE_SYSTEM && wait->peer != 0
            ? " to check its files (neither store writes any before both have)"
        : wait->request != 0 ? " to answer " + queues::eventTypeName(wait->request)
                             : "'s answer";
    log_(nameOf_(id) + " has waited " + seconds(since, now) + " for " + nameOf_(wait->peer) +
         asked + "; what it serves waits meanwhile");
}

void ProgramWatch::sent(int id, const utime& now) { states_[id].probeSent = now; }

void ProgramWatch::answered(int id, const utime& now) {
    auto it = states_.find(id);
    if (it == states_.end() || !it->second.probeSent) return;
    State& s = it->second;
    if (s.unreadNamed)
        log_(nameOf_(id) + " reads its messages again: it left them unread for " +
             seconds(*s.probeSent, now));
    s.unreadNamed = false;
    s.probeSent.reset();
}

utime programWaitLimit() {
    return millisecondsFromEnvironment("KELVUN_PROGRAM_WAIT_MS", kProgramWait);
}

}  // namespace kelvund
