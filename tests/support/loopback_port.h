// A loopback TCP port held for a test. Picking a free port and closing it
// before a program binds it leaves the port open to any other process in
// between (the kernel hands it to the next bind to port 0 or outgoing
// connection); a held port stays bound with SO_REUSEADDR, not listening, so
// that no one else gets it while a listener that sets SO_REUSEADDR too (as
// every listener of the suite does) can still bind and listen on it. Until
// such a listener comes, connections to it are refused.
//
// The hold is on the wildcard address: a hold on 127.0.0.1 alone leaves the
// port free on every other address, so a client that binds 127.0.0.7 before
// it connects can be given it, and a server that listens on all addresses
// then fails with "Address already in use". A wildcard hold stops a bind to
// the port on any address, while a listener of the suite can still take it
// on one address or on all.
//
// When the kernel has no port left to give (closed connections wait on all
// of them), the hold is on a free port below the range it gives from.
#pragma once

#include <cstdint>

namespace testsupport {

class LoopbackPort {
  public:
    // Binds a free port on every address; port() is 0 when that fails.
    LoopbackPort();
    ~LoopbackPort();
    LoopbackPort(LoopbackPort&& other) noexcept;
    LoopbackPort& operator=(LoopbackPort&& other) noexcept;
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
