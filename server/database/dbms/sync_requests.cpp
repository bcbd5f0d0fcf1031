#include "server/database/dbms/sync_requests.h"

#include "common/errors.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/tsdb_bridge.h"
#include "tql/sibling_requests.h"

namespace dbms {

namespace {

constexpr queues::queue_t kAlertQueue = 6;

}  // namespace

utime replyDeadline() { return utime(int32_t(dbcache::kReplyDeadline.count()), 0); }

uint32_t createTimeseries(const tsdb::time_series_layout_t& layout) {
    return queues::qdialog_within<queues::CREATE_TIMESERIES>(layout, replyDeadline());
}

int32_t deleteTimeseries(uint32_t handle) {
    return queues::qdialog_within<queues::DELETE_TIMESERIES>(handle, replyDeadline());
}

void describeTimeseries(uint32_t handle, tsdb::time_series_layout_t& layout) {
    const tsdb::time_series_layout_t got =
        queues::qdialog_within<queues::DESCRIBE_TIMESERIES>(handle, replyDeadline());
    layout.data_type = got.data_type;
    layout.levels = got.levels;
}

tsdb::Return_Get_Data_Data getData(const tsdb::Get_Data_Data& request) {
    return queues::qdialog_within<queues::GET_DATA>(request, replyDeadline());
}

control::Server_Variable_Fields requestServerVariables() {
    return queues::qdialog_within<queues::REQUEST_SERVER_VARIABLE_FIELDS>(0, queues::dialogQueue(),
                                                                          replyDeadline());
}

void TsdbPort::sendDeleteTimeseries(uint32_t series) {
    queues::childqueue& q = queues::dialogQueue();
    q.send(queues::event_of<queues::DELETE_TIMESERIES>(kTsdbQueue, q.nextSerial(), series));
}

void TsdbPort::sendNotifyTestPath(const tql::id_t& path) {
    queues::childqueue& q = queues::dialogQueue();
    q.send(queues::event_of<queues::NOTIFY_TEST_PATH>(kAlertQueue, q.nextSerial(), path));
}

uint32_t TsdbPort::createTimeseries(const tsdb::time_series_layout_t& layout) {
    return dbms::createTimeseries(layout);
}

void TsdbPort::deleteTimeseries(uint32_t series) { (void)dbms::deleteTimeseries(series); }

tsdb::time_series_layout_t TsdbPort::describeTimeseries(uint32_t series) {
    tsdb::time_series_layout_t layout;
    dbms::describeTimeseries(series, layout);
    return layout;
}

tsdb::Return_Get_Data_Data TsdbPort::getData(const tsdb::Get_Data_Data& request) {
    return dbms::getData(request);
}

uint32_t TsdbPort::putData(uint32_t block, uint32_t dataType, const tsdb::interval_vector& data,
                           AsyncTsdbCallback& callback) {
    return putNewSeries(block, data, int32_t(dataType), callback);
}

void TsdbPort::putRecord(uint32_t block, uint32_t dataType, const tsdb::data_interval_t& record) {
    appendSeriesRecord(block, record, int32_t(dataType));
}

void TsdbPort::notifyAlarm(const queues::event& notice) { queues::dialogQueue().send(notice); }

std::vector<std::string> TsdbPort::customNetcheckTypeNames() {
    std::vector<std::string> names;
    for (const auto& [name, type] : customNetcheckTypes()) names.push_back(name);
    return names;
}

}  // namespace dbms
