// What the front end's benchmarks share: loopback addresses, the driver's
// end-of-iteration signal as a selectable of the front end's selector, and
// a libevent base with four priorities, a listener and a stop event.
#pragma once

#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io/selectable.h"

namespace socketbench {

[[noreturn]] inline void fail(const char* what) {
    std::perror(what);
    std::abort();
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
}

inline uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A blocking client socket connected to addr, without Nagle's delay.
inline int connectTo(const sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The driver's end of an iteration: raised by the driver's thread, waited
// on by the server's loop, drained before the next iteration.
class DoneSignal {
  public:
    DoneSignal() : fd_(::eventfd(0, EFD_CLOEXEC)) {}
    ~DoneSignal() { ::close(fd_); }
    DoneSignal(const DoneSignal&) = delete;
    DoneSignal& operator=(const DoneSignal&) = delete;

    int handle() const { return fd_; }
    void raise() {
        uint64_t one = 1;
        if (::write(fd_, &one, sizeof one) != sizeof one) fail("write done");
    }
    void drain() {
        uint64_t n;
        if (::read(fd_, &n, sizeof n) != sizeof n) fail("read done");
    }

  private:
    int fd_;
};

// The driver's end-of-iteration descriptor as a member of the selector.
struct DoneSelectable : io::Selectable {
    explicit DoneSelectable(int f) : fd(f) {}
    ~DoneSelectable() override { unregisterAll(); }
    std::string name() const override { return "done"; }
    platform::Handle handle() const override { return fd; }
    bool isReady() override { return false; }
    int fd;
};

// A libevent base with four priorities and a listener on the loopback
// port; stopOn adds an event at priority 1 that ends the dispatch when the
// driver's descriptor becomes readable.
class LibeventLoop {
  public:
    LibeventLoop(uint16_t port, int backlog, evconnlistener_cb accepted, void* arg)
        : base(event_base_new()) {
        event_base_priority_init(base, 4);
        sockaddr_in addr = loopback(port);
        listener_ =
            evconnlistener_new_bind(base, accepted, arg, LEV_OPT_REUSEABLE | LEV_OPT_CLOSE_ON_FREE,
                                    backlog, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (listener_ == nullptr) fail("evconnlistener_new_bind");
    }
    ~LibeventLoop() {
        if (done_ != nullptr) event_free(done_);
        evconnlistener_free(listener_);
        event_base_free(base);
    }
    LibeventLoop(const LibeventLoop&) = delete;
    LibeventLoop& operator=(const LibeventLoop&) = delete;

    void stopOn(int doneFd) {
        done_ = event_new(base, doneFd, EV_READ | EV_PERSIST, stop, base);
        event_priority_set(done_, 1);
        event_add(done_, nullptr);
    }

    event_base* base;

  private:
    static void stop(evutil_socket_t, short, void* arg) {
        event_base_loopbreak(static_cast<event_base*>(arg));
    }

    evconnlistener* listener_;
    event* done_ = nullptr;
};

}  // namespace socketbench
