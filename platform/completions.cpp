#include "platform/completions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/errors.h"

namespace platform {

namespace {

constexpr uint32_t bitOf(Direction d) { return d == Direction::In ? EPOLLIN : EPOLLOUT; }

// Trivially destructible, so that selectors and streams destroyed after the
// thread's own clean-up (statics at the end of the main thread) still find
// valid storage: they then get a fresh set, freed with the process.
thread_local Completions* t_completions = nullptr;

// Epoll sets of finished temporary selectors, each holding only the
// thread's Completions descriptor.
constexpr int kMaxFreeSets = 16;
thread_local int t_free_sets[kMaxFreeSets];
thread_local int t_free_count = 0;
thread_local bool t_cleaned_up = false;

struct ThreadCleanup {
    ~ThreadCleanup();
};
thread_local ThreadCleanup t_cleanup;

ThreadCleanup::~ThreadCleanup() {
    for (int i = 0; i < t_free_count; ++i) ::close(t_free_sets[i]);
    t_free_count = 0;
    t_cleaned_up = true;
    // The thread's set goes with the thread; what is armed in it no longer
    // matters.
    delete t_completions;
    t_completions = nullptr;
}

}  // namespace

Completions& Completions::current() {
    if (t_completions == nullptr) {
        t_completions = new Completions();
        // Touching the guard registers its destructor for this thread.
        if (!t_cleaned_up) (void)&t_cleanup;
    }
    return *t_completions;
}

Completions::Completions() : epfd_(::epoll_create1(EPOLL_CLOEXEC)), events_(64) {
    if (epfd_ < 0) error::throwErrno("Unable to create the completion set");
}

Completions::~Completions() { ::close(epfd_); }

uint32_t Completions::wanted(const Entry& e) {
    uint32_t w = 0;
    if (e.transfer[0] != nullptr) w |= EPOLLIN;
    if (e.transfer[1] != nullptr) w |= EPOLLOUT;
    return w;
}

// Brings the epoll registration of fd to exactly the armed directions; drops
// the entry when nothing is armed.
void Completions::update(int fd, Entry& e) {
    uint32_t w = wanted(e);
    if (e.pollable && w != e.registered) {
        if (w == 0) {
            epoll_event ev{};
            ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, &ev);
        } else {
            (void)registerEvents(fd, e, w);
        }
        e.registered = w;
    }
    if (w == 0) {
        if (!e.pollable)
            immediate_.erase(std::remove(immediate_.begin(), immediate_.end(), fd),
                             immediate_.end());
        entries_.erase(fd);
    }
}

// Registers fd for exactly these events, whether epoll holds it already or
// not; 0 or the errno.
int Completions::registerEvents(int fd, Entry& e, uint32_t events) {
    epoll_event ev{};
    ev.data.fd = fd;
    ev.events = events;
    int op = e.registered == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int rc = ::epoll_ctl(epfd_, op, fd, &ev);
    if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
        rc = ::epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
    } else if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
        // The descriptor was closed and its number reused meanwhile.
        rc = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
    }
    if (rc != 0) return errno;
    e.registered = events;
    return 0;
}

int Completions::arm(int fd, Direction d, Transfer* t) {
    if (fd < 0) return EBADF;
    auto [it, fresh] = entries_.try_emplace(fd);
    Entry& e = it->second;
    e.transfer[static_cast<int>(d)] = t;
    if (!e.pollable) return 0;
    uint32_t bit = bitOf(d);
    if ((e.registered & bit) != 0) return 0;  // still registered from the last transfer
    if (d == Direction::Out) {
        // Tried before the next wait, registered only if it meets EAGAIN.
        if (!e.eager) {
            e.eager = true;
            eager_.push_back(fd);
        }
        return 0;
    }
    int err = registerEvents(fd, e, e.registered | bit);
    if (err == 0) return 0;
    if (err == EPERM && fresh) {
        // Regular files and the like cannot be polled: they are always
        // ready, and their transfers run before the next wait.
        e.pollable = false;
        immediate_.push_back(fd);
        return 0;
    }
    e.transfer[static_cast<int>(d)] = nullptr;
    if (wanted(e) == 0 && e.registered == 0) entries_.erase(it);
    return err;
}

void Completions::disarm(int fd, Direction d) {
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    it->second.transfer[static_cast<int>(d)] = nullptr;
    update(fd, it->second);
}

void Completions::forgetClosing(int fd) {
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    if (!it->second.pollable)
        immediate_.erase(std::remove(immediate_.begin(), immediate_.end(), fd), immediate_.end());
    // A number still in eager_ finds no entry, or a later entry of the same
    // number that is not eager, and is passed over.
    entries_.erase(it);
}

void Completions::addListener(FinishListener* l) {
    if (std::find(listeners_.begin(), listeners_.end(), l) == listeners_.end())
        listeners_.push_back(l);
}

void Completions::removeListener(FinishListener* l) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
}

void Completions::finished(int fd) {
    ++finishedCount_;
    for (FinishListener* l : listeners_) l->transferFinished(fd);
}

bool Completions::armed(int fd, Direction d) const {
    auto it = entries_.find(fd);
    return it != entries_.end() && it->second.transfer[static_cast<int>(d)] != nullptr;
}

bool Completions::inFlightOnlyOn(int fd) const {
    if (hasImmediate()) return false;
    for (const auto& [other, e] : entries_) {
        if (other != fd && (e.transfer[0] != nullptr || e.transfer[1] != nullptr)) return false;
    }
    return true;
}

int Completions::runImmediate() {
    int finished = runEager();
    std::vector<int> fds = immediate_;
    for (int fd : fds) {
        auto it = entries_.find(fd);
        if (it == entries_.end()) continue;
        for (int d = 0; d < 2; ++d) {
            Transfer* t = it->second.transfer[d];
            if (t != nullptr && t->perform()) {
                it->second.transfer[d] = nullptr;
                ++finished;
                this->finished(fd);
            }
        }
        update(fd, it->second);
    }
    return finished;
}

// A descriptor with room takes a write at once, so an output transfer is
// tried before it is registered: a reply on a socket needs no epoll_ctl to
// add the write side and none to drop it once it has gone out.
int Completions::runEager() {
    int finished = 0;
    std::vector<int> fds;
    fds.swap(eager_);
    for (int fd : fds) {
        auto it = entries_.find(fd);
        if (it == entries_.end() || !it->second.eager) continue;  // disarmed meanwhile
        Entry& e = it->second;
        e.eager = false;
        Transfer* t = e.transfer[1];
        if (t == nullptr) continue;
        if (t->perform()) {
            e.transfer[1] = nullptr;
            ++finished;
            this->finished(fd);
            if (wanted(e) == 0 && e.registered == 0) entries_.erase(it);
            continue;
        }
        // No room: the transfer waits for it as every other one does.
        if (registerEvents(fd, e, e.registered | EPOLLOUT) != 0) {
            // Not waitable after all: tried again before every wait.
            e.eager = true;
            eager_.push_back(fd);
        }
    }
    return finished;
}

int Completions::dispatch(const epoll_event* events, int count) {
    int finished = 0;
    for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        uint32_t got = events[i].events;
        auto it = entries_.find(fd);
        if (it == entries_.end()) {
            // Disarmed since the wait fetched it.
            continue;
        }
        Entry& e = it->second;
        uint32_t stale = 0;
        for (int d = 0; d < 2; ++d) {
            uint32_t bit = d == 0 ? EPOLLIN : EPOLLOUT;
            if ((got & (bit | EPOLLERR | EPOLLHUP)) == 0) continue;
            Transfer* t = e.transfer[d];
            if (t == nullptr) {
                stale |= bit;
                continue;
            }
            if (t->perform()) {
                e.transfer[d] = nullptr;
                ++finished;
                this->finished(fd);
            }
        }
        if (stale != 0) dropStale(fd, e, stale);
    }
    return finished;
}

// Reported with nothing armed in those directions (an error or hang-up
// counts for both): their registrations left from earlier transfers go now,
// or the wait would spin. A direction that did not report keeps its
// registration for its next transfer: in a request/reply exchange the read
// side, idle while the reply goes out, is not dropped and added again for
// every message.
void Completions::dropStale(int fd, Entry& e, uint32_t stale) {
    const uint32_t keep = (e.registered & ~stale) | wanted(e);
    if (keep == e.registered) return;
    if (keep == 0) {
        update(fd, e);  // nothing armed: the registration and the entry go
        return;
    }
    (void)registerEvents(fd, e, keep);
}

int Completions::drain() {
    int finished = 0;
    if (hasImmediate()) finished += runImmediate();
    if (entries_.empty()) return finished;
    for (;;) {
        int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), 0);
        if (n <= 0) break;
        finished += dispatch(events_.data(), n);
        if (n < static_cast<int>(events_.size())) break;
    }
    return finished;
}

WaitSet::WaitSet() : epfd_(-1), events_(8) {
    Completions& c = Completions::current();
    if (t_free_count > 0) {
        epfd_ = t_free_sets[--t_free_count];
        return;
    }
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) error::throwErrno("Unable to create a wait set");
    epoll_event ev{};
    ev.data.fd = c.fd();
    ev.events = EPOLLIN;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd(), &ev) != 0) {
        int err = errno;
        ::close(epfd_);
        error::throwWindowsError(err, "Unable to create a wait set");
    }
}

WaitSet::~WaitSet() {
    if (counts_.empty() && !t_cleaned_up && t_free_count < kMaxFreeSets) {
        t_free_sets[t_free_count++] = epfd_;
    } else {
        ::close(epfd_);
    }
}

void WaitSet::add(Handle h) {
    if (h < 0) return;
    int& n = counts_[h];
    if (n++ > 0) return;
    epoll_event ev{};
    ev.data.fd = h;
    ev.events = EPOLLIN;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, h, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(epfd_, EPOLL_CTL_MOD, h, &ev);
    }
    if (events_.size() < counts_.size() + 1) events_.resize(counts_.size() + 1);
}

void WaitSet::remove(Handle h) {
    auto it = counts_.find(h);
    if (it == counts_.end()) return;
    if (--it->second > 0) return;
    counts_.erase(it);
    epoll_event ev{};
    // A handle closed before its selectable left the selector is already
    // gone from the set; the failure is harmless.
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, h, &ev);
}

WaitSet::Outcome WaitSet::wait(int timeout_ms, std::vector<Handle>& signalled, int& error) {
    Completions& c = Completions::current();
    signalled.clear();
    if (c.hasImmediate()) {
        c.runImmediate();
        return Outcome::Completion;
    }
    if (counts_.empty()) {
        // No handles: wait on the completion set itself, one call less.
        int n = ::epoll_wait(c.fd(), events_.data(), static_cast<int>(events_.size()), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) return Outcome::Completion;
            error = errno;
            return Outcome::Failed;
        }
        if (n == 0) return Outcome::Timeout;
        c.dispatch(events_.data(), n);
        if (n == static_cast<int>(events_.size())) c.drain();
        return Outcome::Completion;
    }
    int n = ::epoll_wait(epfd_, events_.data(), static_cast<int>(events_.size()), timeout_ms);
    if (n < 0) {
        if (errno == EINTR) return Outcome::Completion;
        error = errno;
        return Outcome::Failed;
    }
    if (n == 0) return Outcome::Timeout;
    bool completion = false;
    for (int i = 0; i < n; ++i) {
        if (events_[i].data.fd == c.fd()) {
            completion = true;
        } else {
            signalled.push_back(events_[i].data.fd);
        }
    }
    if (completion) {
        c.drain();
        signalled.clear();
        return Outcome::Completion;
    }
    return Outcome::Signalled;
}

WaitSet::Outcome WaitSet::look(int timeout_ms, std::vector<Handle>& signalled, bool& completion,
                               int& error) {
    Completions& c = Completions::current();
    signalled.clear();
    completion = false;
    if (c.hasImmediate()) {
        const bool alwaysReady = c.hasAlwaysReady();
        const int finished = c.runImmediate();
        completion = true;
        if (finished > 0 && !alwaysReady && !lookedAway_ && timeout_ms != 0) {
            lookedAway_ = true;
            return Outcome::Completion;
        }
        timeout_ms = 0;
    }
    lookedAway_ = false;
    const bool direct = counts_.empty();
    int n = ::epoll_wait(direct ? c.fd() : epfd_, events_.data(), static_cast<int>(events_.size()),
                         timeout_ms);
    if (n < 0) {
        if (errno == EINTR) {
            completion = true;
            return Outcome::Completion;
        }
        error = errno;
        return Outcome::Failed;
    }
    if (direct) {
        // No handles: the wait was on the completion set itself.
        if (n > 0) {
            c.dispatch(events_.data(), n);
            if (n == static_cast<int>(events_.size())) c.drain();
            completion = true;
        }
    } else {
        bool drain = false;
        for (int i = 0; i < n; ++i) {
            if (events_[i].data.fd == c.fd()) {
                drain = true;
            } else {
                signalled.push_back(events_[i].data.fd);
            }
        }
        if (drain) {
            c.drain();
            completion = true;
        }
    }
    if (completion) return Outcome::Completion;
    return signalled.empty() ? Outcome::Timeout : Outcome::Signalled;
}

}  // namespace platform
