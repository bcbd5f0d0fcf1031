// The event trace file of the database server: a line "N:" when a message
// or callback starts, "T: <milliseconds since that start> <text>" when it
// ends, and "S: <UTC time> <text>" for a stamp a handler writes. Each line
// is written as it is made, so that another program can follow the file.
// Nothing is written while no file is open or once a write has failed.
#pragma once

#include <functional>
#include <string>

#include "common/utime.h"

namespace dbms {

class EventTrace {
  public:
    using Clock = std::function<utime()>;
    explicit EventTrace(Clock clock = utime_now) : clock_(std::move(clock)) {}
    ~EventTrace();
    EventTrace(EventTrace&& other) noexcept;
    EventTrace& operator=(EventTrace&& other) noexcept;

    // Creates or truncates the file as platform::openTraceFile allows;
    // false when it cannot be used (tracing stays off), and refusal() then
    // says why, naming the file.
    bool open(const std::string& path);
    bool active() const { return fd_ >= 0 && good_; }
    const std::string& refusal() const { return refusal_; }

    void traceEventStart();
    void traceEventEnd(const std::string& text);
    void traceStamp(const std::string& text);

  private:
    void write(const std::string& line);
    void close();

    Clock clock_;
    int fd_ = -1;
    bool good_ = false;
    std::string refusal_;
    utime reference_{0, 0};
};

// The process's trace (never open until the start-up opens it).
EventTrace& eventTrace();

}  // namespace dbms
