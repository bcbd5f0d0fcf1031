// IPv4 stream sockets and the event that tells the loop a helper thread has
// finished.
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
// Whether the peer of a connected socket has ended its side (closed it, shut
// down its sending or reset the connection), without waiting and without
// reading: what it sent before still waits to be read. A descriptor that is
// no longer open counts as ended.
bool peerHasEnded(int fd);
// Whether bytes, or the end, from the peer wait to be read, without waiting
// and without reading.
bool inputArrived(int fd);

// Dotted decimal text of an address in network order.
std::string dottedAddress(uint32_t address);

// Steps of a listening socket. Each returns 0 or the errno.
int setReuseAddress(int fd);
// address in network order, port in host order.
int bindIPv4(int fd, uint32_t address, uint16_t port);
int listenOn(int fd, int backlog);

// One connection taken from a listening socket, non-blocking and
// close-on-exec; fd is -1 and error the errno when none could be taken.
struct Accepted {
    int fd = -1;
    int error = 0;
    uint32_t address = 0;  // network order
    uint16_t port = 0;     // host order
};
Accepted acceptIPv4(int listenFd);

// A spare descriptor (on the null device) that a listener can give up for a
// moment when the process has no descriptor left. Returns -1 with errno set.
int openReserveDescriptor();

// A descriptor that is readable while a watched descriptor is readable and
// the watch is not paused: a selector waits on it in place of the watched
// one, so that the watched one can leave the wait for a while without
// leaving the selector.
class ReadinessRelay {
  public:
    ReadinessRelay() = default;
    ReadinessRelay(const ReadinessRelay&) = delete;
    ReadinessRelay& operator=(const ReadinessRelay&) = delete;
    ~ReadinessRelay();

    // Returns 0 or the errno.
    int open(int watched);
    int fd() const { return relay_; }
    // Returns 0 or the errno; both do nothing when already in that state.
    int pause();
    int resume();
    bool paused() const { return paused_; }

  private:
    int relay_ = -1;
    int watched_ = -1;
    bool paused_ = false;
};

// An event descriptor that becomes readable once signalled and stays so.
// Returns the descriptor or -1 with errno set.
int createEvent();
void signalEvent(int fd);

}  // namespace platform
