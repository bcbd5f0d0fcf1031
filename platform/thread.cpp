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

int startDetachedThread(std::function<void()> body) {
    if (g_fail_starts != 0) return g_fail_starts;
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
    int err = 0;
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        err = e.code().value();
        if (err == 0) err = EAGAIN;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

}  // namespace platform
