// The object model's way out of the database server: the messages it
// sends to other server programs go through this interface, which the
// server core implements over its child queue and the tests fake. The
// object model never sees the queue itself.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/identifiers.h"
#include "queues/data_interval.h"
#include "queues/queue_names.h"
#include "queues/tsdb_payloads.h"
#include "server/database/dbcache/tsdb_callback.h"

namespace dbcache {

// How long a synchronous request waits for its answer.
inline constexpr std::chrono::seconds kReplyDeadline{30};

class ServerPort {
  public:
    virtual ~ServerPort();
    // DELETE_TIMESERIES (27) with the series to kelvun-tsdb (queue 20),
    // without waiting for its answer.
    virtual void sendDeleteTimeseries(uint32_t series) = 0;
    // The next version stamp of the server's version counter, for a
    // change the object model makes of its own accord.
    virtual tql::version_t newVersion() = 0;
    // The synchronous requests to kelvun-tsdb: each waits for its answer
    // (RETURN_CREATE_TIMESERIES 26 with the new series, RETURN_DELETE_
    // TIMESERIES 28) at most kReplyDeadline, then raises timeoutWaiting
    // for the answer's type; a refusal is errors::remote_error.
    virtual uint32_t createTimeseries(const tsdb::time_series_layout_t& layout) = 0;
    virtual void deleteTimeseries(uint32_t series) = 0;
    // DESCRIBE_TIMESERIES (29) of a series: the layout its answer
    // (RETURN_DESCRIBE_TIMESERIES 30) gives, waited for as above.
    virtual tsdb::time_series_layout_t describeTimeseries(uint32_t series) = 0;
    // GET_DATA (31): the intervals its answer (RETURN_GET_DATA 32) gives,
    // waited for as above.
    virtual tsdb::Return_Get_Data_Data getData(const tsdb::Get_Data_Data& request) = 0;
    // PUT_DATA (33) operation 4 of data with its data type: kelvun-tsdb
    // makes a new series in place of block (kNoSeries: none yet) and
    // answers with its handle (RETURN_PUT_DATA_ALLOC 34) before it writes;
    // a failure of the write reaches the callback later. The port takes a
    // reference of its own on the callback for as long as it keeps it.
    // A refusal or a silent peer is a database anomaly.
    virtual uint32_t putData(uint32_t block, uint32_t dataType, const tsdb::interval_vector& data,
                             AsyncTsdbCallback& callback) = 0;
    // PUT_DATA (33) operation 2 of one record to the series, without
    // waiting for an answer.
    virtual void putRecord(uint32_t block, uint32_t dataType,
                           const tsdb::data_interval_t& record) = 0;
    // NOTIFY_TEST_PATH (161) with an alert path's id to kelvun-alert
    // (queue 6), without waiting for an answer.
    virtual void sendNotifyTestPath(const tql::id_t& path) = 0;
    // A notice to the alarm process (queue 5) without an answer; the end
    // of its stream is io::EEndOfStream.
    virtual void notifyAlarm(const queues::event& notice) = 0;
    // The names of the custom network check types the remote checker
    // announced, in ascending order; none by default.
    virtual std::vector<std::string> customNetcheckTypeNames() { return {}; }
};

// errors::remote_error "Timeout waiting for <reply type's name>".
[[noreturn]] void timeoutWaiting(queues::event_t reply);

// The port the object model uses; the caller keeps it alive while it is
// installed. Null uninstalls it. Using the port while none is installed
// is an assertion.
void setServerPort(ServerPort* port);
ServerPort& serverPort();

}  // namespace dbcache
