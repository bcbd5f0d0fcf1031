// The request handlers of the time-series server: one per request type,
// each given the received event and a sink for its replies.
//
//   type  request                       reply
//   25    CREATE_TIMESERIES             26 the new check ID
//   27    DELETE_TIMESERIES             28 0
//   29    DESCRIBE_TIMESERIES           30 the layout as stored
//   31    GET_DATA                      32 the data intervals
//   33    PUT_DATA                      none; 34 the new check ID to an
//                                       allocating put, and to the front
//                                       end's append under a serial once
//                                       its records are journaled (or, while
//                                       the journal cannot be written,
//                                       committed into the file; neither:
//                                       no answer)
//   35    TRUNCATE_OLD_DATA             36 0
//   37    FIND_OLDEST_RECORD            38 the time of the oldest record
//   39    RECOVERY_CHECKSUM_TIMESERIES  40 the 8 bytes of the digest
//   41    RECOVERY_EXTRACT_TIMESERIES   42 the patch
//   43    RECOVERY_MERGE_TIMESERIES     44 0
//   69    LIST_TIMESERIES               70 every allocated check ID, lowest
//                                       first
//
// Replies go to the sender's queue with the request's serial. A request
// that cannot be served raises errors::db_anomaly or a store error
// (tsdb::error_generic) with the reason, which the caller answers with
// MESSAGE_EXCEPTION; a reply already sent stays sent. Everything a request
// carries comes from another process: unknown data types, unallocated
// check IDs, intervals of the wrong class and bad patches are refused that
// way, never by ending the server. An event of another class than its type
// promises is our own dispatch's fault: an assertion. A create the file
// cannot take for want of disk, the room kept for the next commits left
// aside, is refused with a text for the user who made the check (the
// file, the bytes it needs more, the volume's free bytes and the room
// kept), the store's own reason logged.
//
// Handlers add no commit of their own beyond what the store operations do
// (an allocation, a merge) and the check-in answered while the journal
// cannot be written: a deletion or a truncation becomes durable with
// the next commit. The server lets the creates that arrive together share
// one commit (RequestContext::creates) and answers them after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/meter.h"
#include "queues/messages.h"
#include "server/tsdb/store/store.h"
#include "server/tsdb/store/write_buffers.h"

namespace tsdb {

// What the handlers work on.
struct RequestContext {
    Store& store;
    WriteBuffers& buffers;
    // The counters of the group "records": intervals answered and received.
    meter::IntegerCounter* get = nullptr;
    meter::IntegerCounter* put = nullptr;
    // Seconds since 1970.
    std::function<int64_t()> now = WriteBuffers::systemSeconds;
    // How CREATE_TIMESERIES makes its series durable: committed before the
    // answer goes to the sink, or left to the next commit, when the caller's
    // sink holds the answer until that commit has been made.
    Store::Durability creates = Store::Durability::committed;
    // Check-ins are left unanswered: neither the journal nor the file can
    // take their records (said once until one can again).
    bool checkinsWithheld = false;
    // The bytes a create leaves free on the volume of the file: the room
    // the journals and the object database need for their next commits
    // (see CommitRoom). Empty: none.
    std::function<uint64_t()> keptRoom = nullptr;
};

// Where a handler sends a reply; the caller's sink writes it at once.
using ReplySink = std::function<void(const queues::event&)>;
using RequestHandler = void (*)(RequestContext&, const queues::event&, const ReplySink&);

void ev_create_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_delete_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_describe_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_list_timeseries(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_truncate_old_data(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_find_oldest_record(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_recovery_checksum_timeseries(RequestContext& c, const queues::event& e,
                                     const ReplySink& reply);
void ev_recovery_extract_timeseries(RequestContext& c, const queues::event& e,
                                    const ReplySink& reply);
void ev_recovery_merge_timeseries(RequestContext& c, const queues::event& e,
                                  const ReplySink& reply);
void ev_get_data(RequestContext& c, const queues::event& e, const ReplySink& reply);
void ev_put_data(RequestContext& c, const queues::event& e, const ReplySink& reply);

// The handler of a message type, null for every type without one.
RequestHandler requestHandler(queues::event_t type);

// The event as the class of message type N; another class is the
// assertion "dynamic_cast in <handler> failed".
template <queues::event_t N>
const queues::event_of<N>& requestAs(const queues::event& e, const char* handler) {
    const auto* r = dynamic_cast<const queues::event_of<N>*>(&e);
    if (r == nullptr) error::assertFail(std::string("dynamic_cast in ") + handler + " failed");
    return *r;
}

}  // namespace tsdb
