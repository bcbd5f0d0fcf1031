/*
 * Wraps single read, write, recv and send calls so that each gives a byte count or an errno, and
 * prepares pipes and sockets for such use.
 */
#include "platform/transfer_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// Folds EWOULDBLOCK and EINTR into EAGAIN, so that callers have one code for trying again. A count
// of 0 without an error passes through, which for a read of a non-zero size means the end.
IoResult result(ssize_t n) {
    IoResult r;
    if (n < 0) {
        r.error = errno == EWOULDBLOCK ? EAGAIN : errno;
        if (r.error == EINTR) r.error = EAGAIN;
    } else {
        r.count = static_cast<std::size_t>(n);
    }
    return r;
}

}  // namespace

IoResult readSome(int fd, void* buffer, std::size_t size) {
    return result(::read(fd, buffer, size));
}

IoResult writeSome(int fd, const void* buffer, std::size_t size) {
    return result(::write(fd, buffer, size));
}

IoResult recvSome(int fd, void* buffer, std::size_t size) {
    return result(::recv(fd, buffer, size, MSG_DONTWAIT));
}

IoResult sendSome(int fd, const void* buffer, std::size_t size) {
    return result(::send(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL));
}

int makeStreamNonBlocking(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return 0;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if ((flags & O_NONBLOCK) != 0) return 0;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

void closeHandle(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace platform
