/*
 * Draws a time span as a table: time runs down a column, and the next minute, hour, day or month
 * takes the next column to the right. The two constructors at the end turn a series into records
 * with a start, a duration and a set of colours. draw() gets them through records(), widens the
 * span to whole columns, paints the records piece by piece and then puts lines, labels and row
 * numbers on top. Both passes take their column limits from columnStart(), so bars and lines agree
 * when the clocks change.
 */
#include "render/grapher/tabular_part.h"

#include <algorithm>
#include <cmath>

#include "common/calendar_names.h"
#include "common/numbers.h"

namespace grapher {

namespace {

// Column units by time scale.
struct ColumnUnit {
    int64_t length;  // seconds
    int rows;
    int step;  // a major line and a row number every step rows
    const char* column;
    const char* row;
};

// Scales above 4 share the month entry. The lengths are nominal; columnStart() gives the real
// limits.
const ColumnUnit& columnUnit(int scale) {
    static const ColumnUnit UNITS[] = {
        {60, 60, 5, "m", "s"},             // minutes of seconds
        {3600, 60, 5, "h", "m"},           // hours of minutes
        {86400, 24, 6, nullptr, nullptr},  // days of hours, no corner label
        {86400, 24, 6, "d", "h"},
        {2678400, 31, 5, nullptr, nullptr},  // months of days
    };
    return UNITS[std::clamp(scale, 0, 4)];
}

// Columns a record may be searched or continued through.
constexpr int MAX_COLUMN_STEPS = 99;

}  // namespace

Graph::TabularPart::TabularPart(const GraphContext& context, bool endMarks_)
    : GraphPart(context), endMarks(endMarks_) {
    switch (graph->size) {
        case 0:
        case 2:
            tableHeight = 2 * context.width / 5;
            break;
        case 1:
            tableHeight = 301;
            break;
        default:
            throw error::EFatal("Unhandled graph size");
    }
    // The header adds to the height instead of taking rows from the table.
    if (graph->xTicks) tableHeight += context.fontHeight + 4;
}

void Graph::TabularPart::margins(Margins& out) { out = {0, 0}; }

void Graph::TabularPart::setMargins(int left_, int right_) {
    // draw() uses the full width and does not look at left and right.
    if (left_ != 0 || right_ != 0) error::assertFail("Margins not supported");
    GraphPart::setMargins(left_, right_);
}

int Graph::TabularPart::height() { return tableHeight; }

// Returns the start of the column after the one that holds t. One field is advanced and the
// smaller ones are reset; mktime_tz has to carry values such as minute 60 or day 32.
int64_t Graph::TabularPart::columnStart(int64_t t) const {
    std::tm broken{};
    localtime_tz(context->timeZone, broken, t);
    const bool summer = broken.tm_isdst > 0;
    const int scale = graph->timeScale;
    if (scale == 0) {
        broken.tm_min += 1;
    } else if (scale == 1) {
        broken.tm_hour += 1;
        broken.tm_min = 0;
    } else if (scale <= 3) {
        broken.tm_mday += 1;
        broken.tm_hour = 0;
        broken.tm_min = 0;
    } else {
        broken.tm_mon += 1;
        // Without this, 31 January plus a month would be 31 February and carry into March.
        broken.tm_mday = 1;
        broken.tm_hour = 0;
        broken.tm_min = 0;
    }
    broken.tm_sec = 0;
    int64_t result = mktime_tz(context->timeZone, broken);
    std::tm after{};
    localtime_tz(context->timeZone, after, result);
    // Composed with the summer flag, a column that starts in winter time
    // would begin an hour early.
    if (summer && after.tm_isdst == 0) {
        broken.tm_hour += 1;
        result = mktime_tz(context->timeZone, broken);
    }
    return result;
}

std::string Graph::TabularPart::columnLabel(int64_t t) const {
    std::tm broken{};
    localtime_tz(context->timeZone, broken, t);
    switch (graph->timeScale) {
        case 0:
            return int2str(broken.tm_min, true);
        case 1:
            return int2str(broken.tm_hour, true);
        case 2:
            return dayAbbreviations[broken.tm_wday] +
                   (graph->size == 0 ? "" : " " + int2str(broken.tm_mday));
        case 3:
            return int2str(broken.tm_mday);
        case 4:
        case 5:
        case 6:
            return monthAbbreviations[broken.tm_mon];
        default:
            return "Unknown";
    }
}

// The row argument is ignored: the table starts at row 0.
void Graph::TabularPart::draw(int, Canvas& canvas, GraphInfo* info) {
    const int w = context->width;
    const int fh = context->fontHeight;
    const int fw = context->fontWidth;
    const int t = tableHeight;
    const int scale = graph->timeScale;
    const int kind = context->fontKind;
    const std::vector<TabularRecord>& list = records();
    if (list.empty()) {
        const std::string text = "No data available for this interval.";
        canvas.drawText(kind, w / 2 - static_cast<int>(text.size() / 2) * fw, t / 2 - fh / 2, text,
                        6);
        if (info != nullptr) info->canZoom = false;
        return;
    }
    const int c = graph->xTicks ? fh + 4 : 0;
    const int o = graph->yTicks ? 3 * fw : 0;
    const ColumnUnit& unit = columnUnit(scale);
    const int64_t e = unit.length;

    std::tm start{};
    std::tm end{};
    localtime_tz(context->timeZone, start, graph->start);
    localtime_tz(context->timeZone, end, graph->end);
    // 3600 when the span begins in winter time and ends in summer time, -3600 the other way round.
    const int dst = ((end.tm_isdst > 0) - (start.tm_isdst > 0)) * 3600;
    // A day column must have room for the 25th hour when the clocks go back. At the hour scale
    // that hour becomes a column of its own instead.
    const int64_t verticalLength = dst < 0 && scale != 1 ? e + 3600 : e;
    int rows = unit.rows;
    if ((scale == 2 || scale == 3) && dst < 0) rows = 25;
    int pitch = (t - c - 1) / rows;
    // Pixel rows per second: 240 rows below the header for a day of 86400 s make 10 rows an hour.
    const double g = static_cast<double>(t - c) / static_cast<double>(verticalLength);

    int rowBase = 0;
    bool padded = true;
    const bool endOnSecond = end.tm_sec == 0;
    // Moves the end on until the span is a multiple of five minutes: from minute 58 to minute 1 is
    // 3, so the end becomes minute 3.
    if (scale == 0) {
        while ((((end.tm_min - start.tm_min) % 60) + 60) % 60 % 5 != 0) end.tm_min += 1;
    } else if (scale == 1) {
        // The end goes up to a full hour unless it is on one, and the start goes down; the
        // branches below do the same for days and months.
        if (end.tm_min != 0 || !endOnSecond) {
            end.tm_hour += 1;
            end.tm_min = 0;
        }
        start.tm_min = 0;
    } else if (scale <= 3) {
        if (end.tm_hour != 0 || end.tm_min != 0 || !endOnSecond) end.tm_mday += 1;
        end.tm_hour = end.tm_min = 0;
        start.tm_hour = start.tm_min = 0;
    } else {
        if (end.tm_mday != 1 || end.tm_hour != 0 || end.tm_min != 0 || !endOnSecond) {
            end.tm_mon += 1;
        }
        end.tm_mday = start.tm_mday = 1;
        end.tm_hour = end.tm_min = start.tm_hour = start.tm_min = 0;
        rowBase = 1;
        padded = false;
    }
    start.tm_sec = end.tm_sec = 0;
    const int64_t t0 = mktime_tz(context->timeZone, start);
    const int64_t t1 = mktime_tz(context->timeZone, end);

    // The hour gained is taken out, so eight days across the change make 8 columns. With an hour
    // lost, 7.96 is rounded up to 8 below.
    double m = static_cast<double>(t1 - t0 - (dst < 0 ? -dst : 0)) / static_cast<double>(e);
    // From midnight to midnight on the long day m is 24, and the 1 adds the repeated hour.
    if (scale == 1 && dst < 0) m = std::ceil(m) + 1;
    // A span that aligns to nothing still gets its one column.
    const double columns = std::max(1.0, std::ceil(m));
    // Kept fractional: pixel edges are cut from the running x, so rounding errors do not add up
    // across columns.
    const double colW = static_cast<double>(w - o - 1) / columns;

    if (graph->xTicks) canvas.fillRectangle(o, 0, w, c, 4);

    for (size_t r = 0; r < list.size(); ++r) {
        TabularRecord record = list[r];
        // Cuts off what lies before the table. A record wholly before it is left with no duration
        // and is skipped.
        if (record.start < t0) {
            record.duration -= t0 - record.start;
            record.start = t0;
        }
        if (record.duration <= 0) continue;
        int64_t column = t0;
        int64_t next = columnStart(column);
        double x = o;
        int steps = 0;
        // Walks to the column that holds the start; a record that needs 99 steps or more is
        // dropped.
        while (record.start >= next && steps < MAX_COLUMN_STEPS) {
            column = next;
            next = columnStart(column);
            x += colW;
            ++steps;
        }
        if (steps >= MAX_COLUMN_STEPS) continue;
        int64_t pieceStart = record.start;
        const int64_t recordEnd = record.start + record.duration;
        double y1 = c;
        // Cuts the record at column limits. At 10 rows an hour, 22:00 to 03:00 fills rows 220 to
        // 240 below the header in one day column and 0 to 30 in the next.
        while (true) {
            const int64_t pieceEnd = std::min(recordEnd, next);
            const double y0 = c + static_cast<double>(pieceStart - column) * g;
            y1 = y0 + static_cast<double>(pieceEnd - pieceStart) * g;
            const int n = static_cast<int>(record.colours.size());
            const int xi = static_cast<int>(x);
            const int l = static_cast<int>(x + colW) - xi;
            int j = 0;
            // The colours share the column's width side by side. With an empty set the loop does
            // not run, so n = 0 is no divisor.
            for (int colour : record.colours) {
                canvas.fillRectangle(xi + (j * l) / n, static_cast<int>(y0), xi + ((j + 1) * l) / n,
                                     static_cast<int>(y1), colour);
                ++j;
            }
            if (pieceEnd >= recordEnd || steps + 1 >= MAX_COLUMN_STEPS) break;
            pieceStart = next;
            column = next;
            next = columnStart(column);
            x += colW;
            ++steps;
        }
        // x and y1 still belong to the record's last piece, so the mark sits at its end; the
        // maximum keeps it out of the header.
        if (endMarks && r + 1 < list.size()) {
            canvas.fillRectangle(static_cast<int>(x), std::max(c, static_cast<int>(y1) - 2),
                                 static_cast<int>(x + colW), static_cast<int>(y1), 8);
        }
    }

    // The used height of a column: a month shorter than 31 days ends early.
    auto usedHeight = [&](int64_t from, int64_t to) {
        if (scale >= 4 && to - from < 2678400) {
            // The half day absorbs an hour gained or lost: 30 days less an hour are 29.96 and
            // still count as 30.
            const int days = static_cast<int>(static_cast<double>(to - from) / 3600 / 24 + 0.5);
            return static_cast<int>(days * 86400 * g + c);
        }
        return t;
    };
    canvas.drawLine(o, 0, o, usedHeight(t0, columnStart(t0)), 3);
    canvas.drawLine(o, 0, w, 0, 3);
    if (info != nullptr) {
        info->timeStart = t0;
        info->timeEnd = t1;
    }
    // Must not be 0, which doubling would never raise and which would stall the line loop below. A
    // pitch of 1 ends up as 4.
    pitch = std::max(pitch, 1);
    while (pitch < 3) pitch *= 2;

    double x = o;
    int lastNumber = 0;
    bool numbered = false;
    int n = 1;
    for (int64_t column = t0; column < t1 && n <= 1000; ++n) {
        const int64_t next = columnStart(column);
        const bool small = graph->size == 0;
        bool labelled = true;
        if (scale == 0) {
            labelled = n % 5 == 0;
        } else if ((scale == 1 || scale == 3) && small) {
            labelled = n % 2 == 0;
        }
        if (labelled && graph->xTicks) {
            const std::string label = columnLabel(column);
            const int length = static_cast<int>(label.size());
            int lx = static_cast<int>((colW - fw * length) / 2 + x);
            if (scale == 0) lx -= length == 1 ? 1 : 3;
            canvas.drawText(kind, lx, 2, label, 6);
        }
        const int used = usedHeight(column, next);
        if (info != nullptr) {
            if (column == t0) {
                info->start = c;
                info->length = t - c;
            }
            const int xi = static_cast<int>(x);
            info->parts.push_back(
                {xi, static_cast<int>(x + colW) - xi, next - column, used - c + 1});
        }
        const int border = static_cast<int>(x + colW);
        const bool last = next >= t1;
        // The border of a labelled column runs up through the header. The last border stops where
        // a short month ends.
        canvas.drawLine(border, labelled ? 0 : c, border, last ? used : t, 3);
        int i = 0;
        for (int y = c; y <= used; y += pitch, ++i) {
            const bool major = i % unit.step == 0;
            canvas.drawLine(static_cast<int>(x), y, static_cast<int>(x + colW), y, major ? 5 : 3);
            if (column != t0 || !graph->yTicks || !major) continue;
            // Below the month scale a number is centred on its line, so the topmost would reach
            // into the header; days of a month stand under their line.
            if (i == 0 && scale < 4) continue;
            const int ny = scale < 4 ? y - fh / 2 : y;
            // Leaves out a number that would crowd the previous one or the bottom edge.
            if ((numbered && ny - lastNumber <= fh + 2) || y + fh + 1 >= t) continue;
            canvas.drawText(kind, 1, ny, padded ? int2str(rowBase + i, true) : int2str(rowBase + i),
                            6);
            lastNumber = ny;
            numbered = true;
        }
        x += colW;
        column = next;
    }

    if (unit.column != nullptr) {
        canvas.drawText(kind, 11, 0, unit.column, 6);
        canvas.drawText(kind, 6, 3, "\\", 6);
        canvas.drawText(kind, 1, 6, unit.row, 6);
    }
}

// Up and down records alternate: intervals 0-100 and 130-200 give 100 s in colour 10, 30 s in
// colour 8 and 70 s in colour 10.
Graph::TabularUptimePart::TabularUptimePart(const GraphContext& context, const UptimeSeries& series)
    : TabularPart(context, true) {
    const auto& intervals = series.intervals;
    for (size_t i = 0; i < intervals.size(); ++i) {
        records_.push_back({intervals[i].first, intervals[i].second - intervals[i].first, {10}, 1});
        if (i + 1 < intervals.size()) {
            records_.push_back(
                {intervals[i].second, intervals[i + 1].first - intervals[i].second, {8}, 0});
        }
    }
}

Graph::TabularEnumPart::TabularEnumPart(const GraphContext& context, const EnumSeries& series)
    : TabularPart(context, false) {
    const auto& severity = series.main.stateSeverity;
    // The worst severity among the states decides: 8 before 9 before 10. States without a severity
    // are passed over, and if none has one the empty set leaves the stretch unpainted.
    auto colourOf = [&](uint32_t states) {
        bool ok = false;
        bool warning = false;
        bool error = false;
        for (int bit = 0; bit < 32; ++bit) {
            if ((states & (1u << bit)) == 0) continue;
            const auto it = severity.find(bit);
            if (it == severity.end()) continue;
            ok = ok || it->second == 0;
            warning = warning || it->second == 1;
            error = error || (it->second != 0 && it->second != 1);
        }
        if (error) return std::set<int>{8};
        if (warning) return std::set<int>{9};
        if (ok) return std::set<int>{10};
        return std::set<int>{};
    };
    for (const auto& run : series.main.runs) {
        const EnumPoint* p = nullptr;
        for (const EnumPoint& q : run) {
            if (q.loss > 0.99) {
                p = nullptr;
                continue;
            }
            if (p == nullptr) {
                // One second long, because draw() skips records without a duration.
                records_.push_back({q.time, 1, colourOf(q.states), 1});
            } else {
                records_.push_back({p->time, q.time - p->time, colourOf(p->states | q.states), 1});
            }
            p = &q;
        }
    }
}

}  // namespace grapher
