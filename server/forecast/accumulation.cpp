/*
 * Sums check measurements over time into a series of their own and judges the sums against warning
 * and alert limits. A subscribed tree of checks feeds the registry check_accums_, which
 * update_check_accums rebuilds on changes. run_accumulation_loop steps the due entries in turn:
 * each step reads the newest stored sum, fetches measurements and appends records through the
 * AccumLink. Rolling accumulations sum a window that moves with time; non-rolling ones add up
 * until a period boundary and then start again from zero. Progress lives in the stored series and
 * in each entry's lastRun and lastGap.
 */
#include "server/forecast/accumulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/periods.h"
#include "common/time_zone.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "queues/qdialog.h"
#include "server/forecast/debug_log.h"

namespace accumulation {

using forecast::debug;
using forecast::debugOn;

namespace {

constexpr queues::queue_t kDbms = 2;
constexpr uint32_t kDomainClass = 3;
constexpr uint32_t kNodeClass = 4;
constexpr uint32_t kCheckGroupClass = 22;
constexpr uint32_t kCheckClass = 1;
constexpr uint32_t kActive = 502;
constexpr uint32_t kRolling = 651;
constexpr uint32_t kPeriod = 307;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kWarningSentTo = 653;
constexpr uint32_t kAlertSentTo = 654;
constexpr uint32_t kTsdbIndex = 2600;
constexpr int32_t kSeriesFlags = 2;
constexpr int32_t kRollingType = 5;
constexpr int32_t kNonRollingType = 6;
// The largest signed 32-bit time, used as an open end when fetching.
constexpr int64_t kLatest = 2147483647;
// Compared both with the status of a series reply and with the code of a TQL error.
constexpr int32_t kNothingMatched = 2;
constexpr int32_t kGone = 1;
constexpr const char* kTimeFormat = "%a %b %d %H:%M:%S %Y";

std::string timeText(const utime& t) { return utime2str(t, kTimeFormat, true); }
std::string timeText(int64_t t) { return timeText(utime(static_cast<int32_t>(t), 0)); }
std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }
std::string num(double v) { return double2str(v, -1, -1); }

// Null for an interval of another kind as well as for an empty pointer, so callers need a single
// test before they use a record.
const tsdb::data_interval_continuous_t* continuous(const tsdb::interval_ptr& p) {
    return dynamic_cast<const tsdb::data_interval_continuous_t*>(p.get());
}

// The newest record of the accumulation's own series: its end and max, or
// zeros when it holds nothing measured; false after a refused request
// (logged).
bool newest_record(const CheckAccum& record, AccumLink& link, int64_t& end, double& max) {
    dbms::TSDB_Get_Latest_Data_Record_Data request;
    request.id = record.id;
    request.index_property = kTsdbIndex;
    request.flags = kSeriesFlags;
    const dbms::Return_TSDB_Get_Latest_Data_Record_Data reply = link.latest(request);
    end = 0;
    max = 0;
    // No record yet is a normal start, not a failure: end stays 0, which the callers take as the
    // sign to begin at the first measurement.
    if (reply.status == kNothingMatched) return true;
    if (reply.status != 0) {
        log_message(std::string("Error getting latest accumulated record: ") +
                    tql::errorText(reply.status));
        return false;
    }
    // Only this program appends to the series; anything else there comes
    // from the database and must not end the process.
    const auto* c = continuous(reply.data);
    if (c == nullptr)
        throw error::EFatal("Latest accumulated record of " + idText(record.id) +
                            " is not continuous");
    if (c->ngood != 0) {
        end = c->end;
        max = c->max;
    }
    return true;
}

// The check's measurements from start on; false after a refused request
// (logged).
bool fetch_measurements(const CheckAccum& record, int64_t start, int64_t end, AccumLink& link,
                        tsdb::interval_vector& out) {
    dbms::TSDB_Get_Data_Data request;
    request.id = record.check;
    request.index_property = kTsdbIndex;
    request.flags = kSeriesFlags;
    request.raw = true;
    request.start = start;
    request.end = end;
    request.count = 0;
    request.offset = 0;
    dbms::Return_TSDB_Get_Data_Data reply = link.data(request);
    if (reply.status != 0) {
        log_message(std::string("Error getting data to accumulate: ") +
                    tql::errorText(reply.status));
        return false;
    }
    out = std::move(reply.data);
    return true;
}

// The common end of both kinds of accumulation. It takes over data and sends the new state along
// with it, judged on stateValue: the sum for a rolling record, the upper value for a non-rolling
// one.
bool append_record(const CheckAccum& record, int32_t dataType,
                   std::unique_ptr<tsdb::data_interval_continuous_t> data, double stateValue,
                   AccumLink& link) {
    dbms::TSDB_Append_Data_Record_Data request;
    request.id = record.id;
    request.index_property = kTsdbIndex;
    request.data_type = dataType;
    request.data = tsdb::interval_ptr(std::move(data));
    request.new_state = accum_state(record, stateValue);
    if (link.append(request).status != 0) {
        log_message("Error appending new accumulated record");
        return false;
    }
    return true;
}

// A measured value below zero counts as nothing.
double measured(const tsdb::data_interval_continuous_t& r) {
    double v = r.avg;
    if (v < 0) {
        log_message("Skipping negative record");
        v = 0;
    }
    return v;
}

int64_t gap_after(const tsdb::interval_vector& data, std::size_t i,
                  const tsdb::data_interval_continuous_t& r) {
    // Without a continuous neighbour the gap counts as 0, so a wide gap before the record can then
    // be bridged only on the strength of lastGap.
    if (i + 1 >= data.size()) return 0;
    const auto* next = continuous(data[i + 1]);
    return next != nullptr ? next->start - r.end : 0;
}

void check_interval(int64_t length) {
    // Guards the multiplications below: a record whose end lies before its start would otherwise
    // subtract from the sum.
    if (length < 0) throw error::EFatal("Negative interval");
}

int64_t next_period(Period period, int64_t time) {
    int64_t length = 0;
    // The call advances time, the local copy, to the next boundary; the length is not used. Loops
    // that step through boundaries end only because each result is later than the last.
    get_next_period(static_cast<int32_t>(period), time, length, TimeZone(TimeZone::OWN_ZONE));
    return time;
}

// The one-shot alert bookkeeping starts again with a new period. The
// alert server fills these sets as it notifies, so an update that meets a
// newer version selects again.
void clear_one_shot(const CheckAccum& record, AccumLink& link) {
    debug("Clearing one-shot alert usage for check " + idText(record.id));
    for (;;) {
        std::unique_ptr<tql::select_result_t> object;
        try {
            object = tqlutil::getObject(record.id, kCheckAccumulationClass, link.tql);
        } catch (const errors::tql& e) {
            // The accumulation has been deleted in the meantime, so there is nothing left to
            // clear.
            if (e.code() == kNothingMatched || e.code() == kGone) return;
            throw;
        }
        if (!object) return;
        tql::property_vector values;
        values.push_back(tql::property_object_set_t::create(kWarningSentTo, {}));
        values.push_back(tql::property_object_set_t::create(kAlertSentTo, {}));
        try {
            // Writes against the version just read. If someone changed the object in between, the
            // update is refused with ERR_CONCURRENT_UPDATE and the loop reads it again; other
            // errors go to the caller.
            tqlutil::update(object->id, object->version, values, 0, link.tql);
            return;
        } catch (const errors::tql& e) {
            if (e.code() == kGone) return;
            if (e.code() != tql::ERR_CONCURRENT_UPDATE) throw;
        }
    }
}

}  // namespace

// Limits start as NaN, meaning unset. A default of 0 would be a real limit and put any positive
// sum above it.
CheckAccum::CheckAccum()
    : alertIfAbove(std::numeric_limits<double>::quiet_NaN()),
      alertIfBelow(std::numeric_limits<double>::quiet_NaN()),
      warnIfAbove(std::numeric_limits<double>::quiet_NaN()),
      warnIfBelow(std::numeric_limits<double>::quiet_NaN()) {}

int64_t calc_period_back_in_time(int64_t t, Period period) {
    // Fixed lengths without regard to the calendar: 365 days for a year, 183 for a half, 91 for a
    // quarter, 30 for a month. PERIOD_ALL opens the window at time 0. Period boundaries for
    // non-rolling sums come from next_period instead.
    switch (period) {
        case PERIOD_YEAR: return t - 31536000;
        case PERIOD_HALF_YEAR: return t - 15811200;
        case PERIOD_QUARTER: return t - 7862400;
        case PERIOD_MONTH: return t - 2592000;
        case PERIOD_WEEK: return t - 604800;
        case PERIOD_DAY: return t - 86400;
        case PERIOD_ALL: return 0;
        case PERIOD_HOUR: return t - 3600;
    }
    error::assertFail("Unknown period in calc_period_back_in_time()");
}

int32_t accum_state(const CheckAccum& record, double value) {
    // Comparisons with NaN are false, so an unset limit never matches.
    if (value > record.alertIfAbove || value < record.alertIfBelow) return 3;
    if (value > record.warnIfAbove || value < record.warnIfBelow) return 2;
    return 0;
}

AccumLink queueLink(queues::childqueue& q) {
    AccumLink link;
    // Holds q by reference, so the queue must outlive the link. The data and append functions
    // below do not use q.
    link.latest = [&q](const dbms::TSDB_Get_Latest_Data_Record_Data& r) {
        return queues::qdialog<queues::TSDB_GET_LATEST_DATA_RECORD>(r, q);
    };
    link.data = [](const dbms::TSDB_Get_Data_Data& r) {
        return queues::qdialog<queues::TSDB_GET_DATA>(r);
    };
    link.append = [](const dbms::TSDB_Append_Data_Record_Data& r) {
        return queues::qdialog<queues::TSDB_APPEND_DATA_RECORD>(r);
    };
    link.tql = tqlutil::queueLink(q);
    return link;
}

// ---- rolling ----

bool append_rolling_accum_record(const CheckAccum& record, double sum, int64_t time,
                                 AccumLink& link) {
    // A rolling sum is stored as a single point in time, with min, avg and max alike. ngood must
    // not be 0, or newest_record would ignore the record and the next run would begin at the first
    // measurement again. The state is judged on the double, before the narrowing to float.
    auto data = std::make_unique<tsdb::data_interval_continuous_t>();
    data->start = data->end = time;
    data->min = data->avg = data->max = static_cast<float>(sum);
    data->ngood = 1;
    data->nbad = 0;
    return append_record(record, kRollingType, std::move(data), sum, link);
}

bool do_rolling_accum(CheckAccum& record, const tsdb::interval_vector& data, int64_t t,
                      AccumLink& link) {
    if (debugOn()) debug("do_rolling_accum(" + idText(record.id) + ", " + timeText(t) + ")");
    // From here pos marks how far the window has been covered. With an hourly period and t = 10000
    // it starts at 6400; a record [6400; 8200] of average 2 adds 3600, and [8200; 10600] of
    // average 1 is cut at t and adds 1800, for a sum of 5400.
    int64_t pos = calc_period_back_in_time(t, record.period);
    double sum = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto* r = continuous(data[i]);
        if (r == nullptr || r->end < pos) continue;
        // Stopping here relies on the records being in order of time.
        if (r->start >= t) break;
        const int64_t gapBefore = r->start - pos;
        const int64_t gapAfter = gap_after(data, i, *r);
        const double v = measured(*r);
        // Decides whether the time before the record counts at the record's own value. A gap of 60
        // s before and 40 s after is bridged, since 60 <= 80; one of 3600 s between gaps of 60 s
        // is not. A record that began before pos has a negative gap, so as a rule only its part
        // from pos on counts.
        const bool fill = gapBefore <= 2 * gapAfter || gapBefore <= 2 * record.lastGap;
        // A record with nothing measured adds nothing, yet still moves pos to its end, so its time
        // is not bridged by the next record.
        if (r->ngood != 0) {
            const int64_t from = fill ? pos : r->start;
            if (r->end >= t) {
                check_interval(t - from);
                sum += static_cast<double>(t - from) * v;
                pos = from;
                break;
            }
            check_interval(r->end - from);
            sum += static_cast<double>(r->end - from) * v;
        }
        // Kept in the registry entry, so the next window or run judges its first gap by it.
        record.lastGap = gapBefore;
        pos = r->end;
    }
    return append_rolling_accum_record(record, sum, pos, link);
}

bool rolling_accum(CheckAccum& record, const utime& now, AccumLink& link) {
    if (debugOn()) debug("rolling_accum(" + idText(record.id) + ", " + timeText(now) + ")");
    int64_t latest = 0;
    double ignored = 0;
    if (!newest_record(record, link, latest, ignored)) return false;
    // The stored series can be ahead of lastRun, which is then taken from the series. Returning
    // false when the next step is not due leaves that value in place, as run_accumulation_loop
    // sets lastRun only after true.
    if (record.lastRun.sec < latest) {
        record.lastRun = utime(static_cast<int32_t>(latest), 0);
        if (debugOn()) debug("Found newer records, last one at " + timeText(record.lastRun));
        if (utime_after(now, utime_add(record.lastRun, utime(kInterval, 0)))) {
            debug("Should not accumulate yet");
            return false;
        }
    }
    tsdb::interval_vector data;
    // Reaches one whole period behind the newest sum, because the next window, one interval later,
    // still covers most of that time. Without a stored sum it fetches from the beginning.
    const int64_t start = latest != 0 ? calc_period_back_in_time(latest, record.period) : 0;
    if (!fetch_measurements(record, start, now.sec, link, data)) return false;
    if (!data.empty()) {
        // With no stored sum this starts at the first measurement; with one, it skips a stretch in
        // which nothing was measured.
        if (const auto* first = continuous(data.front())) latest = std::max(latest, first->start);
    }
    // Neither an accumulated record nor a measurement: no point to start
    // from. The data was fetched, so the step counts as done and comes back
    // in 1800 s.
    if (latest == 0) return true;
    // Catches up in whole intervals and leaves the last stretch to the sum at now. With kInterval
    // 1800, now 10000 and latest 5000, edge is 6400: one sum is made at 6800, then the final one
    // at 10000.
    const utime edge = utime_diff(now, timevalScale(utime(kInterval, 0), 2));
    while (latest <= edge.sec) {
        latest += kInterval;
        // A refused append still returns true: the step counts as done and is tried again an
        // interval later, from the newest record that was stored.
        if (!do_rolling_accum(record, data, latest, link)) return true;
    }
    if (do_rolling_accum(record, data, now.sec, link)) record.lastRun = now;
    return true;
}

// ---- non-rolling ----

bool append_non_rolling_accum_record(const CheckAccum& record, double min, double max,
                                     int64_t start, int64_t end, AccumLink& link) {
    if (debugOn())
        debug("append_non_rolling_accum_record(" + idText(record.id) + ", " + num(min) + ", " +
              num(max) + ", " + std::to_string(start) + ", " + std::to_string(end) + ")");
    // Here min and max are the running sum at the start and at the end of the stretch, and avg is
    // their midpoint. newest_record reads max back, and the next run goes on adding to it.
    auto data = std::make_unique<tsdb::data_interval_continuous_t>();
    data->start = start;
    data->end = end;
    data->min = static_cast<float>(min);
    data->max = static_cast<float>(max);
    data->avg = static_cast<float>((min + max) / 2);
    data->ngood = 1;
    data->nbad = 0;
    return append_record(record, kNonRollingType, std::move(data), max, link);
}

bool non_rolling_accum(CheckAccum& record, const utime& now, AccumLink& link) {
    if (debugOn()) debug("non_rolling_accum(" + idText(record.id) + ", " + timeText(now) + ")");
    int64_t pos = 0;
    double sum = 0;
    // Resumes where the stored series ends: pos is its last time and sum the value reached there.
    if (!newest_record(record, link, pos, sum)) return false;
    if (record.lastRun.sec < pos) {
        record.lastRun = utime(static_cast<int32_t>(pos), 0);
        if (utime_after(now, utime_add(record.lastRun, utime(kInterval, 0)))) return false;
    }
    tsdb::interval_vector data;
    if (!fetch_measurements(record, pos, kLatest, link, data)) return false;
    if (data.empty()) return false;
    if (pos == 0) {
        if (const auto* first = continuous(data.front())) pos = first->start;
    }
    const int64_t startPos = pos;
    int64_t lastPartial = pos;
    // The sum as last written, which becomes the min of the next record, so that successive
    // records within a period join up.
    double prev = sum;
    int64_t boundary = next_period(record.period, pos);
    bool crossed = false;
    auto append = [&](double min, double max, int64_t start, int64_t end) {
        return append_non_rolling_accum_record(record, min, max, start, end, link);
    };
    for (std::size_t i = 0; i < data.size(); ++i) {
        const auto* r = continuous(data[i]);
        if (r == nullptr) continue;
        if (debugOn())
            debug("Record: [" + std::to_string(r->start) + "; " + std::to_string(r->end) +
                  "] ngood: " + std::to_string(r->ngood));
        if (r->end < pos) continue;
        const int64_t gapBefore = r->start - pos;
        const int64_t gapAfter = gap_after(data, i, *r);
        const double v = measured(*r);
        const bool fill = gapBefore <= 2 * gapAfter || gapBefore <= 2 * record.lastGap;
        if (r->ngood != 0) {
            if (!fill) {
                // Boundaries inside an unbridged gap: the first gets the
                // ended period's sum, the empty ones after it nothing.
                while (boundary < r->start) {
                    // Since sum is reset after the first boundary, the test for 0 keeps the later
                    // empty periods from getting records.
                    if (sum != 0 && !append(prev, sum, boundary, boundary)) return true;
                    boundary = next_period(record.period, boundary);
                    crossed = true;
                    sum = 0;
                    prev = 0;
                }
                // The gap itself is left out: counting restarts at the record, and lastRun, which
                // serves as the start of the next appended record, moves with it.
                pos = r->start;
                record.lastRun = utime(static_cast<int32_t>(r->start), 0);
            }
            // Splits a record at each boundary inside it. For [1000; 1600] of average 2 with pos
            // 1000 and a boundary at 1400, 800 goes to the ended period and the remaining 200 s
            // put 400 into the new one.
            while (boundary < r->end) {
                // An unmeasured record can carry pos past a boundary; the max keeps the span from
                // turning negative.
                sum += static_cast<double>(std::max<int64_t>(boundary - pos, 0)) * v;
                pos = boundary;
                if (!append(prev, sum, record.lastRun.sec, boundary)) return true;
                record.lastRun = utime(static_cast<int32_t>(boundary), 0);
                boundary = next_period(record.period, boundary);
                crossed = true;
                sum = 0;
                prev = 0;
            }
            check_interval(r->end - pos);
            sum += static_cast<double>(r->end - pos) * v;
        }
        record.lastGap = gapBefore;
        pos = r->end;
        // Breaks a long backlog into records more than an interval apart, leaving the most recent
        // interval to the append after the loop. With kInterval 1800, lastPartial 1000, pos 2900
        // and now 10000, one is written. The sum is not reset, as the period goes on.
        if (lastPartial + kInterval < pos && pos + kInterval < now.sec) {
            if (!append(prev, sum, record.lastRun.sec, pos)) return true;
            prev = sum;
            record.lastRun = utime(static_cast<int32_t>(pos), 0);
            lastPartial = pos;
        }
    }
    // Without progress nothing is appended, which avoids a record of no length.
    if (startPos < pos) {
        if (!append(prev, sum, record.lastRun.sec, pos)) return true;
        record.lastRun = utime(static_cast<int32_t>(pos), 0);
    }
    // Done once, after the appends, however many boundaries were crossed.
    if (crossed) clear_one_shot(record, link);
    return true;
}

// ---- registry ----

std::unique_ptr<tql::IncrementalSubscriber::Object> AccumSubscriber::AccumObject::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    // The parent link set here is how extract_check_accums finds the check that an accumulation
    // belongs to.
    return std::make_unique<AccumObject>(this, std::move(node));
}

std::unique_ptr<tql::IncrementalSubscriber::Object> AccumSubscriber::createChild(
    std::unique_ptr<tql::select_result_t> node) {
    debug("Root created in accumulation config subscription");
    return std::make_unique<AccumObject>(nullptr, std::move(node));
}

double property_real_or_nan(const tql::select_result_t& object, uint32_t property_id) {
    const tql::property_t* p = object.findProperty(property_id);
    double v = std::numeric_limits<double>::quiet_NaN();
    if (p == nullptr) return v;
    try {
        p->getReal(v);
    } catch (const errors::tql&) {
        // An ill-typed limit counts as unset, so it does not cost the accumulation its place in
        // the registry.
        return std::numeric_limits<double>::quiet_NaN();
    }
    return v;
}

void extract_check_accums(const tql::IncrementalSubscriber::Object& record, AccumMap& target) {
    for (const auto& [id, child] : record.children) extract_check_accums(*child, target);
    if (!record.node || record.node->class_ != kCheckAccumulationClass) return;
    // One ill-typed accumulation stays out of the registry; its siblings
    // are still read.
    try {
        const tql::select_result_t& o = *record.node;
        bool rolling = false;
        o.getProperty(kRolling).getBoolean(rolling);
        uint32_t period = 0;
        o.getProperty(kPeriod).getEnum(period, kPeriodType);
        // Must be refused before the cast, as calc_period_back_in_time asserts on a value it does
        // not know.
        if (period > PERIOD_HOUR)
            throw errors::tql(9, "Unknown period " + std::to_string(period) +
                                     " for property: period");
        CheckAccum fresh;
        fresh.id = o.id;
        if (record.parent != nullptr && record.parent->node) fresh.check = record.parent->node->id;
        fresh.rolling = rolling;
        fresh.period = static_cast<Period>(period);
        // If the tree holds the same accumulation twice, the first one's check, kind and period
        // stay, while the limits are taken from the last one read.
        CheckAccum& entry = target.try_emplace(o.id, fresh).first->second;
        entry.alertIfAbove = property_real_or_nan(o, kAlertIfAbove);
        entry.warnIfAbove = property_real_or_nan(o, kWarnIfAbove);
        entry.warnIfBelow = property_real_or_nan(o, kWarnIfBelow);
        entry.alertIfBelow = property_real_or_nan(o, kAlertIfBelow);
    } catch (const errors::tql& e) {
        log_message("extract_check_accums got TQL error: " + e.text());
    }
}

Accumulations::Accumulations(forecast::Clock clock, AccumLink link)
    : clock_(std::move(clock)),
      link_(std::move(link)),
      subscriber_([this] { update_check_accums(); }) {}

std::unique_ptr<tql::select_node_t> Accumulations::pattern() {
    tql::condition_list where;
    where.push_back(tql::condition_t{tql::property_boolean_t::create(kActive, true), tql::REL_EQ});
    // Built from the innermost step outwards, since each step is moved into the one above it. The
    // property list must cover what extract_check_accums reads.
    auto check = tql::select_node_t::createWithWhere(kCheckClass, where, 0);
    check->addNext(tql::select_node_t::createWithProperties(
        kCheckAccumulationClass,
        {kRolling, kPeriod, kAlertIfAbove, kWarnIfAbove, kWarnIfBelow, kAlertIfBelow}, 0));
    auto group = tql::select_node_t::create(kCheckGroupClass, 1);
    group->addNext(std::move(check));
    auto node = tql::select_node_t::create(kNodeClass, 0);
    node->addNext(std::move(group));
    auto domain = tql::select_node_t::create(kDomainClass, 1);
    domain->addNext(std::move(node));
    return domain;
}

void Accumulations::subscribe_check_accums(queues::childqueue& q) {
    dbms::Tql_Select_Data request;
    request.root_ids = {tql::id_t{0, 1}};
    request.pattern = pattern();
    // 17 is kSubscribe (1) plus kTakesPatches (16); kAcknowledges (4) is not set.
    request.flags = 17;
    request.min_eval_interval = static_cast<int32_t>(kInterval);
    serial_ = q.nextSerial();
    // The subscriber learns the serial before the request goes out, and forget_check_accums later
    // names the subscription by the same serial.
    subscriber_.setInResponse(serial_);
    q.send(queues::event_of<queues::TQL_SELECT>(kDbms, serial_, std::move(request)));
}

void Accumulations::forget_check_accums(queues::childqueue& /*q*/) {
    dbms::Tql_Forget_Data forget;
    forget.req_id_to_forget = serial_;
    queues::qdialog<queues::TQL_FORGET>(forget);
}

void Accumulations::update_check_accums() {
    if (subscriber_.root() == nullptr) return;
    AccumMap fresh;
    extract_check_accums(*subscriber_.root(), fresh);
    // Walks the old and the new map side by side in id order. With old ids 1, 2, 4 and new ids 2,
    // 3, it reports 1 as deleted, 2 as updated, 3 as new and 4 as deleted.
    auto old = check_accums_.begin();
    for (auto& [id, entry] : fresh) {
        while (old != check_accums_.end() && old->first < id) {
            debug("Deleted accumulation (" + idText(old->first) + ")");
            ++old;
        }
        if (old != check_accums_.end() && !(id < old->first)) {
            debug("Updated accumulation (" + idText(id) + ")");
            // Progress is not part of the subscribed tree, so it has to be carried over; otherwise
            // a change of a limit would lose it.
            entry.lastRun = old->second.lastRun;
            entry.lastGap = old->second.lastGap;
            ++old;
        } else {
            debug("Got new accumulation (" + idText(id) + ")");
        }
    }
    for (; old != check_accums_.end(); ++old)
        debug("Deleted accumulation (" + idText(old->first) + ")");
    // Replaces all entries at once, so references into the registry do not survive an update. This
    // is why resumeAfter_ holds an id and not an iterator.
    check_accums_ = std::move(fresh);
    debug("Got " + std::to_string(check_accums_.size()) + " check accumulations");
}

bool Accumulations::run_accumulation_loop() {
    debug("Entering accumulation loop");
    int budget = kBudget;
    const utime now = clock_();
    bool anyDone = false;
    // Walk the whole registry once, starting after the accumulation that
    // was stepped last.
    auto start = resumeAfter_ ? check_accums_.upper_bound(*resumeAfter_) : check_accums_.begin();
    const std::size_t count = check_accums_.size();
    auto it = start;
    for (std::size_t n = 0; n < count; ++n, ++it) {
        // Wraps round to the start: with ids 1, 2, 3 and 2 stepped last, the order is 3, 1, 2.
        // upper_bound also works when the remembered id has since been deleted. An empty registry
        // never gets here, as count is 0.
        if (it == check_accums_.end()) it = check_accums_.begin();
        CheckAccum& record = it->second;
        const utime due = utime_add(record.lastRun, utime(kInterval, 0));
        if (utime_after(now, due)) continue;
        debug("Accumulating (" + idText(record.id) + ")");
        // Set before the step, so that an accumulation that throws does not hold the first place
        // in the next turn.
        resumeAfter_ = it->first;
        try {
            const bool ok = record.rolling ? rolling_accum(record, now, link_)
                                           : non_rolling_accum(record, now, link_);
            // A step that returned false uses no budget and gets no new lastRun here, unlike one
            // that is done.
            if (!ok) continue;
            record.lastRun = now;
            anyDone = true;
        } catch (const error::Exception& e) {
            log_message("Error accumulating: " + e.text());
        }
        if (--budget == 0) {
            // Steps that all failed are no reason to poll the database at
            // once: the next turn waits for events as usual.
            if (!anyDone) return false;
            debug("Exiting accumulation loop, more work awaits us");
            // True asks the caller for another turn soon; false lets it wait for events.
            return true;
        }
    }
    debug("Exiting accumulation loop, nothing more to do");
    return false;
}

}  // namespace accumulation
