// kvagent-launcher: starts the agent beside it with its parent pipes and
// puts a downloaded upgrade in place.
//
//   kvagent-launcher [agent options ...]
//
// The agent gets one socket pair end as descriptor 3, named as both of its
// parent pipes ("--parent-pipes 3 3"). When the agent reports octet 1 (the
// file "upgrade" lies beside it), the launcher answers octet 0, waits for the
// agent's end and installs "upgrade" as the agent, but only a regular file
// owned by the launcher's user that nobody else may write; the program it
// replaces is kept as "kvagent.previous". When the new agent ends before it
// reports octet 2 (its first acknowledged check-in), the previous program is
// put back and started with "--upgrade-failed". SIGTERM or SIGINT sends the
// agent octet 0 and ends the launcher once the agent has ended. Otherwise the
// launcher ends with the agent's exit code.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/spawn.h"

extern char** environ;

namespace {

struct agent_run_result {
    int code = 1;
    bool upgrade = false;  // octet 1 came
    bool started = false;  // octet 2 came
    bool stopped = false;  // the launcher was asked to stop
    bool spawned = false;
};

void say(const std::string& text) { std::fprintf(stderr, "kvagent-launcher: %s\n", text.c_str()); }

void send_octet(int fd, uint8_t octet) {
    while (::send(fd, &octet, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

agent_run_result run_agent(const std::string& program, const std::vector<std::string>& args,
                           bool upgrade_failed, int signals) {
    agent_run_result result;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        say(std::string("socketpair: ") + std::strerror(errno));
        return result;
    }
    platform::SpawnRequest request;
    request.file = program;
    request.argv = {program};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.argv.insert(request.argv.end(), {"--parent-pipes", "3", "3"});
    if (upgrade_failed) request.argv.push_back("--upgrade-failed");
    for (char** e = environ; *e != nullptr; ++e) request.environment.push_back(*e);
    request.descriptor3 = pair[1];
    platform::ChildProcess child;
    const int error = platform::spawn(request, child);
    ::close(pair[1]);
    if (error != 0) {
        say("cannot start " + program + ": " + std::strerror(error));
        ::close(pair[0]);
        return result;
    }
    result.spawned = true;
    bool reading = true;
    for (;;) {
        pollfd fds[3] = {{child.pidfd(), POLLIN, 0}, {pair[0], POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, reading ? 3 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) break;
        if (reading && fds[2].revents != 0) {
            signalfd_siginfo info;
            [[maybe_unused]] const ssize_t n = ::read(signals, &info, sizeof info);
            result.stopped = true;
            send_octet(pair[0], 0);
        }
        if (reading && fds[1].revents != 0) {
            uint8_t octet = 0;
            const ssize_t n = ::recv(pair[0], &octet, 1, 0);
            if (n <= 0) {
                reading = false;
                continue;
            }
            if (octet == 2) result.started = true;
            if (octet == 1) {
                result.upgrade = true;
                send_octet(pair[0], 0);
            }
        }
    }
    ::close(pair[0]);
    child.exitCode(result.code);
    return result;
}

// Whether the file may be installed as the agent.
bool installable(const std::string& path, std::string& why) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_uid != ::geteuid())
        why = "not owned by the agent's user";
    else if ((st.st_mode & 022) != 0)
        why = "writable by others";
    return why.empty();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string directory = platform::executableDirectory();
    const std::string agent = directory + "kvagent";
    const std::string upgrade = directory + "upgrade";
    const std::string previous = directory + "kvagent.previous";
    const std::vector<std::string> args(argv + 1, argv + argc);

    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    ::sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int signals = ::signalfd(-1, &mask, SFD_CLOEXEC);

    bool upgrade_failed = false;
    bool trial = false;  // the agent runs a new program that has not checked in yet
    for (;;) {
        const agent_run_result r = run_agent(agent, args, upgrade_failed, signals);
        upgrade_failed = false;
        if (!r.spawned) return 1;
        if (r.stopped) return r.code;
        if (trial && !r.started) {
            say("the new agent ended before its first check-in; keeping the previous one");
            if (::rename(previous.c_str(), agent.c_str()) != 0) {
                say(std::string("cannot restore ") + previous + ": " + std::strerror(errno));
                return 1;
            }
            trial = false;
            upgrade_failed = true;
            continue;
        }
        trial = false;
        if (!r.upgrade) return r.code;
        std::string why;
        if (!installable(upgrade, why)) {
            say("refusing " + upgrade + ": " + why);
            ::unlink(upgrade.c_str());
            continue;
        }
        ::unlink(previous.c_str());
        if (::link(agent.c_str(), previous.c_str()) != 0) {
            say(std::string("cannot keep ") + agent + ": " + std::strerror(errno));
            continue;
        }
        if (::rename(upgrade.c_str(), agent.c_str()) != 0) {
            say(std::string("cannot install ") + upgrade + ": " + std::strerror(errno));
            continue;
        }
        trial = true;
    }
}
