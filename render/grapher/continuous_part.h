// The curve plot: every continuous group of a graph in one plot area above
// the master time axis, one value axis a group (the first on the left, the
// others side by side on the right), all divided into one shared number of
// intervals so that one set of grid lines serves them all.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "common/units.h"
#include "render/grapher/graph_parts.h"

namespace grapher {

class Graph::ContinuousPart : public Graph::GraphPart {
  public:
    struct Candidate {
        int count;
        int subdivision;
        double low;
        double high;
    };

    struct ValueScale {
        const ContinuousGroup* group;
        units::Unit unit;  // of the group's first series
        double dataMin;
        double dataMax;
        double low = 0;
        double high = 0;
        int labelWidth = 0;
        int top = 0;
        int plotHeight = 0;
        int axisX = 0;
        int axisWidth = 0;

        // The row of a value, clipped to the plot.
        int row(double value) const;
    };

    struct LegendEntry {
        const DataSeries* series;
        std::string label;
        size_t scale;
    };

    // Throws error::EFatal "Could not find common y-axis division" when the
    // axes cannot share a division, and the range errors of
    // candidateDivisions for data below zero.
    ContinuousPart(const GraphContext& context, const XAxisPart& axis,
                   const std::deque<ContinuousGroup>& groups);

    void margins(Margins& out) override;
    int height() override;
    void draw(int y, Canvas& canvas, GraphInfo* info) override;

    const std::vector<ValueScale>& scales() const { return scales_; }
    int divisions() const { return divisions_; }
    int subdivisions() const { return subdivisions_; }

    // Axis step n: 1, 2, 5, 10 ... 500 for n = 0 to 8, times 1000 (1024 for
    // a binary unit, whose steps 7 and 8 are then 256 and 512) for each
    // further 9; negative n divides.
    static double step(int n, bool binary);
    // The minor subdivision of step n: 2 or 5.
    static int subdivision(int n);
    // The divisions of [a, b] from the finest to the coarsest.
    static std::vector<Candidate> candidateDivisions(double a, double b, bool binary);

  private:
    void drawSeries(Canvas& canvas, const ValueScale& scale, const DataSeries& series, int colour,
                    bool dashed) const;
    void drawBands(Canvas& canvas, const ValueScale& scale, const DataSeries& series) const;
    void drawZones(Canvas& canvas, const ValueScale& scale, const DataSeries& series) const;

    const XAxisPart* axis_;
    const std::deque<ContinuousGroup>* groups_;
    std::vector<ValueScale> scales_;
    std::vector<LegendEntry> legend_;
    int divisions_ = 0;
    int subdivisions_ = 0;
    int partHeight_ = 0;
    bool single_ = false;
};

}  // namespace grapher
