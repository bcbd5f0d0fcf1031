// Fitting a forecast model to a classified signal: an autoregression of
// some order on a window of the signal, either on the values (AR, kind 1)
// or on their first differences (ARI, kind 2), with an order search and an
// acceptance test; the periodic strategy sizes the window from the longest
// recurring period, the non-periodic one tries fixed candidate periods and
// keeps the best fit. Also the forecast itself: a model of the stored order
// refitted on the latest window and extended to the horizon.
#pragma once

#include <cstdint>
#include <vector>

#include "server/forecast/periods.h"
#include "server/forecast/sample_series.h"
#include "server/forecast/vector_ops.h"

namespace forecast {

enum model_t : uint32_t { MODEL_None = 0, MODEL_AR = 1, MODEL_ARI = 2 };

// A model as generation and the forecast run pass it around.
struct model_params_t {
    model_t kind = MODEL_None;
    sigclass_t sig_class = SC_None;
    uint32_t order = 0;
    uint32_t fit_len = 0;
    double sample_time = 0;  // seconds between samples
    double horizon = 0;      // seconds ahead
    double werr = 0;         // the weighted error of the generation
};

// The AR fit of the order search: values (N of them, spanning x seconds),
// a model part of at most mMax values before a test part of min(t, N/2)
// values, orders from max(p/4, 2) by steps of p/4. True, with the record
// written, when the best combined error is below 0.25; the record is left
// alone otherwise.
bool fit_ar_model(model_params_t& params, const vector& values, uint32_t mMax, uint32_t p,
                  uint32_t t, double x);
// The same on the first differences; kind becomes 2 whatever the outcome.
bool fit_ari_model(model_params_t& params, const vector& values, uint32_t mMax, uint32_t p,
                   uint32_t t, double x);
// The window of three of the longest recurring period that the span holds
// three times; the better of AR and ARI (ARI on equal errors).
bool fit_periodic_model(model_params_t& params, const vector& values,
                        const std::vector<period_recurrence_t>& recurrences, double x, double A);
// The best AR or ARI fit over the candidate periods of one hour to a week.
bool fit_non_periodic_model(model_params_t& params, const vector& values, double x, double A);

// The forecast of a model on a signal (its samples, of which those before
// the fit window are dropped in place): the resampled window, differenced
// as often as differences says, normalised, fitted by the model's order;
// refused (false) on coverage below 0.4, a non-stationary fit or a fit
// error above 0.5. forecast gets the predicted values, differencing undone
// and negatives set to 0; fitError the fit's relative residual.
bool compute_forecast(const model_params_t& params, series_t& signal, uint32_t differences,
                      double& fitError, vector& forecast);

}  // namespace forecast
