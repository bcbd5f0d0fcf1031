#include "server/main/server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/time_zone.h"

namespace kelvund {

namespace {

// The extended attribute that holds a log file's creation time, in decimal
// seconds since 1970, where the file system keeps no birth time we can set.
constexpr const char* kCreatedAttribute = "user.kelvun.created";
constexpr int kGenerations = 5;

std::vector<ServerLog*>& openLogs() {
    static std::vector<ServerLog*> logs;
    return logs;
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

std::string generationPath(const std::string& path, int generation) {
    char buffer[4096 + 32];
    std::snprintf(buffer, sizeof buffer, "%s.%i.txt", path.c_str(), generation);
    return buffer;
}

// A creation time that does not fit 32 bits without sign, or lies before
// 1970, counts as none.
std::optional<int64_t> plausibleTime(long long seconds) {
    if (seconds <= 0 || seconds > static_cast<long long>(UINT32_MAX)) return std::nullopt;
    return seconds;
}

bool setCreationAttribute(int fd, int64_t seconds) {
    const std::string text = std::to_string(seconds);
    return ::fsetxattr(fd, kCreatedAttribute, text.data(), text.size(), 0) == 0;
}

// The birth time the file system reports, 0 when it reports none.
long long birthTime(int fd, bool& known) {
    struct statx sx;
    known = false;
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0) return 0;
    if ((sx.stx_mask & STATX_BTIME) == 0) return 0;
    known = true;
    return sx.stx_btime.tv_sec;
}

}  // namespace

std::string logBanner() {
    std::string system = "Linux";
    struct utsname u;
    if (::uname(&u) == 0) {
        std::string release = u.release;
        const size_t end = release.find_first_not_of("0123456789.");
        if (end != std::string::npos && end > 0) release.resize(end);
        std::string machine = u.machine;
        std::replace(machine.begin(), machine.end(), '_', '-');
        system = std::string(u.sysname) + " " + release + " (" + machine + ")";
    }
    return "Kelvun v.3.8.0 build 5153 on " + system;
}

ServerLog::ServerLog(const std::string& directory) : path_(directory + "/server.log") {
    std::string why;
    if (const int code = openFile(why); code != 0) {
        const std::string context = "Cannot open log-file `" + path_ + "'";
        if (why.empty()) error::throwWindowsError(code, context);
        throw error::ESystemError(context + ": " + why);
    }
    readCreationTime();
    openLogs().push_back(this);
    log(logBanner() + " Log initialized");
}

ServerLog::~ServerLog() {
    log("Closing log.");
    auto& logs = openLogs();
    logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
    if (fd_ >= 0) ::close(fd_);
}

int ServerLog::openFile(std::string& why) {
    // Never through a symbolic link, and never blocking on a FIFO planted
    // in its place.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 0640);
    if (fd_ < 0) return errno;
    struct stat st;
    int code = 0;
    if (::fstat(fd_, &st) != 0) {
        code = errno;
    } else if (!S_ISREG(st.st_mode)) {
        code = EINVAL;
        why = "not a regular file";
    } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        code = EPERM;
        why = "owned by another user";
    } else if ((st.st_mode & 0007) != 0 && ::fchmod(fd_, 0640) != 0) {
        // A log that others could read holds what the programs logged.
        code = errno;
    } else if (::fcntl(fd_, F_SETFL, O_WRONLY | O_APPEND) != 0) {
        code = errno;
    }
    if (code != 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return code;
}

void ServerLog::readCreationTime() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        created_ = now();
        writeRaw("No file information on log file\r\n");
        return;
    }
    char buffer[32];
    const ssize_t n = ::fgetxattr(fd_, kCreatedAttribute, buffer, sizeof buffer - 1);
    if (n > 0) {
        buffer[n] = '\0';
        char* end = nullptr;
        errno = 0;
        const long long seconds = std::strtoll(buffer, &end, 10);
        const bool parsed = errno == 0 && end == buffer + n;
        created_ = parsed ? plausibleTime(seconds).value_or(now()) : now();
        return;
    }
    bool known = false;
    const long long birth = birthTime(fd_, known);
    if (known && birth != 0) {
        created_ = plausibleTime(birth).value_or(now());
        return;
    }
    created_ = now();
    writeRaw("No creation time of log file\r\n");
    setCreationAttribute(fd_, created_);
}

void ServerLog::writeRaw(std::string_view bytes) {
    if (fd_ < 0) return;
    // A write that fails is not reported: there is nowhere to report it.
    [[maybe_unused]] const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
}

void ServerLog::writeLine(const std::string& text) {
    // The server's own zone, which honours TZ.
    std::tm local{};
    localtime_tz(timezone_init(TimeZone::OWN_ZONE), local, now());
    char stamp[64];
    if (::asctime_r(&local, stamp) == nullptr)
        throw error::ESystemError("Could not convert time to string for logging.");
    std::string line(stamp);
    if (!line.empty()) line.pop_back();
    line += ": ";
    line += text;
    line += "\r\n";
    writeRaw(line);
}

void ServerLog::log(const std::string& raw) {
    // Texts from the programs and their peers reach the file with their
    // control bytes escaped: none can break a line and forge the next.
    const std::string text = controlEscaped(raw);
    if (repeatCount_ > 0 && text == lastText_) {
        ++repeatCount_;
        return;
    }
    if (repeatCount_ > 1) writeLine("Last message repeated " + int2str(repeatCount_) + " times");
    repeatCount_ = 1;
    writeLine(text);
    lastText_ = text;
}

void ServerLog::rotate() {
    log(logBanner() + " Flushing log...");
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    const std::optional<std::string> reason = rotateFiles(path_, kGenerations);
    // Not reported when it fails: the lines are lost until a later rotation.
    std::string why;
    openFile(why);
    const int64_t t = now();
    if (!setCreationAttribute(fd_, t)) {
        const int code = errno;
        bool known = false;
        birthTime(fd_, known);
        if (!known) log("Error setting creation time of this file " + error::systemErrorText(code));
    }
    created_ = t;
    log(logBanner() + " Log re-opened.");
    if (reason) log("Error rotating logs: " + *reason);
}

void logProgramLine(ServerLog& log, std::string_view queueName, uint32_t level, uint32_t logMask,
                    std::string_view text) {
    if (level != 0 && (level & logMask) == 0) return;
    log.log("[" + std::string(queueName) + "]: " + std::string(text));
}

void rotateLogs() {
    for (ServerLog* log : openLogs()) log->rotate();
}

int64_t oldestLogCreation() {
    int64_t oldest = INT32_MAX;
    for (const ServerLog* log : openLogs()) oldest = std::min(oldest, log->creationTime());
    return oldest;
}

void checkLogAge(int64_t currentTime, int32_t logDays) {
    if (currentTime - oldestLogCreation() > static_cast<int64_t>(logDays) * 86400) rotateLogs();
}

void checkLogAge(int32_t logDays) { checkLogAge(now(), logDays); }

std::optional<std::string> rotateFiles(const std::string& path, int generations) {
    if (generations <= 1) return std::nullopt;
    ::unlink(generationPath(path, generations).c_str());
    for (int g = generations; g >= 2; --g)
        ::rename(generationPath(path, g - 1).c_str(), generationPath(path, g).c_str());
    if (::rename(path.c_str(), generationPath(path, 1).c_str()) != 0)
        return "Rename failed with error: " + error::systemErrorText(errno);
    return std::nullopt;
}

}  // namespace kelvund
