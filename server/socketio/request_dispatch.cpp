// The resting state of every negotiated connection: each request the peer
// sends goes to the state that serves its kind, tested in a fixed order.
// The agent's requests are served only on a connection that authenticated
// as an agent, so that no one reaches a node's check-in, configuration,
// downtime or upgrade without its key. The dispatcher serves the agent's
// server time, hardware-scan notice and upgrade itself.
#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_agent.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "queues/queue_names.h"
#include "server/socketio/admission.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"

namespace socketio {

namespace {

// Any newer version of the agent's own package.
constexpr int kUpgradeLeap = 2;

// Each row pairs a type test with the handler to run and the key rule that main_machine enforces
// before calling it. The handlers here do no authentication check of their own, so a wrong flag in
// a row opens that request to everyone.
struct Route {
    bool (*matches)(const protocol::BerValue& message);
    BerProtocolState::InputHandler handler;
    // Served only on a connection that authenticated as an agent.
    bool agentOnly;
};

// The pointer form of dynamic_cast gives null instead of throwing on another type. It also accepts
// classes derived from T, so a row for a base class would catch their messages too.
template <typename T>
bool isA(const protocol::BerValue& message) {
    return dynamic_cast<const T*>(&message) != nullptr;
}

// The first matching row wins, so a row for a derived message type has to stand before one for its
// base. The type tested must be the one the handler casts to: agentUpgrade casts to UpgradeReq
// without a check and relies on its row here.
constexpr Route kRoutes[] = {
    {&isA<protocol::CheckinReq>, &agentCheckin, true},
    {&isA<protocol::HWScanReq>, &agentHWScan, true},
    {&isA<protocol::ConfigureReq>, &agentConfigure, true},
    {&isA<protocol::UpgradeReq>, &agentUpgrade, true},
    {&isA<protocol::ServerTimeReq>, &agentServerTimeReq, false},
    {&isA<protocol::DowntimeReq>, &agentDowntimeReq, true},
    {&isA<protocol::NewSession>, &async_new_session_id, false},
    {&isA<protocol::ReopenSession>, &async_reopen_session, false},
    {&isA<protocol::EndSession>, &async_free_session_id, false},
    {&isA<protocol::Request>, &async_tql_request, false},
};

// Both parts are needed. The node id is what agentUpgrade uses as the parent of a new agent status
// and as the subject of the incident log, so a connection without one cannot count as an agent.
bool authenticatedAgent(const BerProtocolState& state) {
    return state.authKind == 1 && !state.nodeId.empty();
}

// Handlers that finish their exchange call this so that the next message is routed through kRoutes
// again, whatever input handler was set before.
void restInMainMachine(BerProtocolState& state) { state.setInput(&main_machine); }

// The database hands out a new version with each update, and agentUpgrade sends the remembered one
// with its next update. Without this copy a second update on the same connection would carry an
// outdated version.
void copyNewVersion(BerProtocolState& state, const tql::version_t& version) {
    if (state.agentStatus != nullptr) state.agentStatus->version = version;
}

}  // namespace

}  // namespace socketio

using namespace socketio;

// Walks the rows in order and returns whatever the matching handler returns. A refused request and
// one that no row matches both end in ABORT.
int main_machine(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("main_machine", false);
    state.firstRequestCame();
    for (const Route& route : kRoutes) {
        if (!route.matches(message)) continue;
        // Tested after the match and before the handler, so a refused request changes nothing. An
        // UpgradeReq on a connection with an empty nodeId matches its row, fails here and is not
        // tried against later rows.
        if (route.agentOnly && !authenticatedAgent(state)) {
            // Anyone may send an agent's request without the key, once a
            // connection.
            static logging::LineGate refused(
                "Agent requests on connections not an agent's not logged one by one since the "
                "last such line");
            // The gate decides only whether a line is written; the request is refused either way.
            if (refused.pass(state.lineSource()))
                log_message(state.describe() +
                            ": Refused an agent request on a connection that is not an agent's");
            return BerProtocolState::ABORT;
        }
        return route.handler(state, message);
    }
    if (unknownRequestLines().pass(state.lineSource()))
        log_message(state.describe() + ": Received unknown request");
    return BerProtocolState::ABORT;
}

int agentServerTimeReq(BerProtocolState& state, protocol::BerValue&) {
    state.enterState("agentServerTimeReq", false);
    // The clock is read once so that both fields describe the same instant. Two readings of
    // 10.999999 and 11.000001 could combine into 10 seconds and 1 microsecond, almost a second too
    // early.
    const utime now = utime_now();
    protocol::ServerTimeResp response;
    response.serverTimeSec = now.sec;
    response.serverTimeUSec = now.usec;
    state.sendMessage(response, false);
    restInMainMachine(state);
    return BerProtocolState::GO_ON;
}

// The notice is accepted without a look at its content: the answer is sent with nack false in
// every case.
int agentHWScan(BerProtocolState& state, protocol::BerValue&) {
    state.enterState("agentHWScan", false);
    debugLine("Got agentHWScan");
    protocol::HWScanResp response;
    response.nack = false;
    state.sendMessage(response, false);
    // The next message goes straight to agentConfigure, past main_machine and its agent check.
    // That check has already been passed on this connection to get here.
    state.setInput(&agentConfigure, true);
    return BerProtocolState::GO_ON;
}

namespace socketio {
namespace {

// An agent's upgrade request not served, one a request, which an agent
// may send as often as it likes.
logging::LineGate upgradeFailureLines(
    "Agent upgrade requests that failed not logged one by one since the last such line");

}  // namespace
}  // namespace socketio

// Finds a package, reads it, sends it and then records the download in the database. The exchange
// is finished only when agentUpgrade2 has taken the database's reply.
int agentUpgrade(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("agentUpgrade", false);
    debugLine("Got agentUpgrade");
    const auto& request = static_cast<const protocol::UpgradeReq&>(message);
    const PackageLibrary* library = currentPackageLibrary();
    // Having no library and finding no suitable package both give a null entry, so one test below
    // covers the two.
    const PackageLibrary::Entry* entry =
        library == nullptr
            ? nullptr
            : library->findUpgrade(static_cast<uint32_t>(request.packageId),
                                   static_cast<uint32_t>(request.majorVersion),
                                   static_cast<uint32_t>(request.minorVersion),
                                   static_cast<uint32_t>(request.buildNumber),
                                   static_cast<uint32_t>(request.agentCaps), kUpgradeLeap);
    if (entry == nullptr) {
        upgradeFailureLines.log("Agent requested upgrade even though we had none",
                                state.lineSource());
        return BerProtocolState::ABORT;
    }
    debugLine("Upgrade ready, sending to agent");
    protocol::UpgradeResp response;
    response.entryValue = entry->key.numbers[4];
    // The package is read completely before anything is sent, so a failed read leaves no response,
    // no incident line and no record of a download.
    try {
        library->readEntryData(*entry, response.packageData);
    } catch (const error::Exception& e) {
        upgradeFailureLines.log(e.text(), state.lineSource());
        return BerProtocolState::ABORT;
    }
    state.sendMessage(response, false);

    // Elements 1, 2 and 3 are the major, minor and build numbers of the package. With 2, 1 and 300
    // there, an agent at 2.0 build 250 is logged as "Autoupgrade from 2.0 build 250 to 2.1 build
    // 300 initiated".
    const auto& to = entry->key.numbers;
    sendIncidentLog(state.nodeId,
                    "Autoupgrade from " + std::to_string(request.majorVersion) + "." +
                        std::to_string(request.minorVersion) + " build " +
                        std::to_string(request.buildNumber) + " to " + std::to_string(to[1]) + "." +
                        std::to_string(to[2]) + " build " + std::to_string(to[3]) + " initiated",
                    1);
    // Only one of the two branches below runs, so each may move the vector away.
    tql::property_vector properties;
    properties.emplace_back(tql::property_uint_t::create(agentprop::hasDownloaded,
                                                         static_cast<uint32_t>(entry->build())));
    properties.emplace_back(
        tql::property_date_t::create(agentprop::hasDownloadedDate, utime_now().sec));
    if (state.agentStatus != nullptr) {
        dbms::Tql_Update_Data update;
        update.id = state.agentStatus->id;
        update.version = state.agentStatus->version;
        update.properties = std::move(properties);
        sendRequest<queues::TQL_UPDATE>(state, kDatabaseQueue, std::move(update));
    } else {
        // The hallmark came from the node itself: the node has no agent
        // status yet, so the record of the download makes one.
        dbms::Tql_Create_Data create;
        create.parent_id = state.nodeId;
        create.class_ = classid::NodeAgentStatus;
        create.properties = std::move(properties);
        sendRequest<queues::TQL_CREATE>(state, kDatabaseQueue, std::move(create));
    }
    debugLine("Upgrade request completed");
    // The input is not set back to main_machine here; agentUpgrade2 does that once the database
    // has answered.
    state.setParent(&agentUpgrade2);
    return BerProtocolState::GO_ON;
}

// Takes the reply to either request agentUpgrade may have sent, and brings the connection's copy
// of the agent status in line with the database.
int agentUpgrade2(BerProtocolState& state, const queues::event& reply,
                  BerProtocolState::arg_base_t*) {
    state.enterState("agentUpgrade2", false);
    int32_t status = 0;
    if (const auto* updated = replyAs<queues::RETURN_TQL_UPDATE>(reply)) {
        status = updated->status;
        if (status == 0) copyNewVersion(state, updated->new_version);
    } else if (const auto* created = replyAs<queues::RETURN_TQL_CREATE>(reply)) {
        status = created->status;
        // The new status is remembered with its class, id and version, so the next upgrade on this
        // connection takes the update branch and does not create a second object.
        if (status == 0) {
            state.agentStatus = std::make_unique<tql::select_result_t>();
            state.agentStatus->class_ = classid::NodeAgentStatus;
            state.agentStatus->id = created->new_id;
            state.agentStatus->version = created->new_version;
        }
    } else {
        throw error::EFatal("agentUpgrade2 got unexpected reply from database: " +
                            queues::eventTypeName(reply.type));
    }
    // The package has already gone out by now; a failure ends the connection but does not take the
    // response back.
    if (status != 0) {
        upgradeFailureLines.log(
            "Error updating AgentStatus in database (agentUpgrade2): " + std::to_string(status),
            state.lineSource());
        return BerProtocolState::ABORT;
    }
    restInMainMachine(state);
    return BerProtocolState::GO_ON;
}
