// Small process-wide services that the protocol states call while they
// negotiate: ending a connection, the high-water test on the number of
// connections, the admission of at most two agents at a time to the
// expensive key negotiation, the incident-log message for a node, a user's
// capabilities, and the flag that the router set when it shut the grid
// protocol down.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/identifiers.h"
#include "common/property.h"

class ProtocolState;

namespace socketio {

// Logs (debug) "kill_connection <peer>", aborts the state and deletes it
// when it is then done.
void killConnection(ProtocolState* state);

// More protocol states than floor(2 * socketio_max_connections / 3) + 1,
// not counting the clients yet to make their first request nor the logins
// held for their check.
bool isAboveHighWater();

// At most this many states negotiate keys at a time.
constexpr std::size_t KEY_NEGOTIATION_SLOTS = 2;
// False, changing nothing, while the set is full (even for a member);
// otherwise the state is a member (again) and the answer is true.
bool admitKeyNegotiation(ProtocolState* state);
// Leaves the set; nothing happens for a state that is not a member.
void releaseKeyNegotiation(ProtocolState* state);
const std::set<ProtocolState*>& keyNegotiationSet();

// A newcomer that names a node without a key begins an agreement, and node
// names are not secret: beside the two places, the agreements one sharer (a
// local account by its owner, else an address) may begin are held to
// KEY_NEGOTIATIONS_A_SECOND in a second of the clock, so that no stranger
// has key computations made for it back to back. A real agent enrols with
// one agreement, and one told to wait tries again on its next round: many
// agents behind one address enrol four a second.
constexpr int KEY_NEGOTIATIONS_A_SECOND = 4;
// Whether the sharer may begin an agreement in that second; counts it when
// it may.
bool startKeyNegotiation(const std::string& sharer, int64_t second);
// No agreement counted: for tests, which stand for a new process.
void clearKeyNegotiationStarts();

// PUT_INCIDENTLOG to the database with serial 0, stamped with the current
// system time; no reply.
void sendIncidentLog(const tql::id_t& hostId, const std::string& text, int32_t level);

// The user capability properties (capSetCap 902 .. capClusterConf 914);
// empty until the start-up fills them.
std::set<uint32_t>& userCapabilityProperties();
void fillUserCapabilityProperties();
// The capability properties of the user object that are boolean, not null
// and true, in ascending order.
void collectUserCapabilities(const tql::property_map& user, std::set<uint32_t>& out);

// Set once by GRIDSYSTEMSHUTDOWN; never cleared.
bool isGridProtocolShutDown();
void setGridProtocolShutDown();
// The state at start again: for tests, which stand for a new process; the
// program never clears the flag.
void clearGridProtocolShutDown();

}  // namespace socketio
