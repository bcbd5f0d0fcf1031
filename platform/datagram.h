// IPv4 datagram sockets: the socket itself and one non-blocking receive or
// send of a whole datagram together with the peer's address.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// A non-blocking IPv4 datagram socket, close-on-exec. Returns the
// descriptor or -1 with errno set.
int createDatagramSocket();

struct DatagramResult {
    // The datagram's length, also when it did not fit the buffer.
    std::size_t count = 0;
    // 0, or the errno; EAGAIN: no datagram is waiting.
    int error = 0;
    // Longer than the buffer: the buffer holds only its head.
    bool truncated = false;
    uint32_t address = 0;  // network order
    uint16_t port = 0;     // host order
};

// Takes the next waiting datagram into buffer.
DatagramResult receiveDatagram(int fd, void* buffer, std::size_t size);

// Sends one datagram to address (network order) and port (host order).
// Returns 0 or the errno; EAGAIN: no room now, nothing was sent.
int sendDatagram(int fd, const void* data, std::size_t size, uint32_t address, uint16_t port);

}  // namespace platform

namespace platform {

// A non-blocking IPv4 socket for one IP protocol, close-on-exec. A raw
// socket needs CAP_NET_RAW; without it an ICMP socket falls back to the
// kernel's ping socket, which carries echo requests and their replies only,
// without IP header, and fills in the checksum and the identifier itself.
struct IPProtocolSocket {
    int fd = -1;    // -1 with error set when none could be made
    int error = 0;  // the errno of the raw attempt
    bool ping = false;
};
IPProtocolSocket createIPProtocolSocket(int protocol);

// The identifier a ping socket puts into its echo requests: the port the
// socket is bound to, in the byte order of the packet field.
struct PingBinding {
    int error = 0;
    uint16_t ident = 0;  // the field's bytes as they lie in memory
};
// Binds to any address with the identifier wanted; when another socket has
// it, the kernel picks one.
PingBinding bindPingSocket(int fd, uint16_t ident);

}  // namespace platform
