// Who holds the web server's places for clients: each sharer's share of
// max_connections, which connection gives way to a new request when every
// place is taken, and the new clients that wait outside the places
// (claimants) while every one is taken, until their request heads are in
// and decide whether they take one. The loop asks;
// the connections it is told to end are ended through the hook it gave.
//
// A client's sharer is the local account that owns its socket when the
// socket is of this host, else its address: one account's clients hold one
// share whatever loopback (or other own) addresses they come from, so that
// a local user who rotates them cannot fill every place; a client of
// another host has no owner to tell and keeps its address's share.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utime.h"
#include "platform/socket_owner.h"
#include "websrv/connection.h"
#include "websrv/peer_lines.h"

namespace websrv {

// A new client waiting outside the places has this long, from its accept, for
// its whole request: a browser sends it at once, and one that sends nothing
// is closed as one refused at the maximum would be. A whole request then
// waits for a place as long as time_out.
inline constexpr int32_t kClaimHeadSec = 2;

// The new clients of one sharer that may wait outside the places at once,
// whatever places it holds: a browser opens a few connections at a time.
inline constexpr std::size_t kMostOutside = 16;

// The window over which a request body's least rate is judged: a client
// that sends less than kMinBodyBytesPerSecond over it is let go.
inline constexpr uint64_t kMinBodyBytesPerSecond = 1024;
utime bodyRateWindow();

// A client's sharer: its local account, or its address.
using platform::sharerOf;

class Places {
  public:
    // giveWay ends a connection that gives way (a handler it has is told it
    // timed out) and closes it; lines takes the lines of those given way.
    Places(ConnectionList& connections, PeerLines& lines,
           std::function<void(ConnectionKey)> giveWay);

    // The places taken: every connection but the new clients waiting
    // outside them.
    std::size_t taken() const { return connections_.size() - claimants_; }
    bool full() const;

    // Claim: no room was made, as the new client's sharer holds its share
    // or gave way a moment ago: whose place it takes is decided once its
    // request is in. None: no connection could give way now. Either way the
    // loop lets the new client wait outside the places, as a claimant.
    enum class Room { Made, None, Claim };
    // Makes room for a new client of sharer who when every place is taken: a
    // connection whose client stopped sending while its program works
    // gives way first, then one that waits for a request, else one of those
    // that hold a place for a client: those whose body is still to come (a
    // program waits for it) and those whose answer waits for a client that
    // has taken none of it for a moment. An answer under way, or a program
    // at work on a whole request, never gives way. A sharer that holds more than its share of the
    // places (max_connections over the sharers that hold one, the new client's counted) gives way
    // first; otherwise, and within it, the connection that has waited (or held its place) longest.
    // A new client whose own sharer holds its share, or gave way a moment ago, displaces none now:
    // it may be let in as a claimant, decided once its request is in.
    Room makeRoomFor(const std::string& who);

    // Room for a new client of sharer who to wait outside the places, every
    // place taken: each sharer has a few such (kMostOutside) whatever it
    // holds, all together as many as the process's descriptors allow beside
    // the places and their programs. When all are taken, one whose head is
    // not in gives way, of the sharer that waits with the most of them (the
    // one accepted first) if that is more than who does. False when there
    // is none for the new client: it is refused.
    bool roomOutside(const std::string& who);
    // How many clients may wait outside the places at once: the descriptors
    // of the process less a reserve for the places, their programs and the
    // loop's own, and never fewer than one sharer's few.
    static std::size_t mostOutside();
    // The new client c waits outside the places.
    void addClaimant(connection_t& c);
    // c is closed: a claimant's room is free again, and its close is told
    // as a refusal.
    void closing(connection_t& c);

    // A new client waiting outside the places has its head in: it takes a
    // place that is free, or makes room as a new client would. One of a
    // sharer that gave way a moment ago (within its share) takes the
    // place of a connection idle between requests, or that has sent
    // nothing yet; one of a sharer over its share, or when there is none such,
    // takes, once its whole request is in, the place of its own sharer's
    // connection that has asked nothing yet, or kept alive and resting
    // for seconds (never one that asked a moment ago: it would connect
    // again at once), else of the one that has fed its body slowest in the
    // last seconds. Else, when mayWait, it
    // stays a claimant (true, and still c.claimant) until a place frees
    // (claimantForFreePlace) or its time for its request ends; otherwise
    // it is refused and given way. False when it was closed.
    bool settleClaim(ConnectionKey key, bool mayWait);
    // The claimant, its head in, that takes the next free place (the one
    // accepted first, of a sharer within its share before one over it):
    // none() when every place is taken or none waits.
    ConnectionKey claimantForFreePlace();
    // The claimants whose heads are in, those of sharers within their
    // shares first, then the first accepted first: when
    // every place is taken they may still take one by their claims'
    // rules (settleClaim) once a connection waits idle for a request.
    std::vector<ConnectionKey> waitingClaimants() const;

    // The line of a new client closed unanswered at the maximum.
    void refusedLine(const connection_t& c);

    ConnectionKey none() { return connections_.end(); }

  private:
    using Shares = std::unordered_map<std::string, std::size_t>;
    // The places each sharer holds with connections that have asked
    // something, a new client's of sharer who counted.
    Shares count(const std::string* who) const;
    static std::size_t shareOf(const Shares& places);
    // Closes a connection that waits for a request, for a new client of
    // sharer who: of who's own only when ownOnly; when settledOnly, or
    // whenever not ownOnly, none of a sharer within its share that has
    // waited less than a moment; when idleOnly, none whose request is
    // coming in; when restedOnly, none that has asked before and waited
    // for its next request less than a while. False when there is none
    // such.
    bool evictWaiting(const std::string& who, bool ownOnly, bool settledOnly, const Shares& places,
                      std::size_t share, bool idleOnly = false, bool restedOnly = false);
    // The sharer that holds the most places over its share; empty when
    // none holds more than its share.
    static std::string mostOverShare(const Shares& places, std::size_t share);
    // A connection whose client ended its sending side while its program
    // works gives way first: its client may be gone.
    bool evictEnded(const std::string& who);
    bool evictSlowestFeeder(const std::string& who);
    // Closes the connection that holds its place for its client longest
    // (of the sharer most over its share first); when settledOnly, none of
    // another sharer that began to hold it less than a moment ago.
    bool evictHolding(const std::string& who, bool settledOnly, const Shares& places,
                      std::size_t share);
    // Whether c's place is held by its client, not by its answer: its body
    // is still to come, or its answer waits unread and nothing happened on
    // the connection since stalledSince.
    static bool heldByClient(connection_t& c, const utime& stalledSince);
    // A sharer that lost a place within its share to a new client of
    // another is let in as a claimant for a while, whatever it holds: at
    // its head it may take the place of one waiting for a request, never
    // of one being answered, so that connecting again at once it does not
    // take the place of the next one in a ring. One that held more than its
    // share, or lost a place to its own, is not told apart so.
    void noteGaveWay(const std::string& victim, const std::string& who, const Shares& places,
                     std::size_t share);
    // Whether a connection of sharer who gave way to a new client within
    // the last kGaveWayMemorySec.
    bool recentlyGaveWay(const std::string& who);

    ConnectionList& connections_;
    PeerLines& lines_;
    std::function<void(ConnectionKey)> giveWay_;
    std::size_t claimants_ = 0;
    // The clients waiting outside the places, by sharer.
    std::unordered_map<std::string, std::size_t> outside_;
    // c no longer waits outside the places.
    void leaveOutside(connection_t& c);
    // While the claim of a new client whose whole request is in is settled,
    // when it was accepted: a connection kept alive that was answered since
    // has had its turn and may give way to it at once.
    utime claimAcceptedAt_ = utime_never;
    // When a connection of each sharer last gave way to a new client.
    std::unordered_map<std::string, utime> gaveWay_;
    utime gaveWayPruned_ = utime(0, 0);
};

}  // namespace websrv
