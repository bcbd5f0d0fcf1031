/*
 * Starts a second copy of the running program in the background, learns whether it came up, and
 * keeps a pid file whose lock shows that its holder lives. The starter calls start, which spawns
 * the copy with two pipe ends at fixed descriptors, then wait, which blocks until the copy reports
 * or ends. The copy's side is takeHandOver, which checks the descriptor pair named in a text made
 * by handOverValue, and reportStarted, which writes the one byte wait looks for. Failures come
 * back as errno values or -1, not as exceptions.
 */
#include "platform/background.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "common/errors.h"

extern char** environ;

namespace platform {

namespace {

// A descriptor at 10 or above, close-on-exec, so that it is never also the
// target of a spawn's dup2; -1 with errno set.
int highCopy(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The directory that holds the entry path names.
std::string directoryOf(const std::string& path) {
    // Trailing slashes belong to the entry, and repeated ones before it are dropped: "a//b/" gives
    // "a", "/b" gives "/", and a bare "b" gives ".".
    std::string::size_type slash = path.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
    if (slash == std::string::npos) return ".";
    const std::string::size_type end = path.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

bool isFifo(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Returns 0 or the errno value, so a caller can close descriptors before it looks at the code.
// With LOCK_NB a held lock comes back as EWOULDBLOCK.
int lockFile(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

// O_EXCL makes an existing entry, even a dangling link, fail with EEXIST. The returned descriptor
// carries the exclusive lock, which lasts until it and every duplicate are closed, so the owner
// must keep it open for as long as it wants to count as alive.
int createPidFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (int e = lockFile(fd, LOCK_EX)) {
        ::close(fd);
        ::unlink(path.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

// Succeeds only when no one holds the exclusive lock that createPidFile takes; while the holder
// lives, the result is -1 with errno EWOULDBLOCK. On success the caller owns the descriptor and a
// shared lock with it.
int openPidFile(const std::string& path, std::string& why) {
    auto refuse = [&](int fd, int code, const char* reason) {
        if (fd >= 0) ::close(fd);
        // The text and errno are set after the close, which may itself change errno.
        why = reason != nullptr ? reason : error::systemErrorText(code);
        errno = code;
        return -1;
    };
    // Without O_NONBLOCK, opening a FIFO put under this name would hang until a writer came; the
    // regular file check below then refuses it.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), kFlags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
        // Someone else's link in a shared directory could point anywhere.
        struct stat link, dir;
        // ELOOP also arises from a loop among the parent directories, so the entry itself must
        // prove to be a link before it is followed.
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode))
            return refuse(-1, ELOOP, nullptr);
        if (::stat(directoryOf(path).c_str(), &dir) != 0) return refuse(-1, errno, nullptr);
        // The link is followed only if its directory belongs to root or this user and neither
        // group nor others may write there: mode 0755 & 022 is 0 and passes, 01777 & 022 is 022
        // and is refused.
        if ((dir.st_uid != 0 && dir.st_uid != ::geteuid()) || (dir.st_mode & 022) != 0)
            return refuse(-1, EPERM, "a symbolic link in a directory others can write");
        fd = ::open(path.c_str(), kFlags);
    }
    if (fd < 0) return refuse(-1, errno, nullptr);
    struct stat st;
    if (::fstat(fd, &st) != 0) return refuse(fd, errno, nullptr);
    if (!S_ISREG(st.st_mode)) return refuse(fd, EINVAL, "not a regular file");
    if (int e = lockFile(fd, LOCK_SH | LOCK_NB)) return refuse(fd, e, nullptr);
    return fd;
}

// A write may take only part of the bytes, so the view shrinks by what was taken until it is
// empty. Returns 0 or the errno value.
int writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A count below size means end of file, not a short read. On an error the bytes already read go
// unreported and the result is -1.
ssize_t readUpTo(int fd, char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

BackgroundCopy::~BackgroundCopy() {
    closeIfOpen(reportEnd_);
    closeIfOpen(pidfd_);
    // A copy that ended is reaped; a running one is left alone: it outlives
    // its starter by design and is reaped by whoever inherits it.
    if (pid_ > 0) ::waitpid(pid_, nullptr, WNOHANG);
}

// Returns 0 or an errno value, and the members are set only on success. The caller's shutdownEvent
// stays open here, as only a copy of it is closed.
int BackgroundCopy::start(char** argv, int shutdownEvent) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return errno;
    int readEnd = highCopy(pipeEnds[0]);
    int writeEnd = highCopy(pipeEnds[1]);
    int event = highCopy(shutdownEvent);
    int saved = errno;
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    auto closeAll = [&] {
        closeIfOpen(readEnd);
        closeIfOpen(writeEnd);
        closeIfOpen(event);
    };
    if (readEnd < 0 || writeEnd < 0 || event < 0) {
        closeAll();
        return saved;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int e = ::posix_spawn_file_actions_init(&actions)) {
        closeAll();
        return e;
    }
    if (int e = ::posix_spawnattr_init(&attributes)) {
        ::posix_spawn_file_actions_destroy(&actions);
        closeAll();
        return e;
    }
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    int e = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, writeEnd, kStartedDescriptor);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, event, kShutdownDescriptor);
    // Must follow both dup2 actions, since it closes the high copies they read from. It also
    // relies on kShutdownDescriptor being the higher of the two targets.
    if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, kShutdownDescriptor + 1);
    // Ignored signals and the signal mask survive an exec, so both are reset or the copy would
    // inherit the starter's.
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attributes, &all);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attributes, &none);
    // A session of its own: the copy outlives its starter and no terminal's
    // signals reach it. (A process group as well cannot be asked for.)
    if (e == 0)
        e = ::posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    if (e == 0) e = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    // The starter has to drop its own write end, or the pipe would never reach end of file when
    // the copy dies and wait could block forever.
    closeIfOpen(writeEnd);
    closeIfOpen(event);
    if (e != 0) {
        closeIfOpen(readEnd);
        return e;
    }
    pid_ = pid;
    reportEnd_ = readEnd;
    // Without a pidfd the pipe alone tells the end: the copy's end closes
    // the only write end.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return 0;
}

BackgroundCopy::Outcome BackgroundCopy::wait() {
    for (;;) {
        struct pollfd fds[2] = {{reportEnd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
        int n = ::poll(fds, pidfd_ >= 0 ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Outcome::WaitFailed;
        }
        // A hang-up also sets revents, so read tells the cases apart: one byte means started, zero
        // bytes that the write end closed without a report.
        if (fds[0].revents != 0) {
            char byte;
            ssize_t got = ::read(reportEnd_, &byte, 1);
            if (got == 1) return Outcome::Started;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Outcome::WaitFailed;
            return Outcome::Ended;
        }
        if (fds[1].revents != 0) {
            // The report, if any, was written before the end: look once more.
            char byte;
            ssize_t got;
            do {
                got = ::read(reportEnd_, &byte, 1);
            } while (got < 0 && errno == EINTR);
            return got == 1 ? Outcome::Started : Outcome::Ended;
        }
    }
}

bool takeHandOver(const char* value, int& started, int& shutdown) {
    void* first = nullptr;
    void* second = nullptr;
    char rest = 0;
    // The trailing %c catches leftover text: "0x3:0x4" converts two items and passes, "0x3:0x4;"
    // converts three and is refused.
    if (value == nullptr || std::sscanf(value, "%p:%p%c", &first, &second, &rest) != 2)
        return false;
    auto asDescriptor = [](void* p, int& fd) {
        auto v = reinterpret_cast<std::uintptr_t>(p);
        if (v > 0x7fffffff) return false;
        fd = static_cast<int>(v);
        return true;
    };
    int s = -1;
    int d = -1;
    if (!asDescriptor(first, s) || !asDescriptor(second, d) || s == d) return false;
    // Both numbers must name open pipes, so a stale or made-up value is refused before any
    // descriptor flag or output argument changes.
    if (!isFifo(s) || !isFifo(d)) return false;
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    ::fcntl(d, F_SETFD, FD_CLOEXEC);
    started = s;
    shutdown = d;
    return true;
}

std::string handOverValue() {
    char text[64];
    std::snprintf(text, sizeof text, "%p:%p",
                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(kStartedDescriptor)),
                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(kShutdownDescriptor)));
    return text;
}

// Setting the descriptor to -1 makes a second call do nothing.
void reportStarted(int& started) {
    if (started < 0) return;
    const char byte = 1;
    while (::write(started, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(started);
    started = -1;
}

}  // namespace platform
