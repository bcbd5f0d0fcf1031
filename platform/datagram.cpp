#include "platform/datagram.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {

namespace {

// An interrupted call moved nothing: the transfer is still to be made.
int transferErrno() {
    int err = errno;
    return err == EWOULDBLOCK || err == EINTR ? EAGAIN : err;
}

}  // namespace

int createDatagramSocket() {
    return ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

DatagramResult receiveDatagram(int fd, void* buffer, std::size_t size) {
    DatagramResult r;
    sockaddr_in from{};
    iovec part{buffer, size};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // With MSG_TRUNC the call answers the datagram's real length, so that a
    // datagram longer than the buffer is told from one that just fits.
    ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        r.error = transferErrno();
        return r;
    }
    r.count = static_cast<std::size_t>(n);
    r.truncated = (message.msg_flags & MSG_TRUNC) != 0 || r.count > size;
    if (message.msg_namelen >= sizeof from && from.sin_family == AF_INET) {
        r.address = from.sin_addr.s_addr;
        r.port = ntohs(from.sin_port);
    }
    return r;
}

int sendDatagram(int fd, const void* data, std::size_t size, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    ssize_t n = ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n < 0 ? transferErrno() : 0;
}

}  // namespace platform

namespace platform {

IPProtocolSocket createIPProtocolSocket(int protocol) {
    IPProtocolSocket s;
    s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (s.fd >= 0) return s;
    s.error = errno;
    if (protocol != IPPROTO_ICMP || (s.error != EPERM && s.error != EACCES)) return s;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    // The raw socket's refusal is the one worth telling: the ping socket is
    // only the fallback (and refused too where ping_group_range excludes us).
    if (fd < 0) return s;
    s.fd = fd;
    s.error = 0;
    s.ping = true;
    return s;
}

PingBinding bindPingSocket(int fd, uint16_t ident) {
    PingBinding b;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    // The port field is the echo identifier, byte for byte.
    sa.sin_port = ident;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EADDRINUSE) {
            b.error = errno;
            return b;
        }
        sa.sin_port = 0;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            b.error = errno;
            return b;
        }
    }
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        b.error = errno;
        return b;
    }
    b.ident = sa.sin_port;
    return b;
}

}  // namespace platform
