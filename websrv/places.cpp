#include "websrv/places.h"

#include <sys/resource.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "io/selectable.h"
#include "platform/socket.h"
#include "websrv/config.h"
#include "websrv/logger.h"
#include "websrv/web_object.h"

namespace websrv {

namespace {

using logger::INFORMATION;
using logger::WARNING;

constexpr int32_t kBodyRateWindowSec = 10;
// A sharer whose connection gave way to a new client of another is let
// in as a claimant for this long.
constexpr int32_t kGaveWayMemorySec = 10;
// A connection whose wait for a request, or hold of its place for its
// client, began less than this long ago gives way to a new client of
// another sharer only after those that began theirs earlier (unless its
// own sharer holds more than its share).
constexpr int32_t kLeastWaitSec = 1;
// A connection kept alive gives way to a new client of its own sharer only
// once it has waited this long for its next request: so a sharer's
// keep-alives are closed for its own newcomers a few a second at most,
// whatever crowd of them polls.
constexpr int32_t kRestedSec = 1;
// The descriptors a place may hold (its socket, its program's pipes and a
// spare), and those of the loop itself, kept from the clients waiting
// outside the places.
constexpr std::size_t kDescriptorsAPlace = 5;
constexpr std::size_t kLoopDescriptors = 64;

// Whether a request is coming in on the connection: its head has begun, or
// bytes of it wait to be read.
bool comingIn(const connection_t& c) {
    return c.request.begun() || platform::inputArrived(c.socket.socket);
}

}  // namespace

// A short window frees a place held by a crawling body in seconds, not in a
// whole time_out.
utime bodyRateWindow() {
    if (config.time_out.sec < kBodyRateWindowSec) return config.time_out;
    return utime(kBodyRateWindowSec, 0);
}

Places::Places(ConnectionList& connections, PeerLines& lines,
               std::function<void(ConnectionKey)> giveWay)
    : connections_(connections), lines_(lines), giveWay_(std::move(giveWay)) {}

bool Places::full() const { return taken() >= config.max_connections; }

Places::Shares Places::count(const std::string* share) const {
    Shares places;
    // A connection that has asked nothing yet counts for no sharer: a crowd
    // that holds places without asking would otherwise make every sharer's
    // share small, and a browser's few connections more than its share.
    for (const connection_t* c : connections_)
        if (!c->claimant && c->asked) ++places[c->sharer];
    if (share != nullptr) ++places[*share];
    return places;
}

std::size_t Places::shareOf(const Shares& places) {
    return std::max<std::size_t>(1,
                                 config.max_connections / std::max<std::size_t>(1, places.size()));
}

void Places::addClaimant(connection_t& c) {
    c.claimant = true;
    ++claimants_;
    ++outside_[c.sharer];
}

void Places::leaveOutside(connection_t& c) {
    c.claimant = false;
    --claimants_;
    auto it = outside_.find(c.sharer);
    if (it != outside_.end() && --it->second == 0) outside_.erase(it);
}

void Places::closing(connection_t& c) {
    if (!c.claimant) return;
    // Closed before it took a place, for its time, for another or by its
    // client: refused at the maximum, its one line as any refused client's.
    refusedLine(c);
    leaveOutside(c);
}

void Places::refusedLine(const connection_t& c) {
    const std::string& peer = c.peer();
    if (lines_.mayWrite(c.sharer, PeerLines::Refused))
        log(WARNING, "Cannot accept new connection from: " + peer +
                         ": Already at maximum allowed connections (" +
                         std::to_string(config.max_connections) + ").");
}

bool Places::evictWaiting(const std::string& who, bool ownOnly, bool settledOnly,
                          const Shares& places, std::size_t share, bool idleOnly, bool restedOnly) {
    const std::string over = mostOverShare(places, share);
    // A connection of a sharer within its share that has waited less than
    // a moment is passed over while another may go: one accepted in the
    // same burst as the new client, its request not read yet, is not
    // pushed out by it. Outside the new client's own sharer's passes
    // (ownOnly) it is never pushed out: a browser opens several connections
    // at once for a page's pictures, and with every other place held by
    // programs at work each would close the one before it unanswered.
    const utime settled = utime_diff(utime_now(), utime(kLeastWaitSec, 0));
    const utime rested = utime_diff(utime_now(), utime(kRestedSec, 0));
    auto rank = [&](const connection_t& c) {
        // One that has asked nothing since it was accepted first: it took a
        // place while one was free, and a client that holds connections
        // open without asking takes no place from one that asks. Then the
        // sharer most over its share, then a connection idle between
        // requests before one whose head is coming in, or has come and
        // waits to be read: a browser sends its next request on a kept
        // connection while it opens others, and one closed with it
        // unanswered costs the browser that request.
        return (c.asked ? 4 : 0) + (c.sharer == over ? 0 : 2) + (comingIn(c) ? 1 : 0);
    };
    ConnectionKey first = none();
    int best = 0;
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (c.webObject != nullptr || c.claimant) continue;
        if (ownOnly && c.sharer != who) continue;
        if (idleOnly && comingIn(c)) continue;
        // A connection kept alive that was answered while the new client
        // waited outside has had its turn: the new client's request, whole
        // and older than its next, takes its place now. Else a crowd of
        // keep-alives resting between requests would hold every place idle
        // while the new clients wait, each answered seconds after it asked.
        const bool hadItsTurn =
            c.asked && io::utimeBefore(claimAcceptedAt_, c.waitingSince) && !comingIn(c);
        if (restedOnly && c.asked && io::utimeBefore(rested, c.waitingSince) && !hadItsTurn)
            continue;
        // A head begun a moment ago or more, and not ended, on a connection
        // that has asked nothing yet is no browser's burst: a browser sends
        // its head whole, at most in a few segments close together.
        const bool halfHead = !c.asked && c.request.begun() && !c.request.headerParsed() &&
                              !io::utimeBefore(settled, c.headBegan);
        if (!halfHead && (settledOnly || !ownOnly) && io::utimeBefore(settled, c.waitingSince) &&
            !hadItsTurn) {
            auto p = places.find(c.sharer);
            if (p == places.end() || p->second <= share) continue;
        }
        // Each rank asked once: it may ask the system whether input waits.
        const int r = rank(c);
        if (first == none() || r < best ||
            (r == best && io::utimeBefore(c.waitingSince, (*first)->waitingSince))) {
            first = k;
            best = r;
        }
    }
    if (first == none()) return false;
    const std::string victim = (*first)->peer();
    if (lines_.mayWrite(who, PeerLines::ClosedWaiting))
        log(INFORMATION, "Closed the connection from " + victim +
                             " that waited longest for a request, for a new client");
    noteGaveWay((*first)->sharer, who, places, share);
    giveWay_(first);
    return true;
}

std::string Places::mostOverShare(const Shares& places, std::size_t share) {
    std::string over;
    std::size_t overBy = 0;
    for (const auto& [key, n] : places) {
        if (n > share && n - share > overBy) {
            over = key;
            overBy = n - share;
        }
    }
    return over;
}

Places::Room Places::makeRoomFor(const std::string& who) {
    if (evictEnded(who)) return Room::Made;
    Shares places = count(&who);
    const std::size_t share = shareOf(places);
    // A client whose sharer holds its share already, or gave way to a new
    // client a moment ago, takes no place now: it is let in as a claimant,
    // decided at its head (settleClaim). A crowd that connects again at
    // once would otherwise push out whoever came between its connections,
    // and its own in a ring, starting a program at every turn; decided at
    // the head, such a crowd's connections, whose requests are still
    // coming, take no place of their own.
    if (places[who] > share || recentlyGaveWay(who)) return Room::Claim;
    // Otherwise some connection gives way unless every one is busy with
    // its request: one that waits for a request, then one that holds its
    // place for its client, first of those that began their wait or hold
    // a moment ago or more, then of the others. Clients that connect again
    // (or ask again on their connection) more often than a moment would
    // otherwise keep every place for themselves, and a client whose answer
    // fills its socket for a moment would be pushed out first among them.
    if (evictWaiting(who, false, true, places, share) || evictHolding(who, true, places, share) ||
        evictWaiting(who, false, false, places, share) || evictHolding(who, false, places, share))
        return Room::Made;
    return Room::None;
}

bool Places::evictEnded(const std::string& who) {
    ConnectionKey longest = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (!c.inputEnded || c.webObject == nullptr || c.claimant) continue;
        if (longest == none() || io::utimeBefore(c.holdingSince, (*longest)->holdingSince))
            longest = k;
    }
    if (longest == none()) return false;
    const connection_t& c = **longest;
    if (lines_.mayWrite(who, PeerLines::ClosedHolding))
        log(INFORMATION, "Closed the connection from " + c.peer() +
                             " whose client had stopped sending, for a new client");
    giveWay_(longest);
    return true;
}

bool Places::evictSlowestFeeder(const std::string& who) {
    // The rate over the window begun at the last check of the body's rate,
    // a second at least, so that a connection that began to feed a moment
    // ago is not judged by a few bytes.
    const utime now = utime_now();
    const utime window = bodyRateWindow();
    ConnectionKey slowest = none();
    double slowestRate = 0;
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (c.claimant || c.sharer != who || c.webObject == nullptr || c.request.bodyComplete())
            continue;
        const utime since = utime_diff(c.rateCheckAt, window);
        const double seconds = std::max(1.0, utime2double(utime_diff(now, since)));
        const double rate = static_cast<double>(c.request.bodyReceived() - c.rateMark) / seconds;
        if (slowest == none() || rate < slowestRate) {
            slowest = k;
            slowestRate = rate;
        }
    }
    if (slowest == none()) return false;
    const connection_t& c = **slowest;
    if (lines_.mayWrite(who, PeerLines::ClosedHolding))
        log(INFORMATION, "Closed the connection from " + c.peer() +
                             " that fed its body slowest, for a new client of its address");
    giveWay_(slowest);
    return true;
}

std::size_t Places::mostOutside() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        files.rlim_cur = 1024;
    // Each place holds its socket and, while a program runs, its three
    // pipes; the loop holds its listener, logs, selector and notices.
    const std::size_t reserve = config.max_connections * kDescriptorsAPlace + kLoopDescriptors;
    const auto limit = static_cast<std::size_t>(files.rlim_cur);
    return limit > reserve + kMostOutside ? limit - reserve : kMostOutside;
}

bool Places::roomOutside(const std::string& who) {
    // Asked at every accept while the places are full: the counts are kept
    // as clients come and go, not counted again.
    auto waitingOf = [this](const std::string& sharer) -> std::size_t {
        auto it = outside_.find(sharer);
        return it == outside_.end() ? 0 : it->second;
    };
    const std::size_t own = waitingOf(who);
    if (own >= kMostOutside) return false;
    if (claimants_ < mostOutside()) return true;
    // Every room outside is taken: a client there gives way, of a sharer
    // that waits with more than the new client's does (a crowd of many
    // sharers, one or two each, would else shut every new sharer out),
    // never one whose head is in (it has asked, and waits for a place). Of
    // the sharer that waits with the most, the one accepted first.
    ConnectionKey victim = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (!c.claimant || c.request.headerParsed()) continue;
        const std::size_t n = waitingOf(c.sharer);
        if (n <= own) continue;
        const std::size_t best = victim == none() ? 0 : waitingOf((*victim)->sharer);
        if (victim == none() || n > best ||
            (n == best && io::utimeBefore(c.acceptedAt, (*victim)->acceptedAt)))
            victim = k;
    }
    if (victim == none()) return false;
    giveWay_(victim);
    return true;
}

bool Places::settleClaim(ConnectionKey key, bool mayWait) {
    connection_t& c = **key;
    const std::string who = c.sharer;
    // Forgotten however the claim ends.
    struct Claiming {
        utime& at;
        ~Claiming() { at = utime_never; }
    } claiming{claimAcceptedAt_};
    if (c.request.bodyComplete()) claimAcceptedAt_ = c.acceptedAt;
    // Still a claimant while the others are looked at: none of the
    // evictions takes it for one of its own sharer's. Its sharer may no
    // longer hold more than its share (its connection that was there at the
    // accept has ended): then it makes room as any new client does.
    bool room = !full();
    if (!room) {
        const Room r = makeRoomFor(who);
        room = r == Room::Made;
        // One of a sharer that gave way a moment ago, and holds no more
        // than its share, takes the place of a connection idle between
        // requests, or that has sent nothing yet (of a sharer over its
        // share, or one that has waited a moment, first): it was pushed out
        // itself, and a connection so taken ends no program and loses no
        // request. It never takes the place of one being answered, or
        // whose request is coming in, so that pushed-out clients that
        // connect again at once do not push out the next in a ring.
        if (r == Room::Claim) {
            Shares withIt = count(&who);
            const std::size_t share = shareOf(withIt);
            if (withIt[who] <= share && recentlyGaveWay(who))
                room = evictWaiting(who, false, true, withIt, share, true) ||
                       evictWaiting(who, false, false, withIt, share, true);
        }
        const Shares places = count(nullptr);
        const std::size_t share = shareOf(places);
        // A request of its own whose body is still to come would only take
        // one slow body's place for another: a crowd that connects again at
        // once would push out its own in a ring and start a program at
        // every turn.
        // One whose body is still coming keeps its claim, within the time
        // it has for its request, until its whole request is in (each
        // segment tries again).
        if (!room && r == Room::Claim && mayWait && !c.request.bodyComplete()) return true;
        // Of its own sharer's, a connection that has asked nothing yet, or
        // one kept alive that has rested a while since its last answer or
        // was answered while this one waited, or the one that feeds its
        // body slowest gives way. One that asked a moment ago, before this
        // one came, is asking again and again: closed for every newcomer at
        // once, it would connect again at once, and a ring of one sharer's
        // keep-alives would churn the listener's queue that every sharer
        // shares faster than it is answered.
        if (!room && r == Room::Claim)
            room = evictWaiting(who, true, false, places, share, false, true) ||
                   evictSlowestFeeder(who);
        // Else it waits, within the time it has for its request, for the
        // next place that frees (claimantForFreePlace): an answer under way,
        // or a program at work on a whole request, ends for no newcomer.
        if (!room && mayWait) return true;
    }
    if (!room) {
        giveWay_(key);
        return false;
    }
    leaveOutside(c);
    if (lines_.mayWrite(who, PeerLines::Accepted))
        log(INFORMATION, "Accepted connection from " + c.peer());
    return true;
}

ConnectionKey Places::claimantForFreePlace() {
    if (claimants_ == 0 || full()) return none();
    const std::vector<ConnectionKey> waiting = waitingClaimants();
    return waiting.empty() ? none() : waiting.front();
}

std::vector<ConnectionKey> Places::waitingClaimants() const {
    std::vector<ConnectionKey> waiting;
    if (claimants_ == 0) return waiting;
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k)
        if ((*k)->claimant && (*k)->request.headerParsed()) waiting.push_back(k);
    if (waiting.empty()) return waiting;
    // A claimant of a sharer within its share first: the crowd of one
    // that holds more, accepted before it, would otherwise take every
    // place that frees. The shares are of the sharers that hold places
    // and of those that wait for one.
    Shares places = count(nullptr);
    for (ConnectionKey k : waiting) places.try_emplace((*k)->sharer, 0);
    const std::size_t share = shareOf(places);
    // Each claimant's standing is found once: a sort's comparisons would
    // look the sharer up again and again.
    std::vector<std::pair<bool, ConnectionKey>> ranked;
    ranked.reserve(waiting.size());
    for (ConnectionKey k : waiting) ranked.emplace_back(places.at((*k)->sharer) + 1 <= share, k);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first;
        return io::utimeBefore((*a.second)->acceptedAt, (*b.second)->acceptedAt);
    });
    for (std::size_t i = 0; i < ranked.size(); ++i) waiting[i] = ranked[i].second;
    return waiting;
}

bool Places::heldByClient(connection_t& c, const utime& stalledSince) {
    if (c.webObject == nullptr) return false;
    // Its body is still to come: its client has not yet asked whole.
    if (!c.request.bodyComplete()) return true;
    // Its answer waits for a client that has taken none of it for a moment.
    // One whose client reads it, or whose program still makes it, is under
    // way and is not cut for anyone.
    return !c.socket.output().isReady() && io::utimeBefore(c.lastActive, stalledSince);
}

bool Places::evictHolding(const std::string& who, bool settledOnly, const Shares& places,
                          std::size_t share) {
    // The sharer most over its share, and the longest held of each kind.
    const std::string over = mostOverShare(places, share);
    const utime settled = utime_diff(utime_now(), utime(kLeastWaitSec, 0));
    ConnectionKey longest = none();
    ConnectionKey longestOver = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        connection_t& c = **k;
        // Its own sharer's request is never cut for a new request of the
        // sharer: it would trade one request for another and lose the first
        // (a browser's page whose script is cut while a crowd's fresh
        // connections are passed over for their moment).
        if (!heldByClient(c, settled) || c.sharer == who) continue;
        if (settledOnly && c.sharer != over && io::utimeBefore(settled, c.holdingSince)) continue;
        if (longest == none() || io::utimeBefore(c.holdingSince, (*longest)->holdingSince))
            longest = k;
        if (!over.empty() && c.sharer == over &&
            (longestOver == none() ||
             io::utimeBefore(c.holdingSince, (*longestOver)->holdingSince)))
            longestOver = k;
    }
    const ConnectionKey victim = longestOver != none() ? longestOver : longest;
    if (victim == none()) return false;
    const std::string victimPeer = (*victim)->peer();
    if (lines_.mayWrite(who, PeerLines::ClosedHolding))
        log(INFORMATION, "Closed the connection from " + victimPeer +
                             " that held its place longest, for a new client");
    noteGaveWay((*victim)->sharer, who, places, share);
    giveWay_(victim);
    return true;
}

void Places::noteGaveWay(const std::string& victim, const std::string& who, const Shares& places,
                         std::size_t share) {
    if (victim == who) return;
    auto p = places.find(victim);
    if (p != places.end() && p->second > share) return;
    gaveWay_[victim] = utime_now();
}

bool Places::recentlyGaveWay(const std::string& who) {
    const utime now = utime_now();
    const utime memory(kGaveWayMemorySec, 0);
    // The sharers forgotten now and then, not one by one.
    if (!io::utimeBefore(now, utime_add(gaveWayPruned_, memory))) {
        for (auto it = gaveWay_.begin(); it != gaveWay_.end();)
            it = io::utimeBefore(utime_add(it->second, memory), now) ? gaveWay_.erase(it)
                                                                     : std::next(it);
        gaveWayPruned_ = now;
    }
    auto it = gaveWay_.find(who);
    return it != gaveWay_.end() && io::utimeBefore(now, utime_add(it->second, memory));
}

}  // namespace websrv
