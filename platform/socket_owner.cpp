#include "platform/socket_owner.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How long the kernel may take to answer before the peer counts as unknown:
// the caller is a single-threaded loop.
constexpr auto kAnswerTime = std::chrono::milliseconds(100);

// One end of a connection; an IPv4-mapped IPv6 address is held as IPv4,
// since the kernel keeps such sockets with the IPv4 ones.
struct Endpoint {
    int family = AF_UNSPEC;
    uint8_t address[16] = {};  // IPv4 in the first 4 bytes; network order
    uint16_t port = 0;         // network order
};

bool isMapped(const uint8_t* a) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a, kPrefix, sizeof kPrefix) == 0;
}

bool endpointOf(const sockaddr_storage& sa, Endpoint& e) {
    if (sa.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        e.family = AF_INET;
        std::memcpy(e.address, &in.sin_addr, 4);
        e.port = in.sin_port;
        return true;
    }
    if (sa.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        const auto* a = reinterpret_cast<const uint8_t*>(&in6.sin6_addr);
        if (isMapped(a)) {
            e.family = AF_INET;
            std::memcpy(e.address, a + 12, 4);
        } else {
            e.family = AF_INET6;
            std::memcpy(e.address, a, 16);
        }
        e.port = in6.sin6_port;
        return true;
    }
    return false;
}

// The ends as the kernel's answer names them; the socket may be an IPv6 one
// connected to mapped addresses although the question was IPv4.
bool sameSocket(const inet_diag_msg& m, const Endpoint& source, const Endpoint& destination) {
    if (m.id.idiag_sport != source.port || m.id.idiag_dport != destination.port) return false;
    const auto* src = reinterpret_cast<const uint8_t*>(m.id.idiag_src);
    const auto* dst = reinterpret_cast<const uint8_t*>(m.id.idiag_dst);
    std::size_t size = source.family == AF_INET ? 4 : 16;
    if (m.idiag_family == AF_INET6 && source.family == AF_INET) {
        if (!isMapped(src) || !isMapped(dst)) return false;
        src += 12;
        dst += 12;
    } else if (m.idiag_family != source.family) {
        return false;
    }
    return std::memcmp(src, source.address, size) == 0 &&
           std::memcmp(dst, destination.address, size) == 0;
}

enum class Answer { Owner, NotFound, Failed };

// The netlink socket a thread asks the kernel through, kept for the thread's
// life: a connection's question then costs a send and a read, not the
// opening, connecting and closing of a socket besides. Its questions carry
// sequence numbers that never repeat on it, so an answer that came too late
// for its question is told apart from the next question's and skipped.
struct Channel {
    int fd = -1;
    uint32_t sequence = 0;
    // A child of fork holds its parent's socket, whose answers go to
    // whichever of the two reads first: the child asks through a socket of
    // its own.
    bool inherited = false;
    ~Channel() {
        if (fd >= 0) ::close(fd);
    }
};

thread_local Channel channel;

void afterFork() { channel.inherited = true; }

// The thread's socket, opened and connected on the first question; -1 when
// none can be had.
int channelFd() {
    if (channel.fd >= 0 && !channel.inherited) return channel.fd;
    static std::once_flag forks;
    std::call_once(forks, [] { ::pthread_atfork(nullptr, nullptr, afterFork); });
    // A fork's copy is given up only once its replacement is open: a child
    // without a descriptor to spare asks nothing, as it could not before.
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    // Connected to the kernel, the socket takes no datagram from any other
    // sender.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
        ::close(fd);
        fd = -1;
    }
    if (channel.fd >= 0) ::close(channel.fd);
    channel.fd = fd;
    channel.inherited = false;
    return fd;
}

// A question went wrong: what the socket holds is no longer known, and the
// next question opens a fresh one.
void dropChannel() {
    if (channel.fd >= 0) ::close(channel.fd);
    channel.fd = -1;
}

struct Query {
    int fd = -1;
    Clock::time_point deadline;
    uint32_t sequence = 0;
};

// Reads the next datagram from the kernel into buffer; returns its size, or
// -1 when none came in time or the read failed. The kernel answers while it
// takes the question, so the answer is normally there at once and no wait
// is made.
ssize_t receive(const Query& q, char* buffer, std::size_t size) {
    for (;;) {
        sockaddr_nl from{};
        iovec io{buffer, size};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        ssize_t got = ::recvmsg(q.fd, &msg, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return -1;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(q.deadline - Clock::now());
            if (left.count() <= 0) return -1;
            pollfd p{q.fd, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return -1;
            continue;
        }
        // Only the kernel may answer: a message from another process's
        // netlink socket would otherwise name any owner it liked.
        if (msg.msg_namelen < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
            continue;
        if ((msg.msg_flags & MSG_TRUNC) != 0) return -1;
        return got;
    }
}

// Asks for the one TCP socket whose local end is source and whose remote end
// is destination, and reads the answer to this question.
Answer ask(Query& q, const Endpoint& source, const Endpoint& destination, uint32_t interface,
           uid_t& owner) {
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // No NLM_F_DUMP: the question is for one exact socket, answered by one
    // message, the socket's or an error (no such socket), so no
    // acknowledgement is asked for to end the answer.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    q.sequence = ++channel.sequence;
    message.header.nlmsg_seq = q.sequence;
    auto& r = message.request;
    r.sdiag_family = static_cast<uint8_t>(source.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = source.port;
    r.id.idiag_dport = destination.port;
    std::size_t size = source.family == AF_INET ? 4 : 16;
    std::memcpy(r.id.idiag_src, source.address, size);
    std::memcpy(r.id.idiag_dst, destination.address, size);
    r.id.idiag_if = interface;
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    ssize_t sent;
    do sent = ::send(q.fd, &message, sizeof message, 0);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return Answer::Failed;

    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        ssize_t got = receive(q, buffer, sizeof buffer);
        if (got < 0) return Answer::Failed;
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // An earlier question's answer, come after its time.
            if (h->nlmsg_seq != q.sequence) continue;
            if (h->nlmsg_type == NLMSG_DONE) return Answer::NotFound;
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Answer::Failed;
                int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
                if (error == 0) return Answer::NotFound;
                return error == -ENOENT ? Answer::NotFound : Answer::Failed;
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Answer::Failed;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // A socket that no process holds (closed but still ending, or in
            // TIME_WAIT) has no owner: the kernel reports root for some.
            if (!sameSocket(*m, source, destination) || m->idiag_inode == 0)
                return Answer::NotFound;
            owner = m->idiag_uid;
            return Answer::Owner;
        }
    }
}

// Whether this network namespace lets a socket bind an address no interface
// holds; then a bind tells nothing.
bool nonLocalBindAllowed() {
    const int fd = ::open("/proc/sys/net/ipv4/ip_nonlocal_bind", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char c = '1';
    const bool read = ::read(fd, &c, 1) == 1;
    ::close(fd);
    return !read || c != '0';
}

// Whether the address is one of this host's own, in this network namespace.
// An IPv4 address is asked of the system by binding a socket to it, which
// it refuses for an address no interface holds: a few calls, where listing
// the interfaces dumps every one, and a crowd of another host's clients
// would cost that at every connection.
bool isHostAddress(const Endpoint& e) {
    if (e.family == AF_INET && !nonLocalBindAllowed()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // The address alone is checked: no port is taken for it.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        std::memcpy(&a.sin_addr, e.address, 4);
        const bool own = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return own;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != e.family) continue;
        if (e.family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            found = std::memcmp(&in->sin_addr, e.address, 4) == 0;
        } else if (e.family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            found = std::memcmp(&in6->sin6_addr, e.address, 16) == 0;
        }
    }
    ::freeifaddrs(list);
    return found;
}

bool isTcp(int fd) {
    int type = 0, protocol = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
        return false;
    size = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 &&
           protocol == IPPROTO_TCP;
}

}  // namespace

std::string sharerOf(const std::string& address, std::optional<uid_t> localOwner) {
    if (localOwner) return "uid " + std::to_string(*localOwner);
    return address;
}

bool isOwnIPv4Address(uint32_t address) {
    if ((ntohl(address) >> 24) == 127) return true;
    Endpoint e;
    e.family = AF_INET;
    std::memcpy(e.address, &address, 4);
    return isHostAddress(e);
}

bool peerHasGone(int connectedFd) {
    if (connectedFd < 0) return false;
    pollfd p{connectedFd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

std::optional<uid_t> localPeerOwner(int connectedFd) {
    if (connectedFd < 0 || !isTcp(connectedFd)) return std::nullopt;
    sockaddr_storage localAddress{}, peerAddress{};
    socklen_t size = sizeof localAddress;
    if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&localAddress), &size) != 0)
        return std::nullopt;
    size = sizeof peerAddress;
    if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peerAddress), &size) != 0)
        return std::nullopt;
    Endpoint local, peer;
    if (!endpointOf(localAddress, local) || !endpointOf(peerAddress, peer)) return std::nullopt;
    if (local.family != peer.family) return std::nullopt;
    // A connection of this host comes from one of its addresses: the
    // kernel's answer to any other source would go out to that address,
    // so no process of this host completes one from it without the
    // privilege to take another's traffic. A client of another host so
    // costs no question to the kernel's socket tables.
    if (peer.family == AF_INET && peer.address[0] != 127 && !isHostAddress(peer))
        return std::nullopt;

    Query q;
    q.fd = channelFd();
    if (q.fd < 0) return std::nullopt;
    q.deadline = Clock::now() + kAnswerTime;
    uid_t owner = 0;
    Answer a = ask(q, peer, local, 0, owner);
    // A socket bound to a device is found only under that device's
    // index. The host's connections to itself go over the loopback, but
    // any user may bind a socket to the device of one of the host's
    // addresses and connect to that address: such a peer, whose own
    // address is the host's, is asked for under every device, so that
    // it cannot pass for a client of another host.
    unsigned loopbackIndex = a == Answer::NotFound ? ::if_nametoindex("lo") : 0;
    if (loopbackIndex != 0) a = ask(q, peer, local, loopbackIndex, owner);
    if (a == Answer::NotFound && isHostAddress(peer)) {
        if (struct if_nameindex* devices = ::if_nameindex()) {
            for (const struct if_nameindex* d = devices;
                 d->if_index != 0 && a == Answer::NotFound; ++d) {
                if (d->if_index == loopbackIndex) continue;
                a = ask(q, peer, local, d->if_index, owner);
            }
            ::if_freenameindex(devices);
        }
    }
    if (a == Answer::Failed) dropChannel();
    if (a == Answer::Owner) return owner;
    return std::nullopt;
}

}  // namespace platform
