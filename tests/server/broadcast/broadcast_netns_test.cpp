// Several servers on one network segment, each a kelvund with its own
// directory in a network namespace of its own, joined by a bridge in a
// further namespace: a scan broadcast to the segment is answered by every
// server. Needs root and the ip tool; skipped without them.
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "tests/server/broadcast/broadcast_client.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/named_netns.h"

namespace broadcast::test {
namespace {

using kelvund::daemontest::Daemon;

constexpr int kHosts = 3;

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The namespaces and links of one test run, named after the test process so
// that parallel runs never meet; all of them go with the object.
class Segment {
  public:
    Segment() : tag_("kb" + std::to_string(::getpid())) {}
    ~Segment() {
        for (const std::string& ns : made_) run("ip netns del " + ns);
    }

    // The bridge, then the hosts 1 to kHosts and the client (host 100),
    // each with one address in 10.231.0.0/24.
    bool build() {
        if (!add(ns("sw"))) return false;
        if (!run("ip -n " + ns("sw") + " link add br0 type bridge") ||
            !run("ip -n " + ns("sw") + " link set br0 up"))
            return false;
        for (int i = 1; i <= kHosts; ++i)
            if (!addHost(hostNs(i), i, i)) return false;
        return addHost(ns("cl"), kHosts + 1, 100);
    }

    std::string hostNs(int i) const { return ns("h" + std::to_string(i)); }
    std::string clientNs() const { return ns("cl"); }
    static std::string address(int host) { return "10.231.0." + std::to_string(host); }

  private:
    std::string ns(const std::string& part) const { return tag_ + part; }
    bool add(const std::string& name) {
        if (!run("ip netns add " + name)) return false;
        made_.push_back(name);
        return true;
    }
    bool addHost(const std::string& name, int link, int host) {
        const std::string inside = tag_ + "h" + std::to_string(link);
        const std::string port = tag_ + "p" + std::to_string(link);
        return add(name) &&
               run("ip link add " + inside + " netns " + name + " type veth peer name " + port +
                   " netns " + ns("sw")) &&
               run("ip -n " + ns("sw") + " link set " + port + " master br0 up") &&
               run("ip -n " + name + " addr add " + address(host) + "/24 brd + dev " + inside) &&
               run("ip -n " + name + " link set " + inside + " up") &&
               run("ip -n " + name + " link set lo up");
    }

    std::string tag_;
    std::vector<std::string> made_;
};

using testsupport::InNamespace;

// A datagram socket of the client namespace that may broadcast.
class Scanner {
  public:
    explicit Scanner(const std::string& ns) {
        InNamespace in(ns);
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~Scanner() { ::close(fd_); }

    bool broadcast(uint16_t port, const Bytes& bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x0AE700FF);  // 10.231.0.255
        to.sin_port = htons(port);
        return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(bytes.size());
    }

    // Takes every datagram that has come, waiting up to 20 s for at least n.
    void collect(std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            const bool enough = answers.size() >= n;
            if (::poll(&p, 1, enough ? 0 : 100) > 0) {
                uint8_t buffer[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                ssize_t got = ::recvfrom(fd_, buffer, sizeof buffer, 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
                if (got >= 0) {
                    answers.emplace_back(buffer, buffer + got);
                    senders.push_back(platform::dottedAddress(from.sin_addr.s_addr));
                }
                continue;
            }
            if (enough || std::chrono::steady_clock::now() > end) return;
        }
    }

    std::vector<Bytes> answers;
    std::vector<std::string> senders;

  private:
    int fd_ = -1;
};

TEST(BroadcastOnASegment, EveryServerAnswersABroadcastScanAndNoneABadOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    Segment segment;
    if (!segment.build()) GTEST_SKIP() << "network namespaces cannot be made here";

    const uint16_t port = freeUdpPort();
    std::vector<std::unique_ptr<Daemon>> servers;
    for (int i = 1; i <= kHosts; ++i) {
        auto d = std::make_unique<Daemon>(Daemon::allPrograms());
        d->addSetting("passive = true");
        d->addSetting("socketio_bind_port = " + std::to_string(port));
        d->linkReal("kelvun-broadcast");
        InNamespace in(segment.hostNs(i));
        ASSERT_TRUE(in.entered());
        d->start();
        servers.push_back(std::move(d));
    }
    for (auto& d : servers)
        ASSERT_TRUE(d->waitLog("All children up and running")) << d->log() << d->errors();

    // A bad CRC first, from a socket of its own; once the good scan from
    // another socket is answered by all, the bad one has been handled too.
    Scanner bad(segment.clientNs()), good(segment.clientNs());
    Bytes wrongCrc = scanRequest();
    wrongCrc.back() ^= 0x01;
    ASSERT_TRUE(bad.broadcast(port, wrongCrc));
    ASSERT_TRUE(good.broadcast(port, scanRequest()));
    good.collect(kHosts);
    bad.collect(0);

    std::set<std::string> answered(good.senders.begin(), good.senders.end());
    EXPECT_EQ(good.answers.size(), static_cast<std::size_t>(kHosts));
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kHosts));
    for (int i = 1; i <= kHosts; ++i) EXPECT_EQ(answered.count(Segment::address(i)), 1u) << i;
    for (const Bytes& a : good.answers) EXPECT_EQ(a, scanAnswer());
    EXPECT_TRUE(bad.answers.empty());
    for (auto& d : servers)
        EXPECT_TRUE(d->waitLog("[brdc]: Got scan message from " + Segment::address(100) + ":"))
            << d->log();

    for (auto& d : servers) d->signal(SIGINT);
    for (auto& d : servers) EXPECT_EQ(d->waitExit(), 0) << d->log() << d->errors();
}

}  // namespace
}  // namespace broadcast::test
