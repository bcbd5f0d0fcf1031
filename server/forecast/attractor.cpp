/*
 * Turns a one-dimensional signal into a curve in space and reads candidate periods off it.
 * Embedding fills the points, on which the loop count and the section crossings both work; the
 * crossings then become return-map points, whose time steps are reduced to a range. The bounding
 * box is shared state: changing the points marks it stale, and the loop count and the section
 * recompute it when needed. The return map sorts by time because the section leaves its crossings
 * ordered by position.
 */
#include "server/forecast/attractor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/errors.h"
#include "common/syserror.h"

namespace forecast {

// The sizes are tested before the points are touched, so a refused delay keeps the old curve. With
// n = 10 and d = 3 there are 4 points, the last one reading signal[9].
void Attractor::embed(const vector& signal, uint32_t delay) {
    const std::size_t n = signal.size();
    const std::size_t d = delay;
    if (2 * d >= n) throw error::ENumeric("Attractor delay larger than half signal length");
    if (d == 0) throw error::ENumeric("Attractor with zero time delay impossible");
    points_.resize(n - 2 * d);
    for (std::size_t i = 0; i < points_.size(); ++i)
        points_[i] = point3_t{signal[i], signal[i + d], signal[i + 2 * d]};
    box_valid_ = false;
}

void Attractor::resize(std::size_t count) {
    points_.resize(count);
    box_valid_ = false;
}

void Attractor::bounding_box() {
    if (points_.empty()) throw error::ENumeric("Cannot compute bounding box on empty attractor");
    min_x = max_x = points_[0].x;
    min_y = max_y = points_[0].y;
    min_z = max_z = points_[0].z;
    auto widen = [](double v, double& lo, double& hi) {
        if (v < lo)
            lo = v;
        else if (v > hi)
            hi = v;
    };
    for (std::size_t i = 1; i < points_.size(); ++i) {
        widen(points_[i].x, min_x, max_x);
        widen(points_[i].y, min_y, max_y);
        widen(points_[i].z, min_z, max_z);
    }
    box_valid_ = true;
}

namespace {

// The bin of a mid-point, or -1 when it lies outside [0, bins). The range is
// tested on the real number first: a flat box gives NaN or an infinity,
// whose cast to an integer would be undefined; such a segment counts in no
// bin, like one on the maximum.
int64_t binOf(double value, double lo, double hi, uint32_t bins) {
    double f = static_cast<double>(bins) * (value - lo) / (hi - lo);
    // A value slightly below lo, with f between -1 and 0, is still cut to bin 0.
    if (!(f > -1.0 && f < static_cast<double>(bins))) return -1;
    return static_cast<int64_t>(f);  // the integer part, toward zero
}

}  // namespace

uint32_t Attractor::count_loops() {
    const std::size_t n = points_.size();
    if (n < 2) throw error::ENumeric("Cannot compute loops in an attractor with no segments");
    if (n < 4)
        throw error::ENumeric("Cannot compute loops in an attractor with less than four segments");
    if (!box_valid_) bounding_box();
    // One bin per 20 points, but at least 3: 100 points give 5 bins, 40 give 3.
    uint32_t bins = static_cast<uint32_t>(std::max<std::size_t>(n / 20, 3));
    std::vector<int32_t> hx(bins, 0), hy(bins, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Point 0 takes the last point as its predecessor, so the closing segment is counted too.
        const point3_t& prev = points_[i == 0 ? n - 1 : i - 1];
        const point3_t& cur = points_[i];
        double mx = prev.x + 0.5 * (cur.x - prev.x);
        double my = prev.y + 0.5 * (cur.y - prev.y);
        int64_t bx = binOf(mx, min_x, max_x, bins);
        // Segments are binned by x but vote with their y direction, so opposite passes through a
        // bin cancel; a segment level in y votes -1.
        if (bx >= 0) hx[bx] += cur.y - prev.y > 0 ? 1 : -1;
        int64_t by = binOf(my, min_y, max_y, bins);
        if (by >= 0) hy[by] += cur.x - prev.x > 0 ? 1 : -1;
    }
    uint32_t rx = 0, ry = 0;
    int64_t wx = signed_run_weight(hx, rx);
    int64_t wy = signed_run_weight(hy, ry);
    // The axis whose histogram has the heavier runs decides; equal weights go to y.
    return wy < wx ? rx : ry;
}

// A run's sum is multiplied in only once a sign change or the end finishes it. For {2, 3, 0, -4,
// 1} the runs sum to 5, 4 and 1, giving 5*4 + 4*1 = 24 with runs = 3.
int64_t signed_run_weight(const std::vector<int32_t>& h, uint32_t& runs) {
    runs = 0;
    int64_t weight = 0;
    int64_t previous = 0;  // the sum of the last finished run
    int64_t current = 0;   // the sum of the run being read
    int sign = 0;
    for (int32_t v : h) {
        if (v == 0) continue;
        int s = v > 0 ? 1 : -1;
        if (s != sign) {
            if (sign != 0) {
                if (runs > 1) weight += previous * current;
                previous = current;
            }
            current = 0;
            sign = s;
            ++runs;
        }
        current += std::llabs(v);
    }
    if (runs > 1) weight += previous * current;
    return weight;
}

void poincare_mapping(std::vector<PoincarePoint>& out, Attractor& attractor, double start,
                      double step) {
    const std::vector<point3_t>& p = attractor.points();
    if (p.empty()) throw error::ENumeric("Cannot generate poincare mapping from empty attractor");
    if (!attractor.box_valid()) attractor.bounding_box();
    const double dx = attractor.max_x - attractor.min_x;
    const double dy = attractor.max_y - attractor.min_y;
    // Proportional to the signed distance from the diagonal: positive towards (max x, min y),
    // negative towards (min x, max y), zero on it.
    auto side = [&](const point3_t& q) {
        return (q.x - attractor.min_x) * dy - (q.y - attractor.min_y) * dx;
    };
    out.clear();
    for (std::size_t i = 0; i + 1 < p.size(); ++i) {
        const point3_t& P = p[i];
        const point3_t& Q = p[i + 1];
        double sp = side(P), sq = side(Q);
        if (!((sp < 0 && sq > 0) || (sp >= 0 && sq <= 0))) continue;
        double w;
        if (std::fabs(sq - sp) < 1e-12) {
            w = 0.5;
        } else {
            // side is linear along the segment, so its zero gives the fraction: sp = -1 and sq = 3
            // give w = 0.25. The clamp keeps rounding from pushing the crossing off the segment.
            w = std::clamp(-sp / (sq - sp), 0.0, 1.0);
        }
        double X = P.x + w * (Q.x - P.x);
        double Y = P.y + w * (Q.y - P.y);
        PoincarePoint c;
        c.position = std::sqrt((X - attractor.min_x) * (X - attractor.min_x) +
                               (Y - attractor.min_y) * (Y - attractor.min_y));
        c.height = P.z + w * (Q.z - P.z);
        c.time = start + static_cast<double>(i) * step + w * step;
        c.direction = sq > 0 ? DT_Positive : DT_Negative;
        out.push_back(c);
    }
    std::stable_sort(out.begin(), out.end(), [](const PoincarePoint& a, const PoincarePoint& b) {
        return a.position < b.position;
    });
    int64_t balance = 0, best = -1;
    std::size_t keep = 0;
    // Directions +, +, -, +, +, - give balances 1, 2, 1, 2, 3, 2, so five crossings stay. The
    // strict comparison keeps the shortest prefix that reaches the maximum.
    for (std::size_t j = 0; j < out.size(); ++j) {
        switch (out[j].direction) {
            case DT_Positive:
                ++balance;
                break;
            case DT_Negative:
                --balance;
                break;
            default:
                throw error::EFatal("Met DT_None in attractor max weight search");
        }
        if (std::llabs(balance) > best) {
            best = std::llabs(balance);
            keep = j + 1;
        }
    }
    if (!out.empty()) out.resize(keep);
}

// Reorders the caller's own vector, so its position order is lost afterwards.
void next_return_map(std::vector<ReturnMapPoint>& out, std::vector<PoincarePoint>& crossings) {
    if (crossings.size() < 2)
        throw error::ENumeric("Must have at least two points for next-return map");
    std::stable_sort(
        crossings.begin(), crossings.end(),
        [](const PoincarePoint& a, const PoincarePoint& b) { return a.time < b.time; });
    out.resize(crossings.size() - 1);
    for (std::size_t i = 0; i + 1 < crossings.size(); ++i)
        out[i] = ReturnMapPoint{crossings[i].position, crossings[i + 1].height,
                                crossings[i + 1].time - crossings[i].time, crossings[i].time};
}

// Both bounds stay untouched when the map is too small.
void dt_bounds(const std::vector<ReturnMapPoint>& map, double& min, double& max) {
    if (map.size() < 2)
        throw error::ENumeric("Cannot compute dt bounds of NR map with less than two points");
    min = max = map[0].dt;
    for (std::size_t i = 1; i < map.size(); ++i) {
        if (map[i].dt < min)
            min = map[i].dt;
        else if (map[i].dt > max)
            max = map[i].dt;
    }
}

}  // namespace forecast
