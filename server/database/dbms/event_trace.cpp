#include "server/database/dbms/event_trace.h"

namespace dbms {

bool EventTrace::open(const std::string& path) {
    auto out = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc);
    if (!out->good()) return false;
    out_ = std::move(out);
    return true;
}

void EventTrace::traceEventStart() {
    if (!active()) return;
    reference_ = clock_();
    *out_ << "N:\n";
}

void EventTrace::traceEventEnd(const std::string& text) {
    if (!active()) return;
    const utime d = utime_diff(clock_(), reference_);
    const double ms = double(d.sec) * 1000.0 + double(d.usec) / 1000.0;
    *out_ << "T: " << ms << ' ' << text << '\n';
}

void EventTrace::traceStamp(const std::string& text) {
    if (!active()) return;
    *out_ << "S: " << utime2str(clock_(), "%a %b %d %H:%M:%S %Y", false) << ' ' << text << '\n';
}

EventTrace& eventTrace() {
    static EventTrace trace;
    return trace;
}

}  // namespace dbms
