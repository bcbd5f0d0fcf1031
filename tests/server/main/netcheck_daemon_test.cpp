// The custom NetCheck definitions as the running daemon delivers them: the
// real kelvund with the stand-in as kelvun-dbms, which logs every list it
// receives. Each step after the first waits for the next 5-second poll.
#include <sys/stat.h>

#include <algorithm>

#include "server/main/netcheck_definitions.h"
#include "tests/server/main/daemon_fixture.h"

namespace kelvund {
namespace {

using daemontest::Daemon;

class NetCheckDaemon : public ::testing::Test {
  protected:
    NetCheckDaemon() : d_(Daemon::allPrograms()), path_(d_.dir() + "/netchecks.conf") {
        d_.addSetting("passive = true");
        d_.addSetting("custom_netcheck_conf = \"" + path_ + "\"");
        d_.setEnv("KV_TEST_NETCHECKS_dbms", "1");
    }

    // The file with an explicit modification time, so that a change never
    // depends on the clock's resolution.
    void write(const std::string& text, time_t mtime) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
        struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    }

    int count(const std::string& prefix) const {
        auto lines = d_.lines();
        return static_cast<int>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.rfind(prefix, 0) == 0; }));
    }

    void stop() {
        d_.signal(SIGINT);
        EXPECT_EQ(d_.waitExit(), 0) << d_.log();
    }

    Daemon d_;
    std::string path_;
};

TEST_F(NetCheckDaemon, ListsReachTheDatabaseServerWhenItAttachesAndWhenTheFileChanges) {
    write(
        "# custom checks\n"
        "[ping]\n"
        "command=/usr/lib/kelvun/ping-probe -c 1\n"
        "[disk]\n"
        "command=df-probe\n"
        "result_pattern=^([0-9]+)%$\n",
        1000000);
    d_.start();
    const std::string first =
        std::string("[dbms]: netchecks: 2 [ping|/usr/lib/kelvun/ping-probe -c 1|") +
        kDefaultResultPattern + "] [disk|df-probe|^([0-9]+)%$]";
    ASSERT_TRUE(d_.waitLog(first)) << d_.log() << d_.errors();

    write("[only]\ncommand=probe\n", 2000000);
    const std::string second =
        std::string("[dbms]: netchecks: 1 [only|probe|") + kDefaultResultPattern + "]";
    ASSERT_TRUE(d_.waitLog(second)) << d_.log();
    stop();
    // Each list once: an unchanged file is not sent again.
    EXPECT_EQ(count("[dbms]: netchecks: "), 2) << d_.log();
    EXPECT_EQ(count("Error reading custom NetChecks: "), 0) << d_.log();
}

TEST_F(NetCheckDaemon, FaultyAndMissingFilesAreLoggedAndNothingIsSent) {
    write("[a]\ncommand=probe\nresult_pattern=(\n", 1000000);
    d_.start();
    const std::string fault = "Error reading custom NetChecks: Error at line 3: Unmatched ( or \\(";
    ASSERT_TRUE(d_.waitLog(fault)) << d_.log() << d_.errors();

    daemontest::fs::remove(path_);
    ASSERT_TRUE(d_.waitLog("Error reading custom NetChecks: Could not stat: " + path_)) << d_.log();
    stop();
    EXPECT_EQ(count(fault), 1) << d_.log();
    EXPECT_EQ(count("[dbms]: netchecks: "), 0) << d_.log();
}

}  // namespace
}  // namespace kelvund
