// A datagram socket of a test on AF_UNIX: the service manager's notify
// socket or the system log's, bound to a path or to an abstract address
// ("@...").
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class Datagrams {
  public:
    explicit Datagrams(const std::string& address) : address_(address) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, address.data(), address.size());
        socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
        if (address[0] == '@') {
            addr.sun_path[0] = '\0';
        } else {
            length += 1;
        }
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) == 0;
    }
    ~Datagrams() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& address() const { return address_; }

    // The next datagram, waiting up to the deadline; none when nothing came.
    std::optional<std::string> next(int timeoutMs = 30000) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        char buffer[4096];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // The datagrams up to and including the first equal to text; empty when
    // it did not come.
    std::vector<std::string> until(const std::string& text) {
        std::vector<std::string> seen;
        while (std::optional<std::string> d = next()) {
            seen.push_back(*d);
            if (*d == text) return seen;
        }
        return {};
    }

  private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

}  // namespace testsupport
