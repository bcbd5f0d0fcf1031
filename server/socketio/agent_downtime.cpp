// An agent's request to put its own node into downtime: the node's plan
// "downtime" holds the downtime as an unexpected event, made when missing
// and otherwise moved to the new end, and the agent hears until when. A
// refusal of the database is answered and the connection stays; only a
// plan that cannot be made drops it.
#include <time.h>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "protocol/messages_agent.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"

namespace socketio {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kActive = 502;
constexpr uint32_t kComment = 524;
constexpr int32_t kPlanFlags = 4;
// Longer downtimes are cut to a year.
constexpr int64_t kMostMinutes = 525600;

struct agent_downtime_request_helper_t final : BerProtocolState::arg_base_t {
    tql::id_t nodeId;
    tql::id_t planId;
    int64_t until = 0;
    int32_t minutes = 0;
};

int64_t downtimeEnd(int32_t minutes) {
    const int64_t capped = minutes > kMostMinutes ? kMostMinutes : minutes;
    return currentTime() + capped * 60;
}

// The end as the server's local time of day.
std::string timeOfDay(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    tm local{};
    localtime_r(&t, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string failureText(const char* prefix, int32_t status, const tql::message_list& details) {
    std::string text = std::string(prefix) + "(" + std::to_string(status) + ")";
    if (!details.empty()) text += " " + details.front().msg;
    return text;
}

std::unique_ptr<agent_downtime_request_helper_t> takeHelper(BerProtocolState& state) {
    return std::unique_ptr<agent_downtime_request_helper_t>(
        static_cast<agent_downtime_request_helper_t*>(state.takeArgument().release()));
}

void answer(BerProtocolState& state, bool success, const std::string& message) {
    protocol::DowntimeResp response;
    response.success = success;
    response.message = message;
    state.sendMessage(response, false);
    state.setInput(&main_machine);
}

// A downtime request the database refused or failed: the connection
// stays, and the agent may ask again at once, as often as it likes.
logging::LineGate failureLines(
    "Agent downtimes not set not logged one by one since the last such line");

int downtimeFailed(BerProtocolState& state, const std::string& reason) {
    if (failureLines.pass(state.lineSource())) log_message("ERROR: " + reason);
    answer(state, false, "Server could not set downtime. Reason: " + reason);
    return BerProtocolState::GO_ON;
}

int agentDowntimeReq3_AfterCreatePlan(BerProtocolState& state, const queues::event& reply,
                                      BerProtocolState::arg_base_t* arg);
int agentDowntimeReq4_AfterCreateEvent(BerProtocolState& state, const queues::event& reply,
                                       BerProtocolState::arg_base_t* arg);
int agentDowntimeReq5_AfterUpdateEvent(BerProtocolState& state, const queues::event& reply,
                                       BerProtocolState::arg_base_t* arg);

int createDowntimeEvent(BerProtocolState& state,
                        std::unique_ptr<agent_downtime_request_helper_t> helper) {
    helper->until = downtimeEnd(helper->minutes);
    dbms::Tql_Create_Data create;
    create.parent_id = helper->planId;
    create.class_ = classid::UnexpectedEvent;
    create.properties.emplace_back(tql::property_date_t::create(kEndTime, helper->until));
    create.properties.emplace_back(tql::property_boolean_t::create(kActive, true));
    create.properties.emplace_back(
        tql::property_string_t::create(kComment, "Downtime set remotely"));
    sendRequest<queues::TQL_CREATE>(state, kDatabaseQueue, std::move(create));
    state.setParentWith(&agentDowntimeReq4_AfterCreateEvent, std::move(helper));
    return BerProtocolState::GO_ON;
}

int agentDowntimeReq2_AfterSelectPlan(BerProtocolState& state, const queues::event& reply,
                                      BerProtocolState::arg_base_t*) {
    state.enterState("agentDowntimeReq2_AfterSelectPlan", false);
    debugLine("Got agentDowntimeReq2_AfterSelectPlan");
    std::unique_ptr<agent_downtime_request_helper_t> helper = takeHelper(state);
    const auto* select = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (select == nullptr)
        return downtimeFailed(
            state, "Error in agentDowntimeReq2_AfterSelectPlan. Expected RETURN_TQL_SELECT");
    if (select->status != 0)
        return downtimeFailed(
            state,
            failureText("agentDowntimeReq2_AfterSelectPlan: ", select->status, select->details));
    if (!select->res.empty() && !select->res.front()->children.empty()) {
        const tql::select_result_t& plan = *select->res.front()->children.front();
        helper->planId = plan.id;
        if (plan.children.empty()) return createDowntimeEvent(state, std::move(helper));
        const tql::select_result_t& event = *plan.children.front();
        helper->until = downtimeEnd(helper->minutes);
        dbms::Tql_Update_Data update;
        update.id = event.id;
        update.version = event.version;
        update.properties.emplace_back(
            tql::property_string_t::create(kComment, "Downtime updated remotely"));
        update.properties.emplace_back(tql::property_date_t::create(kEndTime, helper->until));
        sendRequest<queues::TQL_UPDATE>(state, kDatabaseQueue, std::move(update));
        state.setParentWith(&agentDowntimeReq5_AfterUpdateEvent, std::move(helper));
        return BerProtocolState::GO_ON;
    }
    dbms::Tql_Create_Data create;
    create.parent_id = helper->nodeId;
    create.class_ = classid::Plan;
    create.properties.emplace_back(tql::property_string_t::create(kName, "downtime"));
    sendRequest<queues::TQL_CREATE>(state, kDatabaseQueue, std::move(create));
    state.setParentWith(&agentDowntimeReq3_AfterCreatePlan, std::move(helper));
    return BerProtocolState::GO_ON;
}

int agentDowntimeReq3_AfterCreatePlan(BerProtocolState& state, const queues::event& reply,
                                      BerProtocolState::arg_base_t*) {
    state.enterState("agentDowntimeReq3_AfterCreatePlan", false);
    debugLine("Got agentDowntimeReq3_AfterCreatePlan");
    std::unique_ptr<agent_downtime_request_helper_t> helper = takeHelper(state);
    const auto* created = replyAs<queues::RETURN_TQL_CREATE>(reply);
    if (created == nullptr || created->status != 0) {
        if (failureLines.pass(state.lineSource()))
            log_message(
                created == nullptr
                    ? std::string("Error in agentDowntimeReq3_AfterCreatePlan: unexpected reply")
                    : failureText("Error in agentDowntimeReq3_AfterCreatePlan: ", created->status,
                                  created->details));
        return BerProtocolState::ABORT;
    }
    helper->planId = created->new_id;
    return createDowntimeEvent(state, std::move(helper));
}

int agentDowntimeReq4_AfterCreateEvent(BerProtocolState& state, const queues::event& reply,
                                       BerProtocolState::arg_base_t*) {
    state.enterState("agentDowntimeReq4_AfterCreateEvent", false);
    debugLine("Got agentDowntimeReq4_AfterCreateEvent");
    std::unique_ptr<agent_downtime_request_helper_t> helper = takeHelper(state);
    const auto* created = replyAs<queues::RETURN_TQL_CREATE>(reply);
    if (created == nullptr)
        return downtimeFailed(state,
                              "Error in agentDowntimeReq4_AfterCreateEvent: unexpected reply");
    if (created->status != 0)
        return downtimeFailed(state, failureText("Error in agentDowntimeReq4_AfterCreateEvent: ",
                                                 created->status, created->details));
    answer(state, true, "Server sets downtime until " + timeOfDay(helper->until));
    return BerProtocolState::GO_ON;
}

int agentDowntimeReq5_AfterUpdateEvent(BerProtocolState& state, const queues::event& reply,
                                       BerProtocolState::arg_base_t*) {
    state.enterState("agentDowntimeReq5_AfterUpdateEvent", false);
    debugLine("Got agentDowntimeReq5_AfterUpdateEvent");
    std::unique_ptr<agent_downtime_request_helper_t> helper = takeHelper(state);
    const auto* updated = replyAs<queues::RETURN_TQL_UPDATE>(reply);
    if (updated == nullptr)
        return downtimeFailed(state,
                              "Error in agentDowntimeReq5_AfterUpdateEvent: unexpected reply");
    if (updated->status != 0)
        return downtimeFailed(state, failureText("Error in agentDowntimeReq5_AfterUpdateEvent: ",
                                                 updated->status, updated->details));
    answer(state, true,
           "Already in downtime. Server sets downtime until " + timeOfDay(helper->until));
    return BerProtocolState::GO_ON;
}

}  // namespace

}  // namespace socketio

using namespace socketio;

int agentDowntimeReq(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("agentDowntimeReq", false);
    debugLine("Got agentDowntimeReq");
    tql::condition_list named;
    named.push_back(
        tql::condition_t{tql::property_string_t::create(kName, "downtime"), tql::REL_EQ});
    auto plan = tql::select_node_t::createWithWhere(classid::Plan, named, kPlanFlags);
    plan->addNext(tql::select_node_t::create(classid::UnexpectedEvent, 0));
    auto root = tql::select_node_t::create(classid::Node, 0);
    root->addNext(std::move(plan));
    auto helper = std::make_unique<agent_downtime_request_helper_t>();
    helper->nodeId = state.nodeId;
    helper->minutes = static_cast<const protocol::DowntimeReq&>(message).downtimeInMinutes;
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue,
                                    oneOffSelect(state.nodeId, std::move(root)));
    state.setParentWith(&agentDowntimeReq2_AfterSelectPlan, std::move(helper));
    return BerProtocolState::GO_ON;
}
