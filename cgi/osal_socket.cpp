#include "cgi/osal_socket.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agentwire/sockets.h"
#include "common/errors.h"
#include "common/ipv4.h"

namespace old_protocol {

namespace {

// Flags of the web interface's socket: blocking, Nagle's algorithm kept on.
constexpr uint32_t kWebSocketFlags = 4;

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

}  // namespace

OsalSocket::OsalSocket(const std::string& host, uint16_t port) {
    if (auto text = agent::socket_init())
        throw error::ESystemError("Error initializing socket subsystem: " + *text);
    uint32_t address = 0;
    if (auto text = resolveIPv4(host, address)) throw error::ESystemError(*text);
    int fd = -1;
    if (auto text = agent::socket_connect(address, port, fd, kWebSocketFlags))
        throw error::ESystemError(*text);
    fd_ = fd;
}

OsalSocket::~OsalSocket() {
    if (fd_ < 0) return;
    if (auto text = agent::socket_close(fd_)) writeStderr("Error closing socket: " + *text + "\n");
}

void OsalSocket::close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (auto text = agent::socket_close(fd))
        throw error::ESystemError("Error closing socket: " + *text);
}

void OsalSocket::write(const void* data, std::size_t count) {
    if (auto text = agent::socket_send(fd_, data, count))
        throw error::ESystemError("Error writing to socket: " + *text);
}

std::size_t OsalSocket::read(void* destination, std::size_t maximum) {
    if (maximum == 0) return 0;
    std::size_t count = 0;
    if (auto text = agent::socket_recv(fd_, destination, maximum, count))
        throw error::ESystemError("Error reading from socket: " + *text);
    if (count == 0) throw error::ESystemError("Error reading: OsalSocket::read end of stream");
    return count;
}

bool OsalSocket::readable() { return agent::socket_wait_readable(fd_, 0); }

BufferIo::BufferIo(std::unique_ptr<OsalSocket> socket)
    : socket_(std::move(socket)), input_(kBufferSize), output_(kBufferSize) {}

void BufferIo::write(const void* data, std::size_t count) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (count >= kBufferSize - outputEnd_) {
        const std::size_t room = kBufferSize - outputEnd_;
        std::memcpy(output_.data() + outputEnd_, p, room);
        p += room;
        count -= room;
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

std::size_t BufferIo::read(void* destination, std::size_t maximum) {
    if (maximum == 0) return 0;
    if (inputPosition_ == inputEnd_) {
        inputPosition_ = 0;
        inputEnd_ = 0;
        inputEnd_ = socket_->read(input_.data(), kBufferSize);
    }
    const std::size_t count = std::min(maximum, inputEnd_ - inputPosition_);
    if (count > 0) std::memcpy(destination, input_.data() + inputPosition_, count);
    inputPosition_ += count;
    return count;
}

std::unique_ptr<BufferIo> openBufferIo(const std::string& host, uint16_t port) {
    return std::make_unique<BufferIo>(std::make_unique<OsalSocket>(host, port));
}

int sleep_or_event(int seconds) {
    if (seconds <= 0) return 0;
    timespec left{seconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace old_protocol
