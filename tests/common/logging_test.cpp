/*
 * Follows log text to the places it can end up in: standard error, a parent object or a datagram
 * socket. Recorder plays the parent and keeps what it receives, so tests compare whole lists of
 * texts and categories. The parent, the mask, the match text and the socket variable outlive a
 * single test, so a test that changes one puts it back before it ends.
 */
#include "common/logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

struct Recorder : logging::ParentLog {
    void logToParent(const std::string& text, int32_t category) override {
        lines.emplace_back(text, category);
    }
    std::vector<std::pair<std::string, int32_t>> lines;
};

TEST(Logging, WithoutParentToStandardError) {
    testing::internal::CaptureStderr();
    log_message("first line");
    log_message("");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Log: first line\nLog: \n");
}

TEST(Logging, WithParentEveryLineGoesThereAsGiven) {
    Recorder r;
    // The logger is handed a pointer to a local, so it must be reset to null before the Recorder
    // goes out of scope.
    logging::setParentLog(&r);
    testing::internal::CaptureStderr();
    log_message("one");
    log_message("", 0);
    log_message("two", 4096);
    logging::setParentLog(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.lines,
              (std::vector<std::pair<std::string, int32_t>>{{"one", 0}, {"", 0}, {"two", 4096}}));
}

TEST(Logging, EachNestingLevelIndentsByTwoBlanks) {
    Recorder r;
    logging::setParentLog(&r);
    log_message("top");
    {
        // The guard's lifetime is the nesting: its destructor takes the indent back, so the line
        // after the inner block has two blanks again, not four.
        logging::Nesting outer;
        log_message("one in", 8);
        {
            logging::Nesting inner;
            log_message("two in");
            EXPECT_EQ(logging::nestingLevel(), 2);
        }
        log_message("one in again");
    }
    log_message("top again");
    logging::setParentLog(nullptr);
    EXPECT_EQ(logging::nestingLevel(), 0);
    EXPECT_EQ(r.lines, (std::vector<std::pair<std::string, int32_t>>{{"top", 0},
                                                                     {"  one in", 8},
                                                                     {"    two in", 0},
                                                                     {"  one in again", 0},
                                                                     {"top again", 0}}));
}

TEST(Logging, MaskTestsTheCategory) {
    const uint32_t saved = logMask();
    EXPECT_EQ(saved, 0xffffffffu);
    setLogMask(0x10);
    // Category 0 has no bit in common with any mask, yet it stays enabled.
    EXPECT_TRUE(logEnabled(0));
    EXPECT_TRUE(logEnabled(0x10));
    EXPECT_FALSE(logEnabled(0x1000));
    // One shared bit is enough: 0x1010 & 0x10 is 0x10, while 0x1000 & 0x10 is 0.
    EXPECT_TRUE(logEnabled(0x1010));
    setLogMask(saved);
}

TEST(Logging, StopOnLogMatchIsSearched) {
    Recorder r;
    logging::setParentLog(&r);
    setStopOnLogMatch("needle");
    log_message("hay");
    EXPECT_FALSE(logging::stopOnLogMatchSeen());
    log_message("a needle in hay");
    EXPECT_TRUE(logging::stopOnLogMatchSeen());
    setStopOnLogMatch("");
    logging::setParentLog(nullptr);
}

TEST(EventLog, GoesToTheTestSocket) {
    // mkdtemp replaces the Xs in place, so the socket path can be built from dir only after the
    // call.
    std::string dir = testsupport::temporaryDirectory() + "/kelvun-syslog-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = std::string(dir) + "/log";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("KELVUN_SYSLOG_SOCKET", path.c_str(), 1);
    // The text is never a format.
    log_to_eventlog("crash %s %n report");
    ::unsetenv("KELVUN_SYSLOG_SOCKET");
    char buf[512];
    // The socket was bound before the call, so the datagram is already queued. One recv returns
    // one datagram without a terminating null, hence the explicit length below.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "<27>Kelvun: crash %s %n report");
    ::close(fd);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
}

TEST(EventLog, AMissingSocketIsNoFailure) {
    ::setenv("KELVUN_SYSLOG_SOCKET", "/nonexistent/kelvun/log", 1);
    // There is nothing to compare: the test passes when the call returns without throwing or
    // aborting.
    log_to_eventlog("nobody listens");
    ::unsetenv("KELVUN_SYSLOG_SOCKET");
}

}  // namespace
