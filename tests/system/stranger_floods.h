// What a flood of strangers makes the whole server write, read back from its
// log: one program's lines by its mark, the lines of one kind written one by
// one and the count lines that tell the rest (with the sources they name);
// and what a flood is made of: connections from source addresses of the
// test's choosing, as many from one address as the loopback takes, a peer of
// the front end's protocol on one, addresses that rotate, and the UDP socket
// a program holds on every address (its port, and the bytes waiting in it).
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/string_io.h"

namespace strangers {

// The lines a program wrote among the log's texts (as Daemon::lines() gives
// them, without their time stamps), without its mark ("[dbms]: "), each
// line that the log folded into the "Last message repeated N times" after
// it standing as often as the program wrote it.
inline std::vector<std::string> programLines(const std::vector<std::string>& texts,
                                             const std::string& mark) {
    static const std::string repeated = "Last message repeated ";
    std::vector<std::string> out;
    bool lastOurs = false;
    for (const std::string& text : texts) {
        if (text.rfind(repeated, 0) == 0) {
            if (lastOurs)
                for (int n = std::atoi(text.c_str() + repeated.size()); n > 1; --n)
                    out.push_back(out.back());
            continue;
        }
        lastOurs = text.rfind(mark, 0) == 0;
        if (lastOurs) out.push_back(text.substr(mark.size()));
    }
    return out;
}

// The sources clause of a count line, as read: "from 1 source, most from X
// (5)", "from 24 sources, none above 2: A (2); B (1); C (1)", with " and
// other sources holding K lines" after the number of sources past the
// sources kept.
struct Sources {
    int64_t sources = 0;
    int64_t others = 0;
    bool most = false;
    int64_t top = 0;
    // The sources named, greatest first.
    std::vector<std::pair<std::string, int64_t>> named;
};

inline std::optional<Sources> parseSources(const std::string& clause) {
    static const std::regex head(
        R"(from ([0-9]+) sources?(?: and other sources holding ([0-9]+) lines)?, (.*))");
    static const std::regex most(R"(most from (.+) \(([0-9]+)\))");
    static const std::regex none(R"(none above ([0-9]+): (.+))");
    static const std::regex entry(R"((.+) \(([0-9]+)\))");
    std::smatch m;
    if (!std::regex_match(clause, m, head)) return std::nullopt;
    Sources s;
    s.sources = std::stoll(m[1].str());
    s.others = m[2].matched ? std::stoll(m[2].str()) : 0;
    const std::string rest = m[3].str();
    std::smatch r;
    if (std::regex_match(rest, r, most)) {
        s.most = true;
        s.top = std::stoll(r[2].str());
        s.named.emplace_back(r[1].str(), s.top);
        return s;
    }
    if (!std::regex_match(rest, r, none)) return std::nullopt;
    s.top = std::stoll(r[1].str());
    std::string list = r[2].str();
    for (std::size_t from = 0; from <= list.size();) {
        std::size_t end = list.find("; ", from);
        if (end == std::string::npos) end = list.size();
        std::smatch e;
        const std::string one = list.substr(from, end - from);
        if (!std::regex_match(one, e, entry)) return std::nullopt;
        s.named.emplace_back(e[1].str(), std::stoll(e[2].str()));
        from = end + 2;
    }
    return s;
}

// One count line of a kind: the lines it counts and what it says of their
// sources (empty when it names none).
struct CountLine {
    std::string text;
    int64_t count = 0;
    std::string sources;
};

// The lines of one kind in a program's lines: those written one by one
// (matching one), and the count lines, "<what>: N" and the sources clause.
struct Kind {
    int64_t written = 0;
    std::vector<CountLine> counts;
    int64_t counted() const {
        int64_t n = 0;
        for (const CountLine& c : counts) n += c.count;
        return n;
    }
    int64_t all() const { return written + counted(); }
};

inline Kind kindOf(const std::vector<std::string>& lines, const std::regex& one,
                   const std::string& what) {
    Kind k;
    const std::string head = what + ": ";
    for (const std::string& line : lines) {
        if (std::regex_match(line, one)) ++k.written;
        if (line.rfind(head, 0) != 0) continue;
        CountLine c;
        c.text = line;
        const std::string rest = line.substr(head.size());
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits == 0) continue;
        c.count = std::stoll(rest.substr(0, digits));
        if (rest.compare(digits, 2, ", ") == 0) c.sources = rest.substr(digits + 2);
        k.counts.push_back(c);
    }
    return k;
}

// A connection to the loopback's port from the source address, its local
// port chosen at the connect, so that the ports a source's connections
// leave waiting after their close are used again as the loopback allows;
// -1 when it cannot be made.
inline int connectQuickly(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A peer of the front end's protocol on a connection from connectQuickly:
// what it sends, and the messages that come back.
class Peer {
  public:
    Peer(const std::string& source, uint16_t port) : fd_(connectQuickly(source, port)) {}
    ~Peer() { close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool connected() const { return fd_ >= 0; }
    // Sends the message: false when it could not all be sent.
    bool write(const protocol::BerValue& message) {
        const std::vector<uint8_t> octets = protocol::encode(message, false);
        return fd_ >= 0 && ::send(fd_, octets.data(), octets.size(), MSG_NOSIGNAL) ==
                               static_cast<ssize_t>(octets.size());
    }
    // The next message within the deadline; null when none came.
    std::unique_ptr<protocol::BerValue> next(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        uint8_t buffer[65536];
        while (fd_ >= 0 && !parser_.hasMessage()) {
            if (std::chrono::steady_clock::now() >= deadline) return nullptr;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return nullptr;
            }
            parser_.parse(buffer, static_cast<std::size_t>(n), protocol::BerParser::Stop::never);
        }
        return parser_.hasMessage() ? parser_.takeMessage() : nullptr;
    }
    // Whether the front end closed the connection.
    bool closed() const { return closed_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
    bool closed_ = false;
    protocol::guiProtocol factory_;
    protocol::BerParser parser_{factory_};
};

// The nth of the rotating addresses: each of its own, in 127.1.0.1 to
// 127.254.255.254, none of them 127.0.0.x, which the real agents and the
// administrator use.
inline std::string rotatingAddress(int64_t n) {
    const int64_t low = n % 254 + 1;
    const int64_t mid = n / 254 % 256;
    const int64_t high = n / (254 * 256) % 254 + 1;
    return "127." + std::to_string(high) + "." + std::to_string(mid) + "." + std::to_string(low);
}

// The port of the UDP socket the process holds bound to every address
// (0.0.0.0): its socket inodes matched with the lines of its table of UDP
// sockets; 0 when there is none.
inline uint16_t udpPortOf(pid_t pid) {
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fds.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            char target[256];
            const std::string path = fds + "/" + e->d_name;
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string link(target, static_cast<std::size_t>(n));
            if (link.rfind("socket:[", 0) == 0 && link.back() == ']')
                inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(dir);
    }
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when
        // retrnsmt uid timeout inode
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (inodes.count(inode) == 0 || local.rfind("00000000:", 0) != 0) continue;
        return static_cast<uint16_t>(std::stoul(local.substr(9), nullptr, 16));
    }
    return 0;
}

// The bytes waiting in the receive queue of the process's UDP socket bound
// to every address at the port; -1 when there is no such socket.
inline int64_t udpQueued(pid_t pid, uint16_t port) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    char local[32];
    std::snprintf(local, sizeof local, "00000000:%04X", port);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address != local) continue;
        const std::size_t colon = queues.find(':');
        if (colon == std::string::npos) return -1;
        return static_cast<int64_t>(std::stoull(queues.substr(colon + 1), nullptr, 16));
    }
    return -1;
}

}  // namespace strangers
