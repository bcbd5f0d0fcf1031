#include "websrv/logger.h"

#include <ctime>

#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "platform/log_files.h"
#include "platform/transfer_io.h"

namespace logger {

namespace {

const char* levelName(int level) {
    switch (level) {
        case CRITICAL:
            return "CRITICAL";
        case WARNING:
            return "WARNING";
        case INFORMATION:
            return "INFORMATION";
        case DEBUG:
            return "DEBUG";
        default:
            return "";
    }
}

}  // namespace

void Logger::write_log(int level, const std::string& text) {
    if (level != CRITICAL && level != WARNING && level != INFORMATION && level != DEBUG)
        error::assertFail("Unknown log level in write_log");
    if (enabled(level)) write(level, text);
}

void EventLogger::write(int, const std::string& text) { log_to_eventlog(text); }

std::string logTimestamp() {
    const time_t now = ::time(nullptr);
    struct tm tm {};
    char text[64];
    if (::localtime_r(&now, &tm) == nullptr ||
        std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm) == 0)
        throw error::ESystemError("Could not convert time to string for log purpose.");
    return text;
}

FileLogger::FileLogger(uint32_t mask, std::string fileName, Logger* eventLogger)
    : Logger(mask), fileName_(std::move(fileName)), eventLogger_(eventLogger) {
    open();
}

FileLogger::~FileLogger() {
    if (handle_ >= 0) platform::closeHandle(handle_);
}

void FileLogger::open() {
    int e = 0;
    std::string why;
    handle_ = platform::openLogFile(fileName_, e, why);
    if (handle_ >= 0) return;
    const std::string context = "Cannot open log-file: " + fileName_;
    if (!why.empty()) throw error::ESystemError(context + ": " + why);
    error::throwWindowsError(e, context);
}

void FileLogger::write(int level, const std::string& text) {
    const std::string line =
        logTimestamp() + ": " + levelName(level) + ": " + quoteEscaped(text) + "\r\n";
    int e = EBADF;
    if (handle_ >= 0) {
        const platform::IoResult r = platform::writeSome(handle_, line.data(), line.size());
        e = r.error != 0 ? r.error : (r.count == line.size() ? 0 : ENOSPC);
    }
    if (e == 0) return;
    if (!writeFailed_ && eventLogger_ != nullptr) {
        eventLogger_->write_log(
            CRITICAL, "Couldn't write to file: " + fileName_ + ": " + error::systemErrorText(e));
        writeFailed_ = true;
    } else {
        writeFailed_ = false;
    }
}

void FileLogger::rotate() {
    if (handle_ >= 0) platform::closeHandle(handle_);
    handle_ = -1;
    const std::optional<std::string> rotateError =
        platform::rotate_logs(fileName_, kLogGenerations);
    int e = 0;
    std::string why;
    handle_ = platform::openLogFile(fileName_, e, why);
    if (handle_ < 0) {
        // No file to write it to: the system log is the one place left.
        if (eventLogger_ != nullptr)
            eventLogger_->write(WARNING, "Error creating new file while rotating log: " +
                                             (why.empty() ? error::systemErrorText(e) : why));
        return;
    }
    if (!platform::setCreationTime(handle_, static_cast<int64_t>(::time(nullptr))) &&
        !platform::hasBirthTime(handle_))
        write(WARNING,
              "Error setting creation time of this file: " + error::systemErrorText(errno));
    if (rotateError) write(CRITICAL, "Error rotating logs: " + *rotateError);
}

utime FileLogger::creationTime() const {
    return utime(static_cast<int32_t>(platform::file_creation_time(fileName_)), 0);
}

}  // namespace logger

namespace websrv {

logger::Logger* fileLog = nullptr;
logger::Logger* eventLog = nullptr;

void log(int level, const std::string& text) {
    if (fileLog != nullptr) fileLog->write_log(level, text);
}

bool logs(int level) { return fileLog != nullptr && fileLog->enabled(level); }

}  // namespace websrv
