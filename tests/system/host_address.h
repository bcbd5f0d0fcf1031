// An address of this host that is not the loopback's, for tests of clients
// of this host that connect from it.
#pragma once

#include <unistd.h>

#include <string>

#include "tests/support/named_netns.h"

namespace systemtest {

// The address on an interface of the test process's own: a dummy one, or
// an empty bridge where the kernel has no dummies (an interface that is up
// gives the host its address either way). The address is in 198.18.0.0/15,
// set aside for tests of networks, and follows from the process id, so
// that parallel runs never share one. It goes with the object; one a
// killed run left is removed by the next. Needs root and the ip tool.
class HostAddress {
  public:
    HostAddress() : name_(kPrefix + std::to_string(::getpid())) {
        testsupport::removeStale("ip -o link show", kPrefix, "ip link del");
        const unsigned n = static_cast<unsigned>(::getpid()) % (256 * 254);
        address_ = "198.18." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
    }
    ~HostAddress() {
        if (made_) testsupport::quietly("ip link del " + name_);
    }
    HostAddress(const HostAddress&) = delete;
    HostAddress& operator=(const HostAddress&) = delete;

    // False when no such interface can be made here.
    bool make() {
        made_ = testsupport::quietly("ip link add " + name_ + " type dummy") ||
                testsupport::quietly("ip link add " + name_ + " type bridge");
        return made_ && testsupport::quietly("ip addr add " + address_ + "/32 dev " + name_) &&
               testsupport::quietly("ip link set " + name_ + " up");
    }
    const std::string& address() const { return address_; }

  private:
    static constexpr const char* kPrefix = "kvtha";
    std::string name_;
    std::string address_;
    bool made_ = false;
};

}  // namespace systemtest
