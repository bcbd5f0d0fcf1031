// A client's reads and merges of a check's time series. The check is first
// looked up with its index property, and the connection reads nothing more
// until the session's right to see it (and, to write, to change it) is
// settled; every failure of that look-up ends the connection.
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/client_requests.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/reference_monitor.h"
#include "tql/interval_codec.h"
#include "tql/property_helpers.h"

namespace socketio {
namespace {

constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kIndexProperties[] = {2600, 2601, 2602};

struct async_tsdb_get_data_helper_t final : BerProtocolState::arg_base_t {
    bool raw = false;
    std::string id;
    uint32_t property = 0;
    int64_t start = 0;
    int64_t end = 0;
    int32_t count = 0;
    int32_t offset = 0;
    int32_t request = 0;
    bool latest = false;
};

struct async_tsdb_put_data_helper_t final : BerProtocolState::arg_base_t {
    std::string id;
    uint32_t property = 0;
    int32_t dataType = 0;
    tsdb::interval_vector data;
    int32_t request = 0;
};

void debug(const std::string& text) {
    if (debugEnabled()) logDebug(text);
}

BerProtocolState& berState(ProtocolState* state) { return static_cast<BerProtocolState&>(*state); }

// A time-series request refused before it reaches a series ends its
// connection with a line: a client need not log in to send one, with
// names and ids of its own, as often as it connects.
logging::LineGate refusedLines(
    "Time-series requests refused not logged one by one since the last such line");

void refused(const logging::LineSource& source, const std::string& line) {
    if (refusedLines.pass(source)) log_message(line, 0);
}

void lookUpTsdbObject(BerProtocolState& state, uint32_t property, const std::string& text) {
    dbms::Tql_Select_Data select;
    select.root_ids = {parseIdText(text)};
    select.pattern = deep_ptr<tql::select_node_t>(
        tql::select_node_t::createWithProperties(kAnyClass, {property}, 0));
    select.flags = 0;
    select.min_eval_interval = 15;
    sendRequest<queues::TQL_SELECT>(state, kDatabaseQueue, std::move(select));
}

// The one object of the look-up, or null after its line was logged.
const tql::select_result_t* lookedUp(BerProtocolState& state, const queues::event& reply,
                                     const std::string& id, const char* awaiting,
                                     const char* emptyEnd) {
    const auto* r = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (r == nullptr) {
        refused(state.lineSource(), awaiting);
        return nullptr;
    }
    if (r->status != 0)
        throw errors::tql(
            r->status, r->details.empty() ? std::string() : tql::messageTexts(r->details).front());
    if (r->res.empty()) {
        refused(state.lineSource(), "Did not find any check with requested id (" + id + ")");
        return nullptr;
    }
    if (r->res.size() > 1) {
        refused(state.lineSource(), "Multiple objects returned for single id match (" + id + ")");
        return nullptr;
    }
    if (!r->res.front()) {
        refused(state.lineSource(),
                "We did not find a check with the requested id (" + id + emptyEnd);
        return nullptr;
    }
    return r->res.front().get();
}

void getDataReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    debug("Got TQL GET_DATA response from dbms");
    const auto* r = takeReply<queues::RETURN_TSDB_GET_DATA>(
        state, reply, "async_tsdb_get_data_resp", request, job, false, true);
    if (r == nullptr) return;
    auto body = std::make_unique<protocol::GetDataResp>();
    body->dataType = r->data_type;
    tql::convert_out_data_intervals(body->intervals, r->data, r->data_type);
    debug("GET_DATA type " + std::to_string(r->data_type));
    answerReply(state, request, body.release(), false);
}

void getLastDataReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    debug("Got TQL GET_LATEST_DATA_RECORD response from dbms");
    const auto* r = takeReply<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD>(
        state, reply, "async_tsdb_get_last_data_resp", request, job, false, true);
    if (r == nullptr) return;
    auto body = std::make_unique<protocol::GetLastDataResp>();
    body->dataType = r->data_type;
    if (r->data) body->data.reset(tql::convert_out_data_interval(*r->data, r->data_type).release());
    debug("GET_LAST_DATA type " + std::to_string(r->data_type));
    answerReply(state, request, body.release(), false);
}

void putDataReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    if (takeReply<queues::RETURN_TSDB_MERGE_DATA>(state, reply, "async_tsdb_put_data_resp", request,
                                                  job, false, true) == nullptr)
        return;
    answerReply(state, request, new protocol::PutDataResp, false);
}

template <queues::event_t Type>
void forward(BerProtocolState& state, int32_t request, frontend::AsyncRequest::Callback handler,
             int32_t job, typename queues::message<Type>::data payload) {
    const int32_t serial = registerAsyncRequest(request, &state, handler, job, true);
    queues::event_of<Type> e(kDatabaseQueue, serial);
    e.payload = std::move(payload);
    siblingQueue().send(e);
}

int getData(BerProtocolState& state, const std::string& object, const std::string& property,
            std::unique_ptr<async_tsdb_get_data_helper_t> helper) {
    helper->property = tsdbIndexPropertyOf(property, "", state.lineSource());
    // A name that is not an index property gets nothing looked up.
    if (helper->property == 0) return BerProtocolState::ABORT;
    helper->id = object;
    lookUpTsdbObject(state, helper->property, object);
    state.setParentWith(&async_tsdb_gdauth, std::move(helper));
    return BerProtocolState::GO_ON;
}

}  // namespace

uint32_t tsdbIndexPropertyOf(const std::string& name, const std::string& prefix,
                             const logging::LineSource& source) {
    objectio::initNameTables();
    const uint32_t id = objectio::propertyIdOf(name);
    if (id == 0xFFFFFFFFu) {
        refused(source, prefix + "Request for unknown TSDB index property: " + name);
        return 0;
    }
    for (uint32_t p : kIndexProperties)
        if (p == id) return id;
    refused(source, prefix + "Request for non-index TSDB property: " + name);
    return 0;
}

int async_tsdb_get_data(BerProtocolState& state, protocol::GetDataReq& request, int32_t number) {
    state.enterState("async_tsdb_get_data", false);
    debug("Got TQL GET_DATA request for: " + request.object + "->" + request.property);
    auto helper = std::make_unique<async_tsdb_get_data_helper_t>();
    helper->raw = request.raw;
    helper->start = static_cast<int64_t>(request.start);
    helper->end = static_cast<int64_t>(request.end);
    helper->count = request.count;
    helper->offset = request.offset;
    helper->request = number;
    helper->latest = false;
    return getData(state, request.object, request.property, std::move(helper));
}

int async_tsdb_get_last_data(BerProtocolState& state, protocol::GetLastDataReq& request,
                             int32_t number) {
    state.enterState("async_tsdb_get_last_data", false);
    debug("Got TQL GET_LAST_DATA request for: " + request.object + "->" + request.property);
    auto helper = std::make_unique<async_tsdb_get_data_helper_t>();
    helper->request = number;
    helper->latest = true;
    return getData(state, request.object, request.property, std::move(helper));
}

int async_tsdb_put_data(BerProtocolState& state, protocol::PutDataReq& request, int32_t number) {
    state.enterState("async_tsdb_put_data", false);
    debug("Got TQL PUT_DATA request for: " + request.object + "->" + request.property);
    auto helper = std::make_unique<async_tsdb_put_data_helper_t>();
    helper->property = tsdbIndexPropertyOf(request.property, "PUT ", state.lineSource());
    if (helper->property == 0) return BerProtocolState::ABORT;
    helper->id = request.object;
    helper->dataType = request.dataType;
    helper->request = number;
    tql::convert_in_data_intervals(helper->data, request.intervals, request.dataType);
    lookUpTsdbObject(state, helper->property, request.object);
    state.setParentWith(&async_tsdb_pdauth, std::move(helper));
    return BerProtocolState::GO_ON;
}

}  // namespace socketio

using namespace socketio;

int async_tsdb_gdauth(BerProtocolState& state, const queues::event& reply,
                      BerProtocolState::arg_base_t* arg) {
    state.enterState("async_tsdb_gdauth", false);
    auto& helper = static_cast<async_tsdb_get_data_helper_t&>(*arg);
    const tql::select_result_t* object = lookedUp(
        state, reply, helper.id, "Didn't get TQL response when awaiting TSDB index value", ")");
    if (object == nullptr) return BerProtocolState::ABORT;
    ReferenceMonitor monitor(state.session);
    if (!monitor.mayReadObject(*object)) throw errors::tql(1, "");
    const int32_t job = registerJob(state, nullptr);
    if (object->findProperty(helper.property) == nullptr) {
        refused(state.lineSource(), "Request for non-existing property (" +
                                        std::to_string(helper.property) +
                                        ") in initial get data request on object " + helper.id);
        return BerProtocolState::ABORT;
    }
    if (helper.latest) {
        dbms::TSDB_Get_Latest_Data_Record_Data data;
        data.id = object->id;
        data.index_property = helper.property;
        data.flags = 0;
        forward<queues::TSDB_GET_LATEST_DATA_RECORD>(state, helper.request, &getLastDataReply, job,
                                                     std::move(data));
    } else {
        dbms::TSDB_Get_Data_Data data;
        data.id = object->id;
        data.index_property = helper.property;
        data.flags = 0;
        data.raw = helper.raw;
        data.start = helper.start;
        data.end = helper.end;
        data.count = static_cast<uint32_t>(helper.count);
        data.offset = helper.offset;
        forward<queues::TSDB_GET_DATA>(state, helper.request, &getDataReply, job, std::move(data));
    }
    state.setInput(&main_machine);
    return BerProtocolState::GO_ON;
}

int async_tsdb_pdauth(BerProtocolState& state, const queues::event& reply,
                      BerProtocolState::arg_base_t* arg) {
    state.enterState("async_tsdb_pdauth", false);
    auto& helper = static_cast<async_tsdb_put_data_helper_t&>(*arg);
    const tql::select_result_t* object = lookedUp(
        state, reply, helper.id, "Didn't get TQL response when awaiting TSDB index value for put",
        ") for put request");
    if (object == nullptr) return BerProtocolState::ABORT;
    ReferenceMonitor monitor(state.session);
    if (!monitor.mayReadObject(*object)) throw errors::tql(1, "");
    if (!monitor.mayModifyObject(*object)) throw errors::tql(15, "");
    const int32_t job = registerJob(state, nullptr);
    const tql::property_t* index = object->findProperty(helper.property);
    if (index == nullptr) {
        refused(state.lineSource(), "Request for non-existing property (" +
                                        std::to_string(helper.property) + ") in get data request");
        return BerProtocolState::ABORT;
    }
    dbms::TSDB_Merge_Data_Data data;
    // The database holds series handles as index values (type 10).
    data.tsdb_index = static_cast<uint32_t>(tql::numberOf(*index));
    data.data_type = helper.dataType;
    data.data = std::move(helper.data);
    data.id = object->id;
    forward<queues::TSDB_MERGE_DATA>(state, helper.request, &putDataReply, job, std::move(data));
    state.setInput(&main_machine);
    return BerProtocolState::GO_ON;
}
