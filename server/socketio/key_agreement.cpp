/*
 * Chooses how a connection goes on after its login and, for an agent without a master key, runs
 * the agreement as a chain of handlers. Each handler names its successor on the connection's
 * state: setStep for one that needs no input, setInput for one that takes the peer's next message,
 * setParent for one that takes a sibling process's reply. auth_initial settles the group, the
 * middle handlers exchange public values and obtain the key, and the last ones store it and lead
 * to the hallmark. The group, the server's secret and the key stay in the state between handlers,
 * so each relies on what its predecessors put there.
 */
#include "server/socketio/key_agreement.h"

#include <charconv>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/type_name.h"
#include "queues/queue_names.h"
#include "queues/tqlutil.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "tql/sibling_requests.h"

namespace socketio {

namespace {

// The marks "!" of a select node: the object itself.
constexpr int32_t kItself = 2;
// Peers from this version on hear how the key agreement ended.
constexpr int32_t kFirstAnsweredVersion = 513;
// The update status that means the version sent with it was out of date. authStoreMasterKey
// answers it by reading the node again; other nonzero statuses end the agreement.
constexpr int32_t kConcurrentUpdate = 3;

// Prefixes that an entry's number completes. They are arrays, not pointers, because entryNumber
// takes the prefix length with sizeof.
const char kPrimeName[] = "keypool_p";
const char kGeneratorName[] = "keypool_g";
const char kUsesName[] = "keypool_uses_left";

// A newcomer that names a node without a key yet begins an agreement
// (that is how an agent enrols), once a connection: the refusals for want
// of a place or of a key are as many as such connections.
logging::LineGate delayedLines(
    "Agent key negotiations delayed not logged one by one since the last such line");

// The failures of the agreement's sibling requests, one a newcomer's
// connection as above.
logging::LineGate failureLines(
    "Agent key negotiations that failed not logged one by one since the last such line");

// Ends an attempt that may succeed later. The gate limits only the log line: the incident on the
// node and the nack to the agent go out at every refusal. The line is worded for the server's
// side, the reason for the agent.
int refuseForNow(BerProtocolState& state, const char* line, const char* reason) {
    if (delayedLines.pass(state.lineSource())) log_message(line);
    sendIncidentLog(state.nodeId, line, 1);
    protocol::NegotiateNack nack;
    nack.reason = reason;
    state.sendMessage(nack, false);
    return BerProtocolState::FINISH;
}

// The entry number of a "keypool_p" variable: the rest of its name in
// plain decimal, else none.
std::optional<uint64_t> entryNumber(const std::string& name) {
    // "keypool_p12" gives 12. The bare prefix, "keypool_p1x", a signed number and one too large
    // for 64 bits all give none, so unrelated variables that happen to share the prefix are passed
    // over.
    const std::size_t prefix = sizeof kPrimeName - 1;
    if (name.compare(0, prefix, kPrimeName) != 0 || name.size() == prefix) return std::nullopt;
    uint64_t n = 0;
    const char* end = name.data() + name.size();
    auto [at, ec] = std::from_chars(name.data() + prefix, end, n);
    if (ec != std::errc() || at != end) return std::nullopt;
    return n;
}

// A count of uses as the pool keeps it: a signed decimal, anything else
// (or nothing) read as none left.
int64_t usesLeft(const std::string& text) {
    int64_t n = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, n);
    return ec == std::errc() ? n : 0;
}

// Nothing here waits for the new process, so a refill serves later agreements and not the one that
// asked for it.
void askForKeygen() {
    queues::childqueue& q = siblingQueue();
    queues::event_of<queues::REQUEST_SPAWN_PROCESS> spawn(kDaemonQueue, q.nextSerial());
    spawn.payload.value = kKeygenQueue;
    q.send(spawn);
}

// Stores the new group on the agent status (made under the node when
// there is none) at once, so that an agreement that does not finish uses
// the same group next time.
void storeKeyParameters(BerProtocolState& state, const security::BigNum& modulus,
                        const security::BigNum& generator) {
    // The database is written first and the state afterwards: when update or create throws,
    // agentStatus is still as it was, and auth_initial catches the errors::tql and aborts.
    tql::property_vector properties;
    properties.emplace_back(tql::property_bignum_t::create(agentprop::keyPrime, modulus));
    properties.emplace_back(tql::property_bignum_t::create(agentprop::keyGenerator, generator));
    if (state.agentStatus != nullptr) {
        const tqlutil::UpdateResult updated = tqlutil::update(
            state.agentStatus->id, state.agentStatus->version, properties, 0, siblingQueue());
        // The write moved the object to a new version. Keeping the old one would make a later
        // update of this status look like a conflict.
        state.agentStatus->version = updated.new_version;
    } else {
        const tqlutil::CreateResult created =
            tqlutil::create(state.nodeId, classid::NodeAgentStatus, properties, 0, siblingQueue());
        state.agentStatus = std::make_unique<tql::select_result_t>();
        state.agentStatus->class_ = classid::NodeAgentStatus;
        state.agentStatus->id = created.new_id;
        state.agentStatus->version = created.new_version;
    }
    // Mirrors the stored values in memory, for both branches, so that the state's copy agrees with
    // the database without another select.
    state.agentStatus->properties[agentprop::keyPrime] =
        tql::property_bignum_t::create(agentprop::keyPrime, modulus);
    state.agentStatus->properties[agentprop::keyGenerator] =
        tql::property_bignum_t::create(agentprop::keyGenerator, generator);
}

// Reads the node for the version that the store of the key needs.
int selectNodeForKey(BerProtocolState& state) {
    // Both auth_calc_k and a retry after a version conflict come through here. Either way the
    // reply goes to authStoreMasterKeyPre, which takes the key from state.masterKey, so that must
    // be set before the call.
    sendRequest<queues::TQL_SELECT>(
        state, kDatabaseQueue,
        oneOffSelect(state.nodeId, tql::select_node_t::create(classid::Node, 0)));
    state.setParent(&authStoreMasterKeyPre);
    return BerProtocolState::GO_ON;
}

int unexpectedReply(BerProtocolState& state, const char* stateName, const queues::event& reply) {
    failureLines.log(std::string(stateName) + " got unexpected reply from database: " +
                         queues::eventTypeName(reply.type),
                     state.lineSource());
    return BerProtocolState::ABORT;
}

}  // namespace

std::optional<KeyPoolEntry> chooseKeyPoolEntry(const queues::string_map& variables) {
    for (const auto& [name, value] : variables) {
        const std::optional<uint64_t> n = entryNumber(name);
        if (!n) continue;
        // The number is written afresh instead of reusing the name's own digits: "keypool_p007" is
        // read as 7 and then needs "keypool_p7", "keypool_g7" and "keypool_uses_left7" to exist,
        // or the entry is skipped.
        const std::string number = std::to_string(*n);
        const auto prime = variables.find(kPrimeName + number);
        const auto generator = variables.find(kGeneratorName + number);
        const auto uses = variables.find(kUsesName + number);
        if (prime == variables.end() || generator == variables.end() || uses == variables.end())
            continue;
        KeyPoolEntry entry;
        entry.modulus.assignDecimal(prime->second);
        entry.generator.assignDecimal(generator->second);
        const int64_t left = usesLeft(uses->second);
        // With "3" left the entry stores "2". With "1" this is the last use: the pair is still
        // returned, and its three variables are emptied together so that no half entry stays
        // behind.
        if (left >= 2) {
            entry.changes[uses->first] = std::to_string(left - 1);
        } else {
            entry.changes[prime->first] = "";
            entry.changes[generator->first] = "";
            entry.changes[uses->first] = "";
        }
        return entry;
    }
    return std::nullopt;
}

bool takeKeyPoolEntry(security::BigNum& modulus, security::BigNum& generator,
                      const logging::LineSource& source) {
    // Only this request waits for an answer; the store further down is a notice. The caller's
    // modulus and generator are written only when an entry was found, so after false they hold
    // what they held before.
    const control::Server_Variable_Fields variables = tql::requestServerVariables(siblingQueue());
    std::optional<KeyPoolEntry> entry = chooseKeyPoolEntry(variables.vars);
    if (!entry) {
        if (delayedLines.pass(source))
            log_message("No keys left in the key pool - postponing operation");
        askForKeygen();
        return false;
    }
    modulus = entry->modulus;
    generator = entry->generator;
    sendNotice<queues::STORE_SERVER_VARIABLE_FIELDS>(kDaemonQueue, {std::move(entry->changes)});
    askForKeygen();
    return true;
}

}  // namespace socketio

using namespace socketio;

// Entry point of the authentication. The cases are tried from the least work to the most: no
// authentication, a hallmark that can be used at once, a master key from which a hallmark can be
// made, and last a whole new agreement. Only the last one takes a negotiation place.
int auth_initial(BerProtocolState& state, BerProtocolState::arg_base_t*) {
    state.enterState("auth_initial", false);
    if (state.authKind == 0) {
        debugLine("No authentication used for this connection");
        state.setInput(&main_machine);
        return BerProtocolState::GO_ON;
    }
    // The wants handler refuses passwords itself.
    if (state.authKind != 1) error::assertFail("Unknown authentication kind in auth_initial");
    debugLine("PK authentication will be used");
    if (state.hallmarkUsable) {
        state.setStep(&auth_challenge);
        return BerProtocolState::GO_ON;
    }
    if (state.serverHasMasterKey) {
        state.setStep(&auth_hallmark_negot);
        return BerProtocolState::GO_ON;
    }

    // Beyond the two places, or beyond the agreements its sharer may begin
    // this second, the agent is told to wait, as a full set tells it.
    if (keyNegotiationSet().size() >= KEY_NEGOTIATION_SLOTS ||
        !startKeyNegotiation(state.sharer(), currentTime()) || !admitKeyNegotiation(&state))
        return refuseForNow(state, "Agent key negotiation delayed - server too busy",
                            "Key negotiation delayed - server too busy. Please wait.");
    // From here on the connection holds one of the places, which auth_calc_k gives back. The three
    // conditions above stop at the first that fails, so a full set is refused before the sharer's
    // start is even asked for.
    debugLine("Negotiating master key...");
    security::BigNum modulus;
    security::BigNum generator;
    const tql::select_result_t* status = state.agentStatus.get();
    const security::BigNum* keptModulus =
        status == nullptr ? nullptr : bignumValue(status->findProperty(agentprop::keyPrime));
    const security::BigNum* keptGenerator =
        status == nullptr ? nullptr : bignumValue(status->findProperty(agentprop::keyGenerator));
    // A kept group counts only when both halves are there; a modulus without its generator leads
    // to a fresh pair from the pool. Reusing the kept pair means that an agent which tries again
    // and again does not use up the pool.
    if (keptModulus != nullptr && keptGenerator != nullptr) {
        modulus = *keptModulus;
        generator = *keptGenerator;
    } else {
        // The pool entry is counted down before the pair reaches the agent status, so a failure of
        // the store below still costs one use.
        if (!takeKeyPoolEntry(modulus, generator, state.lineSource()))
            return refuseForNow(
                state, "Agent key negotiation delayed - no available keys on server",
                "Key negotiation delayed - no available keys on server. Please wait.");
        try {
            storeKeyParameters(state, modulus, generator);
        } catch (const errors::tql& e) {
            failureLines.log("Error inserting key parameters: " + e.text(), state.lineSource());
            return BerProtocolState::ABORT;
        }
    }

    // Kept in the state beyond the sending, because auth_recv_X checks the agent's value against
    // this modulus and passes it on to the key service.
    state.keyParameters = std::make_unique<protocol::DiffieHellmannParameters>();
    state.keyParameters->modulus = modulus;
    state.keyParameters->generator = generator;
    state.sendMessage(*state.keyParameters, false);
    socketio::ReqSharedKeyGen_Data request;
    request.modulus = modulus;
    request.generator = generator;
    sendRequest<queues::REQSHAREDKEYGEN>(state, kKeyServiceQueue, std::move(request));
    state.setParent(&auth_calc_Yy);
    return BerProtocolState::GO_ON;
}

// The key service returns the server's pair: y stays here as the secret half, Y goes to the agent.
// The agent's answer is accepted only after this, once auth_recv_X is set as the input.
int auth_calc_Yy(BerProtocolState& state, const queues::event& reply,
                 BerProtocolState::arg_base_t*) {
    state.enterState("auth_calc_Yy", false);
    const auto* keys = replyAs<queues::SHAREDKEYREPLY>(reply);
    if (keys == nullptr) {
        failureLines.log("Got unexpected reply when waiting for yY parameters", state.lineSource());
        return BerProtocolState::ABORT;
    }
    // Must last until the agent's value arrives, since the request for the final key carries the
    // modulus, y and X together.
    state.serverSecret = std::make_unique<security::BigNum>(keys->y);
    protocol::SporadicBignum ours;
    ours.num = keys->Y;
    state.sendMessage(ours, false);
    // The idle rule, not the peer wait: a peer that holds one of the two
    // agreement places without answering gives it up after 45 s.
    state.setInput(&auth_recv_X);
    return BerProtocolState::GO_ON;
}

int auth_recv_X(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("auth_recv_X", false);
    // A newcomer's answer in the agreement, whatever it likes to send.
    static logging::LineGate refused(
        "Agents' key negotiation answers refused not logged one by one since the last such line");
    auto* theirs = dynamic_cast<protocol::SporadicBignum*>(&message);
    if (theirs == nullptr) {
        if (refused.pass(state.lineSource()))
            log_message("Agent sent unexpected key negotiation reply: " +
                        kvtype::nameOf(typeid(message)));
        return BerProtocolState::ABORT;
    }
    // With a modulus of 23 the values 2 to 21 pass: 21 + 2 is 23, which the modulus is not below,
    // while 22 + 2 is 24 and is refused. 0, 1 and anything from the modulus upwards are refused
    // too, before the key service sees them.
    const security::BigNum& modulus = state.keyParameters->modulus;
    // Only 2 .. p - 2 are group elements that give a secret key.
    if (theirs->num < security::BigNum(2) || modulus < theirs->num + security::BigNum(2)) {
        if (refused.pass(state.lineSource()))
            log_message(state.describe() + ": Refused public value from agent");
        return BerProtocolState::ABORT;
    }
    socketio::ReqFinalKeyGen_Data request;
    request.modulus = modulus;
    request.y = *state.serverSecret;
    request.X = theirs->num;
    sendRequest<queues::REQFINALKEYGEN>(state, kKeyServiceQueue, std::move(request));
    state.setParent(&auth_calc_k);
    return BerProtocolState::GO_ON;
}

int auth_calc_k(BerProtocolState& state, const queues::event& reply,
                BerProtocolState::arg_base_t*) {
    state.enterState("auth_calc_k", false);
    const auto* key = replyAs<queues::FINALKEYREPLY>(reply);
    if (key == nullptr) {
        failureLines.log("Got unexpected reply when waiting for k parameter", state.lineSource());
        return BerProtocolState::ABORT;
    }
    // Given back as soon as the key is computed: the database steps that follow need no place, so
    // another agent can begin while this one is still storing.
    releaseKeyNegotiation(&state);
    // The key is held in memory until the node's update succeeds. A version conflict can therefore
    // repeat the select and the update without a new exchange with the agent.
    state.masterKey = key->k;
    state.serverSecret.reset();
    return selectNodeForKey(state);
}

int authStoreMasterKeyPre(BerProtocolState& state, const queues::event& reply,
                          BerProtocolState::arg_base_t*) {
    state.enterState("authStoreMasterKeyPre", false);
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) return unexpectedReply(state, "authStoreMasterKeyPre", reply);
    if (select->status != 0) {
        failureLines.log("Error in authStoreMasterKeyPre: (" + std::to_string(select->status) +
                             ")" +
                             (select->details.empty() ? "" : " " + select->details.front().msg),
                         state.lineSource());
        return BerProtocolState::ABORT;
    }
    if (select->res.empty()) {
        failureLines.log("Empty reply in authStoreMasterKeyPre", state.lineSource());
        return BerProtocolState::ABORT;
    }
    // The version just read makes the update conditional. If the node changes before the update
    // arrives, the database reports a conflict and the other change is not overwritten.
    dbms::Tql_Update_Data update;
    update.id = state.nodeId;
    update.version = select->res.front()->version;
    update.properties.emplace_back(
        tql::property_bignum_t::create(agentprop::keySecret, state.masterKey));
    sendRequest<queues::TQL_UPDATE>(state, kDatabaseQueue, std::move(update));
    state.setParent(&authStoreMasterKey);
    return BerProtocolState::GO_ON;
}

int authStoreMasterKey(BerProtocolState& state, const queues::event& reply,
                       BerProtocolState::arg_base_t*) {
    state.enterState("authStoreMasterKey", false);
    const auto* updated = replyAs<queues::RETURN_TQL_UPDATE>(reply);
    if (updated == nullptr) return unexpectedReply(state, "authStoreMasterKey", reply);
    // Only now is the agreement final: the incident, the log line and the acknowledgement wait for
    // the stored key, so the agent is not told of a key that the node does not have.
    if (updated->status == 0) {
        sendIncidentLog(state.nodeId, "New master key set", 1);
        log_message("Agent successfully negotiated new master key with server.");
        if (state.peerVersion >= kFirstAnsweredVersion)
            state.sendMessage(protocol::NegotiateAck(), false);
        if (state.agentStatus != nullptr) {
            // Its key material is secret, sent only when named.
            auto status = tql::select_node_t::create(classid::NodeAgentStatus, kItself);
            // Walks the property numbers from keyPrime to sessionKeyExpire one by one, so it
            // relies on the key properties lying in that range. One numbered outside it would be
            // missing from the status that the next handler installs.
            for (uint32_t p = agentprop::keyPrime; p <= agentprop::sessionKeyExpire; ++p)
                status->wanted_properties.insert(p);
            sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue,
                                            oneOffSelect(state.agentStatus->id, std::move(status)));
            state.setParent(&authStoreMasterKeyPost);
        } else {
            state.setStep(&auth_hallmark_negot);
        }
        return BerProtocolState::GO_ON;
    }
    // Someone changed the node between the select and the update: again,
    // with its new version.
    if (updated->status == kConcurrentUpdate) return selectNodeForKey(state);

    failureLines.log("TQL Error: (" + std::to_string(updated->status) + ")" +
                         (updated->details.empty() ? "" : " " + updated->details.front().msg),
                     state.lineSource());
    const char* failure = "Unexpected error occurred while negotiating master keys for agent";
    failureLines.log(failure, state.lineSource());
    sendIncidentLog(state.nodeId, failure, 2);
    // A peer of version 512 gets no word of the failure and is aborted; one of version 513 gets
    // the nack and a regular finish.
    if (state.peerVersion < kFirstAnsweredVersion) return BerProtocolState::ABORT;
    protocol::NegotiateNack nack;
    nack.reason = failure;
    state.sendMessage(nack, false);
    failureLines.log(failure, state.lineSource());
    return BerProtocolState::FINISH;
}

int authStoreMasterKeyPost(BerProtocolState& state, const queues::event& reply,
                           BerProtocolState::arg_base_t*) {
    state.enterState("authStoreMasterKeyPost", false);
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) return unexpectedReply(state, "authStoreMasterKeyPost", reply);
    // Unlike the earlier handlers, this one raises errors instead of returning ABORT. By now the
    // key is stored and may have been acknowledged.
    if (select->status != 0) raiseStatus(select->status, select->details);
    if (select->res.size() != 1)
        throw error::EFatal("Wrong number of results in authStoreMasterKeyPost");
    // Replaces the whole object, version included, with a copy of the database's, so the hallmark
    // step works from what is stored and not from the few properties set along the way.
    state.agentStatus = std::make_unique<tql::select_result_t>(*select->res.front());
    state.setStep(&auth_hallmark_negot);
    return BerProtocolState::GO_ON;
}
