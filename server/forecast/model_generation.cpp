/*
 * Decides whether a check needs a new forecast model, analyses its signal and records the outcome
 * in the ForecastModel. generate_model tests the age of the stored model, takes the check's lock
 * and hands over to store_model, which calls choose_model and writes whatever came of it.
 * choose_model looks for recurring periods, classifies the signal and picks the periodic or
 * non-periodic strategy. Failed analyses are written too, because their time stamp is what spaces
 * out the retries.
 */
#include "server/forecast/model_generation.h"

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

constexpr int64_t kRetryNothing = 7200;
constexpr int64_t kRenewModel = 172800;
constexpr int32_t kGone = 1;
constexpr int32_t kUpdated = 3;

std::string num(double v) { return double2str(v, -1, -1); }

std::string versionText(const tql::version_t& v) {
    return uint64_2str(static_cast<uint64_t>(v.first)) + "." +
           uint64_2str(static_cast<uint64_t>(v.second));
}

}  // namespace

// A model of kind 0 is due again after two hours, a real one after two days, and in both cases the
// age must exceed the limit: at exactly 7200 s a failed model still waits. A null date leaves last
// at 0, so the age is the whole of now and the model counts as due; a null kind is treated as 0.
bool model_is_due(const tql::select_result_t* model, int64_t now) {
    if (model == nullptr) return true;
    const tql::property_t& lastValue = model->getProperty(kForecastLastModelEst);
    const tql::property_t& kindValue = model->getProperty(kForecastModelProp);
    int64_t last = 0;
    if (!lastValue.is_null) lastValue.getDate(last);
    uint32_t kind = 0;
    if (!kindValue.is_null) kindValue.getEnum(kind, kModelType);
    const int64_t age = now - last;
    return kind == 0 ? age > kRetryNothing : age > kRenewModel;
}

// The return value says whether params describes a usable model. After a false return, sample_time
// and sig_class may still have been set, so the caller must not store them as a model.
bool choose_model(model_params_t& params, const tql::select_result_t& check) {
    vector values;
    double start = 0, end = 0, period = 0;
    if (!prepare_model_signal(check, values, start, end, period) || values.empty()) {
        debug("Unable to get a good signal");
        return false;
    }
    double scale = 0, offset = 0;
    // scale and offset are not kept: the model record holds no coefficients, and compute_forecast
    // normalises its own window when it refits.
    normalize(values, scale, offset);
    debug("Start=" + num(start) + ", end=" + num(end));
    std::vector<Vertex> vertices;
    std::vector<period_recurrence_t> recurrences;
    double score = 0;
    if (find_periods(values, start, period, vertices)) {
        debug("Signal has " + size2str(vertices.size()) + " distinct periods");
        count_recurrences(vertices, end, recurrences);
        score = recurrence_score(recurrences, vertices.size());
        debug("periods = " + size2str(recurrences.size()) + ", reoccur_score = " + num(score));
    } else {
        debug("Unable to create NR clustering");
        // With no vertices and a score still at 0, the classification below sees a signal without
        // periods.
        vertices.clear();
    }
    const double A = static_cast<double>(forecast_alert_time(check));
    const double duration = end - start;
    params.kind = MODEL_None;
    // A provisional value; a successful fit replaces it with the duration divided by the number of
    // values.
    params.sample_time = period;
    params.sig_class = classify_signal(score, vertices.size(), values.size());
    switch (params.sig_class) {
        case SC_HighQuality:
            debug("Signal is high-quality periodic");
            return fit_periodic_model(params, values, recurrences, duration, A);
        case SC_LowQuality:
            debug("Signal is low-quality periodic with " + size2str(recurrences.size()) +
                  " periods");
            // A failed periodic fit leaves params as it was, so the fallback starts with the same
            // signal class and sample time.
            if (fit_periodic_model(params, values, recurrences, duration, A)) return true;
            debug("Fallback to non-periodic model generation");
            return fit_non_periodic_model(params, values, duration, A);
        default:
            debug("Signal is non-periodic");
            return fit_non_periodic_model(params, values, duration, A);
    }
}

namespace {

// Steps 7 to 10 of a generation that holds the lock: analyse and write.
void store_model(const tql::select_result_t& check, const tql::select_result_t* model,
                 queues::childqueue& q, int64_t started) {
    model_params_t params;
    bool ok = false;
    // A numeric failure is turned into an ordinary "no model" result, so it is still written and
    // the two-hour wait applies. Query and remote errors are not caught here; they reach
    // generate_model and nothing is written.
    try {
        ok = choose_model(params, check);
        if (ok && params.kind != MODEL_None)
            debug("Forecasted " + num(params.horizon) + " seconds with werr = " + num(params.werr));
        else
            debug("No forecast for this data series");
    } catch (const error::ENumeric& e) {
        debug("Model generation failed with: \"" + e.text() + "\"");
        ok = false;
    }
    tql::property_vector values;
    // Written on success and failure alike, since model_is_due measures the age from it. It holds
    // the time the work started, not when it ended.
    values.push_back(tql::property_date_t::create(kForecastLastModelEst, started));
    if (ok) {
        values.push_back(
            std::make_unique<tql::property_enum_t>(kForecastModelProp, params.kind, kModelType));
        values.push_back(std::make_unique<tql::property_enum_t>(kForecastSigClass, params.sig_class,
                                                                kSigClassType));
        values.push_back(tql::property_uint_t::create(kForecastOrder, params.order));
        values.push_back(tql::property_uint_t::create(kForecastSigFitLen, params.fit_len));
        values.push_back(tql::property_real_t::create(kForecastSampleTime, params.sample_time));
        values.push_back(tql::property_real_t::create(kForecastLastForecTime, params.horizon));
    } else {
        // A failure writes only the date and kind 0. run_forecast skips a model of that kind, so
        // it does not read the order or window fields.
        values.push_back(std::make_unique<tql::property_enum_t>(kForecastModelProp, 0, kModelType));
    }
    try {
        if (model != nullptr)
            tqlutil::update(model->id, model->version, values, 0, q);
        else
            tqlutil::create(check.id, kForecastModelClass, values, 0, q);
    } catch (const errors::tql& e) {
        // The object was changed or removed in the meantime, so this result is dropped with a log
        // line. Other codes are rethrown and end in generate_model's handler.
        if (e.code() != kUpdated && e.code() != kGone) throw;
        log_message("Error updating object " + tql::id_t::toString(check.id) + ": " + e.text());
    }
}

}  // namespace

void generate_model(const tql::select_result_t& check, const tql::select_result_t* model,
                    queues::childqueue& q, const Clock& clock) {
    if (check.class_ != kCheckClass) error::assertFail("Create model on non-check");
    debug("Create model: Initial object version: " + versionText(check.version));
    const std::string checkId = tql::id_t::toString(check.id);
    // The lock lives outside the handlers, so that it is given back after
    // an error has been logged, as on every other way out.
    std::optional<forecast_lock_t> lock;
    auto failed = [](const error::Exception& e) { debug("Got TQL error: " + e.text()); };
    // A property missing from the model is the sweep's to log.
    if (!model_is_due(model, clock().sec)) return;
    try {
        lock.emplace(forecast_lock_t::acquire(check.id, q));
        if (!lock->acquired()) return;
        if (model_is_due(model, clock().sec)) {
            debug((model != nullptr ? "Found existing model for check "
                                    : "No existing model for check ") +
                  checkId);
            store_model(check, model, q, clock().sec);
        }
    } catch (const errors::tql& e) {
        failed(e);
    } catch (const errors::remote_error& e) {
        // The database refused one request of this check: the check's work
        // ends here, as with a query-language error.
        failed(e);
    }
    // The optional is empty if acquire itself threw, and then there is nothing to release.
    // Otherwise the release below runs after success and after a logged error alike.
    if (!lock) return;
    try {
        lock->release();
    } catch (const errors::tql& e) {
        failed(e);
    } catch (const errors::remote_error& e) {
        failed(e);
    }
}

}  // namespace forecast
