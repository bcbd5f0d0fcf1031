/*
 * Turns checks, multi-checks and their series into the panels and datasets of a graph. A single
 * object is fetched through SingleObjectData and gets its own panel, while the other two builders
 * go through a CheckDataBatch and addCheckDatasets or a sum. Those two keep one UnitPanels and one
 * EnumPanels list for the whole graph, which findUnitPanel and findEnumPanel search before they
 * add a panel. A panel they return must be given a dataset straight away, because the next search
 * looks at its first dataset.
 */
#include "cgi/graphimage/graph_building.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <set>

#include "cgi/graphimage/sums.h"
#include "render/grapher/series_records.h"

namespace graphimage {

namespace {

// Stands for "not set" in thresholds, ranges and plot limits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool isSet(const tqlquery::Object& object, const std::string& name) {
    return object.has(name) && !object.is_null(name);
}

// Makes the empty second dataset of an enum chart. It copies the names alone, so main must have
// been through readStates before this is called.
grapher::EnumDataSeries labelsOnly(const grapher::EnumDataSeries& main) {
    grapher::EnumDataSeries secondary;
    secondary.stateNames = main.stateNames;
    return secondary;
}

// Also screens out a forecast that was not requested, whose type is -1.
bool continuousType(int32_t type) { return type == 5 || type == 6; }

// Enters the descendants at all depths but not the object itself. The index holds plain pointers
// into the object tree, so it must not outlive that tree.
void indexBelow(const tqlquery::Object& object, ExpressionIndex& index) {
    for (const auto& child : object.children()) {
        index.emplace(child->id(), child.get());
        indexBelow(*child, index);
    }
}

}  // namespace

// The absolute value wins when both forms are set. As a percentage, 75 in a range of 200 to 1000
// gives 75 / 100 * 800 + 200 = 800. If either end of the range is NaN, the percentage form yields
// NaN too, which means no threshold.
double thresholdValue(const tqlquery::Object& object, double rangeMin, double rangeMax,
                      const std::string& name) {
    if (isSet(object, name)) return object.get_number_opt(name, kNaN);
    const std::string pct = name + "Pct";
    if (isSet(object, pct))
        return object.get_number_opt(pct, kNaN) / 100 * (rangeMax - rangeMin) + rangeMin;
    return kNaN;
}

// The position in the colour string is the state number, and skipped positions leave a hole
// instead of moving later states down. With "g-r" and all three labels present, state 0 gets
// severity 0, state 2 gets severity 2 and state 1 gets neither severity nor name.
void readStates(const tqlquery::Object& object, bool labelOptional,
                grapher::EnumDataSeries& series) {
    const std::string colours = object.get_string_opt("stateColors", "");
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const std::string label = "stateLabel" + std::to_string(i);
        // Tests for presence, not for isSet: a label that is there but null passes, and the state
        // then gets a severity but no name.
        if (!labelOptional && !object.has(label)) continue;
        int colour = -1;
        if (colours[i] == 'r') colour = 2;
        if (colours[i] == 'y') colour = 1;
        if (colours[i] == 'g') colour = 0;
        if (colour < 0) continue;
        const int state = static_cast<int>(i);
        series.stateSeverity[state] = colour;
        if (isSet(object, label)) series.stateNames[state] = object.get_text(label);
    }
}

void buildCheckGraph(grapher::Graph& graph, const cgi::pagepath& path, comquery::Session& session,
                     const GraphRequest& request, const tqlquery::Object& object) {
    try {
        const double rangeMin = object.get_number_opt("rangeMin", kNaN);
        const double rangeMax = object.get_number_opt("rangeMax", kNaN);
        const double warnIfBelow = thresholdValue(object, rangeMin, rangeMax, "warnIfBelow");
        const double warnIfAbove = thresholdValue(object, rangeMin, rangeMax, "warnIfAbove");
        const double alertIfBelow = thresholdValue(object, rangeMin, rangeMax, "alertIfBelow");
        const double alertIfAbove = thresholdValue(object, rangeMin, rangeMax, "alertIfAbove");
        // An explicit plotMin outranks autoscale. With rangeMin 0 and plotMin 20 the limit is 20
        // either way; without plotMin it is NaN under autoscale and 0 otherwise. The same order
        // holds for plotMax.
        const double plotMin = isSet(object, "plotMin") ? object.get_number_opt("plotMin", kNaN)
                               : request.autoscale      ? kNaN
                                                        : rangeMin;
        const double plotMax = isSet(object, "plotMax") ? object.get_number_opt("plotMax", kNaN)
                               : request.autoscale      ? kNaN
                                                        : rangeMax;
        const units::Unit unit = checkUnit(object);
        const units::Unit display = displayUnit(object);

        // The value of getall counts, not its mere presence, so an empty one leaves allRecords
        // false. The constructor waits for the answers, and its failures reach the handlers below.
        SingleObjectData fetched(session, request, object.id(),
                                 !path.getParameter("getall").empty());
        switch (fetched.data.type) {
            case 2:
                graph.addUptimeSeries(uptimeSpans(fetched.data), "");
                break;
            case 3: {
                grapher::EnumDataSeries main;
                // In a ReportResultGraph a coloured state may lack a label; in other classes such
                // a state is dropped.
                readStates(object, object.className() == "ReportResultGraph", main);
                grapher::EnumDataSeries secondary = labelsOnly(main);
                addEnumRecords(main, fetched.data);
                graph.addEnumChart().push_back({main, secondary, ""});
                break;
            }
            case 5:
            case 6: {
                grapher::DataSeries main;
                main.unit = unit;
                grapher::DataSeries secondary;
                secondary.unit = unit;
                addContinuous(main, fetched.data);
                // A forecast is used for type 5 only, and only if its own answer is of a
                // continuous type; otherwise the second series stays empty.
                if (fetched.data.type == 5 && continuousType(fetched.forecast.type))
                    addContinuous(secondary, fetched.forecast);
                // Thresholds and limits go in before convertToUnit, since values set after that
                // call could not take part in the conversion.
                main.warnIfBelow = warnIfBelow;
                main.warnIfAbove = warnIfAbove;
                main.alertIfBelow = alertIfBelow;
                main.alertIfAbove = alertIfAbove;
                main.plotMin = plotMin;
                main.plotMax = plotMax;
                grapher::convertToUnit(main, display);
                // An accumulation has no forecast: its empty second series
                // stays in the stored unit.
                if (fetched.data.type == 5) grapher::convertToUnit(secondary, display);
                graph.addContinuousGroup().push_back({main, secondary, ""});
                break;
            }
            default:
                // FatalPage is no error::Exception, so this text passes the handlers below without
                // getting their prefix.
                fatalPage("Got unknown datatype1: " + std::to_string(fetched.data.type));
        }
    } catch (const errors::tql& e) {
        // A series that was never written: the page shows an image here,
        // so the answer is a picture that says so, not a text page.
        if (e.code() != kNoSeriesYet)
            fatalPage("Couldn't get data for check " + object.id() + ": " + e.message());
        // Execution carries on after the handler, so the display options below are set for this
        // graph as well.
        graph.errors.push_back({object.get_string_opt("name", ""), kNoDataYet});
    } catch (const error::Exception& e) {
        fatalPage("Couldn't get data for check " + object.id() + ": " + e.message());
    }
    // Presence alone decides for these five options: "noxticks=0" still turns the ticks off.
    graph.showMinMax = path.hasParameter("show_minmax");
    graph.showPktLoss = path.hasParameter("show_pktloss");
    graph.xTicks = !path.hasParameter("noxticks");
    graph.yTicks = !path.hasParameter("noyticks");
    graph.topDetails = !path.hasParameter("notopdetails");
}

// An object listed twice is requested once, because the ids form a set, but it still gets a
// dataset for each time it is listed.
void buildChecksGraph(grapher::Graph& graph, comquery::Session& session,
                      const GraphRequest& request, std::vector<const tqlquery::Object*> objects) {
    std::set<std::string> ids;
    for (const tqlquery::Object* o : objects) ids.insert(o->id());
    // Built before the labels are read and sorted, so the requests are already under way during
    // that work.
    CheckDataBatch batch(session, request, ids);
    std::vector<std::pair<std::string, const tqlquery::Object*>> labelled;
    for (const tqlquery::Object* o : objects) labelled.emplace_back(o->get_text("longLabel"), o);
    // Compares the labels alone. Comparing whole pairs would order equal labels by pointer value,
    // which can differ between runs; the stable sort keeps them in the order given.
    std::stable_sort(labelled.begin(), labelled.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    UnitPanels units;
    EnumPanels enums;
    for (const auto& [label, o] : labelled)
        addCheckDatasets(graph, units, enums, batch, o->id(), label);
}

// Sorts the children of multiCheck in place, which is why it isn't const. Each series then builds
// and awaits its own batch in turn, while the panel lists are shared, so series with compatible
// units end up in one panel.
void buildMultiCheckGraph(grapher::Graph& graph, comquery::Session& session,
                          const GraphRequest& request, tqlquery::Object& multiCheck) {
    multiCheck.sort_children({"name", true});
    UnitPanels units;
    EnumPanels enums;
    for (const auto& child : multiCheck.children())
        if (child->className() == "Series")
            addSeriesDatasets(graph, units, enums, session, request, *child);
}

// Adds one dataset, or one entry in graph.errors when the series was never written, so that a
// check without data doesn't stop the others. Unlike buildCheckGraph, it sets no thresholds or
// plot limits.
void addCheckDatasets(grapher::Graph& graph, UnitPanels& units, EnumPanels& enums,
                      CheckDataBatch& batch, const std::string& id, const std::string& label) {
    const tqlquery::Object* check = nullptr;
    CheckData data;
    CheckData forecast;
    try {
        batch.getCheckData(id, check, data, forecast);
    } catch (const errors::tql& e) {
        // Other failures go on to the caller unchanged.
        if (e.code() != kNoSeriesYet) throw;
        graph.errors.push_back({label, kNoDataYet});
        return;
    }
    const units::Unit unit = checkUnit(*check);
    const units::Unit display = displayUnit(*check);
    switch (data.type) {
        case 2:
            graph.addUptimeSeries(uptimeSpans(data), label);
            break;
        case 3: {
            grapher::EnumDataSeries main;
            readStates(*check, false, main);
            grapher::EnumDataSeries secondary = labelsOnly(main);
            addEnumRecords(main, data);
            // The names must be in main by now, since they decide which panel it joins.
            findEnumPanel(graph, enums, main).push_back({main, secondary, label});
            break;
        }
        case 5:
        case 6: {
            grapher::DataSeries main;
            main.unit = unit;
            grapher::DataSeries secondary;
            secondary.unit = unit;
            addContinuous(main, data);
            // Has to precede findUnitPanel, which compares the main.unit of a panel's first
            // dataset with the display unit passed in.
            grapher::convertToUnit(main, display);
            if (data.type == 5) {
                if (continuousType(forecast.type)) addContinuous(secondary, forecast);
                grapher::convertToUnit(secondary, display);
            }
            findUnitPanel(graph, units, display).push_back({main, secondary, label});
            break;
        }
        default:
            fatalPage("Got unknown datatype3: " + std::to_string(data.type));
    }
}

// Gathers the checks named by all expressions below the series, so that one batch can request them
// together, then draws just the expression the series points to. A root that is neither a
// CheckExpression nor a SumExpression adds nothing.
void addSeriesDatasets(grapher::Graph& graph, UnitPanels& units, EnumPanels& enums,
                       comquery::Session& session, const GraphRequest& request,
                       const tqlquery::Object& series) {
    ExpressionIndex index;
    indexBelow(series, index);
    std::set<std::string> ids;
    for (const auto& [id, e] : index) {
        if (e->className() == "CheckExpression" && isSet(*e, "check"))
            ids.insert(e->get_object("check"));
        // This expression names a set of checks, and the id set drops those already collected from
        // other expressions.
        if (e->className() == "MultiCheckExpression") {
            std::list<std::string> checks;
            e->get_objectset("check", checks);
            ids.insert(checks.begin(), checks.end());
        }
    }
    CheckDataBatch batch(session, request, ids);
    if (!isSet(series, "expression")) return;
    const auto root = index.find(series.get_object("expression"));
    // An expression that isn't among the descendants of the series yields neither a dataset nor an
    // error.
    if (root == index.end()) return;
    const std::string label = series.get_text("name");
    const tqlquery::Object& e = *root->second;
    if (e.className() == "CheckExpression") {
        if (isSet(e, "check"))
            addCheckDatasets(graph, units, enums, batch, e.get_object("check"), label);
    } else if (e.className() == "SumExpression") {
        try {
            std::vector<grapher::DataSeries> sums = evaluateSumExpression(e, index, batch);
            // No result means nothing to draw, whereas more than one breaks the rule that a series
            // is one dataset.
            if (sums.empty()) return;
            if (sums.size() != 1) error::assertFail("Not one result of sum");
            grapher::DataSeries empty;
            empty.unit = sums.front().unit;
            // The unit has been copied to the empty series, and the panel is looked up, before the
            // move takes the contents of the sum.
            findUnitPanel(graph, units, sums.front().unit)
                .push_back({std::move(sums.front()), empty, label});
        } catch (const errors::EDataseries& failure) {
            // A sum that can't be computed costs this series alone: its message is listed under
            // the label, and the caller goes on to the next series.
            graph.errors.push_back({label, failure.message()});
        }
    }
}

// Returns the first panel whose leading dataset has a compatible unit, or else a new, still empty
// one. The list keeps the address of the new panel, so the graph must not move its panels when
// others are added.
grapher::ContinuousGroup& findUnitPanel(grapher::Graph& graph, UnitPanels& panels,
                                        const units::Unit& unit) {
    for (auto& [panelUnit, panel] : panels)
        if (!panel->empty() && units::Unit::compatible(panel->front().main.unit, unit))
            return *panel;
    grapher::ContinuousGroup& created = graph.addContinuousGroup();
    panels.emplace_back(unit, &created);
    return created;
}

// Two checks share a chart when their state numbers and labels are all equal; differing severities
// don't separate them. An empty panel is an assertion failure here, whereas findUnitPanel passes
// over one.
grapher::EnumChart& findEnumPanel(grapher::Graph& graph, EnumPanels& panels,
                                  const grapher::EnumDataSeries& main) {
    for (grapher::EnumChart* panel : panels) {
        if (panel->empty()) error::assertFail("Empty enum axis");
        if (panel->front().main.stateNames == main.stateNames) return *panel;
    }
    grapher::EnumChart& created = graph.addEnumChart();
    panels.push_back(&created);
    return created;
}

}  // namespace graphimage
