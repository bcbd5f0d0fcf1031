#include "server/icmp/icmp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "common/logging.h"
#include "platform/process_init.h"
#include "tests/server/netcheck/netcheck_child.h"
#include "tests/support/netns.h"

namespace {

const std::string kIcmp = std::string(KELVUN_BIN_DIR) + "/kelvun-icmp";

// ---- the packet and its arithmetic ----

TEST(EchoRequest, CarriesIdentAsItLiesAndTheSequenceInNetworkOrder) {
    unsigned char p[icmp::kPacketSize];
    std::memset(p, 0xee, sizeof p);
    // Serial 70000 travels as 70000 mod 65536 = 4464 = 0x1170.
    icmp::fillEchoRequest(p, 0x1234, static_cast<uint16_t>(70000));
    EXPECT_EQ(p[0], 8);
    EXPECT_EQ(p[1], 0);
    uint16_t ident;
    std::memcpy(&ident, p + 4, 2);
    EXPECT_EQ(ident, 0x1234);
    EXPECT_EQ(p[6], 0x11);
    EXPECT_EQ(p[7], 0x70);
    for (std::size_t i = 8; i < sizeof p; ++i) ASSERT_EQ(p[i], 0) << i;
    // A packet with its checksum in place sums to zero.
    EXPECT_EQ(icmp::internetChecksum(p, sizeof p), 0);
}

TEST(EchoRequest, ChecksumFoldsTheCarryTwice) {
    // 0xffff + 0xffff + 0x0002 = 0x20000: folded 0x0002, complement 0xfffd.
    const unsigned char words[] = {0xff, 0xff, 0xff, 0xff, 0x02, 0x00};
    EXPECT_EQ(icmp::internetChecksum(words, sizeof words), 0xfffd);
    // An odd byte counts as the low half of a last word.
    const unsigned char odd[] = {0x01};
    EXPECT_EQ(icmp::internetChecksum(odd, sizeof odd), 0xfffe);
}

TEST(EchoRequest, AttemptTimeoutScalesTheAcceptableTime) {
    struct Case {
        int32_t acceptable;
        int32_t sec, usec;
    } cases[] = {{1000, 6, 0}, {0, 1, 0}, {2500, 13, 500000}, {200, 2, 0}, {-1, 0, 995000}};
    for (const Case& c : cases) {
        const utime t = icmp::attemptTimeout(c.acceptable);
        EXPECT_EQ(t.sec, c.sec) << c.acceptable;
        EXPECT_EQ(t.usec, c.usec) << c.acceptable;
    }
}

TEST(EchoRequest, RatingIsStrictlyAboveEachThresholdAndUnsetThresholdsPass) {
    struct Case {
        int32_t replytime, good, acceptable, result;
    } cases[] = {
        {100, 100, 200, 0},
        {101, 100, 200, 1},
        {200, 100, 200, 1},
        {201, 100, 200, 2},
        // Too late wins over late.
        {50, 10, 20, 2},
        // -1: not set.
        {5000, -1, -1, 0},
        {5000, -1, 200, 2},
        {5000, 100, -1, 1},
        {0, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(icmp::rating(c.replytime, c.good, c.acceptable), c.result)
            << c.replytime << " " << c.good << " " << c.acceptable;
}

// ---- the program, with the test as its parent ----

std::string expect(bool ok, const std::string& what) { return ok ? std::string() : what + "; "; }

// kelvun-icmp started by the test, its configuration answered: traces on,
// pings 1 ms apart.
class IcmpChild {
  public:
    explicit IcmpChild(uint32_t spacing = 1000) : child(kIcmp) {
        for (;;) {
            std::unique_ptr<queues::event> e = child.next();
            if (!e) return;
            if (keepLog(*e)) continue;
            if (e->type != queues::REQUEST_SERVER_CONFIGURATION) return;
            control::Server_Configuration_Fields config;
            config.log_mask = icmp::kTrace;
            config.remcheck_ping_spacing = spacing;
            child.sendEvent(
                queues::event_of<queues::SERVER_CONFIGURATION>(e->dest, e->inresponse, config));
            configured = true;
            return;
        }
    }

    void ping(int32_t serial, uint32_t address, uint32_t attempts, int32_t good = 1000,
              int32_t acceptable = 2000) {
        remcheck::Icmp_Request_Data r;
        r.cmd = 0;
        r.addr.addr = address;
        r.id = tql::id_t{7, static_cast<uint32_t>(serial)};
        r.serial = serial;
        r.good_time = good;
        r.acceptable_time = acceptable;
        r.max_attempts = attempts;
        child.sendEvent(queues::event_of<queues::ICMP_REQUEST>(-1, 0, r));
    }
    void exitRequest() {
        remcheck::Icmp_Request_Data r;
        r.cmd = 1;
        child.sendEvent(queues::event_of<queues::ICMP_REQUEST>(-1, 0, r));
    }

    std::optional<remcheck::Icmp_Echo_Reply_Data> reply() {
        for (;;) {
            std::unique_ptr<queues::event> e = child.next();
            if (!e) return std::nullopt;
            if (keepLog(*e)) continue;
            if (e->type != queues::ICMP_ECHO_REPLY || e->dest != 3) return std::nullopt;
            return static_cast<queues::event_of<queues::ICMP_ECHO_REPLY>&>(*e).payload;
        }
    }

    // Reads until a log line holds text; false at the end of the output or
    // at anything else than a log line.
    bool waitLog(const std::string& text) {
        while (count(text) == 0) {
            std::unique_ptr<queues::event> e = child.next();
            if (!e || !keepLog(*e)) return false;
        }
        return true;
    }

    // Log lines that hold text, so far.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& l : child.logs) n += l.find(text) != std::string::npos;
        return n;
    }
    uint16_t ident() const { return static_cast<uint16_t>(child.proc->pid()); }

    netchecktest::NetcheckChild child;
    bool configured = false;

  private:
    bool keepLog(const queues::event& e) {
        if (e.type != queues::SYSTEM_LOG_REQUEST) return false;
        child.logs.push_back(
            static_cast<const queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(e).payload.msg);
        return true;
    }
};

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool writeSetting(const char* path, const char* value) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
    ::close(fd);
    return ok;
}

// The host answers no echo request from now on.
bool silence() { return writeSetting("/proc/sys/net/ipv4/icmp_echo_ignore_all", "1"); }

// Whether the program runs with CAP_NET_RAW, so with a raw socket.
bool mayUseRawSockets(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char line[256];
    unsigned long long caps = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "CapEff: %llx", &caps) == 1) break;
    std::fclose(f);
    return (caps >> CAP_NET_RAW & 1) != 0;
}

std::string answeredAndExits(bool raw) {
    IcmpChild icmp;
    std::string fault = expect(icmp.configured, "no configuration asked");
    fault += expect(mayUseRawSockets(icmp.child.proc->pid()) == raw, "wrong socket kind");
    icmp.ping(70000, kLoopback, 1);
    std::optional<remcheck::Icmp_Echo_Reply_Data> r = icmp.reply();
    if (!r) return fault + "no reply";
    fault += expect(r->serial == 4464, "serial " + std::to_string(r->serial));
    fault += expect(r->stats.result == 0, "result " + std::to_string(r->stats.result));
    fault += expect(r->stats.attempts == 1, "attempts");
    fault += expect(r->stats.replytime >= 0 && r->stats.replytime < 1000, "reply time");
    fault += expect(r->id == (tql::id_t{7, 70000}) && r->stats.check_id == r->id, "id");
    fault += expect(r->stats.ctime > 0 && r->stats.ctime <= utime_now().sec, "ctime");
    icmp.exitRequest();
    const int status = icmp.child.finish();
    fault += expect(status == 0, "exit status " + std::to_string(status));
    fault += expect(icmp.count("ICMP checker exiting as requested") == 1, "no exit line");
    fault += expect(icmp.count("Received ICMP_ECHO_REPLY (seq=4464) in ") == 1, "no reply trace");
    return fault;
}

std::string silenceRetransmitsWithOneSequenceNumber(bool raw) {
    if (!silence()) return "cannot silence the host";
    IcmpChild icmp;
    if (mayUseRawSockets(icmp.child.proc->pid()) != raw) return "wrong socket kind";
    // acceptable_time 0: one second per attempt.
    icmp.ping(5, kLoopback, 3, 0, 0);
    std::optional<remcheck::Icmp_Echo_Reply_Data> r = icmp.reply();
    if (!r) return "no reply";
    std::string fault;
    fault += expect(r->stats.result == 5, "result " + std::to_string(r->stats.result));
    fault += expect(r->stats.replytime == -1, "reply time");
    fault += expect(r->stats.attempts == 3, "attempts " + std::to_string(r->stats.attempts));
    fault += expect(r->serial == 5, "serial");
    for (const char* n : {"1", "2", "3"})
        fault +=
            expect(icmp.count(std::string("Sending attempt ") + n + " of 3 at ping check ") == 1,
                   std::string("attempt ") + n);
    fault += expect(icmp.count(" with seq=5") == 3, "sequence number changed");
    fault += expect(icmp.count("Ping serial 5 to id ") == 1, "no time-out trace");
    return fault;
}

// An ICMP message as if from source to 127.0.0.1, through a raw socket
// that writes its own IP header.
bool forge(uint32_t source, const std::string& message) {
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return false;
    std::string packet(20, '\0');
    packet[0] = 0x45;
    const std::size_t total = 20 + message.size();
    packet[2] = static_cast<char>(total >> 8);
    packet[3] = static_cast<char>(total);
    packet[8] = 64;
    packet[9] = IPPROTO_ICMP;
    std::memcpy(&packet[12], &source, 4);
    std::memcpy(&packet[16], &kLoopback, 4);
    packet += message;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    const bool ok =
        ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to) == static_cast<ssize_t>(packet.size());
    ::close(fd);
    return ok;
}

std::string icmpMessage(uint8_t type, uint16_t ident, uint16_t sequence) {
    unsigned char p[icmp::kPacketSize];
    icmp::fillEchoRequest(p, ident, sequence);
    p[0] = type;
    p[2] = p[3] = 0;
    const uint16_t sum = icmp::internetChecksum(p, sizeof p);
    std::memcpy(p + 2, &sum, 2);
    return std::string(reinterpret_cast<char*>(p), sizeof p);
}

// Forged and stray messages while a ping waits for its answer: each is
// discarded with its trace line and none ends the flight, which times out.
std::string forgeriesNeverEndAFlight(bool) {
    if (!silence()) return "cannot silence the host";
    IcmpChild icmp;
    const uint16_t ident = icmp.ident();
    const uint16_t alien = static_cast<uint16_t>(ident + 1);
    icmp.ping(9, kLoopback, 1, 0, 0);
    if (!icmp.waitLog("Sending attempt 1 of 1 at ping check ")) return "no send";
    const uint32_t other = htonl(0x7f000002);
    bool sent =
        forge(kLoopback, icmpMessage(0, alien, 9)) && forge(kLoopback, icmpMessage(0, ident, 99)) &&
        forge(other, icmpMessage(0, ident, 9)) && forge(kLoopback, icmpMessage(3, ident, 9));
    // A flood of strangers' replies.
    for (int i = 0; sent && i < 1000; ++i) sent = forge(kLoopback, icmpMessage(0, alien, 9));
    if (!sent) return "cannot forge";
    std::optional<remcheck::Icmp_Echo_Reply_Data> r = icmp.reply();
    if (!r) return "no reply";
    std::string fault;
    fault += expect(r->stats.result == 5, "result " + std::to_string(r->stats.result));
    fault += expect(r->stats.attempts == 1, "attempts");
    fault += expect(icmp.count("Received ECHO_REPLY with alien ident=" + std::to_string(alien) +
                               " - discarding") >= 1,
                    "alien ident");
    fault += expect(icmp.count("Unknown sequence number: 99") == 1, "unknown sequence");
    fault += expect(icmp.count("Unexpected source address: 127.0.0.2 (expected 127.0.0.1) - "
                               "discarding") == 1,
                    "other source");
    fault += expect(icmp.count("Received non-ECHO_REPLY message type=3 ident=") == 1, "type 3");
    return fault;
}

class IcmpProgram : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }
    void inNamespace(const std::function<std::string(bool)>& body, bool raw = true) {
        std::optional<std::string> verdict = testsupport::inNetworkNamespace([&] {
            platform::initProcess();
            if (!raw && !testsupport::withoutRawSockets()) return std::string("no ping sockets");
            return body(raw);
        });
        if (!verdict) GTEST_SKIP() << "user namespaces are not available here";
        EXPECT_EQ(*verdict, "");
    }
};

TEST_F(IcmpProgram, LoopbackAnswersOverARawSocket) { inNamespace(answeredAndExits); }

TEST_F(IcmpProgram, LoopbackAnswersOverAPingSocket) { inNamespace(answeredAndExits, false); }

TEST_F(IcmpProgram, SilenceRetransmitsOverARawSocket) {
    inNamespace(silenceRetransmitsWithOneSequenceNumber);
}

TEST_F(IcmpProgram, SilenceRetransmitsOverAPingSocket) {
    inNamespace(silenceRetransmitsWithOneSequenceNumber, false);
}

TEST_F(IcmpProgram, ForgedRepliesAreDiscarded) { inNamespace(forgeriesNeverEndAFlight); }

TEST_F(IcmpProgram, TheEndOfTheParentsStreamEndsItWithStatusTwo) {
    inNamespace([](bool) {
        IcmpChild icmp;
        icmp.child.proc->stdinStream().close();
        const int status = icmp.child.finish();
        return expect(status == 2, "exit status " + std::to_string(status));
    });
}

// Neither a raw socket (no CAP_NET_RAW) nor a ping socket (no group in
// net.ipv4.ping_group_range): the program ends with status 2 and says why
// in one line marked for the daemon's console, with both ways out and its
// own file for the capability.
TEST_F(IcmpProgram, WithoutEitherSocketItSaysWhyAndTheWayOutForTheConsole) {
    inNamespace([](bool) {
        // A new network namespace opens ping sockets to no group: its range
        // ends below its start. As another account the namespace shows the
        // groups it does not map as the overflow group, a range that holds
        // that group alone: what counts is that it holds not ours.
        unsigned long low = 0, high = 0;
        FILE* f = std::fopen("/proc/sys/net/ipv4/ping_group_range", "re");
        const bool read = f != nullptr && std::fscanf(f, "%lu %lu", &low, &high) == 2;
        if (f != nullptr) std::fclose(f);
        if (!read) return std::string("cannot read the ping group range");
        const unsigned long group = ::getgid();
        if (low <= group && group <= high)
            return "ping sockets open to " + std::to_string(low) + " to " + std::to_string(high);
        if (!testsupport::withoutRawCapability()) return std::string("cannot drop CAP_NET_RAW");
        IcmpChild icmp;
        std::string fault = expect(icmp.configured, "no configuration asked");
        const int status = icmp.child.finish();
        fault += expect(status == 2, "exit status " + std::to_string(status));
        const std::string errors = icmp.child.stderrText();
        const std::string head = std::string(logging::kConsoleMark) +
                                 "kelvun-icmp: neither a raw nor a ping socket opens: ";
        const std::string self = std::filesystem::canonical(kIcmp).string();
        const std::string tail =
            "; every ICMP check fails until this account's group lies within "
            "net.ipv4.ping_group_range (sysctl) or " +
            self + " has the capability cap_net_raw (setcap cap_net_raw=ep " + self + ")\n";
        fault += expect(errors.rfind(head, 0) == 0, "no console line: " + errors);
        fault += expect(errors.size() > tail.size() &&
                            errors.compare(errors.size() - tail.size(), tail.size(), tail) == 0,
                        "no way out: " + errors);
        fault +=
            expect(std::count(errors.begin(), errors.end(), '\n') == 1, "more lines: " + errors);
        return fault;
    });
}

}  // namespace
