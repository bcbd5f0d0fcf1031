#include "io/ssl_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/errors.h"
#include "io/exceptions.h"
#include "platform/socket.h"
#include "platform/transfer_io.h"

namespace io {

using platform::Completions;
using platform::Direction;
namespace ssl = platform::ssl;

namespace {

const ssl::SslFunctions& fn() { return ssl::functions(); }

constexpr const char* kInputPrefix = "SSL Connect/Accept failed:";
constexpr const char* kOutputPrefix = "Connect/Accept failed:";
constexpr const char* kClosedInHandshake =
    "SSL connect failed:Other end closed connection (EOS)";

ssl::BIO* newMemoryBio(const char* failure) {
    ssl::loadSslLibrary();
    ssl::BIO* bio = fn().BIO_new(fn().BIO_s_mem());
    if (bio == nullptr) {
        throw error::ESystemError(failure + ssl::errorText(ssl::takeErrorCode()));
    }
    return bio;
}

bool isDottedIPv4(const std::string& name) {
    in_addr a{};
    return ::inet_pton(AF_INET, name.c_str(), &a) == 1;
}

std::string overcommit(const char* what, std::size_t n, std::size_t excess) {
    return std::string("Overcommit in ") + what + " " + std::to_string(n) + " is " +
           std::to_string(excess) + " bytes past end of buffer";
}

}  // namespace

// ---- SSLSocket ----

SSLSocket::SSLSocket(SocketConnector& connector, const std::string& serverName)
    : istream_(this), ostream_(this) {
    ssl::loadSslLibrary();
    socket_ = connector.takeSocket();
    address = connector.address();
    port = static_cast<uint16_t>(connector.port());
    name_ = platform::dottedAddress(address) + ":" + std::to_string(port);
    platform::setNonBlocking(socket_);
    context_ = fn().SSL_CTX_new(fn().SSLv23_client_method());
    if (context_ == nullptr) {
        const std::string text = "Unable to connect: SSL_CTX_new(): " + errorOr("");
        platform::closeHandle(socket_);
        throw error::ESystemError(text);
    }
    connection_ = fn().SSL_new(context_);
    if (connection_ == nullptr) {
        const std::string text = "Unable to connect: SSL_new(): " + errorOr("");
        fn().SSL_CTX_free(context_);
        platform::closeHandle(socket_);
        throw error::ESystemError(text);
    }
    fn().SSL_set_bio(connection_, istream_.bio_, ostream_.bio_);
    // The connection owns and frees both BIOs from here on.
    istream_.bioOwned_ = false;
    ostream_.bioOwned_ = false;
    fn().SSL_ctrl(connection_, ssl::kCtrlMode, ssl::kModeAutoRetry, nullptr);
    if (!serverName.empty() && !isDottedIPv4(serverName)) {
        fn().SSL_ctrl(connection_, ssl::kCtrlSetTlsextHostname, ssl::kTlsextNametypeHostName,
                      const_cast<char*>(serverName.c_str()));
        (void)ssl::takeErrorCode();
    }
}

SSLSocket::~SSLSocket() {
    // The close alert this queues is not sent: the connection ends here.
    fn().SSL_shutdown(connection_);
    (void)ssl::takeErrorCode();
    fn().SSL_free(connection_);
    fn().SSL_CTX_free(context_);
    if (socket_ < 0) error::assertFail("Socket handle invalid in socket destructor");
    // Nothing is in flight once both directions are disarmed, so no
    // completion can reach the freed TLS objects.
    istream_.cancel();
    ostream_.cancel();
    ostream_.deliverRest();
    platform::shutdownSocket(socket_, SHUT_RDWR);
    platform::closeHandle(socket_);
    socket_ = -1;
}

void SSLSocket::prepareSubProcess() { error::assertFail("SSLSocket cannot prepareSubProcess"); }

std::string SSLSocket::errorOr(const char* fallback) {
    const unsigned long code = ssl::takeErrorCode();
    return code != 0 ? ssl::errorText(code) : fallback;
}

SSLSocket::Step SSLSocket::handshakeStep(const char* prefix) {
    errno = 0;
    const int r = handshakeConnect_ ? fn().SSL_connect(connection_) : fn().SSL_accept(connection_);
    const int systemError = errno;
    const int e = fn().SSL_get_error(connection_, r);
    if (r > 0) {
        if (r != 1) error::assertFail("Unknown return code from SSL connect/accept");
        handshakeConnect_ = false;
        handshakeAccept_ = false;
        return kDone;
    }
    if (e == ssl::kErrorWantRead) return kWantRead;
    if (e == ssl::kErrorWantWrite) return kWantWrite;
    const unsigned long code = ssl::takeErrorCode();
    std::string text;
    if (code != 0) {
        text = ssl::errorText(code);
    } else if (e != ssl::kErrorSyscall) {
        text = "Non-syscall SSL error";
    } else if (r != 0) {
        text = error::systemErrorText(systemError);
    } else {
        text = "Other end closed connection (EOS)";
    }
    lastError_ = prefix + text;
    return kFailed;
}

// ---- SSL_Socket_IStream ----

SSLSocket::SSL_Socket_IStream::SSL_Socket_IStream(SSLSocket* socket)
    : socket_(socket), bio_(newMemoryBio("No BIO for IStream: ")) {}

SSLSocket::SSL_Socket_IStream::~SSL_Socket_IStream() {
    cancel();
    if (bioOwned_) fn().BIO_free(bio_);
}

std::string SSLSocket::SSL_Socket_IStream::name() const {
    return "SSL_Socket_IStream(" + socket_->name_ + ")";
}

bool SSLSocket::SSL_Socket_IStream::isReady() {
    return ioError_ != 0 || socket_->failed() || atEnd_ ||
           (writePos_ > readPos_ && !socket_->handshakePending() && !socket_->closed_);
}

void SSLSocket::SSL_Socket_IStream::cancel() {
    if (socket_->socket_ >= 0) Completions::current().disarm(socket_->socket_, Direction::In);
    readPending_ = false;
}

void SSLSocket::SSL_Socket_IStream::prepareWait() {
    SSL_Socket_OStream& out = socket_->ostream_;
    drainBuffered();
    if (writePos_ > readPos_ && !out.sslWantsRead_) return;
    if (sslWantsWrite_) {
        sslWantsWrite_ = false;
        out.issueOverlapped();
        return;
    }
    // What the last read made OpenSSL send (a handshake message, an
    // answer to the peer) goes out even while only this stream is waited
    // for; a completion cannot start a transfer itself.
    if (!out.writePending_ && fn().BIO_ctrl_pending(out.bio_) > 0) out.issueOverlapped();
    postRead();
}

void SSLSocket::SSL_Socket_IStream::postRead() {
    // After the end or a failure nothing more can come: a read posted then
    // would complete at once, again and again.
    if (readPending_ || atEnd_ || ioError_ != 0 || socket_->failed()) return;
    const int err = Completions::current().arm(socket_->socket_, Direction::In, this);
    if (err != 0) {
        ioError_ = err;
        return;
    }
    readPending_ = true;
}

bool SSLSocket::SSL_Socket_IStream::readPlaintext() {
    const int r = fn().SSL_read(socket_->connection_, plain_ + writePos_,
                                static_cast<int>(kBufferSize - writePos_));
    switch (fn().SSL_get_error(socket_->connection_, r)) {
        case ssl::kErrorNone:
            writePos_ += static_cast<std::size_t>(r);
            return true;
        case ssl::kErrorWantRead:
            return false;
        case ssl::kErrorWantWrite:
            sslWantsWrite_ = true;
            return false;
        case ssl::kErrorZeroReturn:
            atEnd_ = true;  // the peer's close alert
            return false;
        default:
            socket_->lastError_ = errorOr("Non SSL error on IStream");
            return false;
    }
}

void SSLSocket::SSL_Socket_IStream::drainBuffered() {
    if (socket_->handshakePending() || socket_->failed() || socket_->closed_) return;
    while (writePos_ < kBufferSize && (fn().SSL_pending(socket_->connection_) > 0 ||
                                       fn().BIO_ctrl_pending(bio_) > 0)) {
        if (!readPlaintext()) return;
    }
}

bool SSLSocket::SSL_Socket_IStream::perform() {
    platform::IoResult got = platform::recvSome(socket_->socket_, receive_, kBufferSize);
    if (got.error == EAGAIN) return false;
    if (!readPending_) error::assertFail("Unsolicited callback in SSL_Socket_IStream");
    readPending_ = false;
    // A record is up to four times the buffer: while a full read still
    // leaves it incomplete, the rest that the socket holds already is read
    // now instead of after another wait of the loop.
    for (int reads = 1; received(got) && got.count == kBufferSize && reads < 8; ++reads) {
        got = platform::recvSome(socket_->socket_, receive_, kBufferSize);
        if (got.error == EAGAIN) break;
    }
    return true;
}

bool SSLSocket::SSL_Socket_IStream::received(const platform::IoResult& got) {
    ioError_ = got.error;
    if (got.error != 0) {
        // A reset ends the handshake as a close does: the output stream,
        // which waits for the handshake, would otherwise never be ready.
        if (socket_->handshakeConnect_) {
            socket_->lastError_ = "SSL connect failed:" + error::systemErrorText(got.error);
        }
        return false;
    }
    if (got.count == 0) {
        if (!socket_->handshakeConnect_) {
            atEnd_ = true;
        } else {
            socket_->lastError_ = kClosedInHandshake;
        }
        return false;
    }
    const int n = static_cast<int>(got.count);
    const int written = fn().BIO_write(bio_, receive_, n);
    if (written <= 0) {
        socket_->lastError_ = errorOr("");
        return false;
    }
    if (written != n) error::assertFail("Mismatch in BIO write");
    if (socket_->handshakePending()) {
        if (socket_->handshakeStep(kInputPrefix) == kWantWrite) sslWantsWrite_ = true;
        return false;
    }
    // Only a record still incomplete asks for more.
    return !readPlaintext() && !atEnd_ && !sslWantsWrite_ && !socket_->failed();
}

void SSLSocket::SSL_Socket_IStream::raisePending() {
    if (atEnd_) throw EEndOfStream(this, "");
    if (ioError_ != 0) {
        throw error::ESystemError("IO error on SSL_Socket_IStream: " +
                                  error::systemErrorText(ioError_));
    }
    if (socket_->failed()) throw error::ESystemError("SSL_Socket_IStream: " + socket_->lastError_);
}

std::size_t SSLSocket::SSL_Socket_IStream::readBegin(const char*& data) {
    if (writePos_ == readPos_) {
        // Plaintext OpenSSL still holds comes before the end is reported.
        drainBuffered();
        if (writePos_ == readPos_) raisePending();
    }
    data = plain_ + readPos_;
    return writePos_ - readPos_;
}

void SSLSocket::SSL_Socket_IStream::readCommit(std::size_t n) {
    if (readPos_ + n > writePos_) {
        error::assertFail(overcommit("Socket_IStream", n, readPos_ + n - writePos_));
    }
    readPos_ += n;
    if (readPos_ == writePos_) readPos_ = writePos_ = 0;
}

void SSLSocket::SSL_Socket_IStream::close() {
    if (writePos_ == readPos_) raisePending();
    socket_->closed_ = true;
}

// ---- SSL_Socket_OStream ----

SSLSocket::SSL_Socket_OStream::SSL_Socket_OStream(SSLSocket* socket)
    : socket_(socket), bio_(newMemoryBio("No BIO for OStream: ")) {}

SSLSocket::SSL_Socket_OStream::~SSL_Socket_OStream() {
    cancel();
    if (bioOwned_) fn().BIO_free(bio_);
}

std::string SSLSocket::SSL_Socket_OStream::name() const {
    return "SSL_Socket_OStream(" + socket_->name_ + ")";
}

bool SSLSocket::SSL_Socket_OStream::isReady() {
    if (ioError_ != 0 || socket_->failed()) return true;
    return fn().BIO_ctrl_pending(bio_) == 0 && writePos_ == startPos_ &&
           !socket_->handshakePending() && !socket_->closed_;
}

void SSLSocket::SSL_Socket_OStream::cancel() {
    if (socket_->socket_ >= 0) Completions::current().disarm(socket_->socket_, Direction::Out);
    writePending_ = false;
}

void SSLSocket::SSL_Socket_OStream::deliverRest() {
    while (ioError_ == 0 && sendPos_ != endPos_) {
        const platform::IoResult r =
            platform::sendSome(socket_->socket_, send_ + sendPos_, endPos_ - sendPos_);
        if (r.error != 0 || r.count == 0) return;
        sendPos_ += r.count;
    }
}

void SSLSocket::SSL_Socket_OStream::issueOverlapped() {
    SSL_Socket_IStream& in = socket_->istream_;
    // A failed connection has nothing more to say; the stream is ready
    // with the failure.
    if (ioError_ != 0 || socket_->failed()) return;
    if (writePos_ == startPos_ && fn().BIO_ctrl_pending(bio_) == 0 && !in.sslWantsWrite_ &&
        !socket_->handshakePending() && !socket_->closed_)
        return;
    if (writePending_) return;
    if (fn().BIO_ctrl_pending(bio_) == 0 && socket_->handshakePending()) {
        sslWantsRead_ = false;
        if (socket_->handshakeStep(kOutputPrefix) == kWantRead) {
            sslWantsRead_ = true;
            in.postRead();
        }
    }
    if (sendPos_ != endPos_) {
        error::assertFail("Send buffer not empty in SSL_Socket_OStream::issueOverlapped");
    }
    if (!socket_->failed() && fn().BIO_ctrl_pending(bio_) == 0 && !socket_->handshakePending()) {
        sslWantsRead_ = false;
        if (writePos_ > startPos_) {
            const int r = fn().SSL_write(socket_->connection_, plain_ + startPos_,
                                         static_cast<int>(writePos_ - startPos_));
            switch (fn().SSL_get_error(socket_->connection_, r)) {
                case ssl::kErrorNone:
                    startPos_ += static_cast<std::size_t>(r);
                    if (startPos_ == writePos_) startPos_ = writePos_ = 0;
                    break;
                case ssl::kErrorWantRead:
                    sslWantsRead_ = true;
                    in.postRead();
                    break;
                case ssl::kErrorWantWrite:
                    break;
                default:
                    socket_->lastError_ =
                        errorOr("Non-SSL error in SSL_Socket_OStream::issueOverlapped");
                    break;
            }
        }
    }
    if (fn().BIO_ctrl_pending(bio_) == 0) return;
    const int n = fn().BIO_read(bio_, send_, static_cast<int>(kBufferSize));
    if (n < 0) {
        socket_->lastError_ = "Error reading from BIO in SSL_Socket_OStream";
        return;
    }
    if (n == 0) return;
    sendPos_ = 0;
    endPos_ = static_cast<std::size_t>(n);
    issueSocketWrite();
}

void SSLSocket::SSL_Socket_OStream::issueSocketWrite() {
    if (writePending_) {
        error::assertFail("SSL_Socket_OStream::issueSocketWrite called with a write already issued");
    }
    const int err = Completions::current().arm(socket_->socket_, Direction::Out, this);
    if (err != 0) {
        ioError_ = err;
        return;
    }
    writePending_ = true;
}

bool SSLSocket::SSL_Socket_OStream::perform() {
    const platform::IoResult r =
        platform::sendSome(socket_->socket_, send_ + sendPos_, endPos_ - sendPos_);
    if (r.error == EAGAIN) return false;
    if (!writePending_) error::assertFail("Unsolicited callback in SSL_Socket_OStream");
    ioError_ = r.error;
    if (r.error != 0) {
        writePending_ = false;
        return true;
    }
    sendPos_ += r.count;
    if (sendPos_ < endPos_) return false;  // the rest stays in flight
    sendPos_ = endPos_ = 0;
    writePending_ = false;
    return true;
}

void SSLSocket::SSL_Socket_OStream::raisePending() {
    if (ioError_ != 0) {
        throw error::ESystemError("SSL_Socket_OStream: " + error::systemErrorText(ioError_));
    }
    if (socket_->failed()) throw error::ESystemError(socket_->lastError_);
}

std::size_t SSLSocket::SSL_Socket_OStream::writeBegin(char*& data) {
    raisePending();
    data = plain_ + writePos_;
    return kBufferSize - writePos_;
}

void SSLSocket::SSL_Socket_OStream::writeCommit(std::size_t n) {
    if (writePos_ + n > kBufferSize) {
        error::assertFail(overcommit("SSL_Socket_OStream", n, writePos_ + n - kBufferSize));
    }
    writePos_ += n;
}

void SSLSocket::SSL_Socket_OStream::close() {
    raisePending();
    socket_->closed_ = true;
}

}  // namespace io
