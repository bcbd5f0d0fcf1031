// The connection test against a scripted server on loopback, whose messages
// the server's own message classes encode and decode, and the scan against
// a UDP responder inside a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "common/crc32.h"
#include "protocol/broadcast_datagrams.h"
#include "protocol/messages_login.h"
#include "tests/client/loopback.h"
#include "tests/client/scripted_peer.h"
#include "tests/support/netns.h"
#include "tests/win32config/scripted_ui.h"
#include "win32config/connection_test.h"
#include "win32config/discovery.h"

namespace kvconfig {
namespace {

using agenttest::LoopbackListener;

// Serves one connection with the script on a thread of its own.
class Peer {
  public:
    using Script = std::function<void(agenttest::Server&)>;
    explicit Peer(Script script) {
        thread_ = std::thread([this, script] {
            const int fd = listener_.accept();
            if (fd < 0) return;
            agenttest::Server server{agent::socket_adopt(fd), ""};
            script(server);
        });
    }
    ~Peer() { thread_.join(); }
    uint16_t port() const { return listener_.port(); }

  private:
    LoopbackListener listener_;
    std::thread thread_;
};

// What the client announced, as the server read it.
struct Announced {
    int32_t version = 0;
    std::string name;
    std::string domain;
    bool idAbsent = false;
    bool masterKey = false;
    bool hallmark = false;
    bool testing = false;
};

void readWants(agenttest::Server& s, Announced& seen) {
    auto message = s.receive();
    auto* wants = dynamic_cast<protocol::ClientWants*>(message.get());
    ASSERT_NE(wants, nullptr);
    seen.version = wants->version;
    auto* key = dynamic_cast<protocol::ClientPrivateKey*>(wants->authentication.get());
    ASSERT_NE(key, nullptr);
    seen.name = key->name;
    seen.domain = key->domain;
    seen.idAbsent = key->id.empty();
    seen.masterKey = key->hasMasterKey;
    seen.hallmark = key->hasHallmark;
    seen.testing = key->testing;
}

void offer(agenttest::Server& s, int32_t version, bool withKey) {
    protocol::ServerOffers offers;
    offers.version = version;
    if (withKey) {
        auto* key = new protocol::ServerPrivateKey;
        key->hasMasterKey = true;
        key->hasHallmark = true;
        offers.authentication.reset(key);
    } else {
        offers.authentication.reset(new protocol::ServerNoAuth);
    }
    s.send(offers);
}

TEST(KvconfigConnection, AcceptedOfferIsAcknowledged) {
    Announced seen;
    bool acked = false;
    {
        Peer peer([&](agenttest::Server& s) {
            readWants(s, seen);
            offer(s, 0x0202, true);
            acked = s.expect<protocol::NegotiateAck>();
        });
        EXPECT_EQ(test_connection("127.0.0.1", peer.port(), "alpha", "dom"), std::nullopt);
    }
    EXPECT_TRUE(acked);
    EXPECT_EQ(seen.version, 514);
    EXPECT_EQ(seen.name, "alpha");
    EXPECT_EQ(seen.domain, "dom");
    EXPECT_TRUE(seen.idAbsent);
    EXPECT_TRUE(seen.masterKey && seen.hallmark && seen.testing);
}

TEST(KvconfigConnection, EmptyNameAnnouncesTheLocalAddress) {
    Announced seen;
    {
        Peer peer([&](agenttest::Server& s) {
            readWants(s, seen);
            offer(s, 0x02FF, true);
            s.expect<protocol::NegotiateAck>();
        });
        EXPECT_EQ(test_connection("127.0.0.1", peer.port(), "", "dom"), std::nullopt);
    }
    EXPECT_EQ(seen.name, "127.0.0.1");
}

struct Refusal {
    const char* name;
    std::function<void(agenttest::Server&)> answer;
    const char* text;
};

TEST(KvconfigConnection, RefusalsGiveTheirTexts) {
    const Refusal cases[] = {
        {"Nack",
         [](agenttest::Server& s) {
             protocol::NegotiateNack nack;
             nack.reason = "unknown agent";
             s.send(nack);
         },
         "Kelvun Server rejected us: unknown agent"},
        {"NewerMajorVersion", [](agenttest::Server& s) { offer(s, 0x0301, true); },
         "Kelvun Server does not support our protocol version. Upgrade the Kelvun Server, or "
         "downgrade the Kelvun Agent."},
        {"NoPrivateKey", [](agenttest::Server& s) { offer(s, 0x0202, false); },
         "Kelvun Server does not support private key authentication.  Upgrade the Kelvun "
         "Server."},
        {"OtherMessage", [](agenttest::Server& s) { s.send(protocol::NegotiateAck{}); },
         "Kelvun Server using incompatible protocol"},
        {"ClosesAtOnce", [](agenttest::Server& s) { s.io->close(); },
         "Peer closed connection unexpectedly"},
        {"ClosesInsideTheOffer",
         [](agenttest::Server& s) {
             const uint8_t half[] = {0x61, 0x80, 0x02, 0x02};
             s.io->write(half, sizeof half);
             s.io->flush();
             s.io->close();
         },
         "server_offers.version: Peer closed connection unexpectedly"},
    };
    for (const Refusal& c : cases) {
        Peer peer([&](agenttest::Server& s) {
            Announced seen;
            readWants(s, seen);
            c.answer(s);
        });
        const error_text result = test_connection("127.0.0.1", peer.port(), "a", "d");
        EXPECT_EQ(result.value_or("(passed)"), c.text) << c.name;
    }
}

TEST(KvconfigConnection, UnresolvableServerGivesTheResolverText) {
    const error_text result = test_connection("no-such-host.invalid", 1, "a", "d");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->rfind("Error resolving \"no-such-host.invalid\"", 0) == 0 ||
                  result->rfind("No addresses found when resolving", 0) == 0,
              true)
        << *result;
}

TEST(KvconfigConnection, ListPortsAndSummary) {
    testing::ScriptedUi ui;
    uint16_t badPort = 0;
    {
        Peer good([](agenttest::Server& s) {
            Announced seen;
            readWants(s, seen);
            offer(s, 0x0202, true);
            s.expect<protocol::NegotiateAck>();
        });
        Peer bad([](agenttest::Server& s) {
            Announced seen;
            readWants(s, seen);
            protocol::NegotiateNack nack;
            nack.reason = "no";
            s.send(nack);
        });
        badPort = bad.port();
        // Empty parts are skipped; the first server is at the default port.
        testConnections(ui, "a", "d", ",127.0.0.1,,127.0.0.1:" + std::to_string(badPort) + ",",
                        good.port());
    }
    ASSERT_EQ(ui.waits.size(), 2u);
    EXPECT_EQ(ui.openWaits, 0);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].title, "Error testing connection");
    EXPECT_EQ(ui.boxes[0].text, "The connection to the server \"127.0.0.1\" at port " +
                                    std::to_string(badPort) +
                                    " failed. The reason was:\n\nKelvun Server rejected us: no");
}

TEST(KvconfigConnection, AllAcceptedGivesTheSuccessBox) {
    testing::ScriptedUi ui;
    {
        Peer good([](agenttest::Server& s) {
            Announced seen;
            readWants(s, seen);
            offer(s, 0x0202, true);
            s.expect<protocol::NegotiateAck>();
        });
        testConnections(ui, "a", "d", "127.0.0.1", good.port());
    }
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].title, "Connection test successful");
    EXPECT_EQ(ui.boxes[0].text,
              "All the Kelvun Servers accepted the settings. The Kelvun Agent will now be able to "
              "check in, once started");
}

// A port text that is no number, or a number that is no port (one cut to
// 16 bits would test another port), stops the test before any connection.
TEST(KvconfigConnection, APortTextThatIsNoPortStopsTheTest) {
    testing::ScriptedUi ui;
    testConnections(ui, "a", "d", "127.0.0.1:99999x,127.0.0.1:2", 1);
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0].text,
              "The server port \"99999x\" for the server \"127.0.0.1\" cannot be parsed as a "
              "number. Please correct this before testing the connection.");
    EXPECT_TRUE(ui.waits.empty());
    for (const std::string text : {"99999", "0", "65536"}) {
        testing::ScriptedUi refused;
        testConnections(refused, "a", "d", "127.0.0.1:" + text + ",127.0.0.1:2", 1);
        ASSERT_EQ(refused.boxes.size(), 1u) << text;
        EXPECT_EQ(refused.boxes[0].text, "The server port \"" + text +
                                             "\" for the server \"127.0.0.1\" is not a port (1 "
                                             "to 65535). Please correct this before testing the "
                                             "connection.");
        EXPECT_TRUE(refused.waits.empty()) << text;
    }
}

// A responder for scans on lo: it answers every request it gets with the
// replies the test gives, from a socket bound to each source address.
class Responder {
  public:
    using Replies = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
    explicit Responder(Replies replies, int copies = 1) : replies_(std::move(replies)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        copies_ = copies;
    }
    ~Responder() { ::close(fd_); }
    uint16_t port() const { return port_; }
    // Answers requests until none comes for 2.5 seconds; the requests'
    // bytes are kept.
    std::thread serve() {
        return std::thread([this] {
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 2500) != 1) return;
                uint8_t buffer[64];
                sockaddr_in from{};
                socklen_t n = sizeof from;
                const ssize_t got =
                    ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &n);
                if (got <= 0) continue;
                requests.emplace_back(buffer, buffer + got);
                for (int c = 0; c < copies_; ++c) {
                    for (const auto& [source, bytes] : replies_) {
                        const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                        sockaddr_in s{};
                        s.sin_family = AF_INET;
                        s.sin_addr.s_addr = source;
                        ::bind(out, reinterpret_cast<sockaddr*>(&s), sizeof s);
                        ::sendto(out, bytes.data(), bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), sizeof from);
                        ::close(out);
                    }
                }
            }
        });
    }
    std::vector<std::vector<uint8_t>> requests;

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    int copies_ = 1;
    Replies replies_;
};

std::vector<uint8_t> datagram(std::initializer_list<uint32_t> words, bool crc = true,
                              bool wrongCrc = false) {
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
    if (crc) {
        security::Crc32 c;
        c.update(b.size(), b.data());
        uint32_t v = c.value() ^ (wrongCrc ? 1u : 0u);
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    }
    return b;
}

uint32_t ip(const char* text) {
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

std::optional<std::vector<Interface>> loopbackOnly() {
    auto all = get_interfaces();
    if (!all) return all;
    std::vector<Interface> lo;
    for (const Interface& i : *all)
        if (i.address == ip("127.0.0.1")) lo.push_back(i);
    return lo;
}

TEST(KvconfigScan, RepliesInsideANamespaceOfItsOwn) {
    const std::optional<std::string> failure = testsupport::inNetworkNamespace([] {
        using broadcast::kMagic;
        Responder responder({
            {ip("127.0.0.3"), datagram({kMagic, 5153, 5, 1})},                // a request
            {ip("127.0.0.4"), datagram({0x12345679, 5153, 5, 2})},            // wrong magic
            {ip("127.0.0.5"), datagram({kMagic, 5153, 5}, false)},            // 12 octets
            {ip("127.0.0.6"), datagram({kMagic, 5153, 4, 2})},                // another type
            {ip("127.0.0.2"), datagram({kMagic, 1, 5, 2}, true, true)},       // other build, bad CRC
            {ip("127.0.0.1"), datagram({kMagic, 5153, 5, 2})},
            {ip("127.0.0.2"), datagram({kMagic, 5153, 5, 2, 7, 7})},          // longer
        });
        std::thread thread = responder.serve();
        std::vector<std::string> found;
        ScanSettings settings;
        settings.interfaces = loopbackOnly;
        const error_text e = find_servers(responder.port(), found, settings);
        thread.join();
        if (e) return "scan failed: " + *e;
        if (found != std::vector<std::string>{"127.0.0.2", "127.0.0.1"}) {
            std::string got;
            for (const auto& f : found) got += f + " ";
            return "found " + got;
        }
        if (responder.requests.size() != 3) return "requests: " + std::to_string(responder.requests.size());
        if (responder.requests[0] != datagram({kMagic, 5153, 5, 1})) return std::string("bad request bytes");
        return std::string();
    });
    if (!failure) GTEST_SKIP() << "no user namespaces";
    EXPECT_EQ(*failure, "");
}

TEST(KvconfigScan, AFloodEndsEachRoundAndNoInterfacesUseTheDummy) {
    const std::optional<std::string> failure = testsupport::inNetworkNamespace([] {
        Responder responder({{ip("127.0.0.1"), datagram({broadcast::kMagic, 5153, 5, 2})}}, 3000);
        std::thread thread = responder.serve();
        std::vector<std::string> found;
        ScanSettings settings;
        settings.interfaces = loopbackOnly;
        settings.rounds = 1;
        const error_text e = find_servers(responder.port(), found, settings);
        if (e) return "scan failed: " + *e;
        if (found != std::vector<std::string>{"127.0.0.1"}) return std::string("flood: wrong list");
        // No interfaces: one request to 255.255.255.255 a round, which lo
        // may not carry; the scan still succeeds.
        settings.interfaces = [] { return std::optional<std::vector<Interface>>(); };
        const error_text dummy = find_servers(responder.port(), found, settings);
        thread.join();
        if (dummy) return "dummy scan failed: " + *dummy;
        return std::string();
    });
    if (!failure) GTEST_SKIP() << "no user namespaces";
    EXPECT_EQ(*failure, "");
}

TEST(KvconfigScan, ScanActionShowsTheWait) {
    const std::optional<std::string> failure = testsupport::inNetworkNamespace([] {
        testing::ScriptedUi ui;
        ScanSettings settings;
        settings.rounds = 1;
        settings.interfaces = loopbackOnly;
        if (!scanServers(ui, 40000, settings).empty()) return std::string("found a server");
        if (ui.waits != std::vector<std::string>{
                            "Scanning for Kelvun Servers running at port 40000. Please be patient."})
            return std::string("wrong wait text");
        if (ui.openWaits != 0 || !ui.boxes.empty()) return std::string("wait left open or box");
        return std::string();
    });
    if (!failure) GTEST_SKIP() << "no user namespaces";
    EXPECT_EQ(*failure, "");
}

TEST(KvconfigScan, ReplyChecks) {
    using broadcast::kMagic;
    const std::pair<std::vector<uint8_t>, bool> cases[] = {
        {datagram({kMagic, 5153, 5, 2}, false), true},
        {datagram({kMagic, 0, 5, 2}, true, true), true},
        {datagram({kMagic, 5153, 5, 1}), false},
        {datagram({kMagic, 5153, 6, 2}), false},
        {datagram({kMagic + 1, 5153, 5, 2}), false},
        {datagram({kMagic, 5153, 5}), false},
    };
    for (const auto& [bytes, accepted] : cases)
        EXPECT_EQ(isScanReply(bytes.data(), bytes.size()), accepted);
}

}  // namespace
}  // namespace kvconfig
