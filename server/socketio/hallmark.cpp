/*
 * Settles the session key of an agent connection and makes both sides prove that they hold it, as
 * a chain of states that each name their successor. auth_hallmark_negot makes a new hallmark and
 * leads to auth_challenge, which switches on the ciphers and challenges the agent. A right answer
 * leads through the database steps when newHallmarkPending is set, otherwise directly to the
 * agent's own challenge, after which main_machine takes the connection's input. state.hallmark
 * must be set before auth_challenge runs, as it keys both ciphers and both answers.
 */
#include "server/socketio/hallmark.h"

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/type_name.h"
#include "platform/random.h"
#include "queues/queue_names.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "tql/aes.h"
#include "tql/frontend_helpers.h"
#include "tql/md5.h"

namespace socketio {

namespace {

constexpr std::size_t kDigestSize = 16;

// Making and checking an answer both go through here, so the two cannot drift apart. No separator
// stands between the texts: a hallmark ending in 9f and the challenge 255 are hashed as one text
// ending in 9f255.
void responseDigest(const std::string& hallmark, const security::BigNum& challenge,
                    uint8_t digest[kDigestSize]) {
    const std::string text = hallmark + challenge.toString();
    security::Md5 md5;
    md5.update(text.size(), text.data());
    md5.final(digest);
}

tql::property_vector hallmarkProperties(const std::string& hallmark) {
    tql::property_vector properties;
    properties.emplace_back(tql::property_string_t::create(agentprop::keySession, hallmark));
    // In seconds: a hallmark written at second 1000000 expires at 1043200.
    properties.emplace_back(tql::property_date_t::create(agentprop::sessionKeyExpire,
                                                         utime_now().sec + HALLMARK_LIFETIME));
    return properties;
}

}  // namespace

security::BigNum challengeResponse(const std::string& hallmark, const security::BigNum& challenge) {
    uint8_t digest[kDigestSize];
    responseDigest(hallmark, challenge, digest);
    security::BigNum number;
    // Leading zero bytes leave no trace in the number: a digest beginning 00 1f yields the same
    // number as its last 15 bytes alone. This is why isChallengeResponse has to pad the answer.
    number.setBytes(digest, sizeof digest);
    return number;
}

bool isChallengeResponse(const security::BigNum& answer, const std::string& hallmark,
                         const security::BigNum& challenge) {
    uint8_t expected[kDigestSize];
    responseDigest(hallmark, challenge, expected);
    // The answer's bytes, least significant first and padded to the
    // digest's size: longer only when the answer is too big to be right.
    std::string got;
    answer.getBytes(got, kDigestSize);
    // A wrong length is only recorded here, and the loop still runs over all 16 bytes. It relies
    // on getBytes having padded got to at least that size.
    uint8_t difference = got.size() == kDigestSize ? 0 : 1;
    // The byte orders run opposite ways, so got[15] meets expected[0] and got[0] meets
    // expected[15]. Differences are gathered with OR: one unequal pair, such as 1e against 1f
    // giving 01, keeps the result nonzero whatever follows, and no early exit tells where it was.
    for (std::size_t i = 0; i < kDigestSize; ++i)
        difference |= static_cast<uint8_t>(got[kDigestSize - 1 - i]) ^ expected[i];
    return difference == 0;
}

security::BigNum randomChallenge() {
    uint8_t bytes[CHALLENGE_BITS / 8];
    platform::randomBytes(bytes, sizeof bytes);
    security::BigNum number;
    number.setBytes(bytes, sizeof bytes);
    return number;
}

}  // namespace socketio

using namespace socketio;

int auth_hallmark_negot(BerProtocolState& state, BerProtocolState::arg_base_t*) {
    state.enterState("auth_hallmark_negot", false);
    // Anyone who names a node with a key and claims to hold it begins one,
    // once a connection, before it has proved anything.
    static logging::LineGate negotiations(
        "Hallmark negotiations begun not logged one by one since the last such line");
    if (negotiations.pass(state.lineSource()))
        log_message("Negotiating hallmark for " + agentLabel(state));
    const security::BigNum r = randomChallenge();
    protocol::SporadicBignum nonce;
    nonce.num = r;
    // The agent needs this number to derive the same hallmark, so it has to leave before the
    // ciphers are set; auth_challenge flushes it.
    state.sendMessage(nonce, false);
    state.hallmark = tql::hallmarkDigest(state.masterKey, r);
    state.newHallmarkPending = true;
    state.setStep(&auth_challenge);
    return BerProtocolState::GO_ON;
}

int auth_challenge(BerProtocolState& state, BerProtocolState::arg_base_t*) {
    state.enterState("auth_challenge", false);
    // Everything sent so far goes out in clear; the rest enciphered.
    state.flushOutput(utime(static_cast<int32_t>(ProtocolState::IDLE_LIMIT), 0));
    // Set only after the flush: a nonce still waiting in the output could otherwise be enciphered
    // with a key that the agent can derive only from that nonce.
    state.cryptoInput().setCipher(
        new crypto::AESCipher(state.hallmark, crypto::AESCipher::MODE_ECB));
    state.cryptoOutput().setCipher(
        new crypto::AESCipher(state.hallmark, crypto::AESCipher::MODE_ECB));
    debugLine("AES encryption enabled on connection");
    // Kept on the connection because the answer arrives in a later state, which compares against
    // this very number.
    state.lastChallenge = std::make_unique<protocol::AuthChallenge>();
    state.lastChallenge->num = randomChallenge();
    state.sendMessage(*state.lastChallenge, false);
    state.setInput(&auth_await_challenge_response, true);
    return BerProtocolState::GO_ON;
}

int auth_await_challenge_response(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("auth_await_challenge_response", false);
    // The answer of a peer that has not proved its key yet, once a
    // connection.
    static logging::LineGate failed(
        "Agents that failed the challenge not logged one by one since the last such line");
    auto* response = dynamic_cast<protocol::AuthResponse*>(&message);
    if (response == nullptr) {
        if (failed.pass(state.lineSource()))
            log_message("Agent did send non-response to challenge");
        return BerProtocolState::ABORT;
    }
    if (!isChallengeResponse(response->num, state.hallmark, state.lastChallenge->num)) {
        if (failed.pass(state.lineSource())) log_message("Agent failed authentication");
        return BerProtocolState::ABORT;
    }
    debugLine("Got good challenge response from peer");
    // Without a pending hallmark there is nothing to store, so the database steps are left out.
    if (state.newHallmarkPending)
        state.setStep(&authHallmarkCommmit);
    else
        state.setInput(&auth_await_agent_challenge, true);
    return BerProtocolState::GO_ON;
}

// Writes the hallmark to the node's status object, or creates that object under the node if the
// connection knows of none. The database's reply is taken up by authHallmarkSet.
int authHallmarkCommmit(BerProtocolState& state, BerProtocolState::arg_base_t*) {
    state.enterState("authHallmarkCommmit", false);
    if (state.agentStatus != nullptr) {
        dbms::Tql_Update_Data update;
        update.id = state.agentStatus->id;
        update.version = state.agentStatus->version;
        update.properties = hallmarkProperties(state.hallmark);
        sendRequest<queues::TQL_UPDATE>(state, kDatabaseQueue, std::move(update));
    } else {
        dbms::Tql_Create_Data create;
        create.parent_id = state.nodeId;
        create.class_ = classid::NodeAgentStatus;
        create.properties = hallmarkProperties(state.hallmark);
        sendRequest<queues::TQL_CREATE>(state, kDatabaseQueue, std::move(create));
    }
    state.setParent(&authHallmarkSet);
    return BerProtocolState::GO_ON;
}

int authHallmarkSet(BerProtocolState& state, const queues::event& reply,
                    BerProtocolState::arg_base_t*) {
    state.enterState("authHallmarkSet", false);
    // One an agent's connection, which it may open as often as it likes.
    static logging::LineGate unstored(
        "Hallmarks the database did not store not logged one by one since the last such line");
    if (const auto* updated = replyAs<queues::RETURN_TQL_UPDATE>(reply)) {
        if (updated->status != 0) {
            if (unstored.pass(state.lineSource()))
                log_message("Error updating hallmark " +
                            tql::id_t::toString(state.agentStatus == nullptr
                                                    ? tql::id_t()
                                                    : state.agentStatus->id) +
                            " in database: " + std::to_string(updated->status));
            return BerProtocolState::ABORT;
        }
        // Keeps the copy in step with the database, so that a later update from this connection
        // names the version now stored.
        if (state.agentStatus != nullptr) state.agentStatus->version = updated->new_version;
    } else if (const auto* created = replyAs<queues::RETURN_TQL_CREATE>(reply)) {
        if (created->status != 0) {
            if (unstored.pass(state.lineSource()))
                log_message("Error updating hallmark in database: " +
                            std::to_string(created->status));
            return BerProtocolState::ABORT;
        }
        // Remembered so that a further commit on this connection updates this object instead of
        // creating a second one.
        state.agentStatus = std::make_unique<tql::select_result_t>();
        state.agentStatus->class_ = classid::NodeAgentStatus;
        state.agentStatus->id = created->new_id;
        state.agentStatus->version = created->new_version;
    } else {
        throw error::EFatal("authHallmarkSet got unexpected reply from database: " +
                            queues::eventTypeName(reply.type));
    }
    // Reached only when the store reported status 0; the failures above leave the flag set and
    // abort.
    state.newHallmarkPending = false;
    state.setInput(&auth_await_agent_challenge, true);
    return BerProtocolState::GO_ON;
}

int auth_await_agent_challenge(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("auth_await_agent_challenge", false);
    auto* challenge = dynamic_cast<protocol::AuthChallenge*>(&message);
    if (challenge == nullptr) {
        // Once a connection of an agent, which may connect as often as it
        // likes.
        static logging::LineGate nonChallenges(
            "Agents that sent no challenge of their own not logged one by one since the last such "
            "line");
        if (nonChallenges.pass(state.lineSource())) log_message("Client sent non-challenge");
        return BerProtocolState::ABORT;
    }
    debugLine("Peer sent challenge");
    protocol::AuthResponse response;
    // The same calculation the agent was checked by, now with its challenge, so the server proves
    // in turn that it holds the hallmark.
    response.num = challengeResponse(state.hallmark, challenge->num);
    state.sendMessage(response, false);
    debugLine("Returned challenge-response to peer");
    state.setInput(&main_machine);
    return BerProtocolState::GO_ON;
}
