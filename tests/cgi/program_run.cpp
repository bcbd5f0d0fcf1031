/*
 * Runs a program with a given argument list, environment and standard input, and collects its
 * output, error text and exit status under a time limit. Three pipes join parent and child, and
 * one poll loop feeds input while draining both outputs, so neither side can stall on a full pipe.
 * The loop ends when both outputs are closed, the deadline passes or poll fails; only then is the
 * child reaped and its leftover input counted.
 */
#include "tests/cgi/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace cgitest {

namespace {

// The result borrows the strings' storage, so texts must outlive it unchanged. The closing null is
// the terminator execve expects.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
}

// Does one read per call, so poll decides when to come back. End of file or a real error closes fd
// and sets the caller's variable to -1, which is what ends the loop in runProgram; EINTR leaves it
// open for another try.
void drain(int& fd, std::string& to) {
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        to.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, int timeoutSeconds) {
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the pipe ends out of the new program, while the dup2 copies on 0, 1 and
    // 2 lack the flag and survive. Otherwise the child would hold its own input's write end and
    // never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return {};
    }
    const auto args = pointers(argv);
    const auto envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A group of its own, so that a time-out ends its children too.
        ::setpgid(0, 0);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The read end stays open here too, so that what the child leaves in the
    // pipe can be counted after it ended.
    int inRead = in[0];
    int inWrite = in[1];
    ::fcntl(inWrite, F_SETFL, O_NONBLOCK);
    int outFd = out[0];
    int errFd = err[0];

    RunResult result;
    size_t written = 0;
    if (input.empty()) {
        ::close(inWrite);
        inWrite = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (outFd >= 0 || errFd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        // poll skips negative descriptors and reports zero revents for them, so closed streams can
        // stay in the array.
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inWrite, POLLOUT, 0}};
        if (::poll(fds, 3, static_cast<int>(left)) < 0 && errno != EINTR) break;
        // Any event counts, not just POLLIN, since a hang-up must also reach read to be seen as
        // end of file.
        if (fds[0].revents != 0) drain(outFd, result.out);
        if (fds[1].revents != 0) drain(errFd, result.err);
        if (inWrite >= 0 && fds[2].revents != 0) {
            const ssize_t put = ::write(inWrite, input.data() + written, input.size() - written);
            if (put > 0) written += static_cast<size_t>(put);
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                ::close(inWrite);
                inWrite = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (result.timedOut) {
        result.status = -1;
    } else if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // Follows the shell convention: death by signal 11 gives 139.
        result.status = 128 + WTERMSIG(status);
    }
    int pending = 0;
    // Counts bytes written to the pipe but not read by the child, not input that never got
    // written.
    if (::ioctl(inRead, FIONREAD, &pending) == 0) result.unread = static_cast<size_t>(pending);
    if (inWrite >= 0) ::close(inWrite);
    ::close(inRead);
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
    return result;
}

}  // namespace cgitest
