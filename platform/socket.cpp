#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "platform/scope_guard.h"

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

int setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

bool resolveIPv4(const std::string& host, uint32_t& address, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    int lookup_errno = errno;
    ScopeGuard<addrinfo*> guard(
        [](addrinfo* l) {
            if (l != nullptr) ::freeaddrinfo(l);
        },
        rc == 0 ? list : nullptr);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? error::systemErrorText(lookup_errno)
                                 : std::string(::gai_strerror(rc));
        return false;
    }
    if (list == nullptr || list->ai_addr == nullptr) {
        error = "No address found";
        return false;
    }
    address = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr.s_addr;
    return true;
}

std::string dottedAddress(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int createEvent() { return ::eventfd(0, EFD_CLOEXEC); }

void signalEvent(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace platform
