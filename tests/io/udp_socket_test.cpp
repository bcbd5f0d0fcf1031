#include "io/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "io/exceptions.h"
#include "io/selector.h"
#include "platform/process_init.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

io::UDPAddress loopback(uint16_t port) {
    io::UDPAddress a;
    a.address = kLoopback;
    a.port = port;
    return a;
}

uint16_t localPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A plain blocking datagram socket of the test on a loopback port: it sends
// what the socket under test cannot (an empty datagram, one larger than the
// buffer) and receives what it sends.
struct Peer {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    Peer() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        port = localPort(fd);
        timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~Peer() { ::close(fd); }
    void sendTo(uint16_t to, const std::string& bytes) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        sa.sin_port = htons(to);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa),
                           sizeof sa),
                  static_cast<ssize_t>(bytes.size()));
    }
    // The next datagram, or nullopt after the receive limit.
    std::optional<std::string> receive() const {
        char buffer[70000];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // From now on takes datagrams from the loopback port alone: the system
    // refuses every other sender's as for a port that nobody holds.
    void admitOnly(uint16_t from) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        sa.sin_port = htons(from);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    }
};

// A port closed to the socket under test, and still held: a port given up
// instead could be taken by another process before the datagram comes.
struct ClosedPort : Peer {
    ClosedPort() { admitOnly(port); }
};

// One datagram through the sender, as a program sends it.
void send(io::UDPSocket& s, const io::UDPAddress& to, const std::string& bytes) {
    io::waitReady(&s.sender);
    s.sender.setPeer(to);
    char* data = nullptr;
    ASSERT_GE(s.sender.writeBegin(data), bytes.size());
    std::memcpy(data, bytes.data(), bytes.size());
    s.sender.writeCommit(bytes.size());
    io::waitReady(&s.sender);
}

// The whole next datagram the receiver buffers, or nullopt after 20 s.
std::optional<std::string> receive(io::UDPSocket& s) {
    try {
        io::waitReady(&s.receiver, utime(20, 0));
    } catch (const io::ETimeout&) {
        return std::nullopt;
    }
    const char* data = nullptr;
    std::size_t n = s.receiver.readBegin(data);
    std::string out(data, n);
    s.receiver.readCommit(n);
    return out;
}

// Until an error report of the system waits on the descriptor.
bool errorPending(int fd) {
    pollfd p{fd, 0, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLERR) != 0) return true;
    }
    return false;
}

class UDPSockets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }
};

TEST_F(UDPSockets, HalvesAreNamedAfterTheSocket) {
    io::UDPClientSocket s(64);
    EXPECT_EQ(s.receiver.name(), "UDPReceiver()");
    EXPECT_EQ(s.sender.name(), "UDPSender()");
    s.name = "snmp";
    EXPECT_EQ(s.receiver.name(), "UDPReceiver(snmp)");
    EXPECT_EQ(s.sender.name(), "UDPSender(snmp)");
}

TEST_F(UDPSockets, ClientSocketIsBoundToAPortOfItsOwnAndNotInherited) {
    io::UDPClientSocket s(64);
    ASSERT_TRUE(s.isOpen());
    EXPECT_NE(localPort(s.descriptor()), 0);
    EXPECT_NE(::fcntl(s.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    // Empty at first: nothing to read, room for a whole datagram, no peer.
    EXPECT_FALSE(s.receiver.isReady());
    EXPECT_TRUE(s.sender.isReady());
    char* data = nullptr;
    EXPECT_EQ(s.sender.writeBegin(data), 64u);
    EXPECT_EQ(s.sender.peer().address, 0u);
    EXPECT_EQ(s.receiver.source().port, 0);
}

TEST_F(UDPSockets, DatagramsGoBothWaysAndTheSourcePortIsInHostOrder) {
    io::UDPClientSocket a(1536), b(1536);
    const uint16_t portA = localPort(a.descriptor());
    send(a, loopback(localPort(b.descriptor())), "question");
    EXPECT_EQ(receive(b), "question");
    EXPECT_EQ(b.receiver.source().address, kLoopback);
    EXPECT_EQ(b.receiver.source().port, portA);
    send(b, b.receiver.source(), "answer");
    EXPECT_EQ(receive(a), "answer");
}

TEST_F(UDPSockets, ServerSocketBindsItsPortAndATakenOneFails) {
    Peer holder;
    try {
        io::UDPServerSocket s(holder.port);
        FAIL() << "bound a taken port";
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.text(), "Failed to bind socket to port: Address already in use");
    }
    io::UDPServerSocket s(0);
    const uint16_t port = localPort(s.descriptor());
    EXPECT_NE(port, 0);
    char* data = nullptr;
    EXPECT_EQ(s.sender.writeBegin(data), io::UDPServerSocket::kBufferSize);
    Peer p;
    p.sendTo(port, "scan");
    EXPECT_EQ(receive(s), "scan");
}

// A datagram of some size reaches a receiver with a buffer of some size,
// followed by a short one; a datagram the receiver cannot hold is lost,
// and the next one is received as usual.
struct SizeCase {
    const char* label;
    std::size_t buffer;
    std::size_t datagram;
    bool delivered;
};

class DatagramSizes : public UDPSockets, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DatagramSizes, FitOrAreDropped) {
    const SizeCase& c = GetParam();
    io::UDPClientSocket s(c.buffer);
    Peer p;
    std::string big(c.datagram, 'x');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    p.sendTo(localPort(s.descriptor()), big);
    p.sendTo(localPort(s.descriptor()), "next");
    if (c.delivered) {
        EXPECT_EQ(receive(s), big);
    }
    EXPECT_EQ(receive(s), "next");
    EXPECT_EQ(s.receiver.source().port, p.port);
}

INSTANTIATE_TEST_SUITE_P(UDPSockets, DatagramSizes,
                         ::testing::Values(SizeCase{"Empty", 512, 0, false},
                                           SizeCase{"OneByte", 512, 1, true},
                                           SizeCase{"Largest", 512, 512, true},
                                           SizeCase{"OneByteTooLong", 512, 513, false},
                                           SizeCase{"LargestOfEightKiB", 8192, 8192, true},
                                           SizeCase{"LongerThanEightKiB", 8192, 8193, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(UDPSockets, TheNextDatagramIsTakenOnlyOnceTheLastIsCommitted) {
    io::UDPClientSocket s(64);
    Peer p;
    p.sendTo(localPort(s.descriptor()), "first");
    p.sendTo(localPort(s.descriptor()), "second");
    io::waitReady(&s.receiver, utime(20, 0));
    const char* data = nullptr;
    ASSERT_EQ(s.receiver.readBegin(data), 5u);
    s.receiver.readCommit(2);
    // The rest stays readable and no new receive starts.
    s.receiver.prepareWait();
    EXPECT_FALSE(s.receiver.readPending());
    ASSERT_TRUE(s.receiver.isReady());
    ASSERT_EQ(s.receiver.readBegin(data), 3u);
    EXPECT_EQ(std::string(data, 3), "rst");
    s.receiver.readCommit(3);
    EXPECT_FALSE(s.receiver.isReady());
    EXPECT_EQ(receive(s), "second");
}

TEST_F(UDPSockets, SendsThatFailLeaveTheSenderReady) {
    io::UDPClientSocket s(64);
    Peer p;
    // A closed port: the datagram leaves, and the refusal the system reports
    // later changes nothing for the next datagram.
    const ClosedPort closed;
    send(s, loopback(closed.port), "lost");
    EXPECT_TRUE(s.sender.isReady());
    // Refused at its start (a broadcast address on a socket not allowed to
    // broadcast): dropped, not kept for ever.
    io::UDPAddress everyone;
    everyone.address = htonl(INADDR_BROADCAST);
    everyone.port = p.port;
    send(s, everyone, "refused");
    EXPECT_TRUE(s.sender.isReady());
    EXPECT_FALSE(s.sender.sendPending());
    send(s, loopback(p.port), "delivered");
    EXPECT_EQ(p.receive(), "delivered");
    p.sendTo(localPort(s.descriptor()), "still receiving");
    EXPECT_EQ(receive(s), "still receiving");
}

TEST_F(UDPSockets, APortUnreachableReportIsPassedOver) {
    // A socket tied to one peer is told by the system that a datagram found
    // its port closed; the next receive and the next send meet that report
    // first. The peer's port stays held throughout, closed to the socket
    // or open to it.
    io::UDPClientSocket s(64);
    const ClosedPort p;
    const uint16_t port = p.port;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(port);
    ASSERT_EQ(::connect(s.descriptor(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    send(s, loopback(port), "nobody");
    ASSERT_TRUE(errorPending(s.descriptor()));
    p.admitOnly(localPort(s.descriptor()));
    send(s, loopback(port), "kept");
    EXPECT_EQ(p.receive(), "kept");
    p.admitOnly(port);
    send(s, loopback(port), "nobody again");
    ASSERT_TRUE(errorPending(s.descriptor()));
    p.admitOnly(localPort(s.descriptor()));
    p.sendTo(localPort(s.descriptor()), "received");
    EXPECT_EQ(receive(s), "received");
}

TEST_F(UDPSockets, ClosingLeavesBothHalvesQuiet) {
    io::UDPClientSocket s(64);
    s.receiver.prepareWait();
    ASSERT_TRUE(s.receiver.readPending());
    s.close();
    EXPECT_FALSE(s.isOpen());
    EXPECT_FALSE(s.receiver.readPending());
    // The receiver never becomes ready; the sender drops what it gets.
    s.receiver.prepareWait();
    EXPECT_FALSE(s.receiver.isReady());
    send(s, loopback(9), "gone");
    EXPECT_TRUE(s.sender.isReady());
    // Closing twice is harmless.
    s.close();
}

TEST_F(UDPSockets, DestroyingASocketWithAReceivePendingLeavesNothingInFlight) {
    platform::Completions& c = platform::Completions::current();
    const std::size_t before = c.size();
    uint16_t port = 0;
    {
        io::UDPClientSocket s(64);
        port = localPort(s.descriptor());
        s.receiver.prepareWait();
        ASSERT_TRUE(s.receiver.readPending());
        EXPECT_EQ(c.size(), before + 1);
    }
    EXPECT_EQ(c.size(), before);
    // A datagram for the port it had completes nothing any more.
    Peer p;
    p.sendTo(port, "late");
    io::UDPClientSocket other(64);
    send(other, loopback(p.port), "alive");
    EXPECT_EQ(p.receive(), "alive");
}

}  // namespace
