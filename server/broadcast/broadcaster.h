// kelvun-broadcast, the server program of queue 8: it listens on the
// cluster UDP port and answers every scan datagram, so that configuration
// programs find the server by broadcasting a scan. It sends nothing else
// and no messages besides those of every server program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/utime.h"
#include "io/selector.h"
#include "io/udp_socket.h"
#include "protocol/broadcast_datagrams.h"

namespace broadcast {

inline constexpr int kBroadcastQueue = 8;

// How long a send waits for room before the datagram is given up.
inline constexpr utime kSendWait{1, 0};

// Sends the bytes and their CRC as one datagram to destination, waiting on
// this socket alone until it can send, and again until the datagram has
// left, each time at most kSendWait. A send side without room by then drops
// the datagram with a log line; one that has taken it but not sent it by
// then sends it before the next. A send buffer smaller than length + 4 is
// an assertion.
void udp_send(io::UDPSocket& socket, const uint8_t* bytes, std::size_t length,
              const io::UDPAddress& destination);
// The same, waiting on sendSide (the socket's sender but in tests) for at
// most wait.
void udp_send(io::UDPSocket& socket, const uint8_t* bytes, std::size_t length,
              const io::UDPAddress& destination, io::Selectable& sendSide, const utime& wait);

// Takes the datagram the receiver holds: a copy of its payload (CRC
// stripped) and its sender, or nullopt for one that is too short or
// carries a wrong CRC. The receiver is empty afterwards either way.
std::optional<std::vector<uint8_t>> receiveDatagram(io::UDPSocket& socket, io::UDPAddress& from);

// The handling of one received datagram: the checks, the log lines, the
// answer to a scan.
class Broadcaster {
  public:
    explicit Broadcaster(io::UDPSocket& socket, const RateLimiter::Clock& clock = wallClockSeconds);

    // Handles the datagram the socket's receiver holds. A scan is answered
    // with {0x12345678, 5153, 5, 2} and its CRC at its sender's address
    // and port, whatever kind of scan it is but an answer; "Got scan message from
    // <address>:<port>" is logged at most once a second.
    void handleDatagram();

  private:
    io::UDPSocket& socket_;
    DatagramLog log_;
    RateLimiter scans_;
};

// The program: start-up, the loop over the queue to the daemon and the
// socket, the orderly end. The exit code.
int broadcast_main();

}  // namespace broadcast
