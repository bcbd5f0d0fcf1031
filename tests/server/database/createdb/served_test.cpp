// The files kelvun-createdb writes, served by the real kelvun-dbms and
// kelvun-tsdb under the real kelvund.
#include <sys/wait.h>
#include <unistd.h>

#include "tests/server/main/daemon_fixture.h"
#include "tests/support/scratch.h"

namespace {

using kelvund::daemontest::countOf;
using kelvund::daemontest::Daemon;
using kelvund::daemontest::readFile;

// Looked for in the tool's output and in the daemon's log, where it must not appear.
const char* const kMarker = "marker-pw-5521";

// Runs the real tool with the password in its environment alone; its exit
// status and what it wrote.
int createdb(const std::vector<std::string>& args, std::string& output) {
    // mkstemp() fills in the name and opens the file. Both output streams are pointed at this one
    // descriptor, so they share a file offset and do not overwrite each other.
    std::string templ = testsupport::temporaryDirectory() + "/createdb-out-XXXXXX";
    int fd = ::mkstemp(templ.data());
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        // An empty standard input, so the tool can never wait for an answer.
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::setenv("KELVUN_INITIAL_ADMIN_PASSWORD", kMarker, 1);
        std::vector<std::string> all{std::string(KELVUN_BIN_DIR) + "/kelvun-createdb"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers are taken only once the vector is complete, since growing it could move the
        // strings.
        for (std::string& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fd);
    // Read after waitpid(), when the output is complete.
    output = readFile(templ);
    ::unlink(templ.c_str());
    // A child ended by a signal gives 128; 127 means the program could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The new database lacks these four indexes, and the server builds them on its first start.
const char* const kBuilt[] = {"Active ParentId", "Inherits", "MasterId", "AlertNotifyObject"};

TEST(CreatedDatabase, ServedByTheDatabaseServers) {
    Daemon d(Daemon::allPrograms());
    d.linkReal("kelvun-dbms");
    d.linkReal("kelvun-tsdb");
    std::string output;
    // The files go into the daemon's own directory, before it starts.
    ASSERT_EQ(createdb({"-d", d.dir(), "-f"}, output), 0) << output;
    EXPECT_EQ(output.find(kMarker), std::string::npos);
    // In place of the fixture's own names.
    d.setSetting("dbms_odb", "\"" + d.dir() + "/main.odb\"");
    d.setSetting("dbms_tsdb", "\"" + d.dir() + "/main.tsdb\"");

    d.start();
    ASSERT_TRUE(d.waitLog("All children up and running")) << d.log() << d.errors();
    for (const char* index : kBuilt) {
        EXPECT_EQ(countOf(d.log(), std::string(index) +
                                       " index is missing from your database - will build..."),
                  1)
            << index;
        EXPECT_EQ(countOf(d.log(), std::string(index) +
                                       " index construction complete. Resuming operations."),
                  1)
            << index;
    }
    EXPECT_EQ(countOf(d.log(), "No root object found"), 0);
    // Four in total, so no index beyond the listed ones was missing.
    EXPECT_EQ(countOf(d.log(), "index is missing"), 4);
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();

    // A second start builds nothing.
    d.restart();
    // The log carries on across the restart, so the second start shows as a count of 2. An early
    // exit ends the wait too, and the next check then reports it.
    ASSERT_TRUE(kelvund::daemontest::waitFor([&] {
        return countOf(d.log(), "All children up and running") == 2 || d.checkExit();
    })) << d.log();
    EXPECT_EQ(countOf(d.log(), "All children up and running"), 2) << d.log();
    // Still four: the indexes built earlier were kept on disk.
    EXPECT_EQ(countOf(d.log(), "index is missing"), 4);
    EXPECT_EQ(d.log().find(kMarker), std::string::npos);
    d.signal(SIGINT);
    EXPECT_EQ(d.waitExit(), 0) << d.log();
}

}  // namespace
