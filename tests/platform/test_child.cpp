// A small program that the process tests start as a child. The first
// argument names what it does; it reports on its standard output.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/named_event.h"
#include "platform/spawn.h"

namespace {

// A single write may take fewer bytes than asked, so the loop moves on by what was taken until
// nothing is left. A signal that interrupts the call only repeats it; on any other error the
// result is false, and part of the text may already be out.
bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void out(const std::string& s) { writeAll(1, s.data(), s.size()); }

int listDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 2;
    // Reading the directory needs a descriptor of its own, which /proc/self/fd lists too. It is
    // left out so that the list holds what the process had before the call.
    const int own = ::dirfd(dir);
    std::string list;
    while (struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        if (std::atoi(e->d_name) == own) continue;
        list += e->d_name;
        list += '\n';
    }
    ::closedir(dir);
    out(list);
    return 0;
}

int signalState() {
    struct sigaction sa;
    ::sigaction(SIGPIPE, nullptr, &sa);
    out(std::string("SIGPIPE ") + (sa.sa_handler == SIG_DFL ? "default" : "changed") + "\n");
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    bool empty = true;
    for (int s = 1; s < NSIG; ++s) {
        // sigismember gives -1 for a number it does not accept, so only an exact 1 counts as
        // blocked.
        if (sigismember(&mask, s) == 1) empty = false;
    }
    out(std::string("mask ") + (empty ? "empty" : "not empty") + "\n");
    // The group id equals the process id only in the leader of a process group.
    out(std::string("group ") + (::getpgrp() == ::getpid() ? "own" : "shared") + "\n");
    return 0;
}

// How SIGTERM and SIGINT are taken: "default", "ignored" or "caught",
// followed by " blocked" while the mask holds them.
int stopDispositions() {
    sigset_t mask;
    ::sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int s : {SIGTERM, SIGINT}) {
        struct sigaction sa;
        ::sigaction(s, nullptr, &sa);
        // With SA_SIGINFO the handler is held in sa_sigaction, which may share storage with
        // sa_handler, so the comparisons with SIG_DFL and SIG_IGN are made only without that flag.
        const bool info = (sa.sa_flags & SA_SIGINFO) != 0;
        const char* how = !info && sa.sa_handler == SIG_DFL   ? "default"
                          : !info && sa.sa_handler == SIG_IGN ? "ignored"
                                                              : "caught";
        out(std::string(s == SIGTERM ? "SIGTERM " : "SIGINT ") + how +
            (sigismember(&mask, s) == 1 ? " blocked" : "") + "\n");
    }
    return 0;
}

// Passes over the stop signals of everyone but the process sender, then
// says "alive" for every byte read on standard input until its end.
int passOver(pid_t sender) {
    platform::passOverStopSignals(sender);
    // Written only after passOverStopSignals has returned, so whoever reads this line knows that
    // the call is over.
    out("armed\n");
    char c;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        out("alive\n");
    }
}

// Passes over the stop signals of everyone but the process sender, says
// how it takes them, and starts this program again to say how its child
// takes them.
int passOverAndSpawn(pid_t sender) {
    platform::passOverStopSignals(sender);
    // These lines go out through write, with no buffer in between, so they are complete before the
    // child starts.
    stopDispositions();
    platform::SpawnRequest r;
    r.file = "/proc/self/exe";
    r.argv = {"kelvun-test-child", "stopdispositions"};
    platform::ChildProcess child;
    if (platform::spawn(r, child) != 0) return 2;
    struct pollfd p = {child.pidfd(), POLLIN, 0};
    // A pidfd turns readable when its process ends. The wait is at most 20 seconds; a timeout
    // gives 0 and an error -1, and both end in 3.
    if (::poll(&p, 1, 20000) != 1) return 3;
    int code = -1;
    if (child.exitCode(code) != 0) return 4;
    return code;
}

// count bytes on standard output and as many on standard error, in chunks.
int spew(long count) {
    std::string chunk(1000, 'x');
    long left = count;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(left < 1000 ? left : 1000);
        // Each chunk goes to both streams in turn: a count of 2500 gives 1000, 1000 and 500 bytes
        // on each. With pipes, a reader that drains only one stream stalls this loop once the
        // other pipe is full.
        if (!writeAll(1, chunk.data(), n) || !writeAll(2, chunk.data(), n)) return 3;
        left -= static_cast<long>(n);
    }
    return 0;
}

int echo() {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        if (!writeAll(1, buffer, static_cast<std::size_t>(n))) return 3;
    }
}

}  // namespace

// A mode that lacks its argument matches no branch and ends in 100, just as an unknown mode does.
int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string what = argv[1];
    if (what == "args") {
        for (int i = 0; i < argc; ++i) out(std::string("[") + argv[i] + "]\n");
        return 0;
    }
    if (what == "fds") return listDescriptors();
    if (what == "signals") return signalState();
    if (what == "stopdispositions") return stopDispositions();
    if (what == "passover" && argc > 2) return passOver(static_cast<pid_t>(std::atol(argv[2])));
    if (what == "passoverandspawn" && argc > 2)
        return passOverAndSpawn(static_cast<pid_t>(std::atol(argv[2])));
    if (what == "session") {
        // A session leader also leads its process group, so "session own" comes with "group own".
        out(std::string("session ") + (::getsid(0) == ::getpid() ? "own" : "shared") + "\n");
        out(std::string("group ") + (::getpgrp() == ::getpid() ? "own" : "shared") + "\n");
        return 0;
    }
    if (what == "env" && argc > 2) {
        const char* v = std::getenv(argv[2]);
        // A variable set to nothing prints a blank line, which keeps it apart from one that is not
        // set.
        out(v == nullptr ? std::string("(unset)\n") : std::string(v) + "\n");
        return 0;
    }
    if (what == "cwd") {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) == nullptr) return 2;
        out(std::string(buffer) + "\n");
        return 0;
    }
    // The parent sees only the low eight bits of the status: 300 arrives as 44.
    if (what == "exit" && argc > 2) return std::atoi(argv[2]);
    if (what == "stderr" && argc > 2) {
        std::string text = std::string(argv[2]) + "\n";
        writeAll(2, text.data(), text.size());
        return 0;
    }
    if (what == "spew" && argc > 2) return spew(std::atol(argv[2]));
    if (what == "echo") return echo();
    if (what == "pause") {
        for (;;) ::pause();
    }
    if (what == "withparent" && argc > 2) {
        if (!platform::endWithParent(static_cast<pid_t>(std::atol(argv[2])))) {
            out("gone\n");
            return 3;
        }
        out("armed\n");
        // pause returns once a signal handler has run, so it is called again.
        for (;;) ::pause();
    }
    if (what == "setevent" && argc > 2)
        return platform::NamedEvent::setByName(argv[2]) == 0 ? 0 : 1;
    return 100;
}
