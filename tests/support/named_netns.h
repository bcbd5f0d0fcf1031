// Named network namespaces (those of `ip netns`, under /run/netns) for
// tests that put programs on hosts of their own.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace testsupport {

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
