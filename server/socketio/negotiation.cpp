/*
 * Settles how a connection goes on from the peer's first message. negot_got_wants checks the
 * message's class, then the version, then branches on the class of its authentication object. A
 * client without authentication gets its offer and next input handler at once. An agent's offers
 * and wants are instead parked in a helper on the state while a database select runs, and the
 * handler given with it takes over from there. Refusals and ditched agents are logged through line
 * gates, because strangers can cause them as often as they connect.
 */
#include "server/socketio/negotiation.h"

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "tql/frontend_tables.h"
#include "tql/property_helpers.h"

namespace socketio {

namespace {

constexpr uint32_t kName = 51;
// The query language's node marks of the two lookups.
constexpr int32_t kNodeByIdMarks = 4;
constexpr int32_t kChildMarks = 2;
// Grid link debugging ("log_link_debug"); the link request is logged under
// it and the front end's own debug bit together.
constexpr uint32_t kLinkDebug = 0x80000;

void debug(const char* text) {
    if (debugEnabled()) logDebug(text);
}

// The wants are a stranger's first message: anyone may send wants the
// server refuses, one a connection, as often as it connects.
logging::LineGate refusedWantsLines(
    "Connections refused at their wants not logged one by one since the last such line");

// The answer goes to the peer and the line to the log, so the two texts may differ. It returns
// FINISH since a reply has been sent; the paths here that drop a peer without a word return ABORT.
int refuse(BerProtocolState& state, const char* answer, const char* line) {
    protocol::NegotiateNack nack;
    nack.reason = answer;
    state.sendMessage(nack, false);
    refusedWantsLines.log(line, state.lineSource());
    return BerProtocolState::FINISH;
}

// An agent ditched while the server sheds load: every newcomer that
// claims to be an agent then writes one.
logging::LineGate ditchedAgentLines(
    "Agents ditched for the server's load not logged one by one since the last such line");

// The helper's ownership passes to the state, which hands it to next, so callers must copy
// anything they still need out of it beforehand.
int sendLookup(BerProtocolState& state, dbms::Tql_Select_Data select,
               BerProtocolState::ParentHandler next, std::unique_ptr<negot_wants_helper_t> arg) {
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue, std::move(select));
    state.setParentWith(next, std::move(arg));
    return BerProtocolState::GO_ON;
}

// The load checks come before any parsing or database work, so that turning an agent away stays
// cheap when many connect at once. Only an agent that passes both is marked as one on the state.
int agentWants(BerProtocolState& state, const protocol::ServerOffers& offers,
               const protocol::ClientPrivateKey& wants) {
    debug("Private key wanted by peer");
    if (isAboveHighWater()) {
        if (ditchedAgentLines.pass(state.lineSource()))
            log_message("Ditching agent because high-water limit is reached");
        return BerProtocolState::ABORT;
    }
    // The limit itself is still allowed: with a limit of 100, an agent is ditched from 101 results
    // in flight.
    if (frontend::inflightResults > inflightLimit()) {
        // The gate is asked before the text is built, so a line held back costs no call of
        // describe().
        if (ditchedAgentLines.pass(state.lineSource()))
            log_message("Ditching agent from " + state.describe() + " to prevent check-in storm");
        return BerProtocolState::ABORT;
    }
    state.setConnectionKind(ConnectionKind::agent);
    auto helper = std::make_unique<negot_wants_helper_t>();
    helper->offers = offers;
    helper->wants = wants;
    helper->nodeId = parseDottedNumbers(wants.id);
    // Kept on the state as well, because the helper is moved away with the lookup. The select
    // below reads state.nodeId and not helper->nodeId: the same call moves helper, and C++ leaves
    // the order of its arguments open.
    state.nodeId = helper->nodeId;
    state.authKind = 1;
    state.agentNodeName = wants.name;
    state.agentDomainPath = wants.domain;
    if (!state.nodeId.empty())
        return sendLookup(state, agentSelectById(state.nodeId), &negot_wants_got_master,
                          std::move(helper));
    // An agent without a usable id is looked up by name, which needs its domain's id first. A
    // domain without an id ends in a nack with no database query; the helper has not been moved
    // yet and is lent by reference.
    const HierarchyNode& domain = resolveDomainPath(hierarchyRoot(), wants.domain);
    if (domain.id.empty()) return sendUnknownAgentNack(state, *helper);
    return sendLookup(state, agentSelectByName(domain.id, wants.name), &negot_wants_got_agentid,
                      std::move(helper));
}

}  // namespace

// Only bits 8 to 15 count, so minor numbers do not matter: 514 (0x202) has major 2 and is offered
// 515, while 768 (0x300) is offered 0. The comparisons catch negative numbers whose bits show
// these majors, such as -65280 (0xFFFF0100), which gives -1.
int32_t offeredVersion(int32_t version) {
    const uint32_t major = (static_cast<uint32_t>(version) >> 8) & 0xFF;
    if (major == 1) return version < 256 ? -1 : 256;
    if (major == 2) return version < 512 ? -1 : 515;
    return 0;
}

dbms::Tql_Select_Data agentSelectById(const tql::id_t& nodeId) {
    std::set<uint32_t> keys;
    // Both ends are included, and so is every property number between them: a property added
    // inside this range is selected too.
    for (uint32_t p = agentprop::keyPrime; p <= agentprop::sessionKeyExpire; ++p) keys.insert(p);
    auto node = tql::select_node_t::createWithProperties(classid::Node, keys, kNodeByIdMarks);
    // The status's key material is secret: the database sends it only when
    // named, beside the rest of the status.
    auto status = tql::select_node_t::create(classid::NodeAgentStatus, kChildMarks);
    // The same set is asked of both nodes, the agent's node and its status child.
    status->wanted_properties = keys;
    node->addNext(std::move(status));
    return oneOffSelect(nodeId, std::move(node));
}

// The select starts at the domain and filters its Node children, so an agent of the same name in
// another domain is not found.
dbms::Tql_Select_Data agentSelectByName(const tql::id_t& domainId, const std::string& name) {
    tql::condition_list where;
    where.push_back(tql::condition_t{tql::property_string_t::create(kName, name), tql::REL_IEQ});
    auto domain = tql::select_node_t::create(classid::Domain, 0);
    domain->addNext(tql::select_node_t::createWithWhere(classid::Node, where, kChildMarks));
    return oneOffSelect(domainId, std::move(domain));
}

}  // namespace socketio

// A peer that sends another message class, or an authentication none of the branches knows, is
// dropped without an answer.
int negot_got_wants(BerProtocolState& state, protocol::BerValue& message) {
    using socketio::debug;
    state.enterState("negot_got_wants", false);
    debug("Got wants from peer");
    auto* wants = dynamic_cast<protocol::ClientWants*>(&message);
    if (wants == nullptr) {
        socketio::refusedWantsLines.log("Ditching client - protocol error", state.lineSource());
        return BerProtocolState::ABORT;
    }
    // Only a negative result refuses. An offer of 0 goes on like the others, so this test must not
    // become one for zero.
    const int32_t offered = socketio::offeredVersion(wants->version);
    if (offered < 0)
        return socketio::refuse(state, "Your protocol version is to old",
                                "Client protocol version is to old");
    protocol::ServerOffers offers;
    offers.version = offered;
    state.peerVersion = wants->version;
    // Exactly 256, not the whole major: a peer of version 257 is offered 256 as well but is not
    // marked legacy.
    state.legacyVersion = wants->version == 256;

    // This may be null when the message brought no authentication. Each dynamic_cast below then
    // gives null too, and the peer ends at the unknown type at the bottom.
    protocol::BerValue* auth = wants->authentication.get();
    if (dynamic_cast<protocol::ClientNoAuth*>(auth) != nullptr) {
        debug("No auth wanted by peer");
        state.authKind = 0;
        state.nodeId = tql::id_t();
        offers.authentication.reset(new protocol::ServerNoAuth);
        state.sendMessage(offers, false);
        debug("Offer sent to peer");
        state.setConnectionKind(ConnectionKind::client);
        state.setEndOfStreamExpected(true);
        // The client's reply to the offer is handled by negot_got_wants_responst, so this state is
        // left once the handler is set.
        state.setInput(&negot_got_wants_responst, true);
        return BerProtocolState::GO_ON;
    }
    if (dynamic_cast<protocol::ClientPassword*>(auth) != nullptr) {
        debug("Password auth wanted by peer");
        state.authKind = 2;
        state.setConnectionKind(ConnectionKind::client);
        return socketio::refuse(state, "The server does not support password authentication",
                                "Client requested unsupported password authentication");
    }
    if (auto* link = dynamic_cast<protocol::WantsLinkHandshake*>(auth); link != nullptr) {
        // Either debug bit is enough to log the line, and the line carries both bits.
        if (logEnabled(socketio::LOG_SOCKETIO_DEBUG) || logEnabled(socketio::kLinkDebug))
            log_message("Grid link initiation wanted by peer",
                        socketio::LOG_SOCKETIO_DEBUG | socketio::kLinkDebug);
        state.setConnectionKind(ConnectionKind::gridLink);
        return gridLinkHandshakeResponse(state, *link);
    }
    if (auto* agent = dynamic_cast<protocol::ClientPrivateKey*>(auth); agent != nullptr)
        return socketio::agentWants(state, offers, *agent);
    socketio::refusedWantsLines.log("Unknown auth type wanted by peer", state.lineSource());
    return BerProtocolState::ABORT;
}
