// The slowing of password guesses. A login is keyed on its source: the peer
// address with the origin text the client sends (a web front end sends the
// browser's address; every web user shares the web server's peer address).
// After a failed login from a source, its next attempts wait before they
// are checked: 1 second after the first failure, doubling with each
// further one up to 30 seconds. A success, or 15 minutes without a
// failure, forgets the source.
//
// The origin text is the client's own claim, so the peer address also
// counts the failures of all its origins together: past
// kAddressAllowance of them, every attempt from the address waits as a
// source's would after the failures beyond the allowance. A success does
// not lower that count; 15 minutes without a failure forget it.
//
// While a key owes a wait, every attempt that is checked puts the next
// check one wait later, so that attempts on parallel connections are
// checked one per wait, not all at once.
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
    // Failures from one peer address, over all its origins, before the
    // address itself is slowed.
    static constexpr int kAddressAllowance = 20;

    // When an attempt from origin through the peer address may be checked.
    // At or before now: it is checked now (and the next one is put a wait
    // later); else it waits until then and asks again.
    utime admit(const std::string& address, const std::string& origin, const utime& now);
    void failed(const std::string& address, const std::string& origin, const utime& now);
    // Forgets the source; the address's count stays.
    void succeeded(const std::string& address, const std::string& origin);

    // The wait a key owes after failures failures.
    static int64_t waitAfter(int failures);
    // The sources and addresses held.
    std::size_t size() const { return sources_.size() + addresses_.size(); }

  private:
    struct Entry {
        int failures = 0;
        int64_t lastFailure = 0;
        utime nextCheck;
    };
    using Table = std::map<std::string, Entry>;

    // The key's entry, none when it is unknown or old enough to forget
    // (it is then dropped).
    static Entry* current(Table& table, const std::string& key, const utime& now);
    static void count(Table& table, const std::string& key, int allowance, const utime& now);
    // Drops the entries whose last failure is old enough to forget.
    static void forgetOld(Table& table, const utime& now);

    Table sources_;
    Table addresses_;
};

// The front end's table.
LoginBackoff& loginBackoff();

}  // namespace socketio
