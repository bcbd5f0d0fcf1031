/*
 * Draws states over time as rows of coloured bars, and uptime as bars or as a list. The two chart
 * parts get their columns from the shared axis through timeToX and draw its grid; the old-style
 * list has no axis and scales its bars to the longest interval. The enumeration part needs its
 * margins before height() and draw(), because its legend wraps by the width they leave. The parts
 * hold pointers to the series they are given, which must outlive them.
 */
#include "render/grapher/state_charts.h"

#include <algorithm>

#include "common/numbers.h"
#include "common/units.h"

namespace grapher {

namespace {

// The state bar fills rows 2 to 24 and the severity bar rows 27 to 37; the rest is spacing.
constexpr int ENUM_ROW = 40;
constexpr int UPTIME_ROW = 27;
constexpr int FIRST_STATE_COLOUR = 22;
constexpr int STATE_COLOURS = 32;

int longestLabel(const auto& list) {
    int longest = 0;
    for (const auto& entry : list)
        longest = std::max(longest, static_cast<int>(entry.label.size()));
    return longest;
}

}  // namespace

int severityColour(const EnumDataSeries& series, int state) {
    const auto it = series.stateSeverity.find(state);
    if (it == series.stateSeverity.end()) return 8;
    return it->second == 0 ? 10 : it->second == 1 ? 9 : 8;
}

Graph::EnumPart::EnumPart(const GraphContext& context, const XAxisPart& axis,
                          const EnumChart& chart)
    : GraphPart(context), axis_(&axis), chart_(&chart) {
    if (chart.empty()) return;
    // Named states take their colours here, so these do not depend on which state the data shows
    // first.
    for (const auto& [state, name] : chart.front().main.stateNames) colourOf(state);
}

int Graph::EnumPart::colourOf(int state) {
    const auto it = stateColours_.find(state);
    if (it != stateColours_.end()) return it->second;
    // Names of more states than the palette has colours for share them.
    const int colour = FIRST_STATE_COLOUR + (nextColour_ - FIRST_STATE_COLOUR) % STATE_COLOURS;
    ++nextColour_;
    stateColours_[state] = colour;
    return colour;
}

void Graph::EnumPart::margins(Margins& out) {
    const int fw = context->fontWidth;
    // Labels get at most a quarter of the width: at width 600 and 8 per character that is 18
    // characters, so a label of 30 reserves 4 + 18 * 8 = 148. drawSeries() shortens labels to the
    // same limit.
    out = {fw / 2 + std::min(context->width / 4 / fw, longestLabel(*chart_)) * fw, 0};
}

// Fills a grid of c equal columns from left to right; an entry takes as many adjoining columns as
// it needs and wraps when the row has too few left. With width 600, left 84, right 0, character
// width 8 and b 16, n is 510, c is 510 / 139 = 3 and k is 170. A name of 5 characters needs 236 /
// 170 = 1 column and one of 20 needs 356 / 170 = 2, so the two fill one row.
std::vector<Graph::EnumPart::Placement> Graph::EnumPart::place(
    const std::vector<std::string>& names, int& rows) const {
    const int fw = context->fontWidth;
    const int b = std::max(16, context->fontHeight);
    const int n = context->width - right - left - 6;
    // At least one column, however wide the margins.
    const int c = std::max(1, n / (b + 14 * fw + 11));
    const int k = std::max(1, n / c);
    std::vector<Placement> out;
    int row = 0;
    int used = 0;
    rows = 0;
    for (const std::string& name : names) {
        const int length = static_cast<int>(name.size());
        // Rounded up to whole columns, and capped at c so that an overlong name still gets a row.
        const int need = std::min(c, (fw * length + k - 1 + b + 1 + 10) / k);
        if (used + need > c) {
            ++row;
            used = 0;
        }
        out.push_back({row, used});
        // Taken from the entry just placed, because a full row advances row at once and the next
        // may stay empty.
        rows = row + 1;
        used += need;
        if (used == c) {
            ++row;
            used = 0;
        }
    }
    return out;
}

int Graph::EnumPart::height() {
    if (chart_->empty()) return 0;
    std::vector<std::string> names;
    for (const auto& [state, name] : chart_->front().main.stateNames) names.push_back(name);
    int rows = 0;
    place(names, rows);
    return ENUM_ROW * static_cast<int>(chart_->size()) + std::max(16, context->fontHeight) * rows +
           6;
}

void Graph::EnumPart::drawSeries(int y, Canvas& canvas, const EnumSeries& series) {
    const int fh = context->fontHeight;
    const int fw = context->fontWidth;
    canvas.drawText(context->fontKind, 0, (2 * y + ENUM_ROW - fh) / 2,
                    dot_string_width(series.label, context->width / 4 / fw), 6);
    // Splits both bars over columns x1 to x2 into bands, one for each distinct colour. Two state
    // colours share the 23 rows as 2-12 and 13-24, without a gap. A mask without states leaves the
    // sets empty, so nothing is drawn and nothing is divided by zero.
    auto stretch = [&](int x1, int x2, uint32_t states) {
        std::set<int> colours;
        std::set<int> severities;
        for (int bit = 0; bit < 32; ++bit) {
            if ((states & (1u << bit)) == 0) continue;
            colours.insert(colourOf(bit));
            severities.insert(severityColour(series.main, bit));
        }
        const int w = static_cast<int>(colours.size());
        int k = 0;
        for (int colour : colours) {
            canvas.fillRectangle(x1, y + 2 + (23 * k) / w, x2, y + 1 + (23 * (k + 1)) / w, colour);
            ++k;
        }
        const int s = static_cast<int>(severities.size());
        k = 0;
        for (int colour : severities) {
            canvas.fillRectangle(x1, y + 27 + (11 * k) / s, x2, y + 26 + (11 * (k + 1)) / s,
                                 colour);
            ++k;
        }
    };
    for (const auto& run : series.main.runs) {
        const EnumPoint* p = nullptr;
        for (const EnumPoint& q : run) {
            // A point with nearly all samples lost breaks the bar, and the next usable point
            // starts afresh. A NaN loss fails this test, so such a point is kept.
            if (q.loss > 0.99) {
                p = nullptr;
                continue;
            }
            const int xq = axis_->timeToX(q.time);
            // Marks its own column, so that a point without a successor still shows.
            if (p == nullptr) {
                stretch(xq, xq, q.states);
            } else {
                // The stretch shows the states of both its ends, and stops one column short of the
                // point where the next stretch begins.
                stretch(axis_->timeToX(p->time), xq - 1, p->states | q.states);
            }
            p = &q;
        }
    }
}

void Graph::EnumPart::draw(int y, Canvas& canvas, GraphInfo* info) {
    const int count = static_cast<int>(chart_->size());
    if (count == 0) return;
    for (int i = 0; i < count; ++i) {
        const int row = y + ENUM_ROW * i;
        drawSeries(row, canvas, (*chart_)[i]);
        if (info != nullptr) info->parts.push_back({row + 2, 36, 0, 0});
    }
    // Drawn after the bars, which would otherwise cover the grid.
    drawTickGrid(*axis_, canvas, y, y + ENUM_ROW * count - 1);

    const EnumDataSeries& first = chart_->front().main;
    // A legend entry can carry a severity only if all series agree on it; otherwise the swatch
    // shows the state colour alone.
    bool sameSeverities = true;
    for (const EnumSeries& series : *chart_) {
        sameSeverities = sameSeverities && series.main.stateSeverity == first.stateSeverity;
    }
    std::vector<int> states;
    std::vector<std::string> names;
    for (const auto& [state, name] : first.stateNames) {
        if (name.empty()) continue;
        states.push_back(state);
        names.push_back(name);
    }
    int rows = 0;
    const std::vector<Placement> placed = place(names, rows);
    const int b = std::max(16, context->fontHeight);
    // n and c must repeat the formulas in place(), whose column numbers become positions here:
    // with n 510 and c 3, column 1 starts at left + 170 + 3.
    const int n = context->width - right - left - 6;
    const int c = std::max(1, n / (b + 14 * context->fontWidth + 11));
    const int top = y + ENUM_ROW * count + 1;
    for (size_t i = 0; i < placed.size(); ++i) {
        const int row = top + b * placed[i].row;
        const int x = left + (placed[i].column * n) / c + 3;
        const int colour = colourOf(states[i]);
        canvas.fillRectangle(x + 1, row + 1, x + b - 2, row + 14, 5);
        if (sameSeverities) {
            canvas.fillRectangle(x + 2, row + 2, x + b - 3, row + b - 7, colour);
            canvas.fillRectangle(x + 2, row + b - 5, x + b - 3, row + b - 3,
                                 severityColour(first, states[i]));
        } else {
            canvas.fillRectangle(x + 2, row + 2, x + b - 3, row + b - 3, colour);
        }
        canvas.drawText(context->fontKind, x + 2 + b, row, names[i], 6);
    }
}

Graph::UptimePart::UptimePart(const GraphContext& context, const XAxisPart& axis,
                              const std::vector<UptimeSeries>& series)
    : GraphPart(context), axis_(&axis), series_(&series) {}

void Graph::UptimePart::margins(Margins& out) {
    out = {context->fontWidth / 2 + longestLabel(*series_) * context->fontWidth, 0};
}

int Graph::UptimePart::height() { return UPTIME_ROW * static_cast<int>(series_->size()); }

// Draws either the up intervals or the gaps between them. An interval starts at least one column
// after the end of the one before, so a downtime shorter than a column still leaves a red mark:
// intervals at columns 10-50 and 50-90 give green 10-49 and 51-89, with red at 50. The intervals
// must be in time order.
void Graph::UptimePart::stretches(int r, Canvas& canvas, const UptimeSeries& series,
                                  bool green) const {
    int h = -1;
    for (const auto& [start, end] : series.intervals) {
        const int g = std::max(h + 1, axis_->timeToX(start));
        const int e = std::max(g, axis_->timeToX(end));
        if (green) {
            canvas.fillRectangle(g, r + 2, e - 1, r + 24, 10);
        } else if (h != -1) {
            canvas.fillRectangle(h, r + 2, g - 1, r + 24, 8);
        }
        h = e;
    }
}

void Graph::UptimePart::draw(int y, Canvas& canvas, GraphInfo* info) {
    const int count = static_cast<int>(series_->size());
    for (int i = 0; i < count; ++i) {
        const int r = y + UPTIME_ROW * i;
        stretches(r, canvas, (*series_)[i], true);
        if (info != nullptr) info->parts.push_back({r + 2, 23, 0, 0});
    }
    drawTickGrid(*axis_, canvas, y, y + UPTIME_ROW * count - 1);
    // The red gaps come after the grid and cover its lines, unlike the green bars.
    for (int i = 0; i < count; ++i) {
        const int r = y + UPTIME_ROW * i;
        canvas.drawText(context->fontKind, 0, (2 * r + UPTIME_ROW - context->fontHeight) / 2,
                        (*series_)[i].label, 6);
        stretches(r, canvas, (*series_)[i], false);
    }
}

Graph::OldStyleUptimePart::OldStyleUptimePart(const GraphContext& context,
                                              const UptimeSeries& series)
    : GraphPart(context),
      headerHeight_(context.fontHeight + 2),
      textOffset_(context.graph->size == 0 ? 2 : 3),
      rowHeight_(context.fontHeight + (context.graph->size == 0 ? 6 : 8)),
      series_(&series) {}

// The left margin holds the widest start time or the title, the right one the widest end time. The
// last interval is left out there, since draw() prints no end for it.
void Graph::OldStyleUptimePart::margins(Margins& out) {
    int b = 9;  // "Boot time"
    int a = 0;
    const auto& intervals = series_->intervals;
    for (size_t i = 0; i < intervals.size(); ++i) {
        const int startLength =
            static_cast<int>(graph->formatTime(intervals[i].first, context->timeZone, true).size());
        b = std::max(b, startLength);
        if (i + 1 < intervals.size()) {
            a = std::max(
                a, static_cast<int>(
                       graph->formatTime(intervals[i].second, context->timeZone, true).size()));
        }
    }
    out = {context->fontWidth * (b + 1), context->fontWidth * (a + 1)};
}

void Graph::OldStyleUptimePart::setMargins(int left_, int right_) {
    GraphPart::setMargins(left_, right_);
}

int Graph::OldStyleUptimePart::height() {
    return headerHeight_ + rowHeight_ * static_cast<int>(series_->intervals.size());
}

void Graph::OldStyleUptimePart::draw(int y, Canvas& canvas, GraphInfo*) {
    const int fw = context->fontWidth;
    const int w = context->width;
    canvas.drawText(context->fontKind, 0, y, "Boot time", 6);
    int64_t longest = 0;
    for (const auto& [start, end] : series_->intervals) longest = std::max(longest, end - start);
    units::Unit seconds(std::string("s"));
    seconds.setCompact(graph->size == 0);
    const auto& intervals = series_->intervals;
    for (size_t i = 0; i < intervals.size(); ++i) {
        const int r = y + headerHeight_ + rowHeight_ * static_cast<int>(i);
        const auto& [start, end] = intervals[i];
        canvas.drawText(context->fontKind, 0, r + textOffset_,
                        graph->formatTime(start, context->timeZone, true), 6);
        if (i + 1 < intervals.size()) {
            const std::string text = graph->formatTime(end, context->timeZone, true);
            canvas.drawText(context->fontKind, w - fw * static_cast<int>(text.size()),
                            r + textOffset_, text, 6);
        }
        // Intervals that all have no length draw no bars.
        const int e = longest <= 0 ? left
                                   : left + static_cast<int>((w - right - left) *
                                                                 static_cast<double>(end - start) /
                                                                 static_cast<double>(longest) +
                                                             0.5);
        canvas.fillRectangle(left, r, e - 1, r + rowHeight_ - 2, 10);
        const std::string duration =
            units::Unit::format(seconds, static_cast<double>(end - start), seconds);
        // The text ends one character before the bar does, but starts no further left than left +
        // fw, so on a short bar it runs past the end.
        const int x = std::max(e - fw * (static_cast<int>(duration.size()) + 1), left + fw);
        canvas.drawText(context->fontKind, x, r + textOffset_, duration, 6);
    }
}

}  // namespace grapher
