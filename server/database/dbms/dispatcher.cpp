/*
 * Turns each received event into one run of its table row: pre-filter, handler, then a check that
 * nothing was left open. dispatchEvent picks the row, and handle runs the handler with the sender
 * set as requester and catches what it throws. Handlers learn who asked through currentRequester,
 * which reads a file-wide variable, so events are handled one at a time. The pre-filters run first
 * and write new node ids into the request itself, where the handler finds them.
 */
#include "server/database/dbms/dispatcher.h"

#include <new>
#include <string>

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/messages.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/request_state.h"
#include "server/database/dbms/audit_events.h"
#include "server/database/dbms/candidate_nodes.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/id_walks.h"
#include "server/database/dbms/intake_handlers.h"
#include "server/database/dbms/meta_requests.h"
#include "server/database/dbms/score_relays.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/dbms/tsdb_bridge.h"

namespace dbms {

namespace {

// Set only by RequesterScope; handlers read it through currentRequester().
queues::queue_t requester = -1;

// Restores the requester queue however the handler ends.
class RequesterScope {
  public:
    // The object model names the sender too (in its failure texts).
    explicit RequesterScope(queues::queue_t q) : saved_(requester) {
        requester = q;
        dbcache::setRequestSender(q);
    }
    // Puts back the previous value rather than -1, so a scope opened inside another one leaves the
    // outer sender in place, here and in the object model.
    ~RequesterScope() {
        requester = saved_;
        dbcache::setRequestSender(saved_);
    }
    RequesterScope(const RequesterScope&) = delete;
    RequesterScope& operator=(const RequesterScope&) = delete;

  private:
    queues::queue_t saved_;
};

// The resolver's default NodeId means it had no id to give; it is passed on as an empty tql id and
// does not stop the request.
tql::id_t freshId() {
    const mdb::NodeId id = dbcache::idResolver().allocateId();
    if (id == mdb::NodeId{}) return {};
    return tql::id_t{id.first, id.second};
}

template <queues::event_t Type>
queues::event_of<Type>& payloadOf(queues::event& e) {
    // The type number alone does not prove the C++ class of the event, so the cast is checked
    // before a payload is written through it.
    auto* m = dynamic_cast<queues::event_of<Type>*>(&e);
    if (m == nullptr)
        error::assertFail("Pre-filter of " + queues::eventTypeName(Type) + " got " +
                          queues::eventTypeName(e.type));
    return *m;
}

// Widens to 64 bits before multiplying: 1 s and 500000 us give 1500000. A clock set back while the
// handler ran gives a negative difference, which counts as 0 and not as a huge unsigned number.
uint64_t microseconds(const utime& d) {
    const int64_t us = int64_t{d.sec} * 1000000 + d.usec;
    return us < 0 ? 0 : uint64_t(us);
}

}  // namespace

queues::queue_t currentRequester() { return requester; }

// Shared by two message types whose payloads are different classes. A type other than
// SET_HOST_RESCAN takes the second branch, where payloadOf asserts unless the event is a
// SET_HOST_RECONFIGURED.
bool reserveNewId(queues::event& e, queues::event_t type) {
    if (type == queues::SET_HOST_RESCAN)
        payloadOf<queues::SET_HOST_RESCAN>(e).payload.new_id = freshId();
    else
        payloadOf<queues::SET_HOST_RECONFIGURED>(e).payload.new_id = freshId();
    return true;
}

bool reserveRebootIds(queues::event& e, queues::event_t) {
    auto& m = payloadOf<queues::HOST_REBOOTED>(e);
    m.payload.new_id1 = freshId();
    m.payload.new_id2 = freshId();
    return true;
}

bool reserveCreateId(queues::event& e, queues::event_t) {
    payloadOf<queues::TQL_CREATE>(e).payload.new_id = freshId();
    return true;
}

void ev_checkin_abort(queues::event&) {}

void ev_return_delete_timeseries(queues::event& e) {
    const auto* answer =
        dynamic_cast<const queues::event_of<queues::RETURN_DELETE_TIMESERIES>*>(&e);
    if (answer == nullptr)
        error::assertFail("ev_return_delete_timeseries got " + queues::eventTypeName(e.type));
    // The payload is the bare result code.
    const int32_t code = answer->payload;
    if (code == 0) return;
    // The answer carries no series: the request's serial is what ties it
    // to the delete.
    log_message("Deleting a time series failed with code " + std::to_string(code) +
                    " (the answer to request " + std::to_string(e.inresponse) + " of " +
                    queues::queueName(e.dest) + ")",
                0);
}

std::unique_ptr<DispatchTable> fillDispatchTable() {
    auto table = std::make_unique<DispatchTable>();
// Each KV_DISPATCH line of the .def file becomes one assignment, with the message type as index. A
// type without a line keeps the default row: no handler, no pre-filter, no reply on anomaly.
#define KV_DISPATCH(type, pre, reply, handler) \
    (*table)[size_t(queues::type)] = DispatchRow{handler, pre, reply};
#include "server/database/dbms/dispatch_table.def"
#undef KV_DISPATCH
    return table;
}

// The table, trace and timing are held by reference, so they must outlive the dispatcher; only the
// services are moved in.
Dispatcher::Dispatcher(const DispatchTable& table, Services services, EventTrace& trace,
                       EventTiming& timing)
    : table_(table), services_(std::move(services)), trace_(trace), timing_(timing) {}

void Dispatcher::dispatchEvent(queues::event& e) {
    if (e.type < 0 || size_t(e.type) >= kDispatchSize)
        error::assertFail("DBMS got event beyond INVALID_TAIL");
    const DispatchRow& row = table_[size_t(e.type)];
    // A pre-filter that returns false skips the handler, its trace lines and its timing, but
    // afterEvent still runs.
    if (row.prefilter == nullptr || row.prefilter(e, e.type)) handle(row, e);
    afterEvent(e.type);
}

void Dispatcher::handle(const DispatchRow& row, queues::event& e) {
    // The event's name is for the trace and the lines below, which most
    // events never reach: it is made only for them.
    const queues::event_t type = e.type;
    auto name = [type] { return queues::eventTypeName(type); };
    const queues::queue_t sender = e.dest;
    const utime start = services_.clock();
    trace_.traceEventStart();
    try {
        // Lives inside the try block, so unwinding has already restored the previous requester
        // when a catch clause logs and replies.
        RequesterScope scope(sender);
        if (row.handler != nullptr) {
            row.handler(e);
        } else {
            // A failure nobody waited for says what failed: its text is
            // all there is of it.
            const auto* failure = dynamic_cast<const queues::exevent*>(&e);
            log_message("DBMS got unhandled message: " + name() +
                            " from: " + queues::queueName(sender) +
                            (failure != nullptr ? " (" + failure->text + ")" : ""),
                        0);
        }
    } catch (const errors::stdanomaly& x) {
        // The text is built only when the category is on, but the abort and the reply below do not
        // depend on logging.
        if (logEnabled(kLogDbmsAnomaly))
            log_message("Database anomaly: \"" + x.text() + "\"", kLogDbmsAnomaly);
        // Must come before the return: dispatchEvent goes on to afterEvent, which asserts when a
        // transaction is still active.
        services_.abortTransactions();
        if (row.replyOnAnomaly) services_.send(queues::exevent(sender, e.inresponse, x.text()));
        return;
    } catch (const error::Exception& x) {
        // Data never ends the server: the request fails alone. What fails
        // is mostly a client's request (a value the data refuses), which
        // the client may send again and again; who sent it the front end
        // knows, not this program: they are counted only.
        static logging::LineGate failed(
            "Requests that failed with an exception not logged one by one since the last such "
            "line");
        // The gate is static, so failures of every message type share it. It limits only the log
        // line; the abort and the reply happen for each failure.
        if (failed.pass(logging::LineSource::unknown()))
            log_message("Exception during " + name() + " : " + x.text(), 0);
        services_.abortTransactions();
        if (row.replyOnAnomaly) services_.send(queues::exevent(sender, e.inresponse, x.text()));
        return;
    } catch (const std::bad_alloc&) {
        // Rethrown, so neither a reply nor afterEvent follows.
        log_message("Out of memory during " + name() + " from " + queues::queueName(sender), 0);
        throw;
    }
    if (trace_.active()) trace_.traceEventEnd(name());
    const utime d = utime_diff(services_.clock(), start);
    // Strictly more than one second: 1 s and 0 us stays quiet, 1 s and 200000 us is logged.
    if (double(d.sec) + double(d.usec) / 1e6 > 1.0)
        log_message("Event " + name() + " took " + utime2secstr(d) + " sec.", 0);
    timing_.recordEventTiming(microseconds(d), sender, e.type);
}

// Runs for handled, skipped and failed events alike, so a leftover is reported with the type of
// the event that caused it and not during a later one.
void Dispatcher::afterEvent(queues::event_t type) {
    if (services_.transactionActive())
        error::assertFail("Active transaction after processing " + queues::eventTypeName(type));
    if (const uint64_t n = services_.referencedObjects(); n != 0)
        error::assertFail(std::to_string(n) + " referenced objects exist after " +
                          queues::eventTypeName(type));
}

}  // namespace dbms
