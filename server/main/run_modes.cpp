#include "server/main/run_modes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "common/errors.h"
#include "common/utime.h"
#include "io/timer.h"
#include "platform/background.h"
#include "platform/named_event.h"
#include "platform/service.h"

namespace kelvund {

namespace {

constexpr const char* kHandOverVariable = "KV_RUN_IN_BACKGROUND";

// Ctrl-C (SIGINT) and the stop of a service manager or an administrator
// (SIGTERM) set the shutdown signal; the daemon then stops in order on its
// own thread.
io::Signal* shutdownSignal = nullptr;

void onTerminationSignal(int) {
    if (shutdownSignal != nullptr) shutdownSignal->set();
}

class ShutdownOnSignals {
  public:
    explicit ShutdownOnSignals(io::Signal& shutdown) {
        shutdownSignal = &shutdown;
        install(onTerminationSignal);
    }
    ~ShutdownOnSignals() {
        install(SIG_DFL);
        shutdownSignal = nullptr;
    }
    ShutdownOnSignals(const ShutdownOnSignals&) = delete;
    ShutdownOnSignals& operator=(const ShutdownOnSignals&) = delete;

  private:
    static void install(void (*handler)(int)) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = handler;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    }
};

// The background copy tells its starter once the start is complete; a
// failed start it tells by ending.
class BackgroundReports : public RunReports {
  public:
    explicit BackgroundReports(int started) : started_(started) {}
    ~BackgroundReports() override {
        if (started_ >= 0) ::close(started_);
    }
    void started() override { platform::reportStarted(started_); }

  private:
    int started_;
};

// The service tells the manager how far it is. While starting or stopping
// it asks again for more time at half the wait hint, from a timer of the
// daemon's loop.
class ServiceReports : public RunReports {
  public:
    explicit ServiceReports(const platform::Service& service) : service_(service) {
        pending(kStartWaitHintMs);
    }
    void attach(HandlerSelector& loop) override {
        loop.add(&timer_, [this] { onTimer(); });
    }
    void detach(HandlerSelector& loop) override { loop.remove(&timer_); }
    void started() override {
        service_.notify("READY=1");
        hintMs_ = 0;
        timer_.deadline = utime_never;
    }
    void startFailed() override {
        service_.notify("STOPPING=1");
        pending(kStartFailedWaitHintMs);
    }
    void stopping() override {
        service_.notify("STOPPING=1");
        pending(kStopWaitHintMs);
    }

  private:
    void pending(int hintMs) {
        hintMs_ = hintMs;
        extend();
    }
    void extend() {
        service_.notify("EXTEND_TIMEOUT_USEC=" + std::to_string(int64_t{hintMs_} * 1000));
        timer_.deadline = utime_add(utime_now(), utime(0, hintMs_ / 2 * 1000));
    }
    void onTimer() {
        if (hintMs_ > 0) {
            extend();
        } else {
            timer_.deadline = utime_never;
        }
    }

    const platform::Service& service_;
    io::Timer timer_;
    int hintMs_ = 0;
};

// The pid file that the starter wrote for this background copy: a regular
// file of ours at the path, holding the copy's event name and nothing else,
// as it was when the copy began. remove() takes away that file and no
// other: not one that was removed and made anew since.
class OwnPidFile {
  public:
    OwnPidFile(const std::string& path, const std::string& eventName) {
        if (path.empty() || eventName.empty()) return;
        const std::size_t slash = path.rfind('/');
        const std::string directory = slash == std::string::npos ? "."
                                      : slash == 0               ? "/"
                                                                 : path.substr(0, slash);
        base_ = slash == std::string::npos ? path : path.substr(slash + 1);
        // The directory by descriptor: the daemon may change its own later.
        dir_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_ < 0) return;
        const int fd =
            ::openat(dir_, base_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        char buffer[64] = {};
        const bool ours = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == ::geteuid() &&
                          platform::readUpTo(fd, buffer, sizeof buffer) ==
                              static_cast<ssize_t>(eventName.size()) &&
                          eventName.compare(0, eventName.size(), buffer, eventName.size()) == 0;
        if (fd >= 0) ::close(fd);
        if (ours) {
            device_ = st.st_dev;
            inode_ = st.st_ino;
        } else {
            ::close(dir_);
            dir_ = -1;
        }
    }
    ~OwnPidFile() {
        if (dir_ >= 0) ::close(dir_);
    }
    OwnPidFile(const OwnPidFile&) = delete;
    OwnPidFile& operator=(const OwnPidFile&) = delete;

    void remove() {
        if (dir_ < 0) return;
        struct stat st;
        if (::fstatat(dir_, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device_ &&
            st.st_ino == inode_)
            ::unlinkat(dir_, base_.c_str(), 0);
    }

  private:
    int dir_ = -1;
    std::string base_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

std::string shutdownEventName(unsigned n) { return "Kelvun.sht." + std::to_string(n); }

// The starter's shutdown event: the first free name from "Kelvun.sht.0" up.
void createShutdownEvent(platform::NamedEvent& event) {
    for (unsigned n = 0;; ++n) {
        const std::string name = shutdownEventName(n);
        int e = event.open(name, platform::NamedEvent::Mode::CreateNew);
        if (e == 0) return;
        if (e != EEXIST || n == UINT_MAX) {
            const std::string context = "Unable to create event '" + name + "'";
            // The event directory's lock or node that was refused, by name.
            if (!event.refusal().empty())
                throw error::ESystemError(context + ": " + event.refusal());
            error::throwWindowsError(e, context);
        }
    }
}

}  // namespace

ServiceRunner::ServiceRunner(MainFunction main, std::string pidFile)
    : main_(std::move(main)), pidFile_(std::move(pidFile)) {}

int ServiceRunner::run(char** argv, bool daemonMode) {
    // A copy started by a starter is the copy, whatever its options say.
    if (const char* handOver = std::getenv(kHandOverVariable)) return runBackgroundCopy(handOver);
    if (daemonMode && !pidFile_.empty()) return runStarter(argv);
    if (daemonMode) return runService();
    return runForeground();
}

int ServiceRunner::runBackgroundCopy(const char* handOver) {
    int started = -1;
    int shutdownFd = -1;
    if (!platform::takeHandOver(handOver, started, shutdownFd))
        throw error::EFatal(std::string("No started report and shutdown event in ") +
                            kHandOverVariable + ": " + handOver);
    // No program the daemon starts may take itself for a background copy.
    ::unsetenv(kHandOverVariable);

    // A second descriptor of the event, to remove its node at the end.
    platform::NamedEvent node;
    int own = ::fcntl(shutdownFd, F_DUPFD_CLOEXEC, 10);
    if (own >= 0) node.adopt(own, platform::NamedEvent::nameOf(shutdownFd));

    OwnPidFile pidFile(pidFile_, node.name());

    BackgroundReports reports(started);
    io::Signal shutdown(shutdownFd);
    int status;
    {
        ShutdownOnSignals signals(shutdown);
        status = main_(shutdown, &reports);
    }
    // After an orderly stop the pid file would only name an event that
    // another server may take next. It goes first: a shutdown request that
    // has seen the server gone finds no pid file left.
    if (status == 0) pidFile.remove();
    // Once the node is gone, a shutdown request sees the server gone.
    if (node.isOpen()) node.removeNode();
    // A failed start or an emergency stop ends with a non-zero status here
    // too.
    return status;
}

int ServiceRunner::runStarter(char** argv) {
    int pidFile = platform::createPidFile(pidFile_);
    if (pidFile < 0) {
        std::cerr << "Could not create pid file '" << pidFile_
                  << "': " << error::systemErrorText(errno) << std::endl;
        return 1;
    }
    // The pid file stays open and locked until the starter ends.
    struct Holder {
        int fd;
        ~Holder() { ::close(fd); }
    } holder{pidFile};

    platform::NamedEvent event;
    createShutdownEvent(event);
    if (int e = platform::writeAll(pidFile, event.name())) {
        event.removeNode();
        error::throwWindowsError(e, "Could not write pid file '" + pidFile_ + "'");
    }

    ::setenv(kHandOverVariable, platform::handOverValue().c_str(), 1);
    platform::BackgroundCopy copy;
    if (int e = copy.start(argv, event.fd())) {
        std::cerr << "Could not start child kelvund: " << error::systemErrorText(e) << std::endl;
        event.removeNode();
        return 1;
    }
    switch (copy.wait()) {
        case platform::BackgroundCopy::Outcome::Started:
            return 0;
        case platform::BackgroundCopy::Outcome::Ended:
            event.removeNode();
            return 1;
        case platform::BackgroundCopy::Outcome::WaitFailed:
            break;
    }
    event.removeNode();
    return 2;
}

int ServiceRunner::runService() {
    platform::Service service;
    if (int e = service.open()) {
        std::string text = "Unable to start service: " + error::systemErrorText(e);
        // No service manager to report to: most often the unit's command
        // typed by hand.
        if (e == ENOTCONN)
            text +=
                ". Service mode runs under the service manager (systemctl start kelvun); "
                "-v runs the server in the foreground";
        throw error::EFatal(text);
    }
    io::Signal shutdown;
    ServiceReports reports(service);
    ShutdownOnSignals signals(shutdown);
    return main_(shutdown, &reports);
}

int ServiceRunner::runForeground() {
    io::Signal shutdown;
    ShutdownOnSignals signals(shutdown);
    return main_(shutdown, nullptr);
}

int ServiceRunner::stopRunningServer() {
    std::string why;
    int pidFile = platform::openPidFile(pidFile_, why);
    if (pidFile < 0) {
        std::cerr << "Could not open pid file '" << pidFile_ << "': " << why << std::endl;
        return 1;
    }
    // The name is at most 63 bytes; a longer content is no name of ours.
    char buffer[64] = {};
    ssize_t n = platform::readUpTo(pidFile, buffer, sizeof buffer);
    // The server is the pid file's owner's: root stops that user's server,
    // and no other user's that took the name since.
    struct stat st;
    const uid_t owner = ::fstat(pidFile, &st) == 0 ? st.st_uid : ::geteuid();
    ::close(pidFile);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buffer)) {
        std::cerr << "Cannot read an event name from the pid file" << std::endl;
        return 1;
    }
    const std::string name(buffer, ::strnlen(buffer, static_cast<std::size_t>(n)));

    platform::NamedEventSetter event;
    if (event.open(name, owner) != 0) {
        std::cerr << "Cannot open shutdown event designated in .pid file" << std::endl;
        // Another user's server took the name after the one of the pid file
        // had gone.
        if (!event.refusal().empty())
            std::cerr << event.refusal() << ": the pid file '" << pidFile_
                      << "' names a server that has gone" << std::endl;
        return 1;
    }
    event.set();
    event.close();
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownWaitSeconds);
    std::cout << "Waiting" << std::flush;
    for (;;) {
        if (std::chrono::steady_clock::now() >= limit) {
            std::cout << " timeout. Shutdown failed." << std::endl;
            return 1;
        }
        // The event exists while any process of the server holds it; a
        // node of another user under its name is another server's.
        if (event.open(name, owner) != 0) {
            std::cout << " succeeded" << std::endl;
            return 0;
        }
        std::cout << "." << std::flush;
        io::sleep(utime(kShutdownRepeatSeconds, 0));
        event.set();
        event.close();
    }
}

}  // namespace kelvund
