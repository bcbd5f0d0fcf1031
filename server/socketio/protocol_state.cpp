#include "server/socketio/protocol_state.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include "common/logging.h"
#include "common/numbers.h"
#include "queues/childqueue.h"
#include "queues/event.h"
#include "server/socketio/admission.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"

AsyncState::~AsyncState() = default;

namespace {

// The timing of the handler call that runs now; one at a time, as the
// front end has one thread.
struct Transition {
    double start = 0;
    const char* previous = "<none>";
} transition;

std::string localTimeText(int64_t seconds) {
    return utime2str(utime(static_cast<int32_t>(seconds), 0), "%a %b %d %H:%M:%S %Y", true);
}

// The states still negotiating, by sharer, each sharer's oldest first.
std::unordered_map<std::string, std::list<ProtocolState*>> g_newcomersBySharer;
std::size_t g_newcomers = 0;
// The local owners among those sharers.
std::size_t g_localSharers = 0;

bool isLocalSharer(const std::string& sharer) { return sharer.starts_with("uid "); }
// The states still negotiating whose next step is their peer's, the one
// that has waited longest first.
std::list<ProtocolState*> g_awaiting;
uint64_t g_newcomerOrder = 0;
std::size_t g_unspoken = 0;

queues::childqueue& parentQueue() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for a sibling request");
    return *q;
}

}  // namespace

ProtocolState::ProtocolState(std::unique_ptr<ByteIOStream> stream, std::unique_ptr<link_state> link)
    : creationTime_(socketio::currentTime()),
      preciseCreationTime_(socketio::preciseTime()),
      stateChangeTime_(creationTime_),
      stream_(std::move(stream)),
      link_(std::move(link)),
      sharer_(socketio::sharerOf(stream_->describe(), stream_->localOwner())) {
    frontend::ConnectionList& registry = frontend::connectionList();
    registryPosition_ = registry.insert(registry.end(), this);
    if (!negotiated()) {
        newcomer_ = true;
        // The map's elements stay where they are as it grows.
        auto [entry, made] = g_newcomersBySharer.try_emplace(sharer_);
        if (made && isLocalSharer(sharer_)) ++g_localSharers;
        sharerNewcomers_ = &entry->second;
        newcomerPosition_ = sharerNewcomers_->insert(sharerNewcomers_->end(), this);
        newcomerOrder_ = ++g_newcomerOrder;
        ++g_newcomers;
    }
}

void ProtocolState::awaitPeer(bool on) {
    if (on == awaiting_ || (on && !newcomer_ && !unspoken_)) return;
    awaiting_ = on;
    if (on)
        awaitingPosition_ = g_awaiting.insert(g_awaiting.end(), this);
    else
        g_awaiting.erase(awaitingPosition_);
}

void ProtocolState::leaveNewcomers() {
    if (!newcomer_) return;
    awaitPeer(false);
    newcomer_ = false;
    --g_newcomers;
    auto it = g_newcomersBySharer.find(sharer_);
    if (it == g_newcomersBySharer.end() || it->second.empty())
        error::assertFail("Newcomer accounting mismatch for " + sharer_);
    it->second.erase(newcomerPosition_);
    if (it->second.empty()) {
        if (isLocalSharer(sharer_)) --g_localSharers;
        g_newcomersBySharer.erase(it);
    }
    sharerNewcomers_ = nullptr;
}

void ProtocolState::awaitFirstRequest() {
    if (!unspoken_) ++g_unspoken;
    unspoken_ = true;
}

void ProtocolState::firstRequestCame() {
    if (unspoken_) --g_unspoken;
    unspoken_ = false;
    if (!newcomer_) awaitPeer(false);
}

ProtocolState::~ProtocolState() {
    firstRequestCame();
    leaveNewcomers();
    outstanding_.clear();
    if (link_ != nullptr) socketio::releaseLinkState(*link_);
    link_.reset();
    stream_.reset();
    if (!onSelector_.empty())
        error::assertFail("on_selector not empty in Connection::~Connection()");
    frontend::connectionList().erase(registryPosition_);
}

void ProtocolState::nonblocking_connect_done() {
    error::assertFail("ProtocolState::nonblocking_connect_done invoked");
}

std::string ProtocolState::describe() const { return stream_->describe(); }

logging::LineSource ProtocolState::lineSource() {
    std::string peer = describe();
    if (peer.size() >= 2 && peer.front() == '[' && peer.back() == ']')
        peer = peer.substr(1, peer.size() - 2);
    // The owner found as the connection came, kept for its life: a peer
    // that closed at once may have no socket left to ask.
    const std::optional<uid_t> owner = stream_->localOwner();
    return socketio::sourceOfPeer(peer, owner ? static_cast<int64_t>(*owner) : -1);
}

void ProtocolState::enterState(const char* name, bool endExpected) {
    stateName_ = name;
    stateChangeTime_ = socketio::currentTime();
    endExpected_ = endExpected;
}

void ProtocolState::stampStateChange() { stateChangeTime_ = socketio::currentTime(); }

void ProtocolState::watch(io::Selectable* s, bool on) {
    if (on) {
        // The streams rest in the selector until their socket's transfer
        // finishes; whatever the state did to them meanwhile (every handler
        // ends in updateWatches) wakes them.
        if (onSelector_.insert(s).second)
            socketio::selector().add(s, this, socketio::CONNECTION_PRIORITY,
                                     stream_->transferHandle());
        else
            socketio::selector().wake(s);
    } else if (onSelector_.erase(s) != 0) {
        socketio::selector().remove(s);
    }
}

bool ProtocolState::mayIdleExpire(int64_t now) const {
    if (connectionKind_ == ConnectionKind::gridLink || waitKind_ != WaitKind::idle ||
        !outstanding_.empty())
        return false;
    if (now - stateChangeTime_ <= IDLE_LIMIT) return false;
    if (socketio::debugEnabled())
        socketio::logDebug("ProtocolState::mayIdleExpire is true (t=" + localTimeText(now) +
                           ") (csct=" + localTimeText(stateChangeTime_) + ")");
    return true;
}

bool ProtocolState::mayPeerWaitExpire(int64_t now) const {
    if (connectionKind_ == ConnectionKind::gridLink || waitKind_ != WaitKind::peerWait ||
        !outstanding_.empty())
        return false;
    if (now - stateChangeTime_ <= PEER_WAIT_LIMIT) return false;
    if (socketio::debugEnabled()) socketio::logDebug("ProtocolState::mayPeerWaitExpire is true");
    return true;
}

int64_t ProtocolState::expiryTime() const {
    if (connectionKind_ == ConnectionKind::gridLink || !outstanding_.empty())
        return std::numeric_limits<int64_t>::max();
    if (waitKind_ == WaitKind::idle) return stateChangeTime_ + IDLE_LIMIT + 1;
    if (waitKind_ == WaitKind::peerWait) return stateChangeTime_ + PEER_WAIT_LIMIT + 1;
    return std::numeric_limits<int64_t>::max();
}

void ProtocolState::beginTransition() const {
    transition.start = utime2double(socketio::preciseTime());
    transition.previous = stateName();
}

void ProtocolState::endTransition() const {
    const double took = utime2double(socketio::preciseTime()) - transition.start;
    const bool slow = took > 1.0;
    if (!slow && !socketio::debugEnabled()) return;
    const std::string line = "State transition for " + describe() + ": " + transition.previous +
                             "->" + stateName() + " took " + double2str(took, -1, -1) + " sec.";
    if (slow)
        log_message(line);
    else
        socketio::logDebug(line);
}

namespace socketio {

bool isLoopbackPeer(const std::string& address) { return address.rfind("127.", 0) == 0; }

std::string sharerOf(const std::string& peer, std::optional<uid_t> localOwner) {
    if (!localOwner && (peer.rfind("[127.", 0) == 0 || isLoopbackPeer(peer))) return "uid unknown";
    return platform::sharerOf(peer, localOwner);
}

logging::LineSource sourceOfPeer(const std::string& address, int64_t owner) {
    if (owner < 0 && isLoopbackPeer(address)) return logging::LineSource::peer("uid unknown");
    if (owner < 0) return logging::LineSource::peer("peer " + address);
    return logging::LineSource::localOwner("uid " + std::to_string(owner));
}

std::size_t negotiatingStates() { return g_newcomers; }

std::size_t unspokenClients() { return g_unspoken; }

std::size_t negotiatingFrom(const std::string& sharer) {
    auto it = g_newcomersBySharer.find(sharer);
    return it == g_newcomersBySharer.end() ? 0 : it->second.size();
}

NewcomerPlace placeForNewcomer(const std::string& sharer, std::size_t places, std::size_t share,
                               bool full) {
    if (g_newcomers < places && !full) return {true, nullptr};
    const std::size_t own = negotiatingFrom(sharer);
    // A local owner's part is shared among the local owners alone: a crowd
    // of remote sharers, one or two places each, would shrink it to one,
    // and the programs of one owner that negotiate at once (the web
    // server's, for one browser's burst of pages) would push one another
    // out. Below that part it takes a remote sharer's stalest place first.
    // A local owner alone, or one of two, has up to half the places: a
    // browser's burst of pages opens more at once than a sharer's part, and
    // the web server's programs, one owner's all, fail their pages when
    // they push one another out; the other half stays the remote sharers'.
    const bool local = isLocalSharer(sharer);
    const std::size_t sharers =
        (local ? g_localSharers : g_newcomersBySharer.size()) + (own == 0 ? 1 : 0);
    const std::size_t widest = local ? std::max(share, places / 2 / sharers) : share;
    const std::size_t part = std::max<std::size_t>(1, std::min(widest, places / sharers));
    const bool ownOnly = own >= part;
    // Only when the places are all held, so a walk over at most one state
    // per place; one that is silent ends it at once. The sharers compared
    // were fixed when the states were made: the walk asks the kernel nothing.
    // Below its part, its own sharer's stalest only when no sharer that
    // holds more has one.
    ProtocolState* ownStalest = nullptr;
    for (ProtocolState* state : g_awaiting) {
        if (!full && !state->newcomer()) continue;
        const bool same = state->sharer() == sharer;
        const bool remoteForLocal = local && !ownOnly && !isLocalSharer(state->sharer());
        if (!same && !remoteForLocal &&
            (ownOnly || (state->newcomer() && state->sharerHolds() <= own)))
            continue;
        if (same && !ownOnly && ownStalest != nullptr) continue;
        // Its peer has spoken, the loop has only not read it yet.
        if (state->peerInputWaits()) continue;
        if (same && !ownOnly) {
            ownStalest = state;
            continue;
        }
        return {true, state};
    }
    return {ownStalest != nullptr, ownStalest};
}

int32_t registerAsyncRequest(int32_t first, ProtocolState* state,
                             frontend::AsyncRequest::Callback callback, int32_t second,
                             bool removeOnReply) {
    const int32_t serial = parentQueue().nextSerial();
    auto [it, inserted] = frontend::pendingRequests().emplace(
        serial, frontend::AsyncRequest{first, state, callback, second, removeOnReply});
    if (!inserted) error::assertFail("Unable to get unique event ID for async req");
    return serial;
}

bool dispatchAsyncReply(const queues::event& e) {
    frontend::AsyncRequestTable& table = frontend::pendingRequests();
    auto it = table.find(e.inresponse);
    if (it == table.end()) return false;
    const frontend::AsyncRequest request = it->second;
    if (request.removeOnReply) table.erase(it);
    ProtocolState* state = request.state;
    state->beginTransition();
    try {
        request.callback(state, e, request.first, request.second);
        state->updateWatches();
        state->endTransition();
    } catch (const errors::tql& ex) {
        if (replyErrorLines().pass(state->lineSource()))
            log_message("PS Callback got TQL error: (" + std::to_string(ex.code()) + ") \"" +
                        ex.text() + "\"");
        killConnection(state);
        return true;
    } catch (const error::Exception& ex) {
        if (replyErrorLines().pass(state->lineSource()))
            log_message("PS Callback got unexpected error: \"" + ex.text() + "\"");
        killConnection(state);
        return true;
    }
    if (state->isDone()) delete state;
    return true;
}

logging::LineGate& replyErrorLines() {
    static logging::LineGate lines(
        "Connections ended by an error at a sibling's reply not logged one by one since the last "
        "such line");
    return lines;
}

int32_t registerParentBlock(ProtocolState* state) {
    const int32_t serial = parentQueue().nextSerial();
    if (!frontend::parentBlocks().emplace(serial, state).second)
        throw error::EFatal("Unable to get unique event ID for parentblock");
    return serial;
}

namespace {

// A connection whose state is done when a sibling answers for it: the
// end of a login, a handshake or a request that a peer began, one a
// connection, which a peer may open as fast as it likes.
logging::LineGate doneLines(
    "Connections done at a sibling's answer not logged one by one since the last such line");

}  // namespace

bool dispatchParentBlock(const queues::event& e) {
    frontend::ParentBlockTable& table = frontend::parentBlocks();
    auto it = table.find(e.inresponse);
    if (it == table.end()) return false;
    ProtocolState* state = it->second;
    state->onParentEvent(e);
    if (state->isDone()) {
        if (doneLines.pass(state->lineSource()))
            log_message("ProtocolState " + state->describe() + " is done (" +
                        std::to_string(frontend::connectionList().size()) + " conn)");
        delete state;
    }
    return true;
}

void forgetRequests(ProtocolState* state) {
    std::erase_if(frontend::pendingRequests(),
                  [state](const auto& entry) { return entry.second.state == state; });
    std::erase_if(frontend::parentBlocks(),
                  [state](const auto& entry) { return entry.second == state; });
}

}  // namespace socketio
