// The real kelvun-gridsat under the real kelvund of a satellite station,
// beside the real kelvun-dbms and kelvun-tsdb on a database that
// kelvun-createdb made: it starts with the station, gets its reparentable
// classes and its mount points from the real database server, waits for
// endpoint security to the master, and ends in order when the server
// shuts down.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/server/database/dbms/check_records.h"
#include "tests/server/database/dbms/dbms_harness.h"
#include "tests/server/main/daemon_fixture.h"

namespace {

using kelvund::daemontest::Daemon;
using namespace dbmstest;

constexpr int32_t kMountPointType = 64;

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

TEST(GridsatInServer, StartsOnASatelliteStationAndEndsInOrder) {
    Daemon d(Daemon::allPrograms());
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-gridsat"}) d.linkReal(p);
    ASSERT_EQ(createdb(d.dir()), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.addSetting("gridmode = \"satellite\"");
    {
        // A mount point of a domain that station 0a:00:00:02 exports.
        OpenedDatabase db(d.dir() + "/main.odb");
        Values v;
        v.push_back(unsignedValue(3400, 0x0a000002));
        v.push_back(text(3401, "top.exported"));
        db.storeObject({1, 1000}, {0, 1}, kMountPointType, "mp", borrowed(v));
        db.setDatabaseInfo(db.databaseInfo()->lastInstalledSeq, 10);
    }
    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    ASSERT_TRUE(d.waitLog("[gsat]: Grid satellite mode enabled")) << d.log() << d.errors();
    // The mount point came with the selection; without endpoint security to
    // its master it waits.
    ASSERT_TRUE(
        d.waitLog("[gsat]: Deferring mountpoint uptodate -> no EPSEC confirmation for 0a:00:00:02"))
        << d.log() << d.errors();
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[gsat]: Grid satellite synchronization process is alive")) << d.log();
    // Shut down from its loop, after the database's answers at start-up.
    EXPECT_TRUE(d.logHas("[gsat]: Initiating shutdown")) << d.log();
    EXPECT_TRUE(d.logHas("Process [gsat] successfully shut down")) << d.log();
    EXPECT_FALSE(d.logHas("[gsat]: Got unexpected")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
}

}  // namespace
