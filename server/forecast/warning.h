// The forecast warning: after a forecast run, whether the smoothed forecast
// crosses the check's limits within its alert window, and if so a
// FORECAST_WARNING to kelvun-alert, which writes the texts itself. Also
// the alert window, which model generation takes as its horizon.
#pragma once

#include <cstdint>

#include "common/select_tree.h"
#include "server/forecast/vector_ops.h"

namespace queues {
class childqueue;
}  // namespace queues

namespace forecast {

inline constexpr uint32_t kWarnOnForecast = 401;
inline constexpr uint32_t kForecastAlertTime = 402;
inline constexpr uint32_t kForecastAlertEstError = 403;
inline constexpr uint32_t kWarnIfAbove = 510;
inline constexpr uint32_t kAlertIfAbove = 511;
inline constexpr uint32_t kAlertGroup = 203;
inline constexpr uint32_t kForecastAlerttimeType = 65551;
inline constexpr uint32_t kForecastEsterrorType = 65552;

// The check's alert window in seconds: 1 hour to 2 days, 3600 for an
// invalid or missing value.
int64_t forecast_alert_time(const tql::select_result_t& check);

// Decides and sends; the values stand for E, E + S, E + 2S ... Errors of the
// host select reach the caller.
void send_warning(const vector& forecast, double E, double S, const tql::select_result_t& check,
                  double fitError, queues::childqueue& q);

}  // namespace forecast
