// The slowing of password guesses. A login is keyed on where it comes
// from: through a local peer (a socket of this host, whatever its address:
// the web server beside the front end, which passes the browser's address,
// one a browser cannot choose) on the local user that owns the peer's
// socket and the origin text the client sends, so that one local user's
// failures never make another's logins wait; otherwise on the peer
// address, whatever origin text it claims. A peer is local when its owner
// is known (Owner >= 0), or it is on the loopback and its owner could not
// be told (kUnknownOwner); the caller asks the kernel. A login the web
// server carried for a browser of this host whose owner it could not tell
// is local too (kCarriedUnknownOwner). After a failed login of a key, its next
// attempts wait before they are checked: 1 second after the first failure, doubling with each
// further one up to 30 seconds. A success forgets the failures of the
// user that succeeded, and only those: a user is its name (its letters'
// case aside, as the login looks it up) in its domain (as the caller
// names it: the same text for the same domain), so that someone who
// alternates a guess with a login of their own, or of a user of the same
// name in another domain, gains nothing. 15 minutes without a failure
// forget the key.
//
// While a key owes a wait, every attempt that is checked puts the next
// check one wait later, so that attempts on parallel connections are
// checked one per wait, not all at once.
//
// Any local process may claim any origin text, and take any address of
// the loopback, but not the local user it runs as: a loopback peer is
// known by the owner of its socket (an Owner; kUnknownOwner when that
// cannot be told), and each owner is held to a ceiling of its own of
// failed checks a second over all its origins. Each check of an owner
// takes a place of its ceiling (a burst of kLoopbackBurst at once, then
// kLoopbackChecksPerSecond a second); a success gives its place back, so
// users who log in are never held by the ceiling, a guesser that changes
// its origin text each time fails no faster than the ceiling, and a
// guesser of one local user slows no other user's logins.
//
// Logins that an owner's ceiling holds wait in that owner's line, and are
// checked in the order they joined it: no login is passed by one that
// came after it.
//
// Every login held for its check, on its key's wait or in a line, holds a
// place among the held logins: one key at most kWaitingPerOrigin, all of
// them together at most the share the caller gives (the front end gives a
// third of its connections), and a holder at most half of that share
// while another holder has logins held. A holder is a local owner, or the
// address of a remote peer (as its key is): remote guessers from many
// addresses share out the places as local users do, and never shut out a
// remote user of another address. A login beyond that fails at once,
// unchecked, except when the share is full: then it takes the place of
// the latest login of the holder that holds the most, if that holder holds
// at least two more than its own (never when either owner could not be
// told, by the kernel or by the web server: such logins may be anyone's). So however many
// connections a guesser keeps waiting, they are bounded, and however many local users or remote
// addresses flood at once, one whose logins hold few places still gets one.
#pragma once

#include <cstdint>
#include <limits>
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
    static constexpr std::size_t kNoShare = std::numeric_limits<std::size_t>::max();

    // The local user that owns a local peer's socket; the loopback peers
    // whose owner cannot be told share kUnknownOwner. Remote peers have no
    // ceiling, and count as kRemoteOwner among the held logins (heldOf),
    // each address a holder of its own.
    using Owner = int64_t;
    static constexpr Owner kUnknownOwner = -1;
    static constexpr Owner kRemoteOwner = -2;
    // The browsers of this host whose owner the web server could not tell
    // (their sockets had gone when it asked): one owner of their own, whose
    // key and ceiling are never a real owner's, nor the server's user's.
    static constexpr Owner kCarriedUnknownOwner = -4;

    // When an attempt from origin through the peer address may be checked.
    // At or before now: it is checked now (and the next one of its key is
    // put a wait later); else it waits until then and asks again.
    utime admit(const std::string& address, const std::string& origin, const utime& now,
                Owner owner = kUnknownOwner);
    // When the attempt's key lets it be checked, whatever the ceiling:
    // at or before now when it owes nothing.
    utime keyDue(const std::string& address, const std::string& origin, const utime& now,
                 Owner owner = kUnknownOwner);
    // A failed check of the user name in the domain on the key.
    void failed(const std::string& address, const std::string& origin, const utime& now,
                Owner owner = kUnknownOwner, const std::string& name = {},
                const std::string& domain = {});
    // Forgets the failures of the user name in the domain on the key (the
    // key, when it had no others), and gives the check's place of the
    // owner's ceiling back.
    void succeeded(const std::string& address, const std::string& origin,
                   Owner owner = kUnknownOwner, const std::string& name = {},
                   const std::string& domain = {});

    // Whether the owner's ceiling holds an attempt through the peer address
    // at now, whatever its key owes.
    bool ceilingHolds(const std::string& address, const utime& now,
                      Owner owner = kUnknownOwner) const;
    // When the owner's ceiling gives its next place.
    utime ceilingFreeAt(Owner owner = kUnknownOwner) const;

    // A login held for its check takes a place among the held: its ticket
    // (never 0), or 0 when it may not (see above). inLine: it waits in its
    // owner's line, else on its key's wait. displaced: set to the ticket
    // of a login that lost its place to this one (it has left the held
    // already, and fails unchecked), 0 when none.
    uint64_t hold(const std::string& address, const std::string& origin, Owner owner,
                  std::size_t share, bool inLine, uint64_t& displaced);
    // A held login that waited on its key's wait joins the end of its
    // owner's line; one in the line leaves it and stays held.
    void joinLine(uint64_t ticket);
    void leaveLine(uint64_t ticket);
    // Gives the held login's place back; a ticket is released once.
    void release(uint64_t ticket);
    bool inLine(uint64_t ticket) const;

    // An attempt that waits on the unknown owner's ceiling joins its line
    // with no share but its origin's: hold(..., kNoShare, true, ...).
    uint64_t joinCeilingWait(const std::string& address, const std::string& origin);
    void leaveCeilingWait(uint64_t ticket) { release(ticket); }
    // The ticket first in the owner's line (0 when it is empty); it stays
    // in the line until it leaves.
    uint64_t nextWaiting(Owner owner = kUnknownOwner) const;
    std::size_t ceilingWaiting(Owner owner = kUnknownOwner) const;
    // The owners with logins in their lines, lowest first.
    std::map<Owner, std::size_t> lines() const;
    // The held logins: in all, and of an owner.
    std::size_t held() const { return held_.size(); }
    std::size_t heldOf(Owner owner) const;

    // The wait a key owes after failures failures.
    static int64_t waitAfter(int failures);
    // Whether the peer address is on the loopback.
    static bool onLoopback(const std::string& address);
    // Whether a peer at address with owner is local (see above).
    static bool isLocal(const std::string& address, Owner owner);

    // A login through the web server carries the owner of its browser's
    // socket when the browser is a client of this host, after the browser's
    // address in the origin: "<address> (uid <n>)", or "<address> (uid
    // unknown)" when the web server could not tell it. It is believed only
    // from a peer whose own owner is the server's user (the web server's
    // programs run as it): the login's key and ceiling are then the carried
    // owner's (kCarriedUnknownOwner for "unknown") with the address. From
    // any other peer, or without such an ending, the key stays the peer's
    // owner and the whole origin text, so that no local account can claim
    // another's owner and fill its key or its ceiling.
    struct Carried {
        Owner owner;
        std::string origin;
        // The owner is the one the origin carried.
        bool believed = false;
    };
    static Carried carried(Owner peerOwner, Owner serverUser, const std::string& origin);
    // The origin as the login's lines name it: as sent, unless it carries an
    // owner that key does not believe; then the address and "(claimed uid
    // <n>, not believed)", so that no line reads as if another account's
    // browser had logged in.
    static std::string originText(const std::string& origin, const Carried& key);
    // The keys held.
    std::size_t size() const { return keys_.size(); }

  private:
    struct Entry {
        // In all, and by user (domain and name).
        int failures = 0;
        std::map<std::string, int> byName;
        int64_t lastFailure = 0;
        utime nextCheck;
        utime lastCheck;
    };
    using Table = std::map<std::string, Entry>;

    // The key's entry, none when it is unknown or old enough to forget
    // (it is then dropped).
    Entry* current(const std::string& key, const utime& now);
    // Drops the entries whose last failure is old enough to forget.
    void forgetOld(const utime& now);

    Table keys_;
    // Each owner's ceiling as the time, in microseconds, by which every
    // place it gave is free again.
    std::map<Owner, int64_t> ceilings_;
    // The held logins by ticket (the order of coming), and how many each
    // key and each owner holds; each owner's line by the order of joining.
    // The holder of a login's place: "u" and the owner, or "a" and a remote
    // peer's address.
    static std::string holderOf(const std::string& address, Owner owner);
    std::size_t heldByHolder(const std::string& holder) const;

    struct Held {
        std::string key;
        std::string holder;
        Owner owner = kUnknownOwner;
        uint64_t lineOrder = 0;  // 0: not in the line
    };
    std::map<uint64_t, Held> held_;
    std::map<std::string, std::size_t> heldByKey_;
    std::map<Owner, std::size_t> heldByOwner_;
    std::map<std::string, std::size_t> heldByHolder_;
    std::map<Owner, std::map<uint64_t, uint64_t>> lines_;
    uint64_t tickets_ = 0;
    uint64_t lineOrders_ = 0;
};

// The front end's table.
LoginBackoff& loginBackoff();

}  // namespace socketio
