#include "tests/support/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

namespace testsupport {

namespace {

bool bindEveryAddress(int fd, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The lowest port the kernel hands to a bind to port 0 or an outgoing
// connection.
uint16_t firstEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned first = 0;
    if (range >> first && first > 1024 && first <= 65535) return static_cast<uint16_t>(first);
    return 32768;
}

}  // namespace

LoopbackPort::LoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    const int on = 1;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        bindEveryAddress(fd_, 0) &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port_ = ntohs(addr.sin_port);
        return;
    }
    const bool taken = errno == EADDRINUSE;
    ::close(fd_);
    fd_ = -1;
    if (!taken) return;
    // Every port the kernel would give is taken: the connections that the
    // crowds and floods of other cases, or of another run of the suite on
    // this machine, closed wait on thousands of them. A port below that
    // range is held instead: bound first without
    // SO_REUSEADDR, so that nothing else has it, neither another hold nor
    // a connection waiting after its close, and only then opened to the
    // suite's listeners. Each process starts its walk elsewhere.
    const unsigned first = 1025, end = firstEphemeralPort();
    if (end <= first) return;
    const unsigned span = end - first;
    const unsigned start = static_cast<unsigned>(::getpid()) * 7919u % span;
    for (unsigned i = 0; i < span; ++i) {
        const uint16_t port = static_cast<uint16_t>(first + (start + i) % span);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (bindEveryAddress(fd, port) &&
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
            fd_ = fd;
            port_ = port;
            return;
        }
        ::close(fd);
    }
}

LoopbackPort::~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
}

LoopbackPort::LoopbackPort(LoopbackPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}

LoopbackPort& LoopbackPort::operator=(LoopbackPort&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = std::exchange(other.port_, 0);
    }
    return *this;
}

}  // namespace testsupport
