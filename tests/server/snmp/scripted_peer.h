// A scripted SNMP peer on loopback for the codec and program tests: a plain
// datagram socket that takes what our socket sends and answers with octets
// of the test's own making (hostile ones included).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "io/selector.h"
#include "io/udp_socket.h"

namespace snmptest {

class ScriptedPeer {
  public:
    ScriptedPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("scripted peer: bind failed");
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    ~ScriptedPeer() { ::close(fd_); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    uint16_t port() const { return port_; }
    io::UDPAddress address() const {
        io::UDPAddress a;
        a.address = htonl(INADDR_LOOPBACK);
        a.port = port_;
        return a;
    }

    // The next datagram sent to the peer, waiting up to 10 s; empty when
    // none came.
    std::vector<uint8_t> receive() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return {};
        std::vector<uint8_t> buffer(65536);
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &n);
        last_ = from;
        buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return buffer;
    }

    // Sends one datagram to the port of the given socket on loopback.
    void sendTo(const io::UDPSocket& socket, const std::vector<uint8_t>& octets) const {
        sockaddr_in to{};
        socklen_t n = sizeof to;
        ::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&to), &n);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd_, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    sockaddr_in last_{};
};

// Waits up to 10 s for a datagram at the socket: a test fails instead of
// hanging when none comes.
inline bool datagramArrives(io::UDPSocket& socket) {
    try {
        io::waitReady(&socket.receiver, utime(10, 0));
        return true;
    } catch (const error::Exception&) {
        return false;
    }
}

}  // namespace snmptest
