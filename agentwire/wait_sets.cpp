#include "agentwire/wait_sets.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>


namespace agent {

namespace {

// An ordered set of at most four members.
class handle_set {
  public:
    bool add(const wait_handle& handle, int* position) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (position != nullptr) *position = static_cast<int>(kMaxWaitMembers);
        if (members_.size() >= kMaxWaitMembers) return false;
        members_.push_back(handle);
        if (position != nullptr) *position = static_cast<int>(members_.size());
        return true;
    }
    bool remove(const wait_handle& handle) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = members_.begin(); it != members_.end(); ++it) {
            if (*it == handle) {
                members_.erase(it);
                return true;
            }
        }
        return false;
    }
    std::vector<wait_handle> snapshot() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return members_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<wait_handle> members_;
};

handle_set& waitSet() {
    static handle_set set;
    return set;
}

handle_set& wakeupSet() {
    static handle_set set;
    return set;
}

int64_t monotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// poll over fds until one shows what it waits for, at most ms; the number of
// ready entries, 0 when the time ran out, -1 with errno on failure. An
// interrupted poll goes on with the time left.
int pollFor(std::vector<pollfd>& fds, int64_t ms) {
    const int64_t deadline = monotonicMs() + ms;
    while (true) {
        const int64_t left = deadline - monotonicMs();
        const int slice = static_cast<int>(left <= 0 ? 0 : left > INT_MAX ? INT_MAX : left);
        const int n = ::poll(fds.data(), fds.size(), slice);
        if (n > 0) return n;
        if (n == 0) {
            if (left > INT_MAX) continue;
            return 0;
        }
        if (errno != EINTR) return -1;
    }
}

void sleepMs(int64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::vector<pollfd> readableFds(const std::vector<wait_handle>& members) {
    std::vector<pollfd> fds;
    for (const wait_handle& m : members) fds.push_back(pollfd{m.fd, POLLIN, 0});
    return fds;
}

void drain(int fd) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd, &count, sizeof count);
}

}  // namespace

wait_handle create_event(bool manual_reset, bool signalled) {
    wait_handle event;
    event.fd = ::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
    event.auto_reset = !manual_reset;
    return event;
}

void set_event(const wait_handle& event) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(event.fd, &one, sizeof one);
}

void reset_event(const wait_handle& event) { drain(event.fd); }

void close_event(wait_handle& event) {
    if (event.fd >= 0) ::close(event.fd);
    event.fd = -1;
}

bool add_wait_event(const wait_handle& handle, int* position) {
    return waitSet().add(handle, position);
}

bool del_wait_event(const wait_handle& handle) { return waitSet().remove(handle); }

int wait_set_members(int seconds) {
    if (seconds < 1) return 0;
    const std::vector<wait_handle> members = waitSet().snapshot();
    if (members.empty()) {
        sleepMs(static_cast<int64_t>(seconds) * 1000);
        return 0;
    }
    std::vector<pollfd> fds = readableFds(members);
    const int n = pollFor(fds, static_cast<int64_t>(seconds) * 1000);
    bool invalid = false;
    for (const pollfd& p : fds) invalid = invalid || (p.revents & POLLNVAL) != 0;
    if (n < 0 || invalid) return -1;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (members[i].auto_reset) drain(members[i].fd);
        return static_cast<int>(i) + 1;
    }
    return 0;
}

bool add_wakeup_handle(const wait_handle& handle, int* position) {
    return wakeupSet().add(handle, position);
}

bool del_wakeup_event(const wait_handle& handle) { return wakeupSet().remove(handle); }

void wait_seconds(int seconds) { sleep_or_event(seconds); }

int sleep_or_event(int seconds) {
    if (seconds < 1) return 0;
    const std::vector<wait_handle> members = wakeupSet().snapshot();
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    if (members.empty()) {
        sleepMs(ms);
        return 0;
    }
    std::vector<pollfd> fds = readableFds(members);
    const int n = pollFor(fds, ms);
    if (n < 0) {
        sleepMs(ms);
        return 0;
    }
    for (std::size_t i = 0; n > 0 && i < fds.size(); ++i)
        if (fds[i].revents != 0) return static_cast<int>(i) + 1;
    return 0;
}

int wait_socket(int fd, short events, int seconds) {
    const std::vector<wait_handle> members = wakeupSet().snapshot();
    std::vector<pollfd> fds = readableFds(members);
    fds.push_back(pollfd{fd, events, 0});
    const int n = pollFor(fds, static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000);
    if (n <= 0) return n;
    const pollfd& own = fds.back();
    if ((own.revents & POLLNVAL) != 0) {
        errno = EBADF;
        return -1;
    }
    // A socket that failed or was hung up shows it at the next call on it.
    if (own.revents != 0) return 1;
    errno = EINTR;
    return -1;
}

}  // namespace agent
