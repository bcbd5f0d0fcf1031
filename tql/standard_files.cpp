#include "tql/standard_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tql {

void openClosedStandardFiles() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is the closed one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

int finishStandardOutput(std::ostream& out, std::ostream& err, int status) {
    errno = 0;
    out.flush();
    // A run that failed has said why; its output may be lost with it.
    if (out || status != 0) return status;
    const int reason = errno;
    err << "Cannot write to standard output";
    if (reason != 0) err << ": " << std::strerror(reason);
    err << std::endl;
    return 1;
}

}  // namespace tql
