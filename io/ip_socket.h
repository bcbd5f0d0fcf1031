// Raw IPv4 sockets of the event loop for one IP protocol, built as
// io::UDPSocket is: a receiving half (an IStream) and a sending half (an
// OStream), both selectables, each holding exactly one datagram at a time.
//
// A received datagram starts with its IPv4 header. Where the program lacks
// CAP_NET_RAW an ICMP socket is the kernel's ping socket instead, which
// delivers the ICMP message alone: the receiver then puts a 20-byte header
// of its own in front (version 4, length 5 words, the protocol, the sender
// as source), so that both read alike. A ping socket carries echo requests
// only, with the identifier it is bound to (ident()) and a checksum of the
// kernel's.
//
// Errors of single datagrams are not reported, as with io::UDPSocket: a
// failed or truncated receive leaves the receiver empty; a failed send drops
// its datagram and leaves the sender ready.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "io/stream.h"
#include "platform/completions.h"

namespace io {

class IPSocket {
  public:
    // The header the receiver puts in front of a ping socket's datagrams.
    static constexpr std::size_t kPingHeader = 20;

    class IPReceiver : public IStream, private platform::Transfer {
      public:
        IPReceiver(IPSocket* socket, std::size_t size);
        ~IPReceiver() override;

        std::string name() const override { return "IPReceiver(" + socket_->name + ")"; }
        bool isReady() override { return begin_ != end_; }
        void prepareWait() override;

        std::size_t readBegin(const char*& data) override;
        void readCommit(std::size_t n) override;
        void close() override;

        // The sender of the buffered datagram, network order (0.0.0.0 until
        // the first one).
        uint32_t source() const { return source_; }
        bool readPending() const { return pending_; }

      private:
        friend class IPSocket;
        bool perform() override;
        void cancel();

        IPSocket* socket_;
        std::unique_ptr<char[]> buffer_;
        std::size_t size_;
        std::size_t begin_ = 0, end_ = 0;
        uint32_t source_ = 0;
        bool pending_ = false;
    };

    class IPSender : public OStream, private platform::Transfer {
      public:
        IPSender(IPSocket* socket, std::size_t size);
        ~IPSender() override;

        std::string name() const override { return "IPSender(" + socket_->name + ")"; }
        bool isReady() override { return end_ == 0; }
        // Sends what is buffered, as one datagram.
        void prepareWait() override;

        std::size_t writeBegin(char*& data) override;
        void writeCommit(std::size_t n) override;
        bool flush() override { return false; }
        void close() override;

        // The destination of the next datagram, network order.
        void setPeer(uint32_t peer) { peer_ = peer; }
        uint32_t peer() const { return peer_; }
        bool sendPending() const { return pending_; }

      private:
        friend class IPSocket;
        bool perform() override;
        bool attempt();
        void cancel();

        IPSocket* socket_;
        std::unique_ptr<char[]> buffer_;
        std::size_t size_;
        std::size_t end_ = 0;
        uint32_t peer_ = 0;
        bool pending_ = false;
    };

    // A socket for the protocol of that name (/etc/protocols; "icmp" is 1
    // also where the file lacks it), bound to any local address; both halves
    // get buffers of bufferSize bytes. ident is the echo identifier a ping
    // socket asks for. Raises "Could not resolve protocol \"name\"", "Could
    // not create raw IP socket" or "Failed to bind raw IP socket" with the
    // system's text.
    IPSocket(const std::string& protocol, std::size_t bufferSize, uint16_t ident = 0);
    IPSocket(const IPSocket&) = delete;
    IPSocket& operator=(const IPSocket&) = delete;
    virtual ~IPSocket();

    void close();
    bool isOpen() const { return handle_ >= 0; }
    int descriptor() const { return handle_; }
    int protocol() const { return protocol_; }
    // The kernel's ping socket stands in for a raw one.
    bool isPing() const { return ping_; }
    // The echo identifier of the requests that leave this socket, as the
    // two bytes lie in the packet: the one asked for, unless a ping socket
    // had to take another.
    uint16_t ident() const { return ident_; }

    // Used only in the halves' names.
    std::string name;

  private:
    int handle_ = -1;
    int protocol_ = 0;
    bool ping_ = false;
    uint16_t ident_ = 0;

  public:
    // Declared in this order so that the sender is destroyed first.
    IPReceiver receiver;
    IPSender sender;
};

}  // namespace io
