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
