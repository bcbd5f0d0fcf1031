#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agentwire/sockets.h"
#include "platform/process_init.h"
#include "tests/queues/memory_streams.h"
#include "tests/server/netcheck/netcheck_child.h"
#include "tests/support/netns.h"
#include "tests/support/scratch.h"

namespace {

const std::string kScantcp = std::string(KELVUN_BIN_DIR) + "/kelvun-scantcp";

// A TCP socket of the test's own on loopback port 0, listening or not; the
// port it got.
struct LoopbackPort {
    explicit LoopbackPort(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
        if (listening) {
            EXPECT_EQ(::listen(fd, 16), 0);
        }
    }
    ~LoopbackPort() { ::close(fd); }
    int fd = -1;
    uint16_t port = 0;
};

scan::Scan_Request_Data probe(uint32_t address, uint32_t port) {
    scan::Scan_Request_Data r;
    r.ip.addr = address;
    r.port = port;
    return r;
}

struct Answer {
    bool read = false;
    scan::Scan_Result_Data result;
};

// The next answer of the child, its log lines skipped and kept.
Answer nextResult(netchecktest::NetcheckChild& child) {
    for (;;) {
        std::unique_ptr<queues::event> e = child.next();
        if (!e) return {};
        if (e->type == queues::SYSTEM_LOG_REQUEST) {
            child.logs.push_back(
                static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
            continue;
        }
        EXPECT_EQ(e->type, queues::SCAN_RESULT);
        EXPECT_EQ(e->dest, -1);
        EXPECT_EQ(e->inresponse, 0);
        EXPECT_FALSE(e->exception);
        if (e->type != queues::SCAN_RESULT) return {};
        return {true, static_cast<queues::event_of<queues::SCAN_RESULT>&>(*e).payload};
    }
}

class ScanTcp : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { platform::initProcess(); }
};

// Requests written at once are answered one by one in their order, with
// ip and all 32 bits of port as they came; a port above 65535 is no port
// and is answered closed, though its low 16 bits name a port that listens.
TEST_F(ScanTcp, AnswersEveryRequestInOrderWithItsAddressAndPortUnchanged) {
    LoopbackPort open(true);
    LoopbackPort closed(false);
    const uint32_t lo = netchecktest::loopback();
    struct Case {
        uint32_t port;
        bool ok;
    };
    const std::vector<Case> cases = {
        {open.port, true},
        {closed.port, false},
        {0x10000u + open.port, false},
        {0xffff0000u + closed.port, false},
        {open.port, true},
    };
    netchecktest::NetcheckChild child(kScantcp);
    for (const Case& c : cases)
        child.sendEvent(queues::event_of<queues::SCAN_REQUEST>(-1, 0, probe(lo, c.port)));
    for (const Case& c : cases) {
        const Answer a = nextResult(child);
        ASSERT_TRUE(a.read);
        EXPECT_EQ(a.result.ip.addr, lo);
        EXPECT_EQ(a.result.port, c.port);
        EXPECT_EQ(a.result.ok, c.ok) << "port " << c.port;
    }
    child.proc->stdinStream().close();
    EXPECT_EQ(child.finish(), 1);
}

// The parent closing the child's input ends it with exit code 1 and no
// message, on either stream.
TEST_F(ScanTcp, TheEndOfItsInputEndsItWithCodeOneAndNoMessage) {
    netchecktest::NetcheckChild child(kScantcp);
    child.proc->stdinStream().close();
    EXPECT_EQ(child.finish(), 1);
    EXPECT_TRUE(child.logs.empty());
    EXPECT_EQ(child.stderrText(), "");
}

// An event of another type from the parent is a fault of our own program:
// the child stops at once.
// The abort is meant: its crash report goes into a directory of the test's
// own.
TEST_F(ScanTcp, AnEventOfAnotherTypeEndsItAbnormally) {
    const std::string program = testsupport::ownCopy(kScantcp);
    ASSERT_FALSE(program.empty());
    netchecktest::NetcheckChild child(program);
    child.send(netchecktest::request(6, 80));
    const int code = child.finish();
    EXPECT_NE(code, 0);
    EXPECT_NE(code, 1);
    EXPECT_NE(child.stderrText().find("Assertion failed: Dynamic cast of CHECK_REQUEST failed"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(program + ".dmp"));
}

// A request cut off in the middle is not answered; the end of the input
// after it still ends the child with code 1.
TEST_F(ScanTcp, ATruncatedRequestIsNotAnswered) {
    netchecktest::NetcheckChild child(kScantcp);
    testing_streams::MemoryOStream bytes;
    {
        fdio w(nullptr, &bytes);
        w << queues::event_of<queues::SCAN_REQUEST>(-1, 0, probe(netchecktest::loopback(), 80));
        w.flush();
    }
    const std::string half = bytes.bytes.substr(0, bytes.bytes.size() / 2);
    char* p;
    io::PipeOStream& in = child.proc->stdinStream();
    const std::size_t room = in.writeBegin(p);
    ASSERT_GE(room, half.size());
    std::copy(half.begin(), half.end(), p);
    in.writeCommit(half.size());
    while (!in.flush()) io::waitReady(&in, utime(30, 0));
    in.close();
    EXPECT_EQ(child.finish(), 1);
}

// The probe's connection gives up after four SYNs, not the system's
// default of seven, so that a port that never answers holds the child about
// 15 seconds rather than two minutes.
TEST_F(ScanTcp, AProbeSendsItsSynAtMostFourTimes) {
    LoopbackPort open(true);
    int fd = -1;
    ASSERT_FALSE(agent::socket_connect(netchecktest::loopback(), open.port, fd,
                                       agent::kSocketNoDelay | agent::kSocketFewSynRetries));
    int count = 0;
    socklen_t length = sizeof count;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_SYNCNT, &count, &length), 0);
    EXPECT_EQ(count, 3);
    EXPECT_FALSE(agent::socket_close(fd));
}

// An address the system cannot route to (a blackhole route, in a network
// of the test's own) fails the probe at once, and the child goes on.
TEST_F(ScanTcp, AnUnreachableAddressFailsAndTheNextRequestIsServed) {
    std::optional<std::string> verdict = testsupport::inNetworkNamespace([] {
        platform::initProcess();
        if (std::system("ip route add blackhole 192.0.2.0/24 2>/dev/null") != 0)
            return std::string("cannot add the blackhole route");
        LoopbackPort open(true);
        const uint32_t blackholed = htonl(0xc0000201);
        netchecktest::NetcheckChild child(kScantcp);
        child.sendEvent(queues::event_of<queues::SCAN_REQUEST>(-1, 0, probe(blackholed, 80)));
        child.sendEvent(queues::event_of<queues::SCAN_REQUEST>(
            -1, 0, probe(netchecktest::loopback(), open.port)));
        const Answer dead = nextResult(child);
        const Answer alive = nextResult(child);
        std::string fault;
        if (!dead.read || dead.result.ok || dead.result.ip.addr != blackholed)
            fault += "blackholed address not refused; ";
        if (!alive.read || !alive.result.ok) fault += "open port after it not served; ";
        child.proc->stdinStream().close();
        if (child.finish() != 1) fault += "exit code; ";
        return fault;
    });
    if (!verdict) GTEST_SKIP() << "user namespaces are not available here";
    EXPECT_EQ(*verdict, "");
}

}  // namespace
