// What the agent states share around their sibling requests: sending a
// request whose reply comes back to the connection (a parent block), a
// one-off select of the database, typed access to a reply, and the agent's
// name as log lines write it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/identifiers.h"
#include "common/line_gate.h"
#include "common/select_tree.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/socketio/ber_protocol_state.h"

namespace socketio {

// The properties of an agent's key state and upgrade: the group on its
// agent status (NodeAgentStatus), the master key on the node, the hallmark
// and its expiry on the agent status (on the node in older databases), the
// agent's version, and the build last sent to the agent with the time it
// was sent and the highest build whose failure was reported.
namespace agentprop {
constexpr uint32_t keyPrime = 220;
constexpr uint32_t keyGenerator = 221;
constexpr uint32_t keySecret = 222;
constexpr uint32_t keySession = 223;
constexpr uint32_t sessionKeyExpire = 224;
constexpr uint32_t packageId = 250;
constexpr uint32_t majorVersion = 251;
constexpr uint32_t minorVersion = 252;
constexpr uint32_t buildno = 254;
constexpr uint32_t agentCaps = 255;
constexpr uint32_t hasDownloaded = 256;
constexpr uint32_t hasDownloadedDate = 257;
constexpr uint32_t failedBuildno = 258;
}  // namespace agentprop

// The sibling queues of the agent states.
constexpr queues::queue_t kDaemonQueue = 0;
constexpr queues::queue_t kDatabaseQueue = 2;
constexpr queues::queue_t kKeygenQueue = 11;
constexpr queues::queue_t kKeyServiceQueue = 14;

// The process's queue to its siblings; none is an assertion failure.
queues::childqueue& siblingQueue();

// Sends the request under a parent block of the state: its reply goes to
// the state's parent handler. Returns the serial.
template <queues::event_t Type>
int32_t sendRequest(BerProtocolState& state, queues::queue_t to,
                    typename queues::message<Type>::data payload) {
    const int32_t serial = registerParentBlock(&state);
    queues::event_of<Type> e(to, serial);
    e.payload = std::move(payload);
    siblingQueue().send(e);
    return serial;
}

// Sends a message that no reply answers.
template <queues::event_t Type>
void sendNotice(queues::queue_t to, typename queues::message<Type>::data payload) {
    queues::event_of<Type> e(to, 0);
    e.payload = std::move(payload);
    siblingQueue().send(e);
}

// Applies the changes to the agent status copy and sends them as an update
// of its object (the copy's id and version) under a parent block.
void updateAgentStatus(BerProtocolState& state, tql::property_vector changes);

// A select of the pattern from one root, evaluated once (flags 0,
// min_eval_interval 15).
dbms::Tql_Select_Data oneOffSelect(const tql::id_t& root,
                                   std::unique_ptr<tql::select_node_t> pattern);

// The reply's payload when the reply is of that type, else null.
template <queues::event_t Type>
const typename queues::message<Type>::data* replyAs(const queues::event& e) {
    if (e.type != Type || e.exception) return nullptr;
    return &static_cast<const queues::event_of<Type>&>(e).payload;
}

// The TQL error of a refused request: its status, and the details' texts
// joined.
[[noreturn]] void raiseStatus(int32_t status, const tql::message_list& details);

// The value of a big-number property; null for an absent or null value.
// Another kind of value raises errors::tql code 9.
const security::BigNum* bignumValue(const tql::property_t* value);

// "<domain>: <name>", or the name alone for the domain ".".
std::string agentLabel(const BerProtocolState& state);

// A debug line of the front end, composed only when debug logging is on.
void debugLine(const char* text);

// The log's gates of the lines that several states write alike, each one
// a message or a connection of a peer that sends as often as it likes.
// A message the state does not serve, which ends its connection.
logging::LineGate& unknownRequestLines();
// A sibling's refusal or failure in an agent's configuration dialogue:
// the line, when its gate lets it through.
void configurationFailed(BerProtocolState& state, const std::string& line);
// A fault in the checks an agent reports for its configuration, one a
// check: the agent chooses how many and what they hold.
logging::LineGate& reportedCheckLines();

// The status number, then a blank and the first detail's text when the
// reply has details: "(3) Someone else ..." reads "3 Someone else ...".
std::string statusWithDetail(int32_t status, const tql::message_list& details);

}  // namespace socketio
