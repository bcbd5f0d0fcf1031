// Echo of 64-byte BER messages over 200 loopback connections: once through
// the front end's protocol states (BER reader and writer behind the crypto
// adapters, the handler slots, the priority selector), once through a
// libevent bufferevent echo server with four priorities, both driven by the
// same client in the same run. Target: the protocol states answer at least
// half as many messages per second as libevent.
//
// The client driver is a thread of its own with one epoll set over all its
// connections; each connection keeps one message in flight and sends the
// next when the echo is complete. The servers run in the benchmark's thread
// until the driver signals the end of an iteration.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/socketio/loopback_bench.h"
#include "common/logging.h"
#include "io/listen_socket.h"
#include "io/selector.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/connection.h"
#include "server/socketio/front_end.h"

namespace {

using socketbench::DoneSelectable;
using socketbench::fail;
using socketbench::freePort;
using socketbench::LibeventLoop;
using socketbench::loopback;

constexpr int kConnections = 200;
constexpr std::size_t kMessageSize = 64;
// Round trips of every connection in one iteration.
constexpr int kRounds = 50;

// A NegotiateNack whose encoding is exactly 64 octets.
std::vector<uint8_t> message() {
    protocol::NegotiateNack m;
    for (std::size_t reason = 0; reason < kMessageSize; ++reason) {
        m.reason.assign(reason, 'e');
        std::vector<uint8_t> bytes = protocol::encode(m, false);
        if (bytes.size() == kMessageSize) return bytes;
    }
    fail("no reason length gives a 64-byte message");
}

// The client side: connections to one server, driven from a thread.
class Driver {
  public:
    explicit Driver(uint16_t port) : message_(message()) {
        sockaddr_in addr = loopback(port);
        for (int i = 0; i < kConnections; ++i) {
            fds_.push_back(socketbench::connectTo(addr));
        }
    }
    ~Driver() {
        for (int fd : fds_) ::close(fd);
    }

    // Readable once an iteration's round trips are all done.
    int doneHandle() const { return done_.handle(); }
    void drainDone() { done_.drain(); }

    // Starts one iteration in a thread of its own.
    std::thread start() {
        return std::thread([this] { run(); });
    }

  private:
    void send(int fd) {
        if (::send(fd, message_.data(), message_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(message_.size()))
            fail("send");
    }

    void run() {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<int> remaining(fds_.size(), kRounds);
        std::vector<std::size_t> received(fds_.size(), 0);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, fds_[i], &ev);
            send(fds_[i]);
        }
        std::size_t open = fds_.size();
        epoll_event events[64];
        char buffer[4096];
        while (open > 0) {
            int n = ::epoll_wait(ep, events, 64, -1);
            for (int k = 0; k < n; ++k) {
                const std::size_t i = events[k].data.u64;
                ssize_t r = ::recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT);
                if (r <= 0) fail("recv");
                received[i] += static_cast<std::size_t>(r);
                while (received[i] >= kMessageSize && remaining[i] > 0) {
                    received[i] -= kMessageSize;
                    if (--remaining[i] > 0)
                        send(fds_[i]);
                    else
                        --open;
                }
            }
        }
        ::close(ep);
        done_.raise();
    }

    std::vector<uint8_t> message_;
    std::vector<int> fds_;
    socketbench::DoneSignal done_;
};

// ---- the front end's protocol states ----

int echo(BerProtocolState& s, protocol::BerValue& m) {
    s.enterState("echo", false);
    s.sendMessage(m, false);
    s.setInput(&echo);
    return BerProtocolState::GO_ON;
}

void BM_ProtocolStates(benchmark::State& state) {
    setLogMask(0);
    const uint16_t port = freePort();
    io::ListenSocket listener(port, htonl(INADDR_LOOPBACK), 256);
    Driver driver(port);
    for (int i = 0; i < kConnections; ++i) {
        io::waitReady(&listener, utime(10, 0));
        auto* s = new BerProtocolState(std::make_unique<SocketConnection>(listener), nullptr);
        s->setInput(&echo);
    }
    DoneSelectable done(driver.doneHandle());
    socketio::FrontEndSelector& selector = socketio::selector();
    selector.add(&done, nullptr, 1);
    for (auto _ : state) {
        std::thread client = driver.start();
        for (;;) {
            auto [ready, protocolState] = selector.wait();
            if (ready == &done) break;
            protocolState->onActivity(ready);
            if (protocolState->isDone()) fail("a connection ended");
        }
        client.join();
        driver.drainDone();
    }
    selector.remove(&done);
    while (!frontend::connectionList().empty()) {
        ProtocolState* s = frontend::connectionList().front();
        s->abort();
        delete s;
    }
    state.SetItemsProcessed(state.iterations() * kConnections * kRounds);
}

// ---- libevent ----

void echoRead(bufferevent* bev, void*) {
    evbuffer_add_buffer(bufferevent_get_output(bev), bufferevent_get_input(bev));
}

void echoEvent(bufferevent*, short what, void*) {
    if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) fail("a libevent connection ended");
}

struct LibeventServer {
    event_base* base = nullptr;
    std::vector<bufferevent*> connections;
};

void accepted(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
    auto* server = static_cast<LibeventServer*>(arg);
    bufferevent* bev = bufferevent_socket_new(server->base, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_priority_set(bev, 2);
    bufferevent_setcb(bev, echoRead, nullptr, echoEvent, nullptr);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
    server->connections.push_back(bev);
}

void BM_Libevent(benchmark::State& state) {
    const uint16_t port = freePort();
    LibeventServer server;
    LibeventLoop loop(port, 256, accepted, &server);
    server.base = loop.base;
    Driver driver(port);
    while (server.connections.size() < kConnections) event_base_loop(loop.base, EVLOOP_ONCE);
    loop.stopOn(driver.doneHandle());
    for (auto _ : state) {
        std::thread client = driver.start();
        event_base_dispatch(loop.base);
        client.join();
        driver.drainDone();
    }
    for (bufferevent* bev : server.connections) bufferevent_free(bev);
    state.SetItemsProcessed(state.iterations() * kConnections * kRounds);
}

BENCHMARK(BM_ProtocolStates)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Libevent)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
