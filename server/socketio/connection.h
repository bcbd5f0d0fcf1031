// The byte streams of the front end's connections. A protocol state talks
// to its peer through a ByteIOStream, which names the peer and lends one
// input and one output stream.
//
// SocketConnection is a connection the listen socket accepted: connected
// from birth. DelayedSocketConnection is an outgoing connection (a grid
// link): its streams exist, and can be watched, while the connect still runs
// in the connector's thread; they switch over to the socket once the connect
// is complete, and a failed connect shows as EFatal with the connect error's
// text on the first read or write, for good. So a protocol state runs the
// same code in both directions.
//
// Connect completion as a selector sees it: both streams wait on one
// descriptor that relays the connector's "finished" signal. When it fires,
// the selector asks ignoreSignal, and the stream completes the connect. On
// success the signal is dropped and the relay goes quiet for good, so the
// state is woken only by the socket's own readiness; on failure the stream
// is reported ready and stays ready.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/identifiers.h"
#include "io/listen_socket.h"
#include "io/socket.h"
#include "io/stream.h"
#include "platform/socket.h"

class ByteIOStream {
  public:
    ByteIOStream() = default;
    ByteIOStream(const ByteIOStream&) = delete;
    ByteIOStream& operator=(const ByteIOStream&) = delete;
    virtual ~ByteIOStream();

    // Names the peer in log lines: "[" + dotted address + "]".
    virtual std::string describe() const = 0;
    virtual io::IStream& input() = 0;
    virtual io::OStream& output() = 0;
    // Whether the peer has ended the connection, known without reading
    // (false when it cannot be known).
    virtual bool peerHasEnded() const { return false; }
    // Whether bytes (or the end) from the peer wait in the system, not yet
    // read (false when it cannot be known).
    virtual bool inputArrived() const { return false; }
    // The descriptor whose finished transfers alone make the streams (and
    // what is stacked on them) ready, so that the selector may leave them
    // alone meanwhile; kNullHandle when there is none such (a connect that
    // still runs elsewhere).
    virtual platform::Handle transferHandle() const { return platform::kNullHandle; }
    // The uid owning the peer's socket when the peer is a socket of this
    // host, found once when the connection was accepted; none for a peer
    // off this host (or in another network namespace), one whose owner
    // could not be told, and a connection this side made.
    virtual std::optional<uid_t> localOwner() const { return std::nullopt; }
};

class SocketConnection final : public ByteIOStream {
  public:
    // Accepts the waiting connection of the listener and asks the kernel
    // once for the owner of a local peer's socket; raises the socket's
    // "Unable to accept" when none waits.
    explicit SocketConnection(io::ListenSocket& listener);
    explicit SocketConnection(std::unique_ptr<io::Socket> socket);
    // Closes the socket.
    ~SocketConnection() override;

    std::string describe() const override;
    io::IStream& input() override { return socket_->input(); }
    io::OStream& output() override { return socket_->output(); }
    bool peerHasEnded() const override;
    bool inputArrived() const override;
    platform::Handle transferHandle() const override { return socket_->socket; }
    std::optional<uid_t> localOwner() const override { return localOwner_; }

    io::Socket& socket() { return *socket_; }

  private:
    std::unique_ptr<io::Socket> socket_;
    std::optional<uid_t> localOwner_;
};

class DelayedSocketConnection final : public ByteIOStream {
  public:
    class DSCIStream final : public io::IStream {
      public:
        explicit DSCIStream(DelayedSocketConnection* owner) : owner_(owner) {}
        ~DSCIStream() override;
        std::string name() const override;
        platform::Handle handle() const override;
        bool isReady() override;
        bool ignoreSignal() override;
        void prepareWait() override;
        bool getDeadline(utime& out) const override;
        // readBegin and close raise EFatal with the connect error once the
        // connect failed; before the socket exists readBegin lends nothing.
        std::size_t readBegin(const char*& data) override;
        void readCommit(std::size_t n) override;
        void close() override;

      private:
        DelayedSocketConnection* owner_;
    };

    class DSCOStream final : public io::OStream {
      public:
        explicit DSCOStream(DelayedSocketConnection* owner) : owner_(owner) {}
        ~DSCOStream() override;
        std::string name() const override;
        platform::Handle handle() const override;
        bool isReady() override;
        bool ignoreSignal() override;
        void prepareWait() override;
        bool getDeadline(utime& out) const override;
        // As the input's: EFatal after a failed connect, no room before
        // the socket exists.
        std::size_t writeBegin(char*& data) override;
        void writeCommit(std::size_t n) override;
        void close() override;

      private:
        DelayedSocketConnection* owner_;
    };

    // address in network order. Starts the connect at once.
    DelayedSocketConnection(uint32_t address, uint16_t port);
    ~DelayedSocketConnection() override;

    std::string describe() const override;
    io::IStream& input() override { return input_; }
    io::OStream& output() override { return output_; }

    // After the connector signalled: the socket, or null when the connect
    // failed (the error text is then set and the connector kept).
    io::Socket* completeConnect();

    // Empty unless the connect failed.
    const std::string& errorText() const { return error_; }
    bool connected() const { return socket_ != nullptr; }

  private:
    enum class Direction { in, out };
    // The socket's stream of that direction; null before the connect
    // completed.
    io::Selectable* socketStream(Direction d) const;
    // What both facades do, each for its direction: before the connect
    // completed they answer for the connector, after it for the socket's
    // stream; a failed connect is ready for good.
    bool facadeReady(Direction d);
    bool facadeIgnoreSignal(Direction d);
    void facadePrepareWait(Direction d);
    bool facadeDeadline(Direction d, utime& out) const;
    // Raises EFatal with the connect error when there is one.
    void checkFailed() const;

    std::unique_ptr<io::SocketConnector> connector_;
    std::unique_ptr<io::Socket> socket_;
    std::string error_;
    // Readable while the connector's signal is; quiet once connected.
    platform::ReadinessRelay relay_;
    DSCIStream input_{this};
    DSCOStream output_{this};
};

// Starts an outgoing grid link for the link configuration linkConfig: a
// protocol state over a delayed connection to address (network order) and
// port, which begins with the outbound handshake. The state lives in the
// protocol state registry; nothing else keeps it.
void initiateGridLink(uint32_t address, uint16_t port, const tql::id_t& linkConfig);
