// The event trace file of the database server: a line "N:" when a message
// or callback starts, "T: <milliseconds since that start> <text>" when it
// ends, and "S: <UTC time> <text>" for a stamp a handler writes. Nothing is
// written while no file is open or the stream has failed.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/utime.h"

namespace dbms {

class EventTrace {
  public:
    using Clock = std::function<utime()>;
    explicit EventTrace(Clock clock = utime_now) : clock_(std::move(clock)) {}

    // Creates or truncates the file; false when the stream is not usable
    // (tracing stays off).
    bool open(const std::string& path);
    bool active() const { return out_ && out_->good(); }

    void traceEventStart();
    void traceEventEnd(const std::string& text);
    void traceStamp(const std::string& text);

  private:
    Clock clock_;
    std::unique_ptr<std::ofstream> out_;
    utime reference_{0, 0};
};

// The process's trace (never open until the start-up opens it).
EventTrace& eventTrace();

}  // namespace dbms
