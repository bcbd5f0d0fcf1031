// Secured grid messages of 1 KiB and 16 KiB from one station's router to
// the other's over one link: the sending station's secure send (padding,
// AES-256-CBC, the grid message on the link's connection), loopback TCP,
// and the receiving station's link main state (decoding, the source and
// secret checks, deciphering, the hand-over to its router). Beside it, in
// the same run, a baseline relay: two loopback sockets carrying
// length-prefixed frames, AES-256-CBC with the same cipher on both ends.
// Target: within 3x of the baseline's time per message.
//
// Both stations live in this one process, so they share the station's
// tables: the link runs from this station to itself, which is what the
// receiving side's checks (destination, source, secret) then see.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench/socketio/loopback_bench.h"
#include "common/logging.h"
#include "io/listen_socket.h"
#include "io/socket.h"
#include "io/timer.h"
#include "queues/childqueue.h"
#include "queues/ioprim.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/connection.h"
#include "server/socketio/front_end.h"
#include "server/socketio/grid_handshake.h"
#include "server/socketio/grid_links.h"
#include "server/socketio/grid_send.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/routing_table.h"
#include "server/socketio/station_table.h"
#include "tql/aes.h"
#include "tql/random.h"

namespace {

using socketbench::fail;
using socketbench::freePort;
using socketbench::loopback;

constexpr uint32_t kStation = 0x0a000002;
const tql::id_t kLink{7, 42};

// The queue to the parent: what the stations send their router is
// counted and dropped.
struct CountingOStream final : io::OStream {
    std::string name() const override { return "CountingOStream"; }
    bool isReady() override { return true; }
    std::size_t writeBegin(char*& data) override {
        data = area;
        return sizeof area;
    }
    void writeCommit(std::size_t n) override { written += n; }
    void close() override {}
    char area[1 << 16];
    uint64_t written = 0;
};

struct SilentIStream final : io::IStream {
    std::string name() const override { return "SilentIStream"; }
    bool isReady() override { return false; }
    std::size_t readBegin(const char*&) override { return 0; }
    void readCommit(std::size_t) override {}
    void close() override {}
};

SharedSecret secret256() {
    SharedSecret secret;
    secret.sizeCode = 2;
    secret.key.randomize(256, rand_fill);
    return secret;
}

// The two stations and their link.
class Stations {
  public:
    Stations() : parent_(&in_, &out_), queue_(parent_) {
        queues::setParentQueue(&queue_);
        setLogMask(0);
        socketio::storeCurrentTime();
        socketio::configuration().grid_default_ttl = 8;
        auto config = std::make_unique<tql::select_result_t>();
        config->class_ = 51;
        config->properties[3400] = tql::property_gid_t::create(3400, kStation);
        socketio::gridConfiguration() = std::move(config);

        const uint16_t port = freePort();
        io::ListenSocket listener(port, htonl(INADDR_LOOPBACK), 4);
        io::SocketConnector connector(htonl(INADDR_LOOPBACK), port);
        io::waitReady(&listener, utime(10, 0));
        receiving_ = new BerProtocolState(std::make_unique<SocketConnection>(listener), nullptr);
        io::waitReady(&connector, utime(10, 0));
        sending_ = new BerProtocolState(
            std::make_unique<SocketConnection>(std::make_unique<io::Socket>(connector)), nullptr);
        auto own = std::make_unique<link_state>();
        own->connection = receiving_;
        own->state = 3;
        own->link = kLink;
        receiving_->adoptLink(std::move(own));
        receiving_->setConnectionKind(ConnectionKind::gridLink);
        socketio::handshakeOf(*receiving_).peerGid = kStation;
        receiving_->setInput(&gridMainMachine, true);

        socketio::linkTable().addOutbound(kLink, sending_);
        socketio::routingTable().addNextHop(kStation, kLink);
        socketio::StationEntry station;
        station.secret = secret256();
        socketio::stationTable().store(kStation, station);
        socketio::selector().add(&idle_, nullptr, 3);
    }
    ~Stations() {
        socketio::selector().remove(&idle_);
        for (BerProtocolState* s : {sending_, receiving_}) {
            s->abort();
            delete s;
        }
        socketio::linkTable().clear();
        socketio::routingTable().clear();
        socketio::stationTable().clear();
        socketio::gridConfiguration().reset();
        queues::setParentQueue(nullptr);
    }

    // One message through; its hand-over to the router is complete once
    // the router's queue has taken that many more bytes.
    void relay(const std::string& payload, uint64_t routerBytes) {
        const uint64_t target = out_.written + routerBytes;
        if (socketio::secureSend(kStation, payload) != 0) fail("secureSend");
        while (out_.written < target) turn(utime_never);
    }
    // What one message gives the router: run until the loop falls idle.
    uint64_t routerBytesOf(const std::string& payload) {
        const uint64_t before = out_.written;
        if (socketio::secureSend(kStation, payload) != 0) fail("secureSend");
        while (turn(utime_add(utime_now(), utime(0, 200000)))) {
        }
        return out_.written - before;
    }

  private:
    // One turn of the loop; false when the idle timer fired.
    bool turn(const utime& idleAt) {
        idle_.deadline = idleAt;
        auto [ready, state] = socketio::selector().wait();
        if (ready == &idle_) return false;
        if (state != nullptr) state->onActivity(ready);
        return true;
    }

    SilentIStream in_;
    CountingOStream out_;
    fdio parent_;
    queues::childqueue queue_;
    io::Timer idle_;
    BerProtocolState* sending_ = nullptr;
    BerProtocolState* receiving_ = nullptr;
};

void BM_GridLinkSecuredMessage(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'g');
    Stations stations;
    const uint64_t routerBytes = stations.routerBytesOf(payload);
    for (auto _ : state) stations.relay(payload, routerBytes);
    state.SetItemsProcessed(state.iterations());
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GridLinkSecuredMessage)->Arg(1024)->Arg(16384)->UseRealTime();

// ---- the baseline relay ----

void writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) fail("send");
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void readAll(int fd, char* data, std::size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, data, n, 0);
        if (r <= 0) fail("recv");
        data += r;
        n -= static_cast<std::size_t>(r);
    }
}

void BM_BaselineRelay(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'g');
    const SharedSecret secret = secret256();
    const uint16_t port = freePort();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    ::listen(listener, 1);
    const int sender = socketbench::connectTo(addr);
    const int receiver = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string frame;
    for (auto _ : state) {
        const std::string cipher = aesEncryptString(payload, secret);
        const uint32_t length = htonl(static_cast<uint32_t>(cipher.size()));
        frame.assign(reinterpret_cast<const char*>(&length), sizeof length);
        frame += cipher;
        writeAll(sender, frame.data(), frame.size());
        uint32_t header = 0;
        readAll(receiver, reinterpret_cast<char*>(&header), sizeof header);
        std::string received(ntohl(header), '\0');
        readAll(receiver, received.data(), received.size());
        benchmark::DoNotOptimize(aesDecryptString(received, secret));
    }
    ::close(sender);
    ::close(receiver);
    ::close(listener);
    state.SetItemsProcessed(state.iterations());
    state.counters["messages/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BaselineRelay)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
