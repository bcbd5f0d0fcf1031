// The DNS check of kelvun-netcheck against dnsmasq on loopback (A, CNAME to
// A, two A records, a name error) and against a scripted UDP peer for the
// answers no real server gives: a foreign identifier first, a CNAME alone,
// short and truncated datagrams, pointer loops, oversized record data.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/server/netcheck/netcheck_child.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/scratch.h"

namespace netchecktest {
namespace {

constexpr int32_t kDns = 3;
constexpr uint32_t kDnsHost = 518;
constexpr uint32_t kDnsIp = 519;

using Bytes = std::string;

// The index replaces an earlier value under the same id, so the last of several calls counts.
void setString(remcheck::remcheck_conf& c, uint32_t id, const std::string& value) {
    c.properties[id] = tql::property_string_t::create(id, value);
}

// Network byte order, high byte first: 0x8180 becomes 81 80. The braces choose the initializer
// list, so zero bytes are kept: be16(1) is two bytes, 00 01.
Bytes be16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v)}; }

// The 12 bytes of a DNS header. The counts are written as given and not taken from what follows,
// which lets a case promise two answers and carry one.
Bytes header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns = 0,
             uint16_t ar = 0) {
    return be16(id) + be16(flags) + be16(qd) + be16(an) + be16(ns) + be16(ar);
}

// Turns dotted text into labels with a length byte in front: q.test becomes 1 q 4 t e s t 0, eight
// bytes. A dot at the end adds no label, and lengths above 63 are not refused here.
Bytes name(const std::string& dotted) {
    Bytes out;
    std::size_t at = 0;
    while (at < dotted.size()) {
        std::size_t end = dotted.find('.', at);
        if (end == std::string::npos) end = dotted.size();
        out += static_cast<char>(end - at);
        out += dotted.substr(at, end - at);
        at = end + 1;
    }
    return out + '\0';
}

// The two halves 0 and 60 make a 32-bit time to live of 60 seconds. The length field follows from
// the data, so a record that ends early is made by cutting the finished bytes, as TruncatedRecord
// does.
Bytes rr(const Bytes& owner, uint16_t type, const Bytes& data, uint16_t cls = 1) {
    return owner + be16(type) + be16(cls) + be16(0) + be16(60) +
           be16(static_cast<uint16_t>(data.size())) + data;
}

// These constants must stay above kOk, which is built from them: objects of one source file are
// initialised in the order of their definitions. The question takes 12 bytes, 8 for the name and 4
// for type and class, so the first answer starts at offset 24.
const Bytes kQuestion = name("q.test") + be16(1) + be16(1);  // at offset 12
const Bytes kQ = "\xc0\x0c";                                 // pointer to q.test
// The explicit length keeps the two zero bytes; without it the string would end after 7f.
const Bytes kLocal = Bytes("\x7f\x00\x00\x01", 4);

// A UDP peer on loopback that answers the first datagram it gets with the
// datagrams given, in order.
class ScriptedDnsPeer {
  public:
    // Binding to port 0 lets the kernel choose a port, which getsockname reads back. The thread
    // starts last, in the constructor body, when mutex_ and query_ are already constructed
    // although they are declared after it. A set-up that stops early leaves port() at 0, which the
    // test asserts against.
    explicit ScriptedDnsPeer(std::vector<Bytes> answers) : answers_(std::move(answers)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        // Without its stop pipe the peer is not started: no port.
        if (::pipe2(stop_, O_CLOEXEC) != 0) return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedDnsPeer() {
        // If no query came, the thread still sits in poll without a time limit, and the byte in
        // the pipe wakes it. The join has to come before the closes, or the thread could use
        // descriptors that are gone.
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    uint16_t port() const { return port_; }
    // The query the peer received.
    Bytes query() {
        std::lock_guard<std::mutex> lock(mutex_);
        return query_;
    }

  private:
    void serve() {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) != 0) return;
        char buffer[2048];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        {
            // The query is stored before the first answer goes out, so a test that has the child's
            // verdict on an answer finds it. The block ends the lock before the sends.
            std::lock_guard<std::mutex> lock(mutex_);
            query_.assign(buffer, static_cast<std::size_t>(n));
        }
        for (const Bytes& a : answers_)
            ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }

    std::vector<Bytes> answers_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    Bytes query_;
};

// A time-out of half a second.
void shortTimeout(remcheck::remcheck_conf& c) { c.alertIfAbove = -9500; }

struct DnsCase {
    const char* name;
    std::vector<Bytes> answers;
    std::string expected;  // dnsIp; none when empty
    int32_t code;
    // A line the child logs on the way; none when empty.
    std::string log = "";
};

class DnsScripted : public ::testing::TestWithParam<DnsCase> {};

TEST_P(DnsScripted, EndsWithItsCode) {
    const DnsCase& c = GetParam();
    ScriptedDnsPeer peer(c.answers);
    ASSERT_NE(peer.port(), 0);
    NetcheckChild child;
    remcheck::remcheck_conf r = request(kDns, peer.port());
    setString(r, kDnsHost, "q.test");
    if (!c.expected.empty()) setString(r, kDnsIp, c.expected);
    shortTimeout(r);
    child.send(r);
    const services::remcheck_stat result = child.result();
    std::string logs;
    for (const std::string& l : child.logs) logs += l + "\n";
    EXPECT_EQ(result.result, c.code) << logs;
    // A bad answer has a reply time just like a good one. The time is negative only for code 9,
    // when no answer with the right identifier came in time.
    EXPECT_EQ(result.replytime >= 0, c.code != 9) << logs;
    if (!c.log.empty()) {
        EXPECT_TRUE(child.logged(c.log)) << logs;
    }
    // The answers are written before the query exists, so they depend on its identifier being 117.
    // Flags 0x0100 ask for recursion; comparing the whole datagram also rules out extra bytes
    // behind the question.
    EXPECT_EQ(peer.query(), header(117, 0x0100, 1, 0) + kQuestion);
}

// Flags 0x8180 mark a reply without an error: 0x8000 is the response bit, the low four bits are
// the response code. The whole is 12 + 12 + 16 = 40 bytes; TruncatedRecord keeps 38, where the
// record promises four data bytes and two are there.
const Bytes kOk = header(117, 0x8180, 1, 1) + kQuestion + rr(kQ, 1, kLocal);

// 0x0180 lacks the response bit and 0x8182 carries response code 2. Short has the right
// identifier, 0x75 = 117, but 11 bytes, one fewer than a header. PointerLoop puts c0 18 at offset
// 24, which is 0x18, so it points at itself. RecordDataOf1024 carries a good address behind the
// large record and must still fail. In Garbage just the second datagram has identifier 117.
INSTANTIATE_TEST_SUITE_P(
    Cases, DnsScripted,
    ::testing::Values(
        DnsCase{"Answer", {kOk}, "", 0},
        DnsCase{"ForeignIdFirst", {header(118, 0x8180, 0, 0), kOk}, "", 0},
        DnsCase{
            "ForeignIdOnly", {header(118, 0x8180, 1, 1) + kQuestion + rr(kQ, 1, kLocal)}, "", 9},
        DnsCase{"Short",
                {Bytes("\x00\x75\x81\x80\x00\x00\x00\x00\x00\x00\x00", 11)},
                "",
                6,
                "Bad reply from dns server (length)"},
        DnsCase{"QueryBitClear",
                {header(117, 0x0180, 1, 1) + kQuestion + rr(kQ, 1, kLocal)},
                "",
                6,
                "(flags)"},
        DnsCase{"ServerFailure",
                {header(117, 0x8182, 1, 0) + kQuestion},
                "",
                6,
                "Bad reply from dns server (flags)"},
        DnsCase{"CnameOnly",
                {header(117, 0x8180, 1, 1) + kQuestion + rr(kQ, 5, name("t.test"))},
                "",
                6},
        DnsCase{"CnameThenA",
                {header(117, 0x8180, 1, 2) + kQuestion + rr(kQ, 5, name("t.test")) +
                 rr(name("t.test"), 1, kLocal)},
                "127.0.0.1",
                0},
        DnsCase{"AOfAnotherName",
                {header(117, 0x8180, 1, 1) + kQuestion + rr(name("t.test"), 1, kLocal)},
                "",
                6},
        DnsCase{"AOfAnotherClass",
                {header(117, 0x8180, 1, 1) + kQuestion + rr(kQ, 1, kLocal, 3)},
                "",
                6},
        DnsCase{"AddressNotExpected",
                {kOk},
                "10.0.0.1, 10.0.0.2",
                6,
                "Bad reply from dns server (tokens)"},
        DnsCase{"AddressAmongExpected", {kOk}, "10.0.0.1, 127.0.0.1;x", 0},
        DnsCase{"PointerLoop",
                {header(117, 0x8180, 1, 1) + kQuestion + "\xc0\x18" + be16(1) + be16(1)},
                "",
                6,
                "Read beyond end of DNS datagram"},
        DnsCase{"TruncatedRecord",
                {kOk.substr(0, kOk.size() - 2)},
                "",
                6,
                "Read beyond end of DNS datagram"},
        DnsCase{"RecordCountBeyondData",
                {header(117, 0x8180, 1, 2) + kQuestion + rr(kQ, 1, kLocal)},
                "",
                6,
                "Read beyond end of DNS datagram"},
        DnsCase{"RecordDataOf1024",
                {header(117, 0x8180, 1, 2) + kQuestion + rr(kQ, 16, Bytes(1024, 'x')) +
                 rr(kQ, 1, kLocal)},
                "",
                6,
                "Read beyond end of DNS datagram"},
        DnsCase{"Garbage", {Bytes(12, '\xff'), Bytes("\x00\x75\xff\xff", 4)}, "", 6}),
    [](const ::testing::TestParamInfo<DnsCase>& i) { return std::string(i.param.name); });

// No peer is needed, as the refusal comes while the question is being written: a label may have 63
// bytes and this one has 64. The result is 3, apart from the 6 of a bad answer.
TEST(DnsCheck, AQueryNameTheCodecRefusesIsNotSent) {
    NetcheckChild child;
    remcheck::remcheck_conf r = request(kDns, 9);
    setString(r, kDnsHost, std::string(64, 'x') + ".test");
    child.send(r);
    const services::remcheck_stat result = child.result();
    EXPECT_EQ(result.result, 3);
    EXPECT_EQ(result.replytime, -1);
    EXPECT_TRUE(child.logged("DNS label too long"));
}

// ---- dnsmasq ----

// A UDP port of loopback that was free a moment ago.
uint16_t freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

class DnsmasqServer : public ::testing::Test {
  protected:
    void SetUp() override {
        // A file of the run's own: a name in the shared temporary directory
        // may be another account's, or a link to one.
        const std::string dir = testsupport::scratchDirectory("dns-check");
        ASSERT_FALSE(dir.empty());
        const std::string hosts = dir + "/hosts";
        FILE* f = std::fopen(hosts.c_str(), "wx");
        ASSERT_NE(f, nullptr);
        std::fputs("10.1.2.3 two.test\n10.1.2.4 two.test\n", f);
        std::fclose(f);
        // Another program may take the port between our look and dnsmasq's
        // bind: then it says so and we try another.
        for (int attempt = 0; attempt < 5 && !server_; ++attempt) {
            port_ = freeUdpPort();
            // -d keeps dnsmasq in the foreground. The system's configuration, resolver settings
            // and hosts file are shut out, and --local=/test/ has names under test answered from
            // local data alone, so nx.test gives a name error without a question leaving the
            // machine.
            auto p = std::make_unique<ServiceProcess>(std::vector<std::string>{
                "/usr/sbin/dnsmasq", "-d", "--conf-file=/dev/null",
                "--port=" + std::to_string(port_), "--listen-address=127.0.0.1",
                "--bind-interfaces", "--no-resolv", "--no-hosts", "--user=root", "--group=root",
                "--pid-file=", "--local=/test/", "--host-record=a.test,10.1.2.3",
                "--cname=c.test,a.test", "--addn-hosts=" + hosts});
            // The line that names the hosts file shows that its records are loaded. Without it p
            // is destroyed at the end of this round and the next one takes a new port.
            if (p->waitForLine("read " + hosts) != "") server_ = std::move(p);
        }
        ASSERT_TRUE(server_);
    }

    std::unique_ptr<ServiceProcess> server_;
    uint16_t port_ = 0;
};

TEST_F(DnsmasqServer, AnswersJudged) {
    struct Case {
        std::string query;
        std::string expected;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"a.test", "", 0},
        {"a.test.", "10.1.2.3", 0},
        {"c.test", "10.1.2.3", 0},
        {"two.test", "10.1.2.3", 0},
        {"two.test", "10.9.9.9 10.1.2.4", 6},
        {"nx.test", "", 6},
    };
    NetcheckChild child;
    for (const Case& c : cases) {
        remcheck::remcheck_conf r = request(kDns, port_);
        setString(r, kDnsHost, c.query);
        if (!c.expected.empty()) setString(r, kDnsIp, c.expected);
        child.send(r);
        const services::remcheck_stat result = child.result();
        EXPECT_EQ(result.result, c.code) << c.query << " " << c.expected;
        EXPECT_GE(result.replytime, 0) << c.query;
    }
}

}  // namespace
}  // namespace netchecktest
