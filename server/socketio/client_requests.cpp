// The client request dispatch, the job table, the responses and the five
// query requests with their reply handlers.
#include "server/socketio/client_requests.h"

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/text.h"
#include "common/text_parse.h"
#include "common/unknown_property.h"
#include "common/utf8.h"
#include "protocol/ber_value.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "queues/tqlutil.h"
#include "server/socketio/agent_requests.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/reference_monitor.h"
#include "server/socketio/variable_stores.h"
#include "tql/object_convert.h"
#include "tql/property_helpers.h"
#include "tql/where_clause.h"

namespace socketio {

namespace {

constexpr uint32_t kAnyClass = 13;
constexpr uint32_t kExecuteAction = 528;
// A bit of the select's flags. A select that carries it is kept in the connection's subscriptions
// once it has been sent, which is how a later forget finds it.
constexpr int32_t kSubscription = 1;
constexpr int64_t kMinEvalInterval = 15;
// The longest text of the client protocol (a message of an error answer).
constexpr std::size_t kMaxMessageText = 1024;

// One counter serves all connections, although each connection keeps a job table of its own.
// Numbering starts at 0, so 0 is a valid job and cannot stand for "no job".
int32_t& jobCounter() {
    static int32_t counter = 0;
    return counter;
}

BerProtocolState& berState(ProtocolState* state) { return static_cast<BerProtocolState&>(*state); }

// Calling an input handler empties its slot, so the request handlers below must end in restIdle or
// restWaiting before they return GO_ON. Without a next handler the chain counts as broken and the
// connection is aborted.
void restIdle(BerProtocolState& state) { state.setInput(&main_machine); }
// Waiting for the database's reply: no expiry meanwhile.
void restWaiting(BerProtocolState& state) { state.setInput(&main_machine, false, true); }

void debug(const std::string& text) {
    if (debugEnabled()) logDebug(text);
}

tqlutil::dbms_link databaseLink() { return tqlutil::queueLink(siblingQueue()); }

template <queues::event_t Type>
void sendWithSerial(int32_t serial, typename queues::message<Type>::data payload) {
    queues::event_of<Type> e(kDatabaseQueue, serial);
    e.payload = std::move(payload);
    siblingQueue().send(e);
}

// One job and one pending reply for a forwarded request; the serial.
int32_t forward(BerProtocolState& state, int32_t request, frontend::AsyncRequest::Callback handler,
                int32_t& job) {
    // The job number is stored in the caller's variable before the reply is registered, so a
    // caller that catches a failure of the second step can still remove the job.
    job = registerJob(state, nullptr);
    return registerAsyncRequest(request, &state, handler, job, true);
}

tql::object_ref_t refOf(const tql::select_result_t& o) { return {o.id, o.origin}; }

// The object itself, any class; none or hidden is code 1.
std::unique_ptr<tql::select_result_t> fetchVisible(const tql::id_t& id,
                                                   objectio::ReferenceMonitor& monitor,
                                                   tqlutil::dbms_link& link) {
    std::unique_ptr<tql::select_result_t> object;
    // An empty id is not looked up at all. A missing object and one the user may not read both end
    // in code 1, so the answer does not reveal that a hidden object exists.
    if (!id.empty()) object = tqlutil::getObject(id, kAnyClass, link);
    if (!object || !monitor.mayReadObject(*object)) throw errors::tql(1, "");
    return object;
}

// Turns the database's result into the client's answer. The job is removed first, whatever the
// outcome. A nonzero status is answered with its code and details; otherwise the objects are
// converted under the session's own rights.
void selectReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    state.enterState("async_tql_select_resp", false);
    removeJob(state, job);
    const auto* r = replyAs<queues::RETURN_TQL_SELECT>(reply);
    if (r == nullptr) throw error::EFatal("Unexpected reply to a select");
    if (r->status != 0) {
        // A select of the client's own making, which need not log in to
        // send one, as fast as it likes.
        static logging::LineGate failed(
            "Selects the database refused not logged one by one since the last such line");
        if (failed.pass(state.lineSource()))
            log_message("Async select failed with code " + std::to_string(r->status), 0);
        answerReply(state, request, statusBody(r->status, r->details), true);
        return;
    }
    debug("TQL SELECT reply: " + std::to_string(request));
    ReferenceMonitor monitor(state.session);
    objectio::ObjectConverter converter(&monitor);
    auto* body = new protocol::SelectResp;
    for (const auto& result : r->res)
        if (result)
            if (auto o = objectio::convert_out_object(converter, *result))
                body->objects.emplace_back(std::move(o));
    answerReply(state, request, body, true);
}

void createReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    const auto* r = takeReply<queues::RETURN_TQL_CREATE>(state, reply, "async_tql_create_resp",
                                                         request, job, true, true);
    // Without a usable reply there is nothing to build an answer from, so the handler stops here;
    // updateReply does the same.
    if (r == nullptr) return;
    debug("TQL CREATE reply");
    auto* body = new protocol::CreateResp;
    body->newId = tql::id_t::toString(r->new_id);
    // The client needs this text for its next change: update and delete compare the version it
    // sends with the stored one and refuse a mismatch with code 3.
    body->newVersion = tql::versionToString(r->new_version);
    answerReply(state, request, body, true);
}

void updateReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    const auto* r = takeReply<queues::RETURN_TQL_UPDATE>(state, reply, "async_tql_update_resp",
                                                         request, job, true, true);
    if (r == nullptr) return;
    debug("TQL UPDATE reply");
    auto* body = new protocol::UpdateResp;
    body->newVersion = tql::versionToString(r->new_version);
    answerReply(state, request, body, true);
}

void deleteReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    if (takeReply<queues::RETURN_TQL_DELETE>(state, reply, "async_tql_delete_resp", request, job,
                                             true, true) == nullptr)
        return;
    debug("TQL DELETE reply");
    answerReply(state, request, new protocol::EraseResp, true);
}

// Neither resets the idle rule nor lets the client close quietly.
void forgetReply(ProtocolState* ps, const queues::event& reply, int32_t request, int32_t job) {
    BerProtocolState& state = berState(ps);
    if (takeReply<queues::RETURN_TQL_FORGET>(state, reply, "async_tql_forget_resp", request, job,
                                             false, false) == nullptr)
        return;
    debug("TQL FORGET reply");
    sendResponse(state, request, new protocol::ForgetResp, false);
}

// The answer of a request that failed before anything was forwarded.
int immediateError(BerProtocolState& state, int32_t request, const errors::tql& e, const char* line,
                   bool withText) {
    debug(line);
    // withText is false for a delete, whose client therefore gets the bare code without a message;
    // create and update pass the text on.
    sendResponse(state, request, errorBody(e.code(), withText ? e.message() : std::string()), true);
    restIdle(state);
    return BerProtocolState::GO_ON;
}

// The answer of a request whose own texts name no class or object (an id
// that is no dotted number, an unknown class name): nothing was forwarded,
// so it is answered as a select's unconvertible pattern is, code 14 with
// the reason, and the connection and its session go on.
int malformedRequest(BerProtocolState& state, int32_t request, const error::EParseError& e,
                     const char* line) {
    debug(line);
    sendResponse(state, request, errorBody(14, e.text()), true);
    restIdle(state);
    return BerProtocolState::GO_ON;
}

}  // namespace

// Tells the database to forget the subscriptions that are still kept when the connection goes.
// Without a parent queue there is nobody to tell, and nothing is sent.
ClientSubscriptions::~ClientSubscriptions() {
    queues::childqueue* q = queues::parentQueue();
    if (q == nullptr) return;
    for (const auto& [request, serials] : kept_)
        for (int32_t serial : serials) {
            // Serial 0, with no pending request registered: the connection is going away and could
            // not take an answer.
            queues::event_of<queues::TQL_FORGET> e(kDatabaseQueue, 0);
            e.payload.req_id_to_forget = serial;
            q->send(e);
        }
}

// Hands out the oldest serial kept under a client's request number, and 0 when there is none. If
// request 7 was kept with serials 40 and 52, three calls give 40, 52 and 0.
int32_t ClientSubscriptions::take(int32_t request) {
    auto it = kept_.find(request);
    if (it == kept_.end()) return 0;
    const int32_t serial = it->second.front();
    it->second.pop_front();
    // An emptied entry is erased at once, because the front() above relies on each entry found
    // here holding at least one serial.
    if (it->second.empty()) kept_.erase(it);
    return serial;
}

std::size_t ClientSubscriptions::size() const {
    std::size_t n = 0;
    for (const auto& [request, serials] : kept_) n += serials.size();
    return n;
}

// Takes ownership of the job, which may be null when the handler needs no state. The number is
// valid for this connection's table only.
int32_t registerJob(ProtocolState& state, std::unique_ptr<AsyncState> job) {
    const int32_t number = jobCounter()++;
    state.outstanding()[number] = std::move(job);
    return number;
}

// Gives a borrowed pointer, valid until removeJob, and null for a job registered without state. An
// unknown number is an error of the program and fails the assertion.
AsyncState* lookupJob(ProtocolState& state, int32_t job) {
    auto it = state.outstanding().find(job);
    if (it == state.outstanding().end()) error::assertFail("Trying to access non-existant job");
    return it->second.get();
}

// Destroys the job's state along with its entry. Removing a job twice fails the assertion, so each
// path must remove it exactly once.
void removeJob(ProtocolState& state, int32_t job) {
    auto it = state.outstanding().find(job);
    if (it == state.outstanding().end()) error::assertFail("Trying to remove non-existant job");
    state.outstanding().erase(it);
}

void sendResponse(BerProtocolState& state, int32_t request, protocol::BerValue* body,
                  bool resetWait) {
    protocol::Response response;
    response.reqId = request;
    // The response owns the body from here on and frees it on return, so callers pass a fresh
    // allocation and must not touch it afterwards.
    response.resp.reset(body);
    try {
        state.sendMessage(response, resetWait);
    } catch (const protocol::EBer& e) {
        // The database's link carries texts of any length, the client
        // protocol texts of at most 1024 bytes: an answer holding a longer
        // one fails alone. The writer kept none of its octets, so the
        // connection stays in step for the next answer. A client that
        // stored such a text may ask for it again and again.
        static logging::LineGate unsent(
            "Answers that could not be sent not logged one by one since the last such line");
        if (unsent.pass(state.lineSource()))
            log_message("Answer to request " + std::to_string(request) +
                        " cannot be sent: " + e.text());
        // reset() frees the body that could not be encoded and puts a code 14 error in its place,
        // under the same request number, so the client still gets an answer to its request. A
        // failure of this second send goes to the caller.
        response.resp.reset(errorBody(14, e.text()));
        state.sendMessage(response, resetWait);
    }
}

void answerReply(BerProtocolState& state, int32_t request, protocol::BerValue* body, bool resetWait,
                 bool quiet) {
    sendResponse(state, request, body, resetWait);
    // Marked after the send, so the end of the stream counts as expected only once the answer was
    // handed over; a client that then closes leaves a debug line instead of an ordinary one.
    if (quiet) state.setEndOfStreamExpected(true);
}

// Returns the first argument of that name, so a later duplicate is ignored. The pointer refers
// into the request and lives no longer than the message does.
const protocol::Property* callArgument(const protocol::CallReq& request, const char* name) {
    for (const auto& p : request.arguments)
        if (p && p->name == name) return p.get();
    return nullptr;
}

protocol::ErrorResp* statusBody(int32_t status, const tql::message_list& details) {
    auto* e = new protocol::ErrorResp;
    e->code = status;
    // A notice may quote stored texts; cut to the client protocol's bound
    // (at a character boundary) it still says what failed.
    for (std::string& text : tql::messageTexts(details)) {
        text.resize(utf8::fitBytes(text, kMaxMessageText));
        e->messages.push_back(std::move(text));
    }
    return e;
}

protocol::ErrorResp* errorBody(int32_t code, const std::string& text) {
    auto* e = new protocol::ErrorResp;
    e->code = code;
    // An empty text adds no message, which lets callers send a code alone.
    if (!text.empty()) e->messages.push_back(text);
    return e;
}

protocol::ErrorResp* failureBody(BerProtocolState& state, const queues::event& reply) {
    // The cast is unchecked: the caller must pass a reply that is an exception event.
    std::string text = static_cast<const queues::exevent&>(reply).text;
    // While the database fails (its disk full, say), each request of a
    // client's fails, at the client's pace.
    static logging::LineGate failed(
        "Client requests the database failed not logged one by one since the last such line");
    if (failed.pass(state.lineSource()))
        log_message("The database failed a client's request: " + text, 0);
    // Cut after logging, so the log line holds the whole text while the client gets at most 1024
    // bytes, ending at a character boundary.
    text.resize(utf8::fitBytes(text, kMaxMessageText));
    return errorBody(14, text);
}

tql::id_t parseIdText(const std::string& text) {
    // Only as ids are written: the lenient reading would take a sign, a
    // blank, an empty field or a number past 32 bits, and act on an object
    // the text does not name.
    return readWrittenId(text);
}

// Registers the job and the pending reply, converts roots and pattern, and sends the query;
// selectReply answers later. Unlike create and update it catches every error::Exception, and
// reports each of them as code 14.
int async_tql_select(BerProtocolState& state, protocol::SelectReq& request, int32_t number) {
    state.enterState("async_tql_select", false);
    debug("Got TQL SELECT request: " + std::to_string(number));
    ReferenceMonitor monitor(state.session);
    // A where clause may compare with an object reference, whose text is
    // looked up (and its visibility checked) at the database.
    tqlutil::dbms_link link = databaseLink();
    objectio::ObjectConverter converter(&monitor, &link);
    // Both start at values meaning "not registered yet", so the catch block knows what to undo. -1
    // is used for the job because 0 is a real job number.
    int32_t job = -1;
    int32_t serial = 0;
    try {
        serial = forward(state, number, &selectReply, job);
        dbms::Tql_Select_Data select;
        // The empty root is where the computed singletons (ClusterInfo,
        // MetaInfo) are selected from: the database ignores it for them.
        for (const std::string& root : request.rootIds)
            select.root_ids.push_back(root.empty() ? tql::id_t{} : parseIdText(root));
        if (!request.pattern) throw objectio::ENoConversion("Select without a pattern");
        std::unique_ptr<tql::select_node_t> pattern =
            objectio::convert_in_pattern(converter, *request.pattern);
        if (debugEnabled()) logDebug("Query: " + tql::selectNodeToString(*pattern));
        select.pattern = deep_ptr<tql::select_node_t>(std::move(pattern));
        select.flags = static_cast<int32_t>(request.flags);
        select.min_eval_interval = kMinEvalInterval;
        sendWithSerial<queues::TQL_SELECT>(serial, std::move(select));
        debug("Ready.");
    } catch (const error::Exception& e) {
        // Nothing went out: no reply will come for the job.
        if (job >= 0) removeJob(state, job);
        if (serial != 0) frontend::pendingRequests().erase(serial);
        debug("Immediate TQL SELECT reply");
        sendResponse(state, number, errorBody(14, e.text()), true);
        debug("Exception during execution: " + e.text());
        restIdle(state);
        return BerProtocolState::GO_ON;
    }
    // Reached only when the message went out, so a select that failed leaves no subscription
    // behind. The database's serial is kept under the client's number, as the client knows no
    // other name for it.
    if ((request.flags & kSubscription) != 0) state.subscriptions.keep(number, serial);
    restWaiting(state);
    return BerProtocolState::GO_ON;
}

int async_tql_create(BerProtocolState& state, protocol::CreateReq& request, int32_t number) {
    state.enterState("async_tql_create", false);
    debug("Got TQL CREATE request");
    ReferenceMonitor monitor(state.session);
    tqlutil::dbms_link link = databaseLink();
    objectio::ObjectConverter converter(&monitor, &link);
    try {
        const uint32_t class_id = objectio::classIdOf(request.className);
        // classIdOf reports an unknown name with this value. Testing it first refuses the request
        // before the parent is fetched from the database.
        if (class_id == 0xFFFFFFFFu)
            throw error::EParseError("Unknown class name \"" + request.className + "\"");
        // The parent's fetch below tells whether it exists and may be seen,
        // as resolving its text through the database would: one request
        // instead of two. Its text is read as update and delete read theirs,
        // so that no other spelling creates below an object it does not name.
        const tql::id_t parentId = parseIdText(request.parentId);
        std::unique_ptr<tql::select_result_t> parent = fetchVisible(parentId, monitor, link);
        const bool allowed = monitor.mayCreate(refOf(*parent), class_id);
        // Sent before the refusal is thrown, so that a denied attempt is audited too; the last
        // argument marks it as denied. Update and delete keep the same order.
        sendAuditEvent(state.session, parent->id, audit::Create, !allowed);
        if (!allowed) throw errors::tql(15, "");
        // Past the conversion a name no class has is only a number of none.
        for (const auto& p : request.properties)
            if (p && objectio::propertyIdOf(p->name) == 0xFFFFFFFFu)
                throw errors::tql_unknown_property(p->name);
        dbms::Tql_Create_Data create;
        objectio::convert_in_properties(converter, create.properties, request.properties, nullptr,
                                        nullptr, parent.get());
        create.parent_id = parent->id;
        create.class_ = class_id;
        create.flags = 0;
        create.user_id = state.session.userId;
        int32_t job = 0;
        // Registered after the checks and the conversion, so an error thrown by those leaves no
        // job or pending reply to undo, unlike in the select.
        const int32_t serial = forward(state, number, &createReply, job);
        sendWithSerial<queues::TQL_CREATE>(serial, std::move(create));
    } catch (const errors::tql& e) {
        return immediateError(state, number, e, "Immediate TQL CREATE reply", true);
    } catch (const error::EParseError& e) {
        return malformedRequest(state, number, e, "Immediate TQL CREATE reply");
    }
    restWaiting(state);
    return BerProtocolState::GO_ON;
}

int async_tql_update(BerProtocolState& state, protocol::UpdateReq& request, int32_t number) {
    state.enterState("async_tql_update", false);
    debug("Got TQL UPDATE request");
    ReferenceMonitor monitor(state.session);
    tqlutil::dbms_link link = databaseLink();
    objectio::ObjectConverter converter(&monitor, &link);
    try {
        const tql::id_t id = parseIdText(request.id);
        std::unique_ptr<tql::select_result_t> object = fetchVisible(id, monitor, link);
        dbms::Tql_Update_Data update;
        // Converted before the permission check, because the converted property ids decide which
        // permission is needed.
        objectio::convert_in_properties(converter, update.properties, request.properties,
                                        &object->properties, object.get(), nullptr);
        // Starts false for an update without properties, which is thus judged as an ordinary
        // change. With property 528 alone the right to execute actions is checked; with 528 and
        // one other property the right to change the object is.
        bool actionOnly = !update.properties.empty();
        for (const auto& p : update.properties)
            actionOnly = actionOnly && p->name == kExecuteAction;
        const int32_t operation = actionOnly ? audit::ExecuteAction : audit::Update;
        const bool allowed = actionOnly ? monitor.mayExecuteAction(refOf(*object))
                                        : monitor.mayChange(refOf(*object));
        sendAuditEvent(state.session, object->id, operation, !allowed);
        if (!allowed) throw errors::tql(15, "");
        // The client's version must be the stored one, or its change would rest on outdated data:
        // code 3. The version also goes along in the message to the database.
        if (tql::versionToString(object->version) != request.version) throw errors::tql(3, "");
        update.id = object->id;
        update.version = object->version;
        update.flags = 0;
        update.user_id = state.session.userId;
        int32_t job = 0;
        const int32_t serial = forward(state, number, &updateReply, job);
        sendWithSerial<queues::TQL_UPDATE>(serial, std::move(update));
    } catch (const errors::tql& e) {
        return immediateError(state, number, e, "Immediate TQL UPDATE reply", true);
    } catch (const error::EParseError& e) {
        return malformedRequest(state, number, e, "Immediate TQL UPDATE reply");
    }
    restWaiting(state);
    return BerProtocolState::GO_ON;
}

int async_tql_delete(BerProtocolState& state, protocol::EraseReq& request, int32_t number) {
    state.enterState("async_tql_delete", false);
    debug("Got TQL DELETE request");
    ReferenceMonitor monitor(state.session);
    tqlutil::dbms_link link = databaseLink();
    try {
        const tql::id_t id = parseIdText(request.id);
        std::unique_ptr<tql::select_result_t> object = fetchVisible(id, monitor, link);
        const bool allowed = monitor.mayChange(refOf(*object));
        sendAuditEvent(state.session, object->id, audit::Delete, !allowed);
        if (!allowed) throw errors::tql(15, "");
        // Checked after the permission, so a user without the right gets code 15 whatever version
        // was sent.
        if (tql::versionToString(object->version) != request.version) throw errors::tql(3, "");
        dbms::Tql_Delete_Data erase;
        erase.id = object->id;
        erase.version = object->version;
        erase.user_id = state.session.userId;
        erase.clear_master_id = false;
        int32_t job = 0;
        const int32_t serial = forward(state, number, &deleteReply, job);
        sendWithSerial<queues::TQL_DELETE>(serial, std::move(erase));
    } catch (const errors::tql& e) {
        // No reply will come: the connection may idle out again.
        return immediateError(state, number, e, "Immediate TQL DELETE reply", false);
    } catch (const error::EParseError& e) {
        return malformedRequest(state, number, e, "Immediate TQL DELETE reply");
    }
    restWaiting(state);
    return BerProtocolState::GO_ON;
}

int async_tql_forget(BerProtocolState& state, protocol::ForgetReq& request, int32_t number) {
    state.enterState("async_tql_forget", false);
    debug("Got TQL FORGET request");
    // Takes the subscription off the connection's list at once, so a second forget of the same
    // select finds nothing unless the client used that number more than once.
    const int32_t subscription = state.subscriptions.take(request.reqIdToForget);
    if (subscription == 0) {
        sendResponse(state, number, errorBody(1, tql::errorText(1)), false);
        restIdle(state);
        return BerProtocolState::GO_ON;
    }
    int32_t job = 0;
    const int32_t serial = forward(state, number, &forgetReply, job);
    // The payload names the select by the serial it was sent under, not by the client's request
    // number, which means nothing to the database.
    sendWithSerial<queues::TQL_FORGET>(serial, dbms::Tql_Forget_Data{subscription});
    // The idle rule applies again straight away, although the reply is still to come; create,
    // update and delete suspend it with restWaiting.
    restIdle(state);
    return BerProtocolState::GO_ON;
}

// Dispatches on the procedure number. Metrics and alerts are forwarded and answered later by their
// reply handlers, while the variable stores are answered before this method returns. Number 4 has
// no case and is refused like any unknown one.
int async_tql_call(BerProtocolState& state, protocol::CallReq& request, int32_t number) {
    state.enterState("async_tql_call", false);
    try {
        const int64_t now = currentTime();
        // Stays null for the forwarded procedures and the unsupported ones, which keeps the common
        // answer below from being sent as a second one.
        protocol::CallResp* answer = nullptr;
        switch (request.procedure) {
            case 1:
                async_proc_list_metrics(state, number);
                break;
            case 2:
            case 3:
                async_proc_get_metric(state, request, number, request.procedure == 3);
                break;
            case 5:
            case 6:
            case 7: {
                // Held by a smart pointer while the store function runs, so that a throw from it
                // frees the body; the raw pointer is released only for answerReply, which takes it
                // over.
                auto body = std::make_unique<protocol::CallResp>();
                const char* name = request.procedure == 5   ? "sync_proc_request_variable_store"
                                   : request.procedure == 6 ? "sync_proc_set_variable_store"
                                                            : "sync_proc_get_variable_store";
                state.enterState(name, false);
                if (request.procedure == 5)
                    requestVariableStore(state.session, request, *body, now);
                else if (request.procedure == 6)
                    setVariableStore(state.session, request, *body, now);
                else
                    getVariableStore(state.session, request, *body, now);
                answer = body.release();
                break;
            }
            case 8:
            case 9:
                async_proc_acknowledge_alerts(state, request, number, request.procedure == 9);
                break;
            default: {
                // A client need not log in to call one, and may call as
                // fast as it likes.
                static logging::LineGate unsupported(
                    "Calls of unsupported stored procedures not logged one by one since the "
                    "last such line");
                if (unsupported.pass(state.lineSource()))
                    log_message(state.describe() + ": Unsupported stored procedure: " +
                                    std::to_string(request.procedure),
                                0);
                sendResponse(state, number, errorBody(14, "Unsupported stored procedure"), false);
                break;
            }
        }
        if (answer != nullptr) answerReply(state, number, answer, false);
    } catch (const errors::tql& e) {
        // Errors of the procedures fail this one call: they are answered under its number and the
        // connection goes on. An id that parseIdText rejects in an acknowledgement ends up in the
        // EParseError case below.
        sendResponse(state, number, errorBody(e.code(), e.message()), false);
    } catch (const error::EParseError& e) {
        sendResponse(state, number, errorBody(14, e.text()), false);
    }
    restIdle(state);
    return BerProtocolState::GO_ON;
}

}  // namespace socketio

using namespace socketio;

int async_tql_request(BerProtocolState& state, protocol::BerValue& message) {
    state.enterState("async_tql_request", false);
    debug("Got async TQL request");
    // The cast trusts that the caller passes a Request. The frame deletes the message after the
    // call, so handlers must copy whatever a later reply needs instead of keeping pointers into
    // it.
    auto& request = static_cast<protocol::Request&>(message);
    protocol::BerValue* body = request.req.get();
    const int32_t n = request.reqId;
    // The body's dynamic type picks the handler. A request without a body fails every cast, since
    // dynamic_cast of a null pointer gives null, and is treated as unknown at the end.
    if (auto* b = dynamic_cast<protocol::SelectReq*>(body)) return async_tql_select(state, *b, n);
    if (auto* b = dynamic_cast<protocol::CreateReq*>(body)) return async_tql_create(state, *b, n);
    if (auto* b = dynamic_cast<protocol::UpdateReq*>(body)) return async_tql_update(state, *b, n);
    if (auto* b = dynamic_cast<protocol::EraseReq*>(body)) return async_tql_delete(state, *b, n);
    if (auto* b = dynamic_cast<protocol::ForgetReq*>(body)) return async_tql_forget(state, *b, n);
    if (auto* b = dynamic_cast<protocol::GetDataReq*>(body))
        return async_tsdb_get_data(state, *b, n);
    if (auto* b = dynamic_cast<protocol::GetLastDataReq*>(body))
        return async_tsdb_get_last_data(state, *b, n);
    if (auto* b = dynamic_cast<protocol::PutDataReq*>(body))
        return async_tsdb_put_data(state, *b, n);
    if (auto* b = dynamic_cast<protocol::CallReq*>(body)) return async_tql_call(state, *b, n);
    if (unknownRequestLines().pass(state.lineSource())) log_message("Got unknown TQL request", 0);
    // No next state is set on this path; the connection is closed at once, and the request gets no
    // answer.
    return BerProtocolState::ABORT;
}
