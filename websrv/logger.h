// The web server's own logs: a file of time-stamped lines that is rotated by
// age, keeping five older generations, and the system log for what an
// administrator must see without the file. Each line has one level, a
// single bit; a logger writes the levels of its mask.
#pragma once

#include <cstdint>
#include <string>

#include "common/utime.h"
#include "io/selector.h"

namespace logger {

enum Level : int { CRITICAL = 1, WARNING = 2, INFORMATION = 4, DEBUG = 8 };

class Logger {
  public:
    explicit Logger(uint32_t mask) : mask(mask) {}
    virtual ~Logger() = default;
    // Writes the line without looking at the mask.
    virtual void write(int level, const std::string& text) = 0;
    // Writes the line when its level is in the mask; a level that is not
    // one of the four is a programming error.
    void write_log(int level, const std::string& text);
    bool enabled(int level) const { return (mask & static_cast<uint32_t>(level)) != 0; }

    uint32_t mask;
};

// The system log (the event source of the suite).
class EventLogger : public Logger {
  public:
    EventLogger(uint32_t mask, std::string source) : Logger(mask), source_(std::move(source)) {}
    void write(int level, const std::string& text) override;

  private:
    std::string source_;
};

class FileLogger : public Logger, private io::TurnEnd {
  public:
    // Opens (creating it) the file for appending. Failure: "Cannot open
    // log-file: " + name with the system's text or the reason it was
    // refused (error::EFileNotFoundError for a missing directory).
    FileLogger(uint32_t mask, std::string fileName, Logger* eventLogger);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // One line: time stamp, level name, the text quoted and escaped, CR LF.
    // A line the system refuses (a full disk) is lost and counted, and one
    // it took only a part of is taken back (the file cut back to its
    // start) and counted with them: the first write that goes through again
    // writes "N log lines lost: <reason>" before its lines. The event logger
    // hears of the first failure of an unbroken run only.
    void write(int level, const std::string& text) override;
    // Collecting: lines are kept and written together when the thread's
    // event loop next asks the system for events, and when they fill
    // kCollected bytes; a CRITICAL line is written at once with
    // those before it. Turning it off writes what was kept. The order and
    // the text of the lines are the same either way.
    void collectTurns(bool on);
    // Writes the lines kept now.
    void flush();

    static constexpr std::size_t kCollected = 65536;
    // Moves the file to generation 1 (5 is dropped) and begins a new one.
    void rotate();
    // When the current file was begun, whole seconds.
    utime creationTime() const;

    const std::string& fileName() const { return fileName_; }

  private:
    void open();
    void endTurn() override { flush(); }
    // Writes bytes, which hold lines whole lines; a failure loses each of
    // them that the file did not take whole.
    void writeLines(const std::string& bytes, std::size_t lines);
    // Appends one whole line (nothing of it when that fails).
    void appendLine(std::string& to, int level, const std::string& text);
    // The time stamp of a line written now; made once a second.
    const std::string& timestamp();

    std::string fileName_;
    Logger* eventLogger_;
    // Whether the last write failed; the lines lost since the last one that
    // went through, the system's text for the last refusal, and whether the
    // file ends in the middle of a line that could not be taken back.
    bool writeFailed_ = false;
    std::size_t lost_ = 0;
    std::string lostReason_;
    bool cut_ = false;
    int handle_ = -1;
    bool collecting_ = false;
    std::string kept_;
    std::size_t keptLines_ = 0;
    int64_t stampSecond_ = -1;
    std::string stamp_;
};

// The time stamp of a log line: local time as asctime writes it, without
// its line end ("Thu Sep 29 00:07:59 2011").
std::string logTimestamp();

// The number of older generations of the log file.
inline constexpr int kLogGenerations = 5;

}  // namespace logger

namespace websrv {

// The two loggers of the running server; every part writes through them.
// Null until the connection loop has made them (nothing is written then).
extern logger::Logger* fileLog;
extern logger::Logger* eventLog;

// Writes to fileLog when there is one.
void log(int level, const std::string& text);
// Whether a line of the level would be written: a caller tests it before it
// composes a debug line.
bool logs(int level);

}  // namespace websrv
