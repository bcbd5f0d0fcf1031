/*
 * Turns a graph's data into a picture in two passes over a list of parts stacked from top to
 * bottom. Drawing first chooses the parts: a single table, a lone uptime chart, or a stack built
 * around one master time axis. It then merges the margins the parts ask for, hands the result back
 * to all of them, and adds up their heights, which gives the canvas size. Only then is the canvas
 * made and each part drawn at its own offset. The parts point to the graph and to the shared
 * context instead of copying them, so both must outlive the parts.
 */
#include "render/grapher/graph.h"

#include <algorithm>
#include <memory>

#include "render/grapher/continuous_part.h"
#include "render/grapher/graph_parts.h"
#include "render/grapher/state_charts.h"
#include "render/grapher/tabular_part.h"

namespace grapher {

namespace {

// Seconds of span above which a level applies, coarsest first.
struct ScaleBound {
    int level;
    int32_t cartesian;
    int32_t tabular;
};
// The first bound exceeded wins, so the rows must stay in descending order.
constexpr ScaleBound SCALE_BOUNDS[] = {
    {6, 23328000, 23328000},  // 270 days
    {5, 9676800, 9676800},    // 112 days
    {4, 4838400, 4838400},    // 56 days
    {3, 1296000, 1296000},    // 15 days
    {2, 259200, 172800},      // 3 days, 2 for a table
    {1, 43200, 7200},         // 12 hours, 2 for a table
};

int imageWidth(int size) {
    switch (size) {
        case 0:
            return 200;
        case 1:
            return 600;
        case 2:
            return 1000;
        default:
            throw error::EFatal("Unhandled graph size");
    }
}

using PartList = std::vector<std::unique_ptr<Graph::GraphPart>>;

}  // namespace

Graph::Graph(int type_, int64_t start_, int64_t end_)
    : type(type_), start(start_), end(end_), timeScale(computeTimeScale(type_, start_, end_)) {}

int Graph::computeTimeScale(int type, int64_t start, int64_t end) {
    // In 64 bits: a span of 2^31 s or more read as 32 bits would wrap to the
    // finest level, whose ticks every ten minutes the axis would then walk.
    const int64_t span = end - start;
    for (const ScaleBound& bound : SCALE_BOUNDS) {
        // The comparison is strict: a cartesian span of exactly 43200 s stays at level 0, and one
        // second more gives level 1. A span of 200000 s is level 1 as a cartesian graph but level
        // 2 as a table, whose bound there is 172800. A negative span exceeds no bound and ends at
        // level 0.
        if (span > (type == TABULAR ? bound.tabular : bound.cartesian)) return bound.level;
    }
    return 0;
}

ContinuousGroup& Graph::addContinuousGroup() { return continuousGroups.emplace_back(); }

EnumChart& Graph::addEnumChart() { return enumCharts.emplace_back(); }

void Graph::addUptimeSeries(const std::vector<UptimeInterval>& intervals,
                            const std::string& label) {
    // Intervals and label are copied, so the caller may change or drop its own afterwards.
    uptimeSeries.push_back({intervals, label});
}

void Graph::draw(CanvasFactory& factory, const TimeZone& timeZone, GraphInfo* info) const {
    const int width = imageWidth(size);
    const int fontKind = size == 0 ? 1 : 0;
    FontSize font{};
    factory.fontSize(font, fontKind);
    // Parts keep the address of this local. It is declared before the list that owns them and is
    // therefore destroyed after them.
    const GraphContext context{this, timeZone, &factory, width, fontKind, font.height, font.width};

    // Owned here, so that every path frees them.
    PartList parts;
    // A table can show just one series, so a single error line or second series makes these flags
    // false and even a tabular graph falls through to the stacked layout.
    const bool onlyUptime = errors.empty() && continuousGroups.empty() && enumCharts.empty() &&
                            uptimeSeries.size() == 1;
    const bool onlyEnum = errors.empty() && continuousGroups.empty() && uptimeSeries.empty() &&
                          enumCharts.size() == 1 && enumCharts.front().size() == 1;
    if (type == TABULAR && (onlyUptime || onlyEnum)) {
        if (onlyUptime) {
            parts.push_back(std::make_unique<TabularUptimePart>(context, uptimeSeries.front()));
        } else {
            parts.push_back(std::make_unique<TabularEnumPart>(context, enumCharts.front().front()));
        }
        if (info != nullptr) {
            info->canZoom = true;
            info->tabular = true;
        }
    } else if ((type == CARTESIAN || type == TABULAR) && onlyUptime) {
        parts.push_back(std::make_unique<OldStyleUptimePart>(context, uptimeSeries.front()));
    } else if (type == CARTESIAN || type == TABULAR) {
        for (const GraphError& e : errors) parts.push_back(std::make_unique<ErrorPart>(context, e));
        auto owned =
            std::make_unique<XAxisPart>(context, !continuousGroups.empty(), !enumCharts.empty());
        // Taken before the pointer is moved into the list. The move changes the owner, not the
        // object's address, so the plot, placed above the axis, and the charts below can all refer
        // to it.
        const XAxisPart& axis = *owned;
        if (!continuousGroups.empty()) {
            parts.push_back(std::make_unique<ContinuousPart>(context, axis, continuousGroups));
        }
        parts.push_back(std::move(owned));
        // A slave axis repeats the ticks above each chart that the master is
        // not just above.
        auto afterMaster = [&] {
            // With two state charts and uptime data the order becomes master axis, chart, slave
            // axis, chart, slave axis, uptime. The list is never empty here, because the master
            // was pushed just before.
            if (parts.back().get() != &axis) {
                parts.push_back(std::make_unique<SlaveXAxisPart>(context, axis));
            }
        };
        for (const EnumChart& chart : enumCharts) {
            afterMaster();
            parts.push_back(std::make_unique<EnumPart>(context, axis, chart));
        }
        if (!uptimeSeries.empty()) {
            afterMaster();
            parts.push_back(std::make_unique<UptimePart>(context, axis, uptimeSeries));
        }
        if (info != nullptr) {
            info->canZoom = true;
            info->timeStart = start;
            info->timeEnd = end;
        }
    }

    Margins shared{0, 0};
    for (const auto& part : parts) {
        Margins wish{0, 0};
        part->margins(wish);
        // The widest wish on each side wins, so that all plot areas line up: wishes of 40 and 10
        // beside 25 and 30 give 40 on the left and 30 on the right, which leaves 530 of 600
        // pixels.
        shared.left = std::max(shared.left, wish.left);
        shared.right = std::max(shared.right, wish.right);
    }
    // For a table these two fields mean a vertical position and height, so horizontal values must
    // not be written to them. The flag is read from info itself and is not reset here, so pass in
    // a fresh one.
    if (info != nullptr && !info->tabular) {
        info->start = shared.left;
        info->length = width - shared.right - shared.left;
    }
    int total = 0;
    // Every part has its margins before any height is asked for, so a height may depend on the
    // plot width.
    for (const auto& part : parts) part->setMargins(shared.left, shared.right);
    for (const auto& part : parts) total += part->height();

    // A type that is neither cartesian nor tabular leaves the list empty and asks for a height of
    // 0.
    factory.makeCanvas(width, total);
    Canvas& canvas = *factory.getCanvas();
    int y = 0;
    for (const auto& part : parts) {
        part->draw(y, canvas, info);
        // height() is asked a second time, after drawing, and must give the same answer as in the
        // sum above; otherwise later parts would shift and could run off the canvas.
        y += part->height();
    }
}

void drawErrorImage(CanvasFactory& factory, const error::Exception& exception) {
    const std::string text = exception.message();
    FontSize font{};
    factory.fontSize(font, 0);
    // Sized to fit the text exactly: 20 bytes in a 6 by 13 font make 120 by 13 pixels.
    factory.makeCanvas(static_cast<int>(text.size()) * font.width, font.height);
    factory.getCanvas()->drawText(0, 0, 0, text, 5);
}

Graph::GraphPart::GraphPart(const GraphContext& context_)
    : context(&context_), graph(context_.graph) {}

Graph::GraphPart::~GraphPart() = default;

void Graph::GraphPart::setMargins(int left_, int right_) {
    left = left_;
    right = right_;
}

Graph::ErrorPart::ErrorPart(const GraphContext& context, const GraphError& error)
    : GraphPart(context), error_(&error) {}

void Graph::ErrorPart::margins(Margins& out) { out = {0, 0}; }

int Graph::ErrorPart::height() { return context->fontHeight; }

void Graph::ErrorPart::draw(int y, Canvas& canvas, GraphInfo*) {
    const int plotWidth = context->width - right - left;
    canvas.drawText(context->fontKind, left + 4, y, error_->first, 6);
    // The second text starts a quarter of the way along the plot, less a 4-pixel inset on each
    // side. With a left margin of 40 and a plot width of 530, the texts start at 44 and 174.
    canvas.drawText(context->fontKind, left + 4 + (plotWidth - 8) / 4, y, error_->second, 6);
}

}  // namespace grapher
