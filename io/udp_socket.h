// IPv4 UDP sockets of the event loop. A socket has a receiving half (an
// IStream) and a sending half (an OStream); both are selectables, and each
// holds exactly one datagram at a time in a buffer of its own, allocated
// once for the socket's life.
//
// A datagram comes in: the loop holds the receiver; its prepareWait starts
// a receive; once the receive has completed (inside a wait of the thread)
// the receiver is ready, the owner reads the datagram with readBegin and
// readCommit and takes source(); when everything is committed the next
// receive starts at the next wait.
//
// A datagram goes out: wait until the sender is ready (io::waitReady);
// setPeer; write the whole datagram through writeBegin and writeCommit; wait
// until the sender is ready again: its prepareWait sends what is buffered
// as one datagram.
//
// Errors of single datagrams are not reported. A receive that fails, also
// one whose datagram was longer than the buffer (or empty), leaves the
// receiver empty and the next one starts at the next wait. A send that
// fails drops its datagram and leaves the sender ready. A port-unreachable
// report of the system about an earlier send (ECONNREFUSED) is ignored by
// repeating the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/stream.h"
#include "platform/completions.h"

namespace io {

// An IPv4 endpoint: 0.0.0.0 port 0 by default.
struct UDPAddress {
    uint32_t address = 0;  // network order
    uint16_t port = 0;     // host order
    uint16_t unused = 0;
};
static_assert(sizeof(UDPAddress) == 8);

class UDPSocket {
  public:
    class UDPReceiver : public IStream, private platform::Transfer {
      public:
        UDPReceiver(UDPSocket* socket, std::size_t size);
        ~UDPReceiver() override;

        std::string name() const override { return "UDPReceiver(" + socket_->name + ")"; }
        // Unread bytes of a datagram are buffered.
        bool isReady() override { return begin_ != end_; }
        void prepareWait() override;

        std::size_t readBegin(const char*& data) override;
        void readCommit(std::size_t n) override;
        void close() override;

        // The sender of the buffered datagram (0.0.0.0 port 0 until the
        // first one).
        const UDPAddress& source() const { return source_; }
        bool readPending() const { return pending_; }

      private:
        friend class UDPSocket;
        bool perform() override;
        void cancel();

        UDPSocket* socket_;
        std::unique_ptr<char[]> buffer_;
        std::size_t size_;
        std::size_t begin_ = 0, end_ = 0;
        UDPAddress source_;
        bool pending_ = false;
    };

    class UDPSender : public OStream, private platform::Transfer {
      public:
        UDPSender(UDPSocket* socket, std::size_t size);
        ~UDPSender() override;

        std::string name() const override { return "UDPSender(" + socket_->name + ")"; }
        // The buffer is empty: a new datagram may be written.
        bool isReady() override { return end_ == 0; }
        // Sends what is buffered, as one datagram.
        void prepareWait() override;

        std::size_t writeBegin(char*& data) override;
        void writeCommit(std::size_t n) override;
        // The datagram leaves through prepareWait.
        bool flush() override { return false; }
        void close() override;

        // The destination of the next datagram.
        void setPeer(const UDPAddress& peer) { peer_ = peer; }
        const UDPAddress& peer() const { return peer_; }
        bool sendPending() const { return pending_; }

      private:
        friend class UDPSocket;
        bool perform() override;
        // One attempt; false when the socket has no room yet.
        bool attempt();
        void cancel();

        UDPSocket* socket_;
        std::unique_ptr<char[]> buffer_;
        std::size_t size_;
        std::size_t end_ = 0;
        UDPAddress peer_;
        bool pending_ = false;
    };

    // Both halves get buffers of bufferSize bytes, which is the largest
    // datagram the socket takes or sends. Raises "Could not create UDP
    // socket" with the system's text.
    explicit UDPSocket(std::size_t bufferSize);
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;
    // Closes the handle; then the sender goes, then the receiver.
    virtual ~UDPSocket();

    // Closes the handle if it is open; both halves stay, and fail quietly
    // from then on.
    void close();
    bool isOpen() const { return handle_ >= 0; }
    // The socket's descriptor, -1 once closed.
    int descriptor() const { return handle_; }

    // Used only in the halves' names.
    std::string name;

  protected:
    // Binds to address (network order) and port; raises failure with the
    // system's text.
    void bind(uint32_t address, uint16_t port, const std::string& failure);

  private:
    int handle_ = -1;

  public:
    // Declared in this order so that the sender is destroyed first.
    UDPReceiver receiver;
    UDPSender sender;
};

// The socket of a program that talks to others: bound to any local address
// and a port the system chooses, the destination set per datagram.
class UDPClientSocket : public UDPSocket {
  public:
    // Raises "Failed to bind listener UDP socket" when the bind fails.
    explicit UDPClientSocket(std::size_t bufferSize);
};

// The socket of a program that others find at a known port: bound to any
// local address and that port, with buffers of 1536 bytes.
class UDPServerSocket : public UDPSocket {
  public:
    static constexpr std::size_t kBufferSize = 1536;
    // Raises "Failed to bind socket to port" with the system's text (the
    // port taken, say).
    explicit UDPServerSocket(uint16_t port);
};

}  // namespace io
