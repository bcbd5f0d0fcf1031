// The slowing of password guesses. A login is keyed on where it comes
// from: through a peer on the loopback (the web server beside the front
// end, which passes the browser's address, one a browser cannot choose)
// on the origin text the client sends; otherwise on the peer address,
// whatever origin text it claims. After a failed login of a key, its next
// attempts wait before they are checked: 1 second after the first
// failure, doubling with each further one up to 30 seconds. A success, or
// 15 minutes without a failure, forgets the key.
//
// While a key owes a wait, every attempt that is checked puts the next
// check one wait later, so that attempts on parallel connections are
// checked one per wait, not all at once.
//
// Any local process may claim any origin text, and take any address of
// the loopback: the loopback as a whole is held to a ceiling of failed
// checks a second over all its origins. Each check through it takes a
// place of the ceiling (a burst of kLoopbackBurst at once, then
// kLoopbackChecksPerSecond a second); a success gives its place back, so
// users who log in are never held by the ceiling, and a guesser that
// changes its origin text each time fails no faster than the ceiling.
//
// Logins that the ceiling holds wait in line for its places, each place
// going to the origin that had a turn least recently, an origin that had
// none since its earliest waiting login came ranking by that coming: no
// stream of new origins keeps an origin's later logins waiting. A
// connection holds at most one login at a time, and one origin at most
// kWaitingPerOrigin in the line; nothing else bounds it but the
// connections themselves. So a guesser holds no place of the line that
// a user needs: however many connections it keeps waiting, a user's login
// comes after those that were there before it, one place each.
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
    static constexpr int64_t kLoopbackChecksPerSecond = 5;
    static constexpr int64_t kLoopbackBurst = 5;
    static constexpr std::size_t kWaitingPerOrigin = 2 * kLoopbackChecksPerSecond;

    // When an attempt from origin through the peer address may be checked.
    // At or before now: it is checked now (and the next one of its key is
    // put a wait later); else it waits until then and asks again.
    utime admit(const std::string& address, const std::string& origin, const utime& now);
    // When the attempt's key lets it be checked, whatever the ceiling:
    // at or before now when it owes nothing.
    utime keyDue(const std::string& address, const std::string& origin, const utime& now);
    void failed(const std::string& address, const std::string& origin, const utime& now);
    // Forgets the key, and gives the check's place of the ceiling back.
    void succeeded(const std::string& address, const std::string& origin);

    // Whether the ceiling holds an attempt through the peer address at now,
    // whatever its key owes.
    bool ceilingHolds(const std::string& address, const utime& now) const;
    // When the ceiling gives its next place.
    utime ceilingFreeAt() const;
    // An attempt that waits on the ceiling joins the line: its ticket
    // (never 0), or 0 when its origin has as many in the line as it may.
    // A ticket leaves the line once.
    uint64_t joinCeilingWait(const std::string& address, const std::string& origin);
    void leaveCeilingWait(uint64_t ticket);
    // The ticket whose turn it is (0 when the line is empty); its origin's
    // turn is counted, the ticket stays in the line until it leaves.
    uint64_t nextWaiting();
    std::size_t ceilingWaiting() const { return line_.size(); }

    // The wait a key owes after failures failures.
    static int64_t waitAfter(int failures);
    // Whether the peer address is one of the local host's own.
    static bool onLoopback(const std::string& address);
    // The keys held.
    std::size_t size() const { return keys_.size(); }

  private:
    struct Entry {
        int failures = 0;
        int64_t lastFailure = 0;
        utime nextCheck;
    };
    using Table = std::map<std::string, Entry>;

    // The key's entry, none when it is unknown or old enough to forget
    // (it is then dropped).
    Entry* current(const std::string& key, const utime& now);
    // Drops the entries whose last failure is old enough to forget.
    void forgetOld(const utime& now);

    Table keys_;
    // The ceiling as the time, in microseconds, by which every place it
    // gave is free again.
    int64_t loopbackFreeAt_ = 0;
    // The line, by ticket (the order of coming), each with its key; and
    // for each key in it, how many it has there and its last turn.
    struct InLine {
        std::size_t count = 0;
        uint64_t lastTurn = 0;
    };
    std::map<uint64_t, std::string> line_;
    std::map<std::string, InLine> lineKeys_;
    uint64_t tickets_ = 0;
};

// The front end's table.
LoginBackoff& loginBackoff();

}  // namespace socketio
