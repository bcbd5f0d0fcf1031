#include "server/main/server_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <vector>

#include "common/banner.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/time_zone.h"
#include "platform/log_files.h"

namespace kelvund {

namespace {

constexpr int kGenerations = 5;

std::vector<ServerLog*>& openLogs() {
    static std::vector<ServerLog*> logs;
    return logs;
}

int64_t now() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

ServerLog::ServerLog(const std::string& directory) : path_(directory + "/server.log") {
    std::string why;
    if (const int code = openFile(why); code != 0) {
        const std::string context = "Cannot open log-file `" + path_ + "'";
        if (why.empty()) error::throwWindowsError(code, context);
        throw error::ESystemError(context + ": " + why);
    }
    // A file cut off in the middle of a line (a kill during its write, or
    // an older release's cut line) is ended before the first line of ours.
    cut_ = !endsWithLineEnd();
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
    int code = 0;
    fd_ = platform::openLogFile(path_, code, why);
    return code;
}

bool ServerLog::endsWithLineEnd() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0 || st.st_size == 0) return true;
    // The log is open for writing only; its last byte is read through a
    // second descriptor of the same file, never through its path.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const int in = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) return true;
    struct stat opened;
    char last = '\n';
    if (::fstat(in, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
        ::pread(in, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    ::close(in);
    return last == '\n';
}

void ServerLog::readCreationTime() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        created_ = now();
        writeRaw("No file information on log file\r\n");
        return;
    }
    if (const std::optional<int64_t> recorded = platform::readCreationTime(fd_)) {
        created_ = *recorded;
        return;
    }
    created_ = now();
    writeRaw("No creation time of log file\r\n");
    platform::setCreationTime(fd_, created_);
}

std::size_t ServerLog::put(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        lostReason_ = error::systemErrorText(n < 0 ? errno : EIO);
        break;
    }
    return done;
}

bool ServerLog::putWhole(std::string_view bytes) {
    const std::size_t done = put(bytes);
    if (done == bytes.size()) return true;
    // The part the disk took is taken back: the file holds whole lines
    // only. Where it cannot be cut, it ends in the middle of a line.
    if (done > 0 && !platform::takeBackTail(fd_, done)) cut_ = true;
    return false;
}

void ServerLog::writeRaw(std::string_view bytes) {
    if (fd_ < 0) return;
    // A line that cannot be written (a full disk, say) is counted; the first
    // write that goes through again ends a line that could not be taken
    // back and tells how many were lost and why, before the line it was
    // asked for.
    if (lost_ > 0 || cut_) {
        std::string notice = cut_ ? "\r\n" : "";
        if (lost_ > 0) notice += stamped(int2str(lost_) + " log lines lost: " + lostReason_);
        if (!putWhole(notice)) {
            ++lost_;
            return;
        }
        lost_ = 0;
        cut_ = false;
    }
    if (!putWhole(bytes)) ++lost_;
}

std::string ServerLog::stamped(const std::string& text) {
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
    return line;
}

void ServerLog::writeLine(const std::string& text) { writeRaw(stamped(text)); }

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
    const std::optional<std::string> reason = platform::rotate_logs(path_, kGenerations);
    // Not reported when it fails: the lines are lost until a later rotation.
    std::string why;
    openFile(why);
    // The new file begins with a whole line; lines lost before are still
    // told in it. Where the rename failed the file is the old one, which a
    // cut line that could not be taken back still ends.
    cut_ = !endsWithLineEnd();
    const int64_t t = now();
    if (!platform::setCreationTime(fd_, t)) {
        const int code = errno;
        if (!platform::hasBirthTime(fd_))
            log("Error setting creation time of this file " + error::systemErrorText(code));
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

}  // namespace kelvund
