/*
 * Prepares measurements for the periodicity analysis, from raw samples to a smoothed, equally
 * spaced signal. non_overlapping has to come first, because resample searches forward through
 * samples that are in time order and do not overlap. typical_interval supplies the divisor of the
 * ratio that grid_size turns into a length, and that length is the n of resample. moving_average
 * then works on plain values, without times.
 */
#include "server/forecast/sample_series.h"

#include <cmath>

#include "common/errors.h"
#include "common/syserror.h"

namespace forecast {

double coverage(const series_t& series) {
    if (series.empty()) return 0;
    double covered = 0;
    for (const sample_t& s : series) covered += static_cast<double>(s.duration);
    return covered / static_cast<double>(series.back().end() - series.front().start);
}

double typical_interval(const series_t& series) {
    const std::size_t n = series.size();
    if (n < 2) throw error::ENumeric("Cannot find typical interval in less than two samples");
    const double rough = static_cast<double>(series.back().mid() - series.front().mid()) /
                         static_cast<double>(n - 1);
    std::size_t k = 0;
    double sum = 0;
    for (std::size_t i = 1; i < n; ++i) {
        double d = static_cast<double>(series[i].mid() - series[i - 1].mid());
        // A hole should not stretch the typical distance. Mid-points 0, 60, 120, 180 and 300 give
        // rough = 75, so distances between 37.5 and 112.5 count: the three of 60 do, the 120 does
        // not, and the result is 60.
        if (0.5 * rough < d && d < 1.5 * rough) {
            ++k;
            sum += d;
        }
    }
    // n is at least 2 here, so n / 2 is at least 1 and the division below never sees k = 0.
    if (k < n / 2) return rough;
    return sum / static_cast<double>(k);
}

void non_overlapping(const series_t& in, series_t& out) {
    out.clear();
    int64_t end = 0;
    for (const sample_t& s : in) {
        // A dropped sample does not advance end, so it cannot push out its successors. Of [0, 60],
        // [30, 90] and [60, 120] the first and third are kept. in and out must be different
        // objects, as out is cleared first.
        if (std::isfinite(s.value) && s.start >= end) {
            out.push_back(s);
            end = s.end();
        }
    }
}

void resample(std::vector<timed_value_t>& out, const series_t& series, std::size_t n) {
    if (n < 3) throw error::ENumeric("Cannot resample into less than tree samples");
    if (series.empty()) throw error::ENumeric("Cannot resample from zero samples");
    const int64_t a = series.front().start;
    const double span = static_cast<double>(series.back().end() - a);
    out.assign(n, timed_value_t{});
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // The instants start at a and never pass the end of the last sample: a span of 240 with n
        // = 4 gives offsets 0, 60, 120 and 180. They never decrease, so cursor only moves forward
        // and the series is walked once.
        const int64_t t = a + static_cast<int64_t>(std::floor(
                                  static_cast<double>(i) * span / static_cast<double>(n) + 0.5));
        out[i].time = t;
        const sample_t& c = series[cursor];
        if (c.start <= t && t <= c.end()) {
            out[i].value = c.value;
            continue;
        }
        std::size_t next = cursor + 1;
        for (;; ++next) {
            if (next >= series.size()) error::assertFail("Iterated past end_time in resample");
            const sample_t& N = series[next];
            const sample_t& B = series[next - 1];
            if (N.start <= t && t <= N.end()) {
                out[i].value = N.value;
                cursor = next;
                break;
            }
            if (N.end() >= t) {
                if (B.end() >= t) throw error::EFatal("isample confusion in resample");
                if (t >= N.start) throw error::EFatal("nsample confusion in resample");
                // Linear between the end of B and the start of N, weighted by nearness. If B ends
                // at 100 with value 10 and N starts at 200 with value 30, t = 125 gives (75 * 10 +
                // 25 * 30) / 100 = 15.
                out[i].value = (static_cast<double>(N.start - t) * B.value +
                                static_cast<double>(t - B.end()) * N.value) /
                               static_cast<double>(N.start - B.end());
                // Stay on the sample before the hole, since the next instant may fall into the
                // same hole.
                cursor = next - 1;
                break;
            }
        }
    }
}

void moving_average(vector& out, const vector& in, std::size_t w) {
    if (w == 0) throw error::ENumeric("Cannot do moving average with zero length");
    out.assign(in.size(), 0.0);
    // Each window is summed afresh, oldest value first from 0, which is what
    // a set of w running sums reset in turn computes, bit for bit.
    for (std::size_t i = 0; i < in.size(); ++i) {
        // The test comes before the subtraction because the unsigned i + 1 - w would wrap while
        // the window is growing. With w = 2 the values 4, 6, 8 become 4, 5, 7.
        std::size_t first = i + 1 >= w ? i + 1 - w : 0;
        double sum = 0;
        for (std::size_t j = first; j <= i; ++j) sum += in[j];
        out[i] = sum / static_cast<double>(i + 1 < w ? i + 1 : w);
    }
}

uint32_t grid_size(double ratio, bool& degraded) {
    constexpr uint64_t kLargest = 134217728;  // 2^27
    // Doubling stops once past the cap: any grid above it is degraded to
    // the cap, so the exact power does not matter and cannot wrap to 0.
    uint64_t n = 1;
    while (n <= kLargest && 0.75 * ratio > static_cast<double>(n)) n *= 2;
    // A ratio of 1000 needs 750 and gets 1024. A ratio must exceed 8/3 to give the 3 or more
    // values that resample demands.
    degraded = n > kLargest;
    return static_cast<uint32_t>(degraded ? kLargest : n);
}

}  // namespace forecast
