#include "server/socketio/agent_requests.h"

#include "common/errors.h"
#include "common/logging.h"
#include "server/socketio/front_end.h"
#include "tql/property_helpers.h"

namespace socketio {

namespace {

constexpr int64_t kOneOffInterval = 15;

}  // namespace

logging::LineGate& unknownRequestLines() {
    static logging::LineGate lines(
        "Requests of kinds not served not logged one by one since the last such line");
    return lines;
}

void configurationFailed(BerProtocolState& state, const std::string& line) {
    static logging::LineGate lines(
        "Agent configurations that failed not logged one by one since the last such line");
    if (lines.pass(state.lineSource())) log_message(line);
}

logging::LineGate& reportedCheckLines() {
    static logging::LineGate lines(
        "Faults in the checks agents reported not logged one by one since the last such line");
    return lines;
}

queues::childqueue& siblingQueue() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) error::assertFail("No cqueue for an agent request");
    return *q;
}

void updateAgentStatus(BerProtocolState& state, tql::property_vector changes) {
    tql::setProperties(*state.agentStatus, changes);
    dbms::Tql_Update_Data update;
    update.id = state.agentStatus->id;
    update.version = state.agentStatus->version;
    update.properties = std::move(changes);
    sendRequest<queues::TQL_UPDATE>(state, kDatabaseQueue, std::move(update));
}

dbms::Tql_Select_Data oneOffSelect(const tql::id_t& root,
                                   std::unique_ptr<tql::select_node_t> pattern) {
    dbms::Tql_Select_Data select;
    select.root_ids = {root};
    select.pattern = deep_ptr<tql::select_node_t>(std::move(pattern));
    select.flags = 0;
    select.min_eval_interval = kOneOffInterval;
    return select;
}

void raiseStatus(int32_t status, const tql::message_list& details) {
    throw errors::tql(status, joinMessages(tql::messageTexts(details)));
}

const security::BigNum* bignumValue(const tql::property_t* value) {
    if (value == nullptr || value->is_null) return nullptr;
    const auto* number = dynamic_cast<const tql::property_bignum_t*>(value);
    if (number == nullptr)
        throw errors::tql(9, "Type mismatch for property_t: " + tql::propertyName(value->name));
    return &number->value;
}

std::string agentLabel(const BerProtocolState& state) {
    if (state.agentDomainPath == ".") return state.agentNodeName;
    return state.agentDomainPath + ": " + state.agentNodeName;
}

void debugLine(const char* text) {
    if (debugEnabled()) logDebug(text);
}

std::string statusWithDetail(int32_t status, const tql::message_list& details) {
    std::string text = std::to_string(status);
    if (!details.empty()) text += " " + details.front().msg;
    return text;
}

}  // namespace socketio
