// The server side of TCP: a selectable that owns a listening IPv4 socket
// and is reported ready by a selector while a connection waits. Each
// io::Socket constructed from it takes one waiting connection.
//
// The listening socket is watched as the thread's transfers are (a read
// side in flight, finished when a connection waits), not through a handle
// of its own: a selector that holds only such members waits in one call of
// the operating system.
//
// The listener never blocks: constructing a socket from it when nothing
// waits raises "Unable to accept" at once. When the process runs out of
// descriptors, the listener gives up a reserve descriptor for a moment to
// take the waiting connection and close it, so that a level-triggered loop
// is not woken for the same connection again and again; when even that
// cannot help (no memory, a full system table), it leaves the wait for
// 100 ms.
#pragma once

#include <cstdint>
#include <string>

#include "common/utime.h"
#include "io/selectable.h"
#include "platform/completions.h"
#include "platform/socket.h"

namespace io {

class Socket;

class ListenSocket : public Selectable, private platform::Transfer {
  public:
    // Listens on address (network order) and port with the given backlog.
    // Raises the failed step's text ("Could not create socket", "Could not
    // set socket to reuse", "Failed to bind to socket", "Failed to listen on
    // socket", "Failed to set event on socket") with the system's text, and
    // leaves nothing open.
    ListenSocket(uint16_t port, const uint32_t& address, int backlog);
    ~ListenSocket() override;

    std::string name() const override { return "ListenSocket"; }
    // A connection was seen waiting and has not been taken yet.
    bool isReady() override { return waiting_ && !paused_; }
    // Ends a pause whose time has come; watches for the next connection.
    void prepareWait() override;
    // While paused, the end of the pause.
    bool getDeadline(utime& out) const override;

    uint16_t port() const { return port_; }
    bool paused() const { return paused_; }
    // The listening socket itself (for tests).
    int fd() const { return socket_; }
    // The errno of the last failed accept, 0 after one that succeeded.
    int lastError() const { return lastError_; }
    // Leaves the wait for kPauseMicroseconds: a caller that cannot use a
    // connection now (no descriptor for it) backs off instead of being
    // woken by each one.
    void pause();

    // How long the listener stays out of the wait when accepting fails for
    // lack of system resources.
    static constexpr int32_t kPauseMicroseconds = 100000;

  private:
    friend class Socket;
    // One waiting connection; raises "Unable to accept".
    platform::Accepted accept();
    // A connection waits: the watch has done its work.
    bool perform() override;
    // The watch leaves the wait.
    void unwatch();

    uint16_t port_;
    int socket_ = -1;
    int reserve_ = -1;
    bool watching_ = false;
    bool waiting_ = false;
    bool paused_ = false;
    utime resumeAt_ = utime_never;
    int lastError_ = 0;
};

}  // namespace io
