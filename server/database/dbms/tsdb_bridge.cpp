/*
 * Relays clients' time-series requests to kelvun-tsdb over the dialog queue and brings its answers
 * back. A handler finds the object, turns its property into a series handle, sends the request
 * under a fresh serial and files a callback with the requester's queue and serial in the table of
 * pending callbacks. The table later gives that callback the answer, an exception or a timeout,
 * and releases it. Appends are not awaited: their handlers answer, where they answer at all, once
 * the records are sent. Along the way the handlers tell simple subscribers of new data and store
 * check states, results and values.
 */
#include "server/database/dbms/tsdb_bridge.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/class_names.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "queues/qdialog.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/dispatcher.h"
#include "server/database/dbms/event_trace.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/sync_requests.h"
#include "server/database/mdb/errors.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/update_watcher.h"

namespace dbms {

namespace {

// The answers of the handlers and callbacks go out through here, so a caller may build one without
// asking whether anybody waits for it.
void sendReply(const queues::event& reply) {
    if (reply.dest != -1) queues::dialogQueue().send(reply);
}

// A list of exactly one entry, which is the form in which failure replies carry their text.
tql::message_list detailsOf(const std::string& text) {
    tql::message_t m;
    m.msg_type = 3;
    m.msg = text;
    return {m};
}

// An absolute time, fixed at the moment of the call. Two entries that must expire together need
// one shared value, as the merge does with due; two calls could differ.
utime deadline() {
    return utime_add(utime_now(), utime(int32_t(dbcache::kReplyDeadline.count()), 0));
}

// Serves two cases: an exception event gives its own text, and an event of a type the callback did
// not expect is named by that type, so an error text results either way.
std::string exceptionText(const queues::event& e) {
    if (const auto* x = dynamic_cast<const queues::exevent*>(&e)) return x->text;
    return "unexpected answer " + queues::eventTypeName(e.type);
}

// The requester of a request being served.
class RequesterCallback : public AsyncTsdbCallback {
  public:
    // Queue and serial are copied out of the request, because the answer comes after the handler
    // has returned. The serial is the requester's own, not the one used towards kelvun-tsdb.
    RequesterCallback(queues::queue_t queue, int32_t serial) : queue_(queue), serial_(serial) {}

  protected:
    queues::queue_t queue_;
    int32_t serial_;
};

class GetDataCallback : public RequesterCallback {
  public:
    using RequesterCallback::RequesterCallback;
    // Builds the client's reply from the type and records of the answer. An answer of another type
    // fails the cast and goes the way of an error, so the requester is still answered.
    void reply(const queues::event& answer) override {
        const auto* r = dynamic_cast<const queues::event_of<queues::RETURN_GET_DATA>*>(&answer);
        if (r == nullptr) return error(exceptionText(answer));
        queues::event_of<queues::RETURN_TSDB_GET_DATA> out(queue_, serial_);
        out.payload.data_type = r->payload.data_type;
        out.payload.data = r->payload.data;
        sendReply(out);
    }
    // Type -1 together with status 14 marks a failure, so that it can't be taken for a series that
    // holds no records.
    void error(const std::string& text) override {
        queues::event_of<queues::RETURN_TSDB_GET_DATA> out(queue_, serial_);
        out.payload.data_type = -1;
        out.payload.status = 14;
        out.payload.details = detailsOf(text);
        sendReply(out);
    }
};

// Completes a request for one record. The handler asks with count 1, so an answer holds no record
// or one, and the type reported is the one looked up when asking, not the one in the answer.
class GetLatestDataCallback : public RequesterCallback {
  public:
    GetLatestDataCallback(queues::queue_t queue, int32_t serial, int32_t dataType)
        : RequesterCallback(queue, serial), dataType_(dataType) {}
    void reply(const queues::event& answer) override {
        const auto* r = dynamic_cast<const queues::event_of<queues::RETURN_GET_DATA>*>(&answer);
        if (r == nullptr) return error(exceptionText(answer));
        // Nobody waits for the record, so its contents are not looked at either: the check for
        // more than one record is left out as well.
        if (queue_ == -1) return;
        queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD> out(queue_, serial_);
        out.payload.data_type = dataType_;
        if (r->payload.data.empty()) {
            // An empty series is not an error: status 2 goes out without details and with the real
            // data type, where a failure has status 14 and type -1.
            out.payload.status = 2;
        } else {
            if (r->payload.data.size() > 1) error::assertFail("Got more than one record");
            out.payload.data = r->payload.data.front();
        }
        sendReply(out);
    }
    void error(const std::string& text) override {
        queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD> out(queue_, serial_);
        out.payload.data_type = -1;
        out.payload.status = 14;
        out.payload.details = detailsOf(text);
        sendReply(out);
    }

  private:
    int32_t dataType_;
};

class TruncateOldDataCallback : public RequesterCallback {
  public:
    using RequesterCallback::RequesterCallback;
    void reply(const queues::event& answer) override {
        // The answer's type alone tells success, since nothing from its payload is passed on.
        if (answer.type != queues::RETURN_TRUNCATE_OLD_DATA) return error(exceptionText(answer));
        sendReply(queues::event_of<queues::RETURN_TSDB_TRUNCATE_OLD_DATA>(queue_, serial_));
    }
    void error(const std::string& text) override {
        queues::event_of<queues::RETURN_TSDB_TRUNCATE_OLD_DATA> out(queue_, serial_);
        out.payload.status = 14;
        out.payload.details = detailsOf(text);
        sendReply(out);
    }
};

// The outcome of the appends of one TSDB_APPEND_DATA: failures reported
// for them are collected, and the end of the request logs them and
// answers the requester.
class AppendDataCallback : public RequesterCallback {
  public:
    // The prefix opens the log line that idle writes; it is made beforehand, while the request's
    // property and id are at hand.
    AppendDataCallback(queues::queue_t queue, int32_t serial, std::string prefix)
        : RequesterCallback(queue, serial), prefix_(std::move(prefix)) {}
    void reply(const queues::event&) override {}
    void error(const std::string& text) override { errors_.push_back(text); }
    // Sends the request's single answer: status 0 if no failure was collected, otherwise 14. The
    // texts go to the log alone, and the reply carries no details.
    void idle() override {
        if (!errors_.empty()) {
            std::string joined;
            // The separator is put before each text but the first, so "a" and "b" become "a, b".
            for (const std::string& text : errors_) joined += (joined.empty() ? "" : ", ") + text;
            log_message(prefix_ + ": " + joined, 0);
        }
        queues::event_of<queues::RETURN_TSDB_APPEND_DATA> out(queue_, serial_);
        out.payload.status = errors_.empty() ? 0 : 14;
        sendReply(out);
    }

  private:
    std::string prefix_;
    std::vector<std::string> errors_;
};

// A merge's outcome. kelvun-tsdb answers a merge only when it fails, and
// it takes its requests in order: a description of the series asked for
// right after the merge is answered once the merge has been run, and a
// failure of the merge comes before that answer. The requester is
// answered then, with the merge's failure if there was one.
struct MergeOutcome {
    // Shared by two callbacks filed under two serials. Either may be released first, hence the
    // shared pointer. An empty failure means that none has been heard of so far.
    queues::queue_t queue;
    int32_t serial;
    uint32_t series;
    std::string failure;
};

// Under the merge's serial: only its failure comes, and is kept.
class MergeFailureCallback : public AsyncTsdbCallback {
  public:
    explicit MergeFailureCallback(std::shared_ptr<MergeOutcome> outcome)
        : outcome_(std::move(outcome)) {}
    // Success is silent, so even an answer that is not an exception counts as a failure here, with
    // its event type as the text.
    void reply(const queues::event& answer) override { error(exceptionText(answer)); }
    void error(const std::string& text) override {
        // The first failure is kept, as a later one must not hide the cause.
        if (outcome_->failure.empty()) outcome_->failure = text;
    }

  private:
    std::shared_ptr<MergeOutcome> outcome_;
};

// Under the description's serial: the merge has been run, or kelvun-tsdb
// did not come to it in time (the merge is then not known to be kept).
class MergeDoneCallback : public AsyncTsdbCallback {
  public:
    explicit MergeDoneCallback(std::shared_ptr<MergeOutcome> outcome)
        : outcome_(std::move(outcome)) {}
    // An answer to the description shows that the merge's turn is over. Its contents don't matter;
    // what the other callback has stored decides between success and failure.
    void reply(const queues::event&) override { answer(outcome_->failure); }
    void error(const std::string& text) override {
        // The merge's own failure says more than the description's error, for example a timeout,
        // so that error is used only if no failure was stored.
        answer(outcome_->failure.empty() ? text : outcome_->failure);
    }

  private:
    // Both ways out end here, and an empty text means success.
    void answer(const std::string& failure) {
        queues::event_of<queues::RETURN_TSDB_MERGE_DATA> out(outcome_->queue, outcome_->serial);
        if (!failure.empty()) {
            // One a client's merge request: counted only beyond a few a
            // second, as the merges themselves are.
            static logging::LineGate failed(
                "Time-series merges that failed not logged one by one since the last such line");
            // The gate limits the log line alone. The status and details below are set for each
            // failed merge, logged or not.
            if (failed.pass(logging::LineSource::unknown()))
                log_message("Merging into time series " + std::to_string(outcome_->series) +
                                " failed: " + failure,
                            0);
            out.payload.status = 14;
            out.payload.details = detailsOf(failure);
        }
        sendReply(out);
    }

    std::shared_ptr<MergeOutcome> outcome_;
};

// The callback's class without its namespaces, for the event trace.
std::string className(const AsyncTsdbCallback& callback) {
    // The demangled name is allocated with malloc and must be freed here; free accepts the null of
    // a failed call. In that case the mangled name is used.
    const char* mangled = typeid(callback).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && plain != nullptr ? plain : mangled;
    std::free(plain);
    // Cuts after the last "::": "dbms::(anonymous namespace)::GetDataCallback" becomes
    // "GetDataCallback". The 2 is the length of the separator.
    const size_t colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

// The object a relayed request names; missing is the error make gives.
template <class Missing>
tqlengine::TqlObjectHandlerRef objectOf(const tql::id_t& id, Missing missing) {
    // missing has to throw: if it returned, the caller would get an empty reference and use it. As
    // a parameter it lets each request choose its own error type and text.
    tqlengine::TqlObjectHandlerRef h = dbcache::idResolver().resolve(id);
    if (!h) missing();
    return h;
}

constexpr uint32_t kLogDbmsDebug = 2;
// Properties that hold series handles: 2600 is used for the state records of a domain export, 2601
// for the incident log of a node.
constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;

// The operation told to simple subscribers.
constexpr int32_t kNewData = 3;
constexpr uint32_t kCheckType = 513;

// The object's checkType as its query-language encoding gives it; 0 when
// it has none.
uint32_t checkTypeOf(tqlengine::TqlObjectHandler& h) {
    // Encodes this one property alone. As 0 also stands for a type that callers test for, a caller
    // that acts on 0 must check the object's class as well.
    const tql::property_map map = tqlengine::encodeProperties(h, {kCheckType});
    const auto* value = tql::presentValue<tql::property_enum_t>(map, kCheckType);
    return value != nullptr ? value->value : 0;
}

// A database anomaly that leaves the handler: the dispatcher answers it.
class LeavingAnomaly : public errors::db_anomaly {
  public:
    using db_anomaly::db_anomaly;
};

// f(), with a property that the object does not store at all turned into
// the anomaly "<request> was requested to put in property <id>".
template <class F>
auto withStoredProperty(const char* request, uint32_t property, F&& f) {
    try {
        // Only the missing property is translated; other exceptions of f pass unchanged. The
        // lookup of the handle therefore belongs inside f.
        return f();
    } catch (const mdb::error_nullprop&) {
        throw LeavingAnomaly(std::string(request) + " was requested to put in property " +
                             std::to_string(property));
    }
}

// f(), its failures answered in out: a query-language error with its
// code, a database anomaly with 14, each with its text; an anomaly that
// leaves the handler passes on.
template <class Reply, class F>
void answeringFailures(Reply& out, F&& f) {
    try {
        // f fills out itself where it has something to report. The caller sends out afterwards, so
        // f must not send an answer of its own.
        f();
    } catch (const errors::tql& x) {
        out.payload.status = x.code();
        out.payload.details = detailsOf(x.text());
    } catch (const LeavingAnomaly&) {
        // This clause must stand before the general one: LeavingAnomaly is itself a database
        // anomaly and would otherwise be answered here. Passing it on also skips the caller's
        // sendReply, so the handler sends no answer besides the dispatcher's.
        throw;
    } catch (const errors::stdanomaly& x) {
        out.payload.status = 14;
        out.payload.details = detailsOf(x.text());
    }
}

// Returns the serial the request was sent under. It is the key under which the callback has to be
// filed, since the answer comes back with the same serial.
int32_t sendToTsdb(const queues::event& request) {
    queues::dialogQueue().send(request);
    return request.inresponse;
}

}  // namespace

// Callbacks still waiting are released without an error call, so their requesters hear nothing
// from here unless idle sends something.
PendingTsdbCallbacks::~PendingTsdbCallbacks() {
    for (auto& [serial, entry] : entries_) finish(entry.callback);
}

// Gives up the table's reference. The last one runs idle and then deletes the callback, so a
// callback filed here must come from new, and nobody may touch it after this call without holding
// a reference.
void PendingTsdbCallbacks::finish(AsyncTsdbCallback* callback) {
    if (callback->decRefCount()) {
        callback->idle();
        delete callback;
    }
}

void PendingTsdbCallbacks::add(int32_t serial, AsyncTsdbCallback* callback, queues::event_t reply,
                               const utime& deadline, bool failAtDeadline) {
    // Counted before an older entry is released: if the same callback already stands under this
    // serial, finish below would otherwise drop its last reference and delete it.
    callback->incRefCount();
    auto found = entries_.find(serial);
    if (found != entries_.end()) {
        // The older entry leaves as at its deadline.
        const Entry older = found->second;
        // The entry is copied and removed before its callback runs, so the callback finds the
        // serial free and the copy stays valid after the erase.
        entries_.erase(found);
        if (older.failAtDeadline)
            older.callback->error("Request serial " + std::to_string(serial) + " used again");
        finish(older.callback);
    }
    entries_.emplace(serial, Entry{callback, reply, deadline, failAtDeadline});
}

// Returns false for a serial with no entry, such as an answer that comes after its deadline or one
// to an append that nobody awaits.
bool PendingTsdbCallbacks::deliver(const queues::event& e) {
    auto found = entries_.find(e.inresponse);
    if (found == entries_.end()) return false;
    AsyncTsdbCallback* callback = found->second.callback;
    // Removed before the callback runs, so one entry takes one answer, and the callback may file
    // new entries meanwhile.
    entries_.erase(found);
    EventTrace& trace = eventTrace();
    trace.traceEventStart();
    // The name is taken now because finish may delete the callback before the trace line is
    // written. It is worked out only while tracing is active.
    const std::string name = trace.active() ? className(*callback) : std::string();
    // Exceptions go to error with their text. Other events go to reply, which checks for itself
    // whether the type is the one it wants.
    if (e.exception)
        callback->error(exceptionText(e));
    else
        callback->reply(e);
    finish(callback);
    trace.traceEventEnd("Callback: " + name);
    return true;
}

void PendingTsdbCallbacks::expire(const utime& now) {
    for (auto i = entries_.begin(); i != entries_.end();) {
        // A deadline equal to now has passed already: with now at 100, entries due at 99 and 100
        // leave and one due at 101 stays.
        if (!utime_less_equal(i->second.deadline, now)) {
            ++i;
            continue;
        }
        // Copied because the erase destroys the entry, while its callback is still needed below.
        // The erase also yields the next position, so the loop goes on correctly.
        const Entry entry = i->second;
        i = entries_.erase(i);
        // Without the flag the entry leaves in silence. That suits requests whose success is not
        // reported, where hearing nothing until the deadline is the normal end.
        if (entry.failAtDeadline)
            entry.callback->error("Timeout waiting for " + queues::eventTypeName(entry.reply));
        finish(entry.callback);
    }
}

utime PendingTsdbCallbacks::nextDeadline() const {
    // An empty table gives utime_never, so no deadline is due. Otherwise the whole table is
    // searched, as the entries are looked up by serial and not by deadline.
    utime earliest = utime_never;
    for (const auto& [serial, entry] : entries_)
        if (utime_greater(earliest, entry.deadline)) earliest = entry.deadline;
    return earliest;
}

// Sends one record and does not wait. No callback is filed for the serial, so a failure that
// kelvun-tsdb reports under it finds no entry in the table.
void appendSeriesRecord(uint32_t handle, const tsdb::data_interval_t& record, int32_t dataType) {
    queues::event_of<queues::PUT_DATA> put(kTsdbQueue, queues::dialogQueue().nextSerial());
    put.payload.orig_requester = queues::queue_value{currentRequester()};
    put.payload.handle = handle;
    put.payload.operation = 2;
    put.payload.data_type = dataType;
    // The payload owns its records, so it gets a clone and the caller keeps its own.
    put.payload.data.emplace_back(record.clone());
    sendToTsdb(put);
}

// Makes a series and returns its handle. It waits for the allocation, as the caller needs the
// handle at once, while a later failure of the write reaches the callback. The table holds a
// reference to that callback until then or until the deadline.
uint32_t putNewSeries(uint32_t handle, const tsdb::interval_vector& data, int32_t dataType,
                      AsyncTsdbCallback& callback) {
    queues::event_of<queues::PUT_DATA> put(kTsdbQueue, 0);
    put.payload.orig_requester = queues::queue_value{currentRequester()};
    put.payload.handle = handle;
    put.payload.operation = 4;
    put.payload.data_type = dataType;
    put.payload.data = data;
    std::unique_ptr<queues::event> answer;
    try {
        answer = queues::exchange(queues::dialogQueue(), put, queues::RETURN_PUT_DATA_ALLOC,
                                  "Peer TSDB returned EOS when waiting for RETURN_PUT_DATA_ALLOC",
                                  replyDeadline());
    } catch (const errors::remote_error& x) {
        // Failures of the peer and of the connection both leave as a database anomaly, so callers
        // have one kind of error to handle.
        throw errors::db_anomaly("Error allocating time series: " + x.text());
    } catch (const error::ESystemError& x) {
        // A closing kelvun-tsdb fails the request, not the server.
        throw errors::db_anomaly("Error allocating time series: " + x.text());
    }
    // The records have been sent; from here on only the serial of put is needed, to file the
    // callback under it.
    put.payload.data.clear();
    // The cast relies on exchange returning nothing but the answer type it was asked for.
    const uint32_t allocated =
        static_cast<const queues::event_of<queues::RETURN_PUT_DATA_ALLOC>&>(*answer).payload;
    // kelvun-tsdb says nothing more when the write succeeds: the entry
    // then leaves quietly at its deadline.
    pending_tsdb_callbacks().add(put.inresponse, &callback, queues::RETURN_PUT_DATA_ALLOC,
                                 deadline(), false);
    return allocated;
}

// One table for the process, built at the first call. It is destroyed at process exit, when
// callbacks still waiting are released and their idle runs.
PendingTsdbCallbacks& pending_tsdb_callbacks() {
    static PendingTsdbCallbacks table;
    return table;
}

void ev_tsdb_get_data(queues::event& e) {
    const auto& m = requestOf<queues::TSDB_GET_DATA>(e);
    // Looked up outside the try block, so an unknown object leaves the handler as an anomaly,
    // while query-language errors from the property lookups are answered below.
    tqlengine::TqlObjectHandlerRef h = objectOf(m.payload.id, [&] {
        throw errors::db_anomaly("TSDB Get Data got request for unknown object " +
                                 tql::id_t::toString(m.payload.id));
    });
    try {
        tsdb::Get_Data_Data get;
        get.handle = h->tsdbProperty(m.payload.index_property);
        get.data_type = int32_t(h->tsdbGetDataType(m.payload.index_property));
        get.flags = m.payload.flags;
        get.raw = m.payload.raw;
        get.start = m.payload.start;
        get.end = m.payload.end;
        get.count = m.payload.count;
        get.offset = m.payload.offset;
        // Two serials are in play: this new one ties the answer to the callback, and the
        // requester's own, kept in the callback, ties the reply to the request.
        const int32_t serial = sendToTsdb(queues::event_of<queues::GET_DATA>(
            kTsdbQueue, queues::dialogQueue().nextSerial(), get));
        pending_tsdb_callbacks().add(serial, new GetDataCallback(e.dest, e.inresponse),
                                     queues::RETURN_GET_DATA, deadline());
    } catch (const errors::tql& x) {
        queues::event_of<queues::RETURN_TSDB_GET_DATA> out(e.dest, e.inresponse);
        out.payload.data_type = -1;
        out.payload.status = x.code();
        out.payload.details = detailsOf(x.text());
        sendReply(out);
    }
}

void ev_tsdb_get_latest_data_record(queues::event& e) {
    const auto& m = requestOf<queues::TSDB_GET_LATEST_DATA_RECORD>(e);
    const auto fail = [&](int32_t status, const std::string& text) {
        queues::event_of<queues::RETURN_TSDB_GET_LATEST_DATA_RECORD> out(e.dest, e.inresponse);
        out.payload.data_type = -1;
        out.payload.status = status;
        out.payload.details = detailsOf(text);
        sendReply(out);
    };
    try {
        // Unlike the plain read, an unknown object is a query-language error with code 1 here, so
        // the handler answers it itself.
        tqlengine::TqlObjectHandlerRef h = objectOf(m.payload.id, [&] {
            throw errors::tql(1, "TSDB Get Latest Data got request for unknown object " +
                                     tql::id_t::toString(m.payload.id));
        });
        tsdb::Get_Data_Data get;
        get.handle = h->tsdbProperty(m.payload.index_property);
        get.data_type = int32_t(h->tsdbGetDataType(m.payload.index_property));
        get.flags = m.payload.flags;
        // One raw record is asked for, whatever the client sent. The callback relies on this count
        // when it takes the first record as the whole answer.
        get.raw = true;
        get.count = 1;
        const int32_t serial = sendToTsdb(queues::event_of<queues::GET_DATA>(
            kTsdbQueue, queues::dialogQueue().nextSerial(), get));
        pending_tsdb_callbacks().add(serial,
                                     new GetLatestDataCallback(e.dest, e.inresponse, get.data_type),
                                     queues::RETURN_GET_DATA, deadline());
    } catch (const errors::tql& x) {
        fail(x.code(), x.text());
    } catch (const errors::remote_error& x) {
        // One a client's request while the time-series server fails;
        // counted only, as the front end knows who sent it.
        static logging::LineGate failed(
            "Latest-record requests that failed not logged one by one since the last such line");
        if (failed.pass(logging::LineSource::unknown()))
            log_message("Error in get_latest_data_record request: " + x.text(), 0);
        // The reply goes out whether or not the gate let the log line pass.
        fail(14, x.text());
    }
}

void ev_tsdb_put_data(queues::event& e) {
    const auto& m = requestOf<queues::TSDB_PUT_DATA>(e);
    queues::event_of<queues::RETURN_TSDB_PUT_DATA> out(e.dest, e.inresponse);
    const std::string idText = tql::id_t::toString(m.payload.id);
    // Success and failure share the one sendReply at the end: the lambda leaves out untouched when
    // all goes well.
    answeringFailures(out, [&] {
        tqlengine::TqlObjectHandlerRef h = objectOf(m.payload.id, [&] {
            throw errors::db_anomaly("TSDB Put Data got request for unknown object " + idText);
        });
        notifySimpleSubscribers(*h, kNewData);
        dbcache::ObjectHandler* object = dbcache::asObjectHandler(h.get());
        if (object == nullptr)
            throw errors::db_anomaly("Put_Data handler found neither host nor check as id " +
                                     idText);
        // Made before the write and destroyed when the lambda ends, so the write falls within its
        // life and the watcher is gone before the answer is sent.
        tqlengine::TqlUpdateWatcher watch(h.get(), false);
        withStoredProperty("Put_Data", m.payload.index_property, [&] {
            object->putDataSeries(m.payload.index_property, m.payload.data,
                                  uint32_t(m.payload.data_type), nullptr);
        });
    });
    sendReply(out);
}

void ev_tsdb_merge_data(queues::event& e) {
    // Not const, because the records are moved out of the request further down.
    auto& m = requestOf<queues::TSDB_MERGE_DATA>(e);
    // One a client's merge request, three lines each: a tool that merges
    // series after series would write a page of them a second. Who sent
    // it the front end knows, not this program: its merges are counted
    // only.
    static logging::LineGate merges(
        "Time-series merges not logged one by one since the last such line", 1);
    if (merges.pass(logging::LineSource::unknown())) {
        log_message("size of merging is " + std::to_string(m.payload.data.size()), 0);
        log_message("type of merging is " + std::to_string(m.payload.data_type), 0);
        log_message("tsdb index is " + std::to_string(m.payload.tsdb_index), 0);
    }
    queues::event_of<queues::RETURN_TSDB_MERGE_DATA> out(e.dest, e.inresponse);
    try {
        queues::event_of<queues::PUT_DATA> put(kTsdbQueue, queues::dialogQueue().nextSerial());
        put.payload.orig_requester = queues::queue_value{currentRequester()};
        put.payload.handle = m.payload.tsdb_index;
        put.payload.operation = 3;
        put.payload.data_type = m.payload.data_type;
        // After this move the request holds no records, which is why their number is logged above
        // and not later.
        put.payload.data = std::move(m.payload.data);
        const int32_t merge = sendToTsdb(put);
        // The requester hears of the merge once kelvun-tsdb has run it:
        // an answer of success before that would hide a merge that failed,
        // and its records with it.
        auto outcome = std::make_shared<MergeOutcome>(
            MergeOutcome{e.dest, e.inresponse, m.payload.tsdb_index, std::string()});
        // One deadline for both entries. When it passes, the merge's entry leaves quietly and the
        // description's tells the requester of the timeout.
        const utime due = deadline();
        pending_tsdb_callbacks().add(merge, new MergeFailureCallback(outcome),
                                     queues::RETURN_PUT_DATA_ALLOC, due, false);
        // Must be sent after the merge, as its answer marks the merge as run. With the merge under
        // serial 41 and this under 42, a failure under 41 is stored and the answer under 42 then
        // sends status 14; with nothing under 41, it sends success.
        const int32_t done = sendToTsdb(queues::event_of<queues::DESCRIBE_TIMESERIES>(
            kTsdbQueue, queues::dialogQueue().nextSerial(), m.payload.tsdb_index));
        pending_tsdb_callbacks().add(done, new MergeDoneCallback(outcome),
                                     queues::RETURN_DESCRIBE_TIMESERIES, due);
        // The object that keeps the series, when the requester names it,
        // has new data like one written by id (a grid satellite passes it
        // on to its master at once).
        if (!m.payload.id.empty())
            if (tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(m.payload.id))
                notifySimpleSubscribers(*h, kNewData);
        // MergeDoneCallback sends the answer from here on. The local out serves only requests that
        // fail before they get this far.
        return;
    } catch (const errors::tql& x) {
        out.payload.status = x.code();
        out.payload.details = detailsOf(x.text());
    } catch (const errors::remote_error& x) {
        out.payload.status = 14;
        out.payload.details = detailsOf(x.text());
    }
    sendReply(out);
}

void ev_tsdb_truncate_old_data(queues::event& e) {
    const auto& m = requestOf<queues::TSDB_TRUNCATE_OLD_DATA>(e);
    // For errors raised before the request is under way; the outcome of the truncation itself is
    // answered by the callback.
    const auto fail = [&](int32_t status, const std::string& text) {
        queues::event_of<queues::RETURN_TSDB_TRUNCATE_OLD_DATA> out(e.dest, e.inresponse);
        out.payload.status = status;
        out.payload.details = detailsOf(text);
        sendReply(out);
    };
    try {
        tqlengine::TqlObjectHandlerRef h = objectOf(m.payload.id, [&] {
            throw errors::tql(1, "TSDB Put Data got request for unknown object " +
                                     tql::id_t::toString(m.payload.id));
        });
        if (dbcache::asObjectHandler(h.get()) == nullptr)
            throw errors::db_anomaly(
                "Truncate_Old_Data handler found neither host nor check as id " +
                tql::id_t::toString(m.payload.id));
        (void)dbcache::serverPort().newVersion();
        tsdb::Truncate_Old_Data_Data truncate;
        // Only the handle is looked up: a truncation needs no data type, unlike a read.
        truncate.handle = withStoredProperty("Truncate_Old_Data", m.payload.index_property, [&] {
            return h->tsdbProperty(m.payload.index_property);
        });
        truncate.time = m.payload.time;
        const int32_t serial = sendToTsdb(queues::event_of<queues::TRUNCATE_OLD_DATA>(
            kTsdbQueue, queues::dialogQueue().nextSerial(), truncate));
        pending_tsdb_callbacks().add(serial, new TruncateOldDataCallback(e.dest, e.inresponse),
                                     queues::RETURN_TRUNCATE_OLD_DATA, deadline());
    } catch (const errors::tql& x) {
        fail(x.code(), x.text());
    } catch (const errors::remote_error& x) {
        fail(14, x.text());
    }
}

// The stored object an append request names, after its simple subscribers
// have heard of the new data and the run's version has moved on; request
// names the request in the anomaly for an object that stores no series.
static tqlengine::TqlObjectHandlerRef appendTarget(const tql::id_t& id, const char* request) {
    tqlengine::TqlObjectHandlerRef h = objectOf(id, [&] {
        // Code 1, which both callers answer themselves, so an unknown object does not leave them
        // as an anomaly.
        throw errors::tql(
            1, "TSDB Put Data got request for unknown object " + tql::id_t::toString(id));
    });
    // Sent before the check below, so subscribers also hear of a request that is then refused
    // because the object stores no series.
    notifySimpleSubscribers(*h, kNewData);
    if (dbcache::asObjectHandler(h.get()) == nullptr)
        throw errors::db_anomaly(std::string(request) +
                                 " handler found neither host nor check as id " +
                                 tql::id_t::toString(id));
    (void)dbcache::serverPort().newVersion();
    return h;
}

void ev_tsdb_append_data_record(queues::event& e) {
    const auto& m = requestOf<queues::TSDB_APPEND_DATA_RECORD>(e);
    queues::event_of<queues::RETURN_TSDB_APPEND_DATA_RECORD> out(e.dest, e.inresponse);
    answeringFailures(out, [&] {
        tqlengine::TqlObjectHandlerRef h = appendTarget(m.payload.id, "Append_Data_Record");
        // Only these three classes take the new state from the request. For other objects the
        // record alone is stored.
        const uint32_t c = h->classNumber();
        const bool keepsState =
            c == classid::Check || c == classid::Node || c == classid::CheckAccumulation;
        const uint32_t property = m.payload.index_property;
        const uint32_t dataType = uint32_t(m.payload.data_type);
        withStoredProperty("Append_Data_Record", property, [&] {
            // Without a record the lookup is made for its errors alone: a property that isn't
            // stored fails the request before the state below is changed.
            if (!m.payload.data)
                (void)h->tsdbProperty(property);
            else if (keepsState)
                dbcache::putTsdbRecordWithStatus(*h, property, *m.payload.data, dataType,
                                                 m.payload.new_state, "");
            else
                dbcache::putTsdbRecord(*h, property, *m.payload.data, dataType);
        });
        // With a record, putTsdbRecordWithStatus has been given the state already. This covers the
        // request that brings a state and no record.
        if (keepsState && !m.payload.data)
            dbcache::put_check_stat(m.payload.id, m.payload.new_state, true);
    });
    sendReply(out);
}

// The tests run in order, each relying on those before it. State 3 is neither negative nor at most
// 1, but at most 4, so it gives 2; 0 and 1 give 3, 5 gives 0, and negative states or those above 5
// give 1.
int32_t domainExportState(int32_t state) {
    if (state < 0) return 1;
    if (state <= 1) return 3;
    if (state <= 4) return 2;
    if (state == 5) return 0;
    return 1;
}

void ev_put_incidentlog(queues::event& e) {
    const auto& m = requestOf<queues::PUT_INCIDENTLOG>(e);
    // Built even when debugging is off, because the line about a node that isn't found uses it
    // too.
    const std::string line = "Got incident for node " + tql::id_t::toString(m.payload.host_id) +
                             ", containing: \"" + m.payload.text + "\"";
    if (logEnabled(kLogDbmsDebug)) log_message(line, int32_t(kLogDbmsDebug));
    tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(m.payload.host_id);
    if (!h) {
        // The front end sends one for each of a newcomer's refusals that
        // name a node (a key agreement delayed, say), as often as it
        // connects: counted only here.
        static logging::LineGate orphans(
            "Incidents of nodes not found not logged one by one since the last such line");
        if (orphans.pass(logging::LineSource::unknown()))
            log_message(line + ". But the node could not be found.", 0);
        return;
    }
    // An incident that names an alert path belongs in its parent's log, so the parent takes its
    // place from here on. Without a parent the incident is dropped.
    if (h->classNumber() == classid::AlertPath) {
        h = h->tqlParentHandler();
        if (!h) return;
    }
    // A computed object keeps no log.
    if (dbcache::asObjectHandler(h.get()) == nullptr) return;
    tsdb::data_interval_incident_t incident;
    incident.sev = uint32_t(m.payload.level);
    incident.msg = m.payload.text;
    // The time comes from the message, so an incident that arrives late is still recorded at the
    // time it gives.
    incident.itime = m.payload.time;
    appendSeriesRecord(h->tsdbProperty(kTsdbIncident), incident, 4);
    notifySimpleSubscribers(*h, kNewData);
}

void ev_domainexport_state(queues::event& e) {
    const auto& m = requestOf<queues::DATA_DOMAINEXPORT_STATE>(e);
    const int32_t state = m.payload.state;
    // The record keeps the state as one bit of a 32-bit mask, so 31 is the highest that fits.
    if (state > 31) throw errors::db_anomaly("Got invalid domainexport state");
    tqlengine::TqlObjectHandlerRef h = dbcache::idResolver().resolve(m.payload.id);
    if (dbcache::asObjectHandler(h.get()) == nullptr)
        throw errors::db_anomaly("Got status for unknown DomainExport");
    tsdb::data_interval_enum_t record;
    record.start = record.end = utime_now().sec;
    // State 2 sets bit 2, a mask of 4. A negative state is not refused above; & 31 keeps the shift
    // in range, so -1 sets bit 31.
    record.mask = uint32_t(1) << (state & 31);
    record.ngood = 1;
    try {
        appendSeriesRecord(h->tsdbProperty(kTsdbIndex), record, 3);
    } catch (const errors::tql& x) {
        // Only code 7 is tolerated: the record is then left out with a log line, and the object's
        // state is still updated below. Other errors leave the handler.
        if (x.code() != 7) throw;
        log_message("Unable to insert state for domain export " + tql::id_t::toString(m.payload.id),
                    0);
    }
    // The object's state uses the mapped value, while the series record above keeps the number as
    // it came.
    dbcache::put_check_stat(m.payload.id, domainExportState(state), true);
    notifySimpleSubscribers(*h, kNewData);
}

void ev_tsdb_append_data(queues::event& e) {
    const auto& m = requestOf<queues::TSDB_APPEND_DATA>(e);
    queues::event_of<queues::RETURN_TSDB_APPEND_DATA> out(e.dest, e.inresponse);
    try {
        tqlengine::TqlObjectHandlerRef h = appendTarget(m.payload.id, "Append_Data");
        const uint32_t checkType = checkTypeOf(*h);
        // Lives on the stack and is not filed in the table of pending callbacks, which would
        // delete it. That is why idle is called by hand at the end.
        AppendDataCallback outcome(
            e.dest, e.inresponse,
            dbcache::putFailurePrefix(m.payload.data_type, m.payload.index_property,
                                      tql::id_t::toString(m.payload.id)));
        // Looked up once, before the loop, so a property that isn't stored stops the request
        // before a single record is sent.
        const uint32_t handle = withStoredProperty("Append_Data", m.payload.index_property, [&] {
            return h->tsdbProperty(m.payload.index_property);
        });
        for (const tsdb::interval_ptr& interval : m.payload.data) {
            if (!interval) continue;
            // The kind must be tested before the cast below, since only records of kind 1 are
            // incidents.
            if ((checkType == 6 || checkType == 9) && interval->kind() == 1) {
                // An incident raises the state for one step only.
                const uint32_t sev =
                    static_cast<const tsdb::data_interval_incident_t&>(*interval).sev;
                // Severity 1 puts state 0, 2 puts 2 and 4 puts 3; others put nothing here. The 0
                // that follows ends the step, so severity 4 gives 3 and then 0.
                if (sev == 1) dbcache::put_check_stat(m.payload.id, 0, true);
                if (sev == 2) dbcache::put_check_stat(m.payload.id, 2, true);
                if (sev == 4) dbcache::put_check_stat(m.payload.id, 3, true);
                dbcache::put_check_stat(m.payload.id, 0, true);
            }
            appendSeriesRecord(handle, *interval, m.payload.data_type);
        }
        const uint32_t c = h->classNumber();
        if (c == classid::Check || c == classid::CheckAccumulation) {
            // Comes after the loop on purpose: the incidents above leave the state at 0, and the
            // request's own state has to be the last one put.
            dbcache::put_check_stat(m.payload.id, m.payload.new_state, true);
            // An empty result leaves the stored one as it is.
            if (!m.payload.encoded_result.empty())
                dbcache::set_check_result(m.payload.id, m.payload.encoded_result);
            // The list must be known to hold something before back() may be called, and the last
            // entry may be null. Kind 2 is what makes the cast below valid.
            if ((checkType == 0 || checkType == 4 || checkType == 7) && !m.payload.data.empty() &&
                m.payload.data.back() && m.payload.data.back()->kind() == 2) {
                const auto& last =
                    static_cast<const tsdb::data_interval_continuous_t&>(*m.payload.data.back());
                // Only the last record counts: of three, the third's avg is handed on. The flag is
                // false when that record's ngood is 0, so its avg is marked as resting on no
                // samples.
                dbcache::set_agent_value(m.payload.id, last.avg, last.ngood > 0);
            }
        }
        // The appends are not awaited: the request is accepted once they
        // are sent, and the outcome answers it.
        outcome.idle();
        return;
    } catch (const errors::tql& x) {
        // Query-language errors are logged as well as answered; anomalies below are answered
        // without a log line.
        log_message("TSDB append data error: " + x.text(), 0);
        out.payload.status = x.code();
        out.payload.details = detailsOf(x.text());
    } catch (const LeavingAnomaly&) {
        throw;
    } catch (const errors::stdanomaly& x) {
        out.payload.status = 14;
        out.payload.details = detailsOf(x.text());
    }
    sendReply(out);
}

}  // namespace dbms
