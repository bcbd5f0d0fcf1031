// UDP echo round trips of 64-byte datagrams to an echo thread on loopback:
// once through io::UDPClientSocket and the loop's waits, once with bare
// sendto and recvfrom, in the same run against the same peer. The socket's
// cost is the ratio of the two (target: at most 1.3).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "io/selector.h"
#include "io/udp_socket.h"

namespace {

constexpr std::size_t kDatagram = 64;

// Echoes every datagram to its sender until it gets the empty one.
class EchoPeer {
  public:
    EchoPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buffer[2048];
            for (;;) {
                sockaddr_in from{};
                socklen_t n = sizeof from;
                const ssize_t r = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                             reinterpret_cast<sockaddr*>(&from), &n);
                if (r <= 0) return;
                ::sendto(fd_, buffer, static_cast<std::size_t>(r), 0,
                         reinterpret_cast<sockaddr*>(&from), n);
            }
        });
    }
    ~EchoPeer() {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = address();
        ::sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(s);
        thread_.join();
        ::close(fd_);
    }
    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        return a;
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

void BM_UdpEchoBare(benchmark::State& state) {
    EchoPeer peer;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = peer.address();
    char message[kDatagram];
    std::memset(message, 'u', sizeof message);
    char answer[2048];
    for (auto _ : state) {
        ::sendto(fd, message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (::recvfrom(fd, answer, sizeof answer, 0, nullptr, nullptr) != kDatagram) {
            state.SkipWithError("short echo");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_UdpEchoBare)->UseRealTime();

// As a program of the event loop does it: one selector for the socket's
// life, the sender in it while a datagram goes out, the receiver always.
void BM_UdpEchoClientSocket(benchmark::State& state) {
    EchoPeer peer;
    io::UDPClientSocket socket(1536);
    io::UDPAddress to;
    to.address = htonl(INADDR_LOOPBACK);
    to.port = peer.port();
    socket.sender.setPeer(to);
    io::Selector<int> loop;
    loop.add(&socket.receiver, 0);
    for (auto _ : state) {
        char* space = nullptr;
        socket.sender.writeBegin(space);
        std::memset(space, 'u', kDatagram);
        socket.sender.writeCommit(kDatagram);
        loop.add(&socket.sender, 1);
        std::size_t n = 0;
        for (bool answered = false; !answered;) {
            io::Selectable* ready = loop.wait().first;
            if (ready == &socket.sender) {
                loop.remove(&socket.sender);
                continue;
            }
            const char* data = nullptr;
            n = socket.receiver.readBegin(data);
            socket.receiver.readCommit(n);
            answered = true;
        }
        if (n != kDatagram) {
            state.SkipWithError("short echo");
            break;
        }
    }
    loop.remove(&socket.receiver);
}
BENCHMARK(BM_UdpEchoClientSocket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
