// A logged-in client's requests: queries of the object database (select,
// create, update, delete, forget), time-series reads and merges, and the
// stored procedures (metrics, variable stores, acknowledgements).
//
// Each request is judged by a reference monitor of the connection's
// session, forwarded to a sibling under a fresh serial and answered later
// by its reply handler, with the client's own request number: a client may
// keep any number of requests outstanding. Every decision on a change goes
// to the audit log. A connection with outstanding jobs never expires for
// idleness.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/identifiers.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_query.h"
#include "queues/control_payloads.h"
#include "queues/messages.h"
#include "queues/tql_payloads.h"
#include "server/socketio/ber_protocol_state.h"
#include "server/socketio/client_subscriptions.h"
#include "server/socketio/front_end.h"
#include "server/socketio/protocol_state.h"

namespace socketio {

// The job table of a connection (its outstanding requests). Numbers come
// from one counter of the process, starting at 0. A number that is not in
// the table is an assertion failure.
int32_t registerJob(ProtocolState& state, std::unique_ptr<AsyncState> job);
AsyncState* lookupJob(ProtocolState& state, int32_t job);
void removeJob(ProtocolState& state, int32_t job);

// Sends Response{request, body}.
void sendResponse(BerProtocolState& state, int32_t request, protocol::BerValue* body,
                  bool resetWait);
// ErrorResp{status, the details' texts}.
protocol::ErrorResp* statusBody(int32_t status, const tql::message_list& details);
// A response of a reply handler: with idle reset or not; quiet: the
// client may close afterwards without it being an error.
void answerReply(BerProtocolState& state, int32_t request, protocol::BerValue* body, bool resetWait,
                 bool quiet = true);

// The named argument of a stored procedure, or null.
const protocol::Property* callArgument(const protocol::CallReq& request, const char* name);

// ErrorResp{code, [text]} (no text when empty).
protocol::ErrorResp* errorBody(int32_t code, const std::string& text);
// ErrorResp{14, [the text]} for the database's exception reply, its text cut
// to the longest the client protocol carries.
protocol::ErrorResp* failureBody(BerProtocolState& state, const queues::event& reply);

// What the reply handler of a forwarded request does first: enters its
// state, removes the job and takes the reply of the type (another is
// error::EFatal). A refusal of the database is answered here with
// ErrorResp{status, details}, its failure (an exception reply: a full
// disk, say) with the failure's text, and null is returned: the
// connection goes on.
template <queues::event_t Type>
const typename queues::message<Type>::data* takeReply(BerProtocolState& state,
                                                      const queues::event& reply, const char* name,
                                                      int32_t request, int32_t job, bool resetWait,
                                                      bool quiet) {
    state.enterState(name, false);
    removeJob(state, job);
    if (reply.exception) {
        answerReply(state, request, failureBody(state, reply), resetWait, quiet);
        return nullptr;
    }
    if (reply.type != Type)
        throw error::EFatal(std::string(name) + " got " + queues::eventTypeName(reply.type));
    const auto& r = static_cast<const queues::event_of<Type>&>(reply).payload;
    if (r.status == 0) return &r;
    if (debugEnabled()) logDebug("Error during execution");
    answerReply(state, request, statusBody(r.status, r.details), resetWait, quiet);
    return nullptr;
}

// A dotted id text; any other text raises error::EParseError.
tql::id_t parseIdText(const std::string& text);

// The metric trees of the daemon as client objects.
std::unique_ptr<protocol::Object> metricToObject(const control::Metric& metric);
std::unique_ptr<protocol::Object> metricGroupToObject(const control::Metric_Group& group);

// The time-series index properties (tsdbIndex, tsdbIncident,
// tsdbForecast) by name; 0 for a name that is none of them, logged with
// the prefix (a name the table does not know, or another property) as the
// source's refused time-series request.
uint32_t tsdbIndexPropertyOf(const std::string& name, const std::string& prefix,
                             const logging::LineSource& source);

// The request handlers of the bodies, by the client's request number.
int async_tql_select(BerProtocolState& state, protocol::SelectReq& request, int32_t number);
int async_tql_create(BerProtocolState& state, protocol::CreateReq& request, int32_t number);
int async_tql_update(BerProtocolState& state, protocol::UpdateReq& request, int32_t number);
int async_tql_delete(BerProtocolState& state, protocol::EraseReq& request, int32_t number);
int async_tql_forget(BerProtocolState& state, protocol::ForgetReq& request, int32_t number);
int async_tql_call(BerProtocolState& state, protocol::CallReq& request, int32_t number);
int async_tsdb_get_data(BerProtocolState& state, protocol::GetDataReq& request, int32_t number);
int async_tsdb_get_last_data(BerProtocolState& state, protocol::GetLastDataReq& request,
                             int32_t number);
int async_tsdb_put_data(BerProtocolState& state, protocol::PutDataReq& request, int32_t number);

// The stored procedures of metrics and acknowledgements.
void async_proc_list_metrics(BerProtocolState& state, int32_t number);
void async_proc_get_metric(BerProtocolState& state, const protocol::CallReq& request,
                           int32_t number, bool type);
void async_proc_acknowledge_alerts(BerProtocolState& state, const protocol::CallReq& request,
                                   int32_t number, bool reset);

}  // namespace socketio

// The authorisation of a time-series read or merge: the look-up's reply.
int async_tsdb_gdauth(BerProtocolState& state, const queues::event& reply,
                      BerProtocolState::arg_base_t* arg);
int async_tsdb_pdauth(BerProtocolState& state, const queues::event& reply,
                      BerProtocolState::arg_base_t* arg);
