/*
 * Runs one child program with the null device as input and both output streams on one pipe,
 * gathering what it writes until the pipe ends. The exit code is then awaited through the pidfd,
 * and one deadline covers both the reading and that wait. Descriptors are closed by their holders
 * on every return, and a separate lookup picks one value out of such output.
 */
#include "platform/systemctl.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/spawn.h"

namespace platform {

namespace {

using steady = std::chrono::steady_clock;

int64_t remainingMs(steady::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
}

// 1 readable, 0 at the deadline, -1 (errno set) for a failed wait.
int waitReadable(int fd, steady::time_point deadline) {
    // The time left is worked out anew each round, so interrupted polls do not stretch the wait. A
    // deadline already passed is clamped to 0, which still lets poll report what is ready now.
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int64_t left = std::clamp<int64_t>(remainingMs(deadline), 0, INT32_MAX);
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n > 0 || (n < 0 && errno != EINTR)) return n;
        if (n == 0) return 0;
    }
}

std::string& replacedProgram() {
    static std::string path;
    return path;
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) closeDescriptor(fd);
    }
};

}  // namespace

void setSystemctlProgram(const std::string& path) { replacedProgram() = path; }

bool runSystemctl(const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment, SystemctlRun& run) {
    run = SystemctlRun{};
    Descriptor input;
    input.fd = openNullDevice(false);
    if (input.fd < 0) {
        run.error = errno;
        return false;
    }
    Descriptor childEnd;
    Descriptor output;
    if (int e = makeChildPipe(false, childEnd.fd, output.fd)) {
        run.error = e;
        return false;
    }
    SpawnRequest request;
    request.file = replacedProgram().empty() ? std::string(kSystemctlProgram) : replacedProgram();
    request.argv = {"systemctl"};
    request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
    request.environment = environment;
    request.stdinFd = input.fd;
    request.stdoutFd = childEnd.fd;
    request.stderrFd = childEnd.fd;
    ChildProcess child;
    run.error = spawn(request, child);
    // The parent's copy of the write end must go before the reading starts: while it is open, read
    // would never report the end of the output. The -1 keeps the destructor from closing the
    // number a second time.
    closeDescriptor(childEnd.fd);
    childEnd.fd = -1;
    if (run.error != 0) return false;
    run.started = true;
    const steady::time_point deadline =
        steady::now() + std::chrono::milliseconds(kSystemctlTimeoutMs);
    char buffer[4096];
    for (;;) {
        const int ready = waitReadable(output.fd, deadline);
        if (ready <= 0) {
            run.error = ready == 0 ? ETIMEDOUT : errno;
            child.killGroup();
            return false;
        }
        const ssize_t n = ::read(output.fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) {
            run.error = errno;
            child.killGroup();
            return false;
        }
        // The end comes only once every holder of the write end has closed it, programs started by
        // the child included.
        if (n == 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    // A program can close its output before it ends, so its exit is awaited separately, with what
    // is left of the deadline.
    const int ended = waitReadable(child.pidfd(), deadline);
    if (ended <= 0) {
        run.error = ended == 0 ? ETIMEDOUT : errno;
        child.killGroup();
        return false;
    }
    if (int e = child.exitCode(run.exitCode)) {
        run.error = e;
        return false;
    }
    return true;
}

std::optional<std::string> systemctlProperty(const std::string& output, const std::string& name) {
    const std::string prefix = name + "=";
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        // Matches at the start of a line only: for the name "A", the output "BA=1\nA=2" fails at
        // 0, matches at 5 and gives "2". An empty value gives an empty string, not nullopt.
        if (output.compare(at, prefix.size(), prefix) == 0)
            return output.substr(at + prefix.size(), end - at - prefix.size());
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace platform
