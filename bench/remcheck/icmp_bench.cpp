// One kelvun-icmp child pinging 127.0.0.1 2000 times at a spacing of
// 1000 microseconds, beside a plain loop that sends the same 2000 echo
// requests over a raw socket with sendto at the same spacing and reads the
// replies with recvfrom, measured in the same run.
//
// Both run in user and network namespaces of their own (root there, with
// CAP_NET_RAW, and the loopback interface up), so that no privilege is
// needed and no other traffic reaches the sockets. The benchmark process is
// the child's parent: it answers the child's configuration request, writes
// the 2000 ICMP_REQUEST events and reads the 2000 ICMP_ECHO_REPLY events.
//
// Reported: pings_per_s for both. Target: the child reaches at least 0.9
// of the plain loop's pings per second. The spacing bounds both at 1000 per
// second: the figure shows what the child adds to each ping.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io/process.h"
#include "io/selector.h"
#include "platform/process_init.h"
#include "queues/event_stream.h"
#include "queues/messages.h"
#include "server/icmp/icmp.h"
#include "tests/support/netns.h"

namespace {

constexpr int kPings = 2000;
constexpr uint32_t kSpacing = 1000;  // microseconds

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

class IcmpChild {
  public:
    IcmpChild() {
        io::ProcessDescription desc(std::string(KELVUN_BIN_DIR) + "/kelvun-icmp");
        desc.overlappedPipes = true;
        proc_ = std::make_unique<io::Process>(desc);
        stream_ = std::make_unique<protocol::ioprim>(&proc_->stdoutStream(),
                                                     &proc_->stdinStream());
        for (;;) {
            std::unique_ptr<queues::event> e = next();
            if (e->type != queues::REQUEST_SERVER_CONFIGURATION) continue;
            control::Server_Configuration_Fields config;
            config.log_mask = 0;
            config.remcheck_ping_spacing = kSpacing;
            *stream_ << queues::event_of<queues::SERVER_CONFIGURATION>(e->dest, e->inresponse,
                                                                        config);
            stream_->flush();
            return;
        }
    }

    // Pings n times; the number answered.
    int run(int n, int32_t& serial) {
        for (int i = 0; i < n; ++i) {
            remcheck::Icmp_Request_Data r;
            r.cmd = 0;
            r.addr.addr = loopback();
            r.serial = serial;
            r.id = tql::id_t{7, static_cast<uint32_t>(serial)};
            r.good_time = -1;
            r.acceptable_time = 1000;
            r.max_attempts = 1;
            serial = (serial + 1) & 0xffff;
            *stream_ << queues::event_of<queues::ICMP_REQUEST>(-1, 0, r);
        }
        stream_->flush();
        int good = 0;
        for (int got = 0; got < n;) {
            std::unique_ptr<queues::event> e = next();
            if (e->type != queues::ICMP_ECHO_REPLY) continue;
            ++got;
            good += static_cast<queues::event_of<queues::ICMP_ECHO_REPLY>&>(*e)
                        .payload.stats.result == 0;
        }
        return good;
    }

  private:
    std::unique_ptr<queues::event> next() {
        std::unique_ptr<queues::event> e;
        *stream_ >> e;
        return e;
    }

    std::unique_ptr<io::Process> proc_;
    std::unique_ptr<protocol::ioprim> stream_;
};

void BM_IcmpChild(benchmark::State& state) {
    IcmpChild child;
    int32_t serial = 1;
    int64_t pings = 0;
    int failed = 0;
    for (auto _ : state) {
        failed += kPings - child.run(kPings, serial);
        pings += kPings;
    }
    state.counters["pings_per_s"] =
        benchmark::Counter(static_cast<double>(pings), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

// The floor: sendto, then recvfrom whatever comes until the spacing has
// passed.
int plainRound(int fd, int n, uint16_t ident) {
    using Clock = std::chrono::steady_clock;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback();
    unsigned char packet[icmp::kPacketSize];
    unsigned char in[1500];
    int answered = 0;
    // Reads what arrives until the time has come, waiting in ppoll for the
    // rest of the time each round.
    auto drain = [&](Clock::time_point until) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
            if (left.count() <= 0) return;
            const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                                static_cast<long>(left.count() % 1000000000)};
            pollfd p{fd, POLLIN, 0};
            if (::ppoll(&p, 1, &wait, nullptr) <= 0) continue;
            const ssize_t k = ::recvfrom(fd, in, sizeof in, MSG_DONTWAIT, nullptr, nullptr);
            if (k < 28) continue;
            const std::size_t h = (in[0] & 0x0f) * 4u;
            if (k < static_cast<ssize_t>(h + 8)) continue;
            uint16_t id;
            std::memcpy(&id, in + h + 4, 2);
            if (in[h] == 0 && id == ident) ++answered;
        }
    };
    for (int i = 0; i < n; ++i) {
        icmp::fillEchoRequest(packet, ident, static_cast<uint16_t>(i));
        ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        drain(Clock::now() + std::chrono::microseconds(kSpacing));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (answered < n && Clock::now() < deadline) drain(Clock::now() + std::chrono::milliseconds(1));
    return answered;
}

void BM_PlainPingLoop(benchmark::State& state) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        state.SkipWithError("no raw socket");
        return;
    }
    const auto ident = static_cast<uint16_t>(::getpid());
    int64_t pings = 0;
    int failed = 0;
    for (auto _ : state) {
        failed += kPings - plainRound(fd, kPings, ident);
        pings += kPings;
    }
    ::close(fd);
    state.counters["pings_per_s"] =
        benchmark::Counter(static_cast<double>(pings), benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

}  // namespace

BENCHMARK(BM_IcmpChild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainPingLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    std::optional<std::string> verdict = testsupport::inNetworkNamespace([&] {
        platform::initProcess();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        std::fflush(stdout);
        return std::string();
    });
    if (!verdict) {
        std::fprintf(stderr, "icmp_bench: user namespaces are not available here\n");
        return 0;
    }
    if (!verdict->empty()) {
        std::fprintf(stderr, "icmp_bench: %s\n", verdict->c_str());
        return 1;
    }
    return 0;
}
