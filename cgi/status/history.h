// The history pages of checks: one check, a MultiCheck or a free list of
// checks drawn over time as pictures of graphimage.cgi (log checks as their
// paged log), with the period chooser, a custom window, the forecast, the
// option switches and the navigation backwards and forwards in time.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "cgi/widgets/content.h"
#include "cgi/widgets/image.h"
#include "cgi/widgets/table.h"

namespace cgi::status {

// What the history page learnt of the shown object, for the graph blocks
// and option boxes of the same request.
struct HistoryKinds {
    bool uptime = false;
    bool log = false;
    bool namedStates = false;
    bool multiCheck = false;
    bool checkList = false;
};
HistoryKinds& history_kinds();

// The graph period choices: the period types of up to three graphs each,
// 6 standing for no further graph; the first is the span of a graph.
inline constexpr int32_t kGraphPeriodRows = 18;
using GraphPeriodRow = std::array<int32_t, 3>;
const std::array<GraphPeriodRow, kGraphPeriodRows>& graphPeriodTable();

// The flags of one graph picture.
struct GraphFlags {
    bool forecast = false;
    bool minMax = false;
    bool noResponse = false;
    bool autoScale = false;
    bool tableStyle = false;
    bool xTicks = true;
    bool yTicks = true;
    bool topDetails = true;
};

// The picture's address: "graphimage.cgi?" with "check=" the object, or,
// for an empty object id, "checks=" the checks in ascending order, each
// after a blank (blanks and backslashes inside escaped), then the window,
// the session's link parameters, the flags, the graph size, the store
// (when not negative) and the time zone (when one is set).
std::string history_graph_url(const std::string& objectId, const std::set<std::string>& checks,
                              int32_t graphSize, int64_t start, int64_t end,
                              const GraphFlags& flags, int64_t store);
// The picture; with useStore it first registers a variable store for the
// page's zoom script, for the first eight pictures of a response. Without
// a store (refused, or past those) the picture is drawn without zooming.
GenericImage* history_graph_image(const std::string& objectId, const std::set<std::string>& checks,
                                  int32_t graphSize, int64_t start, int64_t end,
                                  const GraphFlags& flags, bool useStore);

// One graph of the page appended to table: on the first its title, then
// its range and span name, and the arrows back and forward in time by step
// around the picture. windowSize grows by what the graph needs.
void history_graph_block(tabular& table, const tqlquery::Object* shown,
                         const tqlquery::Object* node, const std::set<std::string>& checks,
                         const pagepath& page, int64_t start, int64_t end, int32_t periodType,
                         int64_t step, int32_t& windowSize, bool forecast, bool first);

// A switch of the option boxes: links to the page with the parameter
// flipped between "yes" and "no".
content* option_toggle(const pagepath& page, const std::string& parameter);
content* graph_options_box(const pagepath& page, bool noResponse, bool header);
content* table_options_box(const pagepath& page, bool uptime);
content* uptime_legend_box(const pagepath& page, bool legend);
// The box the kind of the page's "check" (else "domexp") offers; null for
// none, for a list of checks and in the handheld style.
content* history_left_boxes(const pagepath& page, bool tabular);

// The history page 1.1.T.1 and its sub-pages.
content* check_history_page(const pagepath& current);

}  // namespace cgi::status
