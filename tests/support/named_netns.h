// Named network namespaces (those of `ip netns`, under /run/netns) for
// tests that put programs on hosts of their own: hosts made and joined by
// the ip tool, what a killed run left of them removed, and a thread's stay
// in one of them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {

// Runs the command through the shell, its output dropped: whether it
// exited 0.
inline bool quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// What a killed run of a test left behind: of the items the list command
// prints, one a line (`ip -o link` puts an index first), those named by the
// prefix and the id of a process that is gone, each removed by the remove
// command and the name.
inline void removeStale(const std::string& list, const std::string& prefix,
                        const std::string& remove) {
    FILE* out = ::popen((list + " 2>/dev/null").c_str(), "r");
    if (out == nullptr) return;
    char line[512];
    std::vector<std::string> stale;
    while (std::fgets(line, sizeof line, out) != nullptr) {
        std::string name = line;
        const std::size_t index = name.find(": ");
        if (index != std::string::npos && name.find_first_not_of("0123456789") == index)
            name = name.substr(index + 2);
        name = name.substr(0, name.find_first_of(" :@\n"));
        if (name.rfind(prefix, 0) != 0) continue;
        const pid_t pid = std::atoi(name.c_str() + prefix.size());
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    ::pclose(out);
    for (const std::string& name : stale) quietly(remove + " " + name);
}

// Hosts of a test's own: network namespaces named after the prefix, the
// test process and a letter of each host, so that parallel runs never
// meet, each with its loopback up, joined by veth pairs. Needs root and the
// ip tool. All of it goes with the object; what a killed run of the prefix
// left is removed by the next.
class NamedHosts {
  public:
    explicit NamedHosts(const std::string& prefix) : tag_(prefix + std::to_string(::getpid())) {
        removeStale("ip netns list", prefix, "ip netns del");
    }
    ~NamedHosts() {
        for (const std::string& ns : made_) quietly("ip netns del " + ns);
    }
    NamedHosts(const NamedHosts&) = delete;
    NamedHosts& operator=(const NamedHosts&) = delete;

    // The namespace of the host of that letter.
    std::string name(const std::string& host) const { return tag_ + host; }
    // Makes the host.
    bool add(const std::string& host) {
        if (!quietly("ip netns add " + name(host))) return false;
        made_.push_back(name(host));
        return quietly("ip -n " + name(host) + " link set lo up");
    }
    // Joins the host to the server's host by a veth pair named after the
    // host: the server's end has the server's address, the host's end the
    // host's addresses, all in one /24.
    bool join(const std::string& server, const std::string& serverAddress, const std::string& host,
              const std::vector<std::string>& addresses) {
        const std::string serverEnd = tag_ + host + "s";
        const std::string hostEnd = tag_ + host + "c";
        if (!quietly("ip link add " + serverEnd + " netns " + name(server) +
                     " type veth peer name " + hostEnd + " netns " + name(host)) ||
            !quietly("ip -n " + name(server) + " addr add " + serverAddress + "/24 dev " +
                     serverEnd) ||
            !quietly("ip -n " + name(server) + " link set " + serverEnd + " up"))
            return false;
        for (const std::string& a : addresses)
            if (!quietly("ip -n " + name(host) + " addr add " + a + "/24 dev " + hostEnd))
                return false;
        return quietly("ip -n " + name(host) + " link set " + hostEnd + " up");
    }

  private:
    std::string tag_;
    std::vector<std::string> made_;
};

// Runs what the constructor of an object does inside a network namespace:
// the calling thread enters it for that time only (a process forked
// meanwhile, and a socket made meanwhile, stay in it).
class InNamespace {
  public:
    explicit InNamespace(const std::string& name)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~InNamespace() {
        if (entered_) ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool entered() const { return entered_; }

  private:
    int home_;
    bool entered_ = false;
};

}  // namespace testsupport
