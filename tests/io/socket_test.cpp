/*
 * Runs the socket connector, the socket and its two streams against plain POSIX sockets on
 * loopback. The usual path is a Listener on a free port, a SocketConnector to it, waitReady until
 * the connect has ended, then a Socket built from the connector, which raises if the connect
 * failed. The test accepts the other end as a raw descriptor and uses it to send, receive, close
 * or reset. Accepting after the wait works in one thread because the kernel completes a connect
 * from the listen backlog.
 */
#include "io/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "io/selector.h"
#include "io/stream_buf.h"
#include "platform/process_init.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

// In network byte order, so it goes into sin_addr, the connector and the comparisons with
// resolve() without conversion.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A listening socket on a free loopback port.
struct Listener {
    int fd = -1;
    int port = 0;
    // With listening false the port is bound but connects to it are refused.
    explicit Listener(int backlog = 8, bool listening = true) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = kLoopback;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // The port was bound as 0, which lets the kernel choose one; getsockname is how the choice
        // becomes known.
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
    }
    ~Listener() { close(); }
    // May be called repeatedly: fd becomes -1, so the destructor does not close a descriptor
    // number that has since been reused.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Blocks until a connection is there. The caller owns the returned descriptor, which is -1 on
    // failure.
    int accept() { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
};

class Sockets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }
};

// Takes only what one readBegin lends, which may be less than the peer sent. The bytes are copied
// before readCommit gives the area back, and the end of the stream passes through as an exception.
std::string readAvailable(io::IStream& in) {
    const char* p = nullptr;
    std::size_t n = in.readBegin(p);
    std::string s(p, n);
    in.readCommit(n);
    return s;
}

void send(io::OStream& out, const std::string& s) {
    char* d = nullptr;
    // The whole string has to fit in one lent area. A failed ASSERT leaves only this helper, so
    // the calling test goes on.
    ASSERT_GE(out.writeBegin(d), s.size());
    std::memcpy(d, s.data(), s.size());
    out.writeCommit(s.size());
}

// Waits with a deadline until cond holds.
template <typename F>
bool eventually(F cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(Sockets, Names) {
    uint32_t a = 0;
    ASSERT_EQ(::inet_pton(AF_INET, "192.0.2.7", &a), 1);
    EXPECT_EQ(platform::dottedAddress(a), "192.0.2.7");
    // The connect of a connector that is dropped at once goes on in its
    // thread, which frees what they share. Its address stays on loopback.
    uint32_t loop = 0;
    ASSERT_EQ(::inet_pton(AF_INET, "127.0.0.7", &loop), 1);
    io::SocketConnector c(loop, 25);
    EXPECT_EQ(c.name(), "SocketConnector(127.0.0.7:25)");
    // The streams need only the base's name here, so descriptor -1 does and no connection is made.
    io::Socket_Stream_Base base{"192.0.2.7:25", -1};
    io::Socket_IStream in(&base);
    io::Socket_OStream out(&base);
    EXPECT_EQ(in.name(), "Socket_IStream(192.0.2.7:25)");
    EXPECT_EQ(out.name(), "Socket_OStream(192.0.2.7:25)");
}

TEST_F(Sockets, RefusedConnectMakesTheConnectorReadyAndTheSocketRaise) {
    // Binding and then closing yields a port number on which nothing listens, so the connect is
    // refused.
    Listener closed(0, false);
    int port = closed.port;
    closed.close();
    io::SocketConnector c(kLoopback, port);
    io::waitReady(&c, utime(20, 0));
    try {
        io::Socket s(c);
        FAIL() << "connected";
    } catch (const io::EConnection& e) {
        EXPECT_EQ(e.text(),
                  "Error connecting to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
    }
}

TEST_F(Sockets, ConnectorWithoutThreadIsReadyAtOnceWithTheError) {
    // Makes the connector's thread start fail with EAGAIN, whose text is expected below. It is
    // switched off right after the constructor so that later connectors get their threads.
    platform::failThreadStartsForTesting(EAGAIN);
    Listener l;
    io::SocketConnector c(kLoopback, l.port);
    platform::failThreadStartsForTesting(0);
    io::Selector<int> sel;
    sel.add(&c, 1);
    // A poll, not a wait: the connector has to be ready already, since no thread will report a
    // result later.
    EXPECT_EQ(sel.poll().first, &c);
    EXPECT_THROW(
        {
            try {
                io::Socket s(c);
            } catch (const io::EConnection& e) {
                EXPECT_EQ(e.text(), "Error connecting to 127.0.0.1:" + std::to_string(l.port) +
                                        ": Resource temporarily unavailable");
                // Thrown on so that EXPECT_THROW sees it too; a connect that succeeds would then
                // fail the test.
                throw;
            }
        },
        io::EConnection);
}

TEST_F(Sockets, ConnectorDestroyedWhileConnectingIsSafe) {
    int before = io::SocketConnector::liveRecords();
    Listener l(0);
    // Fill the accept queue so that the next connect waits for room.
    std::vector<int> fillers;
    // Non-blocking, so that connects which find the queue full do not hold up the test itself.
    for (int i = 0; i < 3; ++i) {
        int f = platform::createStreamSocket();
        platform::setNonBlocking(f);
        platform::connectIPv4(f, kLoopback, l.port);
        fillers.push_back(f);
    }
    {
        // The inner scope destroys the selector first and then the connector, while its connect
        // may still be waiting.
        io::SocketConnector c(kLoopback, l.port);
        io::Selector<int> sel;
        sel.add(&c, 1);
    }
    // Closing the listener ends the connect; the thread frees the record.
    // Connects of earlier cases in this process may still run and end
    // meanwhile (Names leaves one to an address that no one answers), so
    // the count may end up below where it started.
    l.close();
    EXPECT_TRUE(eventually([&] { return io::SocketConnector::liveRecords() <= before; }));
    for (int f : fillers) ::close(f);
}

TEST_F(Sockets, ExchangeAndEndOfStreamAfterData) {
    Listener l;
    io::SocketConnector c(kLoopback, l.port);
    io::waitReady(&c);
    io::Socket s(c);
    EXPECT_EQ(s.name, "127.0.0.1:" + std::to_string(l.port));
    EXPECT_EQ(s.port, l.port);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    send(s.output(), "ping");
    EXPECT_FALSE(s.output().flush());
    // Gives the stream the chance to send before the blocking recv below, which could otherwise
    // wait for bytes that never left.
    io::waitReady(&s.output());
    char buf[16];
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
    ::close(peer);
    std::string got;
    // The data and the end of the stream may arrive in separate waits, so this reads until the
    // exception. The peer has already closed, yet "pong" must come out first.
    for (;;) {
        io::waitReady(&s.input());
        try {
            got += readAvailable(s.input());
        } catch (const io::EEndOfStream& e) {
            EXPECT_EQ(e.text(), "EOS from Socket_IStream(" + s.name + ")");
            // Known beforehand, so that a reader can meet it without this.
            EXPECT_TRUE(s.input().ended());
            break;
        }
        EXPECT_FALSE(s.input().ended());
    }
    EXPECT_EQ(got, "pong");
    EXPECT_THROW(s.input().close(), io::EEndOfStream);
}

TEST_F(Sockets, BulkTransferThroughPartialSendsKeepsOrder) {
    Listener l;
    io::SocketConnector c(kLoopback, l.port);
    io::waitReady(&c);
    io::Socket s(c);
    int peer = l.accept();
    // Small buffers against a megabyte of data make the socket accept only part of what is
    // offered.
    int small = 4096;
    ::setsockopt(s.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::size_t total = 1 << 20;
    std::string received;
    // Has to drain the peer while the main thread writes; otherwise both buffers fill up and the
    // writer waits without end.
    std::thread reader([&] {
        char buf[1000];
        for (;;) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    std::size_t sent = 0;
    while (sent < total) {
        io::waitReady(&s.output());
        char* d = nullptr;
        std::size_t room = s.output().writeBegin(d);
        ASSERT_GE(room, 16u);
        std::size_t n = std::min(room, total - sent);
        // The period 251 does not divide the usual buffer sizes, so a lost or repeated block
        // shows. Byte 4096 carries 80, for example, where a repeat of the first block would put 0.
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<char>((sent + i) % 251);
        s.output().writeCommit(n);
        sent += n;
    }
    // Lets the last chunk go out before the close, which in turn ends the reader's recv loop.
    io::waitReady(&s.output());
    s.output().close();
    // The join must come before received is looked at, as no lock guards it.
    reader.join();
    ::close(peer);
    ASSERT_EQ(received.size(), total);
    for (std::size_t i = 0; i < total; ++i) {
        if (received[i] != static_cast<char>(i % 251)) FAIL() << "byte " << i;
    }
}

TEST_F(Sockets, SendFailureIsFinal) {
    Listener l;
    io::SocketConnector c(kLoopback, l.port);
    io::waitReady(&c);
    io::Socket s(c);
    int peer = l.accept();
    // Lingering for zero seconds turns the close into a reset instead of an orderly end.
    linger lg{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(peer);  // reset
    std::string prefix = "Socket_Ostream(Socket_OStream(" + s.name + ")): ";
    // The first writes may be accepted before the reset is noticed, so it tries up to 100 times,
    // one byte each.
    for (int i = 0; i < 100; ++i) {
        char* d = nullptr;
        try {
            s.output().writeBegin(d);
        } catch (const error::ESystemError& e) {
            // Only the start is compared, because the system's error text after it can vary.
            EXPECT_EQ(e.text().rfind(prefix, 0), 0u) << e.text();
            EXPECT_THROW(s.output().close(), error::ESystemError);
            return;
        }
        s.output().writeCommit(1);
        io::waitReady(&s.output());
    }
    FAIL() << "the send never failed";
}

// What was written is sent when the socket goes before the next wait, and
// input it never read does not turn its close into a reset.
TEST_F(Sockets, DestroyedRightAfterAWriteDeliversItAndEndsInOrder) {
    struct Case {
        const char* label;
        std::string unread;  // what the peer sent and the socket never read
    };
    for (const Case& c : {Case{"nothing unread", ""}, Case{"input unread", "late request"}}) {
        SCOPED_TRACE(c.label);
        Listener l;
        io::SocketConnector connector(kLoopback, l.port);
        io::waitReady(&connector);
        auto s = std::make_unique<io::Socket>(connector);
        int peer = l.accept();
        ASSERT_GE(peer, 0);
        // Bounds the recv loop: if the end never comes, recv returns -1 and the check on n fails
        // instead of the test hanging.
        timeval limit{20, 0};
        ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!c.unread.empty()) {
            ASSERT_EQ(::send(peer, c.unread.data(), c.unread.size(), 0),
                      static_cast<ssize_t>(c.unread.size()));
            // Waits until the unread bytes really lie in the socket's receive buffer. Linux resets
            // a connection closed with unread input, and without this wait the case might not meet
            // that situation.
            pollfd arrived{s->socket, POLLIN, 0};
            ASSERT_EQ(::poll(&arrived, 1, 20000), 1);
        }
        send(s->output(), "parameters");
        s.reset();
        std::string got;
        char buf[64];
        ssize_t n = 0;
        while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        // Zero is an orderly end; a reset or the timeout gives -1.
        EXPECT_EQ(n, 0) << std::strerror(errno);
        EXPECT_EQ(got, "parameters");
        ::close(peer);
    }
}

TEST_F(Sockets, LineProtocolThroughIostream) {
    Listener l;
    io::SocketConnector c(kLoopback, l.port);
    io::waitReady(&c);
    io::Socket s(c);
    int peer = l.accept();
    ASSERT_EQ(::send(peer, "220 ready\r\n", 11, 0), 11);
    io::iostream st(&s.input(), &s.output(), utime(10, 0));
    std::string line;
    ASSERT_TRUE(std::getline(st, line));
    // getline removes only the newline, so the carriage return of the protocol's line end stays.
    EXPECT_EQ(line, "220 ready\r");
    st << "HELO x\r\n" << std::flush;
    char buf[32];
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 8);
    ::close(peer);
    EXPECT_FALSE(std::getline(st, line));
    // Reading past the end left the failure bits set; this resets them.
    st.clear();
}

TEST_F(Sockets, PrepareSubProcessIsNotImplemented) {
    Listener l;
    io::SocketConnector c(kLoopback, l.port);
    io::waitReady(&c);
    io::Socket s(c);
    try {
        s.prepareSubProcess();
        FAIL();
    } catch (const error::EFatal& e) {
        EXPECT_EQ(e.text(), "Not implemented");
    }
}

TEST_F(Sockets, Resolve) {
    EXPECT_EQ(io::resolve("127.0.0.1"), kLoopback);
    EXPECT_EQ(io::resolve("localhost"), kLoopback);
    try {
        // The top-level name "invalid" is reserved and never resolves. The reason after the prefix
        // depends on the resolver, so it is not compared.
        io::resolve("no-such-host.invalid");
        FAIL();
    } catch (const io::EResolv& e) {
        EXPECT_EQ(e.text().rfind("Error resolving no-such-host.invalid: ", 0), 0u) << e.text();
    }
}

}  // namespace
