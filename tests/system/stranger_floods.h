// What a flood of strangers makes the whole server write, read back from a
// program's lines of its log (systemtest::programLines): the lines of one
// kind written one by one and the count lines that tell the rest (with the
// sources they name); and what a flood is made of: connections from source
// addresses of the test's choosing, as many from one address as the
// loopback takes, a peer of the front end's protocol on one, addresses that
// rotate, and the UDP socket a program holds on every address (its port,
// and the bytes waiting in it).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/processes.h"
#include "tests/system/login_clients.h"

namespace strangers {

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
    return systemtest::connectFrom(source, port, "127.0.0.1", systemtest::LocalPort::atConnect);
}

// A peer of the front end's protocol on a connection from connectQuickly.
class Peer : public systemtest::RawClient {
  public:
    Peer(const std::string& source, uint16_t port) : RawClient(connectQuickly(source, port)) {}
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
// (0.0.0.0); 0 when there is none.
inline uint16_t udpPortOf(pid_t pid) {
    for (const testsupport::UdpSocket& s : testsupport::udpSocketsOf(pid))
        if (s.address == INADDR_ANY) return s.port;
    return 0;
}

// The bytes waiting in the receive queue of the process's UDP socket bound
// to every address at the port; -1 when there is no such socket.
inline int64_t udpQueued(pid_t pid, uint16_t port) {
    for (const testsupport::UdpSocket& s : testsupport::udpSocketsOf(pid))
        if (s.address == INADDR_ANY && s.port == port) return s.queued;
    return -1;
}

}  // namespace strangers
