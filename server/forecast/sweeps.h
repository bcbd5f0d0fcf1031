// The forecaster's copy of every check that asks for a forecast, with its
// lock, model and evaluation, kept by one subscription at the object
// database, and the two sweeps over it: the model sweep offers every check
// to model generation, the forecast sweep runs the forecast of every check
// whose model exists and whose last evaluation is older than 1800 s. Each
// sweep runs at most once per 60 s, both in the first turn that has the
// tree.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/select_tree.h"
#include "common/utime.h"
#include "tql/incremental_subscriber.h"

namespace queues {
class childqueue;
}  // namespace queues

namespace forecast {

class CheckTreeSubscriber : public tql::IncrementalSubscriber {
  protected:
    std::unique_ptr<Object> createChild(std::unique_ptr<tql::select_result_t> node) override;
};

class ForecastSweeps {
  public:
    using Clock = std::function<utime()>;
    // A Check and its ForecastModel, or none.
    using Generate = std::function<void(const tql::select_result_t&, const tql::select_result_t*)>;
    // A Check, its ForecastModel and the model's ForecastEval, or none.
    using Run = std::function<void(const tql::select_result_t&, const tql::select_result_t&,
                                   const tql::select_result_t*)>;

    ForecastSweeps(Clock clock, Generate generate, Run run);

    // The subscription pattern: forecast-enabled active checks below Domain,
    // Node and CheckGroup, with their ForecastLock and ForecastModel (and
    // its ForecastEval).
    static std::unique_ptr<tql::select_node_t> pattern();
    // Sends the subscription without waiting for its result.
    void subscribe_check_tree(queues::childqueue& q);
    // Sends TQL_FORGET for the subscription without waiting.
    void forget_check_tree(queues::childqueue& q);

    void model_walk_if_due();
    void forecast_walk_if_due();
    // Whether the check's model was evaluated no more than 1800 s ago.
    bool forecast_is_fresh(const tql::IncrementalSubscriber::Object& check) const;

    CheckTreeSubscriber& subscriber() { return subscriber_; }
    int32_t serial() const { return serial_; }

  private:
    void model_walk(const tql::IncrementalSubscriber::Object& record);
    void forecast_walk(const tql::IncrementalSubscriber::Object& record);

    Clock clock_;
    Generate generate_;
    Run run_;
    CheckTreeSubscriber subscriber_;
    int32_t serial_ = 0;
    utime lastModelSweep_{0, 0};
    utime lastForecastSweep_{0, 0};
};

// The first child record of that class, or null.
const tql::IncrementalSubscriber::Object* firstChildOfClass(
    const tql::IncrementalSubscriber::Object& record, uint32_t class_id);

// The last child record of that class, or null.
const tql::IncrementalSubscriber::Object* lastChildOfClass(
    const tql::IncrementalSubscriber::Object& record, uint32_t class_id);

}  // namespace forecast
