// What the broadcaster's tests send and expect: scan datagrams in their
// wire form, a start of the program on free UDP ports, and a client socket
// that waits for answers inside whatever loop the test runs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "io/udp_socket.h"
#include "protocol/broadcast_datagrams.h"

namespace broadcast::test {

using Bytes = std::vector<uint8_t>;

inline Bytes words(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws)
        for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(w >> shift));
    return b;
}

// The bytes followed by their CRC, most significant byte first.
inline Bytes withCrc(Bytes b) {
    const uint32_t crc = security::crc32(b.data(), b.size());
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(crc >> shift));
    return b;
}

inline Bytes scanRequest() { return withCrc(words({kMagic, kBuild, kScan, kScanRequest})); }
inline Bytes scanAnswer() { return withCrc(words({kMagic, kBuild, kScan, kScanAnswer})); }

inline uint16_t localPort(const io::UDPSocket& s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(s.descriptor(), reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A UDP port on which nothing listens when it is asked for (the system's
// next free one, never 3241 unless that happens to be free and next), for
// a program; a socket of the test binds port 0 and reads its port back
// instead.
inline uint16_t freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// The broadcaster binds its UDP port without address reuse, so that no
// socket can hold the port for it: another process may bind a port between
// its pick and the program's bind. start() picks free ports and starts the
// program up to its end or its readiness; while it ended because a port was
// taken (portTaken), it is started again on newly picked ones.
template <class Started, class Start, class PortTaken>
std::unique_ptr<Started> startOnFreeUdpPorts(Start start, PortTaken portTaken) {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
        std::unique_ptr<Started> started = start();
        if (attempt == kAttempts || !portTaken(*started)) return started;
    }
}

// A client socket of the test. Its receive completes in any wait of the
// thread (the test's own loop included) once it was started; arrived()
// starts it and takes what has come.
class Client {
  public:
    // Room for datagrams larger than the broadcaster takes.
    Client() : socket_(2048) {}

    uint16_t port() const { return localPort(socket_); }

    void send(uint16_t port, const Bytes& bytes, uint32_t address = htonl(INADDR_LOOPBACK)) {
        io::UDPAddress to;
        to.address = address;
        to.port = port;
        io::waitReady(&socket_.sender);
        socket_.sender.setPeer(to);
        char* data = nullptr;
        socket_.sender.writeBegin(data);
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        socket_.sender.writeCommit(bytes.size());
        io::waitReady(&socket_.sender);
    }

    // True once at least n datagrams have come.
    bool arrived(std::size_t n = 1) {
        while (socket_.receiver.isReady()) {
            const char* data = nullptr;
            std::size_t length = socket_.receiver.readBegin(data);
            answers.emplace_back(data, data + length);
            sources.push_back(socket_.receiver.source());
            socket_.receiver.readCommit(length);
        }
        socket_.receiver.prepareWait();
        return answers.size() >= n;
    }

    // Waits on the socket alone until at least n datagrams have come, at
    // most 20 s.
    bool await(std::size_t n = 1) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!arrived(n)) {
            if (std::chrono::steady_clock::now() > end) return false;
            try {
                io::waitReady(&socket_.receiver, utime(0, 100000));
            } catch (const io::ETimeout&) {
            }
        }
        return true;
    }

    std::vector<Bytes> answers;
    std::vector<io::UDPAddress> sources;

  private:
    io::UDPClientSocket socket_;
};

}  // namespace broadcast::test
