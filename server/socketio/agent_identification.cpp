// The agent's identification after its wants: the node is found by its id
// or by its name within its domain (once falling back from a stale id to
// the name), its key state is read, an agent that is not configured is
// refused (and offered to the administrator as a candidate node), and the
// offers go out with what the server holds for the agent.
#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "server/socketio/negotiation.h"

namespace socketio {

namespace {

// A stored hallmark longer than this is damaged.
constexpr std::size_t kMaxHallmarkLength = 32;
// A key with all its members and `testing` set comes from a test of the
// connection, never from an agent to be enrolled.
constexpr int32_t kAllKeyMembers = 6;

negot_wants_helper_t& helperOf(BerProtocolState::arg_base_t* arg, const char* state) {
    auto* helper = dynamic_cast<negot_wants_helper_t*>(arg);
    if (helper == nullptr) error::assertFail(std::string("No wants helper in ") + state);
    return *helper;
}

// The hallmark of an object whose hallmark and expiry are both set: its
// text while the expiry has not passed, else empty. False when either is
// null.
bool readHallmark(const tql::property_t& text, const tql::property_t& expiry, int64_t now,
                  std::string& hallmark) {
    if (text.is_null || expiry.is_null) return false;
    int64_t until = 0;
    expiry.getDate(until);
    if (until >= now) text.getString(hallmark);
    return true;
}

// The database's answers to the lookups of a newcomer's node that did not
// come as asked: one a stranger's wants, as often as it connects.
logging::LineGate lookupFailureLines(
    "Agent identifications the database failed not logged one by one since the last such "
    "line");

}  // namespace

}  // namespace socketio

using namespace socketio;

int negot_wants_got_agentid(BerProtocolState& state, const queues::event& reply,
                            BerProtocolState::arg_base_t* arg) {
    state.enterState("negot_wants_got_agentid", false);
    negot_wants_helper_t& helper = helperOf(arg, "negot_wants_got_agentid");
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) {
        lookupFailureLines.log("Didn't get TQL response when awaiting agent id",
                               state.lineSource());
        return BerProtocolState::ABORT;
    }
    if (select->status != 0) raiseStatus(select->status, select->details);

    // The name lookup answers with the domain and the nodes below it that
    // match; a match must be the one node along single children.
    const tql::select_result_t* node = nullptr;
    const tql::select_result_t* current = select->res.empty() ? nullptr : select->res.front().get();
    while (current != nullptr && current->children.size() == 1) {
        const tql::select_result_t* child = current->children.front().get();
        if (child->class_ == classid::Node) {
            node = child;
            break;
        }
        current = child->class_ == classid::Domain ? child : nullptr;
    }
    if (node == nullptr) return sendUnknownAgentNack(state, helper);

    state.nodeId = node->id;
    helper.nodeId = node->id;
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue, agentSelectById(node->id));
    state.setParentWith(&negot_wants_got_master, state.takeArgument());
    return BerProtocolState::GO_ON;
}

int negot_wants_got_master(BerProtocolState& state, const queues::event& reply,
                           BerProtocolState::arg_base_t* arg) {
    state.enterState("negot_wants_got_master", false);
    negot_wants_helper_t& helper = helperOf(arg, "negot_wants_got_master");
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr) {
        lookupFailureLines.log("Got unexpected reply when expecting hallmark from dbms",
                               state.lineSource());
        return BerProtocolState::ABORT;
    }
    if (select->status != 0) {
        lookupFailureLines.log(
            "TQL Error getting hallmark from dbms: " + std::to_string(select->status),
            state.lineSource());
        return BerProtocolState::ABORT;
    }
    if (select->res.empty()) {
        if (!state.nameFallbackDone) {
            // The id is the peer's, any number it likes, and so are the
            // name and domain the line quotes.
            static logging::LineGate unknownIds(
                "Agents whose id was not found not logged one by one since the last such line");
            if (unknownIds.pass(state.lineSource()))
                log_message("Could not locate the id " + tql::id_t::toString(state.nodeId) +
                            " in the database. Falling back to " + state.agentNodeName +
                            " in domain " + state.agentDomainPath);
            state.nodeId = tql::id_t();
            helper.nodeId = tql::id_t();
            const HierarchyNode& domain = resolveDomainPath(hierarchyRoot(), state.agentDomainPath);
            if (!domain.id.empty()) {
                sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue,
                                                agentSelectByName(domain.id, state.agentNodeName));
                state.setParentWith(&negot_wants_got_agentid, state.takeArgument());
                state.nameFallbackDone = true;
                return BerProtocolState::GO_ON;
            }
        }
        return sendUnknownAgentNack(state, helper);
    }
    const tql::select_result_t& node = *select->res.front();
    if (node.id != state.nodeId) {
        lookupFailureLines.log("Wrong result getting hallmark from dbms", state.lineSource());
        return BerProtocolState::ABORT;
    }

    state.serverHasMasterKey = false;
    state.masterKey = security::BigNum();
    state.hallmark.clear();
    state.agentStatus.reset();

    const int64_t now = currentTime();
    bool fromStatus = false;
    if (!node.children.empty()) {
        const tql::select_result_t& status = *node.children.back();
        if (status.class_ != classid::NodeAgentStatus) {
            lookupFailureLines.log("Wrong result getting hallmark from dbms", state.lineSource());
            return BerProtocolState::ABORT;
        }
        state.agentStatus = std::make_unique<tql::select_result_t>(status);
        const tql::property_t* text = status.findProperty(agentprop::keySession);
        const tql::property_t* expiry = status.findProperty(agentprop::sessionKeyExpire);
        if (text == nullptr) throw error::EFatal("hlm is NULL in negot_wants_got_master");
        if (expiry == nullptr) throw error::EFatal("hlm_exp is NULL in negot_wants_got_master");
        fromStatus = readHallmark(*text, *expiry, now, state.hallmark);
    }
    if (!fromStatus) {
        // Older databases keep the hallmark on the node; one that has
        // neither property has none.
        const tql::property_t* text = node.findProperty(agentprop::keySession);
        const tql::property_t* expiry = node.findProperty(agentprop::sessionKeyExpire);
        if (text != nullptr && expiry != nullptr) readHallmark(*text, *expiry, now, state.hallmark);
    }
    if (const security::BigNum* key = bignumValue(node.findProperty(agentprop::keySecret))) {
        state.serverHasMasterKey = true;
        state.masterKey = *key;
    }

    state.hallmarkUsable = false;
    if (state.serverHasMasterKey && !state.hallmark.empty()) {
        if (state.hallmark.size() <= kMaxHallmarkLength) {
            state.hallmarkUsable = true;
        } else {
            // The hallmark is key material: its length tells enough. Anyone
            // who names the node in its wants reaches it, once a connection.
            static logging::LineGate invalidHallmarks(
                "Invalid hallmarks in the database met not logged one by one since the last such "
                "line");
            if (invalidHallmarks.pass(state.lineSource()))
                log_message(state.describe() + ": Invalid hallmark in database of length " +
                            std::to_string(state.hallmark.size()) + " - for host " +
                            tql::id_t::toString(state.nodeId));
            sendIncidentLog(state.nodeId, "Invalid hallmark in database", 1);
            state.hallmark.clear();
        }
    }

    if (state.serverHasMasterKey && !helper.wants.hasMasterKey) {
        protocol::NegotiateNack nack;
        nack.reason =
            "The Kelvun Agent has no key, while a key is registered on the Kelvun Server - please "
            "release the key for the \"" +
            state.agentNodeName + "\" node in the \"" + state.agentDomainPath +
            "\" domain from the Kelvun Web Interface";
        state.sendMessage(nack, false);
        // Anyone may name a registered node and say it has no key.
        static logging::LineGate keyless(
            "Agents without the key registered for them not logged one by one since the last such "
            "line");
        if (keyless.pass(state.lineSource()))
            log_message("Agent " + agentLabel(state) + " has no key - release on server");
        return BerProtocolState::FINISH;
    }
    if (!state.serverHasMasterKey && helper.wants.hasMasterKey) {
        // Anyone may name a node that has no key yet and say it has one.
        static logging::LineGate unregisteredKeys(
            "Agents with a key the server does not hold not logged one by one since the last such "
            "line");
        if (unregisteredKeys.pass(state.lineSource()))
            log_message("Server has no key for agent " + agentLabel(state) + " - release on agent");
    }
    state.hallmarkUsable = state.hallmarkUsable && helper.wants.hasHallmark;

    auto* offer = new protocol::ServerPrivateKey;
    offer->hasMasterKey = state.serverHasMasterKey;
    offer->hasHallmark = state.hallmarkUsable;
    helper.offers.authentication.reset(offer);
    state.sendMessage(helper.offers, false);
    debugLine("Offer sent to peer after checking hallmark");
    state.setInput(&negot_got_wants_responst, true);
    return BerProtocolState::GO_ON;
}

int sendUnknownAgentNack(BerProtocolState& state, const negot_wants_helper_t& helper) {
    // Anyone may check in under a name of its own each time.
    static logging::LineGate unknownAgents(
        "Agents not configured not logged one by one since the last such line");
    protocol::NegotiateNack nack;
    nack.reason = "Agent with name \"" + state.agentNodeName + "\" is not configured in domain \"" +
                  state.agentDomainPath + "\" on Kelvun Server";
    state.sendMessage(nack, false);
    if (unknownAgents.pass(state.lineSource()))
        log_message(state.describe() + ": Agent " + state.agentNodeName +
                    " not configured in domain " + state.agentDomainPath);
    const bool testConnection = helper.wants.fieldsRead >= kAllKeyMembers && helper.wants.testing;
    if (configuration().allowed_candidate_nodes != 0 && !testConnection) {
        const HierarchyMatch match = lookupDomainPath(hierarchyRoot(), state.agentDomainPath);
        dbms::Add_Candidate_Node_Data candidate;
        candidate.node_name = state.agentNodeName;
        candidate.domain_id = match.node->id;
        candidate.remaining_domain_name = match.rest;
        sendNotice<queues::ADD_CANDIDATE_NODE>(kDatabaseQueue, std::move(candidate));
    }
    return BerProtocolState::FINISH;
}

int negot_got_wants_responst(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("negot_got_wants_responst", false);
    if (dynamic_cast<protocol::NegotiateAck*>(&message) != nullptr) {
        debugLine("Peer sent wants response");
        state.setNegotiated();
        if (state.authKind == 0) state.awaitFirstRequest();
        state.setStep(&auth_initial);
        return BerProtocolState::GO_ON;
    }
    // A newcomer's answer to the offers, which may refuse them with a text
    // of its own or be no answer at all, once a connection.
    static logging::LineGate refused(
        "Answers to the offers that ended their connection not logged one by one since the last "
        "such line");
    if (auto* nack = dynamic_cast<protocol::NegotiateNack*>(&message); nack != nullptr) {
        if (refused.pass(state.lineSource()))
            log_message(state.describe() + "Client rejected us: " + nack->reason);
        return BerProtocolState::FINISH;
    }
    if (refused.pass(state.lineSource()))
        log_message(state.describe() + " Ditching client, protocol error");
    return BerProtocolState::ABORT;
}
