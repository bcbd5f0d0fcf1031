/*
 * Writes the trace lines straight to a file descriptor, without buffering. traceEventStart stores
 * the time that traceEventEnd measures from, so the two are called in pairs and a second start
 * replaces the first. A failed write turns active() false, and the trace methods then return at
 * once until open() succeeds again.
 */
#include "server/database/dbms/event_trace.h"

#include <unistd.h>

#include <cerrno>
#include <locale>
#include <sstream>
#include <utility>

#include "platform/log_files.h"

namespace dbms {

EventTrace::~EventTrace() { close(); }

EventTrace::EventTrace(EventTrace&& other) noexcept
    : clock_(std::move(other.clock_)),
      fd_(std::exchange(other.fd_, -1)),
      good_(std::exchange(other.good_, false)),
      refusal_(std::move(other.refusal_)),
      reference_(other.reference_) {}

EventTrace& EventTrace::operator=(EventTrace&& other) noexcept {
    // Without this test, self-assignment would close the object's own file.
    if (this != &other) {
        close();
        clock_ = std::move(other.clock_);
        fd_ = std::exchange(other.fd_, -1);
        good_ = std::exchange(other.good_, false);
        refusal_ = std::move(other.refusal_);
        reference_ = other.reference_;
    }
    return *this;
}

void EventTrace::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    good_ = false;
}

bool EventTrace::open(const std::string& path) {
    // The old file is closed first, so a refused path also ends a trace that was running.
    close();
    std::string why;
    const int fd = platform::openTraceFile(path, why);
    if (fd < 0) {
        refusal_ = "Cannot open trace file \"" + path + "\": " + why;
        return false;
    }
    refusal_.clear();
    fd_ = fd;
    good_ = true;
    return true;
}

void EventTrace::traceEventStart() {
    if (!active()) return;
    reference_ = clock_();
    write("N:\n");
}

void EventTrace::traceEventEnd(const std::string& text) {
    if (!active()) return;
    const utime d = utime_diff(clock_(), reference_);
    const double ms = double(d.sec) * 1000.0 + double(d.usec) / 1000.0;
    std::ostringstream line;
    // The classic locale keeps the decimal point and adds no digit grouping: 1 s and 2500 us is
    // written as 1002.5.
    line.imbue(std::locale::classic());
    line << "T: " << ms << ' ' << text << '\n';
    write(line.str());
}

void EventTrace::traceStamp(const std::string& text) {
    if (!active()) return;
    write("S: " + utime2str(clock_(), "%a %b %d %H:%M:%S %Y", false) + ' ' + text + '\n');
}

void EventTrace::write(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        // A write may take only part of the line, so the loop goes on from the first unwritten
        // byte; an interrupted call is repeated.
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good_ = false;
            return;
        }
        done += size_t(n);
    }
}

EventTrace& eventTrace() {
    static EventTrace trace;
    return trace;
}

}  // namespace dbms
