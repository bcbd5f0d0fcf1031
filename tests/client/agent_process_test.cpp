// The agent's library in a program of its own: settings from the hives, the
// log file, the variables across two runs and a conversation through the
// encrypted stream with the server's enciphered streams; and the crash
// report of a program that dies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/variables.h"
#include "io/pipe_stream.h"
#include "io/selector.h"
#include "platform/spawn.h"
#include "tests/client/agent_fixture.h"
#include "tests/client/loopback.h"
#include "tests/platform/datagrams.h"
#include "tql/aes.h"
#include "tql/crypto_stream.h"

namespace {

const std::string kHallmark = "25d55ad283aa400af464c76d713c07ad";

class AgentProcess : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        probeLog_ = dir_ / "probe.log";
        settings(false, {{"server_list", "alpha"},
                         {"domain", "dom"},
                         {"logfile", probeLog_.string()},
                         {"loglevel", "0"}});
        agent::variable_store store;
        store.set("hallmark", kHallmark);
        ASSERT_EQ(store.write(true), std::nullopt);
        syslogPath_ = (dir_ / "syslog").string();
    }

    // The probe runs from a link to it (or a copy) in the test's directory:
    // a crash the test causes leaves its report there, next to the
    // executable that ran, not in the build tree.
    void runOwnCopy() {
        const std::filesystem::path own = dir_ / "kelvun-agent-probe";
        std::error_code ec;
        std::filesystem::create_hard_link(program_, own, ec);
        if (ec) std::filesystem::copy_file(program_, own);
        program_ = own.string();
    }
    // Starts the probe; its standard descriptors on the null device.
    void start(platform::ChildProcess& child, std::vector<std::string> args) {
        platform::SpawnRequest request;
        request.file = program_;
        request.argv = {"kelvun-agent-probe"};
        request.argv.insert(request.argv.end(), args.begin(), args.end());
        request.environment = {"KELVUN_REGISTRY_DIR=" + (dir_ / "registry").string(),
                               "KELVUN_SYSLOG_SOCKET=" + syslogPath_, "HOME=" + dir_.string(),
                               "PATH=/usr/bin:/bin"};
        const int null = platform::openNullDevice(true);
        request.stdinFd = null;
        request.stdoutFd = null;
        request.stderrFd = null;
        ASSERT_EQ(platform::spawn(request, child), 0);
        ::close(null);
    }
    static int exitCode(platform::ChildProcess& child) {
        pollfd p{child.pidfd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 30000), 1);
        int code = -1;
        EXPECT_EQ(child.exitCode(code), 0);
        return code;
    }
    std::vector<std::string> probeLines() const { return agenttest::logTexts(probeLog_); }
    bool probeLogged(const std::string& text) const {
        const auto lines = probeLines();
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }

    agenttest::fs::path probeLog_;
    std::string syslogPath_;
    std::string program_ = std::string(KELVUN_BIN_DIR) + "/kelvun-agent-probe";
};

// The server's side of one conversation.
std::string serve(agenttest::LoopbackListener& listener) {
    const int fd = listener.accept();
    EXPECT_GE(fd, 0);
    io::PipeIStream rawIn("server", ::dup(fd));
    io::PipeOStream rawOut("server", fd);
    io::CryptoIStream in(&rawIn);
    io::CryptoOStream out(&rawOut, 0x19);
    std::string got;
    auto receive = [&](std::size_t n) {
        while (got.size() < n) {
            io::waitReady(&in, utime{30, 0});
            const char* data = nullptr;
            std::size_t k = in.readBegin(data);
            k = std::min(k, n - got.size());
            got.append(data, k);
            in.readCommit(k);
        }
    };
    receive(14);
    EXPECT_EQ(got, "hello from dom");
    in.setCipher(new crypto::AESCipher(kHallmark, crypto::AESCipher::MODE_ECB));
    out.setCipher(new crypto::AESCipher(kHallmark, crypto::AESCipher::MODE_ECB));
    got.clear();
    receive(16);
    char* area = nullptr;
    EXPECT_GE(out.writeBegin(area), 5u);
    std::memcpy(area, "hi!!!", 5);
    out.writeCommit(5);
    io::waitReady(&rawOut, utime{30, 0});
    return got;
}

TEST_F(AgentProcess, ReadsSettingsKeepsVariablesAndTalksEnciphered) {
    agenttest::LoopbackListener listener;
    const std::string port = std::to_string(listener.port());

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        platform::ChildProcess probe;
        start(probe, {"talk", port});
        const std::string message = serve(listener);
        EXPECT_EQ(message, "run " + std::to_string(run) +
                               std::string(16 - 4 - std::to_string(run).size(), 0x19));
        EXPECT_EQ(exitCode(probe), 0);
        EXPECT_TRUE(probeLogged("Probe of domain dom"));
        EXPECT_TRUE(probeLogged("Server answered \"hi!!!\""));
    }
    const std::string text = agenttest::readFile(hive(false) / "KVAgent.ini");
    EXPECT_NE(text.find("runs = sz:2\n"), std::string::npos) << text;
    struct stat st;
    ASSERT_EQ(::stat((hive(false) / "KVAgent.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(probeLog_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0027, 0u);
}

TEST_F(AgentProcess, ACrashIsReportedToTheSystemLogAndTheAgentLog) {
    testsupport::Datagrams syslog(syslogPath_);
    ASSERT_TRUE(syslog.bound());
    runOwnCopy();
    platform::ChildProcess probe;
    start(probe, {"crash"});
    EXPECT_EQ(exitCode(probe), 128 + SIGSEGV);
    const std::string dump = (dir_ / "kelvun-agent-probe.dmp").string();
    const std::string report =
        "An application error has been detected. Please report this error and submit the dump "
        "file in '" +
        dump + "' along with your error report";
    EXPECT_EQ(syslog.next(), "<27>Kelvun: " + report);
    EXPECT_TRUE(probeLogged(report));
    struct stat st;
    ASSERT_EQ(::stat(dump.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ::unlink(dump.c_str());
}

}  // namespace
