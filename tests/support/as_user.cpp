/*
 * Forks a child that changes directory and identity, runs the callback and writes its string to a
 * pipe. The parent reads to the end before reaping the child, so a long answer cannot leave both
 * waiting.
 */
#include "tests/support/as_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

std::string answerAs(uid_t uid, const std::function<std::string()>& answer,
                     const std::string& dir, const std::string& refused) {
    int ends[2];
    if (::pipe(ends) != 0) return refused;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return refused;
    }
    if (child == 0) {
        ::close(ends[0]);
        std::string said = refused;
        // Groups change before the user id, because after setuid() the process may lack the right
        // to change them; any failed step leaves said as refused.
        if ((dir.empty() || ::chdir(dir.c_str()) == 0) &&
            (uid == ::geteuid() ||
             (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)))
            said = answer();
        (void)!::write(ends[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    ::waitpid(child, nullptr, 0);
    return said;
}

}  // namespace testsupport
