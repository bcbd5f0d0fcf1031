/*
 * Draws the time series of one check as a PNG for an HTML mail. generate_check_image fetches the
 * data, lets the recipient's path and profile settings choose the presentation, fills a graph
 * according to the data type, and adds the picture to the image map with a matching tag in the
 * HTML. A failed fetch or an unknown data type puts a short error paragraph in place of the graph.
 * A reply with an error status throws object_not_found instead, so callers must expect both
 * outcomes.
 */
#include "server/alert/check_images.h"

#include <cmath>
#include <limits>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/numbers.h"
#include "common/time_text.h"
#include "queues/qdialog.h"
#include "render/grapher/gd_canvas.h"
#include "render/grapher/graph.h"
#include "render/grapher/series_records.h"
#include "server/alert/check_values.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

// Stands for a number that is not set; tests on it need isfinite, since NaN compares unequal even
// to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const char* const kFailed = "<p>An error prevented the graph from being generated</p>";

// A YesNoDefault setting of the path: yes, no, or the profile's own.
bool setting(const tree_t& path, const tree_t* profile, uint32_t property) {
    // The path stores three states and the profile a plain boolean. On the path 0 means yes and 1
    // means no, the reverse of a boolean, so the value must not be converted directly. A missing
    // or null property counts as 2 and, like every other value, defers to the profile; without a
    // profile the answer is false.
    const tql::property_t* p = path.findProperty(property);
    const int64_t v = p == nullptr || p->is_null ? 2 : tql::numberOf(*p);
    if (v == 0) return true;
    if (v == 1) return false;
    return profile != nullptr && booleanOr(*profile, property, false);
}

double numberOr(const tree_t& check, uint32_t property) {
    const tql::property_t* p = check.findProperty(property);
    // Missing and null both give NaN, which keeps an unset limit apart from a limit of 0.
    if (p == nullptr || p->is_null) return kNaN;
    double d = 0;
    p->getScalar(d);
    return d;
}

std::string failureText(const tql::id_t& id, const dbms::Return_TSDB_Get_Data_Data& reply) {
    std::string text = "Get_Data error on " + tql::id_t::toString(id) + ": ";
    // The numeric status is used only when the reply brings no messages of its own.
    if (reply.details.empty()) return text + std::to_string(reply.status);
    for (std::size_t i = 0; i < reply.details.size(); ++i)
        text += (i == 0 ? "" : " ,") + reply.details[i].msg;
    return text;
}

// The list holds plain pointers into data and owns nothing, so the reply must stay alive and
// unchanged while the list is in use.
IntervalList borrowed(const tsdb::interval_vector& data) {
    IntervalList list;
    for (const auto& i : data) list.push_back(i.get());
    return list;
}

void enumContent(grapher::Graph& graph, const tree_t& check,
                 const dbms::Return_TSDB_Get_Data_Data& reply) {
    grapher::EnumDataSeries main;
    const std::string colours = stringOr(check, cprop::stateColors);
    // The position of a letter is the state's number, and its label is the property that many
    // places after stateLabel0, so those property numbers must stay consecutive. With "g-r", state
    // 0 gets severity 0 and state 2 gets severity 2 with the label at stateLabel0 + 2. State 1 is
    // left out, and the numbers after it do not move up.
    for (std::size_t i = 0; i < colours.size() && i < 32; ++i) {
        const uint32_t label = cprop::stateLabel0 + static_cast<uint32_t>(i);
        // A state needs both a label property and a known colour letter to enter the maps; a state
        // lacking either is skipped.
        if (check.findProperty(label) == nullptr) continue;
        int severity = -1;
        if (colours[i] == 'r') severity = 2;
        if (colours[i] == 'y') severity = 1;
        if (colours[i] == 'g') severity = 0;
        if (severity < 0) continue;
        main.stateSeverity[static_cast<int>(i)] = severity;
        main.stateNames[static_cast<int>(i)] = stringOr(check, label);
    }
    std::vector<EnumRecord> records;
    toEnumRecords(borrowed(reply.data), records);
    grapher::findContiguous(main, records);
    // The forecast series shares the names and severities but gets no records, because only
    // measured data is fetched here.
    grapher::EnumDataSeries forecast;
    forecast.stateNames = main.stateNames;
    forecast.stateSeverity = main.stateSeverity;
    graph.addEnumChart().push_back(grapher::EnumSeries{main, forecast, ""});
}

}  // namespace

// Appends to html and images. The number becomes part of the image's content id, so it has to
// differ between the graphs of one mail.
void generate_check_image(std::string& html, ImageMap& images, const tree_t& check, int32_t number,
                          int64_t start, int64_t end, int32_t period, const tree_t& recipientRoot,
                          Composer& composer) {
    dbms::TSDB_Get_Data_Data request;
    request.id = check.id;
    request.index_property = cprop::tsdbIndex;
    request.flags = 0;
    request.raw = false;
    request.start = start;
    request.end = end;
    request.count = 200;
    request.offset = 0;
    dbms::Return_TSDB_Get_Data_Data reply;
    try {
        // An unset getData is reported as a remote error, so it takes the same way out as a link
        // that fails: a log line and the error paragraph, while the rest of the mail can still be
        // built.
        if (!composer.getData) throw errors::remote_error("No time-series link");
        reply = composer.getData(request);
    } catch (const errors::remote_error& e) {
        log_message("Error retrieving data for graph: " + e.text());
        html += kFailed;
        return;
    }
    // Nothing has been added to html or images at this point, so the exception leaves no
    // half-written graph behind.
    if (reply.status != 0) throw errors::object_not_found(failureText(check.id, reply));

    const tree_t* path = findChildOfClass(recipientRoot, classid::AlertPath);
    if (path == nullptr)
        error::assertFail("No path object found as a child to user in generate_check_image");
    const tree_t* profile = findChildOfClass(recipientRoot, classid::UserProfile);
    // The graph's form is fixed when it is constructed, so this must be settled first. Only uptime
    // (type 2) and state data (type 3) can be tabular; types 5 and 6 are always drawn on axes.
    bool tabular = false;
    if (reply.data_type == 2) tabular = setting(*path, profile, cprop::graphTabularUptime);
    if (reply.data_type == 3) tabular = setting(*path, profile, cprop::graphTabularEnum);
    grapher::Graph graph(tabular ? grapher::Graph::TABULAR : grapher::Graph::CARTESIAN, start, end);

    units::Unit unit;
    if (const tql::property_t* p = check.findProperty(cprop::unit); p != nullptr && !p->is_null)
        if (const auto* blob = dynamic_cast<const tql::property_blob_t*>(p)) {
            // A unit that cannot be parsed is logged and leaves unit at its default, so the graph
            // is still drawn.
            try {
                unit = units::Unit::fromBlob(std::string(blob->value.begin(), blob->value.end()));
            } catch (const error::Exception& e) {
                log_message("Error parsing unit from database object " +
                            tql::id_t::toString(check.id) + ": " + e.text());
            }
        }
    const units::Unit display = displayUnit(unit, check);
    const double plotMin = numberOr(check, cprop::plotMin);
    const double plotMax = numberOr(check, cprop::plotMax);
    const double rangeMin = numberOr(check, cprop::rangeMin);
    const double rangeMax = numberOr(check, cprop::rangeMax);
    const bool autoScale = setting(*path, profile, cprop::graphAutoScale);

    try {
        switch (reply.data_type) {
            case 2: {
                std::vector<ContinuousRecordB> records;
                toContinuousSeries(borrowed(reply.data), records);
                std::vector<grapher::UptimeInterval> up;
                // Each record becomes one stretch of uptime; only its start and end are used.
                for (const ContinuousRecordB& r : records) up.emplace_back(r.start, r.end);
                graph.addUptimeSeries(up, "");
                break;
            }
            case 3:
                enumContent(graph, check, reply);
                break;
            case 5:
            case 6: {
                grapher::DataSeries main;
                main.unit = unit;
                grapher::DataSeries forecast;
                forecast.unit = unit;
                // The two numeric types differ in their record layout, A for 5 and B for 6, and
                // need their own conversion. From findContiguous on they are treated alike.
                if (reply.data_type == 5) {
                    std::vector<ContinuousRecordA> records;
                    toContinuousRecords(borrowed(reply.data), records);
                    grapher::findContiguous(main, records);
                } else {
                    std::vector<ContinuousRecordB> records;
                    toContinuousSeries(borrowed(reply.data), records);
                    grapher::findContiguous(main, records);
                }
                // Each threshold can come from an absolute or a percentage property; the range is
                // passed along because a percentage needs one to refer to.
                main.warnIfAbove = threshold_value(check, cprop::warnIfAbove, cprop::warnIfAbovePct,
                                                   rangeMin, rangeMax);
                main.warnIfBelow = threshold_value(check, cprop::warnIfBelow, cprop::warnIfBelowPct,
                                                   rangeMin, rangeMax);
                main.alertIfAbove = threshold_value(check, cprop::alertIfAbove,
                                                    cprop::alertIfAbovePct, rangeMin, rangeMax);
                main.alertIfBelow = threshold_value(check, cprop::alertIfBelow,
                                                    cprop::alertIfBelowPct, rangeMin, rangeMax);
                // The check's own plot limit comes first. Without one, auto scaling leaves the
                // limit open as NaN, and otherwise the range limit is used: with rangeMin 0 and no
                // plotMin the lower limit is 0, or NaN when auto scaling is on. It stays NaN too
                // if the range is not set.
                main.plotMin = std::isfinite(plotMin) ? plotMin : autoScale ? kNaN : rangeMin;
                main.plotMax = std::isfinite(plotMax) ? plotMax : autoScale ? kNaN : rangeMax;
                // Runs after the records, thresholds and plot limits have been stored in main, all
                // of them read in the check's own unit. A value added later would miss the
                // conversion.
                grapher::convertToUnit(main, display);
                graph.addContinuousGroup().push_back(grapher::ContinuousSeries{main, forecast, ""});
                break;
            }
            default:
                // Thrown to reach the handler just below, so an unknown type ends like any other
                // EFatal raised while the graph is filled.
                throw error::EFatal("Got unknown dataset type " + std::to_string(reply.data_type) +
                                    " in generate_check_image");
        }
    } catch (const error::EFatal& e) {
        // One series of an unexpected type must not end the alert server:
        // the mail goes out without this graph.
        log_message(e.text());
        html += kFailed;
        return;
    }
    // Both flags have to be set before draw, which renders the picture.
    graph.showMinMax = setting(*path, profile, cprop::graphShowMinMax);
    graph.showPktLoss = setting(*path, profile, cprop::graphShowNoResponse);

    // The drawing and the caption share the recipient's time zone, so the times in both agree.
    const TimeZone zone(user_timezone(recipientRoot));
    grapher::GDCanvasFactory factory;
    graph.draw(factory, zone, nullptr);
    // The canvas has its content only after draw, so the PNG is read from the factory here and not
    // earlier.
    const std::vector<uint8_t> png = factory.getGDCanvas()->pngData();
    // The image is stored under the same name that the tag refers to, such as graph3 for number 3;
    // if the two differed, the mail would show no picture.
    const std::string cid = "graph" + int2str(number);
    add_custom_image(images, cid, std::string(png.begin(), png.end()));
    html += "<p><strong>Graph from " + date2str(start, 0, zone) + " to " + date2str(end, 0, zone) +
            " (" + period2str(period) + "):</strong></p>\n";
    html += "<img src=\"cid:" + cid + "\" border='0'>";
}

}  // namespace alert
