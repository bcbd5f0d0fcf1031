/*
 * Fetches a log check's incidents through the composer's time-series link and appends them to a
 * mail as text or as an HTML table. generate_log_table makes the request, checks status and data
 * type, and hands the entries to one of the two renderers, which share heading and incident. Times
 * are shown in the recipient's time zone. Remote and database errors end here as a log message and
 * a short sentence, so the rest of the mail can still be composed.
 */
#include "server/alert/log_tables.h"

#include <algorithm>

#include "common/logging.h"
#include "common/notification_methods.h"
#include "common/time_text.h"
#include "queues/qdialog.h"
#include "render/kvml/kvml.h"
#include "server/alert/composer.h"
#include "server/alert/trees.h"

namespace alert {

namespace {

constexpr int32_t kIncidents = 4;

// The count is that of the entries received, not of the lines asked for: a request for 10 that
// yields 3 is headed "The last 3 log entries:".
std::string heading(std::size_t n) {
    if (n >= 2) return "The last " + std::to_string(n) + " log entries:";
    if (n == 1) return "The last log entry:";
    return "The content of the log:";
}

// The series reply holds base-class intervals, so the concrete type is checked for each entry. A
// null pointer fails the cast as well and takes the same branch.
const tsdb::data_interval_incident_t& incident(const tsdb::interval_ptr& p, const char* where) {
    const auto* i = dynamic_cast<const tsdb::data_interval_incident_t*>(p.get());
    if (i == nullptr) error::assertFail(std::string("Dynamic cast fails in ") + where);
    return *i;
}

}  // namespace

void generate_text_log_table(std::string& out, const tsdb::interval_vector& entries,
                             const tql::select_result_t& recipientRoot) {
    const TimeZone zone(user_timezone(recipientRoot));
    out += heading(entries.size()) + "\n";
    if (entries.empty()) out += "  No data\n";
    // Walks from the back, so the last entry of the reply is printed first.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& e = incident(*it, "generate_text_log_table");
        // Each label is seven characters wide, the blank one for other severities included, so
        // that the time column lines up.
        const char* state = e.sev == 1   ? "  OK   "
                            : e.sev == 2 ? "Warning"
                            : e.sev == 4 ? " Alert "
                                         : "       ";
        out += std::string("  ") + state + " " + time2str(e.itime, zone) + " " + e.msg + "\n";
    }
    out += "\n";
}

void generate_html_log_table(std::string& out, ImageMap& images,
                             const tsdb::interval_vector& entries,
                             const tql::select_result_t& recipientRoot) {
    const TimeZone zone(user_timezone(recipientRoot));
    out += "<p><strong>" + heading(entries.size()) + "</strong></p>\n";
    out += "<table border='0' bgcolor='#cccccc'>\n";
    if (entries.empty()) out += "<tr><td>No data</td></tr>\n";
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto& e = incident(*it, "generate_html_log_table");
        out += "<tr><td>";
        struct Lamp {
            uint32_t sev;
            const char* cid;
            int resource;
            const char* alt;
        };
        static const Lamp kLamps[] = {
            {1, "ok_lamp", 1, "OK"}, {2, "warn_lamp", 2, "Warning"}, {4, "alert_lamp", 3, "Alert"}};
        // Tells an unknown severity from a lamp whose image could not be added: only the former
        // gets the filler, the latter leaves the cell empty.
        bool known = false;
        for (const Lamp& l : kLamps) {
            if (l.sev != e.sev) continue;
            known = true;
            // The image tag is written only when the image was added, since its "cid:" address
            // must name a part of the same mail.
            if (add_resource_image(images, l.cid, l.resource))
                out += std::string("<img src=\"cid:") + l.cid + "\" alt='" + l.alt + "'>";
        }
        if (!known) out += "&nbsp;";
        // The message is log text, so it is escaped before it enters the markup.
        out += "</td><td valign='middle' width='0%' nowrap='nowrap'>" + time2str(e.itime, zone) +
               "</td><td>" + kvml::escapeHtmlLines(e.msg) + "</td></tr>\n";
    }
    out += "</table>\n";
}

void generate_log_table(std::string& out, ImageMap& images, const tql::select_result_t& check,
                        uint32_t lines, bool html, uint32_t indexProperty,
                        const tql::select_result_t& recipientRoot, Composer& composer) {
    try {
        dbms::TSDB_Get_Data_Data request;
        request.id = check.id;
        request.index_property = indexProperty;
        request.flags = 0;
        request.raw = false;
        request.start = 0;
        // The largest signed 32-bit second; with start 0 the range spans the series, and count is
        // what limits the reply.
        request.end = 2147483647;
        // A stored number past what a mail carries asks for that many.
        request.count = std::min(lines, kMailLogLinesMost);
        request.offset = 0;
        // Thrown inside the try, so a composer without a link ends in the same handler as a failed
        // remote call.
        if (!composer.getData) throw errors::remote_error("No time-series link");
        const dbms::Return_TSDB_Get_Data_Data reply = composer.getData(request);
        tql::throwIfError(reply.status, reply.details);
        // Checked before rendering, because both renderers expect every entry to be an incident.
        // The exception is caught just below and not passed to the caller.
        if (reply.data_type != kIncidents)
            throw errors::tql(9, "Data extracted from logcheck is not of type DAT_INCIDENTS");
        if (html)
            generate_html_log_table(out, images, reply.data, recipientRoot);
        else
            generate_text_log_table(out, reply.data, recipientRoot);
    } catch (const errors::tql& e) {
        log_message("Error retrieving data for log " + tql::id_t::toString(check.id) + ": " +
                    e.text());
        // The checks above run before anything is appended, so when one of them fails this
        // sentence is all the section contains, in both formats.
        out += "An error prevented the log from being shown";
    } catch (const errors::remote_error& e) {
        log_message("Error retrieving data for log " + tql::id_t::toString(check.id) + ": " +
                    e.text());
        out += "An error prevented the log from being shown";
    }
}

}  // namespace alert
