// Connections per second through the front end's frame: accept, read the
// client's ClientWants (no authentication), answer ServerOffers, and close
// when the client has gone; beside a libevent listener that answers the
// same bytes with the same reply bytes, both driven by one loopback client
// in the same run. Target: the frame takes at least half as many
// connections per second as libevent.
//
// The client driver is a thread of its own that keeps a few connections
// open at once: each sends the wants, waits for the whole reply and closes,
// and a new one takes its place until an iteration's connections are done.
// The servers run in the benchmark's thread until the driver signals the
// end of an iteration.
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
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/socketio/loopback_bench.h"
#include "common/logging.h"
#include "protocol/messages_login.h"
#include "protocol/string_io.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"

namespace {

using socketbench::DoneSelectable;
using socketbench::fail;
using socketbench::freePort;
using socketbench::LibeventLoop;
using socketbench::loopback;

// Connections of one iteration, and how many the driver keeps open at once.
constexpr int kConnections = 2000;
constexpr int kOpenAtOnce = 16;

std::vector<uint8_t> wantsBytes() {
    protocol::ClientWants w;
    w.version = 515;
    w.authentication.reset(new protocol::ClientNoAuth);
    return protocol::encode(w, false);
}

std::vector<uint8_t> offersBytes() {
    protocol::ServerOffers o;
    o.version = 515;
    o.authentication.reset(new protocol::ServerNoAuth);
    return protocol::encode(o, false);
}

// The client side: connections to one server, driven from a thread.
class Driver {
  public:
    explicit Driver(uint16_t port)
        : wants_(wantsBytes()), reply_(offersBytes().size()), addr_(loopback(port)) {}

    int doneHandle() const { return done_.handle(); }
    void drainDone() { done_.drain(); }

    std::thread start() {
        return std::thread([this] { run(); });
    }

  private:
    struct Slot {
        int fd = -1;
        std::size_t received = 0;
    };

    void open(int ep, Slot& slot, uint64_t index) {
        slot.fd = socketbench::connectTo(addr_);
        slot.received = 0;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = index;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, slot.fd, &ev);
        if (::send(slot.fd, wants_.data(), wants_.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(wants_.size()))
            fail("send");
    }

    void run() {
        int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::vector<Slot> slots(kOpenAtOnce);
        int started = 0;
        int finished = 0;
        for (std::size_t i = 0; i < slots.size() && started < kConnections; ++i, ++started)
            open(ep, slots[i], i);
        epoll_event events[kOpenAtOnce];
        char buffer[256];
        while (finished < kConnections) {
            int n = ::epoll_wait(ep, events, kOpenAtOnce, -1);
            for (int k = 0; k < n; ++k) {
                Slot& slot = slots[events[k].data.u64];
                ssize_t r = ::recv(slot.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (r <= 0) fail("recv");
                slot.received += static_cast<std::size_t>(r);
                if (slot.received < reply_) continue;
                ::close(slot.fd);
                ++finished;
                if (started < kConnections) {
                    open(ep, slot, events[k].data.u64);
                    ++started;
                }
            }
        }
        ::close(ep);
        done_.raise();
    }

    std::vector<uint8_t> wants_;
    std::size_t reply_;
    sockaddr_in addr_;
    socketbench::DoneSignal done_;
};

// ---- the front end's frame ----

void BM_FrontEndFrame(benchmark::State& state) {
    setLogMask(0);
    socketio::configuration().socketio_max_connections = 300;
    const uint16_t port = freePort();
    {
        socketio::Frame frame(nullptr);
        frame.listen(port, htonl(INADDR_LOOPBACK));
        frame.addToSelector();
        Driver driver(port);
        DoneSelectable done(driver.doneHandle());
        socketio::selector().add(&done, nullptr, 1);
        for (auto _ : state) {
            std::thread client = driver.start();
            while (frame.turn() != &done) {
            }
            client.join();
            driver.drainDone();
        }
        socketio::selector().remove(&done);
        socketio::closeAllConnections();
    }
    state.SetItemsProcessed(state.iterations() * kConnections);
}

// ---- libevent ----

struct LibeventServer {
    event_base* base = nullptr;
    std::size_t wantsSize = wantsBytes().size();
    std::vector<uint8_t> reply = offersBytes();
};

void answerRead(bufferevent* bev, void* arg) {
    auto* server = static_cast<LibeventServer*>(arg);
    evbuffer* in = bufferevent_get_input(bev);
    if (evbuffer_get_length(in) < server->wantsSize) return;
    evbuffer_drain(in, evbuffer_get_length(in));
    bufferevent_write(bev, server->reply.data(), server->reply.size());
}

void answerEvent(bufferevent* bev, short what, void*) {
    if ((what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) != 0) bufferevent_free(bev);
}

void accepted(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
    auto* server = static_cast<LibeventServer*>(arg);
    bufferevent* bev = bufferevent_socket_new(server->base, fd, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_priority_set(bev, 2);
    bufferevent_setcb(bev, answerRead, nullptr, answerEvent, server);
    bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void BM_Libevent(benchmark::State& state) {
    const uint16_t port = freePort();
    LibeventServer server;
    LibeventLoop loop(port, socketio::kListenBacklog, accepted, &server);
    server.base = loop.base;
    Driver driver(port);
    loop.stopOn(driver.doneHandle());
    for (auto _ : state) {
        std::thread client = driver.start();
        event_base_dispatch(loop.base);
        client.join();
        driver.drainDone();
    }
    state.SetItemsProcessed(state.iterations() * kConnections);
}

BENCHMARK(BM_FrontEndFrame)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Libevent)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
