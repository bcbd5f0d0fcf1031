/*
 * Chooses autoregressive models by trial and produces forecasts from them. Both strategies turn
 * time spans into sample counts and call the AR and ARI fits, which hold back the newest values,
 * predict them from the older ones and score each order. A successful fit yields only a
 * description: order, window length, sample time and horizon. compute_forecast later takes that
 * description, refits the coefficients on fresh data and extends the series.
 */
#include "server/forecast/model_fitting.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "server/forecast/autoregression.h"
#include "server/forecast/debug_log.h"

namespace forecast {

namespace {

constexpr double kAcceptable = 0.25;
constexpr uint32_t kLargestWindow = 750;
constexpr double kCandidatePeriods[] = {3600, 43200, 86400, 172800, 604800};
constexpr double kSmallestSampleTime = 1e-9;
constexpr double kLeastCoverage = 0.4;
constexpr double kLargestForecastError = 0.5;

std::string num(double v) { return double2str(v, -1, -1); }
std::string num(uint32_t v) { return uint2str(v); }
std::string num(std::size_t v) { return size2str(v); }

std::string predictLine(double A, uint32_t t, double x, std::size_t N) {
    return "We will attempt to predict " + num(A) + "s. (" + num(t) + " samples) " + "based on " +
           num(x) + "s. (" + num(N) + " samples) of input";
}

}  // namespace

// Splits the tail of the values into a model part followed directly by a test part. With 1000
// values, t = 100 and mMax = 750, the test part is the last 100 values and the model part the 750
// before them; the oldest 150 go unused.
bool fit_ar_model(model_params_t& params, const vector& values, uint32_t mMax, uint32_t p,
                  uint32_t t, double x) {
    if (p == 0) {
        debug("Cannot model with zero sample period");
        return false;
    }
    const std::size_t N = values.size();
    // Capping the test part at half the values leaves at least the other half for the model, so N
    // - n cannot underflow.
    const std::size_t n = std::min<std::size_t>(t, N / 2);
    debug("Using test signal with " + num(n) + " samples");
    const std::size_t m = std::min<std::size_t>(mMax, N - n);
    debug("Using model signal with " + num(m) + " samples");
    const vector model(values.end() - static_cast<std::ptrdiff_t>(n + m),
                       values.end() - static_cast<std::ptrdiff_t>(n));
    const vector test(values.end() - static_cast<std::ptrdiff_t>(n), values.end());
    // m / 2 - 1 in unsigned arithmetic, as the order is: a model part of
    // one value or none allows no order at all.
    const uint32_t maxOrder = static_cast<uint32_t>(m / 2) - 1;
    // Orders advance by a quarter period: p = 24 tries 6, 12, 18 and so on while they stay below
    // maxOrder.
    const uint32_t step = p / 4;
    uint32_t order = std::max<uint32_t>(step, 2);
    uint32_t bestOrder = 0;
    double bestError = 0;
    const double testNorm = two_norm(test);
    for (;;) {
        // Only the first order can be too large, since later ones leave the loop on reaching
        // maxOrder. With m = 20 and p = 100 the first order of 25 is cut to 9, tried once, and the
        // next step ends the search.
        if (2 * static_cast<std::size_t>(order) + 2 >= m) {
            debug("We would have used AR(" + num(order) + ") but we're restricted to AR(" +
                  num(maxOrder) + ")");
            order = maxOrder;
        }
        vector c;
        const double residual = fit_ar(c, model, order);
        // Both errors are scaled down before they are added: the residual by order + 1, the
        // relative prediction error by the number of test samples. A residual of 0.6 at order 5
        // counts as 0.1, and a relative error of 0.5 over 10 samples as 0.05.
        const double fitError = residual / static_cast<double>(order + 1);
        vector prediction;
        predict_ar(prediction, n, model, c);
        const double predictionError =
            two_norm_of_difference(prediction, test) / testNorm / static_cast<double>(n);
        const double err = fitError + predictionError;
        if (debugOn()) {
            debug("AR(" + num(order) + ") err: " + num(fitError));
            debug("AR(" + num(order) + ") pred: " + num(predictionError));
        }
        // bestOrder = 0 stands for "nothing tried yet", so the first result is taken whatever its
        // error. On equal errors the lower order stays.
        if (bestOrder == 0 || bestError > err) {
            bestOrder = order;
            bestError = err;
        }
        // A step of 0 (fewer than four samples per period) would never
        // leave the search; the order is then tried once.
        if (step == 0) break;
        order += step;
        if (order >= maxOrder) break;
    }
    debug("Completed fit - global_best_order=" + num(bestOrder) + ", error is " + num(bestError));
    // A NaN error fails this comparison and is refused like a large one.
    if (bestError < kAcceptable) {
        if (debugOn()) {
            debug("Signal successfully fitted with AR(" + num(bestOrder) +
                  ") err = " + num(bestError));
            debug("Model fit ended, best is AR(" + num(bestOrder) +
                  ") with err = " + num(bestError));
        }
        params.kind = MODEL_AR;
        params.order = bestOrder;
        params.fit_len = static_cast<uint32_t>(m);
        // The sample time is the whole span divided by the whole count, not just the model part:
        // 86400 s over 1440 values gives 60 s. The horizon is the length of the test part, so it
        // falls short of the requested time when the N / 2 cap applied.
        params.sample_time = x / static_cast<double>(N);
        params.horizon = static_cast<double>(n) * params.sample_time;
        params.werr = bestError;
        return true;
    }
    debug("Fit error unacceptable for AR(" + num(bestOrder) + ") err = " + num(bestError));
    return false;
}

// Works on a differenced copy, so the caller's values can be used for further fits. Because kind
// is overwritten even on failure, callers must go by the return value, or pass a record they can
// discard.
bool fit_ari_model(model_params_t& params, const vector& values, uint32_t mMax, uint32_t p,
                   uint32_t t, double x) {
    vector differences = values;
    differentiate(differences);
    bool ok = fit_ar_model(params, differences, mMax, p, t, x);
    params.kind = MODEL_ARI;
    return ok;
}

bool fit_periodic_model(model_params_t& params, const vector& values,
                        const std::vector<period_recurrence_t>& recurrences, double x, double A) {
    // A period counts only if the span holds it three times. A span of 604800 s admits a period of
    // 172800 s, which needs 518400 s, but not one of a full week.
    const period_recurrence_t* longest = nullptr;
    for (const period_recurrence_t& r : recurrences)
        if (x >= 3 * r.period && (longest == nullptr || r.period > longest->period)) longest = &r;
    if (longest == nullptr) {
        debug("Could not model any period present in signal");
        return false;
    }
    const double P = longest->period;
    const double N = static_cast<double>(values.size());
    debug("Period dt=" + num(P) + " is sufficiently represented in interval " + num(x));
    // 2016 values over 604800 s with a period of 86400 s give 288 samples per period. Three
    // periods would be 864 samples, so the window is cut to 750.
    const double spp = std::floor(N * P / x + 0.5);
    debug("One period consists of " + double2str(spp, -1, 0) + " samples");
    // At least four samples per period remain after this test, so the order step p / 4 is never
    // zero on this path.
    if (spp <= 3) {
        debug("Largest period that could be modeled was too short");
        return false;
    }
    const uint32_t m =
        static_cast<uint32_t>(std::min<double>(std::floor(3 * spp + 0.5), kLargestWindow));
    debug("We will work with " + num(m) + " samples");
    // Converts the alert time into samples: with 2016 values over 604800 s, A = 3600 gives 12.
    const uint32_t t = static_cast<uint32_t>(N * A / x);
    debug(predictLine(A, t, x, values.size()));
    // spp is below 4 x 10^9 here: P <= x / 3 makes it at most N / 3.
    const uint32_t p = static_cast<uint32_t>(spp);
    // Each attempt gets its own copy, which carries over the signal class and leaves params
    // untouched if both fail; choose_model's fallback to the non-periodic strategy relies on that.
    model_params_t ar = params, ari = params;
    const bool arOk = fit_ar_model(ar, values, m, p, t, x);
    const bool ariOk = fit_ari_model(ari, values, m, p, t, x);
    if (!arOk && !ariOk) return false;
    if (ariOk && !arOk) {
        debug("Only ARI model was valid with err=" + num(ari.werr));
        params = ari;
    } else if (arOk && !ariOk) {
        debug("Only AR model was valid with err=" + num(ar.werr));
        params = ar;
    } else {
        debug("Both AR and ARI models are valid");
        if (ari.werr > ar.werr) {
            debug("Picked AR model with err=" + num(ar.werr));
            params = ar;
        } else {
            debug("Picked ARI model with err=" + num(ari.werr));
            params = ari;
        }
    }
    return true;
}

bool fit_non_periodic_model(model_params_t& params, const vector& values, double x, double A) {
    const double N = static_cast<double>(values.size());
    const double s = x / N;
    // Guards the divisions by s below; in this negated form it refuses a NaN as well.
    if (!(s >= kSmallestSampleTime)) {
        debug("Sample time is zero - aborting model generation");
        return false;
    }
    debug("Attempting non-periodic model generation - reference fit has err=" + num(params.werr));
    bool taken = false;
    model_params_t best;
    double bestPeriod = 0;
    for (double C : kCandidatePeriods) {
        debug("Attempting forecast on period " + num(C) + "s.");
        // The window here is one candidate period, not three. At 300 s per sample, 3600 s gives 12
        // samples and 86400 s gives 288, while a week's 2016 are cut to 750.
        const double sppReal = std::trunc(C / s);
        const double mReal = std::min<double>(sppReal, kLargestWindow);
        // Candidates of three samples or fewer are skipped, which also keeps the order step above
        // zero.
        if (mReal <= 3) continue;
        const uint32_t m = static_cast<uint32_t>(mReal);
        // Samples per period beyond 32 bits only lengthen the order step,
        // which the window of 750 bounds anyway.
        const uint32_t spp = static_cast<uint32_t>(std::min<double>(sppReal, 4294967295.0));
        const double tReal = std::trunc(A / s);
        const uint32_t t = static_cast<uint32_t>(std::min<double>(tReal, 4294967295.0));
        debug(predictLine(A, t, x, values.size()));
        model_params_t trial;
        trial.sig_class = params.sig_class;
        // The strict comparison keeps the earlier result on equal errors, so the shorter period
        // wins over the longer and AR over ARI. The winner is copied at once because trial is
        // reused by the ARI fit.
        if (fit_ar_model(trial, values, m, spp, t, x) && (!taken || trial.werr < best.werr)) {
            best = trial;
            taken = true;
            bestPeriod = C;
            debug("Success for AR model with err=" + num(trial.werr));
        }
        if (fit_ari_model(trial, values, m, spp, t, x) && (!taken || trial.werr < best.werr)) {
            best = trial;
            taken = true;
            bestPeriod = C;
            debug("Success for ARI model with err=" + num(trial.werr));
        }
    }
    if (!taken) return false;
    debug("Best period for non-periodic data is " + num(bestPeriod) +
          " with werr = " + num(best.werr));
    params = best;
    return true;
}

// Cuts the signal to the model's window, resamples it to fit_len values, fits, checks the fit and
// then undoes each transformation in reverse order. A false return means there is no forecast to
// use, though signal may already be trimmed and fitError set.
bool compute_forecast(const model_params_t& params, series_t& signal, uint32_t differences,
                      double& fitError, vector& forecast) {
    if (signal.empty()) return false;
    const double E = static_cast<double>(signal.back().end());
    debug("Model used " + num(params.fit_len) + " samples of " + num(params.sample_time) +
          " seconds each");
    const double W = E - static_cast<double>(params.fit_len) * params.sample_time;
    debug("Will use data from [" + num(W) + ":" + num(E) + "] for forecast");
    // Keeps samples from the first one starting at or after W, so a sample that straddles W is
    // dropped whole. With fit_len = 288 and a sample time of 300 s, W lies 86400 s before E. The
    // samples must be in time order for this cut to be right.
    auto first = std::find_if(signal.begin(), signal.end(),
                              [W](const sample_t& s) { return static_cast<double>(s.start) >= W; });
    signal.erase(signal.begin(), first);
    if (signal.empty()) {
        debug("Insufficient coverage - giving up on forecast");
        return false;
    }
    debug("Cutout: [" + num(static_cast<double>(signal.front().start)) + ":" + num(E) + "]");
    if (coverage(signal) < kLeastCoverage) {
        debug("Insufficient coverage - giving up on forecast");
        return false;
    }
    debug("Resampling " + num(signal.size()) + " -> " + num(params.fit_len));
    std::vector<timed_value_t> grid;
    resample(grid, signal, params.fit_len);
    vector values;
    values_of(grid, values);
    // Saved before differencing, which loses the absolute level; the integration at the end starts
    // from this value.
    const double L = values.back();
    for (uint32_t i = 0; i < differences; ++i) differentiate(values);
    double scale = 0, offset = 0;
    normalize(values, scale, offset);
    debug("Estimating model parameters for order " + num(params.order) + " derivative " +
          num(differences));
    vector c;
    fitError = fit_ar(c, values, params.order);
    double sum = 0;
    // The sum leaves out c[0]. Coefficients of 0.5 and 0.3 give 0.8 and pass; 0.9 and 0.2 give 1.1
    // and are refused.
    for (std::size_t j = 1; j < c.size(); ++j) sum += c[j];
    const double w = std::fabs(sum);
    debug("Stationary condition |w| < 1; |w|=" + num(w));
    // Written so that a NaN sum or error refuses the forecast too.
    if (!(w < 1)) {
        debug("Computed parameter set not stationary; |w|=" + num(w));
        return false;
    }
    if (!(fitError <= kLargestForecastError)) {
        debug("Computed parameters for forecast had estimated error " + num(fitError) +
              " which is unreasonably high. Discarding forecast");
        return false;
    }
    // A horizon of 3600 s at 300 s per sample gives 12 values. The range test comes before the
    // conversion because casting a NaN, negative or huge double to an integer is undefined; such
    // cases become 0.
    const double nReal = std::floor(params.horizon / params.sample_time + 0.5);
    const std::size_t n = nReal > 0 && nReal < 1e7 ? static_cast<std::size_t>(nReal) : 0;
    debug("Forecasting " + num(params.horizon) + " seconds ahead in time (" + num(n) + " samples)");
    predict_ar(forecast, n, values, c);
    // Normalisation was applied after differencing, so it has to be undone before integrating.
    // Only then are the differences in the units of L and can be added to it.
    scale_and_shift(scale, offset, forecast);
    for (uint32_t i = 0; i < differences; ++i) integrate(forecast, i + 1 == differences ? L : 0);
    // Clamping comes after integration, since negative differences are legitimate. A NaN passes
    // this test unchanged, and to_forecast_intervals then counts it as bad.
    for (double& v : forecast)
        if (v < 0) v = 0;
    return true;
}

}  // namespace forecast
