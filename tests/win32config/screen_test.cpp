// kelvunconfig itself in a terminal: one tmux session with a hive of its own
// and a fake systemctl mounted over the system's. The first screen shows "Close" and a
// disabled "OK"; an edit shows "Cancel"; "OK" writes the value and restarts
// the unit through systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/scratch.h"

namespace {

std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// As root: the start of a command that runs the rest in a mount namespace
// of its own with fake mounted over the system's systemctl (the rest ends
// with a single quote). Otherwise nothing: the program then asks for a
// manual restart and runs no systemctl.
std::string privateSystemctl(const std::string& fake) {
    if (::geteuid() != 0) return "";
    return "unshare -m --propagation private sh -c 'mount --bind " + fake +
           " /usr/bin/systemctl && exec ";
}

class KvconfigScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (output("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
        dir = testsupport::scratchDirectory("screen");
        ASSERT_FALSE(dir.empty());
        session = "kvconfig-test-" + std::to_string(::getpid());
        // A tmux server of the test's own, its socket in the scratch
        // directory: cases run side by side, and a shared server that
        // another case's last session ends can go while this one connects
        // ("server exited unexpectedly").
        tmux = "tmux -S " + dir + "/tmux ";
        ::mkdir((dir + "/machine").c_str(), 0700);
        ::mkdir((dir + "/bin").c_str(), 0700);
        const std::string description = dir + "/agent.cfg";
        std::ofstream(description) << "SOFTWARE\\Kelvun\\KVAgent\nTest Agent\nkvagent.service\n!G\n"
                                      "$Port\nserver_port\nThe port of the servers.\nInteger\n";
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // A description of another account's, which root does not read.
        if (test.find("AnotherAccount") != std::string::npos) {
            if (::geteuid() != 0) GTEST_SKIP() << "only root refuses another account's description";
            ASSERT_EQ(::chown(description.c_str(), 65534, 65534), 0);
        }
        if (test.find("Unregistered") == std::string::npos)
            std::ofstream(dir + "/machine/KVConfig.ini")
                << "[SOFTWARE\\Kelvun\\KVConfig]\nKVAgent = sz:" << description << "\n";
        std::ofstream(dir + "/machine/KVAgent.ini")
            << "[SOFTWARE\\Kelvun\\KVAgent]\nserver_port = sz:4000\n";
        // The stand-in is mounted over the system's systemctl in a mount
        // namespace of the program's own (root only); one planted first in
        // PATH must never run.
        const std::string fake = dir + "/fake-systemctl";
        std::ofstream(dir + "/bin/systemctl")
            << "#!/bin/sh\necho \"$*\" >> " << dir << "/planted.log\n";
        ::chmod((dir + "/bin/systemctl").c_str(), 0755);
        std::ofstream(fake) << "#!/bin/sh\n"
                               "echo \"$*\" >> "
                            << dir
                            << "/systemctl.log\n"
                               "state=$(cat "
                            << dir
                            << "/state 2>/dev/null || echo active)\n"
                               "case \"$*\" in\n"
                               "  *--version*) echo 'systemd 252';;\n"
                               "  *show*) echo ActiveState=$state; echo LoadState=loaded;;\n"
                               "  *stop*) echo inactive > "
                            << dir
                            << "/state;;\n"
                               "  *start*) echo active > "
                            << dir
                            << "/state;;\n"
                               "esac\n";
        ::chmod(fake.c_str(), 0755);
        const std::string program = std::string(KELVUN_BIN_DIR) + "/kelvunconfig";
        const std::string command =
            tmux + "new-session -d -s " + session +
            (test.find("Small") != std::string::npos ? " -x 70 -y 20" : " -x 100 -y 30") + " \"" +
            privateSystemctl(fake) + "env TERM=xterm KELVUN_REGISTRY_DIR=" + dir + " PATH=" + dir +
            "/bin:$PATH " + program + (::geteuid() == 0 ? "'" : "") + " 2>" + dir +
            "/stderr; echo exit=\\$? > " + dir + "/exit\"";
        ASSERT_EQ(std::system(command.c_str()), 0);
        started = true;
    }
    void TearDown() override {
        // A server that has gone already is no fault.
        if (started) (void)!std::system((tmux + "kill-server 2>/dev/null").c_str());
    }
    std::string screen(bool attributes = false) {
        return output(tmux + "capture-pane -p " + std::string(attributes ? "-e " : "") + "-t " +
                      session + " 2>/dev/null");
    }
    void keys(const std::string& k) {
        ASSERT_EQ(std::system((tmux + "send-keys -t " + session + " " + k).c_str()), 0);
    }
    // Waits up to ten seconds for the condition, looking again every few
    // milliseconds.
    template <typename Condition>
    bool waitFor(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::yield();
        }
        return condition();
    }
    bool shows(const std::string& text) {
        return waitFor([&] { return screen().find(text) != std::string::npos; });
    }

    std::string dir;
    std::string session;
    // The tmux command on the test's own server.
    std::string tmux;
    bool started = false;
};

TEST_F(KvconfigScreen, EditThenOkWritesAndRestartsTheUnit) {
    ASSERT_TRUE(shows("[ Close ]")) << screen();
    const std::string first = screen();
    EXPECT_NE(first.find("Kelvun Configuration"), std::string::npos);
    EXPECT_NE(first.find("Test Agent"), std::string::npos);
    // "OK" is drawn dim while it is disabled.
    EXPECT_NE(screen(true).find("\x1b[2m[ OK ]"), std::string::npos) << screen(true);
    std::ofstream(dir + "/first-screen.txt") << first;

    keys("Down Down Down");
    ASSERT_TRUE(shows("The port of the servers.")) << screen();
    ASSERT_TRUE(shows("[4000")) << screen();
    keys("Tab 1");
    ASSERT_TRUE(shows("[ Cancel ]")) << screen();
    keys("BSpace");
    ASSERT_TRUE(shows("[ Close ]")) << screen();
    keys("1 Tab Enter");
    if (::geteuid() == 0) {
        ASSERT_TRUE(shows("Restart Test Agent Service?")) << screen();
        keys("y");
    } else {
        ASSERT_TRUE(shows("Service must be restarted manually")) << screen();
        keys("Enter");
    }
    ASSERT_TRUE(waitFor([&] { return !slurp(dir + "/exit").empty(); })) << screen();
    EXPECT_EQ(slurp(dir + "/exit"), "exit=0\n");
    EXPECT_NE(slurp(dir + "/machine/KVAgent.ini").find("server_port = sz:40001"),
              std::string::npos);
    if (::geteuid() == 0) {
        EXPECT_EQ(slurp(dir + "/planted.log"), "");
        const std::string log = slurp(dir + "/systemctl.log");
        EXPECT_NE(log.find("--no-ask-password --no-block stop -- kvagent.service"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("--no-ask-password start -- kvagent.service"), std::string::npos) << log;
        EXPECT_EQ(slurp(dir + "/stderr"), "Stopping service\n");
    }
}

TEST_F(KvconfigScreen, CloseWritesNothing) {
    ASSERT_TRUE(shows("[ Close ]")) << screen();
    keys("Down Down Down Tab 7 Escape");
    ASSERT_TRUE(waitFor([&] { return !slurp(dir + "/exit").empty(); })) << screen();
    EXPECT_EQ(slurp(dir + "/exit"), "exit=0\n");
    EXPECT_NE(slurp(dir + "/machine/KVAgent.ini").find("server_port = sz:4000\n"),
              std::string::npos);
    EXPECT_TRUE(slurp(dir + "/systemctl.log").empty());
}

TEST_F(KvconfigScreen, SmallTerminalWaitsUntilItGrows) {
    ASSERT_TRUE(shows("Terminal too small")) << screen();
    EXPECT_EQ(screen().find("[ Close ]"), std::string::npos);
    ASSERT_EQ(std::system((tmux + "resize-window -t " + session + " -x 100 -y 30").c_str()), 0);
    ASSERT_TRUE(shows("[ Close ]")) << screen();
    keys("Escape");
    ASSERT_TRUE(waitFor([&] { return !slurp(dir + "/exit").empty(); })) << screen();
    EXPECT_EQ(slurp(dir + "/exit"), "exit=0\n");
}

// Root's refusal of the description is on the screen, not only on standard
// error once the window it leaves empty has closed.
TEST_F(KvconfigScreen, ADescriptionAnotherAccountOwnsIsRefusedOnTheScreen) {
    ASSERT_TRUE(shows("(description not read)")) << screen();
    const std::string box = screen();
    EXPECT_NE(box.find("Error"), std::string::npos) << box;
    EXPECT_NE(box.find("Unsafe file"), std::string::npos) << box;
    EXPECT_NE(box.find("owned by root (description not read)"), std::string::npos) << box;
    std::ofstream(dir + "/refused-description-screen.txt") << box;
    keys("Enter");
    ASSERT_TRUE(shows("[ Close ]")) << screen();
    keys("Escape");
    ASSERT_TRUE(waitFor([&] { return !slurp(dir + "/exit").empty(); })) << screen();
    EXPECT_EQ(slurp(dir + "/stderr"),
              "Unsafe file " + dir + "/agent.cfg: not owned by root (description not read)\n");
}

TEST_F(KvconfigScreen, UnregisteredProgramShowsTheErrorBoxAndExitsWithOne) {
    ASSERT_TRUE(shows("Error!")) << screen();
    EXPECT_NE(screen().find("Cannot read out SOFTWARE\\Kelvun\\KVConfig"), std::string::npos)
        << screen();
    keys("Enter");
    ASSERT_TRUE(waitFor([&] { return !slurp(dir + "/exit").empty(); })) << screen();
    EXPECT_EQ(slurp(dir + "/exit"), "exit=1\n");
    EXPECT_EQ(slurp(dir + "/stderr"), "Cannot read out SOFTWARE\\Kelvun\\KVConfig\n");
}

}  // namespace
