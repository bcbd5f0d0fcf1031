#include "tql/password_prompt.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace tql {

namespace {

int openDevice(const char* device, int flags) {
    int fd;
    do fd = ::open(device, flags | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

bool writeAll(int fd, const char* text, size_t length) {
    ssize_t n;
    do n = ::write(fd, text, length);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(length);
}

// Reads, restarting after a signal; what was typed is not lost by that.
ssize_t readLine(int fd, char* buffer, size_t size) {
    ssize_t n;
    do n = ::read(fd, buffer, size);
    while (n < 0 && errno == EINTR);
    return n;
}

bool endsLine(char c) { return c == '\n' || c == '\r'; }

// Reads what is left of a line that did not fit: left in the terminal's
// queue, it would be the next prompt's answer, or the shell's command line
// once the tool has ended. A line is complete when a canonical read returns,
// so nothing here waits for typing; the descriptor is made non-blocking all
// the same, for a line that ended by end of file just at the cut.
void discardRestOfLine(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
    char rest[256];
    for (;;) {
        const ssize_t n = readLine(fd, rest, sizeof rest);
        // A canonical read stops at the line's end: a short one is the last.
        if (n <= 0 || size_t(n) < sizeof rest || endsLine(rest[n - 1])) break;
    }
    ::fcntl(fd, F_SETFL, flags);
}

// The terminal to give its echo back to when the process is ended by a
// signal while the prompt runs.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
volatile sig_atomic_t promptTerminal = -1;
struct termios promptMode;

void restoreAndEnd(int signal) {
    const int saved = errno;
    if (promptTerminal >= 0) ::tcsetattr(promptTerminal, TCSANOW, &promptMode);
    // Dies of the signal once this handler returns (it is blocked until then).
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = saved;
}

// While it lives, a signal that would end the process first restores the
// terminal's mode. Signals the program ignores or handles itself are left
// to it.
class EchoGuard {
  public:
    EchoGuard(int fd, const struct termios& mode) {
        promptMode = mode;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        promptTerminal = fd;
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            struct sigaction current {};
            if (::sigaction(kEndingSignals[i], nullptr, &current) != 0) continue;
            if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = restoreAndEnd;
            sigemptyset(&ours.sa_mask);
            // The prompt's read restarts itself; SA_RESTART keeps the
            // interrupted calls of other threads going too.
            ours.sa_flags = SA_RESTART;
            installed_[i] = ::sigaction(kEndingSignals[i], &ours, nullptr) == 0;
        }
    }
    ~EchoGuard() {
        for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
            if (!installed_[i]) continue;
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            ::sigaction(kEndingSignals[i], &fallback, nullptr);
        }
        promptTerminal = -1;
    }
    EchoGuard(const EchoGuard&) = delete;
    EchoGuard& operator=(const EchoGuard&) = delete;

  private:
    bool installed_[std::size(kEndingSignals)] = {};
};

}  // namespace

const char* readPassword(char* buffer, size_t size, const char* prompt, const char* device) {
    int in = openDevice(device, O_RDWR);
    if (in < 0) return "Could not open CONIN$";
    int out = openDevice(device, O_WRONLY);
    if (out < 0) {
        ::close(in);
        return "Could not open CONOUT$";
    }
    struct termios old;
    if (::tcgetattr(in, &old) != 0) {
        ::close(in);
        ::close(out);
        return "GetConsoleMode failed";
    }
    struct termios quiet = old;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    quiet.c_lflag |= ICANON;
    const char* result = nullptr;
    {
        // Armed before the echo goes off, so that no moment is left
        // without it.
        EchoGuard guard(in, old);
        if (::tcsetattr(in, TCSANOW, &quiet) != 0) {
            ::close(in);
            ::close(out);
            return "SetConsoleMode failed";
        }
        if (!writeAll(out, prompt, std::strlen(prompt))) {
            result = "Could not write";
        } else {
            ssize_t n = size > 0 ? readLine(in, buffer, size - 1) : 0;
            if (n < 0) {
                result = "Could not read";
            } else if (n == 0) {
                result = "read returned 0";
            } else {
                if (size_t(n) == size - 1 && !endsLine(buffer[n - 1])) discardRestOfLine(in);
                size_t end = 0;
                while (end < size_t(n) && buffer[end] != '\0' && !endsLine(buffer[end])) ++end;
                buffer[end] = '\0';
                if (!writeAll(out, "\n", 1)) result = "Could not write";
            }
        }
        if (::tcsetattr(in, TCSANOW, &old) != 0 && result == nullptr)
            result = "SetConsoleMode failed";
    }
    ::close(in);
    ::close(out);
    return result;
}

}  // namespace tql
