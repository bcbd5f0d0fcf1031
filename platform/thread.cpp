#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

namespace platform {

namespace {
int g_fail_starts = 0;
}

void failThreadStartsForTesting(int err) { g_fail_starts = err; }

std::thread startThread(std::function<void()> body, int& err) {
    err = g_fail_starts;
    if (err != 0) return {};
    // The new thread inherits the creator's mask: block everything around
    // the creation, then restore the caller's mask.
    sigset_t all, old;
    sigfillset(&all);
    // Synchronous faults must still reach their handlers.
    sigdelset(&all, SIGSEGV);
    sigdelset(&all, SIGBUS);
    sigdelset(&all, SIGILL);
    sigdelset(&all, SIGFPE);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread thread;
    try {
        thread = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        err = e.code().value();
        if (err == 0) err = EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

int startDetachedThread(std::function<void()> body) {
    int err = 0;
    std::thread thread = startThread(std::move(body), err);
    if (thread.joinable()) thread.detach();
    return err;
}

}  // namespace platform
