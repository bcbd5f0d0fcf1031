#include "client/os_glue.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/agent_log.h"
#include "client/fatal_error.h"
#include "common/crash.h"
#include "common/logging.h"

namespace agent {

namespace {

struct os_state {
    std::mutex mutex;  // the fatal path may come from any thread
    bool started = false;
    os_arch_parts parts;
    wait_handle signal;
    std::atomic<int> signalFd{-1};  // read by the reader thread
    std::thread reader;
    std::optional<wait_handle> pipe;
};

os_state& state() {
    static os_state s;
    return s;
}

// What the signal handler reaches: plain atomics, no locks.
std::atomic<std::atomic<bool>*> g_stop{nullptr};
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_signalled{false};

extern "C" void stop_on_signal(int) {
    const int saved = errno;
    g_signalled.store(true);
    if (std::atomic<bool>* stop = g_stop.load(); stop != nullptr) stop->store(true);
    if (const int fd = g_wake_fd.load(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    }
    errno = saved;
}

void take_stop_signals(std::atomic<bool>* stop, int wake) {
    g_signalled.store(false);
    g_stop.store(stop);
    g_wake_fd.store(wake);
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    sigemptyset(&action.sa_mask);
    // A second signal, while the stop waits on something that hangs, ends
    // the agent at once.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void give_back_stop_signals() {
    if (g_stop.load() == nullptr) return;
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    g_stop.store(nullptr);
    g_wake_fd.store(-1);
}

void crashReport(const char* text) {
    log_to_eventlog(text);
    log_from_crash(0, text);
}

}  // namespace

void init_os_arch_specific(os_arch_parts parts) {
    os_state& s = state();
    log(0, "init_os_arch_specific (win32)");
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.parts = std::move(parts);
        s.started = true;
        s.signal = create_event(false, false);
        s.signalFd.store(s.signal.fd);
        if (s.parts.parent_pipe_reader) {
            s.reader = std::thread([work = s.parts.parent_pipe_reader] {
                // Signals are the main thread's.
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
                work();
            });
        }
    }
    if (!add_wakeup_handle(s.signal)) log(2, "add_wakeup_event() failed");
    if (!add_wait_event(s.signal)) log(2, "add_wait_event() failed");
    if (!s.parts.down_mode && s.parts.setup_command_pipe) s.pipe = s.parts.setup_command_pipe();
    if (s.parts.stop != nullptr) take_stop_signals(s.parts.stop, s.signal.fd);
    if (s.parts.upgrade_failed != nullptr && *s.parts.upgrade_failed) {
        log(2, "Upgrade failed, using latest working version");
        *s.parts.upgrade_failed = false;
    }
}

void release_os_arch_specific() {
    os_state& s = state();
    std::thread reader;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Also when a fatal error comes from inside these steps.
        if (!s.started) return;
        s.started = false;
        reader = std::move(s.reader);
    }
    give_back_stop_signals();
    if (reader.joinable()) {
        // A reader that waits on a parent that did not ask for the stop
        // would hold the agent for good.
        if (reader.get_id() == std::this_thread::get_id() || g_signalled.load())
            reader.detach();
        else
            reader.join();
    }
    if (!del_wakeup_event(s.signal)) log(2, "del_wakeup_event() failed for signal_ev");
    if (!del_wait_event(s.signal)) log(2, "del_wait_event() failed for signal_ev");
    s.signalFd.store(-1);
    close_event(s.signal);
    if (!s.parts.down_mode && s.pipe) {
        if (!del_wait_event(*s.pipe)) log(2, "del_wait_event() failed for g_pipe_event");
        if (s.parts.close_command_pipe) s.parts.close_command_pipe();
        s.pipe.reset();
    }
    s.parts = os_arch_parts{};
}

wait_handle signal_ev() { return wait_handle{state().signalFd.load(), true}; }

void remove_download_thread(wait_handle& thread) {
    if (!del_wakeup_event(thread)) log(2, "del_wakeup_event failed");
    if (!del_wait_event(thread)) log(2, "del_wait_event failed");
    close_event(thread);
}

// Linux shows no error dialogs, so no error mode is set before the handler.
void install_crash_handler() { error::installCrashHandler(&crashReport); }

void fatal_error(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log(3, "Fatal error: %s", text);
    log_to_eventlog(text);
    release_os_arch_specific();
    std::fflush(nullptr);
    // Threads of the agent may still run: no destructors of statics.
    std::_Exit(1);
}

}  // namespace agent
