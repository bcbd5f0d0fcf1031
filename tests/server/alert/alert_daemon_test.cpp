// The real kelvun-alert under the real kelvund, beside the real kelvun-dbms
// and kelvun-tsdb on a database that kelvun-createdb made: it starts, reports
// itself up, opens its job subscription and ends with the server's orderly
// stop, cancelling the subscription first.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/server/main/daemon_fixture.h"

namespace {

using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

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

TEST(AlertInServer, StartsAndStopsInOrder) {
    Daemon d(Daemon::allPrograms());
    for (const char* p : {"kelvun-dbms", "kelvun-tsdb", "kelvun-alert"}) d.linkReal(p);
    ASSERT_EQ(createdb(d.dir()), 0);
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");
    d.addSetting("dbms_event_tracefile = \"" + d.dir() + "/trace\"");

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[alrt]: Alert Messenger Subsystem running")) << d.log();

    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log() << d.errors();
    EXPECT_TRUE(d.logHas("[alrt]: Initiating shutdown")) << d.log();
    EXPECT_TRUE(d.logHas("Kelvun shutdown complete")) << d.log();
    EXPECT_EQ(d.errors().find("Caught:"), std::string::npos) << d.errors();
    // The four subscriptions were opened and cancelled at the database:
    // jobs, alert configuration, downtime and nodes and checks (its trace is
    // complete once it has ended).
    const std::string trace = readFile(d.dir() + "/trace");
    auto count = [&](const std::string& word) {
        std::size_t n = 0;
        for (std::size_t at = trace.find(word); at != std::string::npos;
             at = trace.find(word, at + word.size()))
            if (trace.compare(at, word.size() + 1, word + "_") != 0 &&
                (at == 0 || trace[at - 1] != '_'))
                ++n;
        return n;
    };
    EXPECT_GE(count("TQL_SELECT"), 4u) << trace;
    EXPECT_EQ(count("TQL_FORGET"), 4u) << trace;
    EXPECT_LT(trace.find("TQL_SELECT"), trace.find("TQL_FORGET")) << trace;
}

}  // namespace
