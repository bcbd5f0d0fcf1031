// The driver of one connection of the front end: an agent, a GUI or CGI
// client, or a grid link to another station.
//
// ProtocolState is the abstract base. It owns the connection's byte stream,
// enters itself in the registry of live states (frontend::connectionList,
// whose length is the connection count) and leaves it when destroyed, keeps
// the times and kinds the expiry rules rest on, knows which of its
// selectables the front end's selector watches for it, and owns the
// connection's outstanding client requests. BerProtocolState
// (ber_protocol_state.h) is the one concrete state.
//
// Sibling replies find their way back through two process-wide tables keyed
// by the request's serial: the asynchronous requests of client request
// states (frontend::pendingRequests) and the parent blocks of states that
// wait for one reply (frontend::parentBlocks). A state leaves both when it
// is destroyed, so a late reply for a gone connection is not dispatched.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/identifiers.h"
#include "common/line_gate.h"
#include "common/utime.h"
#include "io/selectable.h"
#include "platform/socket_owner.h"
#include "server/socketio/connection.h"
#include "tql/frontend_tables.h"

// Base of the job objects of a connection's client requests.
class AsyncState {
  public:
    AsyncState() = default;
    AsyncState(const AsyncState&) = delete;
    AsyncState& operator=(const AsyncState&) = delete;
    virtual ~AsyncState();
};

// The link of a grid connection: {owning state, link state (0 down,
// 1 connecting, 2 handshaking, 3 established), the GridLinkConfig's id}.
struct link_state {
    ProtocolState* connection = nullptr;
    int32_t state = 0;
    tql::id_t link;
};

enum class ConnectionKind : int32_t {
    agent = 0,     // private-key authentication
    client = 1,    // no authentication (also while refusing a password)
    gridLink = 2,  // never expires by the idle or peer-wait rules
    unknown = 3,   // not yet negotiated
};

enum class WaitKind : int32_t {
    idle = 0,      // closed after 45 s in the same state
    peerWait = 1,  // closed after 300 s
    exempt = 2,    // waiting for a sibling or running steps: never closed for time
};

class ProtocolState {
  public:
    // Seconds a state may stay idle, or wait for its peer, before the main
    // loop's sweep closes it; exactly this many seconds still pass.
    static constexpr int64_t IDLE_LIMIT = 45;
    static constexpr int64_t PEER_WAIT_LIMIT = 300;

    // Enters the registry at its end. link is null for an accepted
    // connection.
    ProtocolState(std::unique_ptr<ByteIOStream> stream, std::unique_ptr<link_state> link);
    ProtocolState(const ProtocolState&) = delete;
    ProtocolState& operator=(const ProtocolState&) = delete;
    // Deletes the outstanding requests, releases the link, deletes the
    // stream; a selectable still watched is an assertion failure; leaves
    // the registry.
    virtual ~ProtocolState();

    // Close once all pending output is written.
    virtual void finish() = 0;
    // Close at once.
    virtual void abort() = 0;
    // One of the state's selectables is ready.
    virtual void onActivity(io::Selectable* s) = 0;
    // A sibling reply to one of the state's parent blocks.
    virtual void onParentEvent(const queues::event& e) = 0;
    // The state may be deleted.
    virtual bool isDone() = 0;
    // Takes one decoded message from the peer and runs its handler. The
    // result is the frame's: 0 go on, 1 finish, 2 abort.
    virtual int readInput() = 0;
    // Runs the parent handler with a sibling reply; result as readInput's.
    virtual int action_parent(const queues::event& e) = 0;
    // Only connections that connect themselves complete a connect: an
    // assertion failure here.
    virtual void nonblocking_connect_done();
    virtual bool hasStep() const = 0;
    // Runs the pending step once; result as readInput's.
    virtual int runStep() = 0;
    // Watches exactly the selectables the state now waits on.
    virtual void updateWatches() = 0;
    // Whether its peer's input waits to be read: bytes on the socket, or
    // a message taken from it that no handler has had yet.
    virtual bool peerInputWaits() { return stream().inputArrived(); }

    // The stream's description of the peer.
    std::string describe() const;
    // Whom its place among the newcomers is counted to, fixed when the
    // state is made: the local owner of a peer of this host, else the
    // peer's address (socketio::sharerOf).
    const std::string& sharer() const { return sharer_; }
    // The places its sharer holds among the newcomers while it is one of
    // them; 0 once it is not.
    std::size_t sharerHolds() const { return newcomer_ ? sharerNewcomers_->size() : 0; }
    // The peer as the log's gates count it: "peer " and its address.
    virtual logging::LineSource lineSource();
    // Every handler calls it first with its own name. endExpected: the
    // peer may close the connection after this state without it being an
    // error.
    void enterState(const char* name, bool endExpected);
    // on: the selector watches s for this state (at the connections'
    // priority), and a watch made again tells it that s may have changed;
    // off: no longer.
    void watch(io::Selectable* s, bool on);
    bool watches(const io::Selectable* s) const {
        return onSelector_.count(const_cast<io::Selectable*>(s)) != 0;
    }

    // Whether the idle rule, or the peer-wait rule, ends the state at now.
    bool mayIdleExpire(int64_t now) const;
    bool mayPeerWaitExpire(int64_t now) const;
    // The first second at which one of the two rules ends the state as it
    // stands; INT64_MAX when neither can.
    int64_t expiryTime() const;

    // The timing of one handler call: begin before, end after. A transition
    // of more than a second is always logged, others with debug logging.
    void beginTransition() const;
    void endTransition() const;

    // The peer has finished its negotiation (its NegotiateAck came, or the
    // connection is a grid link of the link table).
    bool negotiated() const { return negotiated_ || link_ != nullptr; }
    void setNegotiated() {
        negotiated_ = true;
        leaveNewcomers();
    }

    ConnectionKind connectionKind() const { return connectionKind_; }
    void setConnectionKind(ConnectionKind k) { connectionKind_ = k; }
    WaitKind waitKind() const { return waitKind_; }
    void setWaitKind(WaitKind k) { waitKind_ = k; }
    int64_t creationTime() const { return creationTime_; }
    const utime& preciseCreationTime() const { return preciseCreationTime_; }
    int64_t stateChangeTime() const { return stateChangeTime_; }
    // Stamps the state change time with the main loop's current time.
    void stampStateChange();
    // "<none>" before the first state.
    const char* stateName() const { return stateName_ == nullptr ? "<none>" : stateName_; }
    bool endOfStreamExpected() const { return endExpected_; }
    // Within a state: from now on the peer may close without an error.
    void setEndOfStreamExpected(bool expected) { endExpected_ = expected; }

    // The client requests by request number; each job may be null.
    std::map<int32_t, std::unique_ptr<AsyncState>>& outstanding() { return outstanding_; }
    const std::map<int32_t, std::unique_ptr<AsyncState>>& outstanding() const {
        return outstanding_;
    }

    ByteIOStream& stream() { return *stream_; }
    link_state* link() { return link_.get(); }
    // An accepted connection becomes a grid link once its handshake passed.
    void adoptLink(std::unique_ptr<link_state> link) {
        link_ = std::move(link);
        leaveNewcomers();
    }
    // The order in which the newcomers came, the first lowest.
    uint64_t newcomerOrder() const { return newcomerOrder_; }
    // Whether the next step of a state still negotiating is its peer's:
    // on, it joins the end of the states that wait for their peer, from
    // now (on again changes nothing); off, it leaves them. A state that
    // negotiated waits in none.
    void awaitPeer(bool on);
    bool awaitsPeer() const { return awaiting_; }
    // Counted among the states still negotiating.
    bool newcomer() const { return newcomer_; }
    // A client that negotiated and has yet to make its first request also
    // waits for its peer among the newcomers, though it holds no place of
    // theirs: once every place is held, a newcomer may take its place.
    void awaitFirstRequest();
    void firstRequestCame();

  private:
    // Counted among the states still negotiating until it negotiated or
    // goes.
    void leaveNewcomers();

    std::set<io::Selectable*> onSelector_;
    frontend::ConnectionList::iterator registryPosition_;
    ConnectionKind connectionKind_ = ConnectionKind::unknown;
    WaitKind waitKind_ = WaitKind::idle;
    std::map<int32_t, std::unique_ptr<AsyncState>> outstanding_;
    int64_t creationTime_;
    utime preciseCreationTime_;
    int64_t stateChangeTime_;
    std::unique_ptr<ByteIOStream> stream_;
    const char* stateName_ = nullptr;
    bool endExpected_ = false;
    bool negotiated_ = false;
    std::unique_ptr<link_state> link_;
    const std::string sharer_;
    bool newcomer_ = false;
    // Its sharer's newcomers while it is one of them, its place among
    // them, oldest first, and the order in
    // which all newcomers came.
    std::list<ProtocolState*>* sharerNewcomers_ = nullptr;
    std::list<ProtocolState*>::iterator newcomerPosition_;
    uint64_t newcomerOrder_ = 0;
    // Its place among the newcomers that wait for their peer, the one that
    // has waited longest first.
    bool awaiting_ = false;
    bool unspoken_ = false;
    std::list<ProtocolState*>::iterator awaitingPosition_;
};

namespace socketio {

// Whom a connection's place among the newcomers is counted to: its local
// account, or its address as describe() names it. A loopback peer whose
// owner could not be told (gone, or the kernel's answer late) is the local
// sharer "uid unknown": counted by its address it would be a remote sharer
// of its own for every loopback address an account rotates through, and a
// local program whose owner was not told in time would lose a local
// owner's part.
std::string sharerOf(const std::string& peer, std::optional<uid_t> localOwner);

// The source a line a peer causes is counted by: a local peer by the owner
// of its socket ("uid N"), as the web server counts its clients, since one
// account may rotate loopback addresses at will but not its owner; a
// loopback peer whose owner could not be told (a negative owner) as
// "uid unknown"; any other by its address ("peer A").
logging::LineSource sourceOfPeer(const std::string& address, int64_t owner);
// Whether the dotted address is of the loopback net, where any local
// account may take any source: a peer there whose owner could not be told
// (it closed before it was asked) is one source, "uid unknown", not one
// of as many addresses as an account may rotate through.
bool isLoopbackPeer(const std::string& address);

// The states that have not finished negotiating: in all, and those of one
// sharer. Kept as states come, negotiate and go, so that admitting a
// connection costs the same however many are open.
std::size_t negotiatingStates();
// The clients that negotiated and have yet to make their first request.
std::size_t unspokenClients();
std::size_t negotiatingFrom(const std::string& sharer);

// Where a newcomer of sharer goes when the states still negotiating may
// hold places, and one sharer a share of them. While places are free it is
// taken, whatever its sharer holds: many clients of one sharer (the web
// server's programs for every web user, a NAT) come in bursts. Once they
// are all held, a newcomer takes the place of the state that has waited
// longest for its peer's next message (silent since it connected, or since
// the server's last answer) and has no bytes of it waiting unread; a state
// whose next step is the server's is never let go. A client that answers
// at once is never the one that waited longest while silent sockets hold
// places, whoever holds the most. A sharer's part is its share, or less
// while more sharers hold places than that leaves room for: the places
// over the sharers that hold one, the newcomer's counted (at least one). A
// newcomer whose sharer holds its part already takes the place of its own
// sharer's stalest, so that one sharer never takes every place from the
// others; below it, the stalest of a sharer that holds more than its own
// does, else its own sharer's stalest, never one of a sharer that holds as
// few: a crowd of sharers that renew their silent sockets at once never
// pushes out the one place of a peer slower than their renewals. With none
// such it is refused. A local owner's part is counted over the local
// owners alone, however many remote sharers hold places, and below it the
// stalest of a remote sharer goes first, whatever that sharer holds.
struct NewcomerPlace {
    bool taken = false;
    // The state to let go of first; null when a place is free.
    ProtocolState* displaced = nullptr;
};
// full: every place of the front end is held; the newcomer then takes the
// place of the one that has waited longest for its peer, also of a client
// that negotiated and has yet to make its first request, or is refused.
NewcomerPlace placeForNewcomer(const std::string& sharer, std::size_t places, std::size_t share,
                               bool full = false);

// Enters a request to a sibling whose replies go to callback with the two
// values; the serial is the next of the process's queue to its parent, and
// the caller puts it into the request. A serial already waiting is an
// assertion failure.
int32_t registerAsyncRequest(int32_t first, ProtocolState* state,
                             frontend::AsyncRequest::Callback callback, int32_t second,
                             bool removeOnReply);
// Hands a reply to the callback of its request; false when its serial has
// no entry. A callback's exception is logged and ends that connection; a
// callback must not delete its state (it raises, or finishes or aborts it,
// and a state that is then done is deleted here).
bool dispatchAsyncReply(const queues::event& e);
// Enters the state as the one waiting for the reply to the next serial,
// which is returned. A serial already waiting raises EFatal.
int32_t registerParentBlock(ProtocolState* state);
// Hands a reply to the state waiting for it and deletes the state when it
// is then done; false when the serial has no entry. The entry stays until
// the state is destroyed.
bool dispatchParentBlock(const queues::event& e);
// Takes every entry of both tables that names the state out.
void forgetRequests(ProtocolState* state);
// The lines of a connection ended by an error that its handler of a
// sibling's reply raised (a refusal of what the peer asked for, or a reply
// not as asked): one a request, which a peer may send as often as it likes.
logging::LineGate& replyErrorLines();

}  // namespace socketio
