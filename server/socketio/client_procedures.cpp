// The stored procedures that read the daemon's metrics and that acknowledge
// the alerts of objects or reset their scores.
#include <map>
#include <set>

#include "common/errors.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "queues/tqlutil.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/client_requests.h"
#include "server/socketio/reference_monitor.h"
#include "tql/value_codec.h"

namespace socketio {

namespace {

constexpr uint32_t kAnyClass = 13;
// The type codes handed to tql::encode and tql::decode. In this file each is paired with one C++
// type: kTextType with std::string, kTextListType with a std::list of strings, kBooleanType with
// bool, kUint64Type with uint64_t and kRealType with double. Change a code and its variable
// together.
constexpr uint32_t kTextType = 6;
constexpr uint32_t kTextListType = 11;
constexpr uint32_t kBooleanType = 1;
constexpr uint32_t kUint64Type = 16;
constexpr uint32_t kRealType = 4;

// The job of one acknowledgement or reset: the object of each message
// sent, by its serial, and the replies still awaited.
struct AcknowledgeState final : AsyncState {
    // Entries stay after their reply has come, so the map tells that a serial belongs to this job,
    // while awaited alone tells when the job is finished.
    std::map<int32_t, tql::id_t> sent;
    int32_t awaited = 0;
};

std::unique_ptr<protocol::Property> textProperty(const char* name, const std::string& value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, kTextType, value);
    return p;
}

std::unique_ptr<protocol::Property> uint64Property(const char* name, uint64_t value) {
    auto p = std::make_unique<protocol::Property>();
    tql::encode(*p, name, kUint64Type, value);
    return p;
}

// An unchecked downcast. The handlers here are registered through forwardTo, which passes a
// BerProtocolState, so that is what they get back.
BerProtocolState& berState(ProtocolState* state) { return static_cast<BerProtocolState&>(*state); }

void listReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    state.enterState("async_proc_list_metrics_resp", false);
    // The job leaves the table before the reply is examined, so it is gone even when the type
    // check below throws.
    removeJob(state, job);
    const auto* group = replyAs<queues::RETURN_LIST_METRICS>(reply);
    if (group == nullptr)
        throw error::EFatal("Unexpected metric type " + queues::eventTypeName(reply.type));
    auto* body = new protocol::CallResp;
    body->objects.emplace_back(metricGroupToObject(*group));
    answerReply(state, request, body, false);
}

// Answers with code 14 and the daemon's text. When the reply carries no such payload the text is
// empty, and errorBody then adds no message at all.
void metricError(BerProtocolState& state, int32_t request, const queues::event& reply) {
    const std::string* text = replyAs<queues::RETURN_METRIC_ERROR>(reply);
    answerReply(state, request, errorBody(14, text != nullptr ? *text : std::string()), false);
}

void metricReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    removeJob(state, job);
    auto* body = new protocol::CallResp;
    // Frees the body on the early return and on the throw below; the raw pointer beside it serves
    // just to fill it in. Ownership passes on with release() at the end, because answerReply takes
    // over the raw pointer it is given.
    std::unique_ptr<protocol::CallResp> owned(body);
    if (reply.type == queues::RETURN_METRIC_ERROR && !reply.exception) {
        metricError(state, request, reply);
        return;
    }
    if (const uint64_t* v = replyAs<queues::RETURN_METRIC_UINT64>(reply)) {
        body->results.emplace_back(uint64Property("value", *v));
    } else if (const double* d = replyAs<queues::RETURN_METRIC_DOUBLE>(reply)) {
        auto p = std::make_unique<protocol::Property>();
        tql::encode(*p, "value", kRealType, *d);
        body->results.emplace_back(std::move(p));
    } else if (const auto* t = replyAs<queues::RETURN_METRIC_TIMING>(reply)) {
        // A timing is answered as five named properties, where the two kinds above give a single
        // one called "value".
        body->results.emplace_back(uint64Property("n", t->n));
        body->results.emplace_back(uint64Property("min", t->min));
        body->results.emplace_back(uint64Property("max", t->max));
        body->results.emplace_back(uint64Property("sum", t->sum));
        body->results.emplace_back(uint64Property("sumSquares", t->sum_squares));
    } else {
        throw error::EFatal("Unexpected metric type " + queues::eventTypeName(reply.type));
    }
    answerReply(state, request, owned.release(), false);
}

void metricTypeReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    state.enterState("async_proc_get_metric_type_resp", false);
    removeJob(state, job);
    if (reply.type == queues::RETURN_METRIC_ERROR && !reply.exception) {
        metricError(state, request, reply);
        return;
    }
    const auto* metric = replyAs<queues::RETURN_GET_METRIC_TYPE>(reply);
    if (metric == nullptr)
        throw error::EFatal("Unexpected metric type " + queues::eventTypeName(reply.type));
    auto* body = new protocol::CallResp;
    body->objects.emplace_back(metricToObject(*metric));
    answerReply(state, request, body, false);
}

// Reached from the last awaited reply and from a call that sent nothing. Removing the job destroys
// its AcknowledgeState, so a caller must not use its pointer to it afterwards.
void sendAckCompletion(BerProtocolState& state, int32_t request, int32_t job) {
    removeJob(state, job);
    answerReply(state, request, new protocol::CallResp, false);
}

// Counts one reply off the job. With three messages sent, awaited goes from 3 to 2, 1 and 0, and
// the third reply triggers the client's single answer.
void acknowledgeReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    state.enterState("async_proc_acknowledge_alerts_resp", false);
    // The cast holds because this handler is registered only for jobs created with an
    // AcknowledgeState. The serial check then ensures that the reply answers a message this very
    // job sent.
    auto* ack = static_cast<AcknowledgeState*>(lookupJob(state, job));
    if (ack == nullptr || ack->sent.count(reply.inresponse) == 0)
        error::assertFail("Lost acknowledge request");
    // The outcome of each object is the database's affair: every reply,
    // whatever its status, counts.
    if (--ack->awaited == 0) sendAckCompletion(state, request, job);
}

// Registers the pending reply first, because the event must carry the serial by which its answer
// is matched to the handler and the job. The message type is named explicitly at the call, and the
// payload is moved into the event.
template <queues::event_t Type>
int32_t forwardTo(BerProtocolState& state, queues::queue_t to, int32_t request,
                  frontend::AsyncRequest::Callback handler, int32_t job,
                  typename queues::message<Type>::data payload) {
    const int32_t serial = registerAsyncRequest(request, &state, handler, job, true);
    queues::event_of<Type> e(to, serial);
    e.payload = std::move(payload);
    siblingQueue().send(e);
    return serial;
}

}  // namespace

std::unique_ptr<protocol::Object> metricToObject(const control::Metric& metric) {
    // Indexed by metric.type, so the order of the names is significant: 3 gives "Timing", while 4
    // or a negative number gives an empty class name instead of reading past the array.
    static const char* const kKinds[] = {"GaugeInt64", "GaugeDouble", "CounterInt64", "Timing"};
    auto o = std::make_unique<protocol::Object>();
    o->className = metric.type >= 0 && metric.type < 4 ? kKinds[metric.type] : "";
    o->flags = 0;
    o->properties.emplace_back(textProperty("name", metric.name));
    o->properties.emplace_back(textProperty("unit", metric.unit));
    o->properties.emplace_back(textProperty("description", metric.desc));
    return o;
}

// Builds the tree recursively: the children of a group are its subgroups, then its tables, then
// its metrics, in that order. Units and descriptions appear on the metrics alone.
std::unique_ptr<protocol::Object> metricGroupToObject(const control::Metric_Group& group) {
    auto o = std::make_unique<protocol::Object>();
    o->className = "Group";
    o->flags = 0;
    o->properties.emplace_back(textProperty("name", group.name));
    for (const control::Metric_Group& sub : group.groups)
        o->children.emplace_back(metricGroupToObject(sub));
    for (const control::Metric_Table& table : group.tables) {
        // A table is converted as the group it contains and then renamed, so its instances follow
        // whatever children that group already gave. A group with two metrics and the rows "a" and
        // "b" becomes a Table with four children.
        std::unique_ptr<protocol::Object> t = metricGroupToObject(table.group);
        t->className = "Table";
        for (const std::string& row : table.rows) {
            auto instance = std::make_unique<protocol::Object>();
            instance->className = "Instance";
            instance->flags = 0;
            instance->properties.emplace_back(textProperty("name", row));
            t->children.emplace_back(std::move(instance));
        }
        o->children.emplace_back(std::move(t));
    }
    for (const control::Metric& metric : group.metrics)
        o->children.emplace_back(metricToObject(metric));
    return o;
}

void async_proc_list_metrics(BerProtocolState& state, int32_t number) {
    state.enterState("async_proc_list_metrics", false);
    // No state is needed between request and reply, so the job is a null entry; the handler just
    // removes it by its number.
    const int32_t job = registerJob(state, nullptr);
    forwardTo<queues::LIST_METRICS>(state, kDaemonQueue, number, &listReply, job, 0);
}

void async_proc_get_metric(BerProtocolState& state, const protocol::CallReq& request,
                           int32_t number, bool type) {
    state.enterState(type ? "async_proc_get_metric_type" : "async_proc_get_metric", false);
    control::Get_Metric_Data path;
    // Without a "name" argument the path stays empty and is still sent; it is then the daemon's
    // reply that decides the answer.
    if (const protocol::Property* name = callArgument(request, "name")) {
        std::list<std::string> texts;
        tql::decode(*name, kTextListType, texts);
        path.id.assign(texts.begin(), texts.end());
    }
    const int32_t job = registerJob(state, nullptr);
    if (type)
        forwardTo<queues::GET_METRIC_TYPE>(state, kDaemonQueue, number, &metricTypeReply, job,
                                           std::move(path));
    else
        forwardTo<queues::GET_METRIC>(state, kDaemonQueue, number, &metricReply, job,
                                      std::move(path));
}

// Handles both procedures; reset selects the message type and the audit operation. The database
// replies once per message, and the client is answered once for the whole call, either by the last
// reply or at the end of this method.
void async_proc_acknowledge_alerts(BerProtocolState& state, const protocol::CallReq& request,
                                   int32_t number, bool reset) {
    state.enterState("async_proc_acknowledge_alerts", false);
    ReferenceMonitor monitor(state.session);
    tqlutil::dbms_link link = tqlutil::queueLink(siblingQueue());
    std::string comment;
    bool recursive = false;
    if (const protocol::Property* p = callArgument(request, "comment"))
        tql::decode(*p, kTextType, comment);
    if (const protocol::Property* p = callArgument(request, "recursive"))
        tql::decode(*p, kBooleanType, recursive);
    // Every id is read before anything is registered or sent: one that is
    // no id refuses the whole call, answered by the caller, with nothing
    // acknowledged and no job left waiting.
    std::vector<std::pair<const protocol::Object*, tql::id_t>> named;
    for (const auto& o : request.objects)
        if (o) named.emplace_back(o.get(), parseIdText(o->id));
    auto owned = std::make_unique<AcknowledgeState>();
    // The job table owns the state from the next line on; this pointer stays valid until the job
    // is removed.
    AcknowledgeState* ack = owned.get();
    const int32_t job = registerJob(state, std::move(owned));
    queues::id_list allowed, denied;
    for (const auto& [o, id] : named) {
        std::unique_ptr<tql::select_result_t> object = tqlutil::getObject(id, kAnyClass, link);
        // An object that is missing or that the user may not read is passed over silently. It
        // enters neither audit list, and the client is not told of it.
        if (!object || !monitor.mayReadObject(*object)) continue;
        // A refusal does not fail the call: the object is noted for the audit and the loop goes on
        // with the next one.
        if (!monitor.mayAcknowledge(tql::object_ref_t{object->id, object->origin})) {
            denied.push_back(object->id);
            continue;
        }
        allowed.push_back(object->id);
        // Acts on an object only in the version the client named; one that has changed since is
        // passed over without an error.
        if (tql::versionToString(object->version) != o->version) continue;
        int32_t serial = 0;
        if (reset) {
            dbms::User_Reset_Score_Data data;
            data.user = state.session.userId;
            data.comment = comment;
            data.object = object->id;
            data.version = object->version;
            // Exists for a reset alone; the argument has no effect on an acknowledgement.
            data.recursive = recursive;
            serial = forwardTo<queues::USER_RESET_SCORE>(state, kDatabaseQueue, number,
                                                         &acknowledgeReply, job, std::move(data));
        } else {
            dbms::User_Acknowledge_Alert_Data data;
            data.user = state.session.userId;
            data.comment = comment;
            data.object = object->id;
            data.version = object->version;
            serial = forwardTo<queues::USER_ACKNOWLEDGE_ALERT>(
                state, kDatabaseQueue, number, &acknowledgeReply, job, std::move(data));
        }
        ack->sent[serial] = object->id;
        ++ack->awaited;
    }
    const int32_t operation = reset ? audit::ResetScore : audit::Acknowledge;
    // One audit event covers all the refused objects and another all the permitted ones; an empty
    // list sends none.
    if (!denied.empty()) sendAuditEvent(state.session, denied, operation, true, comment);
    if (!allowed.empty()) sendAuditEvent(state.session, allowed, operation, false, comment);
    // With nothing sent no reply will come to complete the job, so the call is answered here. That
    // is the case for an empty request, or when every object was hidden, refused or of another
    // version.
    if (ack->awaited == 0) sendAckCompletion(state, number, job);
}

}  // namespace socketio
