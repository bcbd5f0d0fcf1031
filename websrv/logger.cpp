#include "websrv/logger.h"

#include <algorithm>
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
    flush();
    io::forgetTurnEnd(this);
    if (handle_ >= 0) platform::closeHandle(handle_);
}

void FileLogger::collectTurns(bool on) {
    if (!on) flush();
    collecting_ = on;
}

void FileLogger::flush() {
    if (keptLines_ == 0) return;
    std::string bytes;
    bytes.swap(kept_);
    const std::size_t lines = keptLines_;
    keptLines_ = 0;
    writeLines(bytes, lines);
    // The buffer is used again rather than grown anew each turn, up to
    // what a turn may keep.
    if (bytes.capacity() <= 2 * kCollected) {
        bytes.clear();
        kept_.swap(bytes);
    }
}

const std::string& FileLogger::timestamp() {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    if (now != stampSecond_) {
        stamp_ = logTimestamp();
        stampSecond_ = now;
    }
    return stamp_;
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

void FileLogger::appendLine(std::string& to, int level, const std::string& text) {
    const std::size_t before = to.size();
    try {
        to += timestamp();
        to += ": ";
        to += levelName(level);
        to += ": ";
        to += quoteEscaped(text);
        to += "\r\n";
    } catch (...) {
        to.resize(before);
        throw;
    }
}

void FileLogger::write(int level, const std::string& text) {
    if (collecting_) {
        appendLine(kept_, level, text);
        ++keptLines_;
        if (level == CRITICAL || kept_.size() >= kCollected) {
            flush();
        } else if (keptLines_ == 1) {
            io::owedBeforeSystemWait(this);
        }
        return;
    }
    std::string line;
    appendLine(line, level, text);
    writeLines(line, 1);
}

namespace {

// The line ends in bytes from the offset on.
std::size_t lineEnds(const std::string& bytes, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t at = bytes.find("\r\n", from); at != std::string::npos;
         at = bytes.find("\r\n", at + 2))
        ++n;
    return n;
}

}  // namespace

void FileLogger::writeLines(const std::string& bytes, std::size_t lines) {
    // The lines lost since the last write that went through are told
    // first, before the lines of this write; a line the disk cut short and
    // the file could not be cut back from is ended before them.
    std::string out;
    if (cut_) out = "\r\n";
    const std::size_t noticeStart = out.size();
    if (lost_ > 0)
        appendLine(out, WARNING, std::to_string(lost_) + " log lines lost: " + lostReason_);
    const std::size_t noticeEnd = out.size();
    const std::string& all = out.empty() ? bytes : (out += bytes);
    int e = EBADF;
    std::size_t done = 0;
    if (handle_ >= 0) {
        e = 0;
        while (done < all.size()) {
            const platform::IoResult r =
                platform::writeSome(handle_, all.data() + done, all.size() - done);
            if (r.error != 0 || r.count == 0) {
                e = r.error != 0 ? r.error : ENOSPC;
                break;
            }
            done += r.count;
        }
    }
    if (e == 0) {
        lost_ = 0;
        cut_ = false;
        writeFailed_ = false;
        return;
    }
    // What the disk took whole stays; a line it took only a part of is
    // taken back, so that the file holds whole lines only. The count of
    // the lines lost stays only with a line after it: one that the disk
    // took alone is taken back too and told again with the next, so that a
    // run of failures is told in one line.
    std::size_t whole = 0;
    if (done >= 2)
        if (const std::size_t last = all.rfind("\r\n", done - 2); last != std::string::npos)
            whole = last + 2;
    if (noticeEnd > noticeStart && whole > noticeStart && whole <= noticeEnd) whole = noticeStart;
    // With nothing taken whole the file ends where it did before the
    // write: ended, unless a cut line could not be taken back before.
    bool ended = whole > 0 || !cut_;
    if (done > whole && (handle_ < 0 || !platform::takeBackTail(handle_, done - whole)))
        ended = false;
    cut_ = !ended;
    if (lost_ > 0 && whole > noticeEnd) lost_ = 0;
    lost_ += std::min(lines, lineEnds(all, std::max(whole, noticeEnd)));
    lostReason_ = error::systemErrorText(e);
    // The system log hears of the first failure of a run: a flood of lines
    // against a full disk would otherwise flood it in turn.
    if (!writeFailed_ && eventLogger_ != nullptr)
        eventLogger_->write_log(CRITICAL,
                                "Couldn't write to file: " + fileName_ + ": " + lostReason_);
    writeFailed_ = true;
}

void FileLogger::rotate() {
    flush();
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
