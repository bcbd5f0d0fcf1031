// Model generation: for one check, whether and how its measurements can be
// forecast, recorded in the check's ForecastModel object (the model kind,
// the signal class, the order, the fit window and the horizon). Every
// attempt renews forecastLastModelEst, which spaces the attempts: two hours
// after finding nothing, two days after finding a model.
#pragma once

#include <functional>

#include "common/select_tree.h"
#include "common/utime.h"
#include "server/forecast/model_fitting.h"

namespace queues {
class childqueue;
}  // namespace queues

namespace forecast {

inline constexpr uint32_t kForecastModelClass = 65;
inline constexpr uint32_t kForecastEvalClass = 66;
inline constexpr uint32_t kForecastModelProp = 404;
inline constexpr uint32_t kForecastSigClass = 405;
inline constexpr uint32_t kForecastLastModelEst = 406;
inline constexpr uint32_t kForecastLastModelEval = 407;
inline constexpr uint32_t kForecastOrder = 408;
inline constexpr uint32_t kForecastSigFitLen = 409;
inline constexpr uint32_t kForecastSampleTime = 410;
inline constexpr uint32_t kForecastLastForecTime = 411;
inline constexpr uint32_t kForecastLastWeightedError = 412;
inline constexpr uint32_t kModelType = 65547;
inline constexpr uint32_t kSigClassType = 65549;

using Clock = std::function<utime()>;

// Due without a model object, after more than 7200 s for kind 0 and more
// than 172800 s for a model. A property missing from the object is
// errors::tql code 6.
bool model_is_due(const tql::select_result_t* model, int64_t now);

// True when a model was fitted; params then holds it.
bool choose_model(model_params_t& params, const tql::select_result_t& check);

// One generation for a Check and its ForecastModel (or none), as the check
// tree subscription delivered them.
void generate_model(const tql::select_result_t& check, const tql::select_result_t* model,
                    queues::childqueue& q, const Clock& clock);

}  // namespace forecast
