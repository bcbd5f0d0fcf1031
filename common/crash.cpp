/*
 * Turns a fatal signal or an uncaught exception into a report file, a message on standard error
 * and an optional callback, after which the process dies. installCrashHandler has to run first,
 * because it settles the dump path, the alternate stack and the handlers while allocating is still
 * allowed. onSignal and onTerminate both lead to report, and the inHandler flag they share is
 * never cleared, so a different signal raised during reporting goes straight on to its default
 * action. The report itself is composed through Text in fixed buffers.
 */
#include "common/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "common/errors.h"

namespace error {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kPathMax = 4096;
// The report text as the callback gets it: at most 519 characters.
constexpr std::size_t kTextMax = 519;

char dumpPath[kPathMax] = "quorvane.dmp";
CrashReportCallback reportCallback = nullptr;
volatile sig_atomic_t inHandler = 0;
// A stack overflow leaves no room for a handler on the normal stack, so SA_ONSTACK moves onSignal
// here. The array is static because it must outlive installCrashHandler.
alignas(16) char alternateStack[64 * 1024];

// A fixed buffer that only appends; nothing here allocates.
struct Text {
    char* buf;
    std::size_t cap;
    std::size_t len = 0;

    // One byte of cap is kept for the terminator, so a 520-byte buffer takes 519 characters; what
    // doesn't fit is dropped silently.
    void add(const char* s) {
        while (*s != 0 && len + 1 < cap) buf[len++] = *s++;
        buf[len] = 0;
    }
    void add(long v) {
        char digits[24];
        int n = 0;
        // Negating in unsigned arithmetic also works for the smallest long, whose magnitude no
        // long can hold.
        unsigned long u =
            v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        // The body runs at least once, so 0 gives "0". Digits arrive lowest first: 305 is stored
        // as 5, 0, 3 and read backwards below.
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0) add("-");
        char out[2] = {0, 0};
        while (n > 0) {
            out[0] = digits[--n];
            add(out);
        }
    }
    void addHex(uintptr_t v) {
        static const char hex[] = "0123456789abcdef";
        char out[2 + 2 * sizeof v + 1];
        out[0] = '0';
        out[1] = 'x';
        // The top nibble comes first and leading zeros stay: with 8-byte pointers the shift runs
        // from 60 down to 0, and 0x1f prints as 0x000000000000001f.
        for (std::size_t i = 0; i < 2 * sizeof v; ++i)
            out[2 + i] = hex[(v >> (4 * (2 * sizeof v - 1 - i))) & 0xf];
        out[sizeof out - 1] = 0;
        add(out);
    }
};

void writeAll(int fd, const char* p, std::size_t n) {
    // A short write continues with the remainder and an interrupted one is repeated; after any
    // other error the rest is dropped, as there is nowhere left to report it.
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// Writes the report file and composes the text that says how it went.
void writeReport(const char* reason, int signal, const void* address, char* text,
                 std::size_t textCap) {
    Text t{text, textCap};
    // O_TRUNC replaces an earlier report, O_NOFOLLOW makes the open fail if the file name is a
    // symbolic link, and a newly created file is accessible to its owner only.
    int fd = ::open(dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        t.add("Failed to create dump file '");
        t.add(dumpPath);
        t.add("' (error ");
        t.add(static_cast<long>(err));
        t.add(")");
        return;
    }
    char head[512];
    Text h{head, sizeof head};
    h.add("Crash report of process ");
    h.add(static_cast<long>(::getpid()));
    h.add("\nReason: ");
    h.add(reason);
    if (signal != 0) {
        h.add("\nSignal: ");
        h.add(static_cast<long>(signal));
        h.add("\nAddress: ");
        h.addHex(reinterpret_cast<uintptr_t>(address));
    }
    h.add("\nBacktrace:\n");
    bool ok = ::write(fd, head, h.len) == static_cast<ssize_t>(h.len);
    if (ok) {
        // At most 64 frames are listed. backtrace_symbols_fd writes directly to the descriptor,
        // whereas backtrace_symbols would allocate its result.
        void* frames[64];
        int n = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, n, fd);
    }
    // Read before close, which may overwrite errno; a close error counts only when nothing failed
    // earlier.
    int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        t.add("Failed to save dump file to '");
        t.add(dumpPath);
        t.add("' (error ");
        t.add(static_cast<long>(err));
        t.add(")");
        return;
    }
    t.add(
        "An application error has been detected. Please report this error and submit the dump "
        "file in '");
    t.add(dumpPath);
    t.add("' along with your error report");
}

void report(const char* reason, int signal, const void* address) {
    static char text[kTextMax + 1];
    writeReport(reason, signal, address, text, sizeof text);
    writeAll(2, text, std::strlen(text));
    writeAll(2, "\n", 1);
    // Not async-signal-safe: last, and only once.
    if (reportCallback != nullptr) reportCallback(text);
}

const char* signalReason(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "segmentation fault";
        case SIGBUS:
            return "bus error";
        case SIGILL:
            return "illegal instruction";
        case SIGFPE:
            return "arithmetic exception";
        case SIGABRT:
            return "abort";
        default:
            return "signal";
    }
}

void onSignal(int signal, siginfo_t* info, void*) {
    if (inHandler == 0) {
        inHandler = 1;
        report(signalReason(signal), signal, info != nullptr ? info->si_addr : nullptr);
    }
    // Blocked while the handler runs; delivered with the default action when
    // it returns (a faulting instruction simply faults again).
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void onTerminate() {
    if (inHandler == 0) {
        // Signal 0 tells writeReport to leave out the signal and address lines. SIGABRT then gets
        // its default action back, so that abort() doesn't pass through onSignal.
        inHandler = 1;
        report("uncaught exception or pure virtual call", 0, nullptr);
    }
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

}  // namespace

std::string crashDumpPath(const std::string& executable) {
    if (executable.empty()) return "quorvane.dmp";
    std::size_t slash = executable.rfind('/');
    // Only a dot inside the file name counts. "/opt/app.d/server" has its last dot at 8 and its
    // name at 11, so it becomes "/opt/app.d/server.dmp"; "/opt/server.bin" becomes
    // "/opt/server.dmp".
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = executable.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return executable + ".dmp";
    return executable.substr(0, dot) + ".dmp";
}

void installCrashHandler(CrashReportCallback callback) {
    reportCallback = callback;
    char exe[kPathMax];
    // readlink adds no terminator, hence the string is built from the returned length; a failure
    // gives -1 and selects the default name.
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string path =
        n > 0 ? crashDumpPath(std::string(exe, static_cast<std::size_t>(n))) : crashDumpPath("");
    // The added ".dmp" can push a long path past the buffer; at most 4095 characters fit beside
    // the terminator.
    if (path.size() >= kPathMax) path = crashDumpPath("");
    std::memcpy(dumpPath, path.c_str(), path.size() + 1);

    // The first backtrace loads what it needs; in the handler it must not.
    void* frame[1];
    (void)::backtrace(frame, 1);

    stack_t ss{};
    ss.ss_sp = alternateStack;
    ss.ss_size = sizeof alternateStack;
    (void)::sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = &onSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask a different signal can still interrupt the handler, which inHandler
    // covers; the signal being handled is blocked by the system.
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) (void)::sigaction(s, &sa, nullptr);
    std::set_terminate(&onTerminate);
}

}  // namespace error
