#include "server/socketio/connection.h"

#include "common/errors.h"
#include "common/logging.h"
#include "platform/socket_owner.h"
#include "platform/web_host.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/front_end.h"

ByteIOStream::~ByteIOStream() = default;

// ---- SocketConnection ----

SocketConnection::SocketConnection(io::ListenSocket& listener)
    : socket_(std::make_unique<io::Socket>(listener)) {
    // Each answer goes out as it is written: a client that pipelines its
    // requests would otherwise see the second answer held back until it
    // acknowledges the first, a delayed ACK later. A refusal costs only speed.
    // Acknowledgements keep the system's rule, quick until the connection
    // has answered: a client that holds the rest of its first request until
    // the start is acknowledged (Nagle's rule) would otherwise wait a
    // delayed ACK for its first answer.
    (void)platform::setNoDelay(socket_->socket);
    // While the peer has just connected its socket is surely still held;
    // the owner found now is kept for the connection's life, so that
    // sharing the places among the newcomers never asks again.
    localOwner_ = platform::localPeerOwner(socket_->socket);
}

SocketConnection::SocketConnection(std::unique_ptr<io::Socket> socket)
    : socket_(std::move(socket)) {}

SocketConnection::~SocketConnection() = default;

std::string SocketConnection::describe() const {
    return "[" + platform::dottedAddress(socket_->address) + "]";
}

bool SocketConnection::peerHasEnded() const { return platform::peerHasEnded(socket_->socket); }

bool SocketConnection::inputArrived() const { return platform::inputArrived(socket_->socket); }

// ---- DelayedSocketConnection ----

DelayedSocketConnection::DelayedSocketConnection(uint32_t address, uint16_t port)
    : connector_(std::make_unique<io::SocketConnector>(address, port)) {
    if (int err = relay_.open(connector_->handle()); err != 0)
        error::throwWindowsError(err, "Unable to watch " + connector_->name());
    if (socketio::debugEnabled())
        socketio::logDebug("Connecting to " + platform::dottedAddress(address) + ":" +
                           std::to_string(port));
}

DelayedSocketConnection::~DelayedSocketConnection() = default;

std::string DelayedSocketConnection::describe() const {
    if (socket_ != nullptr) return "[" + platform::dottedAddress(socket_->address) + "]";
    return "[" + connector_->name() + "]";
}

io::Socket* DelayedSocketConnection::completeConnect() {
    if (socket_ != nullptr) return socket_.get();
    if (!error_.empty()) return nullptr;
    try {
        auto socket = std::make_unique<io::Socket>(*connector_);
        // The relay stays the streams' handle in every wait set that holds
        // them: it must never be readable again.
        relay_.pause();
        socket_ = std::move(socket);
        connector_.reset();
        return socket_.get();
    } catch (const error::Exception& e) {
        error_ = e.text();
        return nullptr;
    }
}

void DelayedSocketConnection::checkFailed() const {
    if (!error_.empty()) throw error::EFatal(error_);
}

// ---- the facades ----

io::Selectable* DelayedSocketConnection::socketStream(Direction d) const {
    if (socket_ == nullptr) return nullptr;
    if (d == Direction::in) return &socket_->input();
    return &socket_->output();
}

bool DelayedSocketConnection::facadeReady(Direction d) {
    if (!error_.empty()) return true;
    io::Selectable* s = socketStream(d);
    return s != nullptr && s->isReady();
}

bool DelayedSocketConnection::facadeIgnoreSignal(Direction d) {
    if (io::Selectable* s = socketStream(d); s != nullptr) return s->ignoreSignal();
    return completeConnect() != nullptr;
}

void DelayedSocketConnection::facadePrepareWait(Direction d) {
    if (io::Selectable* s = socketStream(d); s != nullptr) s->prepareWait();
}

bool DelayedSocketConnection::facadeDeadline(Direction d, utime& out) const {
    io::Selectable* s = socketStream(d);
    return s != nullptr && s->getDeadline(out);
}

DelayedSocketConnection::DSCIStream::~DSCIStream() { unregisterAll(); }

std::string DelayedSocketConnection::DSCIStream::name() const {
    return owner_->describe() + "::IStream";
}

platform::Handle DelayedSocketConnection::DSCIStream::handle() const { return owner_->relay_.fd(); }

bool DelayedSocketConnection::DSCIStream::isReady() { return owner_->facadeReady(Direction::in); }

bool DelayedSocketConnection::DSCIStream::ignoreSignal() {
    return owner_->facadeIgnoreSignal(Direction::in);
}

void DelayedSocketConnection::DSCIStream::prepareWait() {
    owner_->facadePrepareWait(Direction::in);
}

bool DelayedSocketConnection::DSCIStream::getDeadline(utime& out) const {
    return owner_->facadeDeadline(Direction::in, out);
}

std::size_t DelayedSocketConnection::DSCIStream::readBegin(const char*& data) {
    owner_->checkFailed();
    if (owner_->socket_ == nullptr) return 0;
    return owner_->socket_->input().readBegin(data);
}

void DelayedSocketConnection::DSCIStream::readCommit(std::size_t n) {
    if (owner_->socket_ == nullptr) {
        if (n != 0) error::assertFail("Read commit before the connect completed");
        return;
    }
    owner_->socket_->input().readCommit(n);
}

void DelayedSocketConnection::DSCIStream::close() {
    owner_->checkFailed();
    if (owner_->socket_ != nullptr) owner_->socket_->input().close();
}

DelayedSocketConnection::DSCOStream::~DSCOStream() { unregisterAll(); }

std::string DelayedSocketConnection::DSCOStream::name() const {
    return owner_->describe() + "::OStream";
}

platform::Handle DelayedSocketConnection::DSCOStream::handle() const { return owner_->relay_.fd(); }

bool DelayedSocketConnection::DSCOStream::isReady() { return owner_->facadeReady(Direction::out); }

bool DelayedSocketConnection::DSCOStream::ignoreSignal() {
    return owner_->facadeIgnoreSignal(Direction::out);
}

void DelayedSocketConnection::DSCOStream::prepareWait() {
    owner_->facadePrepareWait(Direction::out);
}

bool DelayedSocketConnection::DSCOStream::getDeadline(utime& out) const {
    return owner_->facadeDeadline(Direction::out, out);
}

std::size_t DelayedSocketConnection::DSCOStream::writeBegin(char*& data) {
    owner_->checkFailed();
    if (owner_->socket_ == nullptr) return 0;
    return owner_->socket_->output().writeBegin(data);
}

void DelayedSocketConnection::DSCOStream::writeCommit(std::size_t n) {
    if (owner_->socket_ == nullptr) {
        if (n != 0) error::assertFail("Write commit before the connect completed");
        return;
    }
    owner_->socket_->output().writeCommit(n);
}

void DelayedSocketConnection::DSCOStream::close() {
    owner_->checkFailed();
    if (owner_->socket_ != nullptr) owner_->socket_->output().close();
}

// ---- outgoing grid links ----

void initiateGridLink(uint32_t address, uint16_t port, const tql::id_t& linkConfig) {
    log_message("Initiating link to " + platform::dottedAddress(address) + ":" +
                std::to_string(port));
    auto link = std::make_unique<link_state>();
    link->state = 1;
    link->link = linkConfig;
    // Owned by the registry from here on: whoever finds it done deletes it.
    new BerProtocolState(std::make_unique<DelayedSocketConnection>(address, port), std::move(link));
}
