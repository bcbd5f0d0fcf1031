#include "agentwire/ber_io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "agentwire/sockets.h"
#include "client/wait_sets.h"
#include "tests/client/loopback.h"

namespace {

// Both ends: the agent's stream, and the peer's socket.
struct Connected {
    agent::ber_io_ptr stream;
    int peer = -1;
    ~Connected() {
        if (peer >= 0) ::close(peer);
    }
};

class SocketStream : public ::testing::TestWithParam<uint32_t> {
  protected:
    void connect(Connected& c) {
        ASSERT_EQ(
            agent::socket_create(c.stream, htonl(INADDR_LOOPBACK), listener_.port(), GetParam()),
            std::nullopt);
        ASSERT_TRUE(c.stream);
        c.peer = listener_.accept();
        ASSERT_GE(c.peer, 0);
    }
    agenttest::LoopbackListener listener_;
};

TEST_P(SocketStream, OctetsTravelBothWays) {
    Connected c;
    connect(c);
    ASSERT_EQ(c.stream->write("request", 7), std::nullopt);
    char got[7];
    ASSERT_EQ(::recv(c.peer, got, 7, MSG_WAITALL), 7);
    EXPECT_EQ(std::string(got, 7), "request");
    // An answer in pieces is read whole.
    std::thread peer([fd = c.peer] {
        for (const char* piece : {"an", "swer", "!"}) ::send(fd, piece, std::strlen(piece), 0);
    });
    char answer[7];
    EXPECT_EQ(c.stream->read(answer, 7), std::nullopt);
    peer.join();
    EXPECT_EQ(std::string(answer, 7), "answer!");
    EXPECT_EQ(c.stream->read(answer, 0), std::nullopt);
    EXPECT_EQ(c.stream->flush(), std::nullopt);
    uint32_t address = 0;
    EXPECT_TRUE(agent::socket_local_address(*c.stream, address));
    EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
}

TEST_P(SocketStream, APeerThatClosesEndsTheRead) {
    Connected c;
    connect(c);
    ::send(c.peer, "ab", 2, 0);
    ::close(c.peer);
    c.peer = -1;
    char buffer[4];
    EXPECT_EQ(c.stream->read(buffer, 4), "Peer closed connection unexpectedly");
}

TEST_P(SocketStream, WaitingForOctets) {
    Connected c;
    connect(c);
    EXPECT_FALSE(c.stream->wait_readable(0));
    ::send(c.peer, "x", 1, 0);
    EXPECT_TRUE(c.stream->wait_readable(30));
}

TEST_P(SocketStream, WritingToAPeerThatIsGoneFails) {
    Connected c;
    connect(c);
    linger off{1, 0};
    ::setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    ::close(c.peer);
    c.peer = -1;
    const std::string block(65536, 'x');
    agent::error_text e;
    for (int i = 0; i < 100 && !e; ++i) e = c.stream->write(block.data(), block.size());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rfind("socket_send returned error in socket_write_buf: Bad error without sleep "
                       "happened in socket_send(): ",
                       0),
              0u)
        << *e;
}

// A port held by a socket that does not listen refuses the connection.
TEST_P(SocketStream, ARefusedConnectionNamesItsReason) {
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    agent::ber_io_ptr stream;
    EXPECT_EQ(
        agent::socket_create(stream, htonl(INADDR_LOOPBACK), ntohs(addr.sin_port), GetParam()),
        "Error connecting: Connection refused (111)");
    EXPECT_FALSE(stream);
    ::close(holder);
}

// What the server sends between two writes of ours is one answer: past
// 16 MiB the read is refused, and the next request starts the count again.
TEST_P(SocketStream, AnAnswerPastTheBoundIsRefused) {
    Connected c;
    connect(c);
    std::thread peer([fd = c.peer] {
        const std::string block(1 << 20, 'x');
        for (std::size_t sent = 0; sent < agent::kMaxServerMessage; sent += block.size())
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) return;
        ::send(fd, "yz", 2, MSG_NOSIGNAL);
    });
    std::string buffer(1 << 20, '\0');
    for (std::size_t got = 0; got < agent::kMaxServerMessage; got += buffer.size())
        ASSERT_EQ(c.stream->read(buffer.data(), buffer.size()), std::nullopt) << got;
    EXPECT_EQ(c.stream->read(buffer.data(), 1), "Message from server exceeds the limit of 16 MiB");
    ASSERT_EQ(c.stream->write("next", 4), std::nullopt);
    EXPECT_EQ(c.stream->read(buffer.data(), 1), std::nullopt);
    peer.join();
}

// The conversation's deadline holds even while the peer has octets ready.
TEST_P(SocketStream, TheConversationEndsAtItsDeadline) {
    std::atomic<int64_t> now{1000};
    agent::socket_set_clock([&now] { return now.load(); });
    Connected c;
    connect(c);
    agent::ber_io_ptr free;
    ASSERT_EQ(agent::socket_create(free, htonl(INADDR_LOOPBACK), listener_.port(),
                                   GetParam() | agent::kSocketNoDeadline),
              std::nullopt);
    const int freePeer = listener_.accept();
    ASSERT_GE(freePeer, 0);
    ::send(c.peer, "abc", 3, 0);
    ::send(freePeer, "abc", 3, 0);
    char buffer[1];
    now = 1000 + agent::kConversationSeconds * 1000 - 1;
    EXPECT_EQ(c.stream->read(buffer, 1), std::nullopt);
    now += 1;
    EXPECT_EQ(c.stream->read(buffer, 1), "Error receiving data: Timeout in socket_recv()");
    EXPECT_EQ(c.stream->write("x", 1),
              "socket_send returned error in socket_write_buf: Timeout in socket_send()");
    EXPECT_EQ(free->read(buffer, 1), std::nullopt);
    agent::socket_set_clock(nullptr);
    ::close(freePeer);
}

INSTANTIATE_TEST_SUITE_P(Agent, SocketStream,
                         ::testing::Values(0u, agent::kSocketNonBlocking | agent::kSocketNoDelay),
                         [](const auto& info) {
                             return std::string(info.param == 0 ? "Blocking" : "NonBlocking");
                         });

// Only the waits of a non-blocking socket can be ended early or time out.
class NonBlockingSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(agent::socket_create(c_.stream, htonl(INADDR_LOOPBACK), listener_.port(),
                                       agent::kSocketNonBlocking),
                  std::nullopt);
        c_.peer = listener_.accept();
    }
    agenttest::LoopbackListener listener_;
    Connected c_;
};

TEST_F(NonBlockingSocket, AWakeUpMemberEndsABlockedRead) {
    agent::wait_handle wake = agent::create_event(true, false);
    ASSERT_TRUE(agent::add_wakeup_handle(wake));
    std::thread setter([wake] { agent::set_event(wake); });
    char buffer[1];
    EXPECT_EQ(c_.stream->read(buffer, 1),
              "Error receiving data: Bad error happened in socket_recv(): Interrupted system call "
              "(4)");
    setter.join();
    EXPECT_FALSE(c_.stream->wait_readable(30));
    EXPECT_TRUE(agent::del_wakeup_event(wake));
    agent::close_event(wake);
}

TEST_F(NonBlockingSocket, ASilentPeerTimesOut) {
    agent::socket_set_timeout(1);
    char buffer[1];
    EXPECT_EQ(c_.stream->read(buffer, 1), "Error receiving data: Timeout in socket_recv()");
    agent::socket_set_timeout(0);
}

}  // namespace
