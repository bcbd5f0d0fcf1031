// The calendar table that a table graph of one uptime or one enumeration
// series is drawn as: a column per period of the time scale (a minute, an
// hour, a day or a month), time running downwards inside a column, each
// record a coloured block from its start row as tall as its duration,
// continued at the top of the next column where it crosses a column's end.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "render/grapher/graph_parts.h"

namespace grapher {

struct TabularRecord {
    int64_t start;
    int64_t duration;
    std::set<int> colours;
    int kind;  // 1 a data record, 0 a gap between uptime intervals
};

class Graph::TabularPart : public Graph::GraphPart {
  public:
    // Throws error::EFatal "Unhandled graph size" for a size outside 0 to 2.
    TabularPart(const GraphContext& context, bool endMarks);
    void margins(Margins& out) override;
    // Anything but {0, 0} is an assertion failure: the table is always the
    // only part of its graph.
    void setMargins(int left, int right) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;
    virtual const std::vector<TabularRecord>& records() const = 0;

    // The start of the column after the one that holds t.
    int64_t columnStart(int64_t t) const;
    std::string columnLabel(int64_t t) const;

  protected:
    bool endMarks;
    int tableHeight;
};

class Graph::TabularUptimePart : public Graph::TabularPart {
  public:
    TabularUptimePart(const GraphContext& context, const UptimeSeries& series);
    const std::vector<TabularRecord>& records() const override { return records_; }

  private:
    std::vector<TabularRecord> records_;
};

class Graph::TabularEnumPart : public Graph::TabularPart {
  public:
    TabularEnumPart(const GraphContext& context, const EnumSeries& series);
    const std::vector<TabularRecord>& records() const override { return records_; }

  private:
    std::vector<TabularRecord> records_;
};

}  // namespace grapher
