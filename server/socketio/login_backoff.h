// The slowing of password guesses: after a failed login from a peer
// address, the next attempts from that address wait before they are
// checked: 1 second after the first failure, doubling with each further
// one up to 30 seconds. A success, or 15 minutes without a failure,
// forgets the address. While an address owes a wait, every attempt that is
// checked puts the next check one wait later, so that attempts on parallel
// connections are checked one per wait, not all at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/utime.h"

namespace socketio {

class LoginBackoff {
  public:
    static constexpr int64_t kFirstWait = 1;
    static constexpr int64_t kLongestWait = 30;
    static constexpr int64_t kForgetAfter = 15 * 60;

    // When an attempt from address may be checked. At or before now: it is
    // checked now (and the next one is put a wait later); else it waits
    // until then and asks again.
    utime admit(const std::string& address, const utime& now);
    void failed(const std::string& address, const utime& now);
    void succeeded(const std::string& address) { entries_.erase(address); }

    // The wait an address owes after failures failures.
    static int64_t waitAfter(int failures);
    std::size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        int failures = 0;
        int64_t lastFailure = 0;
        utime nextCheck;
    };
    // Drops the addresses whose last failure is old enough to forget.
    void forgetOld(const utime& now);

    std::map<std::string, Entry> entries_;
};

// The front end's table.
LoginBackoff& loginBackoff();

}  // namespace socketio
