// The service manager's side channel: how a program run as a service tells
// systemd that it is up, that it is stopping, and that it needs more time.
//
// The manager names a datagram socket in NOTIFY_SOCKET (a path, or an
// abstract address when it starts with "@"). The socket is taken once and
// the variable is removed from the environment, so that no program the
// service starts speaks for it. Sending is best effort: a manager that does
// not listen changes nothing.
#pragma once

#include <string>
#include <string_view>

namespace platform {

class Service {
  public:
    Service() = default;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    // Takes NOTIFY_SOCKET. 0, or ENOTCONN when the program does not run
    // under a service manager (no such variable), or the errno of a socket
    // that cannot be made or of an address that does not fit.
    int open();
    bool isOpen() const { return fd_ >= 0; }

    // Sends one state message ("READY=1", "STOPPING=1",
    // "EXTEND_TIMEOUT_USEC=..."); errors are ignored.
    void notify(std::string_view state) const;

  private:
    int fd_ = -1;
    std::string address_;
};

}  // namespace platform
