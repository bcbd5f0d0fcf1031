#include "websrv/connection_loop.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/errors.h"
#include "common/form_text.h"
#include "common/line_gate.h"
#include "common/numbers.h"
#include "common/text_parse.h"
#include "io/exceptions.h"
#include "io/held_refusals.h"
#include "io/listen_socket.h"
#include "io/timed_callbacks.h"
#include "io/timer.h"
#include "platform/socket_owner.h"
#include "platform/web_host.h"
#include "websrv/config.h"
#include "websrv/connection.h"
#include "websrv/error_web_object.h"
#include "websrv/file_cache.h"
#include "websrv/header_map.h"
#include "websrv/logger.h"
#include "websrv/peer_lines.h"
#include "websrv/places.h"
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

// How often a claim whose head is in is tried again while it waits.
constexpr int32_t kClaimRetryMicroseconds = 250000;

// Resource shortages at accept: they last until connections end, so they
// are logged once and the listener waits between attempts.
bool isShortage(int code) {
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

class Loop {
  public:
    explicit Loop(io::Signal& stop)
        : stop_(stop),
          peerLines_([this] { armPeerLines(); }),
          places_(connections_, peerLines_, [this](ConnectionKey key) { giveWay(key); }) {}
    ~Loop() {
        if (current == this) current = nullptr;
    }
    bool run(const std::function<void()>& started);
    // A line that a request of peer caused, under the cap of the peer lines.
    void clientLine(int level, const std::string& sharer, const std::string& text);

    // The running loop, whose peer lines the request handlers' lines share.
    static Loop* current;

  private:
    ConnectionKey none() { return connections_.end(); }
    void accept();
    // A client refused at the maximum is closed a moment later, not at
    // once (see holdRefused).
    void holdRefused(std::unique_ptr<connection_t> c);
    void closeHeldRefusals();
    // Waits for the end of the interval of the peer lines once one was
    // counted.
    void armPeerLines();
    // Ends a connection that gives way to a new client: its handler, told
    // that it timed out, and the connection.
    void giveWay(ConnectionKey key);
    void connectionEvent(io::Selectable* s, ConnectionKey key);
    // The bytes of a request being received; the web object once its header
    // is complete.
    void receive(ConnectionKey key, const std::string& bytes);
    // The request's head is in and it holds a place: its web object.
    void startHandler(ConnectionKey key);
    // New clients waiting outside the places whose heads are in take the
    // places that have freed, the first accepted first, before any new
    // client is accepted: decided once a turn, after the turn's event. When
    // a connection went idle between requests in the turn, they try their
    // claims again though every place is taken: such a place may be theirs.
    void placeWaitingClaimants();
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
    void arm(connection_t& c);
    // A claimant whose head is in waits for its place: its claim is tried
    // again a moment later, or it ends at its time.
    void armClaim(connection_t& c);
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
    // The count lines of the log's gates (a program's standard error) fall
    // due as timed callbacks.
    io::Timer callbacks_;
    // Clients refused at the maximum, held unread until they are closed.
    io::HeldRefusals<connection_t> refused_;
    logger::FileLogger* file_ = nullptr;
    PeerLines peerLines_;
    Places places_;
    std::unique_ptr<FileNotices> notices_;
    // Accepts refused for a shortage of descriptors or memory since the
    // episode's first, which alone was logged.
    uint64_t refusedInShortage_ = 0;
    bool inShortage_ = false;
    // A request that ends while the one before ends (the next one pipelined
    // behind it, answered at once) is ended by the outer call, so that a
    // long pipeline does not nest a call per request.
    bool ending_ = false;
    bool endAgain_ = false;
    // A connection was answered and waits for its next request since the
    // waiting claimants last tried their claims.
    bool wentIdle_ = false;
    // The waiting claimants try their claims on the connections gone idle
    // at most once in kIdleLookMicroseconds: each try looks at every
    // connection, and a crowd of keep-alives goes idle hundreds of times a
    // second. The timer's deadline is the next look owed, utime_never
    // when none is.
    io::Timer idleLook_;
    utime nextIdleLook_ = utime(0, 0);
};

Loop* Loop::current = nullptr;

utime after(const utime& d) { return utime_add(utime_now(), d); }

constexpr int32_t kIdleLookMicroseconds = 50000;

void Loop::clientLine(int level, const std::string& sharer, const std::string& text) {
    if (!logs(level)) return;
    if (peerLines_.mayWrite(sharer, PeerLines::Request)) log(level, text);
}

void Loop::arm(connection_t& c) {
    c.timer.deadline = c.idleDeadline;
    if (io::utimeBefore(c.rateCheckAt, c.timer.deadline)) c.timer.deadline = c.rateCheckAt;
}

void Loop::armClaim(connection_t& c) {
    arm(c);
    const utime retry = after(utime(0, kClaimRetryMicroseconds));
    if (io::utimeBefore(retry, c.timer.deadline)) c.timer.deadline = retry;
}

void Loop::handlerStarted(connection_t& c) {
    c.idleDeadline = after(config.time_out);
    c.rateCheckAt = utime_never;
    c.holdingSince = utime_now();
    c.lastActive = c.holdingSince;
    if (c.webObject != nullptr && !c.request.bodyComplete()) {
        c.rateCheckAt = after(bodyRateWindow());
        c.rateMark = c.request.bodyReceived();
    }
    arm(c);
}

bool Loop::timerStillRuns(connection_t& c) {
    const utime now = utime_now();
    if (c.webObject != nullptr && !c.request.bodyComplete() &&
        !io::utimeBefore(now, c.rateCheckAt)) {
        const utime window = bodyRateWindow();
        const uint64_t got = c.request.bodyReceived() - c.rateMark;
        const uint64_t least = kMinBodyBytesPerSecond * static_cast<uint64_t>(window.sec);
        if (c.webObject->waitsForClient() && got < least) {
            clientLine(WARNING, c.sharer,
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
    // A local client's share of the places is its account's, whatever
    // address of this host it comes from.
    c->localOwner = platform::localPeerOwner(c->socket.socket);
    c->sharer = sharerOf(c->peer(), c->localOwner);
    // While a place is free a new client takes it. When every place is
    // taken it waits outside them, a few of each sharer, until its request
    // head is in: only then is it known to ask anything, and only then may
    // it make room. Clients that hold connections open without asking
    // anything, and connect again at once when closed, so take no place
    // from one that asks.
    if (places_.full() && places_.roomOutside(c->sharer)) places_.addClaimant(*c);
    if (!places_.full() || c->claimant) {
        // One waiting outside is told when it takes a place, or is refused.
        if (!c->claimant && peerLines_.mayWrite(c->sharer, PeerLines::Accepted))
            log(INFORMATION, "Accepted connection from " + c->peer());
        c->idleDeadline = after(c->claimant ? utime(kClaimHeadSec, 0) : config.time_out);
        c->waitingSince = utime_now();
        arm(*c);
        connection_t* raw = c.release();
        ConnectionKey key = connections_.insert(connections_.end(), raw);
        selector_.add(&raw->socket.input(), key);
        selector_.add(&raw->timer, key);
    } else {
        places_.refusedLine(*c);
        holdRefused(std::move(c));
    }
}

void Loop::holdRefused(std::unique_ptr<connection_t> c) {
    // Closed at once, a crowd that connects again at once would keep the
    // listener's queue full, and the system would drop the next client's
    // connect there: the refused are held a moment unread, as many as the
    // descriptors left outside the places allow, the oldest closed first.
    const std::size_t room = Places::mostOutside();
    const std::size_t waiting = connections_.size() - places_.taken();
    refused_.hold(std::move(c), room > waiting ? room - waiting : 0);
    if (!refused_.empty() && selector_.keyOf(&refused_.timer) == nullptr)
        selector_.add(&refused_.timer, none());
}

void Loop::closeHeldRefusals() {
    refused_.releaseDue();
    if (refused_.empty()) selector_.remove(&refused_.timer);
}

void Loop::giveWay(ConnectionKey key) {
    connection_t& c = **key;
    if (c.webObject != nullptr) {
        c.webObject->timedOut();
        deleteWebObject(c);
    }
    close(key);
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
    places_.closing(*c);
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
        clientLine(WARNING, c.sharer, "Error in client request: " + maskedSecrets(e.text()));
        // One waiting outside the places is answered in one only.
        if (c.claimant && !places_.settleClaim(key, false)) return;
        if (selector_.keyOf(&c.socket.input()) != nullptr) selector_.remove(&c.socket.input());
        c.webObject = new ErrorWebObject(e.status(), e.text(), selector_, key);
        handlerStarted(c);
        return;
    }
    if (c.request.headerParsed()) {
        if (c.claimant && !places_.settleClaim(key, true)) return;
        if (c.claimant) {
            // A whole request waits unread for its place, as long as a
            // silent connection is kept: closed, its client would be told
            // nothing, and a browser shows an empty answer.
            if (c.request.bodyComplete()) c.idleDeadline = after(config.time_out);
            armClaim(c);
            // It is read while its body comes (each segment tries its claim
            // again).
            if (c.request.bodyComplete()) {
                stopReading(c);
            } else if (selector_.keyOf(&c.socket.input()) == nullptr) {
                selector_.add(&c.socket.input(), key);
            }
            return;
        }
        startHandler(key);
    } else if (selector_.keyOf(&c.socket.input()) == nullptr) {
        selector_.add(&c.socket.input(), key);
    }
}

void Loop::startHandler(ConnectionKey key) {
    connection_t& c = **key;
    c.asked = true;
    // The client is not read while a handler runs. A program's handler
    // may read the body itself; the others do not, and an answer they
    // give at once leaves the socket waiting for the next request.
    const bool program = mayRunProgram(c.request);
    if (program) stopReading(c);
    c.webObject = createWebObject(selector_, key, files_);
    handlerStarted(c);
    drive(key, nullptr, !program);
}

void Loop::placeWaitingClaimants() {
    for (;;) {
        for (ConnectionKey key = places_.claimantForFreePlace(); key != none();
             key = places_.claimantForFreePlace()) {
            // A place is free: the claim is settled at once.
            if (!places_.settleClaim(key, true) || (*key)->claimant) return;
            startHandler(key);
        }
        if (!wentIdle_) return;
        const utime now = utime_now();
        if (io::utimeBefore(now, nextIdleLook_)) {
            if (selector_.keyOf(&idleLook_) == nullptr) {
                idleLook_.deadline = nextIdleLook_;
                selector_.add(&idleLook_, none());
            }
            return;
        }
        wentIdle_ = false;
        nextIdleLook_ = utime_add(now, utime(0, kIdleLookMicroseconds));
        // Every place is taken, but one may wait idle for its next request,
        // which a claim may take as at its head: without another look the
        // claimant would wait for a free place until its time ran out. One
        // that stays a claimant took no place and ended none, so the rest
        // are still there to try. A claim that stays one tells the same of
        // every later claim of its sharer whose request is as far in: those
        // were accepted after it, and fewer connections have had their turn
        // since.
        bool placed = false;
        std::set<std::pair<std::string, bool>> stayed;
        for (ConnectionKey key : places_.waitingClaimants()) {
            const std::pair<std::string, bool> kind{(*key)->sharer, (*key)->request.bodyComplete()};
            if (stayed.count(kind) != 0) continue;
            if (!places_.settleClaim(key, true)) continue;
            if ((*key)->claimant) {
                stayed.insert(kind);
                continue;
            }
            // Its handler may end its connection, or leave it idle again:
            // the places are looked at once more.
            startHandler(key);
            placed = true;
            break;
        }
        if (!placed) return;
    }
}

void Loop::connectionEvent(io::Selectable* s, ConnectionKey key) {
    connection_t& c = **key;
    if (s == &c.timer) {
        // A claim whose head is in is tried again now and then while it
        // waits: a connection may have come to give way for it since (one
        // that began a moment ago is passed over at first).
        if (c.claimant && c.request.headerParsed() &&
            io::utimeBefore(utime_now(), c.idleDeadline)) {
            if (!places_.settleClaim(key, true)) return;
            if (c.claimant) {
                armClaim(c);
            } else {
                startHandler(key);
            }
            return;
        }
        if (timerStillRuns(c)) return;
        // A claimant's close is told as a refusal (Places::closing).
        if (c.claimant) {
            close(key);
            return;
        }
        if (c.webObject == nullptr) {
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
        if (!c.request.begun() && !c.asked) c.headBegan = utime_now();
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
            if (peerLines_.mayWrite(c.sharer, PeerLines::ReadFailed))
                log(WARNING, "Unable to read data from: " + s->name() + ": " + e.text());
            close(key);
            return;
        }
        receive(key, bytes);
        return;
    }
    c.idleDeadline = after(config.time_out);
    c.lastActive = utime_now();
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
        clientLine(WARNING, c.sharer, "Error handling request: " + maskedSecrets(e.text()));
        deleteWebObject(c);
        c.response = http::Response(config.server_string);
        stopReading(c);
        c.webObject = new ErrorWebObject(e.status(), e.text(), selector_, key);
        handlerStarted(c);
        return;
    } catch (const error::Exception& e) {
        // Clients that reset their connections while answered would write
        // a line each.
        if (peerLines_.mayWrite(c.sharer, PeerLines::Failed))
            log(WARNING, "Error handling connection ID " + std::to_string(c.id) + ": " + e.text());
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
    if (logs(INFORMATION)) {
        // The method and target are the client's text, which it may make as
        // long as a request line may be: every access line quotes no more
        // than their start, so that a flood of answered requests does not
        // grow the log by kilobytes an answer. (The method of a refused
        // request line may be any text of it.)
        const std::string target =
            c.request.requestLineRead() ? maskedTarget(c.request.rawTarget()) : "";
        std::string line = http::clientText(maskedSecrets(c.request.methodText()));
        line += ' ';
        line += http::clientText(target);
        line += ' ';
        line += c.peer();
        line += ' ';
        line += status;
        // A refused request's line is capped as the other lines of clients
        // are; an answered one keeps its line.
        if (r.status >= 400) {
            clientLine(INFORMATION, c.sharer, line);
        } else {
            log(INFORMATION, line);
        }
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
    wentIdle_ = true;
    receive(key, next);
}

void Loop::shutdown() {
    selector_.remove(&markTimer_);
    selector_.remove(&rotateTimer_);
    selector_.remove(&callbacks_);
    selector_.remove(&stop_);
    selector_.remove(listener_.get());
    if (selector_.keyOf(&peerLines_.timer) != nullptr) selector_.remove(&peerLines_.timer);
    if (notices_) selector_.remove(notices_.get());
    if (selector_.keyOf(&refused_.timer) != nullptr) selector_.remove(&refused_.timer);
    if (selector_.keyOf(&idleLook_) != nullptr) selector_.remove(&idleLook_);
    refused_.clear();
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
    selector_.add(&callbacks_, none());
    if (files_.noticeHandle() >= 0) {
        notices_ = std::make_unique<FileNotices>(files_);
        selector_.add(notices_.get(), none());
    }
    current = this;
    fileLog->write_log(INFORMATION, config.server_string + " started");
    eventLog->write_log(INFORMATION, config.server_string + " started");
    if (started) started();
    while (true) {
        callbacks_.deadline = io::nextCallbackDue();
        auto [s, key] = selector_.wait();
        io::runDueCallbacks();
        if (s == &callbacks_) {
            continue;
        } else if (key != none()) {
            connectionEvent(s, key);
            placeWaitingClaimants();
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
            placeWaitingClaimants();
        } else if (s == &refused_.timer) {
            closeHeldRefusals();
        } else if (s == &idleLook_) {
            selector_.remove(&idleLook_);
            placeWaitingClaimants();
        } else if (s == &peerLines_.timer) {
            peerLines_.writeSummary();
            selector_.remove(&peerLines_.timer);
        } else if (notices_ && s == notices_.get()) {
            files_.takeNotices();
        } else if (s == &stop_) {
            peerLines_.writeSummary();
            logging::writeAllCounts();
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

void logForClient(int level, const std::string& sharer, const std::string& text) {
    if (Loop::current != nullptr) {
        Loop::current->clientLine(level, sharer, text);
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
