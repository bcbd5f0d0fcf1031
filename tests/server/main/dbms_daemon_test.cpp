// The real kelvun-dbms as a child of the real kelvund, on a database made
// the way the creation tool makes one, beside the stand-ins of the other
// programs: it starts in the daemon's order, hears the daemon's custom
// network checks, and ends with the daemon's orderly stop.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"

namespace kelvund::daemontest {
namespace {

TEST(DbmsInServer, StartsServesAndStopsWithTheDaemon) {
    Daemon d(Daemon::allPrograms());
    d.linkReal("kelvun-dbms");
    dbmstest::createEmptyDatabase(d.dir() + "/main.odb");
    const std::string netchecks = d.dir() + "/netchecks.conf";
    std::ofstream(netchecks) << "[ping]\ncommand=ping-probe\n";
    ::chmod(netchecks.c_str(), 0600);
    d.addSetting("custom_netcheck_conf = \"" + netchecks + "\"");
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    EXPECT_GE(d.lineOf("[dbms]: DBMS running"), 0) << d.log();
    EXPECT_GE(d.lineOf("[dbms]: Caches primed."), 0) << d.log();
    // It asked for the key generator at the end of its start.
    EXPECT_GT(d.spawnedPid("kelvun-keygen"), 0) << d.log();
    // The daemon's custom network checks reach it when it attaches.
    ASSERT_TRUE(d.waitLog("[dbms]: Got update for NetCheck: ping")) << d.log();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_GE(d.lineOf("[dbms]: Initiating shutdown"), 0) << d.log();
    EXPECT_GE(d.lineOf("Process [dbms] successfully shut down"), 0) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
}

TEST(DbmsInServer, AMissingDatabaseStopsTheServerWithTheReason) {
    Daemon d(Daemon::allPrograms());
    d.linkReal("kelvun-dbms");
    d.start();
    EXPECT_NE(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("Caught: Cannot open database for read/write in \"main.odb\"")) << d.log();
}

}  // namespace
}  // namespace kelvund::daemontest
