// The event loop's core: a selector keeps selectables, lets each prepare
// before the thread sleeps, sleeps in one operating-system wait (during
// which the thread's transfers in flight complete) and hands back one ready
// selectable at a time.
//
// OsSelector is the wait itself over the selectables that are not stacked
// fronts; SelectorBase adds dispatch, stacking and the ready list;
// Selector<K> adds a key per directly added selectable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/utime.h"
#include "io/exceptions.h"
#include "io/selectable.h"
#include "platform/completions.h"

namespace io {

class StackedSelectableBack;
class StackedSelectableFront;

// Work a thread owes before it waits again: what a turn of its loop queued
// for other processes (the messenger's signals) leaves in one go at the end
// of the turn. A turn ends when nothing is ready without asking the
// operating system: members handed out from memory (a burst of messages
// already read) belong to one turn. Every wait of every selector on the
// thread first runs what is owed, so no wait, however nested, waits on its
// own unwritten output.
class TurnEnd {
  public:
    // Runs once per registration; register again for the next turn.
    virtual void endTurn() = 0;

  protected:
    ~TurnEnd() = default;
};
// Owes t's work before the thread's next wait (once, however often called).
void owedAtTurnEnd(TurnEnd* t);
// Whether the thread's loop ends its turns in waits: a program whose main
// loop does (and never blocks elsewhere with output still owed) turns it on,
// and its messages then leave once per turn; otherwise (the default) they
// leave as they are queued. Turning it off runs what is owed.
void setTurnsEndInWaits(bool on);
bool turnsEndInWaits();
// Owes t's work before the thread's selectors next ask the operating system
// for events (once, however often called): later than the end of a turn,
// which comes after every member handed out from memory, so that the work
// of many turns under load (a log's lines) is done at once.
void owedBeforeSystemWait(TurnEnd* t);
// Runs what is owed before the system wait now; false when nothing was.
bool runBeforeSystemWait();
// Owes t's work by the deadline at the latest, not before: until then the
// thread's waits sleep as they would (the work may go with a later turn's
// output instead), none sleeps past it, and the first that ends after it
// runs the work. One deadline a t, the earliest asked for.
void owedBy(const utime& deadline, TurnEnd* t);
// t owes nothing by a deadline any more.
void notOwedBy(TurnEnd* t);
// A loop that serves many peers may gather its wakes: once its waits that
// may sleep come `rate` a second or more, and then for as long as its
// selectors hand out members at that rate, a wait that would sleep
// begins no sooner than `period` after the thread's last such wait ended, so
// that one wake serves every peer that wrote meanwhile. Waking a thread that
// sleeps on another processor costs both sides far more than handling a
// message does, and a busy front end would otherwise be woken for each of
// its peers' messages one by one; the price is up to `period` more on a
// message's way, and only under load. The pause never passes a deadline the
// wait keeps (a timer, work owed by a time). A period of zero, the default,
// never gathers.
void gatherWaits(std::chrono::microseconds period, unsigned rate);
// A peer that asks again as soon as it is answered (a user's client, a
// script, another server) is served without the gathering's pause for `hold`
// from now: its next request wakes the loop as it would without gathering,
// instead of paying the pause once per round trip. The loop's other peers
// pay the pause again once no such peer has been busy for that long.
void holdGathering(std::chrono::microseconds hold);
// How a gathering pause passes: a sleep, unless a test puts its own.
using GatherPause = void (*)(std::chrono::nanoseconds);
void setGatherPause(GatherPause pause);
// t goes (a destructor): nothing owed by it runs any more.
void forgetTurnEnd(TurnEnd* t);
// Runs everything owed on this thread now; false when nothing was owed (or
// it runs already).
bool runTurnEnd();

// A member may rest: added with the descriptor its transfers run on, it
// promises that nothing but a finished transfer on that descriptor, or its
// owner, changes whether it is ready or what it would do in prepareWait.
// Once a collect has found it prepared and without a deadline, later
// collects leave it alone until a transfer on its descriptor finishes or its
// owner wakes it: one that is not ready waits so for its transfer, one that
// is ready has been reported and stays so until it is handed out, which
// wakes it. A wait then costs what is ready, due or woken, not what is
// registered or already reported. Members without a descriptor are asked on
// every wait.
class OsSelector : private platform::FinishListener {
  public:
    OsSelector() = default;
    OsSelector(const OsSelector&) = delete;
    OsSelector& operator=(const OsSelector&) = delete;
    ~OsSelector();

    void add(Selectable* s);
    // The same for a member that may rest, woken by the transfers on fd.
    void addResting(Selectable* s, platform::Handle fd);
    void remove(Selectable* s);
    // s is known to be ready without a wait.
    void markReady(Selectable* s);
    // s's owner changed it: the next collect asks it again.
    void wake(Selectable* s);
    // Members that rest now (for tests and benchmarks).
    std::size_t resting() const { return restingCount_; }
    // The caller was given s (found ready) and had nothing to hand out for
    // it: s is not found ready again before the next wait of the operating
    // system, so that such a member costs a wait, never a turn without one.
    void declined(Selectable* s);
    // Hand-outs of members known or found ready without asking the
    // operating system, at most, before the next call asks it: however the
    // members keep each other ready, transfers still finish and signalled
    // handles (a stop) are still seen.
    static constexpr unsigned kMostWithoutSystemWait = 64;
    // The longest a wait sleeps while a member is declined.
    static constexpr int kDeclinedWaitMs = 10;
    // The next selectable that is ready, a handle that was signalled or a
    // timer whose time-out passed. nonblocking: never sleeps; raises
    // ENotReady when the wait would have blocked.
    Selectable* wait(bool nonblocking);
    // The same, null instead of ENotReady when a non-blocking wait would
    // have blocked.
    Selectable* next(bool nonblocking);
    // Every selectable that is ready, found with one wait of the operating
    // system: those ready by themselves in address order, then the owners
    // of signalled handles in the order they were added, then the timers
    // that are due; a member that may rest is in it once, when it is found
    // ready, and not again until it is woken (the caller keeps it, and a
    // hand-out wakes it). block: the wait sleeps (until the earliest deadline)
    // while nothing is ready; else it only looks. besides, asked once every
    // member has prepared: whether the caller holds something ready of its
    // own, so that a blocking wait only looks (one wait, never a look
    // followed by a sleep).
    void collect(bool block, std::vector<Selectable*>& out,
                 const std::function<bool()>& besides = nullptr);

    // Handles in wait order (for tests).
    const std::vector<platform::Handle>& handles() const { return handles_; }

    // The time-out of a wait from now up to deadline: milliseconds rounded
    // up, 0 when due, at most INT_MAX.
    static int timeoutMs(const utime& deadline, const utime& now);

  private:
    void transferFinished(int fd) override;
    // Members whose descriptor's transfer finished walk again.
    void applyWoken();
    // Adds s to out once per collect.
    void report(Selectable* s, std::vector<Selectable*>& out);
    // The members, all of which may rest, rest from now on.
    void rest(const std::vector<Selectable*>& members);

    std::set<Selectable*> os_avail_;
    // The members collect walks: all but those that rest, in address order.
    std::set<Selectable*> active_;
    // A member that may rest: its descriptor, whether it rests and, while it
    // does, its place in its descriptor's list.
    struct RestState {
        platform::Handle fd;
        bool resting = false;
        std::size_t slot = 0;
    };
    std::unordered_map<Selectable*, RestState> restFd_;
    // The members that rest, by descriptor. A member leaves its list by
    // taking the last one's place, so that waking one member costs the same
    // however many rest on its descriptor; a list that empties is kept for
    // the descriptor's next resting member (descriptors are reused), so
    // resting and waking allocate nothing once a descriptor has been seen.
    std::unordered_map<platform::Handle, std::vector<Selectable*>> restingOn_;
    std::size_t restingCount_ = 0;
    // Takes s out of its descriptor's resting list; false when it does not
    // rest.
    bool unrest(Selectable* s);
    std::vector<platform::Handle> woken_;
    std::vector<Selectable*> toRest_;
    bool listening_ = false;
    // Ordered by address, highest first, so that the lowest is taken from
    // the back; a vector spares an allocation per wait.
    std::vector<Selectable*> pending_;
    void insertPending(Selectable* s);
    // The owner of the lowest position among the handles the last wait
    // found signalled; null when none is a member.
    Selectable* firstSignalled() const;
    // A wait of the operating system happened: the bound starts afresh.
    void systemWaited();
    unsigned withoutSystemWait_ = 0;
    // The timer of the earliest deadline that has passed and is ready;
    // null when none.
    Selectable* dueTimer() const;
    // Members that keep each other ready never let a wait time out, which
    // alone hands out a timer: once the bound is met, or after a wait made
    // while one was due, the timers that are due are handed out, one a
    // call, before the ready members again.
    bool dueTimersFirst_ = false;
    // A wait made while a timer was due found something else ready: the
    // timers that are due come first at the next call.
    bool dueNextCall_ = false;
    std::unordered_set<Selectable*> declined_;
    std::vector<platform::Handle> handles_;
    std::vector<Selectable*> owners_;
    std::unordered_map<Selectable*, std::size_t> index_;
    platform::WaitSet waitset_;
    std::vector<platform::Handle> signalled_;
    std::vector<Selectable*> due_;
    // What the current collect has put into its out already. Emptied entry
    // by entry as the collect ends, not by clear(), which would cost the
    // table's size, grown to the most ever reported at once.
    std::unordered_set<Selectable*> reported_;
};

class SelectorBase : public OsSelector {
  public:
    SelectorBase() = default;
    // Removes every directly added selectable; anything left is an
    // assertion failure.
    virtual ~SelectorBase();

    // back: null for a direct registration, else the stack whose front
    // brought the underlying selectable s in. restFd: the descriptor of a
    // member that may rest (see OsSelector), kNullHandle for one that is
    // asked on every wait. rank: its order in the ranked wait, 0 the most
    // urgent; it stays while s is a member.
    void add(Selectable* s, StackedSelectableBack* back,
             platform::Handle restFd = platform::kNullHandle, unsigned rank = 0);
    // Also the way a selectable leaves when it goes: unchecked for keys.
    void remove(Selectable* s);

    // The next ready selectable among the directly added ones.
    Selectable* pollImpl(bool nonblocking);
    // A non-blocking pollImpl that gives null instead of raising ENotReady:
    // for loops that try several selectors in turn, where nothing ready is
    // the common case and not an error.
    Selectable* tryPollImpl() { return nextReady(true); }
    // The ready member of the lowest rank, ties in the order pollImpl would
    // hand them out, after one wait of the operating system that looks at
    // every member at once. Sleeps while nothing is ready.
    //
    // A member found ready by an earlier look and not handed out yet is
    // ready without asking the operating system, so the turn goes on: what
    // the thread owes at a turn's end (the messenger's signals) waits for
    // the wait that finds nothing queued still ready, or for the
    // kTurnHandOuts-th hand-out since the last turn's end, whichever comes
    // first, so that a loop that is never idle still delivers. A busy front
    // end so writes a sibling once for several check-ins. The wait never
    // sleeps with anything owed.
    Selectable* waitRanked();
    static constexpr unsigned kTurnHandOuts = 32;
    void processReady(Selectable* s);
    void notifyReady(Selectable* s);

    bool holds(const Selectable* s) const { return avail_.count(const_cast<Selectable*>(s)) != 0; }
    std::size_t size() const { return avail_.size(); }

  protected:
    void removeAll();
    // Told of every removal, before the selectable leaves the base.
    virtual void forget(Selectable*) {}

  private:
    // pollImpl's work; null when a non-blocking poll finds nothing.
    Selectable* nextReady(bool nonblocking);

    static constexpr uint32_t kNoEntry = UINT32_MAX;
    // A list of entries of the ready list, linked through one of their links.
    struct Link {
        uint32_t prev = kNoEntry;
        uint32_t next = kNoEntry;
    };
    struct Chain {
        uint32_t first = kNoEntry;
        uint32_t last = kNoEntry;
    };
    struct Member {
        // Null for a direct member, else the stack that brought it in.
        StackedSelectableBack* back;
        unsigned rank;
        // Its entries in the ready list.
        Chain entries;
    };
    // An entry of the ready list: a member found ready and not yet handed
    // out. It is in the list of all entries in the order they joined (the
    // plain wait's order), in its rank's list in the same order (where the
    // ranked wait finds the most urgent at a front) and in its member's list
    // (so that a hand-out or a removal takes every entry of the member
    // without a search).
    struct Entry {
        Selectable* s = nullptr;
        Member* member = nullptr;
        // The order of joining, across ranks.
        uint64_t seq = 0;
        Link all;
        Link byRank;
        Link ofMember;
    };
    template <Link Entry::*L>
    void linkBack(Chain& c, uint32_t i);
    template <Link Entry::*L>
    void unlink(Chain& c, uint32_t i);

    // Appends an entry of s, a member m of avail_, to the ready list.
    void enqueue(Selectable* s, Member& m);
    // Takes entry i out of the ready list.
    void dequeue(uint32_t i);
    // Takes every entry of m out of the ready list.
    void dequeueAll(Member& m);

    // The first entry of the lowest rank that is still ready (its rank in
    // rank), or kNoEntry.
    uint32_t bestReady(unsigned& rank);
    // Whether an entry of the ready list is ready now, asked as bestReady
    // keeps it.
    bool anyStillReady() const;
    void processReadyFronts();

    // Node-based, so a Member stays where it is while it is a member.
    std::unordered_map<Selectable*, Member> avail_;
    std::set<Selectable*> top_;
    // The members of avail_ that are stacked fronts: never given to the
    // operating-system part, polled by themselves.
    std::map<Selectable*, StackedSelectableFront*> fronts_;

    // The ready list's entries; a free entry links the next free one
    // through all.next.
    std::vector<Entry> entries_;
    uint32_t freeEntry_ = kNoEntry;
    uint64_t nextSeq_ = 0;
    Chain ready_;
    // The entries of each rank (as many ranks as members were added with).
    std::vector<Chain> byRank_;
    // Members waitRanked handed out since the thread's last turn's end.
    unsigned handOutsInTurn_ = 0;
    std::vector<StackedSelectableFront*> collected_;
    std::vector<Selectable*> os_ready_;
};

// A selector without keys, for code that drives pollImpl itself.
class BareSelector : public SelectorBase {};

template <typename K>
class Selector : public SelectorBase {
  public:
    ~Selector() override {
        keys_.clear();
        removeAll();
    }

    // rank: the member's order in waitRanked, 0 the most urgent.
    void add(Selectable* s, K key, platform::Handle restFd = platform::kNullHandle,
             unsigned rank = 0) {
        if (keys_.count(s) != 0) error::assertFail("Added selectable " + s->name() + " twice");
        keys_.emplace(s, std::move(key));
        SelectorBase::add(s, nullptr, restFd, rank);
    }

    std::pair<Selectable*, K> wait() { return take(pollImpl(false)); }
    // The most urgent ready member by the ranks given at add (waitRanked).
    std::pair<Selectable*, K> waitRanked() { return take(SelectorBase::waitRanked()); }
    // Raises ENotReady when nothing is ready.
    std::pair<Selectable*, K> poll() { return take(pollImpl(true)); }
    // The same without the exception: empty when nothing is ready.
    std::optional<std::pair<Selectable*, K>> tryPoll() {
        Selectable* s = tryPollImpl();
        if (s == nullptr) return std::nullopt;
        return take(s);
    }

    // The checked removal of a selectable added with a key: one that is not
    // registered is an assertion failure.
    void remove(Selectable* s) {
        if (keys_.erase(s) == 0)
            error::assertFail("The Selectable to remove: " + s->name() +
                              " was not found in internal list");
        SelectorBase::remove(s);
    }

    // The key of a registered selectable, or null.
    const K* keyOf(Selectable* s) const {
        auto it = keys_.find(s);
        return it == keys_.end() ? nullptr : &it->second;
    }

  protected:
    void forget(Selectable* s) override { keys_.erase(s); }

  private:
    std::pair<Selectable*, K> take(Selectable* s) {
        auto it = keys_.find(s);
        if (it == keys_.end()) error::assertFail("pollImpl gave unknown selectable " + s->name());
        return {s, it->second};
    }

    std::unordered_map<Selectable*, K> keys_;
};

// Returns when s is ready, waiting in a temporary selector on this thread.
void waitReady(Selectable* s);
// The same with a time-out (a duration); utime_never means none. Raises
// ETimeout when it elapses (at once, without sleeping, for a time-out at or
// below zero).
void waitReady(Selectable* s, const utime& timeout);

}  // namespace io
