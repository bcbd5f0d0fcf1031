/*
 * Lays out and paints the plots of continuous values with their axes, curves and legend. The
 * constructor settles what needs no position: a value range for each group, one division count
 * that suits all scales, the label widths and the height. margins and height report the results to
 * the layout. draw then gives every scale its rows, on which ValueScale::row and the drawing
 * helpers depend. Later painting covers earlier, so the order is background, bands, grid, curves.
 */
#include "render/grapher/continuous_part.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>

#include "common/numbers.h"

namespace grapher {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Beyond these the steps leave the doubles; no real range gets near them.
constexpr int LOWEST_STEP = -1000;
constexpr int HIGHEST_STEP = 1000;

// The palette has curve colours from 14 on; more series than it can hold
// take its colours again.
int curveColour(size_t n) { return 14 + static_cast<int>(n % 50); }

// The walk that feeds all curve, band and dot drawing: segments between the
// points of a run, an end action at each end of a run. With breakOnLoss a
// point that was mostly lost, or has no average, ends the run it is in.
void walk(const DataSeries& series, bool breakOnLoss,
          const std::function<void(const DataPoint&, const DataPoint&)>& segment,
          const std::function<void(const DataPoint&, bool last)>& end) {
    for (const Run& run : series.runs) {
        const DataPoint* p = nullptr;
        for (const DataPoint& q : run) {
            // The point itself joins no segment, and each side of the gap gets its own ends. For
            // A, B, lost, D the calls are end(A, first), segment(A, B), end(B, last), end(D,
            // first), end(D, last); a lone point thus gets both ends and no segment.
            if (breakOnLoss && (q.loss > 0.99 || !std::isfinite(q.avg))) {
                if (p != nullptr) end(*p, true);
                p = nullptr;
                continue;
            }
            if (p == nullptr) {
                end(q, false);
            } else {
                segment(*p, q);
            }
            p = &q;
        }
        if (p != nullptr) end(*p, true);
    }
}

double lossOf(const DataPoint& point) {
    if (!(point.loss > 0)) return 0;  // NaN too
    return point.loss > 1 ? 1 : point.loss;
}

}  // namespace

// Step n of a ladder that runs both ways, nine steps to each factor of 1000 or 1024. q is n / 9
// rounded down for negative n too, which keeps the table index r within 0 to 8: n = 10 gives 2 *
// 1000, and n = -1 gives q = -1, r = 8 and so 500 / 1000 = 0.5 in decimal.
double Graph::ContinuousPart::step(int n, bool binary) {
    static constexpr double DECIMAL[9] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
    static constexpr double BINARY[9] = {1, 2, 5, 10, 20, 50, 100, 256, 512};
    const int q = n >= 0 ? n / 9 : -((-n + 8) / 9);
    const int r = n - 9 * q;
    return (binary ? BINARY : DECIMAL)[r] * std::pow(binary ? 1024.0 : 1000.0, q);
}

// Every third step (5, 50 and so on) splits into five parts, the others into two. The second
// modulo brings negative n into 0 to 2, so -1 counts as 2, like the step 5.
int Graph::ContinuousPart::subdivision(int n) { return ((n % 3) + 3) % 3 == 2 ? 5 : 2; }

// Tries ever coarser steps and keeps those that cover the range, rounded outwards to whole steps,
// in 2 to 6 divisions. For 0 to 90 the step 20 gives five divisions up to 100 and the step 50
// gives two up to 100; the steps below 20 need more than six.
std::vector<Graph::ContinuousPart::Candidate> Graph::ContinuousPart::candidateDivisions(
    double a, double b, bool binary) {
    if (a < 0) throw error::EFatal("Range extends below zero");
    const double s = std::fabs(a) + std::fabs(b);
    if (s == 0) {
        b = 1;
    } else if (std::fabs(b - a) / s < 0.02) {
        // A nearly flat range is widened around its middle, or its divisions would be needlessly
        // fine: 100 to 100 has s = 200 and becomes 98 to 102.
        const double m = (a + b) / 2;
        a = m - s * 0.01;
        b = m + s * 0.01;
        if (a < 0) throw error::EFatal("Extended range extends below zero");
    }
    // Without data (or with ends that are not numbers) there is nothing to
    // divide.
    if (!std::isfinite(a) || !std::isfinite(b) || b - a <= 0) {
        // A range without values arrives as INF to -INF and gets past the tests above, because INF
        // / INF is NaN and compares false. Offering each count from 6 to 2 lets such a scale
        // follow whatever the others need. The high end equals the count, so the labels go up by
        // one, and subdivision 0 means no minor lines.
        return {{6, 0, 0, 6}, {5, 0, 0, 5}, {4, 0, 0, 4}, {3, 0, 0, 3}, {2, 0, 0, 2}};
    }
    std::vector<Candidate> out;
    const double d = (b - a) / 6;
    // The search starts at a step no larger than a sixth of the range. Nothing usable is missed,
    // since any step below d needs more than six divisions.
    int n = 0;
    while (n > LOWEST_STEP && d < step(n, binary)) --n;
    while (n < HIGHEST_STEP && step(n, binary) < d / 10) ++n;
    for (; n < HIGHEST_STEP; ++n) {
        const double e = step(n, binary);
        const double hi = std::ceil(b / e);
        const double lo = std::floor(a / e);
        const double k = hi - lo;
        if (!(k >= 1)) break;  // the steps ran out of doubles
        if (k > 6) continue;
        // The constructor does not accept a single division, so a second step is added on top. For
        // 0 to 5 the step 5 gives lo = 0 and hi = 1, which becomes two divisions from 0 to 10.
        if (k == 1) {
            out.push_back({2, subdivision(n), lo * e, (2 * hi - lo) * e});
            break;
        }
        out.push_back({static_cast<int>(k), subdivision(n), lo * e, hi * e});
        if (k < 3) break;
    }
    if (out.empty()) {
        throw error::EFatal("No suitable divisions found for [" + double2str(a, -1, -1) + "; " +
                            double2str(b, -1, -1) + "]");
    }
    return out;
}

// Maps high to the first row and low to the last, and clamps values outside to those rows. With
// top 10, height 101 and a scale of 0 to 50, the value 25 lands on 10 + 50 = 60. It needs top and
// plotHeight, which draw sets.
int Graph::ContinuousPart::ValueScale::row(double value) const {
    if (!(value < high)) return top;  // above, and not a number
    if (value < low) return top + plotHeight - 1;
    return top + static_cast<int>((high - value) / (high - low) * (plotHeight - 1) + 0.5);
}

// Keeps pointers to the axis, the groups and the series inside them, so these must outlive the
// part and stay where they are. Raises EFatal for a range below zero or when the scales find no
// common division.
Graph::ContinuousPart::ContinuousPart(const GraphContext& context, const XAxisPart& axis,
                                      const std::deque<ContinuousGroup>& groups)
    : GraphPart(context), axis_(&axis), groups_(&groups) {
    single_ = groups.size() == 1 && groups.front().size() == 1;
    std::vector<std::vector<Candidate>> candidates;
    for (const ContinuousGroup& group : groups) {
        // The first series' unit stands for the whole group.
        ValueScale scale{&group, group.empty() ? units::Unit() : group.front().main.unit, INF,
                         -INF};
        for (const ContinuousSeries& series : group) {
            legend_.push_back({&series.main, series.label, scales_.size()});
            double lo = INF;
            double hi = -INF;
            // The range has to hold what is painted. Bands are drawn for a single series only, so
            // only there do the extremes count; otherwise the averages decide.
            if (single_ && graph->showMinMax) {
                lo = std::min(series.main.min, series.forecast.min);
                hi = std::max(series.main.max, series.forecast.max);
                if (lo < 0) throw error::EFatal("Shaded range extends below zero");
            } else {
                for (const DataSeries* data : {&series.main, &series.forecast}) {
                    for (const Run& run : data->runs) {
                        for (const DataPoint& point : run) {
                            if (point.loss == 1 || !std::isfinite(point.avg)) continue;
                            lo = std::min(lo, point.avg);
                            hi = std::max(hi, point.avg);
                        }
                    }
                }
                if (lo < 0) throw error::EFatal("Avg range extends below zero");
            }
            // A fixed end replaces the one found in the data, so values may lie outside the scale;
            // row and the curve and band drawing clip them. A negative plotMin still raises in
            // candidateDivisions.
            if (std::isfinite(series.main.plotMin)) lo = series.main.plotMin;
            if (std::isfinite(series.main.plotMax)) hi = series.main.plotMax;
            scale.dataMin = std::min(scale.dataMin, lo);
            scale.dataMax = std::max(scale.dataMax, hi);
        }
        candidates.push_back(candidateDivisions(scale.dataMin, scale.dataMax, scale.unit.binary()));
        if (candidates.back().empty()) throw error::EFatal("No possible division of Y-axis");
        scales_.push_back(std::move(scale));
    }

    bool found = false;
    // All scales share the same grid rows and so need one count. The loop goes down from the first
    // scale's first candidate and takes the first count that every list offers: {5, 2} and {6, 3,
    // 2} meet at 2. Without groups it starts at 0, and the constructor raises below.
    for (int c = candidates.empty() ? 0 : candidates.front().front().count; c > 1 && !found; --c) {
        std::vector<const Candidate*> collected;
        subdivisions_ = 0;
        for (const auto& list : candidates) {
            for (const Candidate& candidate : list) {
                if (candidate.count != c) continue;
                if (collected.empty()) {
                    subdivisions_ = candidate.subdivision;
                } else if (candidate.subdivision != subdivisions_) {
                    // Scales that would split a division differently cannot share minor lines; 1
                    // turns them off.
                    subdivisions_ = 1;
                }
                collected.push_back(&candidate);
                // The lists run from fine to coarse, so the first match is the finest step with
                // this count.
                break;
            }
        }
        if (collected.size() != candidates.size()) continue;
        for (size_t i = 0; i < scales_.size(); ++i) {
            scales_[i].low = collected[i]->low;
            scales_[i].high = collected[i]->high;
        }
        divisions_ = c;
        found = true;
    }
    if (!found) throw error::EFatal("Could not find common y-axis division");

    for (ValueScale& scale : scales_) {
        // Measures the very labels draw will print, with the same formatter and the same values,
        // so the columns are wide enough. Change both places together.
        const units::RangeFormatter formatter(scale.unit, scale.low, scale.high);
        int width = static_cast<int>(formatter.displayUnit().label().size());
        for (int i = 0; i <= divisions_; ++i) {
            const double v = scale.high - (scale.high - scale.low) * i / divisions_;
            width = std::max(width, static_cast<int>(formatter.format(v).size()));
        }
        scale.labelWidth = width;
    }

    static constexpr int BASE_HEIGHT[3] = {80, 120, 200};
    // The legend rows added here are taken off again by draw, so the plot keeps its height. With
    // font height 13 and size 1, one series gives 126 - 19 = 107 rows, and two with ticks give 152
    // - 45 = 107.
    partHeight_ = context.fontHeight / 2 + BASE_HEIGHT[graph->size];
    if (legend_.size() > 1 && graph->yTicks) {
        partHeight_ += context.fontHeight * static_cast<int>(legend_.size());
    }
}

void Graph::ContinuousPart::margins(Margins& out) {
    if (!graph->yTicks || scales_.empty()) {
        out = {0, 0};
        return;
    }
    const int fw = context->fontWidth;
    // The first scale stands left of the plot, the others side by side to its right. Each term on
    // the right must equal the axisWidth that draw computes, or the columns miss the reserved
    // space.
    out.left = fw * scales_.front().labelWidth + 6;
    out.right = 0;
    for (size_t i = 1; i < scales_.size(); ++i) out.right += (scales_[i].labelWidth + 1) * fw + 5;
}

int Graph::ContinuousPart::height() { return partHeight_; }

void Graph::ContinuousPart::drawZones(Canvas& canvas, const ValueScale& scale,
                                      const DataSeries& series) const {
    // Each key holds the colour of the zone that starts at its value and reaches up to the next
    // key; bottom is the colour below all keys. slot points at the zone still waiting for its
    // colour while the lower limits are added. With alertIfBelow 10, warnIfBelow 20 and
    // warnIfAbove 80, the colours from the bottom up are 2, 1, 4 and 1.
    std::map<double, int> zones;
    int bottom = 0;
    int* slot = &bottom;
    if (std::isfinite(series.alertIfBelow)) {
        *slot = 2;
        slot = &zones[series.alertIfBelow];
    }
    if (std::isfinite(series.warnIfBelow)) {
        *slot = 1;
        slot = &zones[series.warnIfBelow];
    }
    *slot = 4;
    if (std::isfinite(series.warnIfAbove)) zones[series.warnIfAbove] = 1;
    if (std::isfinite(series.alertIfAbove)) zones[series.alertIfAbove] = 2;

    const int x1 = left;
    const int x2 = context->width - right - 1;
    const int last = scale.top + scale.plotHeight - 1;
    int r = scale.top;
    for (auto it = zones.rbegin(); it != zones.rend(); ++it) {
        const double v = it->first;
        if (v > scale.high) continue;
        // The zone above this limit fills the rest of the plot; moving r past the last row keeps
        // the final fill from painting over it.
        if (v < scale.low) {
            canvas.fillRectangle(x1, r, x2, last, it->second);
            r = last + 1;
            break;
        }
        const int row = scale.row(v);
        if (row < scale.top || row > last) {
            throw error::EFatal("Y out of range: " + std::to_string(row) + ", " +
                                double2str(scale.high, -1, -1) + " > " + double2str(v, -1, -1) +
                                " > " + double2str(scale.low, -1, -1));
        }
        canvas.fillRectangle(x1, r, x2, row - 1, it->second);
        r = row;
    }
    if (r <= last) canvas.fillRectangle(x1, r, x2, last, bottom);
}

namespace {

// Where the line from (x1, v1) to (x2, v2) crosses a value, as the column
// that the curves use.
int crossing(int x1, double v1, int x2, double v2, double limit) {
    // Linear interpolation, rounded: from column 100 at 0 to column 110 at 40, the limit 30 is met
    // at column 108. Callers ask only when the limit separates the two values, so v2 - v1 is not
    // zero.
    return x1 + static_cast<int>((limit - v1) * (x2 - x1) / (v2 - v1) + 0.5);
}

// The corners of one edge from (x1, v1) to (x2, v2), clipped to the plot:
// the start, the crossings of high and low in the order met, the end.
void clippedEdge(const Graph::ContinuousPart::ValueScale& scale, int x1, double v1, int x2,
                 double v2, std::vector<Point>& out) {
    out.push_back({x1, scale.row(v1)});
    std::vector<std::pair<double, double>> limits;  // (fraction along, value)
    for (double limit : {scale.high, scale.low}) {
        if ((v1 < limit && v2 > limit) || (v1 > limit && v2 < limit)) {
            limits.emplace_back((limit - v1) / (v2 - v1), limit);
        }
    }
    // The limits are tested high first, but a rising edge meets low first. From 0 to 200 on a
    // scale of 20 to 100 the fractions are 0.5 for high and 0.1 for low; unsorted, the outline
    // would double back.
    std::sort(limits.begin(), limits.end());
    for (const auto& [fraction, limit] : limits) {
        out.push_back({crossing(x1, v1, x2, v2, limit), scale.row(limit)});
    }
    out.push_back({x2, scale.row(v2)});
}

}  // namespace

void Graph::ContinuousPart::drawBands(Canvas& canvas, const ValueScale& scale,
                                      const DataSeries& series) const {
    const XAxisPart& axis = *axis_;
    const int top = scale.top;
    const int h = scale.plotHeight;
    if (graph->showMinMax) {
        auto finite = [](const DataPoint& p) {
            return std::isfinite(p.min) && std::isfinite(p.max);
        };
        walk(
            series, true,
            [&](const DataPoint& p, const DataPoint& q) {
                if (!finite(p) || !finite(q)) return;
                const int xp = axis.timeToX(p.time);
                const int xq = axis.timeToX(q.time);
                std::vector<Point> corners;
                clippedEdge(scale, xp, p.max, xq, q.max, corners);
                std::vector<Point> lower;
                clippedEdge(scale, xp, p.min, xq, q.min, lower);
                // The lower edge is appended backwards so that the outline goes round the band
                // instead of crossing itself.
                corners.insert(corners.end(), lower.rbegin(), lower.rend());
                canvas.fillPolygon(corners, 13);
            },
            [&](const DataPoint& p, bool last) {
                if (!finite(p)) return;
                const int x = axis.timeToX(p.time);
                // Widens the band by one column at each end of a run, which leaves a lone point
                // visible as three columns.
                canvas.fillRectangle(last ? x : x - 1, scale.row(p.max), last ? x + 1 : x,
                                     scale.row(p.min), 13);
            });
    }
    if (graph->showPktLoss) {
        // The loss band hangs from the top edge: a loss of 0.25 in a plot of 101 rows reaches 25
        // rows down.
        auto depth = [&](const DataPoint& p) {
            return top + static_cast<int>((h - 1) * lossOf(p) + 0.5);
        };
        // Runs are not broken here, because a fully lost point is just what this band has to show.
        walk(
            series, false,
            [&](const DataPoint& p, const DataPoint& q) {
                const int xp = axis.timeToX(p.time);
                const int xq = axis.timeToX(q.time);
                canvas.fillPolygon({{xp, depth(p)}, {xp, top}, {xq, top}, {xq, depth(q)}}, 12);
            },
            [&](const DataPoint& p, bool last) {
                const int x = axis.timeToX(p.time);
                canvas.fillRectangle(last ? x : x - 1, top, last ? x + 1 : x, depth(p), 12);
            });
    }
}

void Graph::ContinuousPart::drawSeries(Canvas& canvas, const ValueScale& scale,
                                       const DataSeries& series, int colour, bool dashed) const {
    const XAxisPart& axis = *axis_;
    const int bottom = scale.top + scale.plotHeight - 1;
    walk(
        series, true,
        [&](const DataPoint& p, const DataPoint& q) {
            // row would clamp both ends to the same edge and draw a line along it where no value
            // lies.
            const bool bothAbove = p.avg > scale.high && q.avg > scale.high;
            const bool bothBelow = p.avg < scale.low && q.avg < scale.low;
            if (bothAbove || bothBelow) return;
            int xp = axis.timeToX(p.time);
            int xq = axis.timeToX(q.time);
            // The uncut columns are kept, because both crossings must be computed from the
            // original ends even after xp has moved. yp and yq need no correction: row has already
            // clamped them to the edge that is crossed.
            const int x1 = xp;
            const int x2 = xq;
            int yp = scale.row(p.avg);
            int yq = scale.row(q.avg);
            if (p.avg > scale.high) xp = crossing(x1, p.avg, x2, q.avg, scale.high);
            if (p.avg < scale.low) xp = crossing(x1, p.avg, x2, q.avg, scale.low);
            if (q.avg > scale.high) xq = crossing(x1, p.avg, x2, q.avg, scale.high);
            if (q.avg < scale.low) xq = crossing(x1, p.avg, x2, q.avg, scale.low);
            if (dashed) {
                canvas.drawDashedLine(xp, yp, xq, yq, colour);
            } else {
                canvas.drawLine(xp, yp, xq, yq, colour);
            }
            // A curve lying on the bottom row is made two pixels thick, the second row just below
            // the plot.
            if (yp == bottom && yq == bottom) canvas.drawLine(xp, yp + 1, xq, yq + 1, colour);
        },
        [&](const DataPoint& p, bool) {
            // A clamped circle would mark a value that is not there.
            if (p.avg >= scale.low && p.avg <= scale.high) {
                canvas.drawCircle(axis.timeToX(p.time), scale.row(p.avg), 4, colour);
            }
        });
}

void Graph::ContinuousPart::draw(int y, Canvas& canvas, GraphInfo* info) {
    const int fh = context->fontHeight;
    const int fw = context->fontWidth;
    const int w = context->width;
    const int entries = static_cast<int>(legend_.size());
    const int l = divisions_;
    const bool yTicks = graph->yTicks;

    int e = 0;
    if (entries > 1 && yTicks) {
        e = fh * entries + fh * 3 / 2;
    } else if (graph->topDetails || yTicks) {
        e = fh * 3 / 2;
    }
    const int top = y + e;
    const int h = partHeight_ - e;
    // This must come before anything is drawn, since row reads these fields.
    for (ValueScale& scale : scales_) {
        scale.top = top;
        scale.plotHeight = h;
    }
    if (info != nullptr) info->parts.push_back({top, h, 0, 0});

    const int x2 = w - right - 1;
    if (single_) {
        const DataSeries& main = groups_->front().front().main;
        drawZones(canvas, scales_.front(), main);
        drawBands(canvas, scales_.front(), main);
    } else {
        canvas.fillPolygon({{left, top}, {left, top + h}, {x2, top + h}, {x2, top}}, 4);
    }

    // The grid goes over the background and bands, which would cover it, and under the curves.
    drawTickGrid(*axis_, canvas, top, top + h);

    // Rounds to the nearest row in integers: with h = 101 and three divisions the lines fall 0, 33
    // and 67 rows below top.
    auto gridRow = [&](int i) { return top + (i * (h - 1) + l / 2) / l; };
    const int s = subdivisions_;
    for (int i = 0; i < l; ++i) {
        canvas.drawLine(left, gridRow(i), x2, gridRow(i), 3);
        // Minor lines need more than 5 rows between them: with h = 101 and five divisions, halves
        // are 10 apart and drawn, fifths are 4 apart and left out. Testing s first also avoids
        // dividing by a subdivision of 0.
        if (s > 1 && (h - 1) / (s * l) > 5) {
            for (int j = 1; j < s; ++j) {
                const int r = top + ((s * i + j) * (h - 1) + s * l / 2) / (s * l);
                canvas.drawDashedLine(left, r, x2, r, 3);
            }
        }
    }

    // Counts the series across all groups in the order the constructor filled legend_, so each
    // curve has the colour of its legend entry.
    size_t n = 0;
    for (size_t g = 0; g < scales_.size(); ++g) {
        ValueScale& scale = scales_[g];
        if (g == 0) {
            scale.axisX = 0;
            scale.axisWidth = left;
        } else {
            // The second scale starts where the plot ends, each later one where its neighbour's
            // column ends.
            scale.axisX = g == 1 ? w - right : scales_[g - 1].axisX + scales_[g - 1].axisWidth;
            scale.axisWidth = (scale.labelWidth + 1) * fw + 5;
        }
        if (yTicks) {
            const int a = g == 0 ? left - 1 : scale.axisX;
            canvas.drawLine(a, top - 6, a, top + h + 2, 5);
            canvas.drawLine(a, top - 6, a - 2, top - 4, 5);
            canvas.drawLine(a, top - 6, a + 2, top - 4, 5);
            const units::RangeFormatter formatter(scale.unit, scale.low, scale.high);
            // Labels of the left axis end just before it, those of the right axes start just after
            // theirs.
            auto labelX = [&](const std::string& text) {
                const int length = static_cast<int>(text.size());
                return g == 0 ? left - length * fw - 5 : scale.axisX + 4;
            };
            for (int i = 0; i <= l; ++i) {
                // The lowest label goes one row below the plot's last row, which gridRow(l) would
                // return.
                const int row = i == l ? top + h : gridRow(i);
                const std::string text =
                    formatter.format(scale.high - (scale.high - scale.low) * i / l);
                canvas.drawText(context->fontKind, labelX(text), row - fh / 2, text, 6);
                if (g == 0) {
                    canvas.drawLine(left - 3, row, left - 1, row, 5);
                } else {
                    canvas.drawLine(scale.axisX, row, scale.axisX + 2, row, 5);
                    if (i == l && g + 1 < scales_.size()) {
                        const int length = static_cast<int>(text.size());
                        canvas.drawLine(scale.axisX + length * fw + 4, row,
                                        scale.axisX + scale.axisWidth, row, 5);
                    }
                }
            }
            const std::string unit = formatter.displayUnit().label();
            canvas.drawText(context->fontKind, labelX(unit), top - fh * 3 / 2, unit, 6);
        }
        for (const ContinuousSeries& series : *scale.group) {
            drawSeries(canvas, scale, series.main, curveColour(n), false);
            drawSeries(canvas, scale, series.forecast, curveColour(n), true);
            ++n;
        }
    }

    const int r = w - right - left - 8;
    for (int i = 0; i < entries; ++i) {
        const LegendEntry& entry = legend_[i];
        const ValueScale& scale = scales_[entry.scale];
        const int row = y + fh * i;
        if (graph->topDetails) {
            const DataSeries& data = *entry.series;
            std::string texts[3] = {"Min: N/A", "Avg: N/A", "Max: N/A"};
            // A maximum below the minimum means that no value was recorded, so the texts stay
            // "N/A".
            if (!(data.max < data.min)) {
                const units::RangeFormatter formatter(scale.unit, data.min, data.max);
                const std::string suffix =
                    graph->size == 0 ? "" : " " + formatter.displayUnit().label();
                texts[0] = "Min: " + formatter.format(data.min) + suffix;
                texts[1] = "Avg: " + formatter.format(data.sum / data.count) + suffix;
                texts[2] = "Max: " + formatter.format(data.max) + suffix;
            }
            for (int j = 0; j < 3; ++j) {
                const int length = static_cast<int>(texts[j].size());
                // A single series centres its three texts in thirds of the width: with r = 300 and
                // a font width of 6, ten characters start 20 pixels into their third. Several
                // series use quarters, the first kept for the label.
                const int x = single_ ? left + 4 + j * r / 3 + (r / 3 - length * fw) / 2
                                      : left + 4 + (j + 1) * r / 4;
                canvas.drawText(context->fontKind, x, row, texts[j], 6);
            }
            if (!single_ && !entry.label.empty()) {
                // One character of the quarter stays free as a gap: r = 300 and a font width of 6
                // leave 12 - 1 = 11.
                const int chars = (r / 4) / fw - 1;
                // Too narrow a column for the dots: as much as fits.
                const std::string label =
                    chars >= 3 ? dot_string_width(entry.label, chars)
                               : entry.label.substr(0, static_cast<size_t>(std::max(chars, 0)));
                canvas.drawText(context->fontKind, left + 4, row, label, 6);
            }
        }
        if (entries > 1 && yTicks) {
            const int colour = curveColour(static_cast<size_t>(i));
            // The sample line and circle stand in the column of the series' own axis, which shows
            // the scale it is read from.
            canvas.fillRectangle(scale.axisX, row, scale.axisX + scale.axisWidth - 1, row + fh - 1,
                                 4);
            canvas.drawLine(scale.axisX + 4, row + fh / 2, scale.axisX + scale.axisWidth - 5,
                            row + fh / 2, colour);
            canvas.drawCircle(scale.axisX + scale.axisWidth / 2, row + fh / 2, 4, colour);
        }
    }
}

}  // namespace grapher
