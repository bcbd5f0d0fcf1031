#include "io/socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/ipv4.h"
#include "io/exceptions.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "platform/transfer_io.h"

namespace io {

using platform::Completions;
using platform::Direction;

namespace {

bool g_winsock_started = false;
std::atomic<int> g_live_records{0};

}  // namespace

void winsock_init() {
    if (g_winsock_started) return;
    g_winsock_started = true;
}

uint32_t resolve(const std::string& host) {
    winsock_init();
    uint32_t address = 0;
    std::string reason;
    if (!lookupIPv4(host, address, reason)) {
        throw EResolv("Error resolving " + host + ": " + reason);
    }
    return address;
}

// ---- SocketConnector ----

// Shared by the connector and its thread; whoever drops the last reference
// closes what is still open and frees it.
struct SocketConnector::Record {
    std::atomic<int> references{2};
    std::atomic<int> error{EINPROGRESS};
    uint32_t address = 0;
    int port = 0;
    std::atomic<int> socket{-1};
    int event = -1;  // the connector's handle, readable once error is final
};

SocketConnector::SocketConnector(uint32_t address, int port)
    : address_(address), port_(port), record_(nullptr) {
    winsock_init();
    int s = platform::createStreamSocket();
    if (s < 0) {
        throw EConnection("Inavlid socket returned from socket(): " +
                          error::systemErrorText(errno));
    }
    int event = platform::createEvent();
    if (event < 0) {
        int err = errno;
        platform::closeHandle(s);
        error::throwWindowsError(err, "Unable to create the event of " + name());
    }
    record_ = new Record;
    g_live_records.fetch_add(1);
    record_->address = address;
    record_->port = port;
    record_->socket.store(s);
    record_->event = event;
    Record* r = record_;
    int err = platform::startDetachedThread([r] { connectThread(r); });
    if (err != 0) {
        // No thread: the connector is ready at once and takeSocket raises.
        r->error.store(err);
        platform::signalEvent(r->event);
        release(r);
    }
}

SocketConnector::~SocketConnector() {
    // The event leaves every wait set before it may be closed.
    unregisterAll();
    release(record_);
}

void SocketConnector::release(Record* r) {
    if (r->references.fetch_sub(1) != 1) return;
    platform::closeHandle(r->socket.exchange(-1));
    platform::closeHandle(r->event);
    delete r;
    g_live_records.fetch_sub(1);
}

void SocketConnector::connectThread(Record* r) {
    int err = platform::connectIPv4(r->socket.load(), r->address, r->port);
    r->error.store(err);
    platform::signalEvent(r->event);
    release(r);
}

int SocketConnector::liveRecords() { return g_live_records.load(); }

std::string SocketConnector::name() const {
    return "SocketConnector(" + platform::dottedAddress(address_) + ":" + std::to_string(port_) +
           ")";
}

platform::Handle SocketConnector::handle() const { return record_->event; }

int SocketConnector::takeSocket() {
    int err = record_->error.load();
    if (err != 0) {
        throw EConnection("Error connecting to " + platform::dottedAddress(address_) + ":" +
                          std::to_string(port_) + ": " + error::systemErrorText(err));
    }
    return record_->socket.exchange(-1);
}

// ---- Socket ----

Passable::~Passable() = default;

Socket::Socket(SocketConnector& connector) : input_(this), output_(this) {
    socket = connector.takeSocket();
    platform::setNonBlocking(socket);
    address = connector.address();
    port = static_cast<uint16_t>(connector.port());
    name = platform::dottedAddress(address) + ":" + std::to_string(port);
}

Socket::~Socket() {
    if (socket < 0) error::assertFail("Socket handle invalid in socket destructor");
    // The socket is this process's alone (close-on-exec from birth, never
    // duplicated): its close takes it out of the thread's epoll set and
    // ends the connection, so neither a removal from the set nor a
    // shutdown is asked of the system before it.
    input_.leaveFlight();
    output_.leaveFlight();
    Completions::current().forgetClosing(socket);
    output_.deliverRest();
    input_.discardArrived();
    platform::closeHandle(socket);
    socket = -1;
}

void Socket::prepareSubProcess() { throw error::EFatal("Not implemented"); }

// ---- Socket_IStream ----

Socket_IStream::~Socket_IStream() { cancel(); }

void Socket_IStream::cancel() {
    if (socket_->socket >= 0) Completions::current().disarm(socket_->socket, Direction::In);
    pending_ = false;
}

void Socket_IStream::leaveFlight() { pending_ = false; }

void Socket_IStream::discardArrived() {
    // Nothing follows the peer's end: the check-in that was read to its
    // end costs no further read.
    if (eof_) return;
    // A peer that keeps sending cannot hold the close up: a few reads at
    // most.
    char sink[kBufferSize];
    for (int i = 0; i < 16; ++i) {
        const platform::IoResult r = platform::recvSome(socket_->socket, sink, sizeof sink);
        if (r.error != 0 || r.count == 0) return;
    }
}

void Socket_IStream::prepareWait() {
    if (pending_ || begin_ != end_ || eof_ || last_error_ != 0) return;
    int err = Completions::current().arm(socket_->socket, Direction::In, this);
    if (err != 0) {
        last_error_ = err;
        return;
    }
    pending_ = true;
}

bool Socket_IStream::perform() {
    platform::IoResult r = platform::recvSome(socket_->socket, buffer_ + end_, kBufferSize - end_);
    if (r.error == EAGAIN) return false;
    pending_ = false;
    last_error_ = r.error;
    if (r.error == EINVAL) error::assertFail("Invalid socket in Socket_IStream callback");
    if (r.error == 0) {
        if (r.count == 0) {
            eof_ = true;  // the peer closed its side
        } else {
            end_ += r.count;
            if (end_ > kBufferSize) error::assertFail("Overcommit in Socket_IStream::callback");
        }
    }
    return true;
}

void Socket_IStream::reportFailure() {
    if (eof_) throw EEndOfStream(this, "");
    if (last_error_ != 0) error::throwWindowsError(last_error_, "Socket_IStream");
}

std::size_t Socket_IStream::readBegin(const char*& data) {
    if (begin_ == end_) reportFailure();
    data = buffer_ + begin_;
    return end_ - begin_;
}

void Socket_IStream::readCommit(std::size_t n) {
    if (begin_ + n > end_) error::assertFail("Overcommit in Socket_IStream");
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
}

void Socket_IStream::close() {
    if (begin_ == end_) reportFailure();
    int err = platform::shutdownSocket(socket_->socket, SHUT_RD);
    if (err != 0) last_error_ = err;
}

// ---- Socket_OStream ----

Socket_OStream::~Socket_OStream() { cancel(); }

void Socket_OStream::cancel() {
    if (socket_->socket >= 0) Completions::current().disarm(socket_->socket, Direction::Out);
    pending_ = false;
}

void Socket_OStream::leaveFlight() { pending_ = false; }

void Socket_OStream::deliverRest() {
    while (last_error_ == 0 && begin_ != end_) {
        const platform::IoResult r =
            platform::sendSome(socket_->socket, buffer_ + begin_, end_ - begin_);
        if (r.error != 0 || r.count == 0) return;
        begin_ += r.count;
    }
}

void Socket_OStream::prepareWait() {
    if (pending_ || begin_ == end_ || last_error_ != 0) return;
    int err = Completions::current().arm(socket_->socket, Direction::Out, this);
    if (err != 0) {
        last_error_ = err;
        return;
    }
    pending_ = true;
}

bool Socket_OStream::perform() {
    platform::IoResult r = platform::sendSome(socket_->socket, buffer_ + begin_, end_ - begin_);
    if (r.error == EAGAIN) return false;
    pending_ = false;
    last_error_ = r.error;
    if (r.error == EINVAL) error::assertFail("Invalid socket in Socket_OStream callback");
    if (r.error == 0) {
        begin_ += r.count;
        if (begin_ > end_) error::assertFail("Too large transmission in Socket_OStream");
        if (begin_ == end_) begin_ = end_ = 0;
    }
    return true;
}

void Socket_OStream::checkError() {
    if (last_error_ != 0) error::throwWindowsError(last_error_, "Socket_Ostream(" + name() + ")");
}

std::size_t Socket_OStream::writeBegin(char*& data) {
    checkError();
    if (begin_ > 0) {
        // Sends run only inside a wait, so the unsent bytes can move to the
        // front here: a ready stream always lends one contiguous area.
        std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    data = buffer_ + end_;
    return kBufferSize - end_;
}

void Socket_OStream::writeCommit(std::size_t n) {
    if (end_ + n > kBufferSize) error::assertFail("Overcommit in Socket_OStream");
    end_ += n;
}

void Socket_OStream::close() {
    checkError();
    int err = platform::shutdownSocket(socket_->socket, SHUT_WR);
    if (err != 0) last_error_ = err;
}

}  // namespace io
