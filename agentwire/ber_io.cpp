/*
 * Runs the ber_io operations over a connected TCP socket that the stream owns and closes. Two
 * limits follow the stream: a fixed deadline passed to each send and receive, and a count of
 * received octets that starts again with each successful write. socket_create sets both, while
 * socket_adopt sets neither.
 */
#include "agentwire/ber_io.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <new>

#include "agentwire/sockets.h"

namespace agent {

namespace {

class socket_stream final : public ber_io {
  public:
    // A deadline of kNoDeadline and a bound of 0 leave the stream unlimited.
    socket_stream(int fd, int64_t deadline, std::size_t bound)
        : fd_(fd), deadline_(deadline), bound_(bound) {}
    ~socket_stream() override { close(); }

    error_text read(void* buffer, std::size_t count) override {
        if (dirty_) flush();
        // Every octet counts, fill and cipher blocks too: the decoder's own
        // bounds see only what it keeps.
        if (bound_ != 0 && count > bound_ - received_)
            return std::string("Message from server exceeds the limit of 16 MiB");
        char* p = static_cast<char*>(buffer);
        while (count > 0) {
            // A receive may return fewer octets than asked for, so the loop goes on until count is
            // reached. An end of the connection before that is an error, even between two
            // elements.
            std::size_t got = 0;
            if (error_text e = socket_recv(fd_, p, count, got, deadline_))
                return "Error receiving data: " + *e;
            if (got == 0) return std::string("Peer closed connection unexpectedly");
            p += got;
            count -= got;
            received_ += got;
        }
        dirty_ = false;
        return std::nullopt;
    }

    error_text write(const void* data, std::size_t count) override {
        if (error_text e = socket_send(fd_, data, count, deadline_))
            return "socket_send returned error in socket_write_buf: " + *e;
        dirty_ = true;
        // What comes next is the answer to this request.
        received_ = 0;
        return std::nullopt;
    }

    // Every write has gone out whole already.
    error_text flush() override {
        dirty_ = false;
        return std::nullopt;
    }

    bool wait_readable(int seconds) override { return socket_wait_readable(fd_, seconds); }

    // May be called repeatedly: fd_ becomes -1 after the first time, so the destructor does not
    // close a descriptor number that has since been reused.
    void close() override {
        if (fd_ < 0) return;
        if (dirty_) flush();
        socket_close(fd_);
        fd_ = -1;
    }

    int fd() const { return fd_; }

  private:
    int fd_;
    // A point in time on socket_clock(), in milliseconds. It is not renewed by traffic, so a peer
    // that sends slowly cannot stretch the conversation.
    int64_t deadline_;
    std::size_t bound_;
    // Never exceeds a nonzero bound_, because read refuses a count above the remainder first; the
    // subtraction there cannot wrap. With 16 octets left, a read of 16 passes and one of 17 fails.
    std::size_t received_ = 0;
    bool dirty_ = false;
};

}  // namespace

error_text socket_create(ber_io_ptr& out, uint32_t address, uint16_t port, uint32_t flags) {
    // A stream that out still holds is destroyed, and so closed, before the new connect.
    out.reset();
    int fd = -1;
    if (error_text e = socket_connect(address, port, fd, flags)) return e;
    const int64_t deadline = (flags & kSocketNoDeadline) != 0
                                 ? kNoDeadline
                                 : socket_clock() + int64_t{kConversationSeconds} * 1000;
    socket_stream* stream = new (std::nothrow) socket_stream(fd, deadline, kMaxServerMessage);
    if (stream == nullptr) {
        // No stream owns the socket yet, so it has to be closed here.
        socket_close(fd);
        return std::string("Error allocating memory");
    }
    out.reset(stream);
    return std::nullopt;
}

ber_io_ptr socket_adopt(int fd) { return std::make_unique<socket_stream>(fd, kNoDeadline, 0); }

bool socket_local_address(ber_io& stream, uint32_t& address) {
    auto* socket = dynamic_cast<socket_stream*>(&stream);
    // Other kinds of record fail the cast, and a closed stream has the descriptor -1.
    if (socket == nullptr || socket->fd() < 0) return false;
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        addr.sin_family != AF_INET)
        return false;
    address = addr.sin_addr.s_addr;
    return true;
}

}  // namespace agent
