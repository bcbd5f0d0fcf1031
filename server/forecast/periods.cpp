/*
 * Chooses an embedding delay for a signal, derives candidate periods from the embedded curve and
 * grades how periodic the signal is. find_periods runs the geometric chain: build_attractor
 * smooths the signal and picks the delay, then crossings, return map and clustering follow. The
 * vertices it yields feed count_recurrences, those counts feed recurrence_score, and
 * classify_signal takes the score, so the calls belong in that order. No state is kept between
 * calls.
 */
#include "server/forecast/periods.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/syserror.h"
#include "server/forecast/debug_log.h"
#include "server/forecast/sample_series.h"

namespace forecast {

namespace {

constexpr std::size_t kFirstSmoothing = 200;
constexpr std::size_t kSecondSmoothing = 2;
constexpr int kPassLimit = 10;
constexpr std::size_t kMinCrossings = 5;
constexpr double kBuckets = 200;
constexpr double kShortestPeriod = 1800;
constexpr double kGapFactor = 1.1;

// The entry with the fewest loops, the smallest delay among equals.
delay_scores::iterator fewest(delay_scores& scores) {
    auto best = scores.begin();
    for (auto it = scores.begin(); it != scores.end(); ++it)
        if (it->second < best->second) best = it;
    return best;
}

std::string num(double v) { return double2str(v, -1, -1); }

}  // namespace

int64_t loop_count_for_delay(const vector& smoothed, int64_t delay) {
    const int64_t n = static_cast<int64_t>(smoothed.size());
    // n doubles as the worst score. A delay too long for the signal, or a curve that hardly loops,
    // thus loses to any delay with a real loop count below n.
    if (delay >= n / 2) return n;
    Attractor a;
    a.embed(smoothed, static_cast<uint32_t>(delay));
    int64_t loops = a.count_loops();
    return loops <= 1 ? n : loops;
}

std::pair<int64_t, int64_t> bisect_minimum(delay_scores& scores, int passLimit,
                                           const vector& smoothed) {
    if (scores.empty()) throw error::EFatal("No minimum in bisection list");
    for (int pass = 0; pass <= passLimit; ++pass) {
        auto m = fewest(scores);
        const int64_t delay = m->first;
        bool inserted = false;
        // Scores the midpoint towards one neighbour. With 15 best between 5 and 25, a pass tries
        // 10 and 20. Between adjacent delays such as 7 and 8, integer division gives 7, which is
        // already scored; once neither side adds anything, the search ends.
        auto tryMid = [&](int64_t other) {
            int64_t mid = (delay + other) / 2;
            if (scores.count(mid) == 0) {
                scores[mid] = loop_count_for_delay(smoothed, mid);
                inserted = true;
            }
        };
        if (m != scores.begin()) tryMid(std::prev(m)->first);
        auto after = std::next(scores.find(delay));
        if (after != scores.end()) tryMid(after->first);
        if (!inserted) return {delay, m->second};
    }
    auto m = fewest(scores);
    return {m->first, m->second};
}

Attractor build_attractor(const vector& signal) {
    vector once, smoothed;
    moving_average(once, signal, kFirstSmoothing);
    moving_average(smoothed, once, kSecondSmoothing);
    delay_scores scores;
    // The seeds are 5, 15 and so on to 95, and 100. Midpoints stay between scored delays, so the
    // chosen one lies within 5 to 100 and the cast below loses nothing.
    scores[5] = loop_count_for_delay(smoothed, 5);
    scores[100] = loop_count_for_delay(smoothed, 100);
    for (int64_t d = 15; d < 100; d += 10) scores[d] = loop_count_for_delay(smoothed, d);
    auto [delay, loops] = bisect_minimum(scores, kPassLimit, smoothed);
    (void)loops;
    Attractor a;
    a.embed(smoothed, static_cast<uint32_t>(delay));
    return a;
}

bool find_periods(const vector& signal, double start, double step, std::vector<Vertex>& vertices) {
    try {
        Attractor attractor = build_attractor(signal);
        std::vector<PoincarePoint> points;
        poincare_mapping(points, attractor, start, step);
        if (debugOn()) {
            double maxT = 0;
            for (const PoincarePoint& p : points) maxT = std::max(maxT, p.time);
            debug("Poincare map max t = " + num(maxT));
            debug("End of time at " + num(static_cast<double>(signal.size()) * step + start));
        }
        if (points.size() < kMinCrossings) {
            debug("Attractor does not indicate periodicity");
            return false;
        }
        std::vector<ReturnMapPoint> returns;
        next_return_map(returns, points);
        double dtMin = 0, dtMax = 0;
        dt_bounds(returns, dtMin, dtMax);
        // The 200th root of the spread of time steps, so 200 multiplications by ratio span it. A
        // spread of 22026, about e^10, gives e^0.05, or about 1.051.
        double ratio = std::exp(std::log(dtMax - dtMin) / kBuckets);
        cluster_vertices(vertices, returns, dtMin, dtMax, ratio);
        debug(size2str(returns.size()) + " NR points clustered in " + size2str(vertices.size()) +
              " buckets");
        return true;
    } catch (const error::ENumeric& e) {
        // Other exception kinds, such as EFatal, pass through to the caller.
        debug("Error computing NR clusters: " + e.text());
        return false;
    }
}

void count_recurrences(const std::vector<Vertex>& vertices, double end,
                       std::vector<period_recurrence_t>& out) {
    out.clear();
    double sum = 0;
    for (const Vertex& v : vertices) sum += v.period;
    // Periods under 1800 s get no entry in out but still widen the allowed gap. Periods of 3600
    // and 86400 give C = 99000.
    const double C = kGapFactor * sum;
    for (const Vertex& v : vertices) {
        if (!(v.period >= kShortestPeriod)) continue;
        std::vector<double> times = v.times;
        std::sort(times.begin(), times.end(), std::greater<double>());
        double D = end - C;
        uint32_t count = 0;
        // Newest first. With C = 99000 and end = 1000000, the time 950000 passes the limit 901000
        // and moves it to 851000; 860000 passes and moves it to 761000; 700000 fails. After a
        // failure D stays put and the remaining times are no newer, so the count is final.
        for (double t : times) {
            if (t >= D) {
                ++count;
                D = t - C;
            }
        }
        out.push_back(period_recurrence_t{v.period, count});
    }
}

double recurrence_score(const std::vector<period_recurrence_t>& recurrences, std::size_t vertices) {
    if (vertices == 0) return 0;
    double sum = 0;
    // Counts of 0, 1 and 4 over three vertices give (0 + 3 + 6) / 3 = 3.
    for (const period_recurrence_t& r : recurrences) sum += r.count == 0 ? 0 : r.count == 1 ? 3 : 6;
    return sum / static_cast<double>(vertices);
}

sigclass_t classify_signal(double score, std::size_t vertices, std::size_t values) {
    // When the score was divided by the full vertex count, 6 is reached only if each vertex
    // recurred at least twice; one period under 1800 s is enough to miss it. For 4096 values the
    // next test needs 5 vertices, since 4 is below 4.096.
    if (score >= 6) return SC_HighQuality;
    if (static_cast<double>(vertices) >= 0.001 * static_cast<double>(values)) return SC_LowQuality;
    return SC_NonPeriodic;
}

}  // namespace forecast
