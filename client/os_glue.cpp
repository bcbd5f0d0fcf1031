#include "client/os_glue.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdarg>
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
    if (reader.joinable()) {
        if (reader.get_id() == std::this_thread::get_id())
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
