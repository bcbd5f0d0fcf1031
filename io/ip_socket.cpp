#include "io/ip_socket.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "io/socket.h"
#include "platform/datagram.h"
#include "platform/socket.h"
#include "platform/transfer_io.h"

namespace io {

using platform::Completions;
using platform::Direction;

namespace {

int protocolNumber(const std::string& name) {
    protoent entry{};
    protoent* found = nullptr;
    char scratch[1024];
    if (::getprotobyname_r(name.c_str(), &entry, scratch, sizeof scratch, &found) == 0 && found)
        return found->p_proto;
    // A container without /etc/protocols still knows ICMP.
    if (name == "icmp") return IPPROTO_ICMP;
    error::throwWindowsError(ENOENT, "Could not resolve protocol \"" + name + "\"");
}

}  // namespace

// ---- IPSocket ----

IPSocket::IPSocket(const std::string& protocol, std::size_t bufferSize, uint16_t ident)
    : ident_(ident), receiver(this, bufferSize), sender(this, bufferSize) {
    winsock_init();
    protocol_ = protocolNumber(protocol);
    platform::IPProtocolSocket s = platform::createIPProtocolSocket(protocol_);
    if (s.fd < 0) error::throwWindowsError(s.error, "Could not create raw IP socket");
    handle_ = s.fd;
    ping_ = s.ping;
    if (ping_) {
        platform::PingBinding b = platform::bindPingSocket(handle_, ident);
        if (b.error == 0) {
            ident_ = b.ident;
            return;
        }
        close();
        error::throwWindowsError(b.error, "Failed to bind raw IP socket");
    }
    int err = platform::bindIPv4(handle_, htonl(INADDR_ANY), 0);
    if (err != 0) {
        close();
        error::throwWindowsError(err, "Failed to bind raw IP socket");
    }
}

IPSocket::~IPSocket() { close(); }

void IPSocket::close() {
    if (handle_ < 0) return;
    receiver.cancel();
    sender.cancel();
    platform::closeHandle(handle_);
    handle_ = -1;
}

// ---- IPReceiver ----

IPSocket::IPReceiver::IPReceiver(IPSocket* socket, std::size_t size)
    : socket_(socket), buffer_(new char[size]), size_(size) {}

IPSocket::IPReceiver::~IPReceiver() { cancel(); }

void IPSocket::IPReceiver::cancel() {
    if (socket_->handle_ >= 0) Completions::current().disarm(socket_->handle_, Direction::In);
    pending_ = false;
}

void IPSocket::IPReceiver::prepareWait() {
    if (pending_ || begin_ != end_) return;
    if (Completions::current().arm(socket_->handle_, Direction::In, this) != 0) return;
    pending_ = true;
}

bool IPSocket::IPReceiver::perform() {
    if (!pending_) error::assertFail("Unsolicited callback in IPReceiver");
    const std::size_t head = socket_->ping_ ? kPingHeader : 0;
    if (size_ <= head) error::assertFail("IPReceiver buffer holds no datagram");
    platform::DatagramResult r;
    do {
        r = platform::receiveDatagram(socket_->handle_, buffer_.get() + head, size_ - head);
        if (r.error == EAGAIN) return false;
    } while (r.error == ECONNREFUSED);
    pending_ = false;
    // A failed receive and a datagram that did not fit are lost; the
    // receiver stays empty and the next receive starts at the next wait.
    if (r.error != 0 || r.truncated) return true;
    if (head != 0) {
        unsigned char* ip = reinterpret_cast<unsigned char*>(buffer_.get());
        std::memset(ip, 0, head);
        const std::size_t total = head + r.count;
        ip[0] = 0x45;
        ip[2] = static_cast<unsigned char>(total >> 8);
        ip[3] = static_cast<unsigned char>(total);
        ip[8] = 64;
        ip[9] = static_cast<unsigned char>(socket_->protocol_);
        std::memcpy(ip + 12, &r.address, 4);
    }
    begin_ = 0;
    end_ = head + r.count;
    source_ = r.address;
    return true;
}

std::size_t IPSocket::IPReceiver::readBegin(const char*& data) {
    data = buffer_.get() + begin_;
    return end_ - begin_;
}

void IPSocket::IPReceiver::readCommit(std::size_t n) {
    if (n > end_ - begin_) error::assertFail("Overcommit in IPReceiver");
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void IPSocket::IPReceiver::close() { socket_->close(); }

// ---- IPSender ----

IPSocket::IPSender::IPSender(IPSocket* socket, std::size_t size)
    : socket_(socket), buffer_(new char[size]), size_(size) {}

IPSocket::IPSender::~IPSender() { cancel(); }

void IPSocket::IPSender::cancel() {
    if (socket_->handle_ >= 0) Completions::current().disarm(socket_->handle_, Direction::Out);
    pending_ = false;
}

void IPSocket::IPSender::prepareWait() {
    if (pending_ || end_ == 0) return;
    if (attempt()) return;
    if (Completions::current().arm(socket_->handle_, Direction::Out, this) != 0) {
        end_ = 0;
        return;
    }
    pending_ = true;
}

bool IPSocket::IPSender::attempt() {
    int err;
    do {
        err = platform::sendDatagram(socket_->handle_, buffer_.get(), end_, peer_, 0);
    } while (err == ECONNREFUSED);
    if (err == EAGAIN) return false;
    // Sent, or failed for good: the sender is ready for the next datagram.
    end_ = 0;
    return true;
}

bool IPSocket::IPSender::perform() {
    if (!pending_) error::assertFail("Unsolicited callback in IPSender");
    if (!attempt()) return false;
    pending_ = false;
    return true;
}

std::size_t IPSocket::IPSender::writeBegin(char*& data) {
    data = buffer_.get() + end_;
    return size_ - end_;
}

void IPSocket::IPSender::writeCommit(std::size_t n) {
    if (n > size_ - end_) error::assertFail("Overcommit in IPSender");
    end_ += n;
}

void IPSocket::IPSender::close() { socket_->close(); }

}  // namespace io
