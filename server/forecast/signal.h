// A check's measurements as the forecaster reads them: every stored
// interval of its series through the object database, turned into samples
// and cleaned; for model generation also cut to the last 30 days and
// resampled onto an equal grid whose length is a power of two.
#pragma once

#include "common/select_tree.h"
#include "server/forecast/sample_series.h"

namespace forecast {

inline constexpr uint32_t kTsdbIndex = 2600;
inline constexpr uint32_t kTsdbForecast = 2602;

// True when the signal holds a sample. An exception reply of the database
// reaches the caller as errors::remote_error.
bool fetch_signal(const tql::select_result_t& check, series_t& signal);

// The equally spaced values of the last 30 days of measurements, with the
// start and end time and the sample period (seconds); false when there is
// no such series.
bool prepare_model_signal(const tql::select_result_t& check, vector& values, double& start,
                          double& end, double& samplePeriod);

}  // namespace forecast
