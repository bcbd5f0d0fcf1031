/*
 * Answers a request for the history page: it loads the object or list of checks, settles options,
 * period and time window, draws the graphs or the log, and adds the choosers and navigation around
 * them. Two copies of the address run through it: "own" holds the request with its defaults and
 * feeds the links that move in time, while "view" also takes up what was chosen or posted and
 * feeds the period chooser, the new window and the refresh. The kinds of the object must be known
 * before a graph block or option box is built, because these read them from history_kinds. Input
 * that cannot be used ends the page early with a message box.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cgi/comquery.h"
#include "cgi/index/road.h"
#include "cgi/logtable/log_table.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/period_text.h"
#include "cgi/query_parser.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/status/history.h"
#include "cgi/status/status_section.h"
#include "cgi/style.h"
#include "cgi/widgets/dialog.h"
#include "cgi/widgets/form.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/logo.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/periods.h"
#include "common/text_parse.h"
#include "common/time_text.h"
#include "common/time_zone.h"

namespace cgi::status {

namespace {

constexpr int32_t kNoSpan = 6;
constexpr int32_t kHour = 3600;
constexpr uint32_t kCheckTypeCode = 0x10012;
constexpr uint32_t kSnmpTypeCode = 0x10008;
constexpr uint32_t kForecastModelCode = 0x1000b;
constexpr int32_t kLogPage = 49;
constexpr int32_t kLeftCell = 2;
constexpr int32_t kRightCell = 3;
constexpr int32_t kCentredCell = 1;
constexpr int32_t kMiddle = 1 << 2;
constexpr int32_t kBackButton = 6;

// The period choices: up to three spans each, type 6 ending the list.
struct PeriodChoice {
    std::array<int32_t, 3> spans;
};
// The row number is what the "period" parameter carries, so reordering rows changes the meaning of
// addresses already in use. The first span of a row is also the one repeated when several graphs
// are asked for, and unused places must stay at the end because readers stop at the first 6.
constexpr PeriodChoice kChoices[18] = {
    {{7, 6, 6}}, {{5, 6, 6}}, {{4, 6, 6}}, {{3, 6, 6}}, {{2, 6, 6}}, {{1, 6, 6}},
    {{0, 6, 6}}, {{7, 5, 6}}, {{5, 4, 6}}, {{4, 3, 6}}, {{3, 2, 6}}, {{2, 1, 6}},
    {{1, 0, 6}}, {{7, 5, 4}}, {{5, 4, 3}}, {{4, 3, 2}}, {{3, 2, 1}}, {{2, 1, 0}},
};

// The custom period, -1, gives false before the table is touched. There is no upper check, so the
// index must already be at most 17. Row 5, {1, 6, 6}, is single; row 13, {7, 5, 4}, is not.
bool singleSpan(int index) { return index >= 0 && kChoices[index].spans[1] == kNoSpan; }

std::string choiceLabel(int index) {
    if (index < 0) return "Custom period";
    std::string label;
    for (const int32_t span : kChoices[index].spans) {
        if (span == kNoSpan) break;
        if (!label.empty()) label += " / ";
        label += period2str(span);
    }
    return label;
}

std::string postedOr(const std::string& field, const pagepath& path, const std::string& parameter) {
    // A value just posted by a chooser wins over the one in the address, which still holds the
    // earlier choice. An empty or absent field falls back to the address.
    const std::string posted = getFormValue(field);
    return posted.empty() ? path.getParameter(parameter) : posted;
}

// A time or count of the page's own links, a decimal integer (0 when
// empty); false for any other text, as a typed or damaged address holds.
bool parsedNumber(const std::string& text, int64_t& out) {
    try {
        // The output is assigned only when parsing succeeds, so on false it keeps the caller's
        // value.
        out = text.empty() ? 0 : parseInt(text);
        return true;
    } catch (const error::EParseError&) {
        return false;
    }
}

// Hours, minutes and seconds of at least two digits, each with its letter.
std::string elapsedSpaced(int64_t seconds) {
    // A time ahead of the request's clock shows as zero and not as negative parts. Hours are not
    // split into days: 3725 seconds give "01h 02m 05s" and 90000 give "25h 00m 00s".
    if (seconds < 0) seconds = 0;
    char text[64];
    std::snprintf(text, sizeof text, "%02lldh %02lldm %02llds ",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

int64_t timeOrZero(const tqlquery::Object* object, const std::string& name) {
    // Zero stands for a missing object, a missing property and a null one alike, so callers can
    // pass a model or evaluation that was not found.
    if (object == nullptr || !object->has(name) || object->is_null(name)) return 0;
    return object->get_time(name);
}

const tqlquery::Object* childOfClass(const tqlquery::Object* object, const std::string& name) {
    // Null in gives null out, which lets the lookup of the evaluation follow that of the model
    // without a test in between. The result still belongs to its parent object.
    if (object == nullptr) return nullptr;
    for (const auto& child : object->children())
        if (child->className() == name) return child.get();
    return nullptr;
}

content* invalidInput(const pagepath& current, const std::string& text) {
    return error_box(current, "Invalid input", text);
}

content* navigationLink(const pagepath& path, const ImageDescriptor& image, const std::string& label) {
    return (new MouseOverLink(path, &image, label))->setPdaTextLink();
}

content* forecastBox(const tqlquery::Object* model, const tqlquery::Object* evaluation,
                     bool modelPresent) {
    auto* inner = new tabular(false, "");
    inner->cssClass = "leftboxes";
    inner->setSpacing(0, 2);
    inner->addLine((new fullline(new textfield("Forecast Information", 0), false))
                       ->setClass("leftboxheader"));
    const int64_t evaluated = timeOrZero(evaluation, "forecastLastModelEval");
    const int64_t now = requestTime();
    const TimeZone& zone = displayZone();
    inner->newLine();
    // There are three outcomes: a usable model with an evaluation shows times and error, an
    // evaluation without a usable model says that the data is not good enough, and no evaluation
    // time at all says that there is no forecast yet.
    if (modelPresent && evaluated != 0) {
        const int64_t modelled = timeOrZero(model, "forecastLastModelEst");
        inner->add(new textfield("Forecast evaluated:", 0), kLeftCell, "", "lb");
        inner->add(new textfield(time2str(evaluated, zone) + " (" + elapsedSpaced(now - evaluated) +
                                     " ago)",
                                 0),
                   kLeftCell, "", "lb");
        inner->newLine();
        inner->add(new textfield("Forecast modeled:", 0), kLeftCell, "", "lb");
        inner->add(new textfield(time2str(modelled, zone) + " (" + elapsedSpaced(now - modelled) +
                                     " ago)",
                                 0),
                   kLeftCell, "", "lb");
        inner->newLine();
        double error = -1;
        if (evaluation != nullptr && evaluation->has("forecastLastWeightedError") &&
            !evaluation->is_null("forecastLastWeightedError")) {
            error = evaluation->get_real("forecastLastWeightedError");
        }
        char percent[64];
        // The stored error is a fraction, so 0.125 is shown as 12.500000 %.
        std::snprintf(percent, sizeof percent, "%f", error * 100);
        inner->add(new textfield("Estimated error:", 0), kLeftCell);
        inner->add(new textfield(std::string(percent) + " %", 0), kLeftCell);
    } else if (evaluated != 0) {
        inner->add(new textfield(
            "No statistics data of good enough quality to make a forecast yet.", 0));
    } else {
        inner->add(new textfield("No forecast available yet.", 0));
    }
    auto* outer = new tabular(false, "");
    outer->add(inner);
    return outer;
}

// The custom window's form: start and end, or a time with a position and
// an interval.
content* customForm(const pagepath& target, const std::string& startText,
                    const std::string& endText, const std::string& position,
                    const std::string& timeText, const std::string& intervalText) {
    const auto help = [](const char* label, const char* property) {
        pagepath page("1.99", pagepath());
        page.setParameter("cn", "CustomGraphTimeInterval").setParameter("pn", property);
        return new HelpLink(page, label);
    };
    auto* table = new tabular(false, "");
    table->add(help("Start time:", "startTime"), kRightCell);
    table->add(new GenericEdit("CUSTOM_START", startText));
    table->add(help("End time:", "endTime"), kRightCell);
    table->add(new GenericEdit("CUSTOM_END", endText));
    // The two OK buttons have different names, by which check_history_page tells which half of the
    // form to read: "ok.int" for start and end, "ok.pos" for position, time and interval.
    table->add(new GenericButton("ok.int", &images::okButton, "OK"), kCentredCell);
    table->newLine();
    auto* where = new GenericComboBox("CUSTOM_POS");
    where->addOption("Start time", "start")->addOption("Middle time", "middle")->addOption("End time", "end");
    where->setSelected(position.empty() ? "middle" : position);
    table->add(where, kRightCell);
    table->add(new GenericEdit("CUSTOM_TIME", timeText), kMiddle);
    table->add(help("Time interval:", "timeInt"), kRightCell);
    table->add(new GenericEdit("CUSTOM_INTERVAL", intervalText), kMiddle);
    table->add(new GenericButton("ok.pos", &images::okButton, "OK"), kRightCell);
    pagepath posted = target;
    // A zoomed window left in the target would win over "ok.pos", because the page tests for it
    // first, and the posted time and interval would be ignored.
    posted.removeParameter("zstart").removeParameter("zend");
    return new GenericForm(table, posted);
}

}  // namespace

const std::array<GraphPeriodRow, kGraphPeriodRows>& graphPeriodTable() {
    // Filled once from kChoices on first use, so the table offered to other code and the rows used
    // by this page cannot drift apart.
    static const std::array<GraphPeriodRow, kGraphPeriodRows> table = [] {
        std::array<GraphPeriodRow, kGraphPeriodRows> rows{};
        for (int32_t i = 0; i < kGraphPeriodRows; ++i) rows[static_cast<size_t>(i)] = kChoices[i].spans;
        return rows;
    }();
    return table;
}

content* check_history_page(const pagepath& current) {
    // 1. Sub-pages.
    if (current.depth() > 4) {
        // The element after the page's own four selects the sub-page. The numbers match the links
        // at the end of this function: child(1) selects checks and child(2) saves them.
        switch (current.element(4)) {
            case 1:
                return statusPages().quickMultiCheck(current);
            case 2:
                return statusPages().saveChecks(current);
            default:
                interface_error();
        }
    }
    comquery::Session& session = *requestSession();
    HistoryKinds& kinds = history_kinds();
    // The kinds live in a static, and the code below mostly sets flags without clearing the
    // others. Without this line a log or list flag of an earlier request would still apply.
    kinds = HistoryKinds();
    const bool pda = style().pda();
    const TimeZone& zone = displayZone();
    const int64_t now = requestTime();

    // 2. The shown object.
    const tqlquery::Object* shown = nullptr;
    const tqlquery::Object* node = nullptr;
    std::set<std::string> checks;
    const std::string checkId = current.getParameter("check");
    const std::string exportId = current.getParameter("domexp");
    if (!checkId.empty()) {
        // The select is kept for the whole page because "shown" and "node" point into its results
        // and are used until the page is finished.
        tqlquery::Select& select = keep_for_page(send_select(
            session.domainId(), "Domain* > Node[longLabel] > .* > .$!{id=" +
                                    tqlquery::idLiteral(checkId) +
                                    "} > (ForecastModel$! > ForecastEval!    | Series > .[check])"));
        await_select(select);
        // The query asks for a single id, so following the first child at each level leads from
        // the domain through the node to the check. The walk goes on below the check, but only an
        // object with the id asked for becomes "shown".
        for (const tqlquery::Object* at = select.find_result_opt(session.domainId()); at != nullptr;
             at = at->children().empty() ? nullptr : at->children().front().get()) {
            if (at->className() == "Node") node = at;
            if (at->id() == checkId) shown = at;
        }
        // A check deleted since its alert mail was sent, or one outside the
        // login's domain, is not found: the same page as for a node.
        if (shown == nullptr || node == nullptr) not_found_error();
    } else if (!exportId.empty()) {
        (void)tqlquery::idLiteral(exportId);
        // Only the tree label is requested here and "node" stays null; history_graph_block takes
        // that pair as the sign to build its title from the tree label.
        tqlquery::Select& select = keep_for_page(send_select(exportId, ".[treeLabel]"));
        await_select(select);
        shown = &select.find_only_result();
    } else {
        for (const std::string& id : splitToList(current.getParameter("checks"), ',', false)) {
            (void)tqlquery::idLiteral(id);
            // The set drops duplicates and sorts the ids, so the same checks give the same picture
            // address in whatever order they were listed.
            checks.insert(id);
        }
        kinds.checkList = true;
    }
    // A MultiCheck names its checks in the expressions below its series, either one check or a set
    // of them. Both kinds end up in the same set, so a check used by several series is counted
    // once.
    if (shown != nullptr && shown->className() == "MultiCheck") {
        kinds.multiCheck = true;
        for (const auto& series : shown->children()) {
            if (series->className() != "Series") continue;
            for (const auto& expression : series->children()) {
                if (expression->className() == "CheckExpression" && expression->has("check") &&
                    !expression->is_null("check")) {
                    checks.insert(expression->get_object("check"));
                } else if (expression->className() == "MultiCheckExpression" &&
                           expression->has("check") && !expression->is_null("check")) {
                    std::list<std::string> ids;
                    expression->get_objectset("check", ids);
                    checks.insert(ids.begin(), ids.end());
                }
            }
        }
    } else if (shown != nullptr) {
        // The check type decides where there is one; the SNMP type is looked at only when the
        // check type is missing or null. Log display comes from check types 6 and 9 alone.
        if (shown->has("checkType") && !shown->is_null("checkType")) {
            const uint32_t type = shown->get_enum("checkType", kCheckTypeCode);
            kinds.uptime = type == 4;
            kinds.log = type == 6 || type == 9;
        } else if (shown->has("snmpType") && !shown->is_null("snmpType")) {
            const uint32_t type = shown->get_enum("snmpType", kSnmpTypeCode);
            kinds.uptime = type == 14 || type == 15;
        }
    }
    if (shown != nullptr) kinds.namedStates = has_state_labels(*shown);

    // 3. Option defaults from the user's preferences.
    pagepath own = current;
    static const std::pair<const char*, const char*> kOptions[] = {
        {"show_minmax", "graphShowMinMax"},     {"show_pktloss", "graphShowNoResponse"},
        {"autoscale", "graphAutoScale"},        {"tableuptime", "graphTabularUptime"},
        {"tableenum", "graphTabularEnum"}};
    const tqlquery::Object* user = current_user();
    for (const auto& [parameter, preference] : kOptions) {
        // The preference fills in only an option that the address leaves empty. An explicit "no"
        // from option_toggle stays, which is how a user can switch off something that is on by
        // preference.
        if (own.getParameter(parameter).empty() && user != nullptr &&
            user->has(preference) && !user->is_null(preference) && user->get_bool(preference)) {
            own.setParameter(parameter, "yes");
        }
    }
    // Read after the defaults, so a preference counts like a parameter. The name hides the widget
    // class for the rest of the function, which is why tables below are created as cgi::tabular.
    const bool tabular = own.getParameter("tableuptime") == "yes" || own.getParameter("tableenum") == "yes";

    // 4. Several checks: only those that exist and support MultiChecks.
    bool listForecast = false;
    if (shown == nullptr || kinds.multiCheck) {
        if (!checks.empty()) {
            const OwnedSelect select =
                send_select(std::vector<std::string>(checks.begin(), checks.end()),
                            ".${supportsMultiCheck = true} > ForecastModel > ForecastEval");
            await_select(*select);
            // The set is rebuilt from the answer, so ids that were not found or do not support
            // MultiChecks drop out of the pictures and of the links made from "own".
            checks.clear();
            for (const auto& [id, object] : select->results()) {
                checks.insert(object->id());
                if (!object->children().empty()) listForecast = true;
            }
        }
        std::string joinedIds;
        // Joined with commas, the separator at which the "checks" parameter is split again on the
        // next request.
        for (const std::string& id : checks) joinedIds += (joinedIds.empty() ? "" : ",") + id;
        own.setParameter("checks", joinedIds);
    }

    // 5. The forecast of one check.
    const bool forecastEnabled =
        shown != nullptr && shown->has("forecastEnabled") && !shown->is_null("forecastEnabled") &&
        shown->get_bool("forecastEnabled");
    const tqlquery::Object* model = forecastEnabled ? childOfClass(shown, "ForecastModel") : nullptr;
    const tqlquery::Object* evaluation = childOfClass(model, "ForecastEval");
    // Model value 0 counts as no model. An evaluation may still exist then, which forecastBox
    // reports as data of insufficient quality.
    const bool modelPresent = model != nullptr && model->has("forecastModel") &&
                              !model->is_null("forecastModel") &&
                              model->get_enum("forecastModel", kForecastModelCode) != 0;

    // 6. The time window.
    pagepath view = own;
    // Without an end in the address the window ends at the time of the request. The start matters
    // only for logs and the custom period; the other periods compute it from the end.
    int64_t end = now;
    int64_t start = 0;
    const std::string endText = own.getParameter("endtime");
    if (!endText.empty()) {
        view.setParameter("endtime", endText);
        if (!parsedNumber(endText, end)) {
            return invalidInput(current, "The end time entered is not a number.");
        }
    }
    const std::string startText = own.getParameter("starttime");
    if (!startText.empty()) {
        view.setParameter("starttime", startText);
        if (!parsedNumber(startText, start)) {
            return invalidInput(current, "The start time entered is not a number.");
        }
    }
    const std::string periodText = postedOr("PERIOD", own, "period");
    // Uptime checks begin with row 5, one graph, since their chooser offers only single spans.
    // Everything else begins with row 13, three graphs of different spans.
    int index = kinds.uptime ? 5 : 13;
    if (!periodText.empty()) {
        try {
            index = parseInt(periodText);
            view.setParameter("period", std::to_string(index));
        } catch (const error::EParseError&) {
            // Text that is not a number, such as the "custom" sent by the chooser, selects the
            // custom period.
            index = -1;
        }
    }
    own.setParameter("period", periodText);
    const std::string forecastText = postedOr("EFORECAST", own, "sfc");
    if (!forecastText.empty()) view.setParameter("sfc", forecastText);
    own.setParameter("sfc", forecastText);
    const bool showForecast = forecastText == "yes";
    // Must come before any use of kChoices with this index: the table has rows 0 to 17, and -1 is
    // kept for the custom period.
    if (index < -1 || index > 17) {
        return invalidInput(current, "The period chosen is not one the page offers.");
    }
    const bool custom = index == -1;

    // 7. The custom window.
    std::string customStart, customEnd, customTime, customInterval, position;
    if (custom) {
        std::vector<std::string> errors;
        position = own.hasParameter("custom_pos") ? own.getParameter("custom_pos") : "middle";
        int64_t zoomStart = 0;
        int64_t zoomEnd = 0;
        if (!parsedNumber(own.getParameter("zstart"), zoomStart) ||
            !parsedNumber(own.getParameter("zend"), zoomEnd)) {
            return invalidInput(current, "The zoomed time window is not a number.");
        }
        // The window has three sources, tried in this order: typed bounds or a complete zoom, then
        // position with time and interval, and otherwise the start and end already taken from the
        // address. In the first case an empty field takes the zoomed bound.
        if (buttonPressed("ok.int") || (zoomStart != 0 && zoomEnd != 0)) {
            try {
                const std::string text = getFormValue("CUSTOM_START");
                start = text.empty() ? zoomStart : str2date(text, zone);
            } catch (const error::EParseError& e) {
                // Errors are collected and not returned at once, so that one message box lists
                // everything wrong with the input.
                errors.push_back("Error parsing Start time: " + e.text());
            }
            try {
                const std::string text = getFormValue("CUSTOM_END");
                end = text.empty() ? zoomEnd : str2date(text, zone);
            } catch (const error::EParseError& e) {
                errors.push_back("Error parsing End time: " + e.text());
            }
        } else if (buttonPressed("ok.pos")) {
            position = getFormValue("CUSTOM_POS");
            int64_t reference = 0;
            int64_t length = kHour;
            try {
                reference = str2date(getFormValue("CUSTOM_TIME"), zone);
            } catch (const error::EParseError& e) {
                errors.push_back("Error parsing time: " + e.text());
            }
            try {
                // An interval shorter than an hour is raised to an hour, which is also the length
                // kept when the text cannot be parsed.
                length = std::max<int64_t>(str2period(getFormValue("CUSTOM_INTERVAL")), kHour);
            } catch (const error::EParseError& e) {
                errors.push_back("Error parsing Time interval: " + e.text());
            }
            // The position says which point of the window the typed time is. For time 100000 and
            // interval 7200, "middle" gives 96400 to 103600, "start" gives 100000 to 107200 and
            // "end" gives 92800 to 100000.
            if (position == "middle") {
                start = reference - length / 2;
            } else if (position == "start") {
                start = reference;
            } else if (position == "end") {
                start = reference - length;
            } else {
                errors.push_back("Unrecognized time position specifier");
            }
            end = start + length;
        }
        if (!errors.empty()) {
            auto* box = new messagebox("Failed parsing input", messagebox::error);
            auto* list = new ulist;
            for (const std::string& e : errors) list->add(new textfield(e, 0));
            box->add(new textfield(
                "The following errors occured while parsing the custom interval input:", 0));
            box->add(list);
            box->setPrimaryButton(current, kBackButton);
            return box;
        }
        // A posted position has been checked above; this catches one that came in through the
        // "custom_pos" parameter.
        if (position != "middle" && position != "start" && position != "end") {
            return invalidInput(current,
                                "The position of the custom time is not start, middle or end.");
        }
        if (start < 0) return invalidInput(current, "The start time entered is out of bounds.");
        if (end < 0) return invalidInput(current, "The end time entered is out of bounds.");
        // The minimum of an hour applies only to the texts put back into the form; the window that
        // is drawn keeps its own bounds.
        const int64_t interval = std::max<int64_t>(end - start, kHour);
        customStart = date2str(start, 0, zone);
        customEnd = date2str(end, 0, zone);
        customInterval = duration2str(interval);
        // The time is worked out from the window by the same rule that reads it, so sending the
        // form again with "ok.pos" asks for the same window: 96400 to 103600 with "middle" shows
        // the time 100000 again.
        if (position == "middle") {
            customTime = date2str(start + interval / 2, 0, zone);
        } else if (position == "start") {
            customTime = date2str(start, 0, zone);
        } else {
            customTime = date2str(end, 0, zone);
        }
        // "custom" is not a number, so the next request made from this address arrives at index -1
        // again.
        view.setParameter("period", "custom");
        view.setParameter("custom_pos", position);
    }

    // 8. The top bar.
    auto* root = new cgi::tabular(false, "");
    const std::string disableTop = own.getParameter("disabletop");
    if (!disableTop.empty()) own.setParameter("disabletop", disableTop);
    // Stays null for logs and when the top bar is disabled; the target is set much later and tests
    // for this.
    popdialog* periodChooser = nullptr;
    if (disableTop != "yes") {
        if (!kinds.log) {
            popdialog::Options options = {{"Custom period", "custom"}};
            bool offered = custom;
            for (int i = 0; i < 18; ++i) {
                // For uptime checks this leaves rows 0 to 6. If the address asks for another row,
                // "offered" stays false and the chooser shows an empty label.
                if (kinds.uptime && !singleSpan(i)) continue;
                options.emplace_back(choiceLabel(i), std::to_string(i));
                if (i == index) offered = true;
            }
            const std::string shownLabel =
                periodText == "custom" || custom ? "Custom period" : (offered ? choiceLabel(index) : "");
            periodChooser = new popdialog("PERIOD", pda ? "" : "Period", options, shownLabel);
            // The number of graphs can be edited only where one span is repeated, and for uptime
            // checks only in tabular form. The posted number wins, then the address, then 1. It
            // goes into "view", from which the count is read further down.
            if (singleSpan(index) && (!kinds.uptime || tabular)) {
                std::string graphs = getFormValue("PERIODEDIT");
                if (!graphs.empty()) {
                    own.setParameter("periods", graphs);
                } else {
                    graphs = own.getParameter("periods");
                    if (graphs.empty()) graphs = "1";
                }
                periodChooser->setEditBox(graphs);
                view.setParameter("periods", graphs);
            }
            root->add(periodChooser);
        }
        if ((forecastEnabled && modelPresent) || listForecast) {
            auto* chooser = new popdialog("EFORECAST", "Forecast", {{"Show", "yes"}, {"Hide", "no"}},
                                          showForecast ? "Show" : "Hide");
            // The target may still carry the old "sfc" value; the posted choice wins over it
            // through postedOr.
            chooser->setTarget(own);
            root->add(chooser);
        }
        root->newLine();
        if (custom) {
            root->add(customForm(view, customStart, customEnd, position, customTime, customInterval));
            root->newLine();
        }
    } else {
        view.setParameter("disabletop", "yes");
    }

    // 9. The forecast information.
    if (forecastEnabled) {
        // Placed outside the top bar's condition, so the forecast information also appears when
        // the top bar is disabled.
        root->add(forecastBox(model, evaluation, modelPresent));
        root->newLine();
    }

    // 10. The number of graphs.
    int32_t graphCount = 1;
    const std::string periodsText = view.getParameter("periods");
    // Row -1 does not exist, so the custom period takes span 0 here, just to have a length for the
    // bound below.
    const int32_t firstSpan = custom ? 0 : kChoices[index].spans[0];
    if (!periodsText.empty()) {
        try {
            graphCount = parseInt(periodsText);
        } catch (const error::EParseError&) {
            return invalidInput(current, "The number of graphs entered is not a number.");
        }
        if (kinds.uptime && !tabular) graphCount = 1;
        // At most 100 graphs, and no more than the whole spans that fit between 1970 and now. With
        // a span of 31536000 seconds and a clock at 1000000000 the limit is 31.
        const int64_t bound = std::min<int64_t>(100, now / period2time(firstSpan));
        if (graphCount < 1 || graphCount > bound) {
            return invalidInput(current, "The number of graphs entered is out of bounds.");
        }
    }
    // Rows with several spans and the custom period ignore the count, but only after it was
    // checked, so an unusable number in the address is still reported.
    if (!singleSpan(index)) graphCount = 1;

    // 11. The graph area.
    auto* graphs = new cgi::tabular(false, "");
    int32_t windowSize = 80;
    // log_table receives these variables, and the navigation below uses the offset and count to
    // decide on its paging links.
    int32_t logFirst = 0, logLast = 0, logOffset = 0, logCount = 0;
    int64_t newestStart = start;
    int64_t oldestStart = start;
    int64_t latestEnd = end;
    int64_t spanLength = 0;
    const auto addBoxes = [&](const pagepath& path) {
        if (pda) return;
        if (content* boxes = history_left_boxes(path, tabular)) theLogo->addMenuItem(boxes, false);
    };
    if (kinds.log) {
        // "shown" cannot be null here, because the log kind is set only from the check type of an
        // object that was found.
        graphs->add(log_table(current, logFirst, logLast, logOffset, logCount, shown->id(),
                              "tsdbIndex", true));
        newestStart = startText.empty() ? 0 : start;
    } else if (custom) {
        // The step is half the window, so the view after an arrow overlaps the current one by
        // half.
        history_graph_block(*graphs, shown, node, checks, own, start, end, kNoSpan, (end - start) / 2,
                            windowSize, showForecast, true);
        view.setParameter("starttime", std::to_string(start));
        view.setParameter("endtime", std::to_string(end));
        // The option boxes get "view" here because a window that was just typed is not yet in
        // "own"; a switch built from "own" would lose it.
        addBoxes(view);
    } else {
        // The graphs are drawn back from the end: each must begin after 1970.
        int64_t longest = 0;
        for (const int32_t span : kChoices[index].spans)
            if (span != kNoSpan) longest = std::max<int64_t>(longest, period2time(span));
        if (end - longest < 0) return invalidInput(current, "The end time entered is out of bounds.");
        addBoxes(own);
        if (graphCount <= 1) {
            for (int place = 0; place < 3; ++place) {
                const int32_t span = kChoices[index].spans[place];
                if (span != kNoSpan) {
                    const int64_t length = period2time(span);
                    // The graphs of a row all end at the same time and differ in how far they
                    // reach back. The first one carries the title and supplies the start handed on
                    // to "view".
                    history_graph_block(*graphs, shown, node, checks, own, end - length, end, span,
                                        length / 2, windowSize, showForecast, place == 0);
                    if (place == 0) newestStart = end - length;
                }
                if (!pda && place < 2) {
                    graphs->newLine();
                    graphs->add(new nbsp);
                }
            }
        } else {
            const int32_t span = firstSpan;
            spanLength = period2time(span);
            int64_t cursor = end;
            for (int32_t round = 0; round < graphCount; ++round) {
                if (round > 0 && !pda) {
                    graphs->newLine();
                    graphs->add(new nbsp);
                }
                // After a round the cursor stands on the start of the graph just drawn. One second
                // back puts it inside the earlier period, so that the next call does not begin on
                // the shared boundary.
                cursor -= 1;
                int64_t length = 0;
                if (cursor < 0) return invalidInput(current, "The end time entered is out of bounds.");
                get_next_period(span, cursor, length, zone);
                // Tested apart from the cursor, as a period can end after 1970 and still begin
                // before it.
                if (cursor - length < 0) {
                    return invalidInput(current, "The end time entered is out of bounds.");
                }
                // The arrows move by a whole period here, not by half as for the other graphs, so
                // the moved page again shows whole periods.
                history_graph_block(*graphs, shown, node, checks, own, cursor - length, cursor, span,
                                    length, windowSize, showForecast, round == 0);
                // The newest graph is drawn first, so its bounds are kept once, while the oldest
                // start is overwritten in each round and ends up as that of the last graph. The
                // fast links below start from these two ends.
                if (round == 0) {
                    newestStart = cursor - length;
                    latestEnd = cursor;
                }
                oldestStart = cursor - length;
                cursor -= length;
            }
        }
    }
    root->add(graphs, kLeftCell);
    root->newLine();
    // If the user now changes to the custom period, the next request reads its start from this
    // parameter and begins with the window that was on display.
    view.setParameter("starttime", std::to_string(newestStart));
    // Set only now, because the number of graphs, the custom window and the start were added to
    // "view" after the chooser was created.
    if (periodChooser != nullptr) periodChooser->setTarget(view);

    // 12. Navigation.
    auto* navigation = new cgi::tabular(false, pda ? std::to_string(browser().screenWidth) : "100%");
    pagepath moving = own;
    moving.removeParameter("zstart").removeParameter("zend");
    const bool several = !kinds.log && graphCount > 1;
    auto* firstRow = new tabline();
    auto* secondRow = several ? new tabline() : nullptr;
    if (kinds.log && logCount > 1) {
        pagepath down = moving;
        // Logs are paged by 49 lines: from offset 98, Down leads to 147 and Up to 49.
        down.setParameter("offset", std::to_string(logOffset + kLogPage));
        firstRow->add(navigationLink(down, images::pageDownArrow, "Down"), kLeftCell);
    }
    if (several) {
        const int32_t span = firstSpan;
        pagepath back = moving;
        // The next page ends where the oldest graph of this one begins, so the two join without a
        // gap or an overlap.
        back.setParameter("endtime", std::to_string(oldestStart));
        secondRow->add(new ToolTip(navigationLink(back, images::fastBackwards, "Fast Backwards"),
                                   "Move " + duration2words(graphCount * spanLength) + " back"),
                       kLeftCell);
        secondRow->add(new nbsp);
        int64_t forward = latestEnd + 1;
        int64_t length = 0;
        get_next_period(span, forward, length, zone);
        // The call before the loop covers the first period and the loop the others, so three
        // graphs take three calls. The periods are looked up one by one because the length is
        // reported anew for each.
        for (int32_t i = 1; i < graphCount; ++i) {
            forward += length - 1;
            get_next_period(span, forward, length, zone);
        }
        pagepath ahead = moving;
        ahead.setParameter("endtime", std::to_string(forward));
        secondRow->add(new ToolTip(navigationLink(ahead, images::fastForward, "Fast Forward"),
                                   "Move " + duration2words(graphCount * spanLength) + " forward"),
                       kRightCell);
    }
    firstRow->add(new nbsp);
    // Up is also offered on an empty page with an offset, so that a reader who paged past the last
    // entry can return. Offsets below 50 go to 0, which keeps the result from becoming negative.
    if (kinds.log && (logCount > 0 || logOffset != 0)) {
        pagepath up = moving;
        up.setParameter("offset", std::to_string(logOffset < 50 ? 0 : logOffset - kLogPage));
        firstRow->add(navigationLink(up, images::pageUpArrow, "Up"), kRightCell);
    }
    navigation->addLine(firstRow);
    if (secondRow != nullptr) navigation->addLine(secondRow);
    navigation->newLine();
    navigation->add(new nbsp);
    pagepath window = view;
    // The new window shows the current view without choosers or back link. Its height is the sum
    // made by the graph blocks: three ordinary graphs give 80 + 3 * 210 = 710.
    window.setParameter("disabletop", "yes");
    auto* newWindow =
        new newlink(window, (new MouseOverImage(&images::newWindow, "New Window"))->setPdaText(), 0);
    newWindow->setWindowSize(660, windowSize);
    navigation->add(newWindow, kCentredCell, "0%", "gb");
    navigation->add(new nbsp);
    if (disableTop != "yes") {
        navigation->newLine();
        navigation->add(new nbsp);
        // A free list of checks has no object page to return to, so it offers saving and changing
        // the selection where other histories have the back link.
        if (kinds.checkList) {
            auto* bar = new cgi::tabular(false, "");
            bar->add(new textfield("Multicheck:", 0));
            bar->add(navigationLink(own.child(2), images::saveAs, "Save as"), kCentredCell, "0%");
            bar->add(navigationLink(own.child(1), images::selectChecks, "Select checks"), kCentredCell,
                     "0%");
            navigation->add(bar);
        } else {
            navigation->add(navigationLink(own.prefix(1), images::backLarge, "Back"));
        }
        navigation->add(new nbsp);
    }
    root->add(navigation);
    root->newLine();
    // The address of the page, with the option defaults filled in, is placed in the document as
    // invisible text under a fixed id.
    root->add((new textfield(pageLink(own, false), 12))->setId("history_path")->addClass("invisible"));
    // A refresh must repeat what was posted, which the request's address does not contain. Unless
    // an end was given or a custom window is shown, "view" has no end time, so each refresh moves
    // the graphs up to the present.
    thePage.setRefreshTarget(view);
    return root;
}

}  // namespace cgi::status
