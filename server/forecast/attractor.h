// The geometry of period detection: a signal delay-embedded into points
// (x[i], x[i+d], x[i+2d]) (the attractor), an estimate of how many loops
// the curve makes, the crossings of the curve with a section through the
// diagonal of its bounding box (a Poincare mapping) and the next-return map
// of those crossings, whose time steps are the candidate periods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/forecast/vector_ops.h"

namespace forecast {

struct point3_t {
    double x = 0;
    double y = 0;
    double z = 0;
};

class Attractor {
  public:
    // 2d >= n raises ENumeric "Attractor delay larger than half signal
    // length", d = 0 "Attractor with zero time delay impossible", in that
    // order; otherwise the points become the n - 2d embedded points.
    void embed(const vector& signal, uint32_t delay);
    // New points are (0, 0, 0).
    void resize(std::size_t count);
    // Fills the box cache; no points raise ENumeric.
    void bounding_box();
    // The loop estimate of the closed curve from two histograms of the
    // segments' directions over the x and y bins.
    uint32_t count_loops();

    const std::vector<point3_t>& points() const { return points_; }
    bool box_valid() const { return box_valid_; }

    double min_x = 0, max_x = 0, min_y = 0, max_y = 0, min_z = 0, max_z = 0;

  private:
    std::vector<point3_t> points_;
    bool box_valid_ = false;
};

enum DirectionType : int32_t { DT_Positive = 0, DT_Negative = 1, DT_None = 2 };

struct PoincarePoint {
    double position = 0;  // distance from the box corner (min x, min y) in the x-y plane
    double height = 0;    // z at the crossing
    double time = 0;      // seconds
    DirectionType direction = DT_None;
};

struct ReturnMapPoint {
    double x = 0;
    double y = 0;
    double dt = 0;
    double t = 0;
};

// Zeros ignored, the non-zero entries form runs of one sign with sums of
// magnitudes r1 ... rk: runs = k, the result r1 r2 + r2 r3 + ... (0 for
// k <= 1). Kept in 64 bits: the products of long curves exceed 32.
int64_t signed_run_weight(const std::vector<int32_t>& h, uint32_t& runs);
// The crossings of consecutive points with the box's diagonal, sorted by
// position and cut after the first one at which the balance of directions
// is largest in magnitude. Times are start + (i + w) * step.
void poincare_mapping(std::vector<PoincarePoint>& out, Attractor& attractor, double start,
                      double step);
// Sorts the crossings by time and gives m - 1 points (position of i,
// height of i + 1, time step, time of i); fewer than two raise ENumeric.
void next_return_map(std::vector<ReturnMapPoint>& out, std::vector<PoincarePoint>& crossings);
// Smallest and largest dt; fewer than two points raise ENumeric.
void dt_bounds(const std::vector<ReturnMapPoint>& map, double& min, double& max);

}  // namespace forecast
