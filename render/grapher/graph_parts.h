// The parts of a graph drawing. Each is asked for its side margins, is given
// the margins that all parts share, then reports its height and draws
// itself with its top at a row. The parts exist only while draw() runs.
#pragma once

#include <vector>

#include "render/grapher/graph.h"

namespace grapher {

class Graph::GraphPart {
  public:
    explicit GraphPart(const GraphContext& context);
    virtual ~GraphPart();
    GraphPart(const GraphPart&) = delete;
    GraphPart& operator=(const GraphPart&) = delete;

    virtual void margins(Margins& out) = 0;
    virtual void setMargins(int left, int right);
    virtual int height() = 0;
    virtual void draw(int y, Canvas& canvas, GraphInfo* info) = 0;

  protected:
    const GraphContext* context;
    const Graph* graph;
    int left = 0;
    int right = 0;
};

// One line of two texts side by side.
class Graph::ErrorPart : public Graph::GraphPart {
  public:
    ErrorPart(const GraphContext& context, const GraphError& error);
    void margins(Margins& out) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

  private:
    const GraphError* error_;
};

// The master time axis: its ticks serve every part's grid, and timeToX maps
// times to columns for all of them.
class Graph::XAxisPart : public Graph::GraphPart {
  public:
    struct Tick {
        int64_t time;
        bool major;
    };

    XAxisPart(const GraphContext& context, bool hasCurves, bool hasEnum);
    void margins(Margins& out) override;
    // Stores the margins and builds the ticks.
    void setMargins(int left, int right) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

    // Times outside the span land on the plot's edges.
    int timeToX(int64_t time) const;
    const std::vector<Tick>& ticks() const { return ticks_; }
    // The ends of the axis line.
    int lineStart() const;
    int lineEnd() const;

  private:
    void buildTicks();

    bool xTicks_;
    bool hasCurves_;
    bool hasEnum_;
    std::vector<Tick> ticks_;
};

// A thin strip between charts that repeats the master's tick marks.
class Graph::SlaveXAxisPart : public Graph::GraphPart {
  public:
    SlaveXAxisPart(const GraphContext& context, const XAxisPart& master);
    void margins(Margins& out) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

  private:
    const XAxisPart* master_;
};

// The column of a time in a plot from left to width - right - 1, the span
// [start, end] spread over it; outside times on the edges.
int timeToColumn(int64_t time, int64_t start, int64_t end, int left, int right, int width);

// Vertical grid lines at the master's ticks, solid for major, dashed for
// minor ones, from row top to row bottom.
void drawTickGrid(const Graph::XAxisPart& axis, Canvas& canvas, int top, int bottom);

}  // namespace grapher
