// The requests for which the database server waits inside the handler
// that makes them: creating, deleting, describing, reading and listing the
// series of the time-series server, and the daemon's server variables at
// start-up.
// Other events that arrive meanwhile stay queued for the main loop. Each
// wait lasts at most kReplyDeadline; then errors::remote_error "Timeout
// waiting for <reply type>". A refusal is errors::remote_error with the
// peer's text, a reply of another type errors::remote_error with the
// mismatch text, the end of the peer's stream error::ESystemError.
//
// The port of the object model (dbcache::ServerPort) goes through them.
#pragma once

#include <cstdint>
#include <vector>

#include "queues/control_payloads.h"
#include "queues/qdialog.h"
#include "queues/tsdb_payloads.h"
#include "server/database/dbcache/server_port.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/series_reserve.h"

namespace queues {

#define KV_DIALOG KV_DIALOG_TRAITS
#include "server/database/dbms/sync_requests.def"
#undef KV_DIALOG

}  // namespace queues

namespace dbms {

// The deadline as a duration.
utime replyDeadline();

uint32_t createTimeseries(const tsdb::time_series_layout_t& layout);
int32_t deleteTimeseries(uint32_t handle);
void describeTimeseries(uint32_t handle, tsdb::time_series_layout_t& layout);
tsdb::Return_Get_Data_Data getData(const tsdb::Get_Data_Data& request);
// Every series kelvun-tsdb has allocated.
std::vector<uint32_t> listTimeseries();
control::Server_Variable_Fields requestServerVariables();

// At the start, before the first create: deletes every series kelvun-tsdb
// holds that no stored object names (giveBackUnheld), without waiting for
// the answers, and logs how many there were. A run that ended unexpectedly
// leaves such series behind: the reserve's spares and the series of the
// creates it did not finish. When the objects cannot all be read or
// kelvun-tsdb does not answer, every series is kept and the reason logged.
void giveBackUnheldSeries();

// The port of a reserve of series (series_reserve.h) over the child queue:
// each ask is a CREATE_TIMESERIES whose answer the main loop hands back
// through the time-series callbacks (tsdb_bridge.h); a refusal is logged.
SeriesReserve::Port seriesReservePort();

// The object model's way to the time-series server and the version counter.
// With a reserve, a series for an object comes from its spares when it has
// one.
class TsdbPort : public dbcache::ServerPort {
  public:
    explicit TsdbPort(VersionCounter& versions, SeriesReserve* reserve = nullptr)
        : versions_(versions), reserve_(reserve) {}
    void sendDeleteTimeseries(uint32_t series) override;
    tql::version_t newVersion() override { return versions_.next(); }
    uint32_t createTimeseries(const tsdb::time_series_layout_t& layout) override;
    void deleteTimeseries(uint32_t series) override;
    tsdb::time_series_layout_t describeTimeseries(uint32_t series) override;
    tsdb::Return_Get_Data_Data getData(const tsdb::Get_Data_Data& request) override;
    // The writes of measurements go through the time-series bridge.
    uint32_t putData(uint32_t block, uint32_t dataType, const tsdb::interval_vector& data,
                     AsyncTsdbCallback& callback) override;
    void putRecord(uint32_t block, uint32_t dataType, const tsdb::data_interval_t& record) override;
    void sendNotifyTestPath(const tql::id_t& path) override;
    void notifyAlarm(const queues::event& notice) override;
    std::vector<std::string> customNetcheckTypeNames() override;

  private:
    VersionCounter& versions_;
    SeriesReserve* reserve_;
};

}  // namespace dbms
