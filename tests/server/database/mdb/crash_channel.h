// The report channel between a crash-test workload child and its test: the
// child writes every commit that returned as 8 big-endian bytes on its
// standard output; the test spawns it with that output on a pipe and reads
// the reports back until it kills the child.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace mdbtest {

// Child side: one report; a failed write ends the child.
inline void report(uint64_t value) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(value >> (56 - 8 * i));
    if (::write(STDOUT_FILENO, b, 8) != 8) std::_Exit(5);
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

// Test side: starts the child with its standard output on a pipe.
inline Child spawnChild(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Child c;
    int rc = posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) throw std::runtime_error("posix_spawn: " + std::to_string(rc));
    c.out = fds[0];
    return c;
}

// Reads one report; false at the end of the stream. Fails after a deadline.
inline bool readReport(int fd, uint64_t& value) {
    uint8_t b[8];
    size_t got = 0;
    while (got < 8) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) != 1) throw std::runtime_error("child silent for 20 s");
        ssize_t n = ::read(fd, b + got, 8 - got);
        if (n <= 0) return false;
        got += size_t(n);
    }
    value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | b[i];
    return true;
}

// The last commit the child reported as returned (the low 63 bits of a
// report; 0 means none) after it was killed: with target 0 at once, else
// after that many reports; what it wrote before it died counts too. The
// child is reaped; the result is its wait status.
struct KillResult {
    uint64_t lastReturned;
    int status;
};
inline KillResult killAfter(Child& child, uint64_t target, uint64_t lastReturned) {
    constexpr uint64_t kValue = ~(1ull << 63);
    uint64_t reports = 0;
    uint64_t value;
    bool ended = false;
    while (target != 0 && reports <= target) {
        if (!readReport(child.out, value)) {
            ended = true;
            break;
        }
        ++reports;
        if ((value & kValue) != 0) lastReturned = value & kValue;
    }
    ::kill(child.pid, SIGKILL);
    while (!ended && readReport(child.out, value))
        if ((value & kValue) != 0) lastReturned = value & kValue;
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return {lastReturned, status};
}

}  // namespace mdbtest
