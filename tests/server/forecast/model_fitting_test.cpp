// Model fitting and the forecast computation on signals of known shape,
// with the debug lines caught on the way: the window and order search of
// the periodic strategy, the short periods, the horizon cut to half the
// signal, and the forecast's window, length, differencing and floor.
#include "server/forecast/model_fitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "common/logging.h"
#include "server/forecast/sample_series.h"

namespace forecast {
namespace {

// Catches the lines the code logs while it lives.
class CaughtLines : public logging::ParentLog {
  public:
    CaughtLines() {
        setLogMask(0xffffffff);
        logging::setParentLog(this);
    }
    ~CaughtLines() override { logging::setParentLog(nullptr); }
    void logToParent(const std::string& text, int32_t) override { lines.push_back(text); }
    bool has(const std::string& text) const {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    bool hasPrefix(const std::string& prefix) const {
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    std::vector<std::string> lines;
};

// n values over span seconds of a wave of that period, normalised, with a
// little seeded noise.
vector wave(std::size_t n, double span, double period, double noise = 0.01) {
    std::mt19937 gen(3);
    std::normal_distribution<double> d(0, noise);
    vector v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] =
            std::sin(2 * std::numbers::pi * (static_cast<double>(i) * span / n) / period) + d(gen);
    double scale = 0, offset = 0;
    normalize(v, scale, offset);
    return v;
}

TEST(ModelFitting, PeriodicWindowAndOrdersOfADailyPeriod) {
    CaughtLines log;
    const double span = 2592000;
    vector values = wave(8192, span, 86400);
    model_params_t params;
    params.sig_class = SC_HighQuality;
    ASSERT_TRUE(fit_periodic_model(params, values, {{86400, 5}, {3600, 9}}, span, 3600));
    EXPECT_TRUE(log.has("One period consists of 273 samples"));
    EXPECT_TRUE(log.has("We will work with 750 samples"));
    for (int order : {68, 136, 204, 272, 340})
        EXPECT_TRUE(log.hasPrefix("AR(" + std::to_string(order) + ") err: ")) << order;
    EXPECT_FALSE(log.hasPrefix("AR(408) err: "));
    EXPECT_TRUE(params.kind == MODEL_AR || params.kind == MODEL_ARI);
    EXPECT_EQ(params.sig_class, SC_HighQuality);
    EXPECT_EQ(params.fit_len, 750u);
    EXPECT_DOUBLE_EQ(params.sample_time, span / 8192);
    // t = 8192 x 3600 / 2592000, cut to 11 samples.
    EXPECT_DOUBLE_EQ(params.horizon, 11 * span / 8192);
    EXPECT_LT(params.werr, 0.25);
}

TEST(ModelFitting, ShortPeriods) {
    CaughtLines log;
    // 512 values over a week: a 1 h period has 3 samples, too short.
    const double span = 604800;
    vector values = wave(512, span, 3600);
    model_params_t params;
    EXPECT_FALSE(fit_periodic_model(params, values, {{3600, 4}}, span, 3600));
    EXPECT_TRUE(log.has("Largest period that could be modeled was too short"));
    EXPECT_EQ(params.kind, MODEL_None);
    EXPECT_FALSE(fit_periodic_model(params, values, {{604800, 4}}, span, 3600));
    EXPECT_TRUE(log.has("Could not model any period present in signal"));

    // A period of 5 samples: orders from 2 by steps of 1.
    log.lines.clear();
    vector five = wave(400, 400, 5);
    fit_ar_model(params, five, 15, 5, 20, 400);
    EXPECT_TRUE(log.hasPrefix("AR(2) err: "));
    EXPECT_TRUE(log.hasPrefix("AR(3) err: "));
    EXPECT_TRUE(log.hasPrefix("AR(5) err: "));
    EXPECT_FALSE(log.hasPrefix("AR(6) err: "));  // the search stops at max order 15/2 - 1
    EXPECT_FALSE(log.hasPrefix("AR(1) err: "));
}

TEST(ModelFitting, HorizonIsCutToHalfTheSignal) {
    vector values = wave(200, 200 * 300.0, 3000);
    model_params_t params;
    // Two days ahead on 200 samples of 300 s: t = 576, cut to 100.
    ASSERT_TRUE(fit_ar_model(params, values, 100, 10, 576, 200 * 300.0));
    EXPECT_DOUBLE_EQ(params.horizon, 100 * 300.0);
    EXPECT_EQ(params.fit_len, 100u);
}

TEST(ModelFitting, AFailedFitLeavesTheRecordAlone) {
    // Without a test part (an alert window shorter than one sample) the
    // prediction error is not a number, and no fit is accepted.
    vector values = wave(600, 600 * 300.0, 30000);
    model_params_t params;
    params.sig_class = SC_LowQuality;
    params.werr = 7;
    EXPECT_FALSE(fit_ar_model(params, values, 200, 40, 0, 600 * 300.0));
    EXPECT_EQ(params.kind, MODEL_None);
    EXPECT_EQ(params.werr, 7);
    EXPECT_EQ(params.fit_len, 0u);
    EXPECT_FALSE(fit_ari_model(params, values, 200, 40, 0, 600 * 300.0));
    EXPECT_EQ(params.kind, MODEL_ARI);  // set whatever the outcome
    EXPECT_EQ(params.werr, 7);
}

TEST(ModelFitting, NonPeriodicKeepsTheSignalClass) {
    CaughtLines log;
    const double span = 2592000;
    vector values = wave(8192, span, 86400);
    model_params_t params;
    params.sig_class = SC_LowQuality;
    ASSERT_TRUE(fit_non_periodic_model(params, values, span, 3600));
    EXPECT_EQ(params.sig_class, SC_LowQuality);
    EXPECT_TRUE(log.hasPrefix("Best period for non-periodic data is "));
    model_params_t none;
    EXPECT_FALSE(fit_non_periodic_model(none, {}, 0, 3600));
    EXPECT_TRUE(log.has("Sample time is zero - aborting model generation"));
}

// 30 days of a daily wave every 300 s, around 50.
series_t measurements(double offset = 50, double amplitude = 20) {
    series_t s;
    const int64_t t0 = 1700000000;
    for (int64_t t = 0; t < 30 * 86400; t += 300)
        s.push_back({t0 + t, 300,
                     offset + amplitude * std::sin(2 * std::numbers::pi * t / 86400.0) +
                         0.01 * std::sin(t * 0.37)});
    return s;
}

TEST(ForecastComputation, ARWindowAndLength) {
    CaughtLines log;
    model_params_t p{MODEL_AR, SC_None, 8, 256, 300, 3600, 0};
    series_t signal = measurements();
    const double E = static_cast<double>(signal.back().end());
    double err = 0;
    vector forecast;
    ASSERT_TRUE(compute_forecast(p, signal, 0, err, forecast));
    EXPECT_EQ(static_cast<double>(signal.front().start), E - 76800);
    EXPECT_EQ(forecast.size(), 12u);
    EXPECT_LE(err, 0.5);
}

TEST(ForecastComputation, ARIUndoesTheDifferencing) {
    model_params_t p{MODEL_ARI, SC_None, 8, 256, 300, 3600, 0};
    series_t signal = measurements();
    const double last = signal.back().value;
    double err = 0;
    vector forecast;
    ASSERT_TRUE(compute_forecast(p, signal, 1, err, forecast));
    ASSERT_EQ(forecast.size(), 13u);
    EXPECT_EQ(forecast[11], forecast[12]);
    // Starts from the last resampled value (here the last measurement).
    EXPECT_NEAR(forecast[0], last, 2);
}

TEST(ForecastComputation, NegativesBecomeZero) {
    model_params_t p{MODEL_AR, SC_None, 8, 256, 300, 86400, 0};
    // A wave around 0 that dips far below it within the day ahead.
    series_t signal = measurements(0, 20);
    double err = 0;
    vector forecast;
    ASSERT_TRUE(compute_forecast(p, signal, 0, err, forecast));
    EXPECT_EQ(*std::min_element(forecast.begin(), forecast.end()), 0);
    EXPECT_GT(*std::max_element(forecast.begin(), forecast.end()), 0);
}

TEST(ForecastComputation, RefusesPoorWindows) {
    CaughtLines log;
    model_params_t p{MODEL_AR, SC_None, 8, 256, 300, 3600, 0};
    // Measurements of 60 s every 300 s cover a fifth of the window.
    series_t sparse = measurements();
    for (sample_t& s : sparse) s.duration = 60;
    double err = 0;
    vector forecast;
    EXPECT_FALSE(compute_forecast(p, sparse, 0, err, forecast));
    EXPECT_TRUE(log.has("Insufficient coverage - giving up on forecast"));

    // A constant signal: a singular design, refused, not a crash.
    series_t flat = measurements(50, 0);
    for (sample_t& s : flat) s.value = 50;
    EXPECT_FALSE(compute_forecast(p, flat, 0, err, forecast));

    series_t none;
    EXPECT_FALSE(compute_forecast(p, none, 0, err, forecast));
}

}  // namespace
}  // namespace forecast
