// Period detection: the smoothed signal is embedded in three dimensions
// with the delay that makes the curve loop least, the crossings of a
// section of it give a next-return map, and its time steps clustered on a
// logarithmic scale are the candidate periods (vertices). How often each
// period recurred at the end of the signal decides how periodic it is.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "server/forecast/attractor.h"
#include "server/forecast/vector_ops.h"
#include "server/forecast/vertex_cluster.h"

namespace forecast {

struct period_recurrence_t {
    double period = 0;
    uint32_t count = 0;
};

using delay_scores = std::map<int64_t, int64_t>;

// The attractor of the twice smoothed signal at the delay of fewest loops.
Attractor build_attractor(const vector& signal);
// N (the number of values) for a delay of at least N / 2 or a curve of at
// most one loop, else the loop count.
int64_t loop_count_for_delay(const vector& smoothed, int64_t delay);
// Bisects between the best scored delay and its neighbours for at most
// passLimit + 1 passes; an empty map raises EFatal.
std::pair<int64_t, int64_t> bisect_minimum(delay_scores& scores, int passLimit,
                                           const vector& smoothed);
// False when the signal shows no usable periodicity (also on a numeric
// error of the geometry, which is logged as a debug line).
bool find_periods(const vector& signal, double start, double step, std::vector<Vertex>& vertices);
// For each vertex of period 1800 s or more: how many of its times, going back
// from end, follow each other without a gap over 1.1 times the sum of all
// periods.
void count_recurrences(const std::vector<Vertex>& vertices, double end,
                       std::vector<period_recurrence_t>& out);

// The recurrence score: 0 per recurrence seen 0 times, 3 per single one, 6
// per repeated one, over the number of vertices (0 without vertices).
double recurrence_score(const std::vector<period_recurrence_t>& recurrences, std::size_t vertices);

// The signal classes of model generation.
enum sigclass_t : uint32_t {
    SC_None = 0,
    SC_HighQuality = 1,
    SC_LowQuality = 2,
    SC_NonPeriodic = 3
};
// A score of 6 or more is high-quality periodic; else one vertex per 1000
// values or more is low-quality periodic; anything else non-periodic.
sigclass_t classify_signal(double score, std::size_t vertices, std::size_t values);

}  // namespace forecast
