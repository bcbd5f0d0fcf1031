// The database server's dispatcher: one table of 196 rows indexed by
// message type (dispatch_table.def), each with an optional pre-filter, an
// optional handler and the flag that answers a database anomaly with a
// MESSAGE_EXCEPTION. Around the handler it keeps the current requester
// queue, writes the event trace, times the work and checks afterwards that
// no transaction is open and no object handler is still referenced.
//
// A handler's database anomaly is logged (under log_dbms_anomaly) and
// answered as its row says; any other error::Exception is logged
// "Exception during <TYPE> : <text>", answered the same way, and the server
// goes on: data never ends the server. Open transactions are taken back in
// both cases. Running out of memory is logged and passed on.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/utime.h"
#include "queues/event.h"
#include "server/database/dbms/event_timing.h"
#include "server/database/dbms/event_trace.h"

namespace dbms {

// The category of the "Database anomaly: " lines.
inline constexpr uint32_t kLogDbmsAnomaly = 0x4000;

using Handler = void (*)(queues::event& e);
// Runs before the handler; false skips the message.
using PreFilter = bool (*)(queues::event& e, queues::event_t type);

struct DispatchRow {
    Handler handler = nullptr;
    PreFilter prefilter = nullptr;
    bool replyOnAnomaly = false;
};

using DispatchTable = std::array<DispatchRow, kDispatchSize>;

// The table of dispatch_table.def.
std::unique_ptr<DispatchTable> fillDispatchTable();

// The pre-filters: fresh node ids from the identifier resolver written
// into the request (an empty id when it has none). A request of another
// class is an assertion.
bool reserveNewId(queues::event& e, queues::event_t type);
bool reserveRebootIds(queues::event& e, queues::event_t type);
bool reserveCreateId(queues::event& e, queues::event_t type);

// CHECKIN_ABORT: accepted, nothing to do.
void ev_checkin_abort(queues::event& e);
// A RETURN_DELETE_TIMESERIES that no request awaits (the deletes of the
// background cascade are sent without waiting): dropped when its code is 0,
// success; any other code is logged "Deleting a time series failed with
// code <N> (the answer to request <serial> of <queue>)".
void ev_return_delete_timeseries(queues::event& e);

// The queue of the message being handled; -1 between messages.
queues::queue_t currentRequester();

class Dispatcher {
  public:
    // What the dispatcher needs of the rest of the server.
    struct Services {
        std::function<utime()> clock = utime_now;
        // Sends a reply to its dest.
        std::function<void(const queues::event&)> send;
        std::function<bool()> transactionActive;
        std::function<void()> abortTransactions;
        std::function<uint64_t()> referencedObjects;
    };

    Dispatcher(const DispatchTable& table, Services services, EventTrace& trace = eventTrace(),
               EventTiming& timing = eventTiming());

    // One received event, its dest naming the sender.
    void dispatchEvent(queues::event& e);

  private:
    void handle(const DispatchRow& row, queues::event& e);
    void afterEvent(queues::event_t type);

    const DispatchTable& table_;
    Services services_;
    EventTrace& trace_;
    EventTiming& timing_;
};

}  // namespace dbms
