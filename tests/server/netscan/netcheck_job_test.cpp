#include "server/netscan/netcheck_job.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include "common/ipv4.h"
#include "fake_dbms.h"
#include "io/socket.h"
#include "log_capture.h"
#include "server/netscan/scan_context.h"
#include "server/netscan/scan_driver.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"

namespace netscan {
namespace {

const std::string kStub = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck-scanstub";
const tql::id_t kNode{4, 9};

struct NetcheckJobs : ::testing::Test {
    netscan_test::FakeDbms db;
    ScanSelector selector;
    std::unique_ptr<ScanContext> context;

    NetcheckJobs() {
        resolve_fn none = [](const std::string& n) -> uint32_t { throw io::EResolv(n); };
        context = std::make_unique<ScanContext>(tql::id_t{3, 5}, selector, db.link, none,
                                                [](uint32_t) -> std::string { return "x"; });
    }
    // Runs the job's events until it is done (its own deadline bounds it).
    void runToEnd(ScanJob* job) {
        job->isDone();
        for (;;) {
            auto [ready, handler] = selector.wait();
            ASSERT_EQ(handler, job) << ready->name();
            handler->handle(ready);
            if (handler->isDone()) break;
        }
        context->deleteJob(job);
    }
};

TEST_F(NetcheckJobs, ResultCodesDecideWhetherTheServiceIsRecorded) {
    struct Case {
        const char* host;
        bool recorded;
        const char* logged;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "reached end of stream..."},
        {"127.0.0.2", false, "reached end of stream..."},
        {"127.0.0.3", false, "without reporting result"},
        {"127.0.0.4", false, "IO error while reading from "},
        {"127.0.0.6", true, "reached end of stream..."},
        {"127.0.0.7", false, "terminiated with exit code 3"},
    };
    for (const Case& c : cases) {
        netscan_test::LogCapture log;
        context->nodeRecords.clear();
        uint32_t address = 0;
        inet_pton(AF_INET, c.host, &address);
        auto* job = new NetcheckScanJob(*context, address, kNode, kStub, 1, 80, false);
        EXPECT_EQ(job->processCount(), 1);
        runToEnd(job);
        EXPECT_EQ(context->nodeRecords[kNode].services.count(80) != 0, c.recorded) << c.host;
        EXPECT_TRUE(log.has(c.logged)) << c.host << "\n" << log.all();
        EXPECT_EQ(context->nodeRecords[kNode].finished, 1u);
        EXPECT_TRUE(context->jobs.empty());
    }
}

TEST_F(NetcheckJobs, ChildLinesAreLoggedAndTheAnswerEndsALiveChild) {
    netscan_test::LogCapture log;
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.5", &address);
    auto* job = new NetcheckScanJob(*context, address, kNode, kStub, 1, 80, false);
    runToEnd(job);
    EXPECT_TRUE(log.has("Child: netcheck is alive")) << log.all();
    // Result 9 counts as found; the child, which would read on, ends with
    // its input once the answer is in, long before the deadline.
    EXPECT_EQ(context->nodeRecords[kNode].services.count(80), 1u);
    EXPECT_FALSE(log.has("timeout")) << log.all();
    EXPECT_FALSE(log.has("terminiated")) << log.all();
}

TEST_F(NetcheckJobs, AbortKillsTheChild) {
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.4", &address);
    auto* job = new NetcheckScanJob(*context, address, kNode, kStub, 1, 80, false);
    job->isDone();
    job->abort();
    runToEnd(job);
    EXPECT_TRUE(context->jobs.empty());
}

TEST(ResultFound, AnswersCountBadOnesToo) {
    for (int32_t r = -1; r <= 10; ++r) {
        const bool found = r == 0 || r == 1 || r == 2 || r == 6 || r == 9;
        EXPECT_EQ(resultFound(r), found) << r;
    }
}

// lighttpd on a loopback port, and the real kelvun-netcheck asking it.
TEST_F(NetcheckJobs, RealHttpServerIsFoundWithItsHeaders) {
    const char* lighttpd = "/usr/sbin/lighttpd";
    if (::access(lighttpd, X_OK) != 0) GTEST_SKIP() << "lighttpd missing (scripts/install-deps)";
    testsupport::LoopbackPort port;
    ASSERT_NE(port.port(), 0);
    const std::string dir = testsupport::scratchDirectory("netscan-http");
    {
        std::ofstream(dir + "/index.html") << "<html>scanned</html>\n";
        std::ofstream conf(dir + "/lighttpd.conf");
        conf << "server.document-root = \"" << dir << "\"\n"
             << "server.bind = \"127.0.0.1\"\n"
             << "server.port = " << port.port() << "\n"
             << "server.errorlog = \"" << dir << "/error.log\"\n"
             << "index-file.names = (\"index.html\")\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(lighttpd, lighttpd, "-D", "-f", (dir + "/lighttpd.conf").c_str(), nullptr);
        ::_exit(127);
    }
    // Wait until it listens.
    bool up = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !up && std::chrono::steady_clock::now() < deadline;) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port.port());
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(s);
        if (!up) std::this_thread::yield();
    }
    ASSERT_TRUE(up);
    auto* job = new NetcheckScanJob(*context, htonl(INADDR_LOOPBACK), kNode,
                                    std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck", 1,
                                    port.port(), false);
    job->isDone();
    // The answer is enough; the job is aborted rather than left to its
    // deadline.
    for (;;) {
        auto [ready, handler] = selector.wait();
        handler->handle(ready);
        if (context->nodeRecords[kNode].services.count(port.port()) != 0) break;
        ASSERT_FALSE(handler->isDone());
    }
    job->abort();
    runToEnd(job);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    const auto& strings = context->nodeRecords[kNode].services[port.port()];
    std::string joined;
    for (const auto& s : strings) joined += s + "\n";
    EXPECT_NE(joined.find("lighttpd"), std::string::npos) << joined;
}

// The probe goes to the scanned address, not to this machine: lighttpd on
// 127.0.0.3 alone is found there, and the same port of 127.0.0.1 answers
// nothing.
TEST_F(NetcheckJobs, AServiceProbeConnectsToTheScannedAddress) {
    const char* lighttpd = "/usr/sbin/lighttpd";
    if (::access(lighttpd, X_OK) != 0) GTEST_SKIP() << "lighttpd missing (scripts/install-deps)";
    testsupport::LoopbackPort port;
    ASSERT_NE(port.port(), 0);
    const std::string dir = testsupport::scratchDirectory("netscan-http-address");
    {
        std::ofstream(dir + "/index.html") << "<html>scanned</html>\n";
        std::ofstream conf(dir + "/lighttpd.conf");
        conf << "server.document-root = \"" << dir << "\"\n"
             << "server.bind = \"127.0.0.3\"\n"
             << "server.port = " << port.port() << "\n"
             << "server.errorlog = \"" << dir << "/error.log\"\n"
             << "index-file.names = (\"index.html\")\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(lighttpd, lighttpd, "-D", "-f", (dir + "/lighttpd.conf").c_str(), nullptr);
        ::_exit(127);
    }
    const uint32_t served = htonl(0x7F000003);
    bool up = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !up && std::chrono::steady_clock::now() < deadline;) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port.port());
        sa.sin_addr.s_addr = served;
        up = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(s);
        if (!up) std::this_thread::yield();
    }
    ASSERT_TRUE(up);
    const std::string netcheck = std::string(KELVUN_BIN_DIR) + "/kelvun-netcheck";
    const tql::id_t other{4, 10};
    for (const auto& [address, node, found] :
         {std::tuple{served, kNode, true}, std::tuple{htonl(INADDR_LOOPBACK), other, false}}) {
        auto* job = new NetcheckScanJob(*context, address, node, netcheck, 1, port.port(), false);
        job->isDone();
        // Until the answer, or the child's end without one.
        for (;;) {
            auto [ready, handler] = selector.wait();
            handler->handle(ready);
            if (context->nodeRecords[node].services.count(port.port()) != 0 || handler->isDone())
                break;
        }
        EXPECT_EQ(context->nodeRecords[node].services.count(port.port()) != 0, found)
            << formatIPv4(ntohl(address));
        if (job->isDone()) {
            context->deleteJob(job);
        } else {
            job->abort();
            runToEnd(job);
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace netscan
