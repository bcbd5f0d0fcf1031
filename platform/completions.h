// The completion reactor of the event loop: how a transfer "in flight" on a
// non-blocking descriptor is carried out on the loop's own thread.
//
// A stream that starts a read or write arms its direction of its descriptor
// here (in its prepareWait). Every wait of every selector on the thread
// watches the one Completions set of that thread, and when an armed
// descriptor is ready the wait performs exactly one read or write for it
// (Transfer::perform) and records the outcome in the stream. Completions of
// streams that belong to other selectors of the thread (an outer loop while
// a nested wait runs) therefore still happen, as every alertable wait runs
// every queued completion routine.
//
// Registrations are level-triggered and stay armed while a transfer meets
// EAGAIN. A finished transfer leaves its direction registered until that
// direction reports again with nothing armed (or is disarmed explicitly),
// which saves two epoll_ctl calls per message in a request/reply exchange;
// a direction that did not report stays registered meanwhile.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace platform {

// The waitable handle of a selectable: a descriptor that is "signalled" when
// it is readable. kNullHandle means "none".
using Handle = int;
inline constexpr Handle kNullHandle = -1;

enum class Direction { In = 0, Out = 1 };

// One direction of a stream with a transfer in flight.
class Transfer {
  public:
    // One attempt at the transfer. Returns false when the descriptor had no
    // data or no room after all; the transfer then stays in flight and armed.
    // It must not arm or disarm anything.
    virtual bool perform() = 0;

  protected:
    ~Transfer() = default;
};

// Told of every transfer that finished, with its descriptor: a selector
// whose members sleep until their descriptor's transfer finishes learns here
// which to look at again, without asking every member on every wait.
class FinishListener {
  public:
    // Called inside the transfer's run: note the descriptor, act later.
    virtual void transferFinished(int fd) = 0;

  protected:
    ~FinishListener() = default;
};

class Completions {
  public:
    // The set of the calling thread, made on first use.
    static Completions& current();

    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;
    ~Completions();

    // The epoll descriptor that becomes readable when an armed descriptor is
    // ready; every selector of the thread waits on it.
    int fd() const { return epfd_; }

    // Puts the transfer of this direction of fd in flight. Returns 0 or the
    // errno of the registration (EBADF for a closed descriptor, say).
    // Descriptors that epoll refuses (regular files, /dev/null) are always
    // ready: their transfers run before the next wait. An output transfer is
    // tried before the next wait too, and registered only when it meets
    // EAGAIN: its failures (a closed descriptor) are the transfer's own.
    int arm(int fd, Direction d, Transfer* t);
    // Takes the transfer out of flight and drops the registration when no
    // direction is armed any more. Call it before the descriptor is closed.
    void disarm(int fd, Direction d);
    // fd is closed next and no other descriptor refers to its file: both
    // directions leave flight and the entry goes without a word to epoll,
    // since the close takes the descriptor out of the set by itself. A
    // connection that ends costs its close alone.
    void forgetClosing(int fd);
    bool armed(int fd, Direction d) const;
    // No transfer is in flight on this thread but those on fd (if any), and
    // none runs before the next wait: a wait that reads fd itself, outside
    // this set, holds up nothing else of the thread.
    [[nodiscard]] bool inFlightOnlyOn(int fd) const;

    // Transfers that run before the next wait are waiting: on descriptors
    // that epoll refuses, and output transfers not tried yet.
    bool hasImmediate() const { return !immediate_.empty() || !eager_.empty(); }
    // Of those, transfers on descriptors that epoll refuses: they stay
    // waiting, ready, for as long as they are armed.
    bool hasAlwaysReady() const { return !immediate_.empty(); }
    // Runs them; returns how many finished.
    int runImmediate();
    // Runs every transfer whose descriptor is ready now (a zero wait on the
    // set); returns how many finished.
    int drain();
    // Runs the transfers for events fetched from fd(); returns how many
    // finished.
    int dispatch(const epoll_event* events, int count);

    // Armed descriptors (for tests).
    std::size_t size() const { return entries_.size(); }
    // Transfers finished on this thread so far: bytes that arrived have
    // arrived by the time this count passed them.
    uint64_t finishedCount() const { return finishedCount_; }

    // Listeners to the finished transfers of this thread.
    void addListener(FinishListener* l);
    void removeListener(FinishListener* l);

  private:
    Completions();
    struct Entry {
        Transfer* transfer[2] = {nullptr, nullptr};
        uint32_t registered = 0;  // events held by epoll now
        bool pollable = true;     // false: epoll refused it, always ready
        bool eager = false;       // its output transfer is tried before the next wait
    };
    static uint32_t wanted(const Entry& e);
    void update(int fd, Entry& e);
    int registerEvents(int fd, Entry& e, uint32_t events);
    void dropStale(int fd, Entry& e, uint32_t stale);
    int runEager();
    void finished(int fd);

    int epfd_;
    std::unordered_map<int, Entry> entries_;
    std::vector<int> immediate_;
    std::vector<int> eager_;
    std::vector<epoll_event> events_;
    std::vector<FinishListener*> listeners_;
    uint64_t finishedCount_ = 0;
};

// The operating-system wait of one selector: an epoll set of the handles of
// its selectables plus the thread's Completions descriptor. Sets are reused
// through a per-thread free list, since a temporary selector is built inside
// every blocking wait for one stream.
class WaitSet {
  public:
    enum class Outcome { Completion, Timeout, Signalled, Failed };

    WaitSet();
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Handles are counted: the same descriptor may be given twice.
    void add(Handle h);
    void remove(Handle h);

    // One wait of at most timeout_ms (-1: no time-out). Runs the transfers
    // that became ready and then reports Completion; else the readable
    // handles (in signalled, unordered) as Signalled; else Timeout. EINTR
    // counts as Completion. Failed sets error to the errno.
    Outcome wait(int timeout_ms, std::vector<Handle>& signalled, int& error);
    // One wait that reports everything it found: the transfers that became
    // ready run (completion says whether any did) and every readable handle
    // is in signalled, both from the same wait. Timeout when it found
    // neither; Failed sets error to the errno (EINTR counts as a
    // completion). Output tried before the wait that went out (a reply's
    // first attempt) is a completion by itself: the call then returns it at
    // once without asking the system, which the next call does (never two
    // such calls in a row, never while a descriptor that epoll refuses is
    // armed, and never for a call that would only look: one of no
    // time-out), so that a reply costs its send alone and not a look with
    // no time-out besides.
    Outcome look(int timeout_ms, std::vector<Handle>& signalled, bool& completion, int& error);

  private:
    int epfd_;
    std::unordered_map<Handle, int> counts_;
    std::vector<epoll_event> events_;
    // The last look returned its finished output without asking the system.
    bool lookedAway_ = false;
};

}  // namespace platform
