// The time-series bridge: other server programs name a series by object
// and series property, the database server reads the series' handle and
// asks kelvun-tsdb (queue 20). Answers that are awaited wait in the table
// of pending callbacks under the serial of the request to kelvun-tsdb;
// an entry leaves at its final answer or, with a failure, at its
// deadline, and a serial used again fails the older entry, so the table
// never grows without bound.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/utime.h"
#include "queues/data_interval.h"
#include "queues/messages.h"
#include "server/database/dbcache/tsdb_callback.h"

namespace dbms {

inline constexpr queues::queue_t kTsdbQueue = 20;

class PendingTsdbCallbacks {
  public:
    PendingTsdbCallbacks() = default;
    ~PendingTsdbCallbacks();
    PendingTsdbCallbacks(const PendingTsdbCallbacks&) = delete;
    PendingTsdbCallbacks& operator=(const PendingTsdbCallbacks&) = delete;

    // Keeps callback (taking a reference) for the answer with serial, of
    // type reply, until deadline; an older entry under the same serial
    // leaves as at its deadline. Without failAtDeadline no answer means
    // success: the entry leaves quietly then (the write after an
    // allocation, which kelvun-tsdb answers only when it fails).
    void add(int32_t serial, AsyncTsdbCallback* callback, queues::event_t reply,
             const utime& deadline, bool failAtDeadline = true);
    // An event from kelvun-tsdb: handed to its callback (error for the
    // exception event, else reply), which then leaves, and the line
    // "Callback: <class>" ends it in the event trace; false when no entry
    // waits for its serial.
    bool deliver(const queues::event& e);
    // Fails every entry whose deadline has passed with "Timeout waiting
    // for <reply type>" (or lets it go quietly, as add was told).
    void expire(const utime& now);
    // The earliest deadline; utime_never when empty.
    utime nextDeadline() const;
    size_t size() const { return entries_.size(); }

  private:
    struct Entry {
        AsyncTsdbCallback* callback;
        queues::event_t reply;
        utime deadline;
        bool failAtDeadline;
    };
    static void finish(AsyncTsdbCallback* callback);

    std::map<int32_t, Entry> entries_;
};

// The process's table.
PendingTsdbCallbacks& pending_tsdb_callbacks();

// PUT_DATA of one record (operation 2) to the series, without waiting:
// kelvun-tsdb answers it only when it fails.
void appendSeriesRecord(uint32_t handle, const tsdb::data_interval_t& record, int32_t dataType);
// PUT_DATA operation 4: a new series for the data type in place of handle,
// whose handle it returns once kelvun-tsdb has allocated it (waiting at
// most the reply deadline); a later failure of the write reaches callback,
// which waits in the table meanwhile. A refusal, a silent or a closing
// kelvun-tsdb is a database anomaly "Error allocating time series: <text>".
uint32_t putNewSeries(uint32_t handle, const tsdb::interval_vector& data, int32_t dataType,
                      AsyncTsdbCallback& callback);

// The relayed requests.
void ev_tsdb_get_data(queues::event& e);
void ev_tsdb_get_latest_data_record(queues::event& e);
void ev_tsdb_put_data(queues::event& e);
void ev_tsdb_merge_data(queues::event& e);
void ev_tsdb_truncate_old_data(queues::event& e);
void ev_tsdb_append_data_record(queues::event& e);
void ev_tsdb_append_data(queues::event& e);

// The object state of a domain export's reported state (at most 31).
int32_t domainExportState(int32_t state);

// Lines of an object's incident log, and the states of domain exports.
void ev_put_incidentlog(queues::event& e);
void ev_domainexport_state(queues::event& e);

}  // namespace dbms
