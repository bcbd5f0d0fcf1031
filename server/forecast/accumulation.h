// Check accumulations: every CheckAccumulation below an active check turns
// the check's measurements into sums over a period, appended to the
// accumulation's own series (tsdbIndex) with a state from its own limits.
// A rolling accumulation records the sum over the period that ends at each
// step (a sliding window); a non-rolling one sums over consecutive calendar
// periods of the process's own time zone, with partial values while a
// period runs.
//
// The registry is kept by one subscription at the object database and
// rebuilt on every result or patch, keeping each accumulation's lastRun
// and lastGap. Once per main-loop turn the loop steps the accumulations
// that are due (1800 s after their last completed step), at most five
// steps per call. The accumulation's series is the only durable state: a
// step starts from its newest stored record.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "common/identifiers.h"
#include "common/utime.h"
#include "queues/dbms_payloads.h"
#include "queues/tqlutil.h"
#include "server/forecast/forecast_process.h"
#include "tql/incremental_subscriber.h"

namespace accumulation {

inline constexpr uint32_t kCheckAccumulationClass = 57;
inline constexpr uint32_t kPeriodType = 65561;
inline constexpr int64_t kInterval = 1800;
inline constexpr int kBudget = 5;

enum Period : uint32_t {
    PERIOD_YEAR = 0,
    PERIOD_HALF_YEAR = 1,
    PERIOD_QUARTER = 2,
    PERIOD_MONTH = 3,
    PERIOD_WEEK = 4,
    PERIOD_DAY = 5,
    PERIOD_ALL = 6,
    PERIOD_HOUR = 7,
};

struct CheckAccum {
    tql::id_t id;
    tql::id_t check;
    bool rolling = false;
    Period period = PERIOD_MONTH;
    double alertIfAbove;
    double alertIfBelow;
    double warnIfAbove;
    double warnIfBelow;
    utime lastRun{0, 0};
    int64_t lastGap = 0;

    CheckAccum();
};

// Keyed by accumulation id, whose order compares the parts as unsigned
// numbers, a prefix first.
using AccumMap = std::map<tql::id_t, CheckAccum>;

// The start of the period of that kind that ends at t: a fixed length back
// (0 for the whole history). A period outside 0 to 7 is an assertion
// failure.
int64_t calc_period_back_in_time(int64_t t, Period period);

// The state of a recorded value: 3 above alertIfAbove or below
// alertIfBelow, else 2 for the warning limits, else 0; NaN limits never
// match.
int32_t accum_state(const CheckAccum& record, double value);

// The time-series requests of a step. The process's link goes through its
// queue to kelvun-dbms; tests give their own.
struct AccumLink {
    std::function<dbms::Return_TSDB_Get_Latest_Data_Record_Data(
        const dbms::TSDB_Get_Latest_Data_Record_Data&)>
        latest;
    std::function<dbms::Return_TSDB_Get_Data_Data(const dbms::TSDB_Get_Data_Data&)> data;
    std::function<dbms::Return_TSDB_Append_Data_Record_Data(
        const dbms::TSDB_Append_Data_Record_Data&)>
        append;
    tqlutil::dbms_link tql;
};
AccumLink queueLink(queues::childqueue& q);

// One rolling step: false when nothing was done (not due after all, or a
// request failed before anything was appended), true once the check's
// data was fetched.
bool rolling_accum(CheckAccum& record, const utime& now, AccumLink& link);
// The window that ends at t over the fetched records, appended; the
// append's result.
bool do_rolling_accum(CheckAccum& record, const tsdb::interval_vector& data, int64_t t,
                      AccumLink& link);
bool append_rolling_accum_record(const CheckAccum& record, double sum, int64_t time,
                                 AccumLink& link);

// One non-rolling step: false when nothing was done (not due, a request
// failed, no measurements), true otherwise, also after a refused append.
bool non_rolling_accum(CheckAccum& record, const utime& now, AccumLink& link);
bool append_non_rolling_accum_record(const CheckAccum& record, double min, double max,
                                     int64_t start, int64_t end, AccumLink& link);

class AccumSubscriber : public tql::IncrementalSubscriber {
  public:
    class AccumObject : public tql::IncrementalSubscriber::Object {
      public:
        using Object::Object;
        std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
    };

    explicit AccumSubscriber(std::function<void()> changed) : changed_(std::move(changed)) {}

  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
    void afterSelect() override { changed_(); }
    void afterPatch() override { changed_(); }
    void afterDeletePatch() override { changed_(); }

  private:
    std::function<void()> changed_;
};

// The accumulations below that subscribed record, into target.
void extract_check_accums(const tql::IncrementalSubscriber::Object& record, AccumMap& target);
// The real value of the property, NaN when it is absent, null or of
// another type.
double property_real_or_nan(const tql::select_result_t& object, uint32_t property_id);

class Accumulations : public forecast::AccumulationWork {
  public:
    Accumulations(forecast::Clock clock, AccumLink link);

    // The subscription pattern: active checks below Domain, Node and
    // CheckGroup with their accumulations.
    static std::unique_ptr<tql::select_node_t> pattern();

    void subscribe_check_accums(queues::childqueue& q) override;
    bool run_accumulation_loop() override;
    void forget_check_accums(queues::childqueue& q) override;

    // Rebuilds the registry from the subscribed tree.
    void update_check_accums();

    AccumSubscriber& subscriber() { return subscriber_; }
    AccumMap& check_accums() { return check_accums_; }
    int32_t serial() const { return serial_; }

  private:
    forecast::Clock clock_;
    AccumLink link_;
    AccumSubscriber subscriber_;
    AccumMap check_accums_;
    int32_t serial_ = 0;
    // The last accumulation stepped: the next call walks on after it, so
    // that accumulations that always fail cannot starve the others.
    std::optional<tql::id_t> resumeAfter_;
};

}  // namespace accumulation
