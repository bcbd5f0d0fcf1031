#include "agentwire/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "agentwire/wait_sets.h"
#include "common/errors.h"

namespace agent {

namespace {

std::atomic<int> timeoutSeconds{kSocketTimeout};

std::string withSystemText(const char* prefix, int code) {
    return prefix + error::systemErrorText(code) + " (" + std::to_string(code) + ")";
}

int setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

bool wouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

std::mutex clockMutex;
std::function<int64_t()> testClock;

// The seconds a wait may take: the time-out, or less when the deadline
// comes first; 0 when it has passed.
int waitSeconds(int64_t deadline) {
    const int timeout = timeoutSeconds.load();
    if (deadline == kNoDeadline) return timeout;
    const int64_t left = deadline - socket_clock();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>(timeout, (left + 999) / 1000));
}

bool passed(int64_t deadline) { return deadline != kNoDeadline && socket_clock() >= deadline; }

}  // namespace

int64_t socket_clock() {
    {
        std::lock_guard<std::mutex> lock(clockMutex);
        if (testClock) return testClock();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void socket_set_clock(std::function<int64_t()> milliseconds) {
    std::lock_guard<std::mutex> lock(clockMutex);
    testClock = std::move(milliseconds);
}

error_text socket_init() { return std::nullopt; }

void socket_set_timeout(int seconds) {
    timeoutSeconds.store(seconds == 0 ? kSocketTimeout : seconds);
}

error_text socket_connect(uint32_t address, uint16_t port, int& fd, uint32_t flags) {
    bool timedOut = false;
    return socket_connect(address, port, fd, flags, kSocketTimeout, timedOut);
}

error_text socket_connect(uint32_t address, uint16_t port, int& fd, uint32_t flags,
                          int connectSeconds, bool& timedOut) {
    fd = -1;
    timedOut = false;
    const bool blocking = (flags & kSocketNonBlocking) == 0;
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return withSystemText("Error creating socket: ", errno);
    auto fail = [s](std::string text) {
        ::close(s);
        return error_text(std::move(text));
    };
    // A blocking connect would wait as long as the system retries the SYN;
    // the wait is bounded here and the socket made blocking afterwards.
    if (setBlocking(s, blocking && connectSeconds <= 0) != 0)
        return fail(withSystemText("Error setting socket to nonblocking: ", errno));
    const int noDelay = (flags & kSocketNoDelay) != 0 ? 1 : 0;
    if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
        return fail(withSystemText("Error disabling Nagle: ", errno));
    if ((flags & kSocketFewSynRetries) != 0) {
        const int synCount = 3;
        if (::setsockopt(s, IPPROTO_TCP, TCP_SYNCNT, &synCount, sizeof synCount) != 0)
            return fail(withSystemText("Error limiting SYN retries: ", errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = address;
    addr.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return fail(withSystemText("Error connecting: ", errno));
        const int ready =
            wait_socket(s, POLLOUT, connectSeconds > 0 ? connectSeconds : kSocketTimeout);
        if (ready == 0) {
            timedOut = true;
            return fail("Connection timed out");
        }
        if (ready < 0) return fail(withSystemText("Error connecting: ", errno));
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
            return fail(withSystemText("Error retrieving connection status: ", errno));
        if (pending != 0) return fail(withSystemText("Error connecting: ", pending));
    }
    if (blocking && connectSeconds > 0 && setBlocking(s, true) != 0)
        return fail(withSystemText("Error setting socket to blocking: ", errno));
    fd = s;
    return std::nullopt;
}

error_text socket_send(int fd, const void* data, std::size_t count, int64_t deadline) {
    const char* p = static_cast<const char*>(data);
    while (count > 0) {
        if (passed(deadline)) return std::string("Timeout in socket_send()");
        const ssize_t n = ::send(fd, p, count, MSG_NOSIGNAL);
        if (n < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (!wouldBlock(code))
                return withSystemText("Bad error without sleep happened in socket_send(): ", code);
            const int ready = wait_socket(fd, POLLOUT, waitSeconds(deadline));
            if (ready == 0) return std::string("Timeout in socket_send()");
            if (ready < 0)
                return withSystemText("Bad error after sleep happened in socket_send(): ", errno);
            continue;
        }
        if (static_cast<std::size_t>(n) > count)
            return std::string("send() sent too much - this is a Winsock error");
        p += n;
        count -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

error_text socket_recv(int fd, void* buffer, std::size_t capacity, std::size_t& count,
                       int64_t deadline) {
    count = 0;
    while (true) {
        // Checked before every receive: a peer that always has octets ready
        // would otherwise never make us wait, nor look at the deadline.
        if (passed(deadline)) return std::string("Timeout in socket_recv()");
        const ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) {
            count = static_cast<std::size_t>(n);
            return std::nullopt;
        }
        const int code = errno;
        if (code == EINTR) continue;
        if (!wouldBlock(code))
            return withSystemText("Bad error happened without sleep in socket_recv(): ", code);
        const int ready = wait_socket(fd, POLLIN, waitSeconds(deadline));
        if (ready == 0) return std::string("Timeout in socket_recv()");
        if (ready < 0) return withSystemText("Bad error happened in socket_recv(): ", errno);
    }
}

bool socket_wait_readable(int fd, int seconds) { return wait_socket(fd, POLLIN, seconds) == 1; }

error_text socket_close(int fd) {
    error_text result;
    if (setBlocking(fd, true) != 0)
        result = withSystemText("socket_close: Error at ioctlsocket: ", errno);
    ::shutdown(fd, SHUT_RDWR);
    if (::close(fd) != 0 && !result) result = withSystemText("Error closing socket: ", errno);
    return result;
}

}  // namespace agent
