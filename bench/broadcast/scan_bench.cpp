// Scans answered on loopback by the real kelvun-broadcast, beside a plain
// recvfrom/sendto echo of the same datagrams (no CRC, no event loop) in
// another process, measured in the same run.
//
// The benchmark process plays the daemon: it owns the message pool
// (sibling 0), starts kelvun-broadcast from the build tree, answers its
// configuration request with a free port and waits for its INIT_OK. A
// client socket of the benchmark, tied to the server's port, then sends
// scan requests and reads the answers. The argument is the number of scans
// in flight: 1 sends one scan and waits for its answer (each answer costs a
// full wake-up on both sides), 64 sends 64 and then reads 64 (the server's
// loop runs without waiting between datagrams).
//
// Reported: answers_per_s, and s_per_answer (shown in microseconds).
//
// Target: the broadcaster's time per answer within 2x of the echo's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/crc32.h"
#include "queues/messages.h"
#include "server/broadcast/broadcaster.h"
#include "tests/server/scheduler/scheduler_pool.h"

namespace {

constexpr std::size_t kScanSize = 20;

void putWord(uint8_t* p, uint32_t v) {
    const uint32_t w = htonl(v);
    std::memcpy(p, &w, 4);
}

// A datagram of the scan's size: with the CRC for the broadcaster, the same
// bytes for the echo (which looks at none of them).
struct Scan {
    uint8_t request[kScanSize];
    uint8_t answer[kScanSize];
    Scan() {
        putWord(request, broadcast::kMagic);
        putWord(request + 4, broadcast::kBuild);
        putWord(request + 8, broadcast::kScan);
        putWord(request + 12, broadcast::kScanRequest);
        putWord(request + 16, security::crc32(request, 16));
        std::memcpy(answer, request, kScanSize);
        putWord(answer + 12, broadcast::kScanAnswer);
        putWord(answer + 16, security::crc32(answer, 16));
    }
};

int udpSocket(uint16_t port, bool bindIt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bindIt) {
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

uint16_t freePort() {
    int fd = udpSocket(0, true);
    uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

// Sends inFlight scans, then reads as many answers; false on a lost or
// wrong answer.
bool exchange(int fd, const Scan& scan, const uint8_t* expected, int64_t inFlight) {
    for (int64_t i = 0; i < inFlight; ++i)
        if (::send(fd, scan.request, kScanSize, 0) != static_cast<ssize_t>(kScanSize)) return false;
    for (int64_t i = 0; i < inFlight; ++i) {
        uint8_t got[64];
        if (::recv(fd, got, sizeof got, 0) != static_cast<ssize_t>(kScanSize) ||
            std::memcmp(got, expected, kScanSize) != 0)
            return false;
    }
    return true;
}

void run(benchmark::State& state, uint16_t port, const uint8_t* expected) {
    const Scan scan;
    const int64_t inFlight = state.range(0);
    int fd = udpSocket(port, false);
    for (auto _ : state) {
        if (!exchange(fd, scan, expected, inFlight)) {
            state.SkipWithError("an answer was lost");
            break;
        }
    }
    ::close(fd);
    const double answers = static_cast<double>(state.iterations() * inFlight);
    state.counters["answers_per_s"] = benchmark::Counter(answers, benchmark::Counter::kIsRate);
    state.counters["s_per_answer"] =
        benchmark::Counter(answers, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ---- the broadcaster ----

class Broadcaster {
  public:
    bool start() {
        signal(SIGPIPE, SIG_IGN);
        port = freePort();
        if (pool_.start(-1, "kelvun-broadcast") != 0) return false;
        for (;;) {
            pool_.tick.deadline = utime_add(utime_now(), utime(10, 0));
            if (pool_.wait() == scheduler::test::SchedulerPool::kTick) return false;
            std::unique_ptr<queues::event> e = pool_.queue().receive();
            if (!e) continue;
            if (e->type == queues::REQUEST_SERVER_CONFIGURATION) {
                control::Server_Configuration_Fields config;
                config.socketio_bind_port = port;
                config.broadcast_bind_port = port;
                pool_.queue().send(
                    queues::event_of<queues::SERVER_CONFIGURATION>(e->dest, e->inresponse, config));
            }
            if (e->type == queues::INIT_OK) return true;
        }
    }

    uint16_t port = 0;

  private:
    scheduler::test::SchedulerPool pool_{"kelvun-brdc-bench", 16 << 20, 4 << 20};
};

Broadcaster& broadcaster() {
    static Broadcaster b;
    static bool ok = b.start();
    if (!ok) std::abort();
    return b;
}

void BM_Broadcaster(benchmark::State& state) {
    Broadcaster& b = broadcaster();
    const Scan scan;
    run(state, b.port, scan.answer);
}

// ---- the echo ----

class Echo {
  public:
    Echo() {
        int fd = udpSocket(0, true);
        port = boundPort(fd);
        pid_ = ::fork();
        if (pid_ == 0) {
            uint8_t buffer[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0)
                    ::sendto(fd, buffer, static_cast<std::size_t>(n), 0,
                             reinterpret_cast<sockaddr*>(&from), len);
            }
        }
        ::close(fd);
    }
    ~Echo() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    uint16_t port = 0;

  private:
    pid_t pid_;
};

void BM_PlainEcho(benchmark::State& state) {
    static Echo echo;
    const Scan scan;
    run(state, echo.port, scan.request);
}

BENCHMARK(BM_Broadcaster)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_PlainEcho)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
