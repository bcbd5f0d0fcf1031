// A graph picture: the measurements of one or more checks over a time span,
// drawn as a vertical stack of parts (error lines, a curve plot, time axes,
// state charts, uptime bars) or as one calendar table, on a canvas that a
// factory makes once the layout knows the height. draw() can also describe
// where the plot areas lie, so that a page maps clicks back to times.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/time_zone.h"
#include "common/units.h"
#include "render/grapher/canvas.h"

namespace grapher {

// A value that is not finite (NaN) is absent.
constexpr double ABSENT = std::numeric_limits<double>::quiet_NaN();

struct DataPoint {
    int64_t time;
    double min;
    double avg;
    double max;
    double loss;  // fraction 0 to 1 of the interval's samples lost or missing
};

// Points in time order without gaps; no line is drawn between two runs.
using Run = std::vector<DataPoint>;

struct DataSeries {
    std::vector<Run> runs;
    units::Unit unit;  // its binary flag asks for axis steps in powers of 1024
    double warnIfBelow = ABSENT;
    double warnIfAbove = ABSENT;
    double alertIfBelow = ABSENT;
    double alertIfAbove = ABSENT;
    double plotMin = ABSENT;  // fixed ends of the value axis
    double plotMax = ABSENT;
    // Statistics over the span, valid only when max >= min; the average is
    // sum / count.
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0;
    uint32_t count = 0;
};

struct ContinuousSeries {
    DataSeries main;      // solid
    DataSeries forecast;  // dashed
    std::string label;
};

// Series that share one value axis.
using ContinuousGroup = std::vector<ContinuousSeries>;

struct EnumPoint {
    int64_t time;
    uint32_t states;  // bit i: state i held during the interval
    double loss;
};

struct EnumDataSeries {
    std::vector<std::vector<EnumPoint>> runs;
    std::map<int, std::string> stateNames;
    std::map<int, int> stateSeverity;  // 0 ok, 1 warning, 2 error
};

struct EnumSeries {
    EnumDataSeries main;
    EnumDataSeries forecast;  // drawn by no part
    std::string label;
};

using EnumChart = std::vector<EnumSeries>;

// Periods in which the host was up, in time order.
using UptimeInterval = std::pair<int64_t, int64_t>;

struct UptimeSeries {
    std::vector<UptimeInterval> intervals;
    std::string label;
};

struct GraphError {
    std::string first;
    std::string second;
};

// For a graph: the y and height of one plot area (span and usedLength 0).
// For a table: the x and width of one column, the seconds it covers and the
// height it uses.
struct PartExtent {
    int start = 0;
    int length = 0;
    int64_t span = 0;
    int usedLength = 0;
};

struct GraphInfo {
    bool canZoom = false;
    bool tabular = false;
    // A graph's plot area x and width; a table's cell area y and height.
    int start = 0;
    int length = 0;
    int64_t timeStart = 0;
    int64_t timeEnd = 0;
    std::vector<PartExtent> parts;
};

struct Margins {
    int left;
    int right;
};

class Graph;

// What every part of one drawing shares.
struct GraphContext {
    const Graph* graph;
    TimeZone timeZone;
    CanvasFactory* factory;
    int width;
    int fontKind;
    int fontHeight;
    int fontWidth;
};

class Graph {
  public:
    static constexpr int CARTESIAN = 0;
    static constexpr int TABULAR = 1;

    Graph(int type, int64_t start, int64_t end);

    int type;
    int size = 1;  // 0 small (200 pixels wide), 1 medium (600), 2 large (1000)
    int64_t start;
    int64_t end;
    bool showMinMax = false;
    bool showPktLoss = false;
    bool xTicks = true;
    bool yTicks = true;
    bool topDetails = true;
    int timeScale;  // 0 (hours) to 6 (months)

    // Deques: a reference that an add returned stays valid after the next.
    std::deque<ContinuousGroup> continuousGroups;
    std::deque<EnumChart> enumCharts;
    std::vector<UptimeSeries> uptimeSeries;
    std::vector<GraphError> errors;

    ContinuousGroup& addContinuousGroup();
    EnumChart& addEnumChart();
    void addUptimeSeries(const std::vector<UptimeInterval>& intervals, const std::string& label);

    // Draws the picture on the canvas that it makes through the factory
    // (once per factory). info, when given, is filled as GraphInfo says.
    // An image size other than 0 to 2 is an error::EFatal "Unhandled graph
    // size" before anything is drawn.
    void draw(CanvasFactory& factory, const TimeZone& timeZone, GraphInfo* info) const;

    // The label text of a time at this graph's time scale and size.
    std::string formatTime(int64_t time, const TimeZone& timeZone, bool withSeconds) const;

    // The coarseness of the time axis for a span (type 1 has lower bounds
    // for the first two levels).
    static int computeTimeScale(int type, int64_t start, int64_t end);

    // The parts of a drawing (graph_parts.h).
    class GraphPart;
    class ErrorPart;
    class XAxisPart;
    class SlaveXAxisPart;
    class ContinuousPart;
    class EnumPart;
    class UptimePart;
    class OldStyleUptimePart;
    class TabularPart;
    class TabularEnumPart;
    class TabularUptimePart;
};

// The exception's message as a one-line picture in the small font, on a
// fresh factory, for when draw failed.
void drawErrorImage(CanvasFactory& factory, const error::Exception& exception);

}  // namespace grapher
