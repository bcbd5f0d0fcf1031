// The agent program kvagent against a scripted server on loopback, with the
// test as its parent on the parent pipes: the down mode through a running
// agent's command socket and, with no agent running, through the server; a
// second agent refused; a client of another user refused; and an upgrade
// downloaded beside the program and announced to the parent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "client/variables.h"
#include "common/banner.h"
#include "platform/spawn.h"
#include "tests/client/agent_fixture.h"
#include "tests/client/scripted_server.h"
#include "tests/support/scratch.h"

namespace {

using agenttest::ScriptedServer;
namespace fs = std::filesystem;

class AgentProgram : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        fs::create_directories(dir_ / "cwd");
        runDir_ = dir_ / "run";
        agentLog_ = dir_ / "kvagent.log";
    }
    void TearDown() override {
        if (parent_ >= 0) ::close(parent_);
        AgentFixture::TearDown();
    }
    // The agent's start scans the host: its disk scanners stay off, so that
    // no command reaches the test machine's drives.
    void configure(uint16_t port, bool upgrades = false) {
        settings(false, {{"server_list", "127.0.0.1:" + std::to_string(port)},
                         {"domain", "Top"},
                         {"name", "host"},
                         {"logfile", agentLog_.string()},
                         {"loglevel", "0"},
                         {"allow_autoupgrade", upgrades ? "true" : "false"},
                         {"disable_smart", "true"},
                         {"disable_checks", "smart, safte"}});
        agent::variable_store store;
        store.set("hostkey", "12345");
        store.set("hallmark", agenttest::kHallmark);
        ASSERT_EQ(store.write(true), std::nullopt);
    }

    // Starts the program with the arguments; standard error goes to the file
    // named by label. With a parent, the test holds the other end of the
    // parent pipes.
    void start(platform::ChildProcess& child, const std::string& label,
               std::vector<std::string> args, bool parent = false,
               const std::string& program = std::string(KELVUN_BIN_DIR) + "/kvagent",
               const std::vector<std::string>& prefix = {}) {
        platform::SpawnRequest request;
        request.argv = prefix;
        request.argv.push_back(program);
        request.file = prefix.empty() ? program : prefix.front();
        int pair[2] = {-1, -1};
        if (parent) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            request.descriptor3 = pair[1];
            args.insert(args.end(), {"--parent-pipes", "3", "3"});
        }
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.environment = {"KELVUN_REGISTRY_DIR=" + (dir_ / "registry").string(),
                               "KELVUN_SYSLOG_SOCKET=" + (dir_ / "syslog").string(),
                               "HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
        if (runDirectoryNamed_)
            request.environment.push_back("RUNTIME_DIRECTORY=" + runDir_.string());
        request.environment.insert(request.environment.end(), extraEnvironment_.begin(),
                                   extraEnvironment_.end());
        request.workingDirectory = (dir_ / "cwd").string();
        const int null = platform::openNullDevice(false);
        const std::string errors = (dir_ / (label + ".err")).string();
        const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        request.stdinFd = null;
        request.stdoutFd = err;
        request.stderrFd = err;
        ASSERT_EQ(platform::spawn(request, child), 0);
        ::close(null);
        ::close(err);
        if (parent) {
            ::close(pair[1]);
            parent_ = pair[0];
        }
    }
    static int exitCode(platform::ChildProcess& child) {
        pollfd p{child.pidfd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 60000), 1);
        int code = -1;
        EXPECT_EQ(child.exitCode(code), 0);
        return code;
    }
    std::string errors(const std::string& label) const {
        return agenttest::readFile(dir_ / (label + ".err"));
    }
    bool agentLogged(const std::string& text) const {
        const auto lines = agenttest::logTexts(agentLog_);
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // The next octet from the agent on the parent pipe; -1 at its end.
    int octet() const {
        pollfd p{parent_, POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1) return -2;
        uint8_t o = 0;
        return ::recv(parent_, &o, 1, 0) == 1 ? o : -1;
    }
    void tellAgent(uint8_t o) const { ASSERT_EQ(::send(parent_, &o, 1, MSG_NOSIGNAL), 1); }

    fs::path runDir_;
    fs::path agentLog_;
    int parent_ = -1;
    // Whether the agent is given RUNTIME_DIRECTORY; more of its environment.
    bool runDirectoryNamed_ = true;
    std::vector<std::string> extraEnvironment_;
};

TEST_F(AgentProgram, RunningAgentServesDownRequestsAndRefusesASecondAgentAndOtherUsers) {
    ScriptedServer server({});
    configure(server.port());
    platform::ChildProcess agentProcess;
    start(agentProcess, "agent", {}, true);
    EXPECT_EQ(octet(), 2);  // the first acknowledged check-in
    ASSERT_TRUE(server.waitFor("checkin"));
    EXPECT_TRUE(agentLogged("Scanning of smart disabled by configuration"));
    EXPECT_TRUE(agentLogged("Scanning of safte disabled by configuration"));

    // A client that connects and leaves without a word.
    const std::string socketPath = (runDir_ / "Kelvun-agent-command").string();
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }

    platform::ChildProcess down;
    start(down, "down", {"--down=5", "--quiet"});
    EXPECT_EQ(exitCode(down), 0) << errors("down");
    EXPECT_NE(errors("down").find("\nOK down for 5\n"), std::string::npos) << errors("down");
    EXPECT_EQ(errors("down").find("Set Agent In Downtime"), std::string::npos);
    EXPECT_EQ(server.count("downtime 5"), 1u);
    EXPECT_TRUE(agentLogged("handle_named_pipe Got \"DOWN 5\\n\""));

    platform::ChildProcess second;
    start(second, "second", {});
    EXPECT_EQ(exitCode(second), 1);
    EXPECT_TRUE(
        agentLogged("[cmd] Another agent runs: " + socketPath +
                    ".lock is locked: Resource temporarily unavailable; stop the agent that "
                    "holds it (kvagent runs one a run directory), or start this one with "
                    "RUNTIME_DIRECTORY set to a directory of its own"));
    EXPECT_TRUE(agentLogged("Fatal error: CreateNamedPipe failed"));

    // Another user who can reach the socket is still refused. The test's
    // directory lies in the process's run directory, which is opened too.
    ASSERT_EQ(::chmod(dir_.parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(runDir_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0777), 0);
    const fs::path copy = dir_ / "kvagent";
    const std::string closed = testsupport::closedAncestor(copy.string());
    if (!closed.empty())
        std::cout << "[ SKIPPED  ] the other user's refusal: " << closed
                  << " cannot be entered by another user\n";
    if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && closed.empty()) {
        // The other user runs a copy in the test's directory: the build tree
        // may lie where only its owner can enter (a home of mode 0700).
        fs::copy_file(std::string(KELVUN_BIN_DIR) + "/kvagent", copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        platform::ChildProcess foreign;
        start(foreign, "foreign", {"--down=5", "--quiet"}, false, copy.string(),
              {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        EXPECT_EQ(exitCode(foreign), 1) << errors("foreign");
        EXPECT_NE(errors("foreign").find("\nFAILURE not permitted\n"), std::string::npos)
            << errors("foreign");
        EXPECT_EQ(server.count("downtime 5"), 1u);
    }

    // The parent's stop ends the agent in order.
    tellAgent(0);
    EXPECT_EQ(exitCode(agentProcess), 0);
    EXPECT_TRUE(agentLogged(logBanner() + " Agent shutting down."));
    EXPECT_FALSE(agentLogged("Attempting automatic upgrade"));
    EXPECT_FALSE(fs::exists(socketPath));
}

// A TERM (a service manager's stop, a kill) or a Ctrl-C ends the agent as
// its parent's stop does: in order, its command socket removed. The lock
// file and the run directory stay: another start may hold the lock open,
// and a directory among the temporary files, once removed, frees its name
// to another user. An agent with a parent that did not ask for the stop
// ends all the same.
TEST_F(AgentProgram, ASignalEndsTheAgentInOrderAndRemovesItsSocket) {
    struct Case {
        const char* label;
        int signal;
        bool parent;
    };
    for (const Case& c : std::vector<Case>{
             {"TERM", SIGTERM, false},
             {"INT", SIGINT, false},
             {"TERM beside a parent that did not stop it", SIGTERM, true},
         }) {
        SCOPED_TRACE(c.label);
        ScriptedServer server({});
        configure(server.port());
        platform::ChildProcess agentProcess;
        start(agentProcess, "agent", {}, c.parent);
        ASSERT_TRUE(server.waitFor("checkin"));
        const fs::path socketPath = runDir_ / "Kelvun-agent-command";
        const fs::path lockPath = runDir_ / "Kelvun-agent-command.lock";
        ASSERT_TRUE(fs::exists(socketPath));
        ASSERT_EQ(::kill(agentProcess.pid(), c.signal), 0);
        EXPECT_EQ(exitCode(agentProcess), 0) << errors("agent");
        EXPECT_TRUE(agentLogged(logBanner() + " Agent shutting down."));
        EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lockPath)));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(runDir_)));
        if (parent_ >= 0) ::close(parent_);
        parent_ = -1;
        fs::remove(agentLog_);
    }
}

// A user's agent started where no login session names a run directory
// (su -, ssh without one: neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR)
// runs in a directory of the user's own among the temporary files and
// registers; one that another user made there first is refused by name,
// with the way out.
TEST_F(AgentProgram, AUsersAgentWithoutASessionRunsInADirectoryOfItsOwn) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "another user needs root and setpriv";
    // The test's directory lies in the process's run directory, which is
    // opened too.
    ASSERT_EQ(::chmod(dir_.parent_path().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    const std::string closed = testsupport::closedAncestor((dir_ / "kvagent").string());
    if (!closed.empty()) GTEST_SKIP() << closed << " cannot be entered by another user";
    ScriptedServer server({});
    configure(server.port());
    const fs::path tmp = dir_ / "tmp";
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms(01777));
    const fs::path copy = dir_ / "kvagent";
    fs::copy_file(std::string(KELVUN_BIN_DIR) + "/kvagent", copy);
    fs::permissions(copy, fs::perms(0755));
    // The agent's files are the user's.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    // The temporary files' directory is root's, as /tmp is.
    ASSERT_EQ(::chown(tmp.c_str(), 0, 0), 0);
    runDirectoryNamed_ = false;
    extraEnvironment_ = {"TMPDIR=" + tmp.string()};
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    const fs::path own = tmp / "kelvun-agent-65534";

    // Another user made the directory first: the refusal names it and
    // leads with the way out that works; the user cannot remove another's
    // entry of the sticky directory, and is not told to. A link of the
    // user's own there may be removed, and it is told so.
    fs::create_directory(own);
    ASSERT_EQ(::chown(own.c_str(), 12345, 12345), 0);
    platform::ChildProcess refused;
    start(refused, "refused", {}, false, copy.string(), asNobody);
    EXPECT_EQ(exitCode(refused), 1) << errors("refused");
    EXPECT_TRUE(agentLogged("[cmd] Run directory " + own.string() +
                            " belongs to uid 12345, not to this user: set RUNTIME_DIRECTORY to a "
                            "directory of this user's own"))
        << agenttest::readFile(agentLog_);
    fs::remove(own);
    fs::create_directory_symlink(dir_, own);
    ASSERT_EQ(::lchown(own.c_str(), 65534, 65534), 0);
    platform::ChildProcess linked;
    start(linked, "linked", {}, false, copy.string(), asNobody);
    EXPECT_EQ(exitCode(linked), 1) << errors("linked");
    EXPECT_TRUE(agentLogged("[cmd] Run directory " + own.string() +
                            " is a link: set RUNTIME_DIRECTORY to a directory of this user's own, "
                            "or remove it"))
        << agenttest::readFile(agentLog_);
    fs::remove(own);

    platform::ChildProcess agentProcess;
    start(agentProcess, "agent", {}, true, copy.string(), asNobody);
    EXPECT_EQ(octet(), 2) << errors("agent");  // the first acknowledged check-in
    ASSERT_TRUE(server.waitFor("checkin"));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(own / "Kelvun-agent-command"));
    tellAgent(0);
    EXPECT_EQ(exitCode(agentProcess), 0) << errors("agent");
}

TEST_F(AgentProgram, DownModeWithoutARunningAgentAsksTheServer) {
    ScriptedServer server({});
    configure(server.port());
    struct Case {
        std::vector<std::string> args;
        const char* shown;
    } cases[] = {{{"--down=5", "--quiet"}, "\nOK down for 5\n"},
                 {{"--down"}, "\nKelvun: Set Agent In Downtime\nOK down for 30\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        platform::ChildProcess down;
        start(down, "down", c.args);
        EXPECT_EQ(exitCode(down), 0);
        const std::string text = errors("down");
        EXPECT_NE(text.find("[cmd] could not connect to running agent: FAILURE Could not "
                            "connect to agent (expected busy pipe)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    }
    EXPECT_EQ(server.count("downtime 5"), 1u);
    EXPECT_EQ(server.count("downtime 30"), 1u);
}

TEST_F(AgentProgram, UpgradeIsPlacedBesideTheProgramAndAnnounced) {
    ScriptedServer::Script script;
    script.upgrade = [](int) { return true; };
    script.package = std::string("#!/bin/sh\necho new agent\n") + std::string(3000, 'x');
    ScriptedServer server(script);
    configure(server.port(), true);
    fs::create_directories(dir_ / "bin");
    const fs::path program = dir_ / "bin" / "kvagent";
    fs::copy_file(std::string(KELVUN_BIN_DIR) + "/kvagent", program);

    platform::ChildProcess agentProcess;
    start(agentProcess, "agent", {}, true, program.string());
    EXPECT_EQ(octet(), 2);
    EXPECT_EQ(octet(), 1);
    EXPECT_EQ(server.count("upgrade"), 1u);
    const fs::path placed = dir_ / "bin" / "upgrade";
    EXPECT_EQ(agenttest::readFile(placed), script.package);
    struct stat st;
    ASSERT_EQ(::stat(placed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing else beside the program, nothing in the working directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 2);
    EXPECT_TRUE(fs::is_empty(dir_ / "cwd"));

    // The agent waits for its parent's word before it goes.
    tellAgent(0);
    EXPECT_EQ(exitCode(agentProcess), 0);
    EXPECT_TRUE(agentLogged("Placing new Agent executable at " + placed.string()));
    EXPECT_TRUE(agentLogged("Download complete"));
    EXPECT_TRUE(agentLogged("Attempting automatic upgrade"));
    EXPECT_FALSE(agentLogged(logBanner() + " Agent shutting down."));
}

struct Launch {
    const char* label;
    std::string package;  // the new agent
    bool kept;            // the launcher keeps it
};

class Launcher : public AgentProgram, public ::testing::WithParamInterface<Launch> {};

// The new agent of the kept case tells its parent that it works, says so
// through the FIFO "ran" and waits for its stop.
TEST_P(Launcher, InstallsTheUpgradeAndKeepsThePreviousProgramUntilTheNewOneWorks) {
    ScriptedServer::Script script;
    script.upgrade = [](int checkin) { return checkin == 1; };
    script.package = GetParam().package;
    ScriptedServer server(script);
    configure(server.port(), true);
    const fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    const std::string original = std::string(KELVUN_BIN_DIR) + "/kvagent";
    fs::copy_file(original, bin / "kvagent");
    fs::copy_file(std::string(KELVUN_BIN_DIR) + "/kvagent-launcher", bin / "kvagent-launcher");
    const fs::path ran = dir_ / "ran";
    ASSERT_EQ(::mkfifo(ran.c_str(), 0600), 0);
    const int fifo = ::open(ran.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    platform::ChildProcess launcher;
    start(launcher, "launcher", {}, false, (bin / "kvagent-launcher").string());
    if (GetParam().kept) {
        pollfd p{fifo, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 60000), 1);
        EXPECT_EQ(agenttest::readFile(bin / "kvagent"), GetParam().package);
        EXPECT_EQ(agenttest::readFile(bin / "kvagent.previous"), agenttest::readFile(original));
    } else {
        // The previous agent is back and checks in again.
        EXPECT_TRUE(server.waitFor("checkin", 2));
        EXPECT_EQ(agenttest::readFile(bin / "kvagent"), agenttest::readFile(original));
        EXPECT_TRUE(agentLogged("Upgrade failed, using latest working version"));
    }
    EXPECT_FALSE(fs::exists(bin / "upgrade"));
    ::kill(launcher.pid(), SIGTERM);
    EXPECT_EQ(exitCode(launcher), 0) << errors("launcher");
    EXPECT_TRUE(agentLogged("Attempting automatic upgrade"));
    ::close(fifo);
}

INSTANTIATE_TEST_SUITE_P(
    Agent, Launcher,
    ::testing::Values(Launch{"NewAgentThatWorks",
                             "#!/bin/sh\nprintf '\\002' >&3\necho ran > \"$HOME/ran\"\n"
                             "dd bs=1 count=1 <&3 >/dev/null 2>&1\nexit 0\n",
                             true},
                      Launch{"NewAgentThatEndsAtOnce", "#!/bin/sh\nexit 3\n", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AgentProgram, WithoutSettingsTheAgentStopsFatally) {
    platform::ChildProcess agentProcess;
    start(agentProcess, "agent", {"-c", "n", "-s", "srv"});
    EXPECT_EQ(exitCode(agentProcess), 1);
    EXPECT_NE(errors("agent").find("Fatal error: Unable to read agent configuration."),
              std::string::npos);
}

}  // namespace
