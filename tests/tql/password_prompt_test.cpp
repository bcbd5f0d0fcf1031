#include "tql/password_prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
    // Waits for the next prompt that was not waited for yet: echo is off
    // once it is shown.
    void awaitPrompt(const std::string& prompt = "Password: ") {
        ++prompts_;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (count(prompt) < prompts_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) shown_.append(buf, size_t(n));
        }
    }

  private:
    size_t count(const std::string& text) const {
        size_t n = 0;
        for (size_t at = shown_.find(text); at != std::string::npos; at = shown_.find(text, at + 1))
            ++n;
        return n;
    }

    int master_ = -1, keep_ = -1;
    size_t prompts_ = 0;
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
    pty.awaitPrompt();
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

// A line keeps its first 63 characters; the rest of it is dropped, however
// long, so that the next prompt (or the shell, once the tool has ended)
// reads the next line and not the tail of this one.
TEST(PasswordPrompt, ALongLineIsCutAndItsRestDropped) {
    struct Case {
        std::string typed, password;
    };
    const std::string cut(63, 'A');
    const Case cases[] = {
        {std::string(62, 'p') + "\n", std::string(62, 'p')},
        {cut + "\n", cut},
        {cut + "TAILrm -rf x\n", cut},
        {cut + std::string(3000, 'x') + "\n", cut},
        // Ended by end of file just at the cut: there is no rest to wait for.
        {cut + "\x04", cut},
        {"\n", ""},
    };
    Pty pty;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.size());
        Answer a = ask(pty, c.typed);
        EXPECT_EQ(a.result, nullptr);
        EXPECT_EQ(a.password, c.password);
        Answer next = ask(pty, "next\n");
        EXPECT_EQ(next.result, nullptr);
        EXPECT_EQ(next.password, "next");
    }
}

// A signal that ends the tool while it prompts gives the terminal its echo
// back first; the tool still dies of that signal.
TEST(PasswordPrompt, ASignalThatEndsTheToolRestoresTheEcho) {
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Pty pty;
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            char buffer[64];
            tql::readPassword(buffer, sizeof buffer, "Password: ", pty.slave());
            ::_exit(0);
        }
        pty.awaitPrompt();
        EXPECT_FALSE(pty.echoOn());
        ASSERT_EQ(::kill(child, signal), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
        EXPECT_TRUE(pty.echoOn());
    }
}

// A signal the program ignores stays ignored during the prompt, and the
// prompt leaves no handler of its own behind.
TEST(PasswordPrompt, SignalActionsOfTheProgramAreKept) {
    Pty pty;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        char buffer[64];
        const char* r = tql::readPassword(buffer, sizeof buffer, "Password: ", pty.slave());
        struct sigaction hup {
        }, term{};
        ::sigaction(SIGHUP, nullptr, &hup);
        ::sigaction(SIGTERM, nullptr, &term);
        const bool kept = r == nullptr && std::string(buffer) == "x" && hup.sa_handler == SIG_IGN &&
                          term.sa_handler == SIG_DFL;
        ::_exit(kept ? 0 : 1);
    }
    pty.awaitPrompt();
    // An ignored signal is dropped when it is sent.
    ASSERT_EQ(::kill(child, SIGHUP), 0);
    pty.type("x\n");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(pty.echoOn());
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
