#include "io/selector.h"

#include <algorithm>
#include <climits>
#include <functional>

#include <time.h>

#include "io/stacked.h"
#include "io/timer.h"

namespace io {

// ---- the work owed at the end of a turn ----

namespace {

thread_local std::vector<TurnEnd*> t_owed;
thread_local bool t_running_owed = false;
thread_local std::vector<TurnEnd*> t_owed_at_wait;
thread_local bool t_running_owed_at_wait = false;
thread_local bool t_turns_end_in_waits = false;
thread_local std::vector<std::pair<utime, TurnEnd*>> t_owed_by;
thread_local bool t_running_owed_by = false;

// The wakes a loop gathers. Clock readings are of the monotonic clock, in
// nanoseconds: a pause is measured against the last wait, not the wall.
struct Gathering {
    int64_t period = 0;
    unsigned rate = 0;
    // Since the window began: the waits that could sleep, and the members
    // handed out. Whether the last window engaged the gathering.
    int64_t windowStart = 0;
    uint64_t wakes = 0;
    uint64_t handedOut = 0;
    bool engaged = false;
    // When the last wait that could sleep ended.
    int64_t lastWait = 0;
    // Until when no wait pauses.
    int64_t heldUntil = 0;
};
thread_local Gathering t_gathering;
// The rate is judged over a tenth of a second: long enough that a burst of
// one peer's exchanges does not engage it, short enough that a load that
// ends stops paying the pause soon. Waits engage it: one peer that sends
// much at once is read in few of them, and is not held up for the others
// it does not have. Members handed out keep it engaged: once it gathers,
// its waits are few by design, while the members stay as many as the
// load brings.
constexpr int64_t kGatherWindow = 100'000'000;

void sleepPause(std::chrono::nanoseconds d) {
    timespec ts{static_cast<time_t>(d.count() / 1'000'000'000),
                static_cast<long>(d.count() % 1'000'000'000)};
    // A signal ends the pause early: the wait that follows sees it.
    ::nanosleep(&ts, nullptr);
}
thread_local GatherPause t_pause = &sleepPause;

int64_t monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Before a wait that would sleep up to timeout ms (-1: without end): pauses
// while the gathering asks it, and gives what is left of the timeout.
int gatherBeforeWait(int timeout) {
    Gathering& g = t_gathering;
    if (g.period == 0 || !g.engaged) return timeout;
    const int64_t start = monotonicNow();
    if (start < g.heldUntil) return timeout;
    int64_t pause = g.lastWait + g.period - start;
    if (pause <= 0) return timeout;
    const int64_t bound = int64_t{timeout} * 1'000'000;
    if (timeout >= 0 && pause > bound) pause = bound;
    t_pause(std::chrono::nanoseconds(pause));
    if (timeout < 0) return timeout;
    const int64_t left = bound - (monotonicNow() - start);
    // Rounded up: a wait that ended a little before its deadline would only
    // wake the loop once more for nothing.
    return left <= 0 ? 0 : static_cast<int>((left + 999'999) / 1'000'000);
}

// After a wait that could sleep: the next pause counts from now, and the
// window's rate decides whether the next ones pause at all.
void gatherAfterWait() {
    Gathering& g = t_gathering;
    if (g.period == 0) return;
    const int64_t now = monotonicNow();
    g.lastWait = now;
    ++g.wakes;
    const int64_t elapsed = now - g.windowStart;
    if (elapsed < kGatherWindow) return;
    const uint64_t counted = g.engaged ? g.handedOut : g.wakes;
    g.engaged = counted * 1'000'000'000 >= uint64_t{g.rate} * static_cast<uint64_t>(elapsed);
    g.windowStart = now;
    g.wakes = 0;
    g.handedOut = 0;
}

}  // namespace

void gatherWaits(std::chrono::microseconds period, unsigned rate) {
    Gathering& g = t_gathering;
    g = Gathering{};
    g.period = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
    g.rate = rate;
    g.windowStart = monotonicNow();
    g.engaged = g.period > 0 && rate == 0;
}

void holdGathering(std::chrono::microseconds hold) {
    Gathering& g = t_gathering;
    if (g.period == 0) return;
    g.heldUntil =
        monotonicNow() + std::chrono::duration_cast<std::chrono::nanoseconds>(hold).count();
}

void setGatherPause(GatherPause pause) { t_pause = pause == nullptr ? &sleepPause : pause; }

void setTurnsEndInWaits(bool on) {
    t_turns_end_in_waits = on;
    if (!on) runTurnEnd();
}

bool turnsEndInWaits() { return t_turns_end_in_waits; }

void owedAtTurnEnd(TurnEnd* t) {
    if (std::find(t_owed.begin(), t_owed.end(), t) == t_owed.end()) t_owed.push_back(t);
}

void forgetTurnEnd(TurnEnd* t) {
    notOwedBy(t);
    t_owed.erase(std::remove(t_owed.begin(), t_owed.end(), t), t_owed.end());
    t_owed_at_wait.erase(std::remove(t_owed_at_wait.begin(), t_owed_at_wait.end(), t),
                         t_owed_at_wait.end());
}

void owedBeforeSystemWait(TurnEnd* t) {
    if (std::find(t_owed_at_wait.begin(), t_owed_at_wait.end(), t) == t_owed_at_wait.end())
        t_owed_at_wait.push_back(t);
}

namespace {

// Runs the work owed on one list. What the work owes anew while it runs is
// left for the next wait; a wait inside the work finds nothing to run.
bool runOwed(std::vector<TurnEnd*>& list, bool& running) {
    if (running || list.empty()) return false;
    struct Running {
        explicit Running(bool& flag) : flag(flag) { flag = true; }
        ~Running() { flag = false; }
        bool& flag;
    } guard(running);
    std::vector<TurnEnd*> owed;
    owed.swap(list);
    for (TurnEnd* t : owed) t->endTurn();
    // The list keeps its room for the next turn (a turn a message costs no
    // allocation), unless the work owed anew meanwhile.
    if (list.empty()) {
        owed.clear();
        list.swap(owed);
    }
    return true;
}

}  // namespace

bool runBeforeSystemWait() { return runOwed(t_owed_at_wait, t_running_owed_at_wait); }

void owedBy(const utime& deadline, TurnEnd* t) {
    for (auto& [due, owner] : t_owed_by) {
        if (owner != t) continue;
        if (utimeBefore(deadline, due)) due = deadline;
        return;
    }
    t_owed_by.emplace_back(deadline, t);
}

void notOwedBy(TurnEnd* t) {
    std::erase_if(t_owed_by, [t](const auto& entry) { return entry.second == t; });
}

namespace {

// The wait's time-out, no longer than until the earliest deadline owed.
int boundByOwed(int timeout) {
    if (t_owed_by.empty() || timeout == 0) return timeout;
    utime earliest = t_owed_by.front().first;
    for (const auto& entry : t_owed_by)
        if (utimeBefore(entry.first, earliest)) earliest = entry.first;
    const int ms = OsSelector::timeoutMs(earliest, utime_now());
    return timeout < 0 || ms < timeout ? ms : timeout;
}

// After a wait: the work whose deadline has come.
void runOwedByDue() {
    if (t_owed_by.empty() || t_running_owed_by) return;
    struct Running {
        Running() { t_running_owed_by = true; }
        ~Running() { t_running_owed_by = false; }
    } guard;
    const utime now = utime_now();
    std::vector<TurnEnd*> due;
    std::erase_if(t_owed_by, [&](const auto& entry) {
        if (utimeBefore(now, entry.first)) return false;
        due.push_back(entry.second);
        return true;
    });
    for (TurnEnd* t : due) t->endTurn();
}

}  // namespace

bool runTurnEnd() { return runOwed(t_owed, t_running_owed); }

// ---- OsSelector ----

OsSelector::~OsSelector() {
    if (listening_) platform::Completions::current().removeListener(this);
}

void OsSelector::addResting(Selectable* s, platform::Handle fd) {
    add(s);
    if (fd == platform::kNullHandle) return;
    restFd_[s] = RestState{fd};
    if (!listening_) {
        platform::Completions::current().addListener(this);
        listening_ = true;
    }
}

void OsSelector::transferFinished(int fd) {
    auto it = restingOn_.find(fd);
    if (it != restingOn_.end() && !it->second.empty()) woken_.push_back(fd);
}

void OsSelector::applyWoken() {
    for (platform::Handle fd : woken_) {
        auto it = restingOn_.find(fd);
        if (it == restingOn_.end()) continue;
        for (Selectable* s : it->second) {
            active_.insert(s);
            restFd_.find(s)->second.resting = false;
        }
        restingCount_ -= it->second.size();
        it->second.clear();
    }
    woken_.clear();
}

bool OsSelector::unrest(Selectable* s) {
    auto r = restFd_.find(s);
    if (r == restFd_.end() || !r->second.resting) return false;
    std::vector<Selectable*>& on = restingOn_.find(r->second.fd)->second;
    const std::size_t slot = r->second.slot;
    if (slot + 1 != on.size()) {
        Selectable* moved = on.back();
        on[slot] = moved;
        restFd_.find(moved)->second.slot = slot;
    }
    on.pop_back();
    r->second.resting = false;
    --restingCount_;
    return true;
}

void OsSelector::wake(Selectable* s) {
    if (unrest(s)) active_.insert(s);
}

void OsSelector::add(Selectable* s) {
    if (dynamic_cast<StackedSelectableFront*>(s) != nullptr)
        error::assertFail("Tried to add StackedSelectableFront to OsSelector");
    if (!os_avail_.insert(s).second)
        error::assertFail("Selectable allready added to selector: " + s->name());
    active_.insert(s);
    platform::Handle h = s->handle();
    if (h != platform::kNullHandle) {
        index_[s] = handles_.size();
        handles_.push_back(h);
        owners_.push_back(s);
        waitset_.add(h);
    }
}

void OsSelector::remove(Selectable* s) {
    if (os_avail_.erase(s) == 0) error::assertFail("Selectable to remove not on selector");
    if (active_.erase(s) == 0 && !unrest(s))
        error::assertFail("Selectable neither active nor resting");
    restFd_.erase(s);
    if (!declined_.empty()) declined_.erase(s);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), s), pending_.end());
    auto it = index_.find(s);
    if (it == index_.end()) return;
    std::size_t i = it->second;
    waitset_.remove(handles_[i]);
    std::size_t last = handles_.size() - 1;
    if (i != last) {
        handles_[i] = handles_[last];
        owners_[i] = owners_[last];
        index_[owners_[i]] = i;
    }
    handles_.pop_back();
    owners_.pop_back();
    index_.erase(s);
}

void OsSelector::markReady(Selectable* s) {
    if (os_avail_.count(s) == 0) error::assertFail(s->name() + " not found on os_avail!");
    if (!declined_.empty()) declined_.erase(s);
    wake(s);
    insertPending(s);
}

void OsSelector::insertPending(Selectable* s) {
    auto it = std::lower_bound(pending_.begin(), pending_.end(), s, std::greater<Selectable*>());
    if (it == pending_.end() || *it != s) pending_.insert(it, s);
}

int OsSelector::timeoutMs(const utime& deadline, const utime& now) {
    utime diff = utime_diff(deadline, now);
    if (diff.sec < 0 || (diff.sec == 0 && diff.usec == 0)) return 0;
    int64_t ms = int64_t{diff.sec} * 1000 + (diff.usec + 999) / 1000;
    // A deadline weeks away overflows an int; waking early is harmless, the
    // loop looks at the deadlines again.
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

Selectable* OsSelector::wait(bool nonblocking) {
    Selectable* s = next(nonblocking);
    if (s == nullptr) throw ENotReady();
    return s;
}

void OsSelector::declined(Selectable* s) {
    if (os_avail_.count(s) != 0) declined_.insert(s);
}

void OsSelector::systemWaited() {
    runOwedByDue();
    withoutSystemWait_ = 0;
    if (!declined_.empty()) declined_.clear();
}

Selectable* OsSelector::firstSignalled() const {
    // The owner of lowest position, as a wait on a handle array reports the
    // first signalled one.
    std::size_t best_index = handles_.size();
    for (platform::Handle h : signalled_) {
        for (std::size_t i = 0; i < handles_.size() && i < best_index; ++i) {
            if (handles_[i] == h) {
                best_index = i;
                break;
            }
        }
    }
    return best_index < handles_.size() ? owners_[best_index] : nullptr;
}

Selectable* OsSelector::next(bool nonblocking) {
    if (dueNextCall_) {
        dueNextCall_ = false;
        dueTimersFirst_ = true;
    }
    for (;;) {
        // Members that stay ready (or keep making each other ready) would
        // otherwise be handed out for ever without a wait: no transfer
        // would finish and no signalled handle would be seen. After the
        // bound the system is asked first; it only looks.
        if (withoutSystemWait_ >= kMostWithoutSystemWait) {
            runBeforeSystemWait();
            int err = 0;
            const platform::WaitSet::Outcome o = waitset_.wait(0, signalled_, err);
            systemWaited();
            if (o == platform::WaitSet::Outcome::Failed)
                error::throwWindowsError(err, "WaitForMultipleEvents returned error");
            if (o == platform::WaitSet::Outcome::Signalled) {
                Selectable* owner = firstSignalled();
                if (owner != nullptr && !owner->ignoreSignal()) return owner;
            }
            dueTimersFirst_ = true;
        }
        if (dueTimersFirst_) {
            if (Selectable* timer = dueTimer()) return timer;
            dueTimersFirst_ = false;
        }
        // 1. Selectables known to be ready. A timer is handed out only by a
        // wait that timed out.
        while (!pending_.empty()) {
            Selectable* s = pending_.back();
            pending_.pop_back();
            if (!declined_.empty() && declined_.count(s) != 0) continue;
            utime d;
            bool has_deadline = s->getDeadline(d);
            bool ready = s->isReady() || s->handle() != platform::kNullHandle ||
                         (has_deadline && !utimeBefore(utime_now(), d));
            if (ready && !has_deadline) {
                ++withoutSystemWait_;
                return s;
            }
        }
        // 2. Let every selectable prepare; find the earliest deadline. One
        // the caller declined since the last wait is not ready before it.
        utime best = utime_never;
        Selectable* timer = nullptr;
        for (Selectable* s : os_avail_) {
            utime d;
            if (s->getDeadline(d)) {
                if (utimeBefore(d, best)) {
                    best = d;
                    timer = s;
                }
                s->prepareWait();
            } else {
                s->prepareWait();
                if (s->isReady() && (declined_.empty() || declined_.count(s) == 0))
                    pending_.push_back(s);
            }
        }
        // 3.
        if (!pending_.empty()) {
            std::sort(pending_.begin(), pending_.end(), std::greater<Selectable*>());
            pending_.erase(std::unique(pending_.begin(), pending_.end()), pending_.end());
            continue;
        }
        // 4-5. The time-out.
        int timeout = boundByOwed(timer == nullptr ? -1 : timeoutMs(best, utime_now()));
        // A declined member is not looked at again before this wait, yet
        // its readiness may hang on no descriptor the system watches (a
        // stream that holds a message for a front that rests): the wait is
        // bounded then, so that it is looked at again soon, while one that
        // stays ready for nothing costs one short sleep a turn, not a spin.
        if (!declined_.empty() && (timeout < 0 || timeout > kDeclinedWaitMs))
            timeout = kDeclinedWaitMs;
        bool would_block = false;
        if (nonblocking && timeout != 0) {
            timeout = 0;
            would_block = true;
        }
        // 6-7. The wait. A timer that is due follows what the wait finds
        // ready at the next call, before the members found ready again.
        dueNextCall_ = timer != nullptr && !utimeBefore(utime_now(), best);
        runBeforeSystemWait();
        int err = 0;
        const platform::WaitSet::Outcome outcome = waitset_.wait(timeout, signalled_, err);
        systemWaited();
        switch (outcome) {
            case platform::WaitSet::Outcome::Completion:
                break;
            case platform::WaitSet::Outcome::Timeout:
                if (would_block) return nullptr;
                if (timer != nullptr && timer->isReady()) return timer;
                break;
            case platform::WaitSet::Outcome::Failed:
                error::throwWindowsError(err, "WaitForMultipleEvents returned error");
            case platform::WaitSet::Outcome::Signalled: {
                Selectable* owner = firstSignalled();
                if (owner != nullptr && !owner->ignoreSignal()) return owner;
                break;
            }
        }
    }
}

Selectable* OsSelector::dueTimer() const {
    const utime now = utime_now();
    Selectable* timer = nullptr;
    utime best = utime_never;
    for (Selectable* s : os_avail_) {
        utime d;
        if (s->getDeadline(d) && !utimeBefore(now, d) &&
            (timer == nullptr || utimeBefore(d, best)) && s->isReady()) {
            best = d;
            timer = s;
        }
    }
    return timer;
}

void OsSelector::report(Selectable* s, std::vector<Selectable*>& out) {
    if (reported_.insert(s).second) out.push_back(s);
}

void OsSelector::collect(bool block, std::vector<Selectable*>& out,
                         const std::function<bool()>& besides) {
    for (;;) {
        for (Selectable* s : out) reported_.erase(s);
        // Left over only when out changed since it was filled, or the last
        // collect raised.
        if (!reported_.empty()) reported_.clear();
        out.clear();
        due_.clear();
        // Members known to be ready since they were added.
        std::vector<Selectable*> known;
        known.swap(pending_);
        // Every member that does not rest prepares; the ready ones in address
        // order, the timers apart. A member that may rest rests from now on:
        // one that is not ready until its transfer finishes or its owner
        // wakes it, one that is ready because it has been reported now and
        // stays ready until its owner acts on it (the hand-out wakes it).
        applyWoken();
        utime best = utime_never;
        const utime now = utime_now();
        toRest_.clear();
        for (Selectable* s : active_) {
            utime d;
            if (s->getDeadline(d)) {
                if (utimeBefore(d, best)) best = d;
                s->prepareWait();
                if (!utimeBefore(now, d) && s->isReady()) due_.push_back(s);
            } else {
                s->prepareWait();
                if (s->isReady()) report(s, out);
                if (!restFd_.empty() && restFd_.count(s) != 0) toRest_.push_back(s);
            }
        }
        rest(toRest_);
        for (Selectable* s : known) {
            utime d;
            if (s->getDeadline(d) || os_avail_.count(s) == 0) continue;
            if (s->handle() != platform::kNullHandle) report(s, out);
        }
        // The one wait: it only looks when anything is ready already.
        const bool elsewhere = besides && besides();
        int timeout = 0;
        if (block && out.empty() && due_.empty() && !elsewhere)
            timeout = boundByOwed(utime_equal(best, utime_never) ? -1
                                                                : timeoutMs(best, utime_now()));
        bool completion = false;
        int err = 0;
        runBeforeSystemWait();
        const bool couldSleep = timeout != 0;
        if (couldSleep) timeout = gatherBeforeWait(timeout);
        const platform::WaitSet::Outcome outcome =
            waitset_.look(timeout, signalled_, completion, err);
        if (couldSleep) gatherAfterWait();
        systemWaited();
        if (outcome == platform::WaitSet::Outcome::Failed)
            error::throwWindowsError(err, "WaitForMultipleEvents returned error");
        if (!signalled_.empty()) {
            // In the order the handles were added, as a wait on a handle
            // array reports them.
            for (std::size_t i = 0; i < handles_.size(); ++i) {
                if (std::find(signalled_.begin(), signalled_.end(), handles_[i]) ==
                    signalled_.end())
                    continue;
                Selectable* owner = owners_[i];
                if (reported_.count(owner) != 0) continue;
                if (!owner->ignoreSignal()) report(owner, out);
            }
        }
        if (completion) {
            // Transfers that finished in the wait made their streams ready;
            // those of members that rest woke them. A woken member that is
            // ready now is reported and rests again; one that is not stays
            // to prepare at the next collect.
            applyWoken();
            toRest_.clear();
            for (Selectable* s : active_) {
                utime d;
                if (s->getDeadline(d)) continue;
                if (!s->isReady()) continue;
                report(s, out);
                if (!restFd_.empty() && restFd_.count(s) != 0) toRest_.push_back(s);
            }
            rest(toRest_);
        }
        if (due_.empty() && !utime_equal(best, utime_never) && out.empty()) {
            // A wait that slept to the earliest deadline.
            const utime later = utime_now();
            for (Selectable* s : active_) {
                utime d;
                if (s->getDeadline(d) && !utimeBefore(later, d) && s->isReady()) due_.push_back(s);
            }
        }
        // The earliest deadline first, as the wait hands out one timer.
        std::stable_sort(due_.begin(), due_.end(), [](Selectable* a, Selectable* b) {
            utime da, db;
            a->getDeadline(da);
            b->getDeadline(db);
            return utimeBefore(da, db);
        });
        out.insert(out.end(), due_.begin(), due_.end());
        t_gathering.handedOut += out.size();
        if (!out.empty() || !block || elsewhere) return;
    }
}

void OsSelector::rest(const std::vector<Selectable*>& members) {
    for (Selectable* s : members) {
        active_.erase(s);
        RestState& r = restFd_.find(s)->second;
        if (r.resting) continue;
        std::vector<Selectable*>& on = restingOn_[r.fd];
        r.resting = true;
        r.slot = on.size();
        on.push_back(s);
        ++restingCount_;
    }
}

// ---- SelectorBase ----

SelectorBase::~SelectorBase() {
    removeAll();
    if (!avail_.empty()) error::assertFail("avail not empty in ~SelectorBase");
}

void SelectorBase::removeAll() {
    while (!top_.empty()) remove(*top_.begin());
}

void SelectorBase::add(Selectable* s, StackedSelectableBack* back, platform::Handle restFd,
                       unsigned rank) {
    if (!avail_.emplace(s, Member{back, rank, {}}).second)
        error::assertFail(s->name() + " added twice to Selector");
    if (rank >= byRank_.size()) byRank_.resize(std::size_t{rank} + 1);
    if (back == nullptr) top_.insert(s);
    auto* front = dynamic_cast<StackedSelectableFront*>(s);
    if (front != nullptr) {
        fronts_.emplace(s, front);
    } else {
        OsSelector::addResting(s, back == nullptr ? restFd : platform::kNullHandle);
    }
    s->addSelector(this);
}

void SelectorBase::remove(Selectable* s) {
    auto it = avail_.find(s);
    if (it == avail_.end())
        error::assertFail("Unknown " + s->name() + " removed twice from Selector");
    // Its entries go with it: none is left to name a selectable that may be
    // gone, or one added again at the same address.
    dequeueAll(it->second);
    avail_.erase(it);
    forget(s);
    top_.erase(s);
    // Whether s is a front is remembered, not asked: s may be half destroyed.
    bool front = fronts_.erase(s) != 0;
    s->removeSelector(this);
    if (!front) OsSelector::remove(s);
}

void SelectorBase::notifyReady(Selectable* s) {
    auto it = avail_.find(s);
    if (it == avail_.end()) error::assertFail(s->name() + " not found on avail map");
    if (dynamic_cast<StackedSelectableFront*>(s) != nullptr) {
        enqueue(s, it->second);
    } else {
        markReady(s);
    }
}

void SelectorBase::processReady(Selectable* s) {
    auto it = avail_.find(s);
    if (it == avail_.end())
        error::assertFail("SelectorBase::processReady got unknown Selectable " + s->name());
    StackedSelectableBack* back = it->second.back;
    if (back == nullptr) {
        enqueue(s, it->second);
        return;
    }
    try {
        back->underlyingIsReady(s);
    } catch (const error::Exception& e) {
        std::string front = back->fronts().empty() ? "" : (*back->fronts().begin())->name();
        error::assertFail("[" + front + "]::underlyingIsReady(" + s->name() + "): " + e.text());
    }
    std::vector<StackedSelectableFront*> fronts(back->fronts().begin(), back->fronts().end());
    for (StackedSelectableFront* f : fronts) {
        Selectable* fs = f;
        if (f->isReady() && avail_.count(fs) != 0) processReady(fs);
    }
}

template <SelectorBase::Link SelectorBase::Entry::*L>
void SelectorBase::linkBack(Chain& c, uint32_t i) {
    Link& l = entries_[i].*L;
    l.prev = c.last;
    l.next = kNoEntry;
    if (c.last == kNoEntry) {
        c.first = i;
    } else {
        (entries_[c.last].*L).next = i;
    }
    c.last = i;
}

template <SelectorBase::Link SelectorBase::Entry::*L>
void SelectorBase::unlink(Chain& c, uint32_t i) {
    Link& l = entries_[i].*L;
    if (l.prev == kNoEntry) {
        c.first = l.next;
    } else {
        (entries_[l.prev].*L).next = l.next;
    }
    if (l.next == kNoEntry) {
        c.last = l.prev;
    } else {
        (entries_[l.next].*L).prev = l.prev;
    }
    l = Link{};
}

void SelectorBase::enqueue(Selectable* s, Member& m) {
    uint32_t i = freeEntry_;
    if (i != kNoEntry) {
        freeEntry_ = entries_[i].all.next;
    } else {
        if (entries_.size() >= kNoEntry) error::assertFail("Ready list of a selector full");
        i = static_cast<uint32_t>(entries_.size());
        entries_.emplace_back();
    }
    Entry& e = entries_[i];
    e.s = s;
    e.member = &m;
    e.seq = nextSeq_++;
    linkBack<&Entry::all>(ready_, i);
    linkBack<&Entry::byRank>(byRank_[m.rank], i);
    linkBack<&Entry::ofMember>(m.entries, i);
}

void SelectorBase::dequeue(uint32_t i) {
    Member& m = *entries_[i].member;
    unlink<&Entry::all>(ready_, i);
    unlink<&Entry::byRank>(byRank_[m.rank], i);
    unlink<&Entry::ofMember>(m.entries, i);
    Entry& e = entries_[i];
    e.s = nullptr;
    e.member = nullptr;
    e.all.next = freeEntry_;
    freeEntry_ = i;
}

void SelectorBase::dequeueAll(Member& m) {
    while (m.entries.first != kNoEntry) dequeue(m.entries.first);
}

Selectable* SelectorBase::pollImpl(bool nonblocking) {
    Selectable* s = nextReady(nonblocking);
    if (s == nullptr) throw ENotReady();
    return s;
}

void SelectorBase::processReadyFronts() {
    if (fronts_.empty()) return;
    collected_.clear();
    for (auto& [selectable, f] : fronts_) {
        if (f->readyNow()) collected_.push_back(f);
    }
    std::vector<StackedSelectableFront*> found;
    found.swap(collected_);
    for (StackedSelectableFront* f : found) {
        if (avail_.count(f) != 0) processReady(f);
    }
}

Selectable* SelectorBase::nextReady(bool nonblocking) {
    for (;;) {
        // 1.
        while (ready_.first != kNoEntry) {
            const uint32_t i = ready_.first;
            Selectable* r = entries_[i].s;
            const bool direct = entries_[i].member->back == nullptr;
            dequeue(i);
            if (direct && r->readyNow()) {
                // As in waitRanked: a member that rests is asked again.
                wake(r);
                return r;
            }
        }
        // 2. Fronts that are ready by themselves.
        if (!fronts_.empty()) {
            processReadyFronts();
            // 3.
            if (ready_.first != kNoEntry) continue;
        }
        // Nothing is ready without asking the operating system: the turn
        // ends here, and what it queued for others leaves before anything
        // waits. A receiver that took a burst of messages from memory so
        // acknowledges them all in one write, not one write each. The end
        // may make fronts ready (a sibling found gone).
        if (runTurnEnd() && !fronts_.empty()) {
            processReadyFronts();
            if (ready_.first != kNoEntry) continue;
        }
        // 4.
        Selectable* s = OsSelector::next(nonblocking);
        if (s == nullptr) return nullptr;
        processReady(s);
        // Found ready and nothing to hand out for it (a stack whose fronts
        // stay unready): the next look waits for the system first instead
        // of finding it ready again at once, for ever.
        if (ready_.first == kNoEntry) declined(s);
    }
}

uint32_t SelectorBase::bestReady(unsigned& rank) {
    // The entries are met in the order they joined, as in the plain wait,
    // but only those that would beat the best so far: once an entry of rank
    // R is the best, only entries of lower ranks are looked at. An entry met
    // that is no longer ready goes (its own state or handle shows it again
    // when it is); a handle's entry stays until it is handed out, since
    // taking its signal may have used it up (an auto-reset event). The
    // earliest entry that could still win is at the front of one of the
    // ranks below the bound, so a wait costs the ranks and the entries it
    // drops, not the length of the list.
    uint32_t best = kNoEntry;
    std::size_t bound = byRank_.size();
    for (;;) {
        uint32_t next = kNoEntry;
        std::size_t nextRank = 0;
        for (std::size_t r = 0; r < bound; ++r) {
            const uint32_t f = byRank_[r].first;
            if (f != kNoEntry && (next == kNoEntry || entries_[f].seq < entries_[next].seq)) {
                next = f;
                nextRank = r;
            }
        }
        if (next == kNoEntry) break;
        const Entry& e = entries_[next];
        if (e.member->back != nullptr || !e.s->readyNow()) {
            dequeue(next);
            continue;
        }
        best = next;
        rank = static_cast<unsigned>(nextRank);
        // Nothing goes before the first of rank 0: the bound is then 0.
        bound = nextRank;
    }
    return best;
}

bool SelectorBase::anyStillReady() const {
    for (uint32_t i = ready_.first; i != kNoEntry; i = entries_[i].all.next) {
        const Entry& e = entries_[i];
        if (e.member->back == nullptr && e.s->readyNow()) return true;
    }
    return false;
}

Selectable* SelectorBase::waitRanked() {
    for (;;) {
        processReadyFronts();
        unsigned rank = 0;
        uint32_t best = bestReady(rank);
        // Nothing can go before a member of rank 0: no need to look further.
        if (best == kNoEntry || rank != 0) {
            // The turn's output leaves before the operating system is asked,
            // unless members already found ready still wait to be handed out.
            const bool turnGoesOn = best != kNoEntry && handOutsInTurn_ < kTurnHandOuts;
            if (!turnGoesOn) {
                handOutsInTurn_ = 0;
                if (runTurnEnd()) {
                    processReadyFronts();
                    best = bestReady(rank);
                }
            }
            // A member of the ready list may have stopped being ready while
            // the members prepared: the wait then sleeps at once instead of
            // looking first. Not with the turn's output still owed: that
            // leaves now, and the wait only looks, as the output may have
            // changed what is ready.
            OsSelector::collect(true, os_ready_, [this, turnGoesOn] {
                if (anyStillReady()) return true;
                if (!turnGoesOn) return false;
                handOutsInTurn_ = 0;
                return runTurnEnd();
            });
            for (Selectable* s : os_ready_) {
                auto a = avail_.find(s);
                if (a == avail_.end()) continue;
                if (a->second.back == nullptr && a->second.entries.first != kNoEntry) continue;
                processReady(s);
            }
            best = bestReady(rank);
        }
        if (best == kNoEntry) continue;
        Selectable* s = entries_[best].s;
        dequeueAll(*entries_[best].member);
        // Handed out, a member that rests is asked again at the next collect:
        // what its owner does with it (or does not) shows there.
        wake(s);
        ++handOutsInTurn_;
        return s;
    }
}

// ---- waitReady ----

void waitReady(Selectable* s) {
    if (s->isReady()) return;
    if (s->waitAlone()) return;
    Selector<int> selector;
    selector.add(s, 0);
    Selectable* got = selector.wait().first;
    if (got != s) error::assertFail("Got wrong selectable in waitReady: " + got->name());
}

void waitReady(Selectable* s, const utime& timeout) {
    if (utime_equal(timeout, utime_never)) {
        waitReady(s);
        return;
    }
    Selector<int> selector;
    selector.add(s, 0);
    if (timeout.sec < 0 || (timeout.sec == 0 && timeout.usec <= 0)) {
        if (!selector.tryPoll()) throw ETimeout(s->name());
        return;
    }
    Timer timer(utime_add(utime_now(), timeout));
    selector.add(&timer, 0);
    Selectable* got = selector.wait().first;
    if (got == &timer) throw ETimeout(s->name());
    if (got != s) error::assertFail("Got wrong selectable in waitReady: " + got->name());
}

}  // namespace io
