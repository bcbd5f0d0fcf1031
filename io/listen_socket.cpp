#include "io/listen_socket.h"

#include <cerrno>

#include "common/errors.h"
#include "io/socket.h"
#include "platform/transfer_io.h"

namespace io {

namespace {

// Closes the socket of a listener under construction, then raises.
[[noreturn]] void failStep(int& socket, int err, std::string_view context) {
    platform::closeHandle(socket);
    socket = -1;
    error::throwWindowsError(err, context);
}

}  // namespace

ListenSocket::ListenSocket(uint16_t port, const uint32_t& address, int backlog) : port_(port) {
    winsock_init();
    // Close-on-exec from the start: a child started later never holds the
    // listening socket open.
    socket_ = platform::createStreamSocket();
    if (socket_ < 0) error::throwErrno("Could not create socket");
    int err = platform::setReuseAddress(socket_);
    if (err != 0) failStep(socket_, err, "Could not set socket to reuse");
    err = platform::bindIPv4(socket_, address, port);
    if (err != 0) failStep(socket_, err, "Failed to bind to socket");
    err = platform::listenOn(socket_, backlog);
    if (err != 0) failStep(socket_, err, "Failed to listen on socket");
    err = platform::setNonBlocking(socket_);
    if (err != 0) failStep(socket_, err, "Failed to set event on socket");
    // Without a reserve the listener still works; running out of
    // descriptors then pauses it instead.
    reserve_ = platform::openReserveDescriptor();
}

ListenSocket::~ListenSocket() {
    // The watch leaves the thread's wait before anything is closed.
    unregisterAll();
    unwatch();
    platform::closeHandle(socket_);
    if (reserve_ >= 0) platform::closeHandle(reserve_);
}

void ListenSocket::prepareWait() {
    if (paused_) {
        if (utimeBefore(utime_now(), resumeAt_)) return;
        paused_ = false;
        resumeAt_ = utime_never;
    }
    if (watching_ || waiting_) return;
    // A watch that cannot be set (no memory for it) is tried again after a
    // pause, as a failed accept is.
    if (platform::Completions::current().arm(socket_, platform::Direction::In, this) != 0) {
        pause();
        return;
    }
    watching_ = true;
}

bool ListenSocket::perform() {
    watching_ = false;
    waiting_ = true;
    return true;
}

void ListenSocket::unwatch() {
    // Also a registration that a finished watch left behind: the socket's
    // number may be reused once it is closed.
    platform::Completions::current().disarm(socket_, platform::Direction::In);
    watching_ = false;
}

bool ListenSocket::getDeadline(utime& out) const {
    if (!paused_) return false;
    out = resumeAt_;
    return true;
}

void ListenSocket::pause() {
    unwatch();
    paused_ = true;
    resumeAt_ = utime_add(utime_now(), utime(0, kPauseMicroseconds));
}

platform::Accepted ListenSocket::accept() {
    // Taken or not, whether another connection waits shows at the next wait.
    waiting_ = false;
    platform::Accepted a = platform::acceptIPv4(socket_);
    lastError_ = a.fd >= 0 ? 0 : a.error;
    if (a.fd >= 0) return a;
    int err = a.error;
    if (err == EMFILE) {
        // Give the reserve up to take the connection off the queue and close
        // it: otherwise it would wake every wait until a descriptor is free.
        if (reserve_ >= 0) {
            platform::closeHandle(reserve_);
            platform::Accepted dropped = platform::acceptIPv4(socket_);
            if (dropped.fd >= 0) platform::closeHandle(dropped.fd);
            reserve_ = platform::openReserveDescriptor();
        }
        if (reserve_ < 0) pause();
    } else if (err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        pause();
    }
    error::throwWindowsError(err, "Unable to accept");
}

// The accepting constructor of io::Socket, beside the listener whose
// connection it takes.
Socket::Socket(ListenSocket& listener) : Socket(listener.accept()) {}

Socket::Socket(const platform::Accepted& a) : input_(this), output_(this) {
    socket = a.fd;
    address = a.address;
    port = a.port;
    name = platform::dottedAddress(address);
}

}  // namespace io
