#include "cgi/osal_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "tests/support/loopback_port.h"

namespace {

// A listener on a free loopback port and the one connection it accepts.
class Peer {
  public:
    // receiveBuffer: when not 0, the accepted connection's SO_RCVBUF (set
    // on the listener, so that the window it offers is small from the start).
    explicit Peer(int receiveBuffer = 0) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer != 0) {
            EXPECT_EQ(
                ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer),
                0);
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        socklen_t length = sizeof addr;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length);
        port_ = ntohs(addr.sin_port);
    }
    ~Peer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }

    uint16_t port() const { return port_; }
    void accept() { conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC); }
    void closeConnection() {
        ::close(conn_);
        conn_ = -1;
    }
    // Resets the connection: a write blocked on it fails.
    void reset() {
        const linger now{1, 0};
        ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        closeConnection();
    }
    // Takes what waits now, at most count octets; how many.
    std::size_t take(std::size_t count) {
        std::vector<char> chunk(count);
        const ssize_t n = ::recv(conn_, chunk.data(), count, MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Whether octets wait, without blocking.
    bool hasInput() {
        pollfd p{conn_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }
    // Reads exactly count octets (blocking).
    std::string receive(std::size_t count) {
        std::string out;
        std::vector<char> chunk(65536);
        while (out.size() < count) {
            const ssize_t n =
                ::recv(conn_, chunk.data(), std::min(chunk.size(), count - out.size()), 0);
            if (n <= 0) break;
            out.append(chunk.data(), static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
};

std::string raisedText(const std::function<void()>& call) {
    try {
        call();
    } catch (const error::ESystemError& e) {
        return e.message();
    }
    return "(nothing raised)";
}

TEST(OsalSocket, WritesCollectUntilFlushOrAFullBuffer) {
    Peer peer;
    auto io = old_protocol::openBufferIo("127.0.0.1", peer.port());
    peer.accept();

    io->write("abc", 3);
    EXPECT_EQ(io->pendingOutput(), 3u);
    EXPECT_FALSE(peer.hasInput());
    io->flush();
    EXPECT_EQ(io->pendingOutput(), 0u);
    EXPECT_EQ(peer.receive(3), "abc");

    // Three octets held, then exactly the free room: the whole buffer goes
    // at once and nothing is left behind.
    io->write("xyz", 3);
    const std::string rest(old_protocol::BufferIo::kBufferSize - 3, 'r');
    std::string received;
    std::thread reader([&] { received = peer.receive(old_protocol::BufferIo::kBufferSize); });
    io->write(rest.data(), rest.size());
    reader.join();
    EXPECT_EQ(io->pendingOutput(), 0u);
    EXPECT_EQ(received, "xyz" + rest);

    // A write larger than two buffers: two sent, the tail held.
    const std::string big(2 * old_protocol::BufferIo::kBufferSize + 10, 'b');
    std::thread reader2([&] { received = peer.receive(2 * old_protocol::BufferIo::kBufferSize); });
    io->write(big.data(), big.size());
    reader2.join();
    EXPECT_EQ(io->pendingOutput(), 10u);
    io->flush();
    EXPECT_EQ(peer.receive(10), std::string(10, 'b'));
}

TEST(OsalSocket, ReadsServeFromTheBufferAndSeeTheEndOfStream) {
    Peer peer;
    auto io = old_protocol::openBufferIo("127.0.0.1", peer.port());
    peer.accept();
    EXPECT_TRUE(io->readable());

    peer.send("0123456789");
    char buffer[16] = {};
    ASSERT_EQ(io->read(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    ASSERT_EQ(io->read(buffer, sizeof buffer), 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");

    peer.closeConnection();
    EXPECT_EQ(raisedText([&] { io->read(buffer, sizeof buffer); }),
              "Error reading: OsalSocket::read end of stream");
}

TEST(OsalSocket, AFloodIsReadAtMostOneBufferPerCall) {
    Peer peer;
    auto io = old_protocol::openBufferIo("127.0.0.1", peer.port());
    peer.accept();
    const std::string flood(300000, 'f');
    std::thread writer([&] {
        peer.send(flood);
        peer.closeConnection();
    });
    std::vector<char> buffer(200000);
    std::size_t total = 0;
    try {
        while (true) {
            const std::size_t n = io->read(buffer.data(), buffer.size());
            EXPECT_LE(n, old_protocol::BufferIo::kBufferSize);
            EXPECT_GT(n, 0u);
            total += n;
        }
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "Error reading: OsalSocket::read end of stream");
    }
    writer.join();
    EXPECT_EQ(total, flood.size());
}

TEST(OsalSocket, AReadOfNothingTouchesNoSocket) {
    Peer peer;
    old_protocol::OsalSocket socket("127.0.0.1", peer.port());
    peer.accept();
    EXPECT_FALSE(socket.readable());
    peer.closeConnection();
    // The closed peer would raise the end of stream on any receive.
    char c = 0;
    EXPECT_EQ(socket.read(&c, 0), 0u);
    EXPECT_EQ(raisedText([&] { socket.read(&c, 1); }),
              "Error reading: OsalSocket::read end of stream");
    socket.close();
    EXPECT_EQ(socket.handle(), -1);
}

TEST(OsalSocket, ReadableOnceAnOctetArrives) {
    Peer peer;
    old_protocol::OsalSocket socket("127.0.0.1", peer.port());
    peer.accept();
    peer.send("x");
    pollfd p{socket.handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_TRUE(socket.readable());
}

TEST(OsalSocket, ConnectFailuresCarryTheSystemText) {
    testsupport::LoopbackPort held;
    ASSERT_NE(held.port(), 0);
    EXPECT_EQ(raisedText([&] { auto io = old_protocol::openBufferIo("127.0.0.1", held.port()); }),
              "Error connecting: Connection refused (111)");
}

// A tool's socket: a read that receives nothing for its time-out ends
// with the wait named; the peer's close is still the end of stream.
TEST(OsalSocket, AToolsReadEndsAfterItsTimeOutWithoutAnOctet) {
    Peer peer;
    auto io = old_protocol::openBufferIo("127.0.0.1", peer.port(), 1);
    peer.accept();
    char buffer[16] = {};
    EXPECT_EQ(raisedText([&] { io->read(buffer, sizeof buffer); }),
              "Error reading from socket: the front end has not answered for 1 s");
    // The connection stays usable: what comes later is read.
    peer.send("late");
    ASSERT_EQ(io->read(buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "late");
    peer.closeConnection();
    EXPECT_EQ(raisedText([&] { io->read(buffer, sizeof buffer); }),
              "Error reading: OsalSocket::read end of stream");
}

// A long answer that keeps coming, an octet at a time more often than the
// time-out, is read to its end although it takes longer than the time-out
// in all: the wait starts again with every octet. Then silence ends it.
TEST(OsalSocket, AnAnswerThatKeepsComingIsNotCut) {
    Peer peer;
    auto io = old_protocol::openBufferIo("127.0.0.1", peer.port(), 1);
    peer.accept();
    const std::string answer = "0123456789abcde";
    std::thread trickle([&] {
        for (const char c : answer) {
            // The peer's own pace, 200 ms an octet, 3 s in all.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            peer.send(std::string(1, c));
        }
    });
    std::string received;
    char c = 0;
    try {
        while (received.size() < answer.size() && io->read(&c, 1) == 1) received += c;
    } catch (const error::ESystemError& e) {
        ADD_FAILURE() << e.message();
    }
    trickle.join();
    EXPECT_EQ(received, answer);
    EXPECT_EQ(raisedText([&] { io->read(&c, 1); }),
              "Error reading from socket: the front end has not answered for 1 s");
}

// The tools' time-out from the environment: whole seconds of a day at
// most, anything else leaves the 300 seconds.
TEST(OsalSocket, TheToolsTimeOutTakesWholeSecondsFromTheEnvironment) {
    const char* const name = old_protocol::kToolReadTimeoutVariable;
    const char* const before = std::getenv(name);
    const std::optional<std::string> kept =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    struct Case {
        const char* value;  // null: not set
        int seconds;
    };
    for (const Case& c : std::vector<Case>{{nullptr, 300},
                                           {"2", 2},
                                           {"86400", 86400},
                                           {"0", 300},
                                           {"-1", 300},
                                           {"86401", 300},
                                           {"99999999999999999999", 300},
                                           {"", 300},
                                           {"abc", 300},
                                           {"2s", 300},
                                           {" 2", 300},
                                           {"+2", 300}}) {
        if (c.value == nullptr)
            ::unsetenv(name);
        else
            ::setenv(name, c.value, 1);
        EXPECT_EQ(old_protocol::toolReadTimeoutSeconds(), c.seconds)
            << (c.value != nullptr ? c.value : "(not set)");
    }
    if (kept)
        ::setenv(name, kept->c_str(), 1);
    else
        ::unsetenv(name);
}

// A tool's socket with small buffers, so that a peer that does not read
// blocks its writes soon.
std::unique_ptr<old_protocol::BufferIo> smallToolSocket(Peer& peer) {
    auto io = old_protocol::openBufferIo("127.0.0.1", peer.port(), 1);
    const int sendBuffer = 4096;
    EXPECT_EQ(
        ::setsockopt(io->socket().handle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer),
        0);
    peer.accept();
    return io;
}

// Writes far more than both buffers hold on its own thread: the text the
// write raised. A write still blocked after a minute is failed, and the
// peer's reset ends it.
std::string floodRaises(
    old_protocol::BufferIo& io, Peer& peer, const std::function<void()>& whenRaised = [] {}) {
    auto written = std::async(std::launch::async, [&] {
        const std::string flood(4 * 1024 * 1024, 'w');
        const std::string text = raisedText([&] {
            io.write(flood.data(), flood.size());
            io.flush();
        });
        whenRaised();
        return text;
    });
    if (written.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the write still waits for the peer after a minute";
        peer.reset();
    }
    return written.get();
}

// A peer that takes the connection and never reads: once the buffers are
// full, the tool's write ends after its time-out without progress.
TEST(OsalSocket, AToolsWriteEndsWhenThePeerStopsReading) {
    Peer peer(4096);
    auto io = smallToolSocket(peer);
    EXPECT_EQ(floodRaises(*io, peer),
              "Error writing to socket: the front end has not read for 1 s");
}

// A peer that reads slowly but steadily, a little every 100 ms for longer
// than the time-out in all, keeps the write going: the wait starts again
// with every octet it takes. When it stops reading, the write ends.
TEST(OsalSocket, AnUploadThePeerKeepsTakingIsNotCut) {
    Peer peer(4096);
    auto io = smallToolSocket(peer);
    std::atomic<bool> reading{true};
    std::atomic<bool> cutWhileRead{false};
    std::size_t taken = 0;
    std::thread reader([&] {
        for (int i = 0; i < 25; ++i) {
            // The peer's own pace, 2.5 s in all.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            taken += peer.take(4096);
        }
        reading = false;
    });
    const std::string text = floodRaises(*io, peer, [&] { cutWhileRead = reading.load(); });
    reader.join();
    EXPECT_FALSE(cutWhileRead) << "taken: " << taken;
    EXPECT_GT(taken, 0u);
    EXPECT_EQ(text, "Error writing to socket: the front end has not read for 1 s");
}

// A value that is no time-out is named once, with the wait the tool keeps.
TEST(OsalSocket, AToolsTimeOutThatIsNoNumberIsNamed) {
    struct Case {
        const char* value;  // null: not set
        int seconds;
    };
    const auto named = [](const std::string& value) {
        return "KELVUN_TOOL_READ_TIMEOUT=\"" + value +
               "\" is no whole number of seconds from 1 to 86400: waiting 300 s";
    };
    for (const Case& c : std::vector<Case>{{nullptr, 300},
                                           {"1", 1},
                                           {"86400", 86400},
                                           {"abc", 300},
                                           {"0", 300},
                                           {"86401", 300},
                                           {"", 300},
                                           {"-5", 300},
                                           {" 2", 300},
                                           {"2s", 300},
                                           {"99999999999999999999", 300}}) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(not set)");
        const old_protocol::ToolTimeOut setting = old_protocol::toolTimeOutOf(c.value);
        EXPECT_EQ(setting.seconds, c.seconds);
        const bool bad = c.value != nullptr && c.seconds == 300;
        EXPECT_EQ(setting.warning, bad ? named(c.value) : "");
    }
}

}  // namespace
