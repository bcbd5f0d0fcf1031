#include "tql/password_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A pseudo-terminal: the test types on the master, the prompt reads the
// slave by its path.
class Pty {
  public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
        slave_ = ::ptsname(master_);
        // Held open so that the line discipline keeps its settings.
        keep_ = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~Pty() {
        ::close(keep_);
        ::close(master_);
    }
    const char* slave() const { return slave_.c_str(); }
    void type(const std::string& text) {
        ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
    }
    // What the terminal shows, until it ends with the text or the deadline.
    std::string readUntil(const std::string& end) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!shown_.ends_with(end) && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) shown_.append(buf, size_t(n));
        }
        return shown_;
    }
    bool echoOn() {
        termios t;
        ::tcgetattr(keep_, &t);
        return (t.c_lflag & ECHO) != 0;
    }
    int keep() const { return keep_; }

  private:
    int master_ = -1, keep_ = -1;
    std::string slave_, shown_;
};

struct Answer {
    const char* result = "unset";
    std::string password;
};

Answer ask(Pty& pty, const std::string& line) {
    Answer a;
    char buffer[64];
    std::thread t([&] {
        a.result = tql::readPassword(buffer, sizeof buffer, "Password: ", pty.slave());
        if (a.result == nullptr) a.password = buffer;
    });
    pty.readUntil("Password: ");  // echo is off once the prompt is shown
    pty.type(line);
    t.join();
    return a;
}

TEST(PasswordPrompt, ReadsALineWithoutEcho) {
    Pty pty;
    ASSERT_TRUE(pty.echoOn());
    Answer a = ask(pty, "s3cret\n");
    EXPECT_EQ(a.result, nullptr);
    EXPECT_EQ(a.password, "s3cret");
    EXPECT_EQ(pty.readUntil("Password: \r\n"), "Password: \r\n");
    EXPECT_TRUE(pty.echoOn());
}

TEST(PasswordPrompt, LongLineIsCutAndEmptyLineIsEmpty) {
    Pty pty;
    Answer a = ask(pty, std::string(64, 'p') + "\n");
    EXPECT_EQ(a.result, nullptr);
    EXPECT_EQ(a.password, std::string(63, 'p'));
    // The rest of the line stays for the next reader.
    char rest[8];
    EXPECT_EQ(::read(pty.keep(), rest, sizeof rest), 2);
    EXPECT_EQ(rest[0], 'p');
    Answer empty = ask(pty, "\n");
    EXPECT_EQ(empty.result, nullptr);
    EXPECT_EQ(empty.password, "");
}

TEST(PasswordPrompt, FailureTextsByStep) {
    char buffer[64];
    EXPECT_STREQ(tql::readPassword(buffer, sizeof buffer, "Password: ", "/nonexistent/tty"),
                 "Could not open CONIN$");
    // A file is no terminal.
    EXPECT_STREQ(tql::readPassword(buffer, sizeof buffer, "Password: ", "/dev/null"),
                 "GetConsoleMode failed");
    // Without a controlling terminal (a new session), the default device is
    // not there.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setsid();
        const char* r = tql::readPassword(buffer, sizeof buffer, "Password: ");
        ::_exit(r != nullptr && std::string(r) == "Could not open CONIN$" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
