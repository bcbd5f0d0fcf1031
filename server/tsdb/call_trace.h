// The optional call trace of the time-series server: a plain text file with
// "N:" before each request handler runs and "T: <ms> <TYPE>" after it has
// returned normally, each line flushed as it is written, so that another
// program can follow it while the server runs.
//
// The file is created (0640: it holds message names and timings only) or
// truncated as platform::openTraceFile allows; one that was there loses
// wider permissions. Once a write fails, lines are dropped.
#pragma once

#include <string>

#include "common/utime.h"

namespace tsdb {

class CallTrace {
  public:
    CallTrace() = default;
    ~CallTrace();
    CallTrace(const CallTrace&) = delete;
    CallTrace& operator=(const CallTrace&) = delete;

    // False, with no trace, when the file cannot be used; refusal() then
    // says why, naming the file.
    bool open(const std::string& path);
    const std::string& refusal() const { return refusal_; }
    bool active() const { return fd_ >= 0 && good_; }

    void beforeHandler();
    // The duration in milliseconds with six significant digits.
    void afterHandler(const utime& duration, const std::string& typeName);

  private:
    void write(const std::string& line);

    int fd_ = -1;
    bool good_ = false;
    std::string refusal_;
};

}  // namespace tsdb
