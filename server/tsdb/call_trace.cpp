#include "server/tsdb/call_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <locale>
#include <sstream>

namespace tsdb {

CallTrace::~CallTrace() {
    if (fd_ >= 0) ::close(fd_);
}

bool CallTrace::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    // A file that was there keeps its owner but no wider permissions.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0137) != 0)
        (void)::fchmod(fd, st.st_mode & 0640);
    fd_ = fd;
    good_ = true;
    return true;
}

void CallTrace::beforeHandler() { write("N:\n"); }

void CallTrace::afterHandler(const utime& duration, const std::string& typeName) {
    if (!active()) return;
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "T: " << (double(duration.sec) + double(duration.usec) / 1e6) * 1000.0 << " "
         << typeName << "\n";
    write(line.str());
}

void CallTrace::write(const std::string& line) {
    if (!active()) return;
    size_t done = 0;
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
