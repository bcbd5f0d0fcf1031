/*
 * Talks to the time-series server over the dialog queue in two ways: requests such as
 * createTimeseries and getData wait for their answer up to replyDeadline, while the reserve's asks
 * and releases are sent at once and answered later through pending_tsdb_callbacks.
 * TsdbPort::createTimeseries joins the two: it takes a spare, or makes a series while waiting, and
 * when that is refused takes in the open asks to find a spare after all. openAsks holds the
 * serials this needs: port.ask adds them and ReserveCallback removes them. giveBackUnheldSeries
 * deletes the series that no object holds.
 */
#include "server/database/dbms/sync_requests.h"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "queues/qdialog.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/open_database.h"
#include "server/database/dbms/tsdb_bridge.h"
#include "tql/sibling_requests.h"

namespace dbms {

namespace {

constexpr queues::queue_t kAlertQueue = 6;

// The serials of the series asked for ahead and not answered yet.
std::set<int32_t>& openAsks() {
    static std::set<int32_t> asks;
    return asks;
}

// The answer to a series asked for ahead of need.
class ReserveCallback : public AsyncTsdbCallback {
  public:
    // The layout is copied: the one given to ask lies in a pool of the reserve, which may move
    // when another layout is added before the answer comes.
    ReserveCallback(SeriesReserve& reserve, tsdb::time_series_layout_t layout, int32_t serial)
        : reserve_(reserve), layout_(std::move(layout)), serial_(serial) {}
    void reply(const queues::event& answer) override {
        // Off the list before the reserve hears of it, on a refusal too: takeInOpenAsks would
        // otherwise wait for an answer already received.
        openAsks().erase(serial_);
        reserve_.made(
            layout_,
            static_cast<const queues::event_of<queues::RETURN_CREATE_TIMESERIES>&>(answer).payload);
    }
    void error(const std::string& text) override {
        openAsks().erase(serial_);
        log_message("Making a series ahead failed: " + text, 0);
        reserve_.refused(layout_);
    }

  private:
    // Answers are delivered only while the server's loop, and so its
    // reserve, runs.
    SeriesReserve& reserve_;
    tsdb::time_series_layout_t layout_;
    int32_t serial_;
};

// Takes in now the answers to every series asked for ahead: a create
// waits inside its request, so they were all asked for before it, and
// kelvun-tsdb, taking requests in order, took their room before it
// refused the create. An answer that does not come in time is left to the
// loop.
void takeInOpenAsks() {
    queues::childqueue& q = queues::dialogQueue();
    // One deadline shared by all serials, so the create waits at most one replyDeadline more,
    // however many asks are open.
    const utime deadline = utime_add(utime_now(), replyDeadline());
    // A copy, since deliver runs ReserveCallback, which erases from openAsks while this loop runs.
    const std::vector<int32_t> serials(openAsks().begin(), openAsks().end());
    for (int32_t serial : serials) {
        std::unique_ptr<queues::event> answer;
        try {
            answer = q.waitForReply(serial, kTsdbQueue, deadline);
        } catch (const io::ETimeout&) {
            return;
        }
        if (!answer) return;
        pending_tsdb_callbacks().deliver(*answer);
    }
}

// The answer to the deletion of a spare: only a refusal is worth a line.
class ReleaseCallback : public AsyncTsdbCallback {
  public:
    explicit ReleaseCallback(uint32_t series) : series_(series) {}
    void reply(const queues::event&) override {}
    void error(const std::string& text) override {
        log_message("Deleting spare series " + std::to_string(series_) + " failed: " + text, 0);
    }

  private:
    uint32_t series_;
};

}  // namespace

// A length of time in seconds, not a moment: qdialog_within takes it as it is, while waitForReply
// and the pending callbacks need it added to utime_now().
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

std::vector<uint32_t> listTimeseries() {
    return queues::qdialog_within<queues::LIST_TIMESERIES>(0, replyDeadline());
}

// Belongs before the reserve asks for anything: a spare is held by no object, so one already made
// would be listed and deleted here. With series 3, 4 and 7 listed and 4 held, 3 and 7 go.
void giveBackUnheldSeries() {
    std::vector<uint32_t> unheld;
    try {
        const std::vector<uint32_t> held = heldSeries();
        unheld = seriesNobodyHolds(listTimeseries(), held);
    } catch (const error::Exception& x) {
        // An incomplete list of held series would make live ones look unheld, so a failure of
        // either request deletes nothing.
        log_message("Kept every time series, not knowing which ones the objects hold: " + x.text(),
                    0);
        return;
    }
    if (unheld.empty()) return;
    queues::childqueue& q = queues::dialogQueue();
    // Sent without waiting and without a callback, so the count logged below is of deletions asked
    // for, not confirmed.
    for (uint32_t series : unheld)
        q.send(queues::event_of<queues::DELETE_TIMESERIES>(kTsdbQueue, q.nextSerial(), series));
    log_message("Gave back " + std::to_string(unheld.size()) +
                    " time series that no object holds (left by an earlier run that ended "
                    "unexpectedly)",
                0);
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

SeriesReserve::Port seriesReservePort() {
    SeriesReserve::Port port;
    port.ask = [](SeriesReserve& reserve, const tsdb::time_series_layout_t& layout) {
        queues::childqueue& q = queues::dialogQueue();
        // The same serial goes into the event, openAsks and the callback table; that is how the
        // answer finds its ReserveCallback and how takeInOpenAsks can wait for it.
        const int32_t serial = q.nextSerial();
        q.send(queues::event_of<queues::CREATE_TIMESERIES>(kTsdbQueue, serial, layout));
        openAsks().insert(serial);
        pending_tsdb_callbacks().add(serial, new ReserveCallback(reserve, layout, serial),
                                     queues::RETURN_CREATE_TIMESERIES,
                                     utime_add(utime_now(), replyDeadline()));
    };
    port.release = [](uint32_t series) {
        queues::childqueue& q = queues::dialogQueue();
        const int32_t serial = q.nextSerial();
        q.send(queues::event_of<queues::DELETE_TIMESERIES>(kTsdbQueue, serial, series));
        pending_tsdb_callbacks().add(serial, new ReleaseCallback(series),
                                     queues::RETURN_DELETE_TIMESERIES,
                                     utime_add(utime_now(), replyDeadline()));
    };
    return port;
}

// Gives a refused create a second chance: with four asks open that took the last room, its own
// request is refused, the four answers are taken in, and one of those series is returned.
uint32_t TsdbPort::createTimeseries(const tsdb::time_series_layout_t& layout) {
    if (reserve_ == nullptr) return dbms::createTimeseries(layout);
    if (std::optional<uint32_t> spare = reserve_->take(layout, utime_now())) return *spare;
    uint32_t made = 0;
    try {
        made = dbms::createTimeseries(layout);
    } catch (const errors::remote_error&) {
        // The series asked for ahead before this create may hold the room
        // it was refused for: one of them serves it instead.
        if (!openAsks().empty()) takeInOpenAsks();
        // Uses spare and not take: take has already counted this create, and a second call so soon
        // would pass for a stream.
        if (std::optional<uint32_t> spare = reserve_->spare(layout)) return *spare;
        reserve_->ownRefused(layout);
        throw;
    }
    // Sends nothing for a lone create, whose target is still 0; in a stream it asks for as many as
    // the miss in take called for.
    reserve_->topUp(layout);
    return made;
}

void TsdbPort::deleteTimeseries(uint32_t series) { (void)dbms::deleteTimeseries(series); }

tsdb::time_series_layout_t TsdbPort::describeTimeseries(uint32_t series) {
    // The call below fills in data_type and levels; any other field keeps its default value.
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
