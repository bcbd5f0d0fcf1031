// Whole protocol messages over a loopback connection whose two directions
// switch to AES after a clear exchange, as an agent connection does: the
// writer's commits are padded with 0x19 and the reader skips the pad.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "io/pipe_stream.h"
#include "io/selector.h"
#include "io/timer.h"
#include "protocol/stream/ber_stream.h"
#include "tests/tql/crypto_test_messages.h"
#include "tql/aes.h"
#include "tql/crypto_stream.h"

namespace {

const char* const kMasterKey = "0fabf4db4fc9e28984e52b5d08b5f9df";

const protocol::CipherTestProtocol kProtocol;

// The port is left at zero, so the kernel picks a free one and getsockname reads it back for the
// connect. One thread can play both sides because the listen backlog completes the connection
// before accept4 is called. The client's descriptor is first in the pair.
std::pair<int, int> loopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {client, server};
}

// One end of the connection, layered from descriptor to messages. Members are built in the order
// they are declared, so the raw streams must stay above the crypto streams, and those above the
// reader and writer that point to them.
struct Connection {
    Connection(const std::string& name, int fd)
        : in(name, ::dup(fd)),
          out(name, fd),
          cin(&in),
          cout(&out, 0x19),
          reader(kProtocol, &cin),
          writer(&cout) {}

    // Switches both directions at once. Call it only when no clear octet is left to send or to
    // read, and have the peer switch at the same point of the exchange.
    void switchOn() {
        cout.setCipher(new crypto::AESCipher(kMasterKey, crypto::AESCipher::MODE_ECB));
        cin.setCipher(new crypto::AESCipher(kMasterKey, crypto::AESCipher::MODE_ECB));
    }

    io::PipeIStream in;
    io::PipeOStream out;
    io::CryptoIStream cin;
    io::CryptoOStream cout;
    protocol::BerReader reader;
    protocol::BerWriter writer;
};

void writeText(protocol::BerWriter& writer, const std::string& text) {
    protocol::CipherTestText message;
    message.text = text;
    writer.write(message);
}

std::string textOf(const protocol::BerValue& m) {
    return static_cast<const protocol::CipherTestText&>(m).text;
}

// The next message of the reader, waiting in the loop with a deadline.
std::string nextText(Connection& c) {
    for (;;) {
        // read gives nothing until a whole message has arrived, so one wait may not be enough. The
        // deadline is for each wait, not for the whole message.
        if (auto m = c.reader.read()) return textOf(*m);
        io::waitReady(&c.reader, utime{10, 0});
    }
}

// Both conditions are needed: the writer may have handed over all its octets while the raw stream
// is still sending them.
void drainWriter(Connection& c) {
    while (c.writer.pending() != 0 || !c.out.isReady()) io::waitReady(&c.writer, utime{10, 0});
}

TEST(CryptoBerConnection, MessagesFlowInClearThenEnciphered) {
    auto [cfd, sfd] = loopbackPair();
    Connection client("client", cfd), server("server", sfd);

    writeText(client.writer, "ClientWants");
    drainWriter(client);
    EXPECT_EQ(nextText(server), "ClientWants");
    writeText(server.writer, "Agreed");
    drainWriter(server);  // no clear byte may be enciphered
    // The input can switch too, as the client sends nothing more until it has read "Agreed".
    server.switchOn();
    EXPECT_EQ(nextText(client), "Agreed");
    client.switchOn();

    // Messages of many lengths both ways at once: the client sends, the
    // server echoes each one as it arrives.
    std::mt19937 rng(99);
    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 8999, so messages end at all sorts of places within a block. The
        // octets may take any value, including the pad's 0x19, which must survive inside a text.
        std::string text(rng() % 9000, '\0');
        for (auto& ch : text) ch = char(rng());
        sent.push_back(text);
        writeText(client.writer, text);
    }
    io::Selector<int> loop;
    loop.add(&client.reader, 1);
    loop.add(&server.reader, 2);
    loop.add(&client.writer, 3);
    bool serverWriting = false, clientWriting = true;
    // One deadline for the whole exchange, registered under key 0, so a stall ends the test
    // instead of hanging it.
    io::Timer deadline(utime_add(utime_now(), utime{20, 0}));
    loop.add(&deadline, 0);
    std::vector<std::string> echoed, arrived;
    while (echoed.size() < sent.size()) {
        auto [ready, key] = loop.wait();
        ASSERT_NE(key, 0) << "stalled: " << arrived.size() << " arrived, " << echoed.size()
                          << " echoed";
        if (key == 1) {
            while (auto m = client.reader.read()) echoed.push_back(textOf(*m));
        }
        if (key == 2) {
            // One wake-up may bring several messages, so the reader is emptied before the next
            // wait.
            while (auto m = server.reader.read()) {
                arrived.push_back(textOf(*m));
                writeText(server.writer, arrived.back());
            }
        }
        // A writer stays in the loop while it has octets to move.
        bool serverBusy = server.writer.pending() != 0 || !server.out.isReady();
        // serverWriting records whether the loop holds the writer, so it is added or removed only
        // when that changes.
        if (serverBusy && !serverWriting) loop.add(&server.writer, 4);
        if (!serverBusy && serverWriting) loop.remove(&server.writer);
        serverWriting = serverBusy;
        bool clientBusy = client.writer.pending() != 0 || !client.out.isReady();
        if (!clientBusy && clientWriting) loop.remove(&client.writer);
        // Once removed, the client's writer never comes back: all its messages were queued before
        // the loop began.
        clientWriting = clientBusy && clientWriting;
    }
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(echoed, sent);
    // What is still registered is taken out while the objects exist, since the timer is destroyed
    // before the loop.
    if (serverWriting) loop.remove(&server.writer);
    if (clientWriting) loop.remove(&client.writer);
    loop.remove(&client.reader);
    loop.remove(&server.reader);
    loop.remove(&deadline);
}

}  // namespace
