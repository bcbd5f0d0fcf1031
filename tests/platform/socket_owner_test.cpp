#include "platform/socket_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "tests/param_names.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kWaitMs = 20000;

// An address of either family with a port, as the socket calls take it.
struct Address {
    sockaddr_storage storage{};
    socklen_t size = 0;

    static Address of(const char* text, uint16_t port = 0) {
        Address a;
        auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        if (::inet_pton(AF_INET, text, &in->sin_addr) == 1) {
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            a.size = sizeof *in;
        } else if (::inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            a.size = sizeof *in6;
        }
        return a;
    }
    int family() const { return storage.ss_family; }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
    uint16_t port() const {
        return ntohs(family() == AF_INET
                         ? reinterpret_cast<const sockaddr_in&>(storage).sin_port
                         : reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    }
    void setPort(uint16_t port) {
        if (family() == AF_INET)
            reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
    }
};

Address localOf(int fd) {
    Address a;
    a.size = sizeof a.storage;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.size);
    return a;
}

Address peerOf(int fd) {
    Address a;
    a.size = sizeof a.storage;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.size);
    return a;
}

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) ::close(fd);
        fd = f;
    }
};

// A listening socket on the given address (port chosen by the system);
// dualStack lets an IPv6 listener take IPv4 connections too.
int listenOn(const Address& where, bool dualStack = false) {
    int fd = ::socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (where.family() == AF_INET6) {
        int only = dualStack ? 0 : 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, where.sa(), where.size) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, kWaitMs);
    while (n < 0 && errno == EINTR);
    return n == 1;
}

int acceptOne(int listener) {
    if (!readable(listener)) return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A connection on 127.0.0.1 whose both ends this process holds.
struct OwnConnection {
    Fd listener, client, accepted;
};

// Connects conn's client to a new listener and accepts it; false when a step
// failed.
bool connectOwn(OwnConnection& conn) {
    conn.listener.reset(listenOn(Address::of("127.0.0.1")));
    if (conn.listener.fd < 0) return false;
    conn.client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address to = localOf(conn.listener.fd);
    if (::connect(conn.client.fd, to.sa(), to.size) != 0) return false;
    conn.accepted.reset(acceptOne(conn.listener.fd));
    return conn.accepted.fd >= 0;
}

// How a child connects, and what it does with its socket when told to end.
struct ChildPlan {
    bool asNobody = true;
    int family = AF_INET;     // of the child's socket
    const char* target = "";  // the address it connects to (the listener's port)
    const char* source = "";  // bound before connecting, when not empty
    bool bindToLoopbackDevice = false;
    const char* device = "";  // another device it binds to, when not empty
    enum class End { Keep, Close, Reset } end = End::Keep;
};

// A forked process holding a connection to the listener. It reports on the
// ready pipe once connected ('1', or '0' when that failed), waits until told
// on the go pipe, ends its socket as the plan says, and exits, which closes
// its end of the ready pipe.
class Child {
  public:
    Child(const ChildPlan& plan, uint16_t port) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            run(plan, port, ready[1], go[0]);
        }
        ::close(ready[1]);
        ::close(go[0]);
        ready_.reset(ready[0]);
        go_.reset(go[1]);
    }
    ~Child() {
        go_.reset();
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    bool connected() {
        char c = 0;
        return pid_ > 0 && readable(ready_.fd) && ::read(ready_.fd, &c, 1) == 1 && c == '1';
    }
    // Tells the child to end its socket and waits until it has exited.
    bool finish() {
        go_.reset();
        char c;
        if (!readable(ready_.fd) || ::read(ready_.fd, &c, 1) != 0) return false;
        int status = 0;
        bool ok =
            ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

  private:
    [[noreturn]] static void run(const ChildPlan& plan, uint16_t port, int ready, int go) {
        auto fail = [&] {
            char c = '0';
            (void)!::write(ready, &c, 1);
            ::_exit(1);
        };
        // A socket belongs to the user who made it, so the user changes first.
        if (plan.asNobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            fail();
        int fd = ::socket(plan.family, SOCK_STREAM, 0);
        if (fd < 0) fail();
        if (plan.bindToLoopbackDevice &&
            ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) != 0)
            fail();
        if (*plan.device && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, plan.device,
                                         static_cast<socklen_t>(std::strlen(plan.device) + 1)) != 0)
            fail();
        if (*plan.source) {
            Address from = Address::of(plan.source);
            if (::bind(fd, from.sa(), from.size) != 0) fail();
        }
        Address to = Address::of(plan.target, port);
        if (::connect(fd, to.sa(), to.size) != 0) fail();
        char c = '1';
        if (::write(ready, &c, 1) != 1) ::_exit(1);
        while (::read(go, &c, 1) < 0 && errno == EINTR) {
        }
        if (plan.end == ChildPlan::End::Reset) {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (plan.end != ChildPlan::End::Keep) ::close(fd);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    Fd ready_, go_;
};

int nextFreeDescriptor() {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

TEST(LoopbackPeerOwner, ConnectionsOfOurOwnProcessAreOurs) {
    for (const char* where : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(where);
        Fd listener(listenOn(Address::of(where)));
        ASSERT_GE(listener.fd, 0);
        Fd client(::socket(Address::of(where).family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
        Address to = localOf(listener.fd);
        ASSERT_EQ(::connect(client.fd, to.sa(), to.size), 0);
        Fd accepted(acceptOne(listener.fd));
        ASSERT_GE(accepted.fd, 0);

        EXPECT_EQ(platform::localPeerOwner(accepted.fd), ::geteuid());
        int before = nextFreeDescriptor();
        // The other end's peer is the accepted socket, ours as well.
        EXPECT_EQ(platform::localPeerOwner(client.fd), ::geteuid());
        // Later questions go through the netlink socket of the first.
        EXPECT_EQ(nextFreeDescriptor(), before);
    }
}

// Connections from another user's process, over every form a loopback peer
// can take.
struct PeerCase {
    const char* label;
    const char* listenAt;
    bool dualStack;
    ChildPlan plan;
};

class LoopbackPeerOfAnotherUser : public testing::TestWithParam<PeerCase> {};

TEST_P(LoopbackPeerOfAnotherUser, IsThatUsersUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    const PeerCase& c = GetParam();
    Fd listener(listenOn(Address::of(c.listenAt), c.dualStack));
    ASSERT_GE(listener.fd, 0);
    Child child(c.plan, localOf(listener.fd).port());
    ASSERT_TRUE(child.connected());
    Fd accepted(acceptOne(listener.fd));
    ASSERT_GE(accepted.fd, 0);

    EXPECT_EQ(platform::localPeerOwner(accepted.fd), kNobody);
    EXPECT_TRUE(child.finish());
}

ChildPlan plan(int family, const char* target, const char* source = "", bool device = false) {
    ChildPlan p;
    p.family = family;
    p.target = target;
    p.source = source;
    p.bindToLoopbackDevice = device;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LoopbackPeerOfAnotherUser,
    testing::Values(PeerCase{"ipv4", "127.0.0.1", false, plan(AF_INET, "127.0.0.1")},
                    PeerCase{"ipv4 from elsewhere in 127/8", "127.0.0.1", false,
                             plan(AF_INET, "127.0.0.1", "127.3.4.5")},
                    PeerCase{"ipv6", "::1", false, plan(AF_INET6, "::1")},
                    PeerCase{"ipv4 peer of a dual-stack listener", "::ffff:127.0.0.1", true,
                             plan(AF_INET, "127.0.0.1")},
                    PeerCase{"ipv6 peer connected to a mapped address", "127.0.0.1", false,
                             plan(AF_INET6, "::ffff:127.0.0.1")},
                    PeerCase{"peer bound to the loopback device", "127.0.0.1", false,
                             plan(AF_INET, "127.0.0.1", "", true)}),
    testnames::ByLabel());

// An address of this host that is not on the loopback, or empty; device
// takes the name of its interface when given.
std::string nonLoopbackAddress(std::string* device = nullptr) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::string found;
    for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) || IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
                continue;
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        }
        found = text;
        if (device != nullptr && !found.empty()) *device = i->ifa_name;
    }
    ::freeifaddrs(list);
    return found;
}

// The connection's addresses are another of this host's own, not the
// loopback's: the kernel still tells the owner of the peer's socket, ours
// and, as root, another user's.
TEST(LoopbackPeerOwner, PeerAtAnotherAddressOfThisHostIsLocal) {
    std::string where = nonLoopbackAddress();
    if (where.empty()) GTEST_SKIP() << "this host has no address off the loopback";
    SCOPED_TRACE(where);
    Fd listener(listenOn(Address::of(where.c_str())));
    ASSERT_GE(listener.fd, 0);
    Fd client(::socket(Address::of(where.c_str()).family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address to = localOf(listener.fd);
    ASSERT_EQ(::connect(client.fd, to.sa(), to.size), 0);
    Fd accepted(acceptOne(listener.fd));
    ASSERT_GE(accepted.fd, 0);
    EXPECT_EQ(platform::localPeerOwner(accepted.fd), ::geteuid());
    EXPECT_EQ(platform::localPeerOwner(client.fd), ::geteuid());
    if (::geteuid() != 0) return;
    Child child(plan(to.family(), where.c_str()), to.port());
    ASSERT_TRUE(child.connected());
    Fd theirs(acceptOne(listener.fd));
    ASSERT_GE(theirs.fd, 0);
    EXPECT_EQ(platform::localPeerOwner(theirs.fd), kNobody);
    EXPECT_TRUE(child.finish());
}

// The host's own addresses are told from others', also in a network that
// lets a socket bind any address (where a bind tells nothing).
TEST(OwnAddresses, AreTheLoopbacksAndTheInterfacesAlone) {
    auto own = [](const std::string& text) {
        in_addr a{};
        EXPECT_EQ(::inet_pton(AF_INET, text.c_str(), &a), 1) << text;
        return platform::isOwnIPv4Address(a.s_addr);
    };
    EXPECT_TRUE(own("127.0.0.1"));
    EXPECT_TRUE(own("127.1.2.3"));
    EXPECT_FALSE(own("192.0.2.1"));
    const std::string where = nonLoopbackAddress();
    if (!where.empty() && where.find(':') == std::string::npos) {
        EXPECT_TRUE(own(where)) << where;
    }
    if (::geteuid() != 0) return;
    // In a network of a child's own, any address bindable.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(2);
        const int fd = ::open("/proc/sys/net/ipv4/ip_nonlocal_bind", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, "1", 1) != 1) ::_exit(2);
        ::close(fd);
        in_addr other{};
        ::inet_pton(AF_INET, "192.0.2.1", &other);
        ::_exit(platform::isOwnIPv4Address(other.s_addr) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no network of a child's own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another's address passed for the host's";
}

// Another user's peer that bound its socket to the device of the host's
// address before connecting to that address (which takes no privilege) is
// still a socket of this host: its owner is told, as for any other local
// peer, so that it cannot pass for a client of another host.
TEST(LoopbackPeerOwner, PeerBoundToTheDeviceOfAHostAddressIsLocal) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    std::string device;
    std::string where = nonLoopbackAddress(&device);
    if (where.empty()) GTEST_SKIP() << "this host has no address off the loopback";
    SCOPED_TRACE(where + " on " + device);
    Fd listener(listenOn(Address::of(where.c_str())));
    ASSERT_GE(listener.fd, 0);
    ChildPlan bound = plan(Address::of(where.c_str()).family(), where.c_str());
    bound.device = device.c_str();
    Child child(bound, localOf(listener.fd).port());
    ASSERT_TRUE(child.connected());
    Fd theirs(acceptOne(listener.fd));
    ASSERT_GE(theirs.fd, 0);
    EXPECT_EQ(platform::localPeerOwner(theirs.fd), kNobody);
    EXPECT_TRUE(child.finish());
}

// A peer that reset the connection has gone; one that is there, or that
// ended only its output (it may still read), has not.
struct HasGoneCase {
    const char* label;
    enum class End { Keep, EndOutput, Reset } end;
    bool gone;
};

void PrintTo(const HasGoneCase& c, std::ostream* os) { *os << c.label; }

class PeerHasGone : public testing::TestWithParam<HasGoneCase> {};

TEST_P(PeerHasGone, OnlyWhenNoOneCanReadOnTheConnection) {
    const HasGoneCase& c = GetParam();
    OwnConnection conn;
    ASSERT_TRUE(connectOwn(conn));
    Fd& client = conn.client;
    Fd& accepted = conn.accepted;
    ASSERT_EQ(::send(client.fd, "login", 5, MSG_NOSIGNAL), 5);
    if (c.end == HasGoneCase::End::EndOutput) {
        ASSERT_EQ(::shutdown(client.fd, SHUT_WR), 0);
    } else if (c.end == HasGoneCase::End::Reset) {
        const linger now{1, 0};
        ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        client.reset();
    }
    if (c.end != HasGoneCase::End::Keep) {
        // What the peer did has arrived once the socket is readable past
        // the data: its end, or its reset.
        pollfd p{accepted.fd, POLLRDHUP, 0};
        ASSERT_EQ(::poll(&p, 1, kWaitMs), 1);
    }
    EXPECT_EQ(platform::peerHasGone(accepted.fd), c.gone);
}

INSTANTIATE_TEST_SUITE_P(Ends, PeerHasGone,
                         testing::Values(HasGoneCase{"There", HasGoneCase::End::Keep, false},
                                         HasGoneCase{"EndedItsOutput", HasGoneCase::End::EndOutput,
                                                     false},
                                         HasGoneCase{"Reset", HasGoneCase::End::Reset, true}),
                         [](const auto& info) { return std::string(info.param.label); });

// A peer that has gone: either no owner or still the one it had, never
// anyone else (a socket still ending in the kernel is held by no process).
struct GoneCase {
    const char* label;
    ChildPlan::End end;
};

class LoopbackPeerGone : public testing::TestWithParam<GoneCase> {};

TEST_P(LoopbackPeerGone, IsNoneOrItsOwner) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    Fd listener(listenOn(Address::of("127.0.0.1")));
    ASSERT_GE(listener.fd, 0);
    ChildPlan p = plan(AF_INET, "127.0.0.1");
    p.end = GetParam().end;
    Child child(p, localOf(listener.fd).port());
    ASSERT_TRUE(child.connected());
    Fd accepted(acceptOne(listener.fd));
    ASSERT_GE(accepted.fd, 0);
    ASSERT_TRUE(child.finish());

    auto owner = platform::localPeerOwner(accepted.fd);
    EXPECT_TRUE(!owner || *owner == kNobody) << *owner;
    // Once we have read its end, the peer is still no one else's.
    char c;
    while (readable(accepted.fd) && ::read(accepted.fd, &c, 1) > 0) {
    }
    owner = platform::localPeerOwner(accepted.fd);
    EXPECT_TRUE(!owner || *owner == kNobody) << *owner;
}

INSTANTIATE_TEST_SUITE_P(Ends, LoopbackPeerGone,
                         testing::Values(GoneCase{"closed", ChildPlan::End::Close},
                                         GoneCase{"reset", ChildPlan::End::Reset}),
                         testnames::ByLabel());

TEST(LoopbackPeerOwner, DescriptorsThatAreNoLoopbackTcpConnectionHaveNone) {
    EXPECT_EQ(platform::localPeerOwner(-1), std::nullopt);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd a(pair[0]), b(pair[1]);
    EXPECT_EQ(platform::localPeerOwner(a.fd), std::nullopt);

    Fd listener(listenOn(Address::of("127.0.0.1")));
    ASSERT_GE(listener.fd, 0);
    EXPECT_EQ(platform::localPeerOwner(listener.fd), std::nullopt);

    Fd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(platform::localPeerOwner(file.fd), std::nullopt);
}

// A UDP socket with the very ends of a TCP connection is not that
// connection: its "peer" must not be taken for the TCP peer's owner.
TEST(LoopbackPeerOwner, UdpSocketWithATcpConnectionsEndsHasNone) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    Fd listener(listenOn(Address::of("127.0.0.1")));
    ASSERT_GE(listener.fd, 0);
    Child child(plan(AF_INET, "127.0.0.1"), localOf(listener.fd).port());
    ASSERT_TRUE(child.connected());
    Fd accepted(acceptOne(listener.fd));
    ASSERT_GE(accepted.fd, 0);
    ASSERT_EQ(platform::localPeerOwner(accepted.fd), kNobody);

    Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    Address local = localOf(accepted.fd), peer = peerOf(accepted.fd);
    ASSERT_EQ(::bind(udp.fd, local.sa(), local.size), 0);
    ASSERT_EQ(::connect(udp.fd, peer.sa(), peer.size), 0);
    EXPECT_EQ(platform::localPeerOwner(udp.fd), std::nullopt);
    EXPECT_TRUE(child.finish());
}

// The process's netlink sockets.
int netlinkSockets() {
    int count = 0;
    for (int fd = 0; fd < nextFreeDescriptor() + 64; ++fd) {
        int domain = 0;
        socklen_t size = sizeof domain;
        if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 && domain == AF_NETLINK)
            ++count;
    }
    return count;
}

// Questions through the one socket kept for them, about peers of different
// owners in turn, and about one that has none: each is answered as if it
// were the first, never with what an earlier one left behind.
TEST(LoopbackPeerOwner, QuestionsInTurnAreEachAnsweredThroughOneSocket) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    OwnConnection own;
    ASSERT_TRUE(connectOwn(own));
    Fd listener(listenOn(Address::of("127.0.0.1")));
    ASSERT_GE(listener.fd, 0);
    Child child(plan(AF_INET, "127.0.0.1"), localOf(listener.fd).port());
    ASSERT_TRUE(child.connected());
    Fd theirs(acceptOne(listener.fd));
    ASSERT_GE(theirs.fd, 0);
    // A connection whose peer is already gone: its socket, closed at once
    // by our own close, is held by no process.
    Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    Address to = localOf(listener.fd);
    ASSERT_EQ(::connect(client.fd, to.sa(), to.size), 0);
    Fd gone(acceptOne(listener.fd));
    ASSERT_GE(gone.fd, 0);
    linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client.reset();

    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(platform::localPeerOwner(theirs.fd), kNobody);
        EXPECT_EQ(platform::localPeerOwner(gone.fd), std::nullopt);
        EXPECT_EQ(platform::localPeerOwner(own.accepted.fd), ::geteuid());
    }
    EXPECT_EQ(netlinkSockets(), 1);
    EXPECT_TRUE(child.finish());
}

// Without a descriptor left for the netlink socket the question cannot be
// asked, which must read as no owner rather than as some uid.
TEST(LoopbackPeerOwner, NoNetlinkSocketMeansNone) {
    OwnConnection conn;
    ASSERT_TRUE(connectOwn(conn));
    const Fd& accepted = conn.accepted;
    ASSERT_EQ(platform::localPeerOwner(accepted.fd), ::geteuid());

    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit none{static_cast<rlim_t>(nextFreeDescriptor()),
                    static_cast<rlim_t>(nextFreeDescriptor())};
        if (::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(2);
        if (::open("/dev/null", O_RDONLY) >= 0 || errno != EMFILE) ::_exit(3);
        ::_exit(platform::localPeerOwner(accepted.fd) ? 1 : 0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
