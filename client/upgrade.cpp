#include "client/upgrade.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/agent_log.h"
#include "client/os_glue.h"
#include "client/wait_sets.h"
#include "platform/spawn.h"

namespace agent {

namespace {

constexpr const char* kUpgradeName = "upgrade";

// What the download thread works with: its own copy of the settings and of
// the session's place in the server list, the shared variables store.
struct download_work {
    download_work(const agent_session& from) : conf(from.conf), session(conf, from.vars) {
        session.current_server = from.current_server;
        session.time_offset = from.time_offset;
        session.clock = from.clock;
    }
    agent_conf conf;
    agent_session session;
};

struct download_state {
    std::thread thread;
    wait_handle done;  // set by the thread as it ends
    std::atomic<int> exit_code{1};
    bool started_sent = false;
};

download_state& download() {
    static download_state s;
    return s;
}

void write_octet(int fd, uint8_t octet) {
    if (fd < 0) {
        log(3, "WriteFile failed: %s", std::strerror(EBADF));
        return;
    }
    ssize_t n;
    do {
        n = ::write(fd, &octet, 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        log(3, "WriteFile failed: %s", std::strerror(errno));
    else if (n != 1)
        log(3, "WriteFile returned %d", static_cast<int>(n));
}

int sync_directory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int code = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return code;
}

// The download thread's work; its exit code.
int download_thread(download_work& work) {
    const std::string directory = platform::executableDirectory();
    if (directory.empty()) return 1;
    std::string temporary = directory + "." + kUpgradeName + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        log(3, "Error creating download file: %s", std::strerror(errno));
        return 1;
    }
    error_text e = download_upgrade(work.session, fd);
    if (!e && ::fchmod(fd, 0700) != 0) e = std::string(std::strerror(errno));
    if (!e && ::fsync(fd) != 0) e = std::string(std::strerror(errno));
    if (::close(fd) != 0 && !e) e = std::string(std::strerror(errno));
    if (e) {
        log(2, "Upgrade download: %s", e->c_str());
        ::unlink(temporary.c_str());
        return 1;
    }
    const std::string target = directory + kUpgradeName;
    log(1, "Placing new Agent executable at %s", target.c_str());
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        log(3, "Error moving file: %s", std::strerror(errno));
        ::unlink(temporary.c_str());
        return 1;
    }
    if (const int code = sync_directory(directory); code != 0)
        log(2, "Error syncing %s: %s", directory.c_str(), std::strerror(code));
    return 0;
}

}  // namespace

upgrade_flags& upgrade_state() {
    static upgrade_flags flags;
    return flags;
}

bool parse_upgrade_option(int argc, char** argv, int& index) {
    const std::string option = argv[index];
    if (option == "--upgrade-failed") {
        upgrade_state().failed = true;
        ++index;
        return true;
    }
    if (option == "--parent-pipes" && index + 2 < argc) {
        upgrade_state().parent_read = std::atoi(argv[index + 1]);
        upgrade_state().parent_write = std::atoi(argv[index + 2]);
        index += 3;
        return true;
    }
    return false;
}

void start_upgrade_download(agent_session& session) {
    download_state& d = download();
    if (d.thread.joinable()) return;
    d.done = create_event(true, false);
    if (!d.done.valid()) {
        log(3, "Failed unleashing download thread");
        return;
    }
    if (!add_wakeup_handle(d.done)) log(2, "add_wakeup_handle failed");
    if (!add_wait_event(d.done)) log(2, "add_wakeup_handle failed");
    auto work = std::make_shared<download_work>(session);
    try {
        d.thread = std::thread([work, &d, done = d.done] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            sched_param idle{};
            if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
                log(2, "Failed decreasing download thread priority, continuing at normal priority");
            d.exit_code.store(download_thread(*work));
            set_event(done);
        });
    } catch (const std::system_error&) {
        log(3, "Failed unleashing download thread");
        remove_download_thread(d.done);
        return;
    }
    log(1, "Server has an upgrade, downloading ...");
}

void poll_upgrade_download() {
    download_state& d = download();
    if (!d.thread.joinable()) return;
    pollfd p{d.done.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1) return;
    d.thread.join();
    remove_download_thread(d.done);
    if (d.exit_code.load() != 0) {
        log(2, "Download failed");
        return;
    }
    log(1, "Download complete");
    upgrade_state().ready = true;
    write_octet(upgrade_state().parent_write, 1);
}

void signal_parent_started() {
    download_state& d = download();
    const int fd = upgrade_state().parent_write;
    if (d.started_sent || fd < 0) return;
    const uint8_t octet = 2;
    ssize_t n;
    do {
        n = ::write(fd, &octet, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        log(3, "WriteFile failed: %s", std::strerror(n < 0 ? errno : EIO));
        return;
    }
    d.started_sent = true;
}

void parent_pipe_reader() {
    upgrade_flags& flags = upgrade_state();
    if (flags.parent_read < 0) return;
    for (;;) {
        uint8_t octet = 0;
        const ssize_t n = ::read(flags.parent_read, &octet, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && octet != 0) continue;
        if (n != 1 || !flags.ready) flags.stop = true;
        set_event(signal_ev());
        return;
    }
}

bool upgrade_or_stop() { return upgrade_state().stop || upgrade_state().ready; }

void upgrade_exit() {
    log(1, "Attempting automatic upgrade");
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace agent
