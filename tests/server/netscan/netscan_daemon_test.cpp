// The real kelvun-netscan under the real kelvund, beside the real
// kelvun-dbms and kelvun-tsdb on a database that kelvun-createdb made: it
// claims the NetworkScan of its station, probes a loopback address on an
// open and a closed port through the real kelvun-scantcp, creates one node
// for the address and deletes the scan; a scan of another station is left
// alone, and SYS_EXIT ends it in order; a stored scan too large to run
// leaves the server up across a restart. With services of the test on
// loopback addresses of its own (lighttpd on port 80, a listener on 22,
// Debian's snmpd on 161 with a community of the test's): the answering
// addresses become nodes once, a silent one none, and with a community
// every address of the scan one, the agent's with its SNMP version.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>

#include "common/ipv4.h"
#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/support/snmpd_agent.h"
#include "tql/property_helpers.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::waitFor;
using namespace dbmstest;

constexpr int32_t kDomainType = 1;
constexpr int32_t kNetworkScanType = 35;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kOtherStation = 5;
constexpr uint32_t kServiceFlags[] = {3302, 3303, 3304, 3305, 3306, 3307, 3308, 3314, 3315, 3316};

int createdb(const std::string& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/dev/null", O_RDWR);
        ::dup2(out, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvun-createdb";
        ::execl(program.c_str(), program.c_str(), "-d", dir.c_str(), "-f", "-n", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The database and time-series servers, the scanner and its children (and
// any extra program) run for real, on a database made afresh in the daemon's
// directory; false when kelvun-createdb failed.
bool prepareScanServer(Daemon& d, std::initializer_list<const char*> extra = {}) {
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-netscan", "kelvun-scantcp",
                          "kelvun-netcheck", "kelvun-icmp"}) {
        d.linkReal(p);
    }
    for (const char* p : extra) d.linkReal(p);
    if (createdb(d.dir()) != 0) return false;
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    return true;
}

// A scan of the range [first, last] (host order) on the ports, with only
// the http service when asked and the community when one is given.
Values scanValues(const std::string& ports, uint32_t first = 0x7F000001, uint32_t last = 0x7F000001,
                  bool http = false, const std::string& community = "") {
    Values v;
    v.push_back(unsignedValue(3300, first));
    v.push_back(unsignedValue(3301, last));
    v.push_back(text(3310, ports.c_str()));
    for (uint32_t flag : kServiceFlags)
        v.push_back(std::make_unique<mdb::PropertyBool>(flag, http && flag == 3303));
    if (!community.empty()) v.push_back(text(213, community.c_str()));
    return v;
}

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(uint32_t address = INADDR_LOOPBACK, uint16_t at = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(at);
        sa.sin_addr.s_addr = htonl(address);
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(fd, 16);
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Listener() { ::close(fd); }
};

TEST(NetscanInServer, ScansItsStationsRangeAndCreatesTheAnsweringNode) {
    Daemon d(Daemon::allPrograms());
    ASSERT_TRUE(prepareScanServer(d));
    d.addSetting("log_scan_debug = true");
    Listener open;
    testsupport::LoopbackPort closed;
    ASSERT_NE(closed.port(), 0);
    const std::string ports = std::to_string(open.port) + "," + std::to_string(closed.port());
    {
        OpenedDatabase db(d.dir() + "/main.odb");
        const mdb::NodeId root{0, 1};
        db.storeObject({1, 1000}, root, kNetworkScanType, "", borrowed(scanValues(ports)));
        // A domain that another station runs, with a scan of its own.
        Values foreign;
        foreign.push_back(unsignedValue(kStationLocale, kOtherStation));
        db.storeObject({1, 1010}, root, kDomainType, "elsewhere", borrowed(foreign));
        db.storeObject({1, 1011}, {1, 1010}, kNetworkScanType, "", borrowed(scanValues(ports)));
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("[nets]: AutoDiscovery logic running")) << d.log();
    ASSERT_TRUE(d.waitLog("[nets]: AutoDiscovery 1.1000 complete")) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[nets]: Not performing AutoDiscovery, destined for GID: 00:00:00:05"))
        << d.log();
    EXPECT_TRUE(d.logHas("[nets]: Created new node 127.0.0.1 as ")) << d.log();
    EXPECT_TRUE(d.logHas("got reply for \"127.0.0.1," + std::to_string(open.port) + "\""))
        << d.log();
    EXPECT_TRUE(d.logHas("got no reply for \"127.0.0.1," + std::to_string(closed.port()) + "\""))
        << d.log();

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[nets]: Initiating shutdown")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_FALSE(d.logHas("[nets]: Got unsolicited")) << d.log();
}

// A stored scan of 10.0.0.1 to 11.0.0.2 on ports 1 to 255, whose probe
// total wraps a 32-bit counter to exactly 0 (a database written before its
// range was bounded): the scanner refuses it, and the server stays up with
// the scan in place, at this start and the next.
TEST(NetscanInServer, ScanTooLargeToRunLeavesTheServerUpAcrossARestart) {
    Daemon d(Daemon::allPrograms());
    ASSERT_TRUE(prepareScanServer(d));
    std::string ports;
    for (int p = 1; p <= 255; ++p) ports += std::to_string(p) + ",";
    {
        OpenedDatabase db(d.dir() + "/main.odb");
        db.storeObject({1, 1000}, {0, 1}, kNetworkScanType, "",
                       borrowed(scanValues(ports, 0x0A000001, 0x0B000002)));
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }
    const std::string refused =
        "[nets]: NetworkScan 1.1000 cannot be run: its range of 16777218 addresses exceeds the "
        "limit of 65536";
    for (int run = 1; run <= 2; ++run) {
        if (run == 1) {
            d.start();
        } else {
            d.restart();
        }
        // The scanner may refuse the scan before the last of the other
        // programs has said it is up: both are waited for.
        ASSERT_TRUE(waitFor([&] {
            return (countOf(d.log(), refused) == run &&
                    countOf(d.log(), "All children up and running") == run) ||
                   d.checkExit();
        })) << d.log()
            << d.errors();
        ASSERT_FALSE(d.checkExit()) << d.log() << d.errors();
        EXPECT_EQ(countOf(d.log(), "All children up and running"), run) << d.log();
        d.signal(SIGINT);
        EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
        // Refused once a start: the claim it keeps stops it being taken up
        // again at every update.
        EXPECT_EQ(countOf(d.log(), refused), run) << d.log();
    }
    EXPECT_TRUE(d.logHas("[nets]: NetworkScan 1.1000 was claimed by us before shutdown, freeing"))
        << d.log();
    EXPECT_FALSE(d.logHas("Assertion failed")) << d.log() << d.errors();
    EXPECT_FALSE(d.logHas("AutoDiscovery 1.1000 complete")) << d.log();
}

// lighttpd serving one page on address:80, ended with the object.
struct Lighttpd {
    pid_t pid = -1;
    bool up = false;
    explicit Lighttpd(const std::string& address) {
        const std::string dir = testsupport::scratchDirectory("netscan-lighttpd");
        {
            std::ofstream(dir + "/index.html") << "<html>scanned</html>\n";
            std::ofstream conf(dir + "/lighttpd.conf");
            conf << "server.document-root = \"" << dir << "\"\n"
                 << "server.bind = \"" << address << "\"\n"
                 << "server.port = 80\n"
                 << "server.errorlog = \"" << dir << "/error.log\"\n"
                 << "index-file.names = (\"index.html\")\n";
        }
        pid = ::fork();
        if (pid == 0) {
            ::execl("/usr/sbin/lighttpd", "lighttpd", "-D", "-f", (dir + "/lighttpd.conf").c_str(),
                    nullptr);
            ::_exit(127);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !up && std::chrono::steady_clock::now() < deadline;) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
            ::close(s);
            if (!up && ::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
        }
    }
    ~Lighttpd() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

std::size_t occurrences(const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + word.size()))
        ++n;
    return n;
}

tql::id_t idOf(const std::string& text) {
    tql::id_t id;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t dot = text.find('.', from);
        id.push_back(static_cast<uint32_t>(std::stoul(text.substr(from, dot - from))));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    return id;
}

// The node id that the log names for the address, empty when none.
std::string createdNode(const std::string& log, const std::string& address) {
    const std::string lead = "Created new node " + address + " as ";
    const std::size_t at = log.find(lead);
    if (at == std::string::npos) return "";
    const std::size_t from = at + lead.size();
    return log.substr(from, log.find_first_of(" \r\n", from) - from);
}

// Ports 80 and 161 need root; the addresses are the test's own, in a block
// of 127.0.0.0/8 that the process id picks, so that parallel runs do not
// meet.
TEST(NetscanInServer, FindsTheServicesAndAgentOfItsRangesOnLoopback) {
    if (::geteuid() != 0) GTEST_SKIP() << "services on ports 80 and 161 need root";
    if (::access("/usr/sbin/lighttpd", X_OK) != 0 || !testsupport::SnmpdAgent::installed())
        GTEST_SKIP() << "lighttpd or snmpd missing (scripts/install-deps)";
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    const uint32_t base = 0x7F890000u | (((pid >> 5) & 0xff) << 8) | ((pid & 0x1f) << 3);
    auto at = [&](uint32_t k) { return formatIPv4(base + k); };
    const std::string community = "kv-scan-" + std::to_string(pid);

    Lighttpd web(at(1));
    ASSERT_TRUE(web.up) << "lighttpd on " << at(1) << ":80";
    Listener ssh(base + 2, 22);
    ASSERT_EQ(ssh.port, 22);
    testsupport::SnmpdAgent agent("rocommunity " + community + " default\n",
                                  "udp:" + at(4) + ":161");
    ASSERT_EQ(agent.port(), 161) << agent.error();

    Daemon d(Daemon::allPrograms());
    ASSERT_TRUE(prepareScanServer(d, {"kelvun-snmp"}));
    const std::string odb = d.dir() + "/main.odb";
    d.addSetting("log_scan_debug = true");
    {
        OpenedDatabase db(odb);
        const mdb::NodeId root{0, 1};
        // The web server, the listener and a silent address, no community.
        db.storeObject({1, 1000}, root, kNetworkScanType, "",
                       borrowed(scanValues("22", base + 1, base + 3, true)));
        // The agent and a silent address, with the agent's community.
        db.storeObject({1, 1001}, root, kNetworkScanType, "",
                       borrowed(scanValues("22", base + 4, base + 5, false, community)));
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("[nets]: AutoDiscovery 1.1000 complete")) << d.log() << d.errors();
    // The second scan is claimed at the next evaluation of the scanner's
    // subscription, up to 15 s on, and its silent address's SNMP probe
    // runs through every retransmission of both versions.
    const std::string second = "[nets]: AutoDiscovery 1.1001 complete";
    ASSERT_TRUE(waitFor([&] { return d.logHas(second) || d.checkExit(); }, 90) && d.logHas(second))
        << d.log() << d.errors();
    const std::string log = d.log();
    // Each answering address once; the silent one without a community
    // none, with one every address.
    for (uint32_t k : {1u, 2u, 4u, 5u})
        EXPECT_EQ(occurrences(log, "Created new node " + at(k) + " as "), 1u) << at(k) << log;
    EXPECT_EQ(occurrences(log, "Created new node " + at(3) + " "), 0u) << log;
    EXPECT_NE(log.find("got reply for \"" + at(2) + ",22\""), std::string::npos) << log;
    EXPECT_NE(log.find("got no reply for \"" + at(1) + ",22\""), std::string::npos) << log;
    EXPECT_NE(log.find("Discovery of " + at(1) + ":" + createdNode(log, at(1)) +
                       " got 1 replies to 2 probes"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(at(3) + " did not respond at all."), std::string::npos) << log;
    EXPECT_NE(log.find("Asking SNMP to probe " + at(4) + " {***}"), std::string::npos) << log;
    EXPECT_EQ(log.find(community), std::string::npos) << "the community stays out of the log";

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();

    // Read back through a database server of the test's own: both scans
    // are gone, and the agent's node has its SNMP version, the silent
    // address's none.
    FakeDaemon db;
    db.config.dbms_odb_file_path = odb;
    db.start();
    ASSERT_TRUE(db.waitInitialized()) << db.stderrText();
    int32_t serial = 0;
    auto fetch = [&](const tql::id_t& id, uint32_t class_) {
        dbms::Tql_Select_Data s;
        s.root_ids = {id};
        s.pattern = deep_ptr<tql::select_node_t>(tql::select_node_t::create(class_, 2));
        auto r = db.request<queues::RETURN_TQL_SELECT, queues::TQL_SELECT>(++serial, std::move(s));
        return r.res.empty() || !r.res.front()
                   ? nullptr
                   : std::make_unique<tql::select_result_t>(*r.res.front());
    };
    EXPECT_EQ(fetch(tql::id_t{1, 1000}, kNetworkScanType), nullptr);
    EXPECT_EQ(fetch(tql::id_t{1, 1001}, kNetworkScanType), nullptr);
    // snmpVersion: 0 while no agent answered.
    auto versionOf = [&](const std::string& address) -> uint32_t {
        auto node = fetch(idOf(createdNode(log, address)), 4);
        if (node == nullptr) return 99;
        const tql::property_t* p = node->findProperty(226);
        uint32_t v = 0;
        if (p != nullptr && !p->is_null) p->getEnum(v, 0x10014);
        return v;
    };
    EXPECT_NE(versionOf(at(4)), 0u);
    EXPECT_NE(versionOf(at(4)), 99u);
    EXPECT_EQ(versionOf(at(5)), 0u);
    EXPECT_EQ(db.stop(), 0) << db.stderrText();
}

}  // namespace
