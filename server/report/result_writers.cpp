/*
 * Turns names, texts and graph settings into property vectors and creates one object from each
 * vector below a given parent in the object database. The five creators return the new object's
 * id, which a caller passes back as the parent of the next level, so a folder has to exist before
 * its rows. They draw from one process-wide order counter as they run, so the sequence of calls
 * decides the sequence of siblings. An empty origin or an unset threshold is left out of the
 * vector rather than written as a placeholder.
 */
#include "server/report/result_writers.h"

#include <cmath>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"

namespace reporter {

namespace {

constexpr int32_t kDebug = 0x1000;

constexpr uint32_t kName = 51;
constexpr uint32_t kDataType = 313;
constexpr uint32_t kPlotMin = 326;
constexpr uint32_t kPlotMax = 327;
constexpr uint32_t kFolderType = 340;
constexpr uint32_t kOriginNode = 341;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kComment = 524;
constexpr uint32_t kStateColors = 554;
constexpr uint32_t kText = 1700;
constexpr uint32_t kOrder = 2200;
constexpr uint32_t kUnit = 2300;
// First of 32 consecutive property ids, 2800 to 2831; createResultGraph reaches the others by
// adding an index.
constexpr uint32_t kStateLabel0 = 2800;
constexpr uint32_t kShowMinMax = 3002;
constexpr uint32_t kShowNoResponse = 3003;
constexpr uint32_t kTabularUptime = 3006;
constexpr uint32_t kPreferredUnit = 3010;
constexpr uint32_t kPreferredBinary = 3011;

uint32_t orderCounter = 1;

// The number is drawn before the creation is attempted, so a refused creation leaves a gap: the
// numbers rise but need not be contiguous.
void addOrder(tql::property_vector& v) {
    v.push_back(tql::property_uint_t::create(kOrder, takeOrder()));
}

void addOrigin(tql::property_vector& v, const tql::id_t& origin) {
    if (origin.empty()) return;
    tql::object_ref_t ref;
    ref.id = origin;
    tql::addObjectProperty(v, kOriginNode, ref);
}

// A refused creation is logged with the parent and passed on; the text
// before the parent is the caller's, blank or not.
tql::id_t createLogged(tqlutil::dbms_link& link, const tql::id_t& parent, uint32_t tqlClass,
                       tql::property_vector& v, const char* failureText) {
    // Only errors::tql is logged here; other exceptions pass without a line. The bare throw hands
    // on the original exception, so a caller can still tell refusals apart by code().
    try {
        return tqlutil::create(parent, tqlClass, v, 0, link).new_id;
    } catch (const errors::tql& e) {
        log_message(failureText + tql::id_t::toString(parent) + ": " + e.message() + " , " +
                        std::to_string(e.code()),
                    0);
        throw;
    }
}

// Zero is storable, while the -1 that GraphSettings starts with means not set, so a bound the
// caller never touched adds no property.
bool storable(double value) { return !std::isnan(value) && value >= 0; }

}  // namespace

uint32_t takeOrder() { return orderCounter++; }

tql::id_t createResultFolder(tqlutil::dbms_link& link, const tql::id_t& parent,
                             result_folder_type type, const std::string& name,
                             const tql::id_t& origin) {
    tql::property_vector v;
    tql::addEnumProperty(v, kFolderType, type, kResultFolderTypeEnum);
    tql::appendStringProperty(v, kName, name);
    addOrder(v);
    addOrigin(v, origin);
    return createLogged(link, parent, classid::ReportResultFolder, v,
                        "Caught exception during creation of ReportResultFolder with parent ");
}

tql::id_t createResultRow(tqlutil::dbms_link& link, const tql::id_t& parent,
                          const std::string& name, const std::string& text,
                          const tql::id_t& origin) {
    tql::property_vector v;
    addOrder(v);
    tql::appendStringProperty(v, kName, name);
    tql::appendStringProperty(v, kText, text);
    addOrigin(v, origin);
    return createLogged(link, parent, classid::ReportResultRow, v,
                        "Caught exception during creation of ReportResultRow with parent");
}

tql::id_t createResultLog(tqlutil::dbms_link& link, const tql::id_t& parent,
                          const std::string& name) {
    tql::property_vector v;
    addOrder(v);
    tql::appendStringProperty(v, kName, name);
    return createLogged(link, parent, classid::ReportResultLog, v,
                        "Caught exception during creation of ReportResultLog with parent");
}

// The text goes into the comment property and no name is stored. The creation does not pass
// through createLogged, so a refusal reaches the caller without a log line from here.
tql::id_t createReportText(tqlutil::dbms_link& link, const tql::id_t& parent,
                           const std::string& text) {
    tql::property_vector v;
    tql::appendStringProperty(v, kComment, text);
    addOrder(v);
    return tqlutil::create(parent, classid::ReportText, v, 0, link).new_id;
}

tql::id_t createResultGraph(tqlutil::dbms_link& link, const tql::id_t& parent,
                            const GraphSettings& graph, const tql::select_result_t& check) {
    tql::property_vector v;
    addOrder(v);
    tql::appendStringProperty(v, kName, graph.name);
    if (!graph.stateColors.empty()) {
        tql::appendStringProperty(v, kStateColors, graph.stateColors);
        // The labels may have gaps, so all 32 ids are tried and absent ones skipped. Cloning gives
        // the vector its own property while the check keeps its label.
        for (uint32_t i = 0; i < 32; ++i)
            if (const tql::property_t* label = check.findProperty(kStateLabel0 + i))
                v.push_back(label->clone());
    } else {
        tql::addBlobProperty(v, kUnit, graph.unit);
        // An empty optional stores nothing, which stays distinct from a preferredBinary stored as
        // false.
        if (graph.preferredUnit) tql::addBlobProperty(v, kPreferredUnit, *graph.preferredUnit);
        if (graph.preferredBinary)
            tql::addBooleanProperty(v, kPreferredBinary, *graph.preferredBinary);
    }
    tql::addIntProperty(v, kDataType, graph.dataType);

    // With an alert at 90 a warning at 80 is stored, while one at 90 or 95 is dropped. Without a
    // storable alert the warning stands alone: the alertAbove test must come before the
    // comparison, or an unset alert of -1 would drop every warning.
    const bool alertAbove = storable(graph.alertIfAbove);
    if (alertAbove) tql::addRealProperty(v, kAlertIfAbove, graph.alertIfAbove);
    if (storable(graph.warnIfAbove) && (!alertAbove || graph.alertIfAbove > graph.warnIfAbove))
        tql::addRealProperty(v, kWarnIfAbove, graph.warnIfAbove);
    // The same rule mirrored for falling values: with an alert at 10 a warning at 20 is stored,
    // one at 10 or 5 is not.
    const bool alertBelow = storable(graph.alertIfBelow);
    if (alertBelow) tql::addRealProperty(v, kAlertIfBelow, graph.alertIfBelow);
    if (storable(graph.warnIfBelow) && (!alertBelow || graph.warnIfBelow > graph.alertIfBelow))
        tql::addRealProperty(v, kWarnIfBelow, graph.warnIfBelow);
    if (storable(graph.plotMin)) tql::addRealProperty(v, kPlotMin, graph.plotMin);
    if (storable(graph.plotMax)) tql::addRealProperty(v, kPlotMax, graph.plotMax);

    tql::addBooleanProperty(v, kShowMinMax, graph.showMinMax);
    tql::addBooleanProperty(v, kShowNoResponse, graph.showNoResponse);
    tql::addBooleanProperty(v, kTabularUptime, graph.tabular);
    return createLogged(link, parent, classid::ReportResultGraph, v,
                        "Caught exception during creation of ReportResultGraph with parent");
}

void addPropertyRow(tqlutil::dbms_link& link, const tql::id_t& folder, const std::string& label,
                    const tql::select_result_t& object, uint32_t property,
                    const tql::id_t& origin) {
    const tql::property_t* value = object.findProperty(property);
    const bool present = value != nullptr && !value->is_null;
    if (logEnabled(kDebug))
        log_message((present ? "Existing property " : "Non-existing property ") +
                        tql::propertyName(property),
                    kDebug);
    if (!present) return;
    std::string text;
    // A string is taken as stored, other types are rendered by valueText. The type code has to be
    // compared first because static_cast checks nothing itself.
    if (value->type() == tql::property_string_t::code_)
        text = static_cast<const tql::property_string_t*>(value)->value;
    else
        text = value->valueText();
    createResultRow(link, folder, label, text, origin);
}

std::string propertyString(const tql::select_result_t& object, uint32_t property) {
    const tql::property_t* value = object.findProperty(property);
    // The tests depend on their order: the pointer must be known to be non-null before is_null is
    // read, and the type known before the cast below.
    if (value == nullptr || value->is_null || value->type() != tql::property_string_t::code_)
        throw errors::tql(9,
                          "Type mismatch for decoding to string: " + tql::propertyName(property));
    return static_cast<const tql::property_string_t*>(value)->value;
}

}  // namespace reporter
