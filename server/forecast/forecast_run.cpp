/*
 * Applies a check's stored model to its recent signal and writes out the result. A run takes the
 * check's lock, fetches the signal, rebuilds the model parameters from the ForecastModel
 * properties and lets compute_forecast predict. If that succeeds, the predictions are turned into
 * intervals, a warning is considered, the series is stored and the evaluation record is updated or
 * created. Query, remote and numeric errors end the run for this check with a log line, and the
 * lock is released afterwards.
 */
#include "server/forecast/forecast_run.h"

#include <cmath>
#include <optional>

#include "common/errors.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/syserror.h"
#include "queues/qdialog.h"
#include "queues/tqlutil.h"
#include "server/forecast/debug_log.h"
#include "server/forecast/forecast_lock.h"
#include "server/forecast/signal.h"
#include "server/forecast/warning.h"

namespace forecast {

namespace {

constexpr int32_t kGone = 1;
constexpr int32_t kUpdated = 3;
constexpr int32_t kContinuous = 5;

std::string num(double v) { return double2str(v, -1, -1); }

double realOf(const tql::select_result_t& o, uint32_t property) {
    double v = 0;
    o.getProperty(property).getReal(v);
    return v;
}

uint32_t uintOf(const tql::select_result_t& o, uint32_t property) {
    uint32_t v = 0;
    o.getProperty(property).getUint(v);
    return v;
}

// The warning is handed over before the series is written, so it does not depend on the outcome of
// the write. The evaluation record comes last and is updated if one was passed in, or else created
// under the model.
void store_forecast(const tql::select_result_t& check, const tql::select_result_t& model,
                    const tql::select_result_t* eval, int64_t evaluated,
                    const model_params_t& params, double fitError, const vector& forecast, double E,
                    queues::childqueue& q) {
    const std::string checkId = tql::id_t::toString(check.id);
    debug("Will store " + size2str(forecast.size()) + " forecasted samples for id " + checkId);
    dbms::TSDB_Put_Data_Data put;
    put.id = check.id;
    put.index_property = kTsdbForecast;
    put.data_type = kContinuous;
    put.data = to_forecast_intervals(forecast, E, params.sample_time);
    send_warning(forecast, E, params.sample_time, check, fitError, q);
    // The reply's status is not looked at: a refused write is no reason to
    // skip the evaluation's record.
    queues::qdialog<queues::TSDB_PUT_DATA>(put);
    tql::property_vector values;
    values.push_back(tql::property_date_t::create(kForecastLastModelEval, evaluated));
    debug("Forecast for id " + checkId + " had error " + num(fitError));
    values.push_back(tql::property_real_t::create(kForecastLastWeightedError, fitError));
    if (eval != nullptr) {
        try {
            tqlutil::update(eval->id, eval->version, values, 0, q);
        } catch (const errors::tql& e) {
            // These two codes mean the evaluation object changed or vanished since it was read;
            // the update is then dropped with a log line. Other codes go on to run_forecast's
            // handlers.
            if (e.code() != kUpdated && e.code() != kGone) throw;
            log_message("Error updating object " + tql::id_t::toString(eval->id) + ": " + e.text());
        }
    } else {
        tqlutil::create(model.id, kForecastEvalClass, values, 0, q);
    }
}

}  // namespace

tsdb::interval_vector to_forecast_intervals(const vector& forecast, double E, double S) {
    tsdb::interval_vector out;
    out.reserve(forecast.size());
    for (std::size_t i = 0; i < forecast.size(); ++i) {
        auto c = std::make_unique<tsdb::data_interval_continuous_t>();
        // Start and end are rounded with the same expression, so one interval ends exactly where
        // the next starts. With E = 100 and S = 2.5, value 0 covers 103 to 105 and value 1 covers
        // 105 to 108.
        c->start = static_cast<int64_t>(std::floor(E + static_cast<double>(i + 1) * S + 0.5));
        c->end = static_cast<int64_t>(std::floor(E + static_cast<double>(i + 2) * S + 0.5));
        const float v = static_cast<float>(forecast[i]);
        c->min = c->avg = c->max = v;
        // Tested on the narrowed float, the value actually stored. A NaN or infinite prediction
        // keeps its interval but is counted as bad instead of good.
        const bool finite = std::isfinite(v);
        c->ngood = finite ? 1 : 0;
        c->nbad = finite ? 0 : 1;
        out.emplace_back(std::move(c));
    }
    return out;
}

void run_forecast(const tql::select_result_t& check, const tql::select_result_t& model,
                  const tql::select_result_t* eval, queues::childqueue& q, const Clock& clock) {
    debug("Will forecast Check with id " + tql::id_t::toString(check.id));
    // Declared outside the try block so that the code after the handlers can still see the lock
    // and release it.
    std::optional<forecast_lock_t> lock;
    try {
        lock.emplace(forecast_lock_t::acquire(check.id, q));
        if (!lock->acquired()) return;
        series_t signal;
        if (!fetch_signal(check, signal)) {
            debug("Unable to get signal, aborting forecast");
        } else {
            uint32_t kind = 0;
            model.getProperty(kForecastModelProp).getEnum(kind, kModelType);
            // Other kinds, including the 0 that marks a failed generation, have no usable
            // parameters and are skipped.
            if (kind == MODEL_AR || kind == MODEL_ARI) {
                model_params_t params;
                params.kind = static_cast<model_t>(kind);
                params.order = uintOf(model, kForecastOrder);
                params.fit_len = uintOf(model, kForecastSigFitLen);
                params.sample_time = realOf(model, kForecastSampleTime);
                params.horizon = realOf(model, kForecastLastForecTime);
                // Taken before the computation, so the recorded time is when the evaluation began.
                const int64_t evaluated = clock().sec;
                double fitError = 0;
                vector forecast;
                // kind - 1 is the number of differencing passes: 0 for AR, 1 for ARI.
                // compute_forecast trims old samples from the front of the signal, but on success
                // at least one remains, so signal.back() is valid and still marks the end of the
                // measurements.
                if (compute_forecast(params, signal, kind - 1, fitError, forecast))
                    store_forecast(check, model, eval, evaluated, params, fitError, forecast,
                                   static_cast<double>(signal.back().end()), q);
            } else {
                debug("Unknown model - skipping forecast");
            }
        }
        // Released inside the try block so that a failing release is logged by the same handlers
        // as the run's other errors.
        lock->release();
    } catch (const errors::tql& e) {
        log_message("TQL error: " + e.text());
    } catch (const errors::remote_error& e) {
        // An exception reply to one of this check's requests ends the run
        // like a refused query; the next sweep tries again.
        log_message("TQL error: " + e.text());
    } catch (const error::ENumeric& e) {
        log_message("Numeric error: " + e.text());
    }
    // After an error the lock is still held: give it back now that the
    // error is logged.
    if (!lock || !lock->acquired()) return;
    try {
        lock->release();
    } catch (const errors::tql& e) {
        log_message("TQL error: " + e.text());
    } catch (const errors::remote_error& e) {
        log_message("TQL error: " + e.text());
    }
}

}  // namespace forecast
