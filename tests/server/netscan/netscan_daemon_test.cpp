// The real kelvun-netscan under the real kelvund, beside the real
// kelvun-dbms and kelvun-tsdb on a database that kelvun-createdb made: it
// claims the NetworkScan of its station, probes a loopback address on an
// open and a closed port through the real kelvun-scantcp, creates one node
// for the address and deletes the scan; a scan of another station is left
// alone, and SYS_EXIT ends it in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/loopback_port.h"

namespace {

using kelvund::daemontest::Daemon;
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

Values scanValues(const std::string& ports) {
    Values v;
    v.push_back(unsignedValue(3300, 0x7F000001));  // 127.0.0.1, both ends
    v.push_back(unsignedValue(3301, 0x7F000001));
    v.push_back(text(3310, ports.c_str()));
    for (uint32_t flag : kServiceFlags)
        v.push_back(std::make_unique<mdb::PropertyBool>(flag, false));
    return v;
}

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-netscan", "kelvun-scantcp",
                          "kelvun-netcheck", "kelvun-icmp"}) {
        d.linkReal(p);
    }
    ASSERT_EQ(createdb(d.dir()), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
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

}  // namespace
