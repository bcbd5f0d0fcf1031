// A TCP connection over loopback that starts in clear, switches both
// directions to AES in mid-life and keeps flowing under the event loop,
// over plain descriptor streams and over the socket streams of an accepted
// io::Socket, as the front end has them. The enciphered input streams have
// no wait handle of their own: the socket's read in flight keeps it
// watched, and each prepareWait deciphers what arrived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "io/exceptions.h"
#include "io/listen_socket.h"
#include "io/pipe_stream.h"
#include "io/selector.h"
#include "io/socket.h"
#include "io/timer.h"
#include "tests/support/loopback_port.h"
#include "tql/aes.h"
#include "tql/crypto_stream.h"

namespace {

constexpr char kPad = 0x19;
const char* const kMasterKey = "9f3a61c07e5d2b48a1c6e0f7d3b52a19";

// Both ends of a loopback TCP connection.
std::pair<int, int> loopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    ::close(listener);
    return {client, server};
}

// One end: the crypto adapters over the streams of a connection.
struct End {
    End(io::IStream& raw_in, io::OStream& raw_out)
        : out(raw_out), cin(&raw_in), cout(&raw_out, kPad) {}

    io::OStream& out;
    io::CryptoIStream cin;
    io::CryptoOStream cout;
    std::string outbox;    // not yet handed to cout
    std::string received;  // pad bytes dropped, as the reader skips them

    void switchOn() {
        cout.setCipher(new crypto::AESCipher(kMasterKey, crypto::AESCipher::MODE_ECB));
        cin.setCipher(new crypto::AESCipher(kMasterKey, crypto::AESCipher::MODE_ECB));
    }
    // Hands as much of the outbox to the stream as fits; true when all went.
    bool push(std::mt19937& rng) {
        while (!outbox.empty()) {
            char* area = nullptr;
            std::size_t room = cout.writeBegin(area);
            if (room == 0) return false;
            // Commits of random sizes, so that pads stand in the middle too.
            std::size_t n = std::min({room, outbox.size(), std::size_t(1 + rng() % 3000)});
            std::memcpy(area, outbox.data(), n);
            cout.writeCommit(n);
            outbox.erase(0, n);
        }
        return true;
    }
    void drain() {
        const char* data = nullptr;
        while (std::size_t n = cin.readBegin(data)) {
            for (std::size_t i = 0; i < n; ++i)
                if (data[i] != kPad) received += data[i];
            cin.readCommit(n);
        }
    }
};

std::string payload(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) {
        c = char(rng() % 256);
        if (c == kPad) c = 'x';
    }
    return s;
}

// Waits for `s` with a deadline, so that a stall fails instead of hanging.
void waitFor(io::Selectable* s) { io::waitReady(s, utime{10, 0}); }

// Both ends of one loopback connection: their raw streams, and the end of
// the client's output.
struct Connection {
    virtual ~Connection() = default;
    virtual io::IStream& in(bool client) = 0;
    virtual io::OStream& out(bool client) = 0;
    virtual void endClientOutput() = 0;
};

// Plain descriptor streams over both ends of the TCP connection.
struct DescriptorConnection : Connection {
    DescriptorConnection() : DescriptorConnection(loopbackPair()) {}
    explicit DescriptorConnection(std::pair<int, int> fds)
        : clientIn("client", ::dup(fds.first)),
          clientOut("client", fds.first),
          serverIn("server", ::dup(fds.second)),
          serverOut("server", fds.second) {}
    io::IStream& in(bool client) override {
        return client ? static_cast<io::IStream&>(clientIn) : serverIn;
    }
    io::OStream& out(bool client) override {
        return client ? static_cast<io::OStream&>(clientOut) : serverOut;
    }
    void endClientOutput() override { ::shutdown(clientOut.fd(), SHUT_WR); }

    io::PipeIStream clientIn;
    io::PipeOStream clientOut;
    io::PipeIStream serverIn;
    io::PipeOStream serverOut;
};

// The event loop's sockets: a connector's on the client side, one taken
// from a listener on the server's.
struct SocketConnection : Connection {
    SocketConnection() : listener(held.port(), htonl(INADDR_LOOPBACK), 1) {
        io::SocketConnector connector(htonl(INADDR_LOOPBACK), held.port());
        waitFor(&connector);
        client = std::make_unique<io::Socket>(connector);
        waitFor(&listener);
        server = std::make_unique<io::Socket>(listener);
    }
    io::IStream& in(bool c) override { return (c ? client : server)->input(); }
    io::OStream& out(bool c) override { return (c ? client : server)->output(); }
    void endClientOutput() override { client->output().close(); }

    // Held from before the listener binds it.
    testsupport::LoopbackPort held;
    io::ListenSocket listener;
    std::unique_ptr<io::Socket> client, server;
};

struct Transport {
    const char* name;
    std::function<std::unique_ptr<Connection>()> make;
    // What the server's crypto stream says at the end of the client's output.
    const char* endOfStream;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

class CryptoConnections : public ::testing::TestWithParam<Transport> {};

TEST_P(CryptoConnections, SwitchesToCiphersMidStreamAndKeepsFlowing) {
    std::unique_ptr<Connection> connection = GetParam().make();
    End client(connection->in(true), connection->out(true));
    End server(connection->in(false), connection->out(false));
    std::mt19937 rng(2024);

    // Negotiation in clear.
    client.outbox = "HELLO";
    ASSERT_TRUE(client.push(rng));
    waitFor(&client.cout);  // a write starts in a wait
    while (server.received.size() < 5) {
        waitFor(&server.cin);
        server.drain();
    }
    EXPECT_EQ(server.received, "HELLO");
    server.received.clear();
    server.outbox = "OK";
    ASSERT_TRUE(server.push(rng));
    // Everything written in clear must have reached the socket before the
    // cipher goes in, so that no clear byte is enciphered.
    waitFor(&server.out);
    server.switchOn();
    while (client.received.size() < 2) {
        waitFor(&client.cin);
        client.drain();
    }
    EXPECT_EQ(client.received, "OK");
    client.received.clear();
    waitFor(&client.out);
    client.switchOn();

    // Both directions at once through one selector: the client streams
    // ~300 KB, the server echoes what it reads.
    const std::string sent = payload(rng, 300000);
    client.outbox = sent;
    io::Selector<int> loop;
    loop.add(&client.cin, 1);
    loop.add(&server.cin, 2);
    io::Timer deadline(utime_add(utime_now(), utime{20, 0}));
    loop.add(&deadline, 0);
    bool clientWriting = false, serverWriting = false;
    auto schedule = [&](End& end, bool& writing, int key) {
        bool all = end.push(rng);
        // An output stays in the loop while it has bytes to send; an idle
        // one would be ready for ever.
        bool want = !all || !end.out.isReady();
        if (want && !writing) loop.add(&end.cout, key);
        if (!want && writing) loop.remove(&end.cout);
        writing = want;
    };
    schedule(client, clientWriting, 3);
    while (client.received.size() < sent.size()) {
        auto [ready, key] = loop.wait();
        ASSERT_NE(key, 0) << "stalled with " << client.received.size() << " of " << sent.size()
                          << " echoed, server got " << server.received.size();
        if (key == 1) client.drain();
        if (key == 2) {
            std::size_t before = server.received.size();
            server.drain();
            server.outbox += server.received.substr(before);
        }
        schedule(client, clientWriting, 3);
        schedule(server, serverWriting, 4);
    }
    EXPECT_EQ(server.received, sent);
    EXPECT_EQ(client.received, sent);
    if (clientWriting) loop.remove(&client.cout);
    if (serverWriting) loop.remove(&server.cout);

    // The client ends its output: the server gets every deciphered byte,
    // then the end of the stream, raised by the crypto stream itself.
    client.outbox = "bye";
    ASSERT_TRUE(client.push(rng));
    waitFor(&client.out);
    connection->endClientOutput();
    server.received.clear();
    bool ended = false;
    while (!ended) {
        waitFor(&server.cin);
        try {
            server.drain();
        } catch (const io::EEndOfStream& e) {
            EXPECT_EQ(e.message(), GetParam().endOfStream);
            ended = true;
        }
    }
    EXPECT_EQ(server.received, "bye");
}

INSTANTIATE_TEST_SUITE_P(
    Transports, CryptoConnections,
    ::testing::Values(Transport{"Descriptors",
                                [] { return std::make_unique<DescriptorConnection>(); },
                                "EOS from CryptoIStream(PipeIStream(server))"},
                      Transport{"AcceptedSocket",
                                [] { return std::make_unique<SocketConnection>(); },
                                "EOS from CryptoIStream(Socket_IStream(127.0.0.1))"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that arrive in pieces smaller than a block still get through: the
// peer writes a block in three separate socket writes.
TEST(CryptoConnection, BlockSplitAcrossSegments) {
    auto [cfd, sfd] = loopbackPair();
    io::PipeIStream rawIn("server", ::dup(sfd));
    io::PipeOStream rawOut("server", sfd);
    End server(rawIn, rawOut);
    server.cin.setCipher(new crypto::AESCipher(kMasterKey, crypto::AESCipher::MODE_ECB));
    crypto::AESCipher peer(kMasterKey, crypto::AESCipher::MODE_ECB);
    uint8_t block[32];
    std::memcpy(block, "split block of thirty-two bytes", 32);
    peer.encryptBlock(block, block);
    peer.encryptBlock(block + 16, block + 16);
    const std::size_t cuts[] = {0, 5, 21, 32};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::write(cfd, block + cuts[i], cuts[i + 1] - cuts[i]),
                  ssize_t(cuts[i + 1] - cuts[i]));
        if (i == 0) {
            // Five bytes are not a block: however much of them arrived, the
            // stream is not ready.
            EXPECT_THROW(io::waitReady(&server.cin, utime{0, 0}), io::ETimeout);
            EXPECT_FALSE(server.cin.isReady());
        }
    }
    while (server.received.size() < 32) {
        waitFor(&server.cin);
        server.drain();
    }
    EXPECT_EQ(server.received, std::string("split block of thirty-two bytes", 32));
    ::close(cfd);
}

}  // namespace
