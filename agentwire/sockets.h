// The plain socket functions under the agent's streams: an IPv4 TCP
// connection made blocking or non-blocking, sends and receives that wait for
// a non-blocking socket up to the socket time-out (600 seconds), and a wait
// for readability. Every wait also ends when a member of the wake-up set is
// signalled; the call then fails as an interrupted wait does ("Interrupted
// system call (4)").
//
// Texts name the system's error and its number ("%s (%d)", errno).
//
// A send or receive may also be given a deadline on the conversation clock
// (milliseconds): once it has passed, the call fails with its time-out text
// even when the peer is still sending, so that a server that drips its
// answer, or streams fill without end, cannot hold the agent past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "agentwire/error_text.h"

namespace agent {

// Flags of socket_connect.
constexpr uint32_t kSocketNonBlocking = 1;
constexpr uint32_t kSocketNoDelay = 2;
// Of socket_create (ber_io.h): no deadline for the whole conversation.
constexpr uint32_t kSocketNoDeadline = 4;
// The SYN is sent at most four times (TCP_SYNCNT 3): a peer that never
// answers fails after about 15 seconds rather than the system's two minutes.
constexpr uint32_t kSocketFewSynRetries = 8;

constexpr int kSocketTimeout = 600;
// No deadline.
constexpr int64_t kNoDeadline = 0;

// The conversation clock in milliseconds: a steady clock, or the one a test
// sets (none: the steady clock again).
int64_t socket_clock();
void socket_set_clock(std::function<int64_t()> milliseconds);

// Nothing to start on this system; always succeeds.
error_text socket_init();
// The time-out of the send and receive waits; 0 stands for 600 seconds.
void socket_set_timeout(int seconds);

// A TCP connection to address (network order) and port. The socket is
// closed on failure: "Error creating socket: %s (%d)", "Error setting socket
// to nonblocking: %s (%d)", "Error disabling Nagle: %s (%d)", "Error
// limiting SYN retries: %s (%d)", "Error connecting: %s (%d)"; a
// non-blocking connect waits up to 600 seconds:
// "Connection timed out", "Error retrieving connection status: %s (%d)".
error_text socket_connect(uint32_t address, uint16_t port, int& fd, uint32_t flags);
// The same, the connect waiting at most connectSeconds (above 0) whether the
// socket ends blocking or not; timedOut tells the expired wait from the
// other failures.
error_text socket_connect(uint32_t address, uint16_t port, int& fd, uint32_t flags,
                          int connectSeconds, bool& timedOut);
// Sends every octet: "Timeout in socket_send()", "Bad error after sleep
// happened in socket_send(): %s (%d)", "Bad error without sleep happened in
// socket_send(): %s (%d)".
error_text socket_send(int fd, const void* data, std::size_t count, int64_t deadline = kNoDeadline);
// Receives what is there, at most capacity octets; count 0 means the peer
// closed the connection. "Timeout in socket_recv()", "Bad error happened in
// socket_recv(): %s (%d)", "Bad error happened without sleep in
// socket_recv(): %s (%d)".
error_text socket_recv(int fd, void* buffer, std::size_t capacity, std::size_t& count,
                       int64_t deadline = kNoDeadline);
// True when the socket became readable within seconds.
bool socket_wait_readable(int fd, int seconds);
// Blocking again, shut down both ways, closed: "socket_close: Error at
// ioctlsocket: %s (%d)", "Error closing socket: %s (%d)".
error_text socket_close(int fd);

}  // namespace agent
