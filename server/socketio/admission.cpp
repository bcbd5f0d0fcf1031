#include "server/socketio/admission.h"

#include <algorithm>
#include <unordered_map>

#include "common/logging.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/socketio/front_end.h"
#include "server/socketio/login_backoff.h"
#include "server/socketio/protocol_state.h"

namespace socketio {

namespace {

std::set<ProtocolState*> keyNegotiations;
bool gridShutDown = false;

// The agreements each sharer began in the second it last began one. Only
// sharers of the current second are needed: the others go once the table
// holds more than a few.
struct Starts {
    int64_t second = 0;
    int count = 0;
};
std::unordered_map<std::string, Starts> keyNegotiationStarts;
constexpr std::size_t kStartsKept = 256;

// The user capability properties, first and last.
constexpr uint32_t FIRST_USER_CAPABILITY = 902;
constexpr uint32_t LAST_USER_CAPABILITY = 914;

}  // namespace

void killConnection(ProtocolState* state) {
    if (debugEnabled()) logDebug("kill_connection " + state->describe());
    state->abort();
    if (state->isDone()) delete state;
}

bool isAboveHighWater() {
    const uint64_t limit = uint64_t{2} * configuration().socketio_max_connections / 3 + 1;
    // The clients yet to make their first request, whose places a newcomer
    // may take, and the logins held for their check, which hold a share of
    // their own and fail at once beyond it: a flood of them must not ditch
    // the agents.
    const std::size_t all = frontend::connectionList().size();
    const std::size_t shared = unspokenClients() + loginBackoff().held();
    return all - std::min(all, shared) > limit;
}

bool admitKeyNegotiation(ProtocolState* state) {
    if (keyNegotiations.size() >= KEY_NEGOTIATION_SLOTS) return false;
    keyNegotiations.insert(state);
    return true;
}

void releaseKeyNegotiation(ProtocolState* state) { keyNegotiations.erase(state); }

const std::set<ProtocolState*>& keyNegotiationSet() { return keyNegotiations; }

bool startKeyNegotiation(const std::string& sharer, int64_t second) {
    if (keyNegotiationStarts.size() > kStartsKept)
        std::erase_if(keyNegotiationStarts,
                      [second](const auto& entry) { return entry.second.second != second; });
    Starts& starts = keyNegotiationStarts[sharer];
    if (starts.second != second) starts = {second, 0};
    if (starts.count >= KEY_NEGOTIATIONS_A_SECOND) return false;
    ++starts.count;
    return true;
}

void clearKeyNegotiationStarts() { keyNegotiationStarts.clear(); }

void sendIncidentLog(const tql::id_t& hostId, const std::string& text, int32_t level) {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for an incident log");
    queues::event_of<queues::PUT_INCIDENTLOG> e(2, 0);
    e.payload.time = utime_now().sec;
    e.payload.host_id = hostId;
    e.payload.text = text;
    e.payload.level = level;
    q->send(e);
}

std::set<uint32_t>& userCapabilityProperties() {
    static std::set<uint32_t> properties;
    return properties;
}

void fillUserCapabilityProperties() {
    for (uint32_t p = FIRST_USER_CAPABILITY; p <= LAST_USER_CAPABILITY; ++p)
        userCapabilityProperties().insert(p);
}

void collectUserCapabilities(const tql::property_map& user, std::set<uint32_t>& out) {
    out.clear();
    for (uint32_t p : userCapabilityProperties()) {
        auto it = user.find(p);
        if (it == user.end() || !it->second) continue;
        const auto* b = dynamic_cast<const tql::property_boolean_t*>(it->second.get());
        if (b != nullptr && !b->is_null && b->value) out.insert(p);
    }
}

bool isGridProtocolShutDown() { return gridShutDown; }

void setGridProtocolShutDown() { gridShutDown = true; }

void clearGridProtocolShutDown() { gridShutDown = false; }

}  // namespace socketio
