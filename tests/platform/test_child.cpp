// A small program that the process tests start as a child. The first
// argument names what it does; it reports on its standard output.
#include <dirent.h>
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
        if (sigismember(&mask, s) == 1) empty = false;
    }
    out(std::string("mask ") + (empty ? "empty" : "not empty") + "\n");
    out(std::string("group ") + (::getpgrp() == ::getpid() ? "own" : "shared") + "\n");
    return 0;
}

// count bytes on standard output and as many on standard error, in chunks.
int spew(long count) {
    std::string chunk(1000, 'x');
    long left = count;
    while (left > 0) {
        std::size_t n = static_cast<std::size_t>(left < 1000 ? left : 1000);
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

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const std::string what = argv[1];
    if (what == "args") {
        for (int i = 0; i < argc; ++i) out(std::string("[") + argv[i] + "]\n");
        return 0;
    }
    if (what == "fds") return listDescriptors();
    if (what == "signals") return signalState();
    if (what == "session") {
        out(std::string("session ") + (::getsid(0) == ::getpid() ? "own" : "shared") + "\n");
        out(std::string("group ") + (::getpgrp() == ::getpid() ? "own" : "shared") + "\n");
        return 0;
    }
    if (what == "env" && argc > 2) {
        const char* v = std::getenv(argv[2]);
        out(v == nullptr ? std::string("(unset)\n") : std::string(v) + "\n");
        return 0;
    }
    if (what == "cwd") {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) == nullptr) return 2;
        out(std::string(buffer) + "\n");
        return 0;
    }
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
        for (;;) ::pause();
    }
    if (what == "setevent" && argc > 2)
        return platform::NamedEvent::setByName(argv[2]) == 0 ? 0 : 1;
    return 100;
}
