/*
 * Keeps one process-wide log stream, which is standard error, a file or nothing, and writes
 * time-stamped lines to it. log() filters by level, formats the message and only then takes the
 * mutex of the single state object that the functions here share. log_open, log_use_stderr and
 * log_close switch the stream, and log_check_age closes, rotates and reopens a file that has grown
 * too old. The mutex is not recursive, so log() and the other functions that lock it must be
 * called with it released.
 */
#include "client/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "client/agent_conf.h"
#include "client/wait_sets.h"
#include "common/banner.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/log_files.h"

namespace agent {

namespace {

constexpr int kReopenRetries = 5;
constexpr int kReopenPause = 10;

enum class stream_kind { none, standard_error, file };

struct log_state {
    std::mutex mutex;  // one line at a time; guards the stream
    // Atomic so that the level test needs no lock: a message below the threshold costs neither
    // formatting nor waiting.
    std::atomic<int> threshold{0};
    stream_kind kind = stream_kind::standard_error;
    int fd = 2;
    std::string path;     // of the last file opened, also when that failed
    int64_t created = 0;  // 0 until first needed
    bool reopen = false;
};

log_state& state() {
    static log_state s;
    return s;
}

// A write may take only part of the bytes, so the loop goes on behind what was taken. An
// interrupted call is repeated; another error drops the rest of the line without telling the
// caller.
void writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

std::string stampedLine(const std::string& message) {
    const time_t now = ::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (::localtime_r(&now, &local) != nullptr && ::asctime_r(&local, stamp) != nullptr) {
        // asctime_r puts a line feed at index 24 and the terminator at 25. The line feed becomes a
        // terminator, the loop steps on to index 25 and stops there.
        for (char* p = stamp; *p != '\0'; ++p)
            if (*p == '\n') *p = '\0';
    }
    std::string line(stamp);
    line += ": ";
    line += controlEscaped(message);
    line += '\n';
    return line;
}

// Under the lock.
void writeLocked(log_state& s, const std::string& message) {
    if (s.kind == stream_kind::none) return;
    writeAll(s.fd, stampedLine(message));
}

std::string vformat(const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    // This pass uses up its argument list, so it works on a copy and leaves args for a second one.
    // A result of 511 characters fits with its terminator; one of 512 is formatted again into 513
    // bytes, the last of which is cut off.
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return format;
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

// Opens path and records now as its creation time; the descriptor or -1
// with the reason.
int openAndStamp(const std::string& path, int64_t now, int& error, std::string& why) {
    const int fd = platform::openLogFile(path, error, why);
    // Only a reopened file is stamped here. log_open does not stamp, and log_check_age then asks
    // for the time the file already has.
    if (fd >= 0) platform::setCreationTime(fd, now);
    return fd;
}

// The agent goes on without its log; so that this is not silent, one line
// on standard error and in the system log says so.
void reportNoLog(const std::string& path, int error, const std::string& why) {
    const std::string text = "Unable to open the agent's log file \"" + path +
                             "\": " + (why.empty() ? error::systemErrorText(error) : why) +
                             "; running without a log";
    // Written to descriptor 2 directly, because the log's stream is none by now and log() would
    // drop the line.
    writeAll(2, stampedLine(text));
    log_to_eventlog(text);
}

void adopt(log_state& s, int fd) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fd = fd;
    s.kind = fd >= 0 ? stream_kind::file : stream_kind::none;
}

}  // namespace

void log(int level, const char* format, ...) {
    log_state& s = state();
    if (level < s.threshold.load(std::memory_order_relaxed)) return;
    va_list args;
    va_start(args, format);
    const std::string message = vformat(format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(s.mutex);
    writeLocked(s, message);
}

void log_from_crash(int level, const char* text) {
    log_state& s = state();
    if (level < s.threshold.load(std::memory_order_relaxed)) return;
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    writeLocked(s, text);
}

void log_set_level(int level) { state().threshold.store(level, std::memory_order_relaxed); }

int log_level() { return state().threshold.load(std::memory_order_relaxed); }

void log_use_stderr() {
    log_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.kind == stream_kind::file) ::close(s.fd);
    s.kind = stream_kind::standard_error;
    s.fd = 2;
}

std::optional<std::string> make_root_log_directory(const std::string& directory) {
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return directory + ": " + error::systemErrorText(errno);
    // The owner and mode are taken from this descriptor, so they describe the directory that was
    // opened even if the name is changed meanwhile.
    const int fd =
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {
        // Saved because lstat may overwrite errno. A link is looked for first, since opening one
        // with these flags can also give ENOTDIR.
        const int code = errno;
        if (::lstat(directory.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return directory + " is a symbolic link";
        if (code == ENOTDIR) return directory + " is not a directory";
        return directory + ": " + error::systemErrorText(code);
    }
    const int code = ::fstat(fd, &st) == 0 ? 0 : errno;
    ::close(fd);
    if (code != 0) return directory + ": " + error::systemErrorText(code);
    if (st.st_uid != 0)
        return directory + " is owned by uid " + std::to_string(st.st_uid) + ", not by root";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return directory + " may be written by its group or by others";
    return std::nullopt;
}

void log_open(const std::string& path) {
    log_state& s = state();
    int error = 0;
    std::string why;
    int fd = -1;
    std::optional<std::string> refused;
    // Normalising lets other spellings match too, such as "/var/log//kelvun-agent/./agent.log".
    if (::geteuid() == 0 &&
        std::filesystem::path(path).lexically_normal().parent_path() == kRootLogDirectory)
        refused = make_root_log_directory(kRootLogDirectory);
    if (refused) {
        why = *refused;
        error = EPERM;
    } else {
        fd = platform::openLogFile(path, error, why);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.kind == stream_kind::file) ::close(s.fd);
        // Kept even when the open failed, so that log_check_age can try the path again later; the
        // 0 in created makes it look up the file's age first.
        s.path = path;
        s.created = 0;
        s.reopen = false;
        s.fd = fd;
        s.kind = fd >= 0 ? stream_kind::file : stream_kind::none;
    }
    if (fd < 0) {
        reportNoLog(path, error, why);
        return;
    }
    // A log others may write is kept as found (root's file is not the
    // agent's to narrow), but not in silence: any of its lines may have been
    // written by another account.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        log(3, "The log file %s may be written by other accounts (mode %04o): its lines are not all "
               "the agent's own",
            path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

void log_close() {
    log_state& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.kind == stream_kind::standard_error) return;
    }
    // The lock was released above because log() takes it itself. The line still goes into the file
    // about to be closed.
    log(2, "Closing logfile");
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.kind == stream_kind::file) ::close(s.fd);
    s.kind = stream_kind::none;
    s.fd = -1;
}

bool log_is_console() {
    log_state& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.kind == stream_kind::standard_error;
}

void log_check_age(const agent_conf& conf) { log_check_age(conf, ::time(nullptr)); }

void log_check_age(const agent_conf& conf, int64_t now) {
    log_state& s = state();
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        path = s.path.empty() ? conf.log_file : s.path;
    }
    if (s.created == 0) {
        s.created = platform::file_creation_time(path);
        if (s.created == 0) {
            log(3, "Could not get log creation time, defaulting to now");
            s.created = now;
        }
    }
    // With log_days 7 the age must exceed 604800 seconds; at exactly that age the file stays. A 0
    // in either setting turns this off.
    if (conf.log_days != 0 && conf.max_log_files != 0 &&
        now - s.created > static_cast<int64_t>(conf.log_days) * 86400)
        s.reopen = true;
    if (!s.reopen || log_is_console()) return;

    log(1, "Re-opening log...");
    log_close();
    // Held back until the new file is open, because the stream is none during the rotation and a
    // line logged now would be lost.
    std::optional<std::string> rotation;
    if (conf.log_days != 0 && conf.max_log_files != 0)
        rotation = platform::rotate_logs(path, conf.max_log_files);
    int error = 0;
    std::string why;
    int fd = openAndStamp(path, now, error, why);
    // At most six attempts in all, counting the one above; the lock is not held during the waits.
    for (int retry = 0; fd < 0 && retry < kReopenRetries; ++retry) {
        wait_seconds(kReopenPause);
        why.clear();
        fd = openAndStamp(path, now, error, why);
    }
    adopt(s, fd);
    if (fd < 0) reportNoLog(path, error, why);
    // Set after a failed reopen too, so the next attempt comes only when another log_days days
    // have passed.
    s.created = now;
    log(1, "%s Agent reopened logfile...", logBanner().c_str());
    if (rotation) log(1, "Error rotating logfiles: %s", rotation->c_str());
    s.reopen = false;
}

}  // namespace agent
