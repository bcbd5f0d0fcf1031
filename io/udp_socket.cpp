#include "io/udp_socket.h"

#include <netinet/in.h>

#include <cerrno>

#include "common/errors.h"
#include "io/socket.h"
#include "platform/datagram.h"
#include "platform/socket.h"
#include "platform/transfer_io.h"

namespace io {

using platform::Completions;
using platform::Direction;

// ---- UDPSocket ----

UDPSocket::UDPSocket(std::size_t bufferSize)
    : receiver(this, bufferSize), sender(this, bufferSize) {
    winsock_init();
    // Close-on-exec from the start: a child process never holds the socket.
    handle_ = platform::createDatagramSocket();
    if (handle_ < 0) error::throwErrno("Could not create UDP socket");
}

UDPSocket::~UDPSocket() { close(); }

void UDPSocket::close() {
    if (handle_ < 0) return;
    // Nothing may stay in flight on a descriptor number that is given up.
    receiver.cancel();
    sender.cancel();
    platform::closeHandle(handle_);
    handle_ = -1;
}

void UDPSocket::bind(uint32_t address, uint16_t port, const std::string& failure) {
    int err = platform::bindIPv4(handle_, address, port);
    if (err != 0) error::throwWindowsError(err, failure);
}

UDPClientSocket::UDPClientSocket(std::size_t bufferSize) : UDPSocket(bufferSize) {
    bind(htonl(INADDR_ANY), 0, "Failed to bind listener UDP socket");
}

UDPServerSocket::UDPServerSocket(uint16_t port) : UDPSocket(kBufferSize) {
    bind(htonl(INADDR_ANY), port, "Failed to bind socket to port");
}

// ---- UDPReceiver ----

UDPSocket::UDPReceiver::UDPReceiver(UDPSocket* socket, std::size_t size)
    : socket_(socket), buffer_(new char[size]), size_(size) {}

UDPSocket::UDPReceiver::~UDPReceiver() { cancel(); }

void UDPSocket::UDPReceiver::cancel() {
    if (socket_->handle_ >= 0) Completions::current().disarm(socket_->handle_, Direction::In);
    pending_ = false;
}

void UDPSocket::UDPReceiver::prepareWait() {
    if (pending_ || begin_ != end_) return;
    // A receive that cannot be started (a closed socket) is tried again at
    // the next wait.
    if (Completions::current().arm(socket_->handle_, Direction::In, this) != 0) return;
    pending_ = true;
}

bool UDPSocket::UDPReceiver::perform() {
    if (!pending_) error::assertFail("Unsolicited callback in UDPReceiver");
    platform::DatagramResult r;
    do {
        r = platform::receiveDatagram(socket_->handle_, buffer_.get(), size_);
        if (r.error == EAGAIN) return false;
        // ECONNREFUSED reports an earlier send to a closed port, not this
        // receive: the call is made again.
    } while (r.error == ECONNREFUSED);
    pending_ = false;
    // A failed receive and a datagram that did not fit are lost; an empty
    // one leaves nothing to read. The receiver stays empty either way.
    if (r.error != 0 || r.truncated) return true;
    begin_ = 0;
    end_ = r.count;
    source_.address = r.address;
    source_.port = r.port;
    return true;
}

std::size_t UDPSocket::UDPReceiver::readBegin(const char*& data) {
    data = buffer_.get() + begin_;
    return end_ - begin_;
}

void UDPSocket::UDPReceiver::readCommit(std::size_t n) {
    if (n > end_ - begin_) error::assertFail("Overcommit in UDPReceiver");
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void UDPSocket::UDPReceiver::close() { socket_->close(); }

// ---- UDPSender ----

UDPSocket::UDPSender::UDPSender(UDPSocket* socket, std::size_t size)
    : socket_(socket), buffer_(new char[size]), size_(size) {}

UDPSocket::UDPSender::~UDPSender() { cancel(); }

void UDPSocket::UDPSender::cancel() {
    if (socket_->handle_ >= 0) Completions::current().disarm(socket_->handle_, Direction::Out);
    pending_ = false;
}

void UDPSocket::UDPSender::prepareWait() {
    if (pending_ || end_ == 0) return;
    // A datagram socket takes a datagram at once or not at all, so the send
    // is tried now; only a socket without room leaves it in flight.
    if (attempt()) return;
    if (Completions::current().arm(socket_->handle_, Direction::Out, this) != 0) {
        end_ = 0;
        return;
    }
    pending_ = true;
}

bool UDPSocket::UDPSender::attempt() {
    int err;
    do {
        err = platform::sendDatagram(socket_->handle_, buffer_.get(), end_, peer_.address,
                                     peer_.port);
        // ECONNREFUSED reports an earlier datagram, not this one.
    } while (err == ECONNREFUSED);
    if (err == EAGAIN) return false;
    // Sent, or failed for good: either way the datagram has left the
    // buffer and the sender is ready for the next one.
    end_ = 0;
    return true;
}

bool UDPSocket::UDPSender::perform() {
    if (!pending_) error::assertFail("Unsolicited callback in UDPSender");
    if (!attempt()) return false;
    pending_ = false;
    return true;
}

std::size_t UDPSocket::UDPSender::writeBegin(char*& data) {
    data = buffer_.get() + end_;
    return size_ - end_;
}

void UDPSocket::UDPSender::writeCommit(std::size_t n) {
    if (n > size_ - end_) error::assertFail("Overcommit in UDPSender");
    end_ += n;
}

void UDPSocket::UDPSender::close() { socket_->close(); }

}  // namespace io
