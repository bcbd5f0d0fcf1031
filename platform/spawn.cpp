#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/completions.h"

namespace platform {

namespace {

// Descriptors meant for a child are kept at or above this number, clear of
// the targets 0 to 3 of the file actions.
constexpr int kChildFdFloor = 10;

// True when the child of the pidfd has been reaped (or can no longer be
// waited for), with its status in info.
bool reapNow(int pidfd, siginfo_t& info, int& error) {
    for (;;) {
        info = {};
        if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                     WEXITED | WNOHANG) == 0) {
            error = 0;
            return info.si_pid != 0;
        }
        if (errno == EINTR) continue;
        error = errno;
        return false;
    }
}

int moveUp(int fd) {
    if (fd >= kChildFdFloor) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kChildFdFloor);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

std::vector<char*> pointers(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

class FileActions {
  public:
    FileActions() { error_ = ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() {
        if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
    }
    int error() const { return error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
    int error_;
};

class Attributes {
  public:
    Attributes() { error_ = ::posix_spawnattr_init(&attr_); }
    ~Attributes() {
        if (error_ == 0) ::posix_spawnattr_destroy(&attr_);
    }
    int error() const { return error_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
    int error_;
};

// A child whose owner let go of it while it ran. Its pidfd waits in the
// thread's completion set, so any wait of the loop reaps the child as soon as
// it ends; reapOrphans then closes the pidfd (after taking it out of the
// set, as a descriptor must never be closed while armed there).
class Orphan final : public Transfer {
  public:
    explicit Orphan(int pidfd) : pidfd_(pidfd) {
        armed_ = Completions::current().arm(pidfd_, Direction::In, this) == 0;
    }
    ~Orphan() {
        if (armed_) Completions::current().disarm(pidfd_, Direction::In);
        ::close(pidfd_);
    }
    Orphan(const Orphan&) = delete;
    Orphan& operator=(const Orphan&) = delete;

    // Reaps when the child has ended; true once it is gone.
    bool reap() {
        if (!gone_) {
            siginfo_t info;
            int error;
            gone_ = reapNow(pidfd_, info, error) || error != 0;
        }
        return gone_;
    }
    bool gone() const { return gone_; }
    bool perform() override { return reap(); }

  private:
    int pidfd_;
    bool armed_ = false;
    bool gone_ = false;
};

// Never destroyed: the thread's completion set is gone by the time static
// objects are, and the children are the system's business after our exit.
std::vector<std::unique_ptr<Orphan>>& orphans = *new std::vector<std::unique_ptr<Orphan>>;

// Called directly: the C library's declarations of these lack C linkage
// in C++ on some releases.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace

std::string executableDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    path.resize(slash + 1);
    return path;
}

int checkDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

bool entryExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

int makeChildPipe(bool childReads, int& childEnd, int& parentEnd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    int child = childReads ? fds[0] : fds[1];
    int parent = childReads ? fds[1] : fds[0];
    child = moveUp(child);
    if (child < 0) {
        int saved = errno;
        ::close(parent);
        return saved;
    }
    int flags = ::fcntl(parent, F_GETFL);
    if (flags < 0 || ::fcntl(parent, F_SETFL, flags | O_NONBLOCK) != 0) {
        int saved = errno;
        ::close(child);
        ::close(parent);
        return saved;
    }
    childEnd = child;
    parentEnd = parent;
    return 0;
}

int openNullDevice(bool forWriting) {
    int fd = ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return -1;
    return moveUp(fd);
}

int closeDescriptor(int fd) {
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd) != 0 && errno != EINTR) return errno;
    return 0;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      reaped_(other.reaped_),
      killed_(other.killed_),
      code_(other.code_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        reaped_ = other.reaped_;
        killed_ = other.killed_;
        code_ = other.code_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
    if (pidfd_ < 0) return;
    int fd = std::exchange(pidfd_, -1);
    if (!reaped_) {
        siginfo_t info;
        int error;
        if (!reapNow(fd, info, error) && error == 0) {
            orphans.push_back(std::make_unique<Orphan>(fd));
            return;
        }
    }
    ::close(fd);
}

int ChildProcess::exitCode(int& code) {
    if (!reaped_) {
        if (pidfd_ < 0) return EBADF;
        siginfo_t info;
        int error;
        if (!reapNow(pidfd_, info, error)) {
            if (error != 0) return error;
            code = kStillActive;
            return 0;
        }
        reaped_ = true;
        switch (info.si_code) {
            case CLD_EXITED:
                code_ = info.si_status;
                break;
            case CLD_KILLED:
            case CLD_DUMPED:
                code_ = (killed_ && info.si_status == SIGKILL) ? 0 : 128 + info.si_status;
                break;
            default:
                code_ = 128 + info.si_status;
                break;
        }
    }
    code = code_;
    return 0;
}

int ChildProcess::kill() {
    if (reaped_) return 0;
    if (pidfd_ < 0) return EBADF;
    killed_ = true;
    if (pidfdSendSignal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
        killed_ = false;
        return errno;
    }
    return 0;
}

int ChildProcess::killGroup() {
    if (reaped_) return 0;
    if (int e = kill()) return e;
    // Unreaped, the child keeps its pid and with it the group's number.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) return errno;
    return 0;
}

int spawn(const SpawnRequest& request, ChildProcess& child) {
    reapOrphans();
    if (request.argv.empty()) return EINVAL;

    FileActions actions;
    if (actions.error() != 0) return actions.error();
    Attributes attributes;
    if (attributes.error() != 0) return attributes.error();

    // The sources lie at 10 and above or are the parent's own standard
    // descriptors given to the same numbers, so the order of the dup2s
    // does not matter.
    const int sources[3] = {request.stdinFd, request.stdoutFd, request.stderrFd};
    for (int target = 0; target < 3; ++target) {
        if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), sources[target], target))
            return e;
    }
    if (request.descriptor3 >= 0) {
        if (int e = ::posix_spawn_file_actions_adddup2(actions.get(), request.descriptor3, 3))
            return e;
    }
    if (int e = ::posix_spawn_file_actions_addclosefrom_np(actions.get(),
                                                           request.descriptor3 >= 0 ? 4 : 3))
        return e;
    if (!request.workingDirectory.empty()) {
        if (int e = ::posix_spawn_file_actions_addchdir_np(actions.get(),
                                                           request.workingDirectory.c_str()))
            return e;
    }

    // Default dispositions for every signal (SIGPIPE and whatever the parent
    // ignores), an empty mask, and a process group of its own so that a
    // terminal's Ctrl-C reaches only the parent. A new session makes the
    // group as well; asking for both would fail, since a session leader
    // cannot change its group.
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (request.holdStopSignals) {
        sigaddset(&none, SIGTERM);
        sigaddset(&none, SIGINT);
    }
    if (int e = ::posix_spawnattr_setsigdefault(attributes.get(), &all)) return e;
    if (int e = ::posix_spawnattr_setsigmask(attributes.get(), &none)) return e;
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (request.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else {
        if (int e = ::posix_spawnattr_setpgroup(attributes.get(), 0)) return e;
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (int e = ::posix_spawnattr_setflags(attributes.get(), flags)) return e;

    std::vector<char*> argv = pointers(request.argv);
    std::vector<char*> envp = pointers(request.environment);
    pid_t pid = -1;
    int e = request.file.empty() ? ::posix_spawnp(&pid, argv[0], actions.get(), attributes.get(),
                                                  argv.data(), envp.data())
                                 : ::posix_spawn(&pid, request.file.c_str(), actions.get(),
                                                 attributes.get(), argv.data(), envp.data());
    if (e != 0) return e;

    // The child cannot be reaped by anyone else, so its pid stays valid
    // (as a zombie at worst) until we open the pidfd.
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) {
        int saved = errno;
        ::kill(pid, SIGKILL);
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return saved;
    }
    ChildProcess started;
    started.pid_ = pid;
    started.pidfd_ = pidfd;
    child = std::move(started);
    return 0;
}

void reapOrphans() {
    if (orphans.empty()) return;
    std::erase_if(orphans, [](const std::unique_ptr<Orphan>& o) { return o->reap(); });
}

std::size_t orphanCount() {
    return static_cast<std::size_t>(
        std::count_if(orphans.begin(), orphans.end(),
                      [](const std::unique_ptr<Orphan>& o) { return !o->gone(); }));
}

namespace {

std::atomic<pid_t> stopSender{0};
std::atomic<void (*)(int)> parentStopHandler{nullptr};

void onStopSignal(int signal, siginfo_t* info, void*) {
    // Only a process's own kill, tgkill or sigqueue names its sender; a
    // signal of the kernel's (a terminal's Ctrl-C) has no sender to trust.
    if (info == nullptr || info->si_code > 0 || info->si_pid != stopSender.load()) return;
    if (void (*handler)(int) = parentStopHandler.load()) {
        handler(signal);
        return;
    }
    // The default end: the signal stays blocked while this runs, so it is
    // delivered again, to the default disposition, once this returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

}  // namespace

void passOverStopSignals(pid_t parent) {
    stopSender.store(parent);
    struct sigaction sa {};
    sa.sa_sigaction = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    for (int s : {SIGTERM, SIGINT}) ::sigaction(s, &sa, nullptr);
    // Held since the spawn (SpawnRequest::holdStopSignals): one that came
    // meanwhile is taken now.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

void setParentStopHandler(void (*handler)(int)) { parentStopHandler.store(handler); }

bool endWithParent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
    return ::getppid() == parent;
}

int setNice(pid_t pid, int value) {
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), value) != 0) return errno;
    return 0;
}

std::vector<std::string> commandEnvironment() {
    std::vector<std::string> environment;
    for (const char* name : {"PATH", "HOME"}) {
        if (const char* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    environment.push_back("LANG=C");
    if (const char* tz = std::getenv("TZ")) environment.push_back(std::string("TZ=") + tz);
    return environment;
}

}  // namespace platform
