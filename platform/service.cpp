#include "platform/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

Service::~Service() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The manager's address: sun_path's bytes as they go into the address
// (abstract ones with their leading zero byte, paths without a terminator).
struct sockaddr_un peerAddress(const std::string& bytes, socklen_t& length) {
    struct sockaddr_un peer;
    std::memset(&peer, 0, sizeof peer);
    peer.sun_family = AF_UNIX;
    std::memcpy(peer.sun_path, bytes.data(), bytes.size());
    length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + bytes.size() +
                                    (bytes[0] == '\0' ? 0 : 1));
    return peer;
}

}  // namespace

int Service::open() {
    const char* value = std::getenv("NOTIFY_SOCKET");
    if (value == nullptr || *value == '\0') return ENOTCONN;
    std::string address = value;
    ::unsetenv("NOTIFY_SOCKET");
    // A path needs room for its terminator.
    if (address.size() > sizeof(sockaddr_un::sun_path) - 1) return ENAMETOOLONG;
    if (address[0] == '@') address[0] = '\0';

    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    fd_ = fd;
    address_ = std::move(address);
    return 0;
}

void Service::notify(std::string_view state) const {
    if (fd_ < 0) return;
    socklen_t length = 0;
    struct sockaddr_un peer = peerAddress(address_, length);
    while (::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const struct sockaddr*>(&peer), length) < 0 &&
           errno == EINTR) {
    }
}

}  // namespace platform
