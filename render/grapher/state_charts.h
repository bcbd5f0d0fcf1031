// The parts that show state data as coloured bars along the time axis: an
// enumeration chart (a 40-row band a series, coloured by the states that
// held, with their severity below, and a legend of state names), the uptime
// chart (27 rows a series, green while up, red between two up intervals)
// and the old-style uptime list that replaces a graph of one uptime series.
#pragma once

#include <map>
#include <set>

#include "render/grapher/graph_parts.h"

namespace grapher {

class Graph::EnumPart : public Graph::GraphPart {
  public:
    EnumPart(const GraphContext& context, const XAxisPart& axis, const EnumChart& chart);
    void margins(Margins& out) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

    // The state's palette colour; a state seen first takes the next one.
    int colourOf(int state);

  private:
    struct Placement {
        int row;
        int column;
    };
    // Where the legend entries of the states go, in the order given; and
    // the number of rows that hold an entry.
    std::vector<Placement> place(const std::vector<std::string>& names, int& rows) const;
    void drawSeries(int y, Canvas& canvas, const EnumSeries& series);

    const XAxisPart* axis_;
    std::map<int, int> stateColours_;
    int nextColour_ = 22;
    const EnumChart* chart_;
};

class Graph::UptimePart : public Graph::GraphPart {
  public:
    UptimePart(const GraphContext& context, const XAxisPart& axis,
               const std::vector<UptimeSeries>& series);
    void margins(Margins& out) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

  private:
    void stretches(int r, Canvas& canvas, const UptimeSeries& series, bool green) const;

    const XAxisPart* axis_;
    const std::vector<UptimeSeries>* series_;
};

class Graph::OldStyleUptimePart : public Graph::GraphPart {
  public:
    OldStyleUptimePart(const GraphContext& context, const UptimeSeries& series);
    void margins(Margins& out) override;
    void setMargins(int left, int right) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

  private:
    int headerHeight_;
    int textOffset_;
    int rowHeight_;
    const UptimeSeries* series_;
};

// The status colour of a state: 10 for severity 0, 9 for 1, 8 for any other
// severity and for a state without one.
int severityColour(const EnumDataSeries& series, int state);

}  // namespace grapher
