#include "io/ip_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <string>

#include "common/errors.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "platform/process_init.h"
#include "tests/support/netns.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// An echo request of 8 bytes header and 8 bytes data with a checksum, so
// that a raw socket's request is answered as well as a ping socket's.
std::string echoRequest(uint16_t ident, uint16_t sequence) {
    unsigned char p[16]{};
    p[0] = 8;
    std::memcpy(p + 4, &ident, 2);
    p[6] = static_cast<unsigned char>(sequence >> 8);
    p[7] = static_cast<unsigned char>(sequence);
    uint32_t sum = 0;
    for (int i = 0; i < 16; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    const uint16_t check = static_cast<uint16_t>(~sum);
    std::memcpy(p + 2, &check, 2);
    return std::string(reinterpret_cast<char*>(p), sizeof p);
}

void send(io::IPSocket& s, uint32_t to, const std::string& bytes) {
    io::waitReady(&s.sender);
    s.sender.setPeer(to);
    char* data = nullptr;
    s.sender.writeBegin(data);
    std::memcpy(data, bytes.data(), bytes.size());
    s.sender.writeCommit(bytes.size());
    io::waitReady(&s.sender);
}

// The next datagram whose ICMP type is type, IP header included, read in
// two commits; nullopt after 20 s.
std::optional<std::string> receiveType(io::IPSocket& s, int type) {
    for (;;) {
        try {
            io::waitReady(&s.receiver, utime(20, 0));
        } catch (const io::ETimeout&) {
            return std::nullopt;
        }
        const char* data = nullptr;
        std::size_t n = s.receiver.readBegin(data);
        std::string head(data, n > 4 ? 4 : n);
        s.receiver.readCommit(head.size());
        n = s.receiver.readBegin(data);
        std::string datagram = head + std::string(data, n);
        s.receiver.readCommit(n);
        if (s.receiver.isReady()) return "a committed datagram stayed readable";
        const std::size_t h = (static_cast<unsigned char>(datagram[0]) & 0x0f) * 4u;
        if (datagram.size() > h && static_cast<unsigned char>(datagram[h]) == type) return datagram;
    }
}

// One echo through the socket to 127.0.0.1: the reply comes back with an
// IPv4 header in front, from loopback, with the identifier and sequence
// number of the request.
std::string echoesThroughLoopback(bool ping) {
    io::IPSocket s("icmp", 1536, 0x4d2b);
    if (s.isPing() != ping) return ping ? "not a ping socket" : "not a raw socket";
    if ((::fcntl(s.descriptor(), F_GETFD) & FD_CLOEXEC) == 0) return "socket is inherited";
    if (s.ident() != 0x4d2b) return "identifier " + std::to_string(s.ident());
    send(s, kLoopback, echoRequest(s.ident(), 513));
    std::optional<std::string> reply = receiveType(s, 0);
    if (!reply) return "no echo reply";
    const auto* b = reinterpret_cast<const unsigned char*>(reply->data());
    if (b[0] != 0x45 || b[9] != IPPROTO_ICMP) return "not an IPv4 header of ICMP";
    if (reply->size() != 20 + 16) return "datagram of " + std::to_string(reply->size());
    if (std::memcmp(b + 12, &kLoopback, 4) != 0) return "header source is not loopback";
    if (s.receiver.source() != kLoopback) return "source is not loopback";
    uint16_t ident;
    std::memcpy(&ident, b + 24, 2);
    if (ident != s.ident()) return "reply of another identifier";
    if (b[26] != 2 || b[27] != 1) return "reply of another sequence number";
    return "";
}

class IPSockets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }

    void inNamespace(const std::function<std::string()>& body) {
        std::optional<std::string> verdict = testsupport::inNetworkNamespace(body);
        if (!verdict) GTEST_SKIP() << "user namespaces are not available here";
        EXPECT_EQ(*verdict, "");
    }
};

TEST_F(IPSockets, RawSocketEchoesThroughLoopback) {
    inNamespace([] {
        platform::initProcess();
        return echoesThroughLoopback(false);
    });
}

TEST_F(IPSockets, WithoutCapabilityAPingSocketReadsTheSameWay) {
    inNamespace([] {
        platform::initProcess();
        if (!testsupport::withoutRawSockets()) return std::string("cannot drop CAP_NET_RAW");
        return echoesThroughLoopback(true);
    });
}

TEST_F(IPSockets, ForeignTrafficOnARawSocketIsDeliveredWhole) {
    // A raw socket sees every ICMP message of the host, its own requests
    // and strangers' replies included: the reader sorts them out.
    inNamespace([] {
        platform::initProcess();
        io::IPSocket s("icmp", 1536, 1);
        send(s, kLoopback, echoRequest(99, 1));
        std::optional<std::string> own = receiveType(s, 8);
        if (!own) return std::string("own request not seen");
        std::optional<std::string> stranger = receiveType(s, 0);
        if (!stranger) return std::string("reply to identifier 99 not seen");
        uint16_t ident;
        std::memcpy(&ident, stranger->data() + 24, 2);
        return ident == 99 ? std::string() : std::string("wrong identifier");
    });
}

TEST_F(IPSockets, HalvesAreNamedAfterTheSocket) {
    inNamespace([] {
        platform::initProcess();
        io::IPSocket s("icmp", 64);
        s.name = "icmp";
        if (s.receiver.name() != "IPReceiver(icmp)" || s.sender.name() != "IPSender(icmp)")
            return std::string("wrong names");
        char* data = nullptr;
        if (s.sender.writeBegin(data) != 64 || !s.sender.isReady() || s.receiver.isReady())
            return std::string("not empty at first");
        return std::string();
    });
}

TEST_F(IPSockets, UnknownProtocolNameIsRefused) {
    platform::initProcess();
    try {
        io::IPSocket s("no-such-protocol", 64);
        FAIL() << "made a socket";
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.text().rfind("Could not resolve protocol \"no-such-protocol\": ", 0), 0u)
            << e.text();
    }
}

TEST_F(IPSockets, ASocketNobodyMayOpenIsRefused) {
    inNamespace([] {
        platform::initProcess();
        if (!testsupport::withoutRawSockets()) return std::string("cannot drop CAP_NET_RAW");
        // No ping socket stands in for other protocols.
        try {
            io::IPSocket s("udp", 64);
        } catch (const error::ESystemError& e) {
            return e.text() == "Could not create raw IP socket: Operation not permitted"
                       ? std::string()
                       : e.text();
        }
        return std::string("made a raw UDP socket");
    });
}

}  // namespace
