// Watching processes of the agent's tests by pid, with a deadline instead
// of a sleep: whether one has ended, whether it has been reaped.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace agenttest {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z' ...), or 0 when the
// process is gone, reaped by its parent.
inline char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return 0;
    return stat[close + 2];
}

// Waits up to 20 seconds for the process to end (a zombie has ended);
// whether it did.
inline bool waitGone(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return true;  // no such process any more
    struct pollfd p = {fd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 20000) == 1;
    ::close(fd);
    return ended;
}

}  // namespace agenttest
