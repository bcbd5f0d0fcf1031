// The ICMP echo child: pings on behalf of its parent over one raw socket.
// The parent sends ICMP_REQUEST events; every ping request ends in exactly
// one ICMP_ECHO_REPLY (answered, timed out after its last attempt, or not
// transmitted), unless the packet is dropped for congestion.
//
// One packet is transmitted at a time, and the next one starts no earlier
// than the spacing after the previous send completed. While a packet is
// being sent the receiver is out of the loop, so that no reply is looked at
// before its flight is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "io/ip_socket.h"
#include "io/selector.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/messages.h"

namespace icmp {

using Callback = std::function<void()>;
using Loop = io::Selector<Callback>;
using Reply = std::function<void(const remcheck::Icmp_Echo_Reply_Data&)>;

// Trace lines: the log_icmpcheck_debug setting of the daemon.
inline constexpr int32_t kTrace = 0x400000;

inline constexpr std::size_t kPacketSize = 56;

// The echo request as it goes to the socket: type 8, the Internet checksum,
// ident as it lies in memory, the sequence number in network order, zeros.
void fillEchoRequest(unsigned char* packet, uint16_t ident, uint16_t sequence);
// The one's complement of the one's complement sum of the 16-bit words of
// data in memory order.
uint16_t internetChecksum(const unsigned char* data, std::size_t size);

// Seconds an attempt waits for its answer: acceptable_time / 1000 * 5 + 1.
utime attemptTimeout(int32_t acceptableTime);
// 0 fine, 1 late, 2 too late; a threshold below 0 is not set.
int32_t rating(int32_t replytime, int32_t goodTime, int32_t acceptableTime);

class RawSockHandler {
  public:
    // spacing in microseconds between the end of one send and the start of
    // the next.
    RawSockHandler(Loop& loop, uint32_t spacing);
    // Takes its selectables out of the loop; pending requests and flights go
    // without replies.
    ~RawSockHandler();
    RawSockHandler(const RawSockHandler&) = delete;
    RawSockHandler& operator=(const RawSockHandler&) = delete;

    void queueRequest(const remcheck::Icmp_Request_Data& request, Reply reply);

    uint16_t ident() const { return ident_; }
    const io::IPSocket& socket() const { return socket_; }

  private:
    struct pending_t {
        remcheck::Icmp_Request_Data request;
        uint32_t attempt = 1;
        Reply reply;
    };
    struct flight_t {
        utime sent;
        // Round trips are timed on the monotonic clock; sent is what the
        // result reports.
        std::chrono::steady_clock::time_point stamp;
        tql::id_t id;
        uint32_t addr = 0;
        int32_t good_time = 0;
        int32_t acceptable_time = 0;
        uint32_t max_attempts = 0;
        uint32_t attempt = 0;
        Reply reply;
    };
    using Flights = std::map<uint16_t, flight_t>;

    void requeue(pending_t entry);
    void spacingElapsed();
    void sendPacket();
    void packetSent(uint16_t sequence, flight_t& flight);
    void packetReceived();
    void handleDatagram(const unsigned char* data, std::size_t size, uint32_t source);
    void flightTimedOut();
    // After a transmission that did not happen: the next one may start.
    void releaseTurn();
    void dropDeadline(Flights::iterator flight);
    void updateTimeout();
    void addSelectable(io::Selectable* s, Callback callback);
    void removeSelectable(io::Selectable* s);

    uint16_t ident_;
    Loop& loop_;
    io::IPSocket socket_;
    uint32_t spacing_;
    io::Timer spacingTimer_;
    bool turnIdle_ = true;
    std::deque<pending_t> pending_;
    Flights flights_;
    struct Earlier {
        bool operator()(const utime& a, const utime& b) const {
            return a.sec != b.sec ? a.sec < b.sec : a.usec < b.usec;
        }
    };
    std::multimap<utime, Flights::iterator, Earlier> deadlines_;
    io::Timer timeoutTimer_;
};

class ParentHandler {
  public:
    ParentHandler(Loop& loop, queues::childqueue& queue, RawSockHandler& raw);

    // One event of the parent; the end of its stream raises EEndOfStream.
    void handleEvent();
    void sendReply(const remcheck::Icmp_Echo_Reply_Data& reply);

    bool done = false;

  private:
    Loop& loop_;
    queues::childqueue& queue_;
    RawSockHandler& raw_;
};

// The program's entry: 0 after an exit request, 1 when the socket library
// cannot start, 2 after any exception (the end of the parent's stream
// included).
int icmp_main();

}  // namespace icmp
