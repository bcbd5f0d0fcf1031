// The protocol state of every connection of the front end: the BER reader
// and writer over the connection's stream (each behind a crypto adapter that
// the authentication stages switch to a cipher), and a state machine whose
// states are plain handler functions.
//
// A handler does one step of the dialogue and names the next one in one of
// four slots: a step to run at once, a handler for the peer's next message,
// one for the moment the output is written (set only for an outgoing grid
// link, whose first act is to send), or one for a sibling's reply. Calling
// a handler empties its slot; the setters keep one slot set, apart from the
// write-done slot of an outgoing link. Handlers return GO_ON (the next state
// is set), ABORT (close at once) or FINISH (close once the output is
// written). After a handler went on, the steps it set run at once; a chain
// that ends with neither an input nor a parent handler set is a programming
// error of the handlers and aborts the connection ("Unreal next state in
// network action", "... parent action").
//
// Nothing a peer sends ends the process: a message the reader cannot decode
// (too deep, too long, unknown) is one "I/O error" line and that connection
// is done (past a few such lines a second they are counted, by peer, in one
// line: ioErrorLines); the end of the stream is one "End of stream" line (a
// debug line when the state expected it) and the connection finishes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bignum.h"
#include "common/identifiers.h"
#include "common/select_tree.h"
#include "protocol/ber_value.h"
#include "protocol/messages_login.h"
#include "protocol/stream/ber_stream.h"
#include "queues/event.h"
#include "server/socketio/client_subscriptions.h"
#include "server/socketio/protocol_state.h"
#include "server/socketio/sessions.h"
#include "tql/crypto_stream.h"

namespace socketio {
// The lines of connections ended by an I/O error.
logging::LineGate& ioErrorLines();
}  // namespace socketio

// One node of an agent's check tree as the later stages keep it on the
// connection: its name, state number and children.
struct AgentCheckNode {
    std::string name;
    int32_t state = 0;
    std::vector<std::unique_ptr<AgentCheckNode>> children;
};

class BerProtocolState final : public ProtocolState {
  public:
    // What one handler hands to the next; the state owns the current one.
    class arg_base_t {
      public:
        virtual ~arg_base_t();
    };

    static constexpr int GO_ON = 0;
    static constexpr int ABORT = 1;
    static constexpr int FINISH = 2;

    using StepHandler = int (*)(BerProtocolState& state, arg_base_t* arg);
    // The frame deletes the message after the call.
    using InputHandler = int (*)(BerProtocolState& state, protocol::BerValue& message);
    using WriteDoneHandler = int (*)(BerProtocolState& state);
    using ParentHandler = int (*)(BerProtocolState& state, const queues::event& reply,
                                  arg_base_t* arg);

    // Client-protocol connections pad enciphered output with this byte.
    static constexpr char PAD_BYTE = 0x19;

    // A client keeps at most this many requests outstanding: its input is
    // not read while it has them (it waits, nobody else does).
    static constexpr std::size_t MAX_OUTSTANDING = 64;
    // While more output than this waits for the peer, its input is not
    // read; past the hard bound (room for the largest message beyond the
    // first) the connection is closed with a log line.
    static constexpr std::size_t OUTPUT_SOFT_BOUND = 1u << 20;
    static constexpr std::size_t OUTPUT_HARD_BOUND = 32u << 20;

    // Without a link the connection was accepted and waits for the peer's
    // wants; with one it is an outgoing grid link that starts by sending.
    // Enters the registry and watches what it waits on.
    BerProtocolState(std::unique_ptr<ByteIOStream> stream, std::unique_ptr<link_state> link);
    // Tells the database of a check-in that will not complete, leaves the
    // reply tables and the key-negotiation admission, and takes the
    // connection's in-flight results off the process's count.
    ~BerProtocolState() override;

    void finish() override;
    void abort() override;
    void onActivity(io::Selectable* s) override;
    void onParentEvent(const queues::event& e) override;
    bool isDone() override;
    int readInput() override;
    int action_parent(const queues::event& e) override;
    bool hasStep() const override { return step_ != nullptr; }
    int runStep() override;
    void updateWatches() override;
    bool peerInputWaits() override { return reader_.messageWaits() || stream().inputArrived(); }

    // Next-state setters. The plain ones clear the other three slots,
    // delete the handler argument, stamp the state change time and set the
    // wait kind: exempt for a step and a parent handler; for an input
    // handler exempt if so asked, else peer wait if so asked, else idle.
    void setStep(StepHandler h);
    void setInput(InputHandler h, bool peerWait = false, bool exempt = false);
    void setParent(ParentHandler h);
    // These clear the step, input and parent slots but keep the write-done
    // slot, the time stamp and the wait kind, and install arg as the
    // handler argument. To hand the current argument on, pass
    // takeArgument().
    void setStepWith(StepHandler h, std::unique_ptr<arg_base_t> arg);
    void setParentWith(ParentHandler h, std::unique_ptr<arg_base_t> arg);

    // While the state waits with nothing to read (a login held by the
    // back-off), the peer's end is still met: the input is watched for it
    // until the next setter, and a message that comes meanwhile is kept
    // for the next input handler. A peer that went keeps no place; one
    // that only ended its own way of the connection (a half-close) and
    // still reads is kept when halfCloseWaits: peerEnded() then holds, and
    // the state is to be finished once it has answered.
    void watchForEnd(bool halfCloseWaits = false) {
        endWatched_ = true;
        halfCloseWaits_ = halfCloseWaits;
        updateWatches();
    }
    bool peerEnded() const { return peerEnded_; }

    arg_base_t* argument() { return arg_.get(); }
    std::unique_ptr<arg_base_t> takeArgument() { return std::move(arg_); }

    StepHandler stepHandler() const { return step_; }
    InputHandler inputHandler() const { return input_; }
    WriteDoneHandler writeDoneHandler() const { return writeDone_; }
    ParentHandler parentHandler() const { return parent_; }

    // Encodes the message to the peer and watches the output until it is
    // written. resetWait: back to the idle rule, from now.
    void sendMessage(const protocol::BerValue& message, bool resetWait);
    // Hands every encoded octet to the connection's stream, waiting for
    // room at most `limit` (the whole process waits); what the stream then
    // holds is sent as it stands, even after a cipher goes on. A peer that
    // takes nothing for that long raises io::ETimeout.
    void flushOutput(const utime& limit);

    // Check-in results of this connection passed on and not yet finished;
    // each call moves the process's count (frontend::inflightResults) by
    // the same number.
    void addInFlight(uint32_t n);
    void removeInFlight(uint32_t n);
    uint32_t inFlight() const { return inflight_; }

    bool outputPending() const { return outputPending_; }
    // Octets encoded for the peer and not yet handed to the connection.
    std::size_t outputBuffered() const { return writer_.pending(); }
    bool finishing() const { return finishing_; }
    bool done() const { return done_; }

    // The peer as the log's lines name it: its address and, for a local
    // peer, the uid that owns its socket when that can be told ("127.0.0.1,
    // uid 0"), asked once a connection.
    std::string foldedPeer();
    // Its address alone, and its socket's owner (negative when it cannot be
    // told), which the gates count a local peer's lines by.
    std::string peerAddress() const;
    int64_t peerOwner();
    // The same as a gate's source, "peer " and that text.
    logging::LineSource lineSource() override;

    io::Selectable& inputSelectable() { return reader_; }
    io::Selectable& outputSelectable() { return writer_; }
    io::CryptoIStream& cryptoInput() { return cryptoIn_; }
    io::CryptoOStream& cryptoOutput() { return cryptoOut_; }

    // What the negotiation and the later stages keep about the peer.
    int32_t authKind = 0;  // 0 none, 1 private key, 2 password
    int32_t peerVersion = 0;
    bool legacyVersion = false;  // the peer speaks version 256
    tql::id_t nodeId;
    std::string agentNodeName;
    std::string agentDomainPath;
    // What the identification found and the authentication works with.
    // The key, the hallmark and the challenges are secrets: no log line
    // shows them.
    bool nameFallbackDone = false;
    bool serverHasMasterKey = false;
    bool hallmarkUsable = false;
    security::BigNum masterKey;
    std::string hallmark;
    bool newHallmarkPending = false;
    // The parameters sent to the agent, and the server's secret exponent
    // between the key service's two answers.
    std::unique_ptr<protocol::DiffieHellmannParameters> keyParameters;
    std::unique_ptr<security::BigNum> serverSecret;
    std::unique_ptr<protocol::AuthChallenge> lastChallenge;
    // The node's NodeAgentStatus as last read or written; none when the
    // node has none (or it is not known yet).
    std::unique_ptr<tql::select_result_t> agentStatus;
    // A check-in was announced to the database and has not completed.
    bool checkinActive = false;
    // The node's agent asked for a hardware scan with its next
    // configuration.
    bool rescanRequested = false;
    socketio::ClientSession session;
    // The local user that owns the peer's socket, asked once, when the
    // connection's first login comes: -1 unknown (off the loopback, or the
    // kernel could not tell), -3 not asked yet.
    int64_t loginOwner = -3;
    // The client's subscribing selects, forgotten when the connection goes.
    socketio::ClientSubscriptions subscriptions;
    std::unique_ptr<AgentCheckNode> checkTree;
    // A grid link's handshake record (server/socketio/grid_handshake.h).
    std::unique_ptr<arg_base_t> linkHandshake;

  private:
    // After a handler's result (handler terms): the steps it set, then the
    // frame's result (frame terms).
    int continueChain(int result, const char* unreal);
    int writeDone();
    // The peer ended the conversation: logged unless expected; finishes.
    void endOfStream(const std::string& text);
    // Whether the peer that ended its way of the connection may still read
    // an answer: not when it reset the connection or, for a local peer,
    // when no process holds its socket any longer.
    bool peerStillReads();
    void setSlots(StepHandler step, InputHandler input, ParentHandler parent);
    // What every plain setter does besides its slot.
    void restartState(WaitKind wait);

    io::CryptoIStream cryptoIn_;
    protocol::BerReader reader_;
    io::CryptoOStream cryptoOut_;
    protocol::BerWriter writer_;
    bool outputPending_ = false;
    bool done_ = false;
    bool finishing_ = false;
    bool endWatched_ = false;
    bool halfCloseWaits_ = false;
    bool peerEnded_ = false;
    StepHandler step_ = nullptr;
    InputHandler input_ = nullptr;
    WriteDoneHandler writeDone_ = nullptr;
    ParentHandler parent_ = nullptr;
    std::unique_ptr<arg_base_t> arg_;
    uint32_t inflight_ = 0;
};
