// The web server's own logs: a file of time-stamped lines that is rotated by
// age, keeping five older generations, and the system log for what an
// administrator must see without the file. Each line has one level, a
// single bit; a logger writes the levels of its mask.
#pragma once

#include <cstdint>
#include <string>

#include "common/utime.h"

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

class FileLogger : public Logger {
  public:
    // Opens (creating it) the file for appending. Failure: "Cannot open
    // log-file: " + name with the system's text or the reason it was
    // refused (error::EFileNotFoundError for a missing directory).
    FileLogger(uint32_t mask, std::string fileName, Logger* eventLogger);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // One line: time stamp, level name, the text quoted and escaped, CR LF.
    // A failed write is reported to the event logger (every second one of
    // an unbroken run, from the first) and the line is lost.
    void write(int level, const std::string& text) override;
    // Moves the file to generation 1 (5 is dropped) and begins a new one.
    void rotate();
    // When the current file was begun, whole seconds.
    utime creationTime() const;

    const std::string& fileName() const { return fileName_; }

  private:
    void open();

    std::string fileName_;
    Logger* eventLogger_;
    bool writeFailed_ = false;
    int handle_ = -1;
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
