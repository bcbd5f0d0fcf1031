// The master and slave time axes and the graph's time texts.
#include <cmath>
#include <cstdio>

#include "common/calendar_names.h"
#include "render/grapher/graph_parts.h"

namespace grapher {

// Maps start to column left and end to column width - right - 1, rounding to the nearest column
// and clamping times outside the span to those edges. With width 500, left 40 and right 10 the
// factor is 449, so the middle of the span gives 40 + 225 = 265.
int timeToColumn(int64_t time, int64_t start, int64_t end, int left, int right, int width) {
    double f = static_cast<double>(time - start) / static_cast<double>(end - start);
    // An empty span (0 / 0) puts everything on the left edge.
    if (std::isnan(f) || f < 0) f = 0;
    if (f > 1) f = 1;
    return left + static_cast<int>(f * (width - right - left - 1) + 0.5);
}

// The axis must have had its setMargins called first, as that fills ticks() and sets the margins
// timeToX works with.
void drawTickGrid(const Graph::XAxisPart& axis, Canvas& canvas, int top, int bottom) {
    for (const Graph::XAxisPart::Tick& tick : axis.ticks()) {
        const int x = axis.timeToX(tick.time);
        if (tick.major) {
            canvas.drawLine(x, top, x, bottom, 3);
        } else {
            canvas.drawDashedLine(x, top, x, bottom, 3);
        }
    }
}

// At time scales 0 and 1 the text is the clock time alone; above that it starts with day and
// month, and withSeconds appends the clock time, cut to minutes for graph size 0.
std::string Graph::formatTime(int64_t time, const TimeZone& timeZone, bool withSeconds) const {
    std::tm t{};
    localtime_tz(timeZone, t, time);
    char buffer[32];
    if (timeScale <= 1) {
        if (withSeconds) {
            std::snprintf(buffer, sizeof buffer, "%02i:%02i:%02i", t.tm_hour, t.tm_min, t.tm_sec);
        } else {
            std::snprintf(buffer, sizeof buffer, "%02i:%02i", t.tm_hour, t.tm_min);
        }
        return buffer;
    }
    const char* month = monthAbbreviations[t.tm_mon].c_str();
    if (!withSeconds) {
        std::snprintf(buffer, sizeof buffer, "%02i %s", t.tm_mday, month);
    } else if (size == 0) {
        std::snprintf(buffer, sizeof buffer, "%02i %s %02i:%02i", t.tm_mday, month, t.tm_hour,
                      t.tm_min);
    } else {
        std::snprintf(buffer, sizeof buffer, "%02i %s %02i:%02i:%02i", t.tm_mday, month, t.tm_hour,
                      t.tm_min, t.tm_sec);
    }
    // "05 Mar" becomes " 5 Mar" with its width unchanged. Clock texts have already returned and
    // keep their zero, as in "05:10".
    if (buffer[0] == '0') buffer[0] = ' ';
    return buffer;
}

Graph::XAxisPart::XAxisPart(const GraphContext& context, bool hasCurves, bool hasEnum)
    : GraphPart(context),
      xTicks_(context.graph->xTicks),
      hasCurves_(hasCurves),
      hasEnum_(hasEnum) {}

void Graph::XAxisPart::margins(Margins& out) { out = {0, 0}; }

void Graph::XAxisPart::setMargins(int left_, int right_) {
    GraphPart::setMargins(left_, right_);
    buildTicks();
}

// Labels alternate between two rows, the lower one 2/3 of a font height down, so together they
// take 5/3: a font height of 12 gives 20. The extra 4 at the top or bottom holds that edge's line
// and tick marks.
int Graph::XAxisPart::height() {
    if (xTicks_) return context->fontHeight * 5 / 3 + (hasCurves_ ? 4 : 0) + (hasEnum_ ? 4 : 0);
    return hasCurves_ || hasEnum_ ? 1 : 0;
}

int Graph::XAxisPart::timeToX(int64_t time) const {
    return timeToColumn(time, graph->start, graph->end, left, right, context->width);
}

int Graph::XAxisPart::lineStart() const { return left - 2 >= 1 ? left - 2 : 0; }

int Graph::XAxisPart::lineEnd() const { return context->width - right - 1; }

// Starts from a round local time at or before the graph's start and steps by calendar fields
// instead of a fixed number of seconds, so ticks stay on day and month starts whatever the length
// of the day or month. A tick exactly on the graph's end is included.
void Graph::XAxisPart::buildTicks() {
    ticks_.clear();
    const int level = graph->timeScale;
    std::tm t{};
    localtime_tz(context->timeZone, t, graph->start);
    if (level == 0) {
        // Rounds down: 14:37 becomes 14:30, and at level 1 hour 15 becomes 14. The resulting
        // candidate can lie before the graph's start, so the loop checks for that before adding a
        // tick.
        t.tm_min = t.tm_min / 10 * 10;
    } else if (level == 1) {
        t.tm_hour &= ~1;
        t.tm_min = 0;
    } else {
        t.tm_hour = 0;
        t.tm_min = 0;
        t.tm_isdst = -1;  // the composition picks it for the new day
        if (level >= 5) t.tm_mday = 1;
    }
    t.tm_sec = 0;
    int64_t candidate = mktime_tz(context->timeZone, t);
    while (candidate <= graph->end) {
        // The candidate's own fields, normalised as composing leaves them.
        localtime_tz(context->timeZone, t, candidate);
        if (candidate >= graph->start) {
            if (level == 3) {
                ticks_.push_back({candidate, t.tm_wday == 1});
            } else if (level == 4) {
                // This level also walks day by day but keeps just two kinds of day. The first of a
                // month is tested before Monday, so a month that begins on a Monday gets one major
                // tick, not two.
                if (t.tm_mday == 1) {
                    ticks_.push_back({candidate, true});
                } else if (t.tm_wday == 1) {
                    ticks_.push_back({candidate, false});
                }
            } else {
                ticks_.push_back({candidate, true});
            }
        }
        if (level == 0) {
            t.tm_min += 10;
        } else if (level == 1) {
            t.tm_hour += 2;
        } else {
            if (level >= 5) {
                // The day is 1 here, so adding a month cannot spill over a short month, as going
                // on from the 31st would.
                t.tm_mon += 1;
            } else {
                t.tm_mday += 1;
            }
            t.tm_isdst = -1;
        }
        const int64_t next = mktime_tz(context->timeZone, t);
        // A zone's odd rules must not make the walk stand still.
        if (next <= candidate) break;
        candidate = next;
    }
}

void Graph::XAxisPart::draw(int y, Canvas& canvas, GraphInfo*) {
    const int x0 = lineStart();
    const int x1 = lineEnd();
    const int fh = context->fontHeight;
    const int fw = context->fontWidth;
    if (!xTicks_) {
        if (hasCurves_ || hasEnum_) canvas.drawLine(x0, y, x1, y, 5);
        return;
    }
    const int h = height();
    if (hasCurves_) canvas.drawLine(x0, y, x1, y, 5);
    if (hasEnum_) canvas.drawLine(x0, y + h - 1, x1, y + h - 1, 5);
    int last = 0;
    bool lower = false;
    for (const Tick& tick : ticks_) {
        if (!tick.major) continue;
        const int x = timeToX(tick.time);
        const std::string label = graph->formatTime(tick.time, context->timeZone, false);
        const int w = fw * static_cast<int>(label.size());
        // Skipped ticks get no mark either and leave last and lower alone. Neighbours may overlap
        // sideways because they sit on different rows; labels sharing a row are two gaps of more
        // than 3 characters apart, enough for a six-character text such as "12 Mar".
        if (!(3 * fw < x - last && x + w / 2 <= context->width)) continue;
        if (hasCurves_) canvas.drawLine(x, y, x, y + 2, 5);
        if (hasEnum_) canvas.drawLine(x, y + h - 3, x, y + h - 1, 5);
        const int row = y + (hasCurves_ ? 4 : 0) + (lower ? 2 * fh / 3 : 0);
        canvas.drawText(context->fontKind, x - w / 2, row, label, 6);
        last = x;
        lower = !lower;
    }
}

// Keeps a pointer to the master, which must therefore outlive this part and have its margins set
// before this part draws.
Graph::SlaveXAxisPart::SlaveXAxisPart(const GraphContext& context, const XAxisPart& master)
    : GraphPart(context), master_(&master) {}

void Graph::SlaveXAxisPart::margins(Margins& out) { out = {0, 0}; }

int Graph::SlaveXAxisPart::height() { return 3; }

void Graph::SlaveXAxisPart::draw(int y, Canvas& canvas, GraphInfo*) {
    canvas.drawLine(master_->lineStart(), y + 2, master_->lineEnd(), y + 2, 5);
    for (const XAxisPart::Tick& tick : master_->ticks()) {
        const int x = master_->timeToX(tick.time);
        canvas.drawLine(x, y, x, y + 2, 5);
    }
}

}  // namespace grapher
