// Get round trips to Debian's snmpd on loopback through the codec
// (sendGetRequest over the program's UDP socket, readResponse with its
// decoding into values), beside a plain sendto/recvfrom loop that replays
// the same request, encoded once, to the same agent in the same run. The
// agent's own work is in both; the difference is what the codec and the
// socket layer cost.
//
// Reported: round_trips_per_s.
//
// Target: the codec's round trips per second within 1.2x of the plain
// loop's.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "server/snmp/wire/snmp_codec.h"
#include "tests/support/snmpd_agent.h"

namespace {

const char* const kCommunity = "kv-bench";
const ObjId kSysUpTime0{1, 3, 6, 1, 2, 1, 1, 3, 0};

testsupport::SnmpdAgent& agent() {
    static testsupport::SnmpdAgent a(std::string("rocommunity ") + kCommunity + " 127.0.0.1");
    return a;
}

io::UDPAddress agentAddress() {
    io::UDPAddress a;
    a.address = htonl(INADDR_LOOPBACK);
    a.port = agent().port();
    return a;
}

void BM_CodecGet(benchmark::State& state) {
    if (agent().port() == 0) {
        state.SkipWithError(agent().error().c_str());
        return;
    }
    io::UDPClientSocket socket(snmp::kDatagramSize);
    const io::UDPAddress to = agentAddress();
    for (auto _ : state) {
        const int32_t id =
            snmp::sendGetRequest(socket, to, snmp::kVersion2c, kCommunity, kSysUpTime0);
        snmp::Response r;
        snmp::readResponse(socket, r);
        if (r.requestId != id || r.bindings.size() != 1) {
            state.SkipWithError("unexpected response");
            return;
        }
        benchmark::DoNotOptimize(r.bindings[0].second.toInt());
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainGet(benchmark::State& state) {
    if (agent().port() == 0) {
        state.SkipWithError(agent().error().c_str());
        return;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(agent().port());
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::vector<uint8_t> request =
        snmp::encodeRequest(false, 77, snmp::kVersion2c, kCommunity, {kSysUpTime0});
    std::vector<uint8_t> buffer(snmp::kDatagramSize);
    for (auto _ : state) {
        ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                 sizeof sa);
        const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0, nullptr, nullptr);
        if (n <= 0) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    ::close(fd);
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PlainGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CodecGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainGet)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CodecGet)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
