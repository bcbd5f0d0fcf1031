// Filling a graph with the datasets of the objects a request names: one
// check (or check accumulation, stored report graph, domain export) with
// its thresholds, plot limits, forecast and display options; several
// checks, one dataset each, labelled by their long labels; and a
// multi-check, one dataset per series, a series being one check or a sum.
// In the graphs of several datasets, measured values of compatible units
// share a panel, and states with equal labels share one.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/graphimage/check_data.h"
#include "cgi/pagepath.h"
#include "cgi/result_object.h"
#include "render/grapher/graph.h"

namespace graphimage {

// The status of a data request for a series that was never written (the
// object has no time-series index yet), and what its graph says instead.
constexpr int32_t kNoSeriesYet = 7;
inline constexpr const char* kNoDataYet = "No data yet";

// The continuous panels of one graph with the unit each was made for.
using UnitPanels = std::vector<std::pair<units::Unit, grapher::ContinuousGroup*>>;
using EnumPanels = std::vector<grapher::EnumChart*>;

// A threshold: the real value of name, else of name + "Pct" as a percentage
// of [rangeMin, rangeMax], else NaN.
double thresholdValue(const tqlquery::Object& object, double rangeMin, double rangeMax,
                      const std::string& name);

// The states of an enumerated check: for each position i of "stateColors"
// ('r' red 2, 'y' yellow 1, 'g' green 0, others none) the colour, and the
// text of "stateLabel" + i as the label. A position without a label is
// skipped unless labelOptional, which only gives no label.
void readStates(const tqlquery::Object& object, bool labelOptional,
                grapher::EnumDataSeries& series);

// Any failure of the single-object graph but the program's own ends the
// request with "Couldn't get data for check <id>: <message>".
void buildCheckGraph(grapher::Graph& graph, const cgi::pagepath& path, comquery::Session& session,
                     const GraphRequest& request, const tqlquery::Object& object);
void buildChecksGraph(grapher::Graph& graph, comquery::Session& session,
                      const GraphRequest& request, std::vector<const tqlquery::Object*> objects);
void buildMultiCheckGraph(grapher::Graph& graph, comquery::Session& session,
                          const GraphRequest& request, tqlquery::Object& multiCheck);

void addCheckDatasets(grapher::Graph& graph, UnitPanels& units, EnumPanels& enums,
                      CheckDataBatch& batch, const std::string& id, const std::string& label);
void addSeriesDatasets(grapher::Graph& graph, UnitPanels& units, EnumPanels& enums,
                       comquery::Session& session, const GraphRequest& request,
                       const tqlquery::Object& series);

grapher::ContinuousGroup& findUnitPanel(grapher::Graph& graph, UnitPanels& panels,
                                        const units::Unit& unit);
grapher::EnumChart& findEnumPanel(grapher::Graph& graph, EnumPanels& panels,
                                  const grapher::EnumDataSeries& main);

}  // namespace graphimage
