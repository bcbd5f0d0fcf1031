// One non-blocking read or write on a descriptor, as a completion routine
// would report it: the byte count, or the errno (EAGAIN: nothing moved yet).
#pragma once

#include <cstddef>

namespace platform {

struct IoResult {
    std::size_t count = 0;
    int error = 0;  // 0, or errno; EAGAIN means the transfer is still in flight
};

IoResult readSome(int fd, void* buffer, std::size_t size);
IoResult writeSome(int fd, const void* buffer, std::size_t size);
// Sockets: never raise SIGPIPE, never block.
IoResult recvSome(int fd, void* buffer, std::size_t size);
IoResult sendSome(int fd, const void* buffer, std::size_t size);

// Sets O_NONBLOCK when fd is a pipe, FIFO or socket (the only kinds whose
// open file description we may change); other kinds are left as they are.
// Returns 0 or the errno.
int makeStreamNonBlocking(int fd);
// Closes fd (EINTR is not retried: the descriptor is gone either way).
void closeHandle(int fd);

}  // namespace platform
