// A TLS client connection over an already connected TCP socket, with an
// input and an output stream that are selectables of the event loop.
//
// OpenSSL (loaded at run time, platform/ssl_library.h) never touches the
// socket: it reads network bytes from a memory BIO that the input stream
// fills from the socket and writes network bytes into a memory BIO that the
// output stream empties into the socket. All buffers are fixed parts of the
// objects; at most one socket read and one socket write are in flight.
//
// Usual order: SSLSocket(connector) once the connector is ready -> register
// output() and wait until it is ready (the handshake is then complete; the
// input stream alone never starts it) -> write requests through output()
// and read replies through input(). No certificate is checked: the checks
// that use it judge a service, not its identity.
#pragma once

#include <cstdint>
#include <string>

#include "io/socket.h"
#include "platform/completions.h"
#include "platform/ssl_library.h"
#include "platform/transfer_io.h"

namespace io {

class SSLSocket : public Passable {
  public:
    static constexpr std::size_t kBufferSize = 4096;

    class SSL_Socket_OStream;

    class SSL_Socket_IStream : public IStream, private platform::Transfer {
      public:
        explicit SSL_Socket_IStream(SSLSocket* socket);
        ~SSL_Socket_IStream() override;

        std::string name() const override;
        bool isReady() override;
        // The input pump: hands on what the last read made OpenSSL want to
        // send, decrypts what OpenSSL already holds, and otherwise keeps one
        // socket read in flight.
        void prepareWait() override;

        // On an empty buffer first raises the end (EEndOfStream), a socket
        // error or a TLS failure, in that order.
        std::size_t readBegin(const char*& data) override;
        void readCommit(std::size_t n) override;
        void close() override;

      private:
        friend class SSLSocket;
        friend class SSL_Socket_OStream;

        // The receive completion: one socket read fed to OpenSSL.
        bool perform() override;
        // Feeds one socket read to OpenSSL: a handshake step or one
        // SSL_read. True when the data of a record is still incomplete.
        bool received(const platform::IoResult& got);
        // Puts one socket read in flight unless one is or nothing more can
        // come.
        void postRead();
        // One SSL_read into the free plaintext space; true when it gave
        // bytes.
        bool readPlaintext();
        // Decrypts records OpenSSL holds already (those that came with the
        // last handshake message, or beyond the free space of an earlier
        // read): without it they would wait for the next socket read, which
        // may never come.
        void drainBuffered();
        void raisePending();
        void cancel();

        SSLSocket* socket_;
        char plain_[kBufferSize];
        std::size_t readPos_ = 0, writePos_ = 0;
        bool readPending_ = false;
        int ioError_ = 0;
        platform::ssl::BIO* bio_ = nullptr;
        bool bioOwned_ = true;  // until the connection takes it
        char receive_[kBufferSize];
        bool sslWantsWrite_ = false;
        bool atEnd_ = false;
    };

    class SSL_Socket_OStream : public OStream, private platform::Transfer {
      public:
        explicit SSL_Socket_OStream(SSLSocket* socket);
        ~SSL_Socket_OStream() override;

        std::string name() const override;
        bool isReady() override;
        void prepareWait() override { issueOverlapped(); }

        std::size_t writeBegin(char*& data) override;
        void writeCommit(std::size_t n) override;
        bool flush() override { return false; }
        void close() override;

      private:
        friend class SSLSocket;
        friend class SSL_Socket_IStream;

        // The output pump: a handshake step or one SSL_write, then what
        // OpenSSL produced goes to the socket.
        void issueOverlapped();
        void issueSocketWrite();
        // The send completion.
        bool perform() override;
        void raisePending();
        void cancel();
        // Hands the unsent network bytes to the system without waiting.
        void deliverRest();

        SSLSocket* socket_;
        char plain_[kBufferSize];
        std::size_t startPos_ = 0, writePos_ = 0;
        bool writePending_ = false;
        int ioError_ = 0;
        platform::ssl::BIO* bio_ = nullptr;
        bool bioOwned_ = true;  // until the connection takes it
        char send_[kBufferSize];
        std::size_t sendPos_ = 0, endPos_ = 0;
        bool sslWantsRead_ = false;
    };

    // Takes the connected socket of a ready connector (raising what
    // takeSocket raises). serverName goes into the hello for servers that
    // host several names; none is sent when it is empty or a dotted IPv4
    // address. Raises errors::dlerror when OpenSSL cannot be loaded and
    // error::ESystemError when it cannot make the connection's objects.
    explicit SSLSocket(SocketConnector& connector, const std::string& serverName = "");
    ~SSLSocket() override;
    SSLSocket(const SSLSocket&) = delete;
    SSLSocket& operator=(const SSLSocket&) = delete;

    void prepareSubProcess() override;

    SSL_Socket_IStream& input() { return istream_; }
    SSL_Socket_OStream& output() { return ostream_; }

    const std::string& name() const { return name_; }
    const std::string& lastError() const { return lastError_; }

    uint32_t address = 0;  // network order
    uint16_t port = 0;

  private:
    enum Step { kDone = 0, kWantRead = 2, kWantWrite = 3, kFailed = -1 };

    bool handshakePending() const { return handshakeConnect_ || handshakeAccept_; }
    bool failed() const { return !lastError_.empty(); }
    // One SSL_connect (or SSL_accept); a failure goes to lastError after
    // prefix.
    Step handshakeStep(const char* prefix);
    // OpenSSL's text for the oldest queued error, or fallback when none is
    // queued.
    static std::string errorOr(const char* fallback);

    // Declared first so that the streams are destroyed last, after the
    // destructor has freed the TLS objects that own their BIOs.
    SSL_Socket_IStream istream_;
    SSL_Socket_OStream ostream_;
    std::string name_;
    int socket_ = -1;
    platform::ssl::SSL_CTX* context_ = nullptr;
    platform::ssl::SSL* connection_ = nullptr;
    bool handshakeConnect_ = true;
    bool handshakeAccept_ = false;
    bool closed_ = false;
    std::string lastError_;
};

}  // namespace io
