// Series of measurements as the forecaster uses them: samples of uneven
// length and spacing, with holes. They are cleaned (non-finite and
// overlapping samples dropped), judged (coverage, typical interval),
// resampled onto an equal grid, and smoothed with a trailing moving
// average.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/forecast/vector_ops.h"

namespace forecast {

// One measurement: it covers [start, start + duration] seconds.
struct sample_t {
    int64_t start = 0;
    int64_t duration = 0;
    double value = 0;

    int64_t end() const { return start + duration; }
    // Rounded toward zero, as integer division does.
    int64_t mid() const { return start + duration / 2; }
};

using series_t = std::vector<sample_t>;

// The covered share of the series' time span; 0 when empty.
double coverage(const series_t& series);
// The mean distance of consecutive mid-points, taken over the distances
// strictly between half and one and a half times the overall mean when at
// least half of them are such; fewer than two samples raise ENumeric.
double typical_interval(const series_t& series);
// out gets the samples with a finite value that start no earlier than the
// end of the previous sample kept (and not before time 0).
void non_overlapping(const series_t& in, series_t& out);
// out gets n values at a + floor(i * span / n + 0.5), taken from the sample
// that covers each instant or interpolated across a hole. Expects the
// output of non_overlapping. n < 3 and an empty series raise ENumeric.
void resample(std::vector<timed_value_t>& out, const series_t& series, std::size_t n);
// out[i] is the mean of in[i - w + 1] ... in[i], over in[0] ... in[i] while
// the window is still growing; w = 0 raises ENumeric.
void moving_average(vector& out, const vector& in, std::size_t w);

// The grid of a resampled signal: the first power of two not below 0.75 x
// ratio (the span over the typical interval), capped at 2^27, in which case
// degraded is set; however large the ratio.
uint32_t grid_size(double ratio, bool& degraded);

}  // namespace forecast
