// A TCP connection from a source address of the test's choosing (a
// loopback address other than 127.0.0.1, say), so that a server sees
// another peer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testsupport {

// When a connection from a source address gets its local port: at the bind,
// as a client's usually does, or at the connect, so that the ports a
// source's connections leave waiting after their close are used again as
// the loopback allows.
enum class LocalPort { atBind, atConnect };

// A connection to the port at the destination (the loopback's by default)
// from the source address; -1 when it cannot be made.
inline int connectFrom(const std::string& source, uint16_t port,
                       const std::string& destination = "127.0.0.1",
                       LocalPort local = LocalPort::atBind) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (local == LocalPort::atConnect) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace testsupport
