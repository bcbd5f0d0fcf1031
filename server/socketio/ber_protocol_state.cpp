#include "server/socketio/ber_protocol_state.h"

#include <optional>

#include "common/logging.h"
#include "io/exceptions.h"
#include "io/selector.h"
#include "platform/socket_owner.h"
#include "protocol/gui_protocol.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/socketio/admission.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/login_backoff.h"

namespace {

const protocol::guiProtocol& clientProtocol() {
    static const protocol::guiProtocol protocol;
    return protocol;
}

// The frame's results run the other way round from the handlers'.
int frameResult(int handlerResult) {
    if (handlerResult == BerProtocolState::ABORT) return 2;
    if (handlerResult == BerProtocolState::FINISH) return 1;
    return 0;
}

void dumpChecks(const AgentCheckNode& node, unsigned depth) {
    socketio::logDebug(std::string(2 * depth, ' ') + node.name +
                       ", state: " + std::to_string(node.state));
    for (const auto& child : node.children) dumpChecks(*child, depth + 1);
}

}  // namespace

// A peer that sends what cannot be read (a login's name over its bound,
// of a length of its own each time) ends its connection with a line each:
// past a few a second they are counted, by peer, as the failed logins are.
logging::LineGate& socketio::ioErrorLines() {
    static logging::LineGate lines(
        "Connections ended by an I/O error not logged one by one since the last such line");
    return lines;
}

BerProtocolState::arg_base_t::~arg_base_t() = default;

BerProtocolState::BerProtocolState(std::unique_ptr<ByteIOStream> stream,
                                   std::unique_ptr<link_state> link)
    : ProtocolState(std::move(stream), std::move(link)),
      cryptoIn_(&this->stream().input()),
      reader_(clientProtocol(), &cryptoIn_),
      cryptoOut_(&this->stream().output(), PAD_BYTE),
      writer_(&cryptoOut_) {
    if (link_state* l = this->link(); l != nullptr) {
        writeDone_ = &gridOutboundInitHandshake;
        l->connection = this;
        setConnectionKind(ConnectionKind::gridLink);
    } else {
        input_ = &negot_got_wants;
    }
    updateWatches();
}

BerProtocolState::~BerProtocolState() {
    if (checkinActive) {
        queues::event_of<queues::CHECKIN_ABORT> abortCheckin(2, 0);
        abortCheckin.payload.node_id = nodeId;
        queues::childqueue* q = queues::parentQueue();
        if (q == nullptr) error::assertFail("No cqueue for CHECKIN_ABORT");
        try {
            q->send(abortCheckin);
        } catch (const error::Exception& e) {
            log_message(describe() + ": I/O error: " + e.text());
        }
    }
    socketio::forgetRequests(this);
    socketio::releaseKeyNegotiation(this);
    if (socketio::debugEnabled()) {
        socketio::logDebug("Deleting checks:");
        if (checkTree != nullptr) dumpChecks(*checkTree, 0);
    }
    checkTree.reset();
    arg_.reset();
    if (frontend::inflightResults < inflight_)
        error::assertFail("In-flight result accounting mismatch");
    frontend::inflightResults -= inflight_;
}

void BerProtocolState::finish() {
    finishing_ = true;
    updateWatches();
}

void BerProtocolState::abort() {
    done_ = true;
    updateWatches();
}

bool BerProtocolState::isDone() {
    const bool isDone = done_ || (finishing_ && !outputPending_);
    if (isDone && socketio::debugEnabled())
        socketio::logDebug("BerProtocolState  isDone is true for " + describe());
    return isDone;
}

void BerProtocolState::onActivity(io::Selectable* s) {
    // The peer's end of the conversation is met without raising it.
    if (s == &reader_ && (input_ != nullptr || endWatched_) && reader_.ended()) {
        if (input_ == nullptr && endWatched_ && halfCloseWaits_ && peerStillReads()) {
            if (socketio::debugEnabled())
                socketio::logDebug(describe() + ": The peer ended its way; its answer waits");
            peerEnded_ = true;
            updateWatches();
            return;
        }
        endOfStream(io::EEndOfStream(&reader_, "").text());
        updateWatches();
        return;
    }
    try {
        int result = 0;
        if (s == &reader_) {
            result = readInput();
        } else if (s == &writer_) {
            result = writeDone();
        } else {
            log_message("Got activity on unknown Selectable: " + s->name());
            watch(s, false);
        }
        if (result == 1) finishing_ = true;
        if (result == 2) done_ = true;
    } catch (const io::EEndOfStream& e) {
        endOfStream(e.text());
    } catch (const error::Exception& e) {
        if (socketio::ioErrorLines().pass(lineSource()))
            log_message("[" + foldedPeer() + "]: I/O error: " + e.text());
        done_ = true;
    }
    updateWatches();
}

bool BerProtocolState::peerStillReads() {
    const int fd = stream().transferHandle();
    if (fd < 0 || platform::peerHasGone(fd)) return false;
    // A local peer's socket that no process holds is closed, not half-closed;
    // off this host that cannot be told, and the answer is tried.
    if (loginOwner >= 0) return platform::localPeerOwner(fd).has_value();
    return true;
}

std::string BerProtocolState::peerAddress() const {
    std::string peer = describe();
    if (peer.size() >= 2 && peer.front() == '[' && peer.back() == ']')
        peer = peer.substr(1, peer.size() - 2);
    return peer;
}

int64_t BerProtocolState::peerOwner() {
    // The owner of a local peer's socket (at any address of this host),
    // asked once a connection as a login asks it.
    if (loginOwner == -3) {
        // The owner found as the connection came, else asked now.
        std::optional<uid_t> uid = stream().localOwner();
        if (!uid && stream().transferHandle() >= 0)
            uid = platform::localPeerOwner(stream().transferHandle());
        loginOwner = uid ? static_cast<int64_t>(*uid) : socketio::LoginBackoff::kUnknownOwner;
    }
    return loginOwner;
}

std::string BerProtocolState::foldedPeer() {
    const std::string peer = peerAddress();
    const int64_t owner = peerOwner();
    if (owner >= 0) return peer + ", uid " + std::to_string(owner);
    return socketio::isLoopbackPeer(peer) ? peer + ", uid unknown" : peer;
}

logging::LineSource BerProtocolState::lineSource() {
    return socketio::sourceOfPeer(peerAddress(), peerOwner());
}

void BerProtocolState::endOfStream(const std::string& text) {
    // A peer that connects and closes at once, from addresses of its own
    // each time, ends a stream unexpected at every connection.
    static logging::LineGate unexpected(
        "Connections whose stream ended unexpectedly not logged one by one since the last such "
        "line");
    // The peer with the owner found as the connection came: one that closed
    // at once has no socket left to ask now.
    const auto line = [&] {
        const std::optional<uid_t> owner = stream().localOwner();
        const std::string peer = peerAddress();
        const std::string whose = owner ? ", uid " + std::to_string(*owner)
                                  : socketio::isLoopbackPeer(peer) ? ", uid unknown"
                                                                   : std::string();
        return "[" + peer + whose + "]: End of stream: " + text;
    };
    if (!endOfStreamExpected()) {
        if (unexpected.pass(ProtocolState::lineSource())) log_message(line());
    } else if (socketio::debugEnabled()) {
        socketio::logDebug(line());
    }
    finishing_ = true;
}

int BerProtocolState::readInput() {
    if (input_ == nullptr) {
        // Watched for the end alone: only a failure is left to raise (a
        // message waits for the next handler, and the end was met).
        if (endWatched_ && !reader_.messageWaits() && reader_.isReady()) (void)reader_.read();
        return 0;
    }
    std::unique_ptr<protocol::BerValue> message = reader_.read();
    if (message == nullptr) return 0;
    // Its message came: the next step is the server's until it waits again.
    awaitPeer(false);
    const InputHandler handler = input_;
    input_ = nullptr;
    beginTransition();
    const int result = handler(*this, *message);
    endTransition();
    return continueChain(result, "Unreal next state in network action");
}

int BerProtocolState::writeDone() {
    // The output is written, or its stream failed: a failure raises here
    // before anything takes the output for written.
    char* area = nullptr;
    stream().output().writeBegin(area);
    outputPending_ = false;
    if (writeDone_ == nullptr) return 0;
    const WriteDoneHandler handler = writeDone_;
    writeDone_ = nullptr;
    beginTransition();
    const int result = handler(*this);
    endTransition();
    return continueChain(result, "Unreal next state in network action");
}

int BerProtocolState::action_parent(const queues::event& e) {
    enterState("action_parent", false);
    if (parent_ == nullptr) return 0;
    const ParentHandler handler = parent_;
    parent_ = nullptr;
    beginTransition();
    const int result = handler(*this, e, arg_.get());
    endTransition();
    return continueChain(result, "Unreal next state in parent action");
}

int BerProtocolState::continueChain(int result, const char* unreal) {
    while (result == GO_ON && step_ != nullptr) {
        const StepHandler step = step_;
        step_ = nullptr;
        beginTransition();
        result = step(*this, arg_.get());
        endTransition();
    }
    if (result == ABORT || result == FINISH) return frameResult(result);
    if (input_ != nullptr || parent_ != nullptr) return 0;
    log_message(unreal);
    return frameResult(ABORT);
}

void BerProtocolState::onParentEvent(const queues::event& e) {
    try {
        const int result = action_parent(e);
        if (result == 1) finishing_ = true;
        if (result == 2) done_ = true;
    } catch (const errors::tql& ex) {
        if (socketio::replyErrorLines().pass(lineSource()))
            log_message(describe() + " PB Callback got TQL error: (" + std::to_string(ex.code()) +
                        ") \"" + ex.text() + "\"");
        done_ = true;
    } catch (const error::Exception& ex) {
        if (socketio::replyErrorLines().pass(lineSource()))
            log_message(describe() + " PS Callback got unexpected error: \"" + ex.text() + "\"");
        done_ = true;
    }
    updateWatches();
}

int BerProtocolState::runStep() {
    if (step_ == nullptr) return 0;
    const StepHandler step = step_;
    step_ = nullptr;
    beginTransition();
    const int result = step(*this, arg_.get());
    endTransition();
    return frameResult(result);
}

void BerProtocolState::updateWatches() {
    watch(&reader_, !done_ && !finishing_ && !(peerEnded_ && input_ == nullptr) &&
                        ((input_ != nullptr && outstanding().size() < MAX_OUTSTANDING &&
                          writer_.pending() <= OUTPUT_SOFT_BOUND) ||
                         (input_ == nullptr && endWatched_ && !reader_.messageWaits())));
    // A finishing state waits for its pending output only, never for a
    // write-done handler: once the output is written it is done and must
    // watch nothing.
    watch(&writer_, !done_ && (outputPending_ || (writeDone_ != nullptr && !finishing_)));
    awaitPeer(!done_ && !finishing_ && input_ != nullptr);
}

void BerProtocolState::setSlots(StepHandler step, InputHandler input, ParentHandler parent) {
    endWatched_ = false;
    step_ = step;
    input_ = input;
    parent_ = parent;
}

void BerProtocolState::restartState(WaitKind wait) {
    writeDone_ = nullptr;
    arg_.reset();
    stampStateChange();
    setWaitKind(wait);
}

void BerProtocolState::setStep(StepHandler h) {
    setSlots(h, nullptr, nullptr);
    restartState(WaitKind::exempt);
}

void BerProtocolState::setInput(InputHandler h, bool peerWait, bool exempt) {
    setSlots(nullptr, h, nullptr);
    restartState(exempt ? WaitKind::exempt : peerWait ? WaitKind::peerWait : WaitKind::idle);
}

void BerProtocolState::setParent(ParentHandler h) {
    setSlots(nullptr, nullptr, h);
    restartState(WaitKind::exempt);
}

void BerProtocolState::setStepWith(StepHandler h, std::unique_ptr<arg_base_t> arg) {
    setSlots(h, nullptr, nullptr);
    arg_ = std::move(arg);
}

void BerProtocolState::setParentWith(ParentHandler h, std::unique_ptr<arg_base_t> arg) {
    setSlots(nullptr, nullptr, h);
    arg_ = std::move(arg);
}

void BerProtocolState::sendMessage(const protocol::BerValue& message, bool resetWait) {
    outputPending_ = true;
    writer_.write(message);
    if (writer_.pending() > OUTPUT_HARD_BOUND && !done_) {
        // A peer that asks and never reads, once a connection, as often as
        // it connects.
        static logging::LineGate unread(
            "Connections closed for output left unread not logged one by one since the last such "
            "line");
        if (unread.pass(lineSource()))
            log_message(describe() + ": Closing the connection: the peer leaves more than " +
                        std::to_string(OUTPUT_HARD_BOUND) + " bytes of output unread");
        done_ = true;
        updateWatches();
        return;
    }
    watch(&writer_, true);
    if (resetWait) {
        setWaitKind(WaitKind::idle);
        stampStateChange();
    }
}

void BerProtocolState::flushOutput(const utime& limit) {
    writer_.flush();
    const utime deadline = utime_add(utime_now(), limit);
    while (writer_.pending() > 0) {
        const utime now = utime_now();
        if (!io::utimeBefore(now, deadline)) throw io::ETimeout(writer_.name());
        io::waitReady(&writer_, utime_diff(deadline, now));
        writer_.flush();
    }
}

void BerProtocolState::addInFlight(uint32_t n) {
    inflight_ += n;
    frontend::inflightResults += n;
}

void BerProtocolState::removeInFlight(uint32_t n) {
    if (n > inflight_ || n > frontend::inflightResults)
        error::assertFail("In-flight result accounting mismatch");
    inflight_ -= n;
    frontend::inflightResults -= n;
}
