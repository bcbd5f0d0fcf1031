/*
 * Forks a child into new user and network namespaces, where it is mapped to root and has its
 * loopback up, and runs a test body there. The verdict comes back as text over a pipe, and the
 * exit status tells a pass, a failure and a refused unshare apart. The functions that give up raw
 * sockets act on the process that calls them, so inside a body they leave the parent as it was.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace testsupport {
namespace {

// No O_CREAT, so a missing file is a failure. The text goes out in one write because the kernel
// wants an id map whole.
bool writeFile(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A new network namespace starts with its loopback down. The flags are read first so that setting
// them keeps the others.
bool loopbackUp() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

// Exit status of a child that could not enter the namespaces.
constexpr int kNoNamespaces = 77;

}  // namespace

std::optional<std::string> inNetworkNamespace(const std::function<std::string()>& body) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe: " + std::string(std::strerror(errno));
    // Read before the unshare: in a user namespace that has no map yet, both calls give the
    // overflow id.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(kNoNamespaces);
        // The kernel refuses an unprivileged gid_map write until setgroups is denied, so a failure
        // here shows in the map step.
        writeFile("/proc/self/setgroups", "deny");
        std::string verdict;
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            verdict = "cannot map the user into the namespace";
        } else if (!loopbackUp()) {
            verdict = "cannot bring the loopback interface up";
        } else {
            try {
                verdict = body();
            } catch (const std::exception& e) {
                verdict = std::string("exception: ") + e.what();
            } catch (...) {
                verdict = "exception";
            }
        }
        ssize_t n = ::write(out[1], verdict.data(), verdict.size());
        (void)n;
        ::_exit(verdict.empty() ? 0 : 1);
    }
    ::close(out[1]);
    if (pid < 0) {
        ::close(out[0]);
        return "fork: " + std::string(std::strerror(errno));
    }
    // Read to the end before waitpid: a verdict larger than the pipe's buffer blocks the child
    // until someone reads it, and waiting first would hang both.
    std::string verdict;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) verdict.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespaces) return std::nullopt;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    // A child killed by a signal, for one, leaves no text behind.
    if (verdict.empty()) verdict = "the namespace child ended abnormally";
    return verdict;
}

bool withoutRawSockets() {
    return writeFile("/proc/sys/net/ipv4/ping_group_range", "0 0") && withoutRawCapability();
}

bool withoutRawCapability() {
    // Out of the bounding set too: a program this root starts gets it back
    // otherwise.
    if (::prctl(PR_CAPBSET_DROP, CAP_NET_RAW, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    // CAP_NET_RAW is 13, so this is bit 13 (0x2000) of word 0; version 3 splits the sets over two
    // 32-bit words.
    const unsigned bit = 1u << (CAP_NET_RAW % 32);
    data[CAP_NET_RAW / 32].effective &= ~bit;
    data[CAP_NET_RAW / 32].permitted &= ~bit;
    data[CAP_NET_RAW / 32].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace testsupport
