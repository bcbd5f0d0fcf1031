// A preloaded library that makes a program a slow peer: before each write
// to an internet socket it waits KELVUN_SLOW_WRITES_MS milliseconds (30
// when unset), so that a real client's negotiation takes as long as one on
// a busy machine. Other descriptors are written at once.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

bool isInternetSocket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return false;
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

void waitBeforeWriting(int fd) {
    if (!isInternetSocket(fd)) return;
    const int saved = errno;
    const char* text = std::getenv("KELVUN_SLOW_WRITES_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 30;
    timespec left{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    errno = saved;
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    waitBeforeWriting(fd);
    return real(fd, data, size);
}

ssize_t writev(int fd, const iovec* parts, int count) {
    static const auto real = next<ssize_t (*)(int, const iovec*, int)>("writev");
    waitBeforeWriting(fd);
    return real(fd, parts, count);
}

ssize_t send(int fd, const void* data, size_t size, int flags) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t, int)>("send");
    waitBeforeWriting(fd);
    return real(fd, data, size, flags);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    static const auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
    waitBeforeWriting(fd);
    return real(fd, message, flags);
}

}  // extern "C"
