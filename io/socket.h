// Client sockets of the event loop: the resolver, the connector (a short
// helper thread that connects, so that the loop never blocks on it) and the
// connected socket with its two buffer-lending streams.
//
// Usual order: resolve(host) -> SocketConnector(address, port) -> wait until
// the connector is ready -> Socket(connector), which raises the connection
// error if there was one -> read and write through input() and output().
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "io/stream.h"
#include "platform/completions.h"

namespace io {

KELVUN_MESSAGE_EXCEPTION(EConnection, error::ESystemError);
KELVUN_MESSAGE_EXCEPTION(EResolv, error::ESystemError);

// Sockets need no start-up on this platform; the flag is kept so that the
// first use is still the only one.
void winsock_init();

// The first IPv4 address of host (network order). Blocks the loop while the
// lookup runs. Raises EResolv "Error resolving <host>: <reason>".
uint32_t resolve(const std::string& host);

class SocketConnector : public Selectable {
  public:
    // address in network order; only the low 16 bits of port count. Starts
    // the connect at once. A thread that cannot be started leaves the
    // connector ready with the error.
    SocketConnector(uint32_t address, int port);
    // Safe while the thread still connects: the thread frees what they
    // share when it ends.
    ~SocketConnector() override;

    std::string name() const override;
    // Readable once the connect has finished.
    platform::Handle handle() const override;
    bool isReady() override { return false; }

    // After the connector is ready: the connected socket, which the caller
    // now owns. Raises EConnection when the connect failed.
    int takeSocket();

    uint32_t address() const { return address_; }
    int port() const { return port_; }

    // Shared records not yet freed (for tests).
    static int liveRecords();

  private:
    struct Record;
    static void release(Record* r);
    static void connectThread(Record* r);

    uint32_t address_;
    int port_;
    Record* record_;
};

// What both streams of a socket share.
struct Socket_Stream_Base {
    std::string name;  // dotted address ":" port
    int socket = -1;
};

// Objects a child process could be given.
class Passable {
  public:
    virtual ~Passable();
    virtual void prepareSubProcess() = 0;
};

class Socket_IStream : public IStream, private platform::Transfer {
  public:
    static constexpr std::size_t kBufferSize = 4096;
    explicit Socket_IStream(Socket_Stream_Base* socket) : socket_(socket) {}
    ~Socket_IStream() override;

    std::string name() const override { return "Socket_IStream(" + socket_->name + ")"; }
    bool isReady() override { return last_error_ != 0 || eof_ || begin_ != end_; }
    void prepareWait() override;

    std::size_t readBegin(const char*& data) override;
    bool ended() const override { return eof_ && begin_ == end_; }
    void readCommit(std::size_t n) override;
    // Raises as readBegin does on an empty buffer; then shuts the receiving
    // side down.
    void close() override;

    // Leaves flight before the descriptor is closed.
    void cancel();
    // Forgets the transfer in flight without touching the thread's set:
    // the socket's owner has the set forget the descriptor as it closes it.
    void leaveFlight();
    // Reads and drops what has arrived and not been read, so that closing
    // the descriptor ends the connection in order instead of resetting it
    // (a reset can throw away what was just sent).
    void discardArrived();

  private:
    bool perform() override;
    void reportFailure();

    char buffer_[kBufferSize];
    std::size_t begin_ = 0, end_ = 0;
    bool pending_ = false;
    int last_error_ = 0;
    bool eof_ = false;
    Socket_Stream_Base* socket_;
};

class Socket_OStream : public OStream, private platform::Transfer {
  public:
    static constexpr std::size_t kBufferSize = 4096;
    explicit Socket_OStream(Socket_Stream_Base* socket) : socket_(socket) {}
    ~Socket_OStream() override;

    std::string name() const override { return "Socket_OStream(" + socket_->name + ")"; }
    bool isReady() override { return last_error_ != 0 || begin_ == end_; }
    void prepareWait() override;

    // Sending happens only while the thread waits in a selector, so flush
    // is the default (nothing, false).
    std::size_t writeBegin(char*& data) override;
    void writeCommit(std::size_t n) override;
    // Raises the stream's failure; then shuts the sending side down.
    void close() override;

    void cancel();
    // As the input's: the owner has the set forget the descriptor.
    void leaveFlight();
    // Hands what is committed and not yet sent to the system without
    // waiting, so that closing the socket right after a write still
    // delivers it; what finds no room is dropped.
    void deliverRest();

  private:
    bool perform() override;
    void checkError();

    char buffer_[kBufferSize];
    std::size_t begin_ = 0, end_ = 0;
    bool pending_ = false;
    int last_error_ = 0;
    Socket_Stream_Base* socket_;
};

class ListenSocket;

}  // namespace io

namespace platform {
struct Accepted;
}

namespace io {

class Socket : public Passable, public Socket_Stream_Base {
  public:
    // Takes the connected socket of a ready connector; raises what
    // takeSocket raises.
    explicit Socket(SocketConnector& connector);
    // Takes one waiting connection of the listener (io/listen_socket.h);
    // named by the peer's dotted address alone. Raises "Unable to accept"
    // at once when none waits.
    explicit Socket(ListenSocket& listener);
    ~Socket() override;

    void prepareSubProcess() override;

    Socket_IStream& input() { return input_; }
    Socket_OStream& output() { return output_; }

    uint32_t address = 0;  // network order
    uint16_t port = 0;

  private:
    // Builds the streams only once the connection is taken, so that a
    // refused accept leaves no half-built socket to unwind.
    explicit Socket(const platform::Accepted& accepted);

    // Declared in this order so that the output is destroyed first.
    Socket_IStream input_;
    Socket_OStream output_;
};

}  // namespace io
