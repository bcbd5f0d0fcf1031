#include "websrv/connection_loop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <memory>
#include <unordered_map>

#include "common/errors.h"
#include "common/form_text.h"
#include "common/numbers.h"
#include "common/text_parse.h"
#include "io/exceptions.h"
#include "io/listen_socket.h"
#include "io/timer.h"
#include "platform/web_host.h"
#include "websrv/config.h"
#include "websrv/connection.h"
#include "websrv/error_web_object.h"
#include "websrv/file_cache.h"
#include "websrv/header_map.h"
#include "websrv/logger.h"
#include "websrv/web_object.h"

namespace websrv {

uint32_t connection_t::nextConnectionId = 0;

connection_t::connection_t(io::ListenSocket& listener, const std::string& serverString)
    : response(serverString), socket(listener), acceptedAt(utime_now()), id(nextConnectionId++) {
    platform::setNoDelay(socket.socket);
}

namespace {

using logger::CRITICAL;
using logger::DEBUG;
using logger::INFORMATION;
using logger::WARNING;

// The form token grants the writes of its session for the session's life,
// as the session id grants its reads. A name is compared as the programs
// may read it: decoded, and in any case.
bool isSecretName(const std::string& raw) {
    std::string name;
    try {
        name = urlDecode(raw);
    } catch (const error::Exception&) {
        name = raw;
    }
    for (const char* secret : {"passwd", "session_id", "kvtoken"})
        if (http::equalsNoCase(name, secret)) return true;
    return false;
}

// The least rate of a body that the server waits for: a client that sends
// less than this many bytes a second over a window (kBodyRateWindowSec, or
// time_out when that is shorter) is let go. A short window frees a place
// held by a crawling body in seconds, not in a whole time_out.
constexpr uint64_t kMinBodyBytesPerSecond = 1024;
constexpr int32_t kBodyRateWindowSec = 10;
// An address whose connection gave way to a new client is not let to push
// another out for this long.
constexpr int32_t kGaveWayMemorySec = 10;
// A connection whose wait for a request, or hold of its place for its
// client, began less than this long ago gives way to a new client of
// another address only after those that began theirs earlier (unless its
// own address holds more than its share).
constexpr int32_t kLeastWaitSec = 1;
// New clients of an address that holds every place it may, let in beyond
// the places until their request heads are in, at most: each may then take
// the place of its own address's connection that feeds its body slowest.
constexpr std::size_t kMostClaimants = 16;
// A new client let in so has this long for its request head, from its
// accept: a browser sends it at once, and one that sends nothing is closed
// as one refused at the maximum would be.
constexpr int32_t kClaimHeadSec = 2;

// The lines of accepts, refusals, evictions, failed reads, connections
// that failed while answered and every other line a client's request
// causes (a refused request, a missing file, an error's access line): of
// each peer address the first kLinesPerPeer of an interval are written, and
// of all addresses together no more than kLinesOverall; the rest are
// counted and told in one line when the interval ends, so that a flood of
// connections or requests from one address or from many does not fill the
// disk.
constexpr unsigned kLinesPerPeer = 10;
constexpr unsigned kLinesOverall = 50;
constexpr int32_t kLineIntervalSec = 1;

class PeerLines {
  public:
    enum Kind {
        Accepted,
        Refused,
        ClosedWaiting,
        ClosedHolding,
        ReadFailed,
        Failed,
        Request,
        kKinds
    };

    // Whether the line of this kind for peer is written; otherwise it is
    // counted. A line counted first in an interval arms the timer, whose
    // hand-out writes the summary.
    bool mayWrite(const std::string& peer, Kind kind) {
        const utime now = utime_now();
        if (!io::utimeBefore(now, utime_add(intervalStart_, utime(kLineIntervalSec, 0)))) {
            writeSummary();
            written_.clear();
            writtenOverall_ = 0;
            intervalStart_ = now;
        }
        if (writtenOverall_ < kLinesOverall) {
            unsigned& n = written_[peer];
            if (n < kLinesPerPeer) {
                ++n;
                ++writtenOverall_;
                return true;
            }
        }
        if (!anyCounted_) {
            anyCounted_ = true;
            timer.deadline = utime_add(intervalStart_, utime(kLineIntervalSec, 0));
        }
        ++counted_[kind];
        ++byPeer_[peer];
        return false;
    }

    // The summary of what was counted since the last one, if anything was.
    void writeSummary() {
        if (!anyCounted_) return;
        std::string most;
        uint64_t mostCount = 0;
        for (const auto& [peer, n] : byPeer_) {
            if (n > mostCount) {
                most = peer;
                mostCount = n;
            }
        }
        const std::string text =
            "Not logged one by one since the last such line: " +
            std::to_string(counted_[Accepted]) + " accepted connections, " +
            std::to_string(counted_[Refused]) + " refused at the maximum, " +
            std::to_string(counted_[ClosedWaiting]) +
            " closed that waited longest for a request, " +
            std::to_string(counted_[ClosedHolding]) + " closed that held their place longest, " +
            std::to_string(counted_[ReadFailed]) + " closed when reading from them failed, " +
            std::to_string(counted_[Failed]) + " closed when answering them failed, " +
            std::to_string(counted_[Request]) + " lines about their requests; from " +
            std::to_string(byPeer_.size()) + (byPeer_.size() == 1 ? " address" : " addresses") +
            ", most from " + most + " (" + std::to_string(mostCount) + ")";
        log(counted_[Refused] != 0 || counted_[ReadFailed] != 0 || counted_[Failed] != 0 ||
                    counted_[Request] != 0
                ? WARNING
                : INFORMATION,
            text);
        anyCounted_ = false;
        for (uint64_t& c : counted_) c = 0;
        byPeer_.clear();
    }

    bool timerArmed() const { return anyCounted_; }
    io::Timer timer;

  private:
    utime intervalStart_ = utime(0, 0);
    std::unordered_map<std::string, unsigned> written_;
    unsigned writtenOverall_ = 0;
    std::unordered_map<std::string, uint64_t> byPeer_;
    uint64_t counted_[kKinds] = {};
    bool anyCounted_ = false;
};

// The system's notices of changes in the web directory, waited for with
// the rest: a kept file that was removed is let go of when they come.
class FileNotices : public io::Selectable {
  public:
    explicit FileNotices(FileCache& files) : files_(files) {}
    std::string name() const override { return "File change notices"; }
    platform::Handle handle() const override { return files_.noticeHandle(); }
    bool isReady() override { return false; }
    FileCache& files() { return files_; }

  private:
    FileCache& files_;
};

// Resource shortages at accept: they last until connections end, so they
// are logged once and the listener waits between attempts.
bool isShortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

class Loop {
  public:
    explicit Loop(io::Signal& stop) : stop_(stop) {}
    ~Loop() {
        if (current == this) current = nullptr;
    }
    bool run(const std::function<void()>& started);
    // A line that a request of peer caused, under the cap of the peer lines.
    void clientLine(int level, const std::string& peer, const std::string& text);

    // The running loop, whose peer lines the request handlers' lines share.
    static Loop* current;

  private:
    ConnectionKey none() { return connections_.end(); }
    void accept();
    // Waits for the end of the interval of the peer lines once one was
    // counted.
    void armPeerLines();
    // The line of a new client closed unanswered at the maximum.
    void refusedLine(const std::string& peer);
    void connectionEvent(io::Selectable* s, ConnectionKey key);
    // The bytes of a request being received; the web object once its header
    // is complete.
    void receive(ConnectionKey key, const std::string& bytes);
    // Hands the web object the ready selectable (its start when null),
    // ending the request when it is done and the connection when it fails.
    // loopReads: the loop still reads the client, and stops when the object
    // goes on waiting.
    void drive(ConnectionKey key, io::Selectable* s, bool loopReads = false);
    void endRequest(ConnectionKey key);
    void endOneRequest(ConnectionKey key);
    void stopReading(connection_t& c);
    void close(ConnectionKey key);
    void deleteWebObject(connection_t& c);
    void shutdown();
    using Places = std::unordered_map<std::string, std::size_t>;
    // The places taken: every connection but the new clients let in beyond
    // them until their request heads are in.
    std::size_t placesTaken() const { return connections_.size() - claimants_; }
    // Closes a connection that waits for a request, for a new client from
    // peer: of peer's own address only when ownOnly; when settledOnly, none
    // of an address within its share that has waited less than a moment.
    // False when there is none such.
    bool evictWaiting(const std::string& peer, bool ownOnly, bool settledOnly, const Places& places,
                      std::size_t share);
    // The address that holds the most places over its share; empty when
    // none holds more than its share.
    static std::string mostOverShare(const Places& places, std::size_t share);
    // Makes room for a new client from peer when every place is taken: a
    // connection whose client stopped sending while its program works
    // gives way first, then one that waits for a request, else one of those
    // that hold a place for a client: those whose body is still to come (a
    // program waits for it) and those whose answer waits for the client to
    // read it. An address that holds more than its share of the places
    // (max_connections over the addresses that hold one, the new client's
    // counted) gives way first; otherwise, and within it, the connection
    // that has waited (or held its place) longest. A new client whose own
    // address holds its share, or gave way a moment ago, displaces only its
    // own address's connections, and only once its request is in (a claim).
    // Claim: no room was made, but the new client's address holds a
    // connection that waits for a request or whose body is still coming,
    // whose place the new client may take once its own request is in.
    enum class Room { Made, None, Claim };
    Room makeRoomFor(const std::string& peer);
    // A connection whose client ended its sending side while its program
    // works gives way first: its client may be gone.
    bool evictEnded();
    // A new client let in beyond the places has its head in: it takes a
    // place that is free or, when its whole request is in, the place of its
    // own address's connection that waited longest for a request, else of
    // the one that has fed its body slowest in the last seconds; else it is
    // closed. While its body is still coming and such a place may be taken
    // once it is in, and mayWait, it stays a claimant (true, and still
    // c.claimant) until its time for its request ends. False when it was
    // closed.
    bool settleClaim(ConnectionKey key, bool mayWait);
    bool evictSlowestFeeder(const std::string& peer);
    // Room for a new client let in beyond the places: when all such are
    // taken, one of them gives way (roomForClaimant's order).
    bool roomForClaimant(const std::string& peer);
    // Closes the connection that holds its place for its client longest
    // (of the address most over its share first); when settledOnly, none of
    // another address that began to hold it less than a moment ago.
    bool evictHolding(const std::string& peer, bool settledOnly, const Places& places,
                      std::size_t share);
    static bool holdsForClient(connection_t& c);
    // An address that lost a place within its share to a new client of
    // another pushes out no other for a while: connecting again at once, it
    // would take the place of the next one in a ring. One that held more
    // than its share, or lost a place to its own, is not held back by it.
    void noteGaveWay(const std::string& victim, const std::string& peer, const Places& places,
                     std::size_t share);
    // Whether a connection from peer gave way to a new client within the
    // last kGaveWayMemorySec.
    bool recentlyGaveWay(const std::string& peer);
    // The window of the body's least rate.
    static utime rateWindow();
    void arm(connection_t& c);
    // A timer event: false when the connection is to be closed as timed out.
    bool timerStillRuns(connection_t& c);
    // A handler began: the idle time-out, and the rate window when it waits
    // for the body.
    void handlerStarted(connection_t& c);

    io::Signal& stop_;
    WebSelector selector_;
    ConnectionList connections_;
    FileCache files_;
    std::unique_ptr<io::ListenSocket> listener_;
    io::Timer markTimer_;
    io::Timer rotateTimer_;
    logger::FileLogger* file_ = nullptr;
    PeerLines peerLines_;
    // When a connection of each address last gave way to a new client.
    std::unordered_map<std::string, utime> gaveWay_;
    utime gaveWayPruned_ = utime(0, 0);
    std::unique_ptr<FileNotices> notices_;
    // Accepts refused for a shortage of descriptors or memory since the
    // episode's first, which alone was logged.
    uint64_t refusedInShortage_ = 0;
    bool inShortage_ = false;
    std::size_t claimants_ = 0;
    // A request that ends while the one before ends (the next one pipelined
    // behind it, answered at once) is ended by the outer call, so that a
    // long pipeline does not nest a call per request.
    bool ending_ = false;
    bool endAgain_ = false;
};

Loop* Loop::current = nullptr;

utime after(const utime& d) { return utime_add(utime_now(), d); }

void Loop::clientLine(int level, const std::string& peer, const std::string& text) {
    if (!logs(level)) return;
    if (peerLines_.mayWrite(peer, PeerLines::Request)) log(level, text);
    armPeerLines();
}

void Loop::arm(connection_t& c) {
    c.timer.deadline = c.idleDeadline;
    if (io::utimeBefore(c.rateCheckAt, c.timer.deadline)) c.timer.deadline = c.rateCheckAt;
}

utime Loop::rateWindow() {
    if (config.time_out.sec < kBodyRateWindowSec) return config.time_out;
    return utime(kBodyRateWindowSec, 0);
}

void Loop::handlerStarted(connection_t& c) {
    c.idleDeadline = after(config.time_out);
    c.rateCheckAt = utime_never;
    c.holdingSince = utime_now();
    if (c.webObject != nullptr && !c.request.bodyComplete()) {
        c.rateCheckAt = after(rateWindow());
        c.rateMark = c.request.bodyReceived();
    }
    arm(c);
}

bool Loop::timerStillRuns(connection_t& c) {
    const utime now = utime_now();
    if (c.webObject != nullptr && !c.request.bodyComplete() &&
        !io::utimeBefore(now, c.rateCheckAt)) {
        const utime window = rateWindow();
        const uint64_t got = c.request.bodyReceived() - c.rateMark;
        const uint64_t least = kMinBodyBytesPerSecond * static_cast<uint64_t>(window.sec);
        if (c.webObject->waitsForClient() && got < least) {
            clientLine(WARNING, c.peer(),
                       "The client " + c.peer() + " sent its request body too slowly (" +
                           std::to_string(got) + " bytes in " + std::to_string(window.sec) + " s)");
            return false;
        }
        c.rateMark = c.request.bodyReceived();
        c.rateCheckAt = after(window);
    }
    if (!io::utimeBefore(now, c.idleDeadline)) return false;
    arm(c);
    return true;
}

bool Loop::evictWaiting(const std::string& peer, bool ownOnly, bool settledOnly,
                        const Places& places, std::size_t share) {
    const std::string over = mostOverShare(places, share);
    // A connection of another address that is within its share and has
    // waited less than a moment is passed over while another may go: one
    // accepted in the same burst as the new client, its request not read
    // yet, is not pushed out by it.
    const utime settled = utime_diff(utime_now(), utime(kLeastWaitSec, 0));
    auto rank = [&](const connection_t& c) {
        // The address most over its share first, then a connection idle
        // between requests before one whose head is coming in.
        return (c.peer() == over ? 0 : 2) + (c.request.begun() ? 1 : 0);
    };
    ConnectionKey first = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (c.webObject != nullptr || c.claimant) continue;
        if (ownOnly && c.peer() != peer) continue;
        if (settledOnly && io::utimeBefore(settled, c.waitingSince)) {
            auto p = places.find(c.peer());
            if (p == places.end() || p->second <= share) continue;
        }
        if (first == none()) {
            first = k;
            continue;
        }
        const int r = rank(c);
        const int best = rank(**first);
        if (r < best || (r == best && io::utimeBefore(c.waitingSince, (*first)->waitingSince)))
            first = k;
    }
    if (first == none()) return false;
    const std::string victim = (*first)->peer();
    if (peerLines_.mayWrite(victim, PeerLines::ClosedWaiting))
        log(INFORMATION, "Closed the connection from " + victim +
                             " that waited longest for a request, for a new client");
    noteGaveWay(victim, peer, places, share);
    close(first);
    return true;
}

std::string Loop::mostOverShare(const Places& places, std::size_t share) {
    std::string over;
    std::size_t overBy = 0;
    for (const auto& [address, n] : places) {
        if (n > share && n - share > overBy) {
            over = address;
            overBy = n - share;
        }
    }
    return over;
}

Loop::Room Loop::makeRoomFor(const std::string& peer) {
    if (evictEnded()) return Room::Made;
    Places places;
    for (connection_t* c : connections_)
        if (!c->claimant) ++places[c->peer()];
    ++places[peer];
    const std::size_t share = std::max<std::size_t>(1, config.max_connections / places.size());
    // A client whose address holds its share already, or gave way to a new
    // client a moment ago, takes the place of none of another address: a
    // crowd that connects again at once would otherwise push out whoever
    // came between its connections, and its own in a ring, starting a
    // program at every turn. Once its whole request is in, it may take the
    // place of its own address's connection that waited longest for a
    // request, else of the one that feeds its body slowest: decided then,
    // not now, so that such a crowd's connections, whose requests are still
    // coming, take no place of their own.
    if (places[peer] > share || recentlyGaveWay(peer)) {
        for (const connection_t* c : connections_)
            if (c->peer() == peer && !c->claimant &&
                (c->webObject == nullptr || !c->request.bodyComplete()))
                return Room::Claim;
        return Room::None;
    }
    // Otherwise some connection gives way unless every one is busy with
    // its request: one that waits for a request, then one that holds its
    // place for its client, first of those that began their wait or hold
    // a moment ago or more, then of the others. Clients that connect again
    // (or ask again on their connection) more often than a moment would
    // otherwise keep every place for themselves, and a client whose answer
    // fills its socket for a moment would be pushed out first among them.
    if (evictWaiting(peer, false, true, places, share) || evictHolding(peer, true, places, share) ||
        evictWaiting(peer, false, false, places, share) || evictHolding(peer, false, places, share))
        return Room::Made;
    return Room::None;
}

bool Loop::evictEnded() {
    ConnectionKey longest = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (!c.inputEnded || c.webObject == nullptr || c.claimant) continue;
        if (longest == none() || io::utimeBefore(c.holdingSince, (*longest)->holdingSince))
            longest = k;
    }
    if (longest == none()) return false;
    connection_t& c = **longest;
    if (peerLines_.mayWrite(c.peer(), PeerLines::ClosedHolding))
        log(INFORMATION, "Closed the connection from " + c.peer() +
                             " whose client had stopped sending, for a new client");
    c.webObject->timedOut();
    deleteWebObject(c);
    close(longest);
    return true;
}

bool Loop::evictSlowestFeeder(const std::string& peer) {
    // The rate over the window begun at the last check of the body's rate,
    // a second at least, so that a connection that began to feed a moment
    // ago is not judged by a few bytes.
    const utime now = utime_now();
    const utime window = rateWindow();
    ConnectionKey slowest = none();
    double slowestRate = 0;
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (c.claimant || c.peer() != peer || c.webObject == nullptr || c.request.bodyComplete())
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
    connection_t& c = **slowest;
    if (peerLines_.mayWrite(c.peer(), PeerLines::ClosedHolding))
        log(INFORMATION, "Closed the connection from " + c.peer() +
                             " that fed its body slowest, for a new client of its address");
    c.webObject->timedOut();
    deleteWebObject(c);
    close(slowest);
    return true;
}

bool Loop::roomForClaimant(const std::string& peer) {
    if (claimants_ < kMostClaimants) return true;
    // One that has sent nothing yet before one whose head is coming in,
    // its own address's before another's, the oldest first.
    auto rank = [&](const connection_t& c) {
        return (c.request.begun() ? 2 : 0) + (c.peer() == peer ? 0 : 1);
    };
    ConnectionKey victim = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        const connection_t& c = **k;
        if (!c.claimant) continue;
        if (victim == none() || rank(c) < rank(**victim) ||
            (rank(c) == rank(**victim) && io::utimeBefore(c.acceptedAt, (*victim)->acceptedAt)))
            victim = k;
    }
    if (victim == none()) return false;
    refusedLine((*victim)->peer());
    close(victim);
    return true;
}

bool Loop::settleClaim(ConnectionKey key, bool mayWait) {
    connection_t& c = **key;
    const std::string peer = c.peer();
    // Still a claimant while the others are looked at: none of the
    // evictions takes it for one of its own address's. Its address may no
    // longer hold more than its share (its connection that was there at the
    // accept has ended): then it makes room as any new client does.
    bool room = placesTaken() < config.max_connections;
    if (!room) {
        const Room r = makeRoomFor(peer);
        room = r == Room::Made;
        // A request of its own whose body is still to come would only take
        // one slow body's place for another: a crowd that connects again at
        // once would push out its own in a ring and start a program at
        // every turn.
        // One whose body is still coming keeps its claim, within the time
        // it has for its request, until its whole request is in (each
        // segment tries again).
        if (r == Room::Claim && mayWait && !c.request.bodyComplete()) return true;
        if (r == Room::Claim) {
            Places places;
            for (connection_t* o : connections_)
                if (!o->claimant) ++places[o->peer()];
            const std::size_t share = std::max<std::size_t>(
                1, config.max_connections / std::max<std::size_t>(1, places.size()));
            room = evictWaiting(peer, true, false, places, share) || evictSlowestFeeder(peer);
        }
    }
    if (!room) {
        refusedLine(peer);
        close(key);
        return false;
    }
    c.claimant = false;
    --claimants_;
    return true;
}

bool Loop::holdsForClient(connection_t& c) {
    if (c.webObject == nullptr) return false;
    return !c.request.bodyComplete() || !c.socket.output().isReady();
}

bool Loop::evictHolding(const std::string& peer, bool settledOnly, const Places& places,
                        std::size_t share) {
    // The address most over its share, and the longest held of each kind.
    const std::string over = mostOverShare(places, share);
    const utime settled = utime_diff(utime_now(), utime(kLeastWaitSec, 0));
    ConnectionKey longest = none();
    ConnectionKey longestOver = none();
    for (ConnectionKey k = connections_.begin(); k != connections_.end(); ++k) {
        connection_t& c = **k;
        if (!holdsForClient(c)) continue;
        if (settledOnly && c.peer() != over && io::utimeBefore(settled, c.holdingSince)) continue;
        if (longest == none() || io::utimeBefore(c.holdingSince, (*longest)->holdingSince))
            longest = k;
        if (!over.empty() && c.peer() == over &&
            (longestOver == none() ||
             io::utimeBefore(c.holdingSince, (*longestOver)->holdingSince)))
            longestOver = k;
    }
    const ConnectionKey victim = longestOver != none() ? longestOver : longest;
    if (victim == none()) return false;
    connection_t& c = **victim;
    if (peerLines_.mayWrite(c.peer(), PeerLines::ClosedHolding))
        log(INFORMATION, "Closed the connection from " + c.peer() +
                             " that held its place longest, for a new client");
    noteGaveWay(c.peer(), peer, places, share);
    if (c.webObject != nullptr) {
        c.webObject->timedOut();
        deleteWebObject(c);
    }
    close(victim);
    return true;
}

void Loop::noteGaveWay(const std::string& victim, const std::string& peer, const Places& places,
                       std::size_t share) {
    if (victim == peer) return;
    auto p = places.find(victim);
    if (p != places.end() && p->second > share) return;
    gaveWay_[victim] = utime_now();
}

bool Loop::recentlyGaveWay(const std::string& peer) {
    const utime now = utime_now();
    const utime memory(kGaveWayMemorySec, 0);
    // The addresses forgotten now and then, not one by one.
    if (!io::utimeBefore(now, utime_add(gaveWayPruned_, memory))) {
        for (auto it = gaveWay_.begin(); it != gaveWay_.end();)
            it = io::utimeBefore(utime_add(it->second, memory), now) ? gaveWay_.erase(it)
                                                                     : std::next(it);
        gaveWayPruned_ = now;
    }
    auto it = gaveWay_.find(peer);
    return it != gaveWay_.end() && io::utimeBefore(now, utime_add(it->second, memory));
}

void Loop::accept() {
    std::unique_ptr<connection_t> c;
    try {
        c = std::make_unique<connection_t>(*listener_, config.server_string);
    } catch (const error::Exception& e) {
        if (!isShortage(listener_->lastError())) {
            log(WARNING, "Error while accepting connection: " + e.text());
            return;
        }
        // Each wake-up of the episode would log the same line: the first
        // says it, the end counts the rest, and the listener waits a moment
        // between attempts.
        if (!inShortage_) log(WARNING, "Error while accepting connection: " + e.text());
        inShortage_ = true;
        ++refusedInShortage_;
        listener_->pause();
        return;
    }
    if (inShortage_) {
        log(WARNING, "Accepting connections again; " + std::to_string(refusedInShortage_) +
                         " were refused for want of resources");
        inShortage_ = false;
        refusedInShortage_ = 0;
    }
    // Clients that hold connections open without asking anything (or ask
    // one byte at a time), that feed a program its body slowly or that do
    // not read their answers would otherwise shut every new one out.
    Room room = Room::Made;
    if (placesTaken() >= config.max_connections) room = makeRoomFor(c->peer());
    if (room == Room::Claim && roomForClaimant(c->peer())) {
        c->claimant = true;
        ++claimants_;
    }
    if (placesTaken() < config.max_connections || c->claimant) {
        if (peerLines_.mayWrite(c->peer(), PeerLines::Accepted))
            log(INFORMATION, "Accepted connection from " + c->peer());
        c->idleDeadline = after(c->claimant ? utime(kClaimHeadSec, 0) : config.time_out);
        c->waitingSince = utime_now();
        arm(*c);
        connection_t* raw = c.release();
        ConnectionKey key = connections_.insert(connections_.end(), raw);
        selector_.add(&raw->socket.input(), key);
        selector_.add(&raw->timer, key);
    } else {
        refusedLine(c->peer());
    }
    armPeerLines();
}

void Loop::refusedLine(const std::string& peer) {
    if (peerLines_.mayWrite(peer, PeerLines::Refused))
        log(WARNING, "Cannot accept new connection from: " + peer +
                         ": Already at maximum allowed connections (" +
                         std::to_string(config.max_connections) + ").");
    armPeerLines();
}

void Loop::armPeerLines() {
    if (peerLines_.timerArmed() && selector_.keyOf(&peerLines_.timer) == nullptr)
        selector_.add(&peerLines_.timer, none());
}

void Loop::deleteWebObject(connection_t& c) {
    delete c.webObject;
    c.webObject = nullptr;
}

void Loop::close(ConnectionKey key) {
    connection_t* c = *key;
    if (c->claimant) --claimants_;
    if (selector_.keyOf(&c->timer) != nullptr) selector_.remove(&c->timer);
    if (selector_.keyOf(&c->socket.input()) != nullptr) selector_.remove(&c->socket.input());
    connections_.erase(key);
    delete c;
}

void Loop::receive(ConnectionKey key, const std::string& bytes) {
    connection_t& c = **key;
    try {
        c.request.feed(bytes);
    } catch (const http::invalid_http_error& e) {
        clientLine(WARNING, c.peer(), "Error in client request: " + maskedSecrets(e.text()));
        // One let in beyond the places is answered in one only.
        if (c.claimant && !settleClaim(key, false)) return;
        if (selector_.keyOf(&c.socket.input()) != nullptr) selector_.remove(&c.socket.input());
        c.webObject = new ErrorWebObject(e.status(), e.text(), selector_, key);
        handlerStarted(c);
        return;
    }
    if (c.request.headerParsed()) {
        if (c.claimant && !settleClaim(key, true)) return;
        if (c.claimant) {
            if (selector_.keyOf(&c.socket.input()) == nullptr)
                selector_.add(&c.socket.input(), key);
            return;
        }
        // The client is not read while a handler runs. A program's handler
        // may read the body itself; the others do not, and an answer they
        // give at once leaves the socket waiting for the next request.
        const bool program = mayRunProgram(c.request);
        if (program) stopReading(c);
        c.webObject = createWebObject(selector_, key, files_);
        handlerStarted(c);
        drive(key, nullptr, !program);
    } else if (selector_.keyOf(&c.socket.input()) == nullptr) {
        selector_.add(&c.socket.input(), key);
    }
}

void Loop::connectionEvent(io::Selectable* s, ConnectionKey key) {
    connection_t& c = **key;
    if (s == &c.timer) {
        if (timerStillRuns(c)) return;
        if (c.claimant) {
            refusedLine(c.peer());
        } else if (c.webObject == nullptr) {
            log(INFORMATION, "An idle connection timed out");
        } else {
            log(WARNING, "A connection timed out while still handling the request");
            c.webObject->timedOut();
            deleteWebObject(c);
        }
        close(key);
        return;
    }
    if (c.webObject == nullptr) {
        // The head has time_out from its first byte: a client that sends
        // it a byte at a time does not keep the connection by that.
        if (!c.request.begun() && !c.claimant) {
            c.idleDeadline = after(config.time_out);
            arm(c);
        }
        if (s != &c.socket.input())
            error::assertFail("Selected is not socket.in() in new connection" + s->name());
        std::string bytes;
        try {
            const char* data = nullptr;
            const std::size_t n = c.socket.input().readBegin(data);
            bytes.assign(data, n);
            c.socket.input().readCommit(n);
        } catch (const io::EEndOfStream&) {
            close(key);
            return;
        } catch (const error::Exception& e) {
            // A flood of connections that end with a reset would write a
            // line each.
            if (peerLines_.mayWrite(c.peer(), PeerLines::ReadFailed))
                log(WARNING, "Unable to read data from: " + s->name() + ": " + e.text());
            armPeerLines();
            close(key);
            return;
        }
        receive(key, bytes);
        return;
    }
    c.idleDeadline = after(config.time_out);
    arm(c);
    drive(key, s);
}

void Loop::drive(ConnectionKey key, io::Selectable* s, bool loopReads) {
    connection_t& c = **key;
    try {
        if (s == nullptr) {
            c.webObject->start();
        } else {
            c.webObject->handle(s);
        }
    } catch (const http::invalid_http_error& e) {
        clientLine(WARNING, c.peer(), "Error handling request: " + maskedSecrets(e.text()));
        deleteWebObject(c);
        c.response = http::Response(config.server_string);
        stopReading(c);
        c.webObject = new ErrorWebObject(e.status(), e.text(), selector_, key);
        handlerStarted(c);
        return;
    } catch (const error::Exception& e) {
        // Clients that reset their connections while answered would write
        // a line each.
        if (peerLines_.mayWrite(c.peer(), PeerLines::Failed))
            log(WARNING, "Error handling connection ID " + std::to_string(c.id) + ": " + e.text());
        armPeerLines();
        try {
            deleteWebObject(c);
        } catch (const error::Exception& e2) {
            log(WARNING,
                "I/O error cleaning up connection ID " + std::to_string(c.id) + ": " + e2.text());
        }
        close(key);
        return;
    }
    if (c.webObject->done) {
        endRequest(key);
    } else if (loopReads) {
        stopReading(c);
    }
}

void Loop::stopReading(connection_t& c) {
    if (selector_.keyOf(&c.socket.input()) != nullptr) selector_.remove(&c.socket.input());
}

void Loop::endRequest(ConnectionKey key) {
    if (ending_) {
        endAgain_ = true;
        return;
    }
    ending_ = true;
    do {
        endAgain_ = false;
        endOneRequest(key);
    } while (endAgain_);
    ending_ = false;
}

void Loop::endOneRequest(ConnectionKey key) {
    connection_t& c = **key;
    if (logs(DEBUG))
        log(DEBUG, "Handled connection from " + c.peer() + " in " +
                       double2str(utime2double(utime_diff(utime_now(), c.acceptedAt)), 0, -1) +
                       " seconds.");
    const http::Response& r = c.response;
    const std::string status = r.statusText.empty() ? http::statusText(r.status)
                                                    : std::to_string(r.status) + " " + r.statusText;
    // A refused request's line quotes what a client may make as long as it
    // likes; it is capped as the other lines of clients are.
    const bool refused = r.status >= 400;
    if (logs(INFORMATION) && refused) {
        const std::string target =
            c.request.requestLineRead() ? maskedTarget(c.request.rawTarget()) : "";
        clientLine(INFORMATION, c.peer(),
                   http::clientText(maskedSecrets(c.request.methodText())) + ' ' +
                       http::clientText(target) + ' ' + c.peer() + ' ' + status);
    } else if (logs(INFORMATION)) {
        const std::string target =
            c.request.requestLineRead() ? maskedTarget(c.request.rawTarget()) : "";
        // The method of a refused request line may be any text of it.
        const std::string method = maskedSecrets(c.request.methodText());
        std::string line;
        line.reserve(method.size() + target.size() + c.peer().size() + status.size() + 3);
        line += method;
        line += ' ';
        line += target;
        line += ' ';
        line += c.peer();
        line += ' ';
        line += status;
        log(INFORMATION, line);
    }
    // A body that has not arrived whole would be read as the next request.
    const bool keepAlive = r.keepAlive && c.request.bodyComplete();
    deleteWebObject(c);
    if (!keepAlive) {
        close(key);
        return;
    }
    // A request the client sent behind this one (pipelining) has begun
    // already in what this one read.
    const std::string next = c.request.takeLeftover();
    c.request = http::Request();
    c.response = http::Response(config.server_string);
    c.idleDeadline = after(config.time_out);
    c.rateCheckAt = utime_never;
    c.waitingSince = utime_now();
    arm(c);
    receive(key, next);
}

void Loop::shutdown() {
    selector_.remove(&markTimer_);
    selector_.remove(&rotateTimer_);
    selector_.remove(&stop_);
    selector_.remove(listener_.get());
    if (selector_.keyOf(&peerLines_.timer) != nullptr) selector_.remove(&peerLines_.timer);
    if (notices_) selector_.remove(notices_.get());
    while (!connections_.empty()) {
        connection_t& c = *connections_.front();
        deleteWebObject(c);
        close(connections_.begin());
    }
    listener_.reset();
}

bool Loop::run(const std::function<void()>& started) {
    file_ = dynamic_cast<logger::FileLogger*>(fileLog);
    listener_ = std::make_unique<io::ListenSocket>(config.port, 0u, 100);
    // The stop comes first among the handles: when a flood keeps the
    // listener ready at every wait, the stop is still the one handed out.
    selector_.add(&stop_, none());
    selector_.add(listener_.get(), none());
    markTimer_.deadline = after(config.tick_time);
    selector_.add(&markTimer_, none());
    rotateTimer_.deadline = utime_add(file_->creationTime(), config.log_rotate_time);
    selector_.add(&rotateTimer_, none());
    if (files_.noticeHandle() >= 0) {
        notices_ = std::make_unique<FileNotices>(files_);
        selector_.add(notices_.get(), none());
    }
    current = this;
    fileLog->write_log(INFORMATION, config.server_string + " started");
    eventLog->write_log(INFORMATION, config.server_string + " started");
    if (started) started();
    while (true) {
        auto [s, key] = selector_.wait();
        if (key != none()) {
            connectionEvent(s, key);
        } else if (s == &markTimer_) {
            log(INFORMATION, "-- MARK --");
            markTimer_.deadline = after(config.tick_time);
        } else if (s == &rotateTimer_) {
            file_->rotate();
            utime next = utime_add(file_->creationTime(), config.log_rotate_time);
            // A file begun just now and a rotation time of 0 would rotate at
            // every turn: the next one comes a second later at the soonest.
            if (!io::utimeBefore(utime_now(), next)) next = after(utime(1, 0));
            rotateTimer_.deadline = next;
        } else if (s == listener_.get()) {
            accept();
        } else if (s == &peerLines_.timer) {
            peerLines_.writeSummary();
            selector_.remove(&peerLines_.timer);
        } else if (notices_ && s == notices_.get()) {
            files_.takeNotices();
        } else if (s == &stop_) {
            peerLines_.writeSummary();
            fileLog->write_log(INFORMATION, config.server_string + " shutting down");
            eventLog->write_log(INFORMATION, config.server_string + " shutting down");
            shutdown();
            return true;
        } else {
            const std::string text = "Listen socket with selectable " + s->name() + " returned";
            std::cerr << text << std::endl;
            eventLog->write_log(CRITICAL, text);
            fileLog->write_log(CRITICAL, text);
            shutdown();
            return false;
        }
    }
}

}  // namespace

void logForClient(int level, const std::string& peer, const std::string& text) {
    if (Loop::current != nullptr) {
        Loop::current->clientLine(level, peer, text);
    } else {
        log(level, text);
    }
}

std::string maskedSecrets(const std::string& text) {
    // A name runs back from its "=" over the characters a secret's name may
    // be written with (letters, digits, "_" and a percent escape's "%"), so
    // that whatever stands before it (a quote of an error's words, a ",", a
    // "/" or "." of a target) ends it; its value runs on to the blank, "&",
    // ";", quote or backslash after it, which may take more than the value
    // but never leaves a part of it.
    static constexpr const char* kValueEnds = " \t&;\"\\";
    const auto nameChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '%';
    };
    std::string out;
    std::size_t from = 0;
    for (std::size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
        std::size_t nameStart = eq;
        while (nameStart > from && nameChar(text[nameStart - 1])) --nameStart;
        if (!isSecretName(text.substr(nameStart, eq - nameStart))) continue;
        std::size_t valueEnd = text.find_first_of(kValueEnds, eq + 1);
        if (valueEnd == std::string::npos) valueEnd = text.size();
        out += text.substr(from, eq + 1 - from) + "***";
        from = valueEnd;
        eq = valueEnd == 0 ? 0 : valueEnd - 1;
        if (valueEnd >= text.size()) break;
    }
    return out + text.substr(from);
}

std::string maskedTarget(const std::string& target) {
    const std::size_t q = target.find('?');
    // A secret outside the query (in the path or an absolute target's
    // authority) is no less a secret.
    if (q == std::string::npos) return maskedSecrets(target);
    std::string out = maskedSecrets(target.substr(0, q)) + "?";
    const std::vector<std::string> parts = splitToList(target.substr(q + 1), '&', true);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '&';
        const std::size_t eq = parts[i].find('=');
        if (eq != std::string::npos && isSecretName(parts[i].substr(0, eq))) {
            out += parts[i].substr(0, eq + 1) + "***";
        } else {
            out += parts[i];
        }
    }
    return out;
}

bool connectionLoop(io::Signal& stop, const std::function<void()>& started) {
    std::unique_ptr<logger::EventLogger> events;
    try {
        events = std::make_unique<logger::EventLogger>(config.log_level, "Kelvun Webserver");
    } catch (const error::Exception& e) {
        std::cerr << "Unable to open system logger/event logger: " << e.text() << std::endl;
        return false;
    }
    eventLog = events.release();
    logger::FileLogger* file = nullptr;
    try {
        file = new logger::FileLogger(config.log_level, config.log_file, eventLog);
        fileLog = file;
    } catch (const error::Exception& e) {
        eventLog->write_log(CRITICAL, "Unable to create FileLogger: " + e.text());
        std::cerr << "Unable to create FileLogger: " << e.text() << std::endl;
        return false;
    }
    // The lines of a turn of the loop leave in one write; whatever way the
    // loop ends, none stays behind.
    struct Collecting {
        explicit Collecting(logger::FileLogger* f) : file(f) { file->collectTurns(true); }
        ~Collecting() { file->collectTurns(false); }
        logger::FileLogger* file;
    } collecting(file);
    try {
        Loop loop(stop);
        return loop.run(started);
    } catch (const error::Exception& e) {
        const std::string text = "Unexpected exception: " + e.text();
        fileLog->write_log(CRITICAL, text);
        eventLog->write_log(CRITICAL, text);
        std::cerr << text << std::endl;
        return false;
    }
}

}  // namespace websrv
