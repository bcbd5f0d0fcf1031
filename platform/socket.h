// IPv4 stream sockets, name lookup and the event that tells the loop a
// helper thread has finished.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A blocking IPv4 stream socket, close-on-exec. Returns the descriptor or -1
// with errno set.
int createStreamSocket();
// Blocking connect to address (network order) and port (host order; only
// the low 16 bits count). Returns 0 or the errno.
int connectIPv4(int fd, uint32_t address, int port);
// how: SHUT_RD, SHUT_WR or SHUT_RDWR. Returns 0 or the errno.
int shutdownSocket(int fd, int how);
// Switches a connected socket to non-blocking transfers. Returns 0 or errno.
int setNonBlocking(int fd);

// The first IPv4 address of host for a stream socket (network order).
// Returns true, or false with the reason in error: the resolver's text, or
// "No address found" for an empty answer.
bool resolveIPv4(const std::string& host, uint32_t& address, std::string& error);

// Dotted decimal text of an address in network order.
std::string dottedAddress(uint32_t address);

// An event descriptor that becomes readable once signalled and stays so.
// Returns the descriptor or -1 with errno set.
int createEvent();
void signalEvent(int fd);

}  // namespace platform
