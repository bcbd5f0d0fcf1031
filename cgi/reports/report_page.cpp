/*
 * Dispatches the report page and its subpages by the fourth path element and builds the template's
 * own page. That page comes from one select holding the report, its instances and its orders: a
 * pass over these children decides between the generate link and a progress display that reloads
 * itself, and reportList turns the instances into a table. The reload interval travels in the
 * refresh parameter of the page's address, so nothing has to be remembered between two loads.
 * Publishing has no page of its own; reportLinks sends the update while it draws the row
 * concerned.
 */
#include "cgi/reports/report_page.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "cgi/editor/requests.h"
#include "cgi/index/road.h"
#include "cgi/nodeclass/hierarchy.h"
#include "cgi/query_parser.h"
#include "cgi/reports/report_actions.h"
#include "cgi/reports/report_viewer.h"
#include "cgi/request.h"
#include "cgi/runtime.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/page.h"
#include "cgi/widgets/table.h"
#include "cgi/widgets/text.h"
#include "common/text_parse.h"
#include "common/time_text.h"
#include "tql/value_codec.h"

namespace cgi {

namespace {

constexpr uint32_t kBoolean = 1;
// The progress value of a finished report, and the upper end of the progress bar.
constexpr uint32_t kComplete = 100;
// In seconds. next_report_refresh compares with half of it, so doubling cannot go past it.
constexpr int32_t kLongestRefresh = 16;
// A bit of the template's flags. It takes away the generate link and, for its results, the links
// that change something.
constexpr uint32_t kReadOnly = 4;

constexpr int32_t kCentre = 1;
constexpr int32_t kLeftMiddle = 6;

tabular* titled(const std::string& text) {
    auto* table = new tabular(false, "100%");
    table->addLine((new tabheader())->add(new textfield(text, 0)));
    return table;
}

// The Options cell of a complete generated report.
content* reportLinks(const pagepath& path, const tqlquery::Object& result, bool readOnly) {
    auto* links = new joined();
    const std::string& id = result.id();
    pagepath view("1.1.8.1", path);
    view.setParameter("reportresult", id);
    links->add(new link(view, new textfield("[View]", 0)));
    // The printable view is served by another CGI program, so the id and the session parameters
    // are written into the address by hand.
    links->add(new OtherLink("reportdisplay.cgi?rep_inst=" + id + session_link_parameters(false),
                             new textfield("[Printable]", 0)));
    // Leaving here also keeps the publish step below out of reach: for a read-only template a
    // setpublish parameter has no effect.
    if (readOnly) return links;

    pagepath remove("1.1.8.2", path);
    remove.setParameter("reportresult", id).setParameter("version", result.version());
    links->add(new link(remove, new textfield("[Delete]", 0)));
    pagepath edit("1.1.8.4", path);
    edit.setParameter("reportresult", id);
    links->add(new link(edit, new textfield("[Edit]", 0)));
    pagepath mail("1.1.8.5", path);
    mail.setParameter("reportresult", id);
    links->add(new link(mail, new textfield("[Email]", 0)));

    // The result's id is part of the parameter name, so among all the rows drawn only the one
    // whose link was followed sends an update.
    const std::string parameter = "setpublish" + id;
    const std::string asked = path.getParameter(parameter);
    if (!asked.empty()) {
        PostedProperties properties(1);
        tql::encode(properties.front(), "public", kBoolean, asked == "true");
        MessageList errors;
        const std::unique_ptr<CgiUpdate, RequestReleaser> update(
            new CgiUpdate(id, result.version(), properties, &errors));
        // The link shows the state asked for, whatever the server said.
        (void)executeRequest(*update);
    }
    // result was loaded before the update and still holds the old state, so the request overrides
    // it. Stored false and asked "true" gives true and the link [Un-publish]; stored true and
    // asked "false" gives false; with nothing asked the stored value stands.
    const bool published = (result.get_bool("public") || asked == "true") && asked != "false";
    pagepath publish("1.1.8", path);
    publish.setParameter("reportresult", id).setParameter(parameter, published ? "false" : "true");
    links->add(new link(publish, new textfield(published ? "[Un-publish]" : "[Publish]", 0)));
    return links;
}

// A start of 0 means an open beginning. Start 0 with duration 86400 reads "From start of
// monitoring to" the time 86400, and only when start and duration add up to 0 is there no period
// to show.
std::string periodText(const tqlquery::Object& result) {
    const int64_t start = result.get_time("startTime");
    const int64_t end = start + result.get_time("duration");
    if (end == 0) return "N/A";
    const TimeZone& zone = displayZone();
    return (start == 0 ? std::string("From start of monitoring") : time2str(start, zone)) + " to " +
           time2str(end, zone);
}

tabular* reportList(const pagepath& path, const tqlquery::Object& report) {
    std::vector<const tqlquery::Object*> results;
    for (const auto& child : report.children()) {
        if (child->className() == "ReportInstance") results.push_back(child.get());
    }
    // startTime decides between equal orders and generated between equal start times; the stable
    // sort leaves full ties as the server sent them.
    tqlquery::ObjectOrder order;
    order.addKey("order", false).addKey("startTime", false).addKey("generated", false);
    std::stable_sort(results.begin(), results.end(),
                     [&order](const tqlquery::Object* a, const tqlquery::Object* b) {
                         return order(*a, *b);
                     });

    const bool readOnly = (report.flags() & kReadOnly) != 0;
    auto* list = new tabular(false, "100%");
    for (const char* heading : {"No", "Generated", "Period", "Options"})
        list->add(new textfield(heading, 0), kCentre, "", "undershaded");
    list->newLine();
    for (const tqlquery::Object* result : results) {
        const std::string number =
            result->is_null("order") ? "?" : std::to_string(result->get_unsigned("order"));
        list->add(new textfield(number, 0), kLeftMiddle, "", "lightbordered");
        // A null time and a time of 0 both count as not generated and give a blank cell.
        if (!result->is_null("generated") && result->get_time("generated") != 0) {
            list->add(new textfield(time2str(result->get_time("generated"), displayZone()), 0),
                      kLeftMiddle, "", "lightbordered");
        } else {
            list->add(new nbsp(), kLeftMiddle, "", "lightbordered");
        }
        list->add(new textfield(periodText(*result), 0), kLeftMiddle, "", "lightbordered");
        // Only complete results get links, so a publish request for an unfinished one is not
        // carried out either.
        content* options = result->get_unsigned("progress") == kComplete
                               ? reportLinks(path, *result, readOnly)
                               : new textfield("Being generated", 0);
        list->add(options, kLeftMiddle, "", "lightbordered");
        list->newLine();
    }
    return list;
}

content* reportPageItself(const pagepath& path) {
    const std::string reportId = path.getParameter("report");
    (void)tqlquery::idLiteral(reportId);
    // Read before anything is sent, so that a malformed one changes nothing.
    const int32_t refresh = next_report_refresh(path.getParameter("refresh"));
    tqlquery::Select& select =
        keep_for_page(send_select(reportId, "Report$! > (ReportInstance! | ReportOrder!)"));
    await_select(select);
    const tqlquery::Object& report = select.find_result(reportId);

    bool pending = false;
    bool showProgress = false;
    // Instances at 100, 40 and 10 leave 40 here. When an order is the only sign of a generation it
    // stays 0, which draws an empty bar.
    uint32_t percent = 0;
    bool hasResults = false;
    for (const auto& child : report.children()) {
        if (child->className() == "ReportOrder") {
            pending = true;
        } else if (child->className() == "ReportInstance") {
            hasResults = true;
            if (!showProgress && child->get_unsigned("progress") != kComplete) {
                showProgress = true;
                percent = child->get_unsigned("progress");
            }
        }
    }
    // The first incomplete instance in the server's order decides; an
    // order alone shows the generation as just begun.
    if (!showProgress && pending) showProgress = true;

    auto* generation = new tabular(false, "100%");
    // The link is offered only while nothing is pending or running, so the page does not invite a
    // second order. A running generation is shown for read-only templates too.
    if (!showProgress) {
        if ((report.flags() & kReadOnly) != 0) {
            generation->addText("(You cannot generate this report)");
        } else {
            generation->add(new link(pagepath("1.1.8.3", path), new textfield("[Generate]", 0)));
        }
    } else {
        // The interval used now is written into the address of the next load, which doubles it in
        // turn.
        pagepath again = path;
        again.setParameter("refresh", std::to_string(refresh));
        thePage.setRefreshTarget(again);
        thePage.setRefresh(refresh, "");
        generation->addText("Status of generation ", 0, "300");
        generation->newLine();
        generation->addText("Progress");
        // The value is capped while still unsigned, so a progress above 100 draws a full bar and
        // the cast cannot go out of range.
        generation->add(new progressbar(static_cast<int32_t>(std::min(percent, kComplete))));
    }

    auto* outer = new tabular(false, "");
    outer->add(titled(report.get_text("name")));
    outer->newLine();
    outer->add(generation);
    outer->newLine();
    // An order alone is not a result, so a first generation shows no empty list until its instance
    // exists.
    if (hasResults) {
        outer->add(titled("Generated reports for this template"));
        outer->newLine();
        outer->add(reportList(path, report));
        outer->newLine();
    }
    outer->add(new link(pagepath("1.1.8.6", path), new textfield("[Changelog]", 0)));
    return outer;
}

}  // namespace

int32_t next_report_refresh(const std::string& previous) {
    if (previous.empty()) return 1;
    const int32_t value = parseInt(previous);
    // Below 1 would reload at once forever; doubling a large value would
    // overflow.
    if (value < 1) return 1;
    // 8 is still doubled to 16, while 9 goes straight to 16 instead of 18.
    if (value > kLongestRefresh / 2) return kLongestRefresh;
    return value * 2;
}

content* report_result_edit(const pagepath& path) { return report_result_view(path, true); }

content* report_page(const pagepath& path) {
    if (path.depth() <= 3) return reportPageItself(path);
    switch (path.element(3)) {
        case 1:
            return report_result_view(path, false);
        case 2:
            return report_result_delete(path);
        case 3:
            // Needs no break: report_order is declared noreturn, so control cannot run on into
            // case 4.
            report_order(path);
        case 4:
            return report_result_edit(path);
        case 5:
            // The presence of the field decides, not its content, so a form posted with an empty
            // field also goes to the sending step.
            return hasFormValue("emailaddrs") ? report_email_send(path) : report_email_form(path);
        case 6:
            return report_change_log(path);
        default:
            // Must not return, since the function has no value to give after it.
            interface_error();
    }
}

}  // namespace cgi
