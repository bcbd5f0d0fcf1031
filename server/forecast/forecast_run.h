// The forecast run: the stored model of one check applied to its latest
// measurements, the predicted values stored as the check's forecast series,
// the warning decided, and the time and fit error of the run recorded in
// the check's ForecastEval.
#pragma once

#include <cstdint>

#include "common/select_tree.h"
#include "queues/data_interval.h"
#include "server/forecast/model_generation.h"

namespace queues {
class childqueue;
}  // namespace queues

namespace forecast {

// The intervals of the forecast series: value i from E + (i + 1) S to
// E + (i + 2) S in whole seconds, min = avg = max = the value.
tsdb::interval_vector to_forecast_intervals(const vector& forecast, double E, double S);

// One run for a Check, its ForecastModel and that model's ForecastEval (or
// none); errors of the run are logged.
void run_forecast(const tql::select_result_t& check, const tql::select_result_t& model,
                  const tql::select_result_t* eval, queues::childqueue& q, const Clock& clock);

}  // namespace forecast
