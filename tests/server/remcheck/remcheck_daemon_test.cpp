// The real kelvun-remcheck under the real kelvund, beside the real
// kelvun-dbms and kelvun-tsdb on a database that kelvun-createdb made: it
// follows the network checks of its station (also below a mount point,
// not those of a domain of another station), its generic TCP checks
// against socat on loopback reach the database, a custom check runs the
// program the daemon's definitions file names, and SYS_EXIT ends its
// subscription in order.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/server/netcheck/services.h"
#include "tests/support/loopback_port.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;
using kelvund::daemontest::waitFor;
using namespace dbmstest;

constexpr int32_t kDomainType = 1;
constexpr int32_t kMountPointType = 64;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kActive = 502;
constexpr uint32_t kPort = 508;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kCustomType = 532;
constexpr int32_t kTcp = 6;
constexpr int32_t kCustom = 15;
constexpr uint32_t kOtherStation = 5;
// A database format from before the mark lists.
constexpr uint32_t kFormatBeforeMarkLists = 10;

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

Values tcpCheck(uint16_t port) {
    Values v;
    v.push_back(std::make_unique<mdb::PropertyBool>(kActive, true));
    v.push_back(enumerated(kRemoteType, kTcp));
    v.push_back(unsignedValue(kFrequency, 1));
    v.push_back(unsignedValue(kPort, port));
    v.push_back(series(kTsdbIndex, 1));
    return v;
}

Values customCheck(const char* type) {
    Values v;
    v.push_back(std::make_unique<mdb::PropertyBool>(kActive, true));
    v.push_back(enumerated(kRemoteType, kCustom));
    v.push_back(unsignedValue(kFrequency, 1));
    v.push_back(text(kCustomType, type));
    v.push_back(series(kTsdbIndex, 1));
    return v;
}

TEST(RemcheckInServer, RunsTheChecksOfItsStationAndReportsThem) {
    Daemon d(Daemon::allPrograms());
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-remcheck"}) d.linkReal(p);
    ASSERT_EQ(createdb(d.dir()), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.addSetting("dbms_event_tracefile = \"" + d.dir() + "/trace\"");
    d.addSetting("log_netcheck_debug = true");
    d.addSetting("netcheck_process_pool_size = 2");
    // A custom check program and its definition, which the daemon hands
    // to the database server.
    const std::string probe = d.dir() + "/probe.sh";
    std::ofstream(probe) << "#!/bin/sh\necho \"probing $1\"\necho time=42ms\n";
    ::chmod(probe.c_str(), 0700);
    const std::string definitions = d.dir() + "/netchecks.conf";
    std::ofstream(definitions) << "[probe]\ncommand=" << probe
                               << "\nresult_pattern=time=([0-9]+)ms\n";
    ::chmod(definitions.c_str(), 0600);
    d.addSetting("custom_netcheck_conf = \"" + definitions + "\"");

    // A service that accepts and closes every connection.
    testsupport::LoopbackPort port;
    netchecktest::ServiceProcess socat(
        {"/usr/bin/socat", "-d", "-d",
         "TCP-LISTEN:" + std::to_string(port.port()) + ",bind=127.0.0.1,reuseaddr,fork",
         "EXEC:/bin/true"});
    ASSERT_NE(socat.waitForLine("listening on"), "") << socat.output();
    {
        OpenedDatabase db(d.dir() + "/main.odb");
        const mdb::NodeId root{0, 1};
        // A node of this station.
        db.storeObject({1, 1000}, root, kNodeType, "localhost");
        db.storeObject({1, 1001}, {1, 1000}, kNetCheckType, "", borrowed(tcpCheck(port.port())));
        db.storeObject({1, 1002}, {1, 1000}, kNetCheckType, "", borrowed(customCheck("probe")));
        // A domain that another station runs.
        Values foreign;
        foreign.push_back(unsignedValue(kStationLocale, kOtherStation));
        db.storeObject({1, 1010}, root, kDomainType, "elsewhere", borrowed(foreign));
        db.storeObject({1, 1011}, {1, 1010}, kNodeType, "localhost");
        db.storeObject({1, 1012}, {1, 1011}, kNetCheckType, "", borrowed(tcpCheck(port.port())));
        // A domain mounted from this station (GID 0 on a new database).
        Values mount;
        mount.push_back(unsignedValue(kGid, 0));
        db.storeObject({1, 1020}, root, kMountPointType, "mounted", borrowed(mount));
        db.storeObject({1, 1021}, {1, 1020}, kDomainType, "mounted");
        db.storeObject({1, 1022}, {1, 1021}, kNodeType, "127.0.0.1");
        db.storeObject({1, 1023}, {1, 1022}, kNetCheckType, "", borrowed(tcpCheck(port.port())));
        // Records stored beside the server are in none of its mark lists, by
        // which it finds the active checks: an older format has the server
        // build them at its start, as after an upgrade.
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, kFormatBeforeMarkLists);
    }

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("[rmch]: Remcheck running")) << d.log();
    ASSERT_TRUE(d.waitLog("[rmch]: Got list of netchecks, total 3")) << d.log();
    EXPECT_TRUE(d.logHas("[rmch]: Check destined for another station: 00:00:00:05")) << d.log();
    // Each runs a second after it was first seen, and again after each
    // result.
    for (const char* id : {"1.1001", "1.1023"})
        EXPECT_TRUE(d.waitLog(std::string("[rmch]: Registering check result: ") + id)) << d.log();
    EXPECT_TRUE(waitFor([&] { return countOf(d.log(), "Registering check result: 1.1001") >= 2; }))
        << d.log();
    EXPECT_FALSE(d.logHas("Got obsolete remcheck result")) << d.log();
    EXPECT_FALSE(d.logHas("Exception during DATA_REMCHECK")) << d.log();
    EXPECT_FALSE(d.logHas("Registering check result: 1.1012")) << d.log();
    EXPECT_TRUE(d.logHas("[rmch]: (SUB) netcheck is alive")) << d.log();
    // The custom check asks the database for its definition, runs the
    // program with the host and reads its result from the second line.
    EXPECT_TRUE(d.waitLog("[rmch]: probe : probing localhost")) << d.log();
    EXPECT_TRUE(d.waitLog("[rmch]: probe*: time=42ms")) << d.log();
    EXPECT_TRUE(d.waitLog("[rmch]: Registering check result: 1.1002")) << d.log();

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[rmch]: Initiating shutdown")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    // The database server handled the results (its trace is complete once
    // it has ended).
    EXPECT_NE(readFile(d.dir() + "/trace").find("DATA_REMCHECK"), std::string::npos)
        << readFile(d.dir() + "/trace");
}

}  // namespace
