/*
 * Carries octets between a client session and a TCP peer, with waits that a time-out can bound.
 * BufferIo::write collects output and hands full buffers to OsalSocket::write; BufferIo::read goes
 * to OsalSocket::read only when its input buffer is empty. Reading does not send pending output,
 * so a request has to be flushed before its answer is awaited. With a time-out of 0 the socket
 * calls block in the agent functions; otherwise poll and a steady-clock deadline decide when to
 * give up. The tools take that time-out from an environment variable.
 */
#include "cgi/osal_socket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "agentwire/sockets.h"
#include "common/errors.h"
#include "common/ipv4.h"

namespace old_protocol {

namespace {

// Flags of the web interface's socket: blocking, Nagle's algorithm kept on.
constexpr uint32_t kWebSocketFlags = 4;

// A write may take only part of the line, so the rest is offered again. A failure ends the loop
// silently, since the callers have no better place to report it.
void writeStderr(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Whether an octet (or the peer's close or error) is there to receive
// within the seconds. A signal's interruption waits on for what is left.
bool octetWithin(int fd, int seconds) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so repeated signals cannot stretch the wait, and the steady
    // clock keeps it independent of changes to the system time.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Rounding up keeps a remainder such as 0.4 ms from becoming a poll of 0 ms, which would
        // end the wait early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        // A negative time would make poll wait for ever, so a deadline already passed becomes 0,
        // one last look. The longest tool time-out, 86400 s, is 86400000 ms and fits an int.
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR)
            throw error::ESystemError("Error reading from socket: " +
                                      error::systemErrorText(errno));
    }
}

std::string withSystemText(const char* prefix, int code) {
    return prefix + error::systemErrorText(code) + " (" + std::to_string(code) + ")";
}

// The octets in the socket's send queue that the peer has not taken yet;
// -1 when the system does not say.
int unacknowledged(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

// The warning of the tools' time-out is written once in a process, however
// many sockets the tool opens.
bool timeOutWarned = false;

}  // namespace

// A negative time-out is taken as 0, which waits without limit. fd_ is set only once the
// connection stands; a constructor that raises gets no destructor call.
OsalSocket::OsalSocket(const std::string& host, uint16_t port, int timeoutSeconds)
    : timeoutSeconds_(std::max(timeoutSeconds, 0)) {
    if (auto text = agent::socket_init())
        throw error::ESystemError("Error initializing socket subsystem: " + *text);
    uint32_t address = 0;
    if (auto text = resolveIPv4(host, address)) throw error::ESystemError(*text);
    int fd = -1;
    bool timedOut = false;
    // A listener whose queue is full drops the SYNs, which the system would
    // retry for minutes: a tool's connect waits no longer than its reads.
    if (auto text =
            agent::socket_connect(address, port, fd, kWebSocketFlags, timeoutSeconds_, timedOut))
        throw error::ESystemError(
            timedOut ? "Error connecting to socket: the front end has not accepted for " +
                           std::to_string(timeoutSeconds_) + " s"
                     : *text);
    fd_ = fd;
}

OsalSocket::~OsalSocket() {
    if (fd_ < 0) return;
    if (auto text = agent::socket_close(fd_)) writeStderr("Error closing socket: " + *text + "\n");
}

// fd_ is cleared before the close, so that after a failure the destructor does not close the same
// number again, which might by then belong to another descriptor. A second call does nothing.
void OsalSocket::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (auto text = agent::socket_close(fd))
        throw error::ESystemError("Error closing socket: " + *text);
}

void OsalSocket::write(const void* data, std::size_t count) {
    if (timeoutSeconds_ == 0) {
        if (auto text = agent::socket_send(fd_, data, count))
            throw error::ESystemError("Error writing to socket: " + *text);
        return;
    }
    // The socket stays blocking for the reads; each send here only takes
    // what the send queue has room for. The wait starts again whenever the
    // peer has taken octets: those the queue accepts, or, when the queue
    // stays too full to wake the wait, those it acknowledged meanwhile.
    using Clock = std::chrono::steady_clock;
    const std::chrono::seconds span(timeoutSeconds_);
    const char* p = static_cast<const char*>(data);
    Clock::time_point deadline = Clock::now() + span;
    // The queue length after the last progress is what a later reading is compared with.
    int queued = unacknowledged(fd_);
    while (count > 0) {
        // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
        // SIGPIPE that would end the process. MSG_DONTWAIT gives EAGAIN on a full queue, which
        // leads to the bounded wait below.
        const ssize_t n = ::send(fd_, p, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            count -= static_cast<std::size_t>(n);
            deadline = Clock::now() + span;
            queued = unacknowledged(fd_);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw error::ESystemError(
                "Error writing to socket: " +
                withSystemText("Bad error without sleep happened in socket_send(): ", errno));
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The time has passed without a successful send, but the peer may still be reading slowly.
        // If the queue stood at 200000 octets and now holds 150000, the wait restarts with 150000
        // as the new mark. A length the system does not give (-1) counts as no progress.
        if (left <= 0) {
            const int now = unacknowledged(fd_);
            if (now >= 0 && queued >= 0 && now < queued) {
                queued = now;
                deadline = Clock::now() + span;
                continue;
            }
            throw error::ESystemError("Error writing to socket: the front end has not read for " +
                                      std::to_string(timeoutSeconds_) + " s");
        }
        // Room, a time-out and a signal all lead back to send, so the queue is tried once more
        // before the deadline is judged.
        pollfd room{fd_, POLLOUT, 0};
        if (::poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR)
            throw error::ESystemError(
                "Error writing to socket: " +
                withSystemText("Bad error after sleep happened in socket_send(): ", errno));
    }
}

std::size_t OsalSocket::read(void* destination, std::size_t maximum) {
    if (maximum == 0) return 0;
    if (timeoutSeconds_ > 0 && !octetWithin(fd_, timeoutSeconds_))
        throw error::ESystemError("Error reading from socket: the front end has not answered for " +
                                  std::to_string(timeoutSeconds_) + " s");
    std::size_t count = 0;
    if (auto text = agent::socket_recv(fd_, destination, maximum, count))
        throw error::ESystemError("Error reading from socket: " + *text);
    // As maximum is not 0 here, a count of 0 means that the peer has closed the connection.
    if (count == 0) throw error::ESystemError("Error reading: OsalSocket::read end of stream");
    return count;
}

bool OsalSocket::readable() { return agent::socket_wait_readable(fd_, 0); }

BufferIo::BufferIo(std::unique_ptr<OsalSocket> socket)
    : socket_(std::move(socket)), input_(kBufferSize), output_(kBufferSize) {}

void BufferIo::write(const void* data, std::size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The comparison includes equality, so outputEnd_ stays below kBufferSize between calls. With
    // 65530 octets pending, a write of 10 copies 6, sends the full buffer and keeps the other 4.
    while (count >= kBufferSize - outputEnd_) {
        const std::size_t room = kBufferSize - outputEnd_;
        std::memcpy(output_.data() + outputEnd_, p, room);
        p += room;
        count -= room;
        // Emptied before the send: if that raises, a later flush does not repeat octets of which
        // some may already have gone out.
        outputEnd_ = 0;
        socket_->write(output_.data(), kBufferSize);
    }
    if (count > 0) std::memcpy(output_.data() + outputEnd_, p, count);
    outputEnd_ += count;
}

void BufferIo::flush() {
    if (outputEnd_ > 0) {
        const std::size_t count = outputEnd_;
        outputEnd_ = 0;
        socket_->write(output_.data(), count);
    }
    socket_->flush();
}

// May return fewer octets than asked for: with 10 left in the buffer, a request for 100 gets 10
// and does not touch the socket. Callers that need an exact count have to loop.
std::size_t BufferIo::read(void* destination, std::size_t maximum) {
    if (maximum == 0) return 0;
    if (inputPosition_ == inputEnd_) {
        // Both positions are reset first, so a socket read that raises leaves an empty buffer
        // rather than old octets to be read again.
        inputPosition_ = 0;
        inputEnd_ = 0;
        inputEnd_ = socket_->read(input_.data(), kBufferSize);
    }
    const std::size_t count = std::min(maximum, inputEnd_ - inputPosition_);
    if (count > 0) std::memcpy(destination, input_.data() + inputPosition_, count);
    inputPosition_ += count;
    return count;
}

std::unique_ptr<BufferIo> openBufferIo(const std::string& host, uint16_t port, int timeoutSeconds) {
    return std::make_unique<BufferIo>(std::make_unique<OsalSocket>(host, port, timeoutSeconds));
}

ToolTimeOut toolTimeOutOf(const char* value) {
    if (value == nullptr) return {kToolReadTimeoutSeconds, {}};
    // strtol would accept leading blanks and a sign; requiring a digit first refuses these and the
    // empty value.
    if (*value >= '0' && *value <= '9') {
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it, so an old value has to
        // be removed first. A value such as "300s" fails because end then points at the "s".
        errno = 0;
        const long seconds = std::strtol(value, &end, 10);
        if (errno == 0 && *end == '\0' && seconds >= 1 && seconds <= kToolTimeoutMostSeconds)
            return {static_cast<int>(seconds), {}};
    }
    return {kToolReadTimeoutSeconds, std::string(kToolReadTimeoutVariable) + "=\"" + value +
                                         "\" is no whole number of seconds from 1 to " +
                                         std::to_string(kToolTimeoutMostSeconds) + ": waiting " +
                                         std::to_string(kToolReadTimeoutSeconds) + " s"};
}

int toolReadTimeoutSeconds() {
    const ToolTimeOut setting = toolTimeOutOf(std::getenv(kToolReadTimeoutVariable));
    if (!setting.warning.empty() && !timeOutWarned) {
        timeOutWarned = true;
        writeStderr(setting.warning + "\n");
    }
    return setting.seconds;
}

int sleep_or_event(int seconds) {
    if (seconds <= 0) return 0;
    timespec left{seconds, 0};
    // nanosleep writes the unslept rest back into left, so the next round continues with that and
    // not with the full time.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace old_protocol
