#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int createStreamSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int connectIPv4(int fd, uint32_t address, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 0;
    return errno;
}

int shutdownSocket(int fd, int how) { return ::shutdown(fd, how) == 0 ? 0 : errno; }

bool peerHasEnded(int fd) {
    if (fd < 0) return true;
    pollfd p{fd, POLLRDHUP, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) return true;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool inputArrived(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

std::string dottedAddress(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int setReuseAddress(int fd) {
    int one = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : errno;
}

int bindIPv4(int fd, uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0 : errno;
}

int listenOn(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : errno; }

Accepted acceptIPv4(int listenFd) {
    Accepted a;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    do {
        a.fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (a.fd < 0 && errno == EINTR);
    if (a.fd < 0) {
        a.error = errno;
        return a;
    }
    a.address = sa.sin_addr.s_addr;
    a.port = ntohs(sa.sin_port);
    return a;
}

int openReserveDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

ReadinessRelay::~ReadinessRelay() {
    if (relay_ >= 0) ::close(relay_);
}

int ReadinessRelay::open(int watched) {
    relay_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (relay_ < 0) return errno;
    watched_ = watched;
    paused_ = true;
    return resume();
}

int ReadinessRelay::pause() {
    if (paused_) return 0;
    if (::epoll_ctl(relay_, EPOLL_CTL_DEL, watched_, nullptr) != 0) return errno;
    paused_ = true;
    return 0;
}

int ReadinessRelay::resume() {
    if (!paused_) return 0;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watched_;
    if (::epoll_ctl(relay_, EPOLL_CTL_ADD, watched_, &ev) != 0) return errno;
    paused_ = false;
    return 0;
}

int createEvent() { return ::eventfd(0, EFD_CLOEXEC); }

void signalEvent(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
