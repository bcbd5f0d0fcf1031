/*
 * Writes one line before and one after a handler straight to a file descriptor, with no buffer in
 * between. Until open() succeeds, active() is false and both calls do nothing.
 */
#include "server/tsdb/call_trace.h"

#include <unistd.h>

#include <cerrno>
#include <locale>
#include <sstream>

#include "platform/log_files.h"

namespace tsdb {

CallTrace::~CallTrace() {
    if (fd_ >= 0) ::close(fd_);
}

bool CallTrace::open(const std::string& path) {
    std::string why;
    const int fd = platform::openTraceFile(path, why);
    if (fd < 0) {
        refusal_ = "Cannot open trace file \"" + path + "\": " + why;
        return false;
    }
    fd_ = fd;
    good_ = true;
    return true;
}

void CallTrace::beforeHandler() { write("N:\n"); }

void CallTrace::afterHandler(const utime& duration, const std::string& typeName) {
    if (!active()) return;
    std::ostringstream line;
    // The classic locale keeps the decimal point a dot and adds no digit grouping, whatever the
    // global locale is.
    line.imbue(std::locale::classic());
    line << "T: " << (double(duration.sec) + double(duration.usec) / 1e6) * 1000.0 << " "
         << typeName << "\n";
    write(line.str());
}

void CallTrace::write(const std::string& line) {
    if (!active()) return;
    size_t done = 0;
    // write() may take only part of a line, so the loop goes on from done.
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            good_ = false;
            return;
        }
        done += size_t(n);
    }
}

}  // namespace tsdb
