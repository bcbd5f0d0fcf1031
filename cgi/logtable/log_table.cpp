/*
 * Renders one page of an object's log as an HTML table, with the links that move to neighbouring
 * pages. log_table first selects the object to learn its class and label, then requests the series
 * data, decodes the incidents and adds one row for each. Its start and stop serve twice: they
 * carry the page's bounds into the request and afterwards hold the times of the shown entries.
 * Those times go to log_navigation, so log_table has to run before it. Message texts pass through
 * parse_event_log_entry, which decides whether a cell gets a link.
 */
#include "cgi/logtable/log_table.h"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cgi/comquery.h"
#include "cgi/data_queries.h"
#include "cgi/query_requests.h"
#include "cgi/runtime.h"
#include "cgi/widgets/images.h"
#include "cgi/widgets/links.h"
#include "cgi/widgets/text.h"
#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/time_zone.h"

namespace {

// Requests are handed back with release() instead of delete, also when an exception leaves
// log_table.
struct Releaser {
    void operator()(comquery::Request* request) const {
        if (request != nullptr) request->release();
    }
};

// An absent or non-numeric parameter reads as 0.
int32_t intParameter(const cgi::pagepath& page, const std::string& name) {
    const std::string text = page.getParameter(name);
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number that fits: "-1" reads as -1, while "12x", "+5" and
    // "2147483648" read as 0.
    if (error != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::string titleFor(const tqlquery::Object& object) {
    const std::string& cls = object.className();
    if (cls == "GridLinkConfig") return "Link log for: " + object.get_text("longLabel");
    if (cls == "GridStationConfig") return "Station log for: " + object.get_text("longLabel");
    if (cls == "User") return "User log";
    if (cls == "Node" || cls == "DomainExport") return "Incident log";
    if (cls == "Check") return "History for Log Check: " + object.get_text("longLabel");
    if (cls == "Report" || cls == "View" || cls == "GraphicalView") {
        return "Changelog for: " + object.get_text("longLabel");
    }
    return "";
}

// from_chars takes no sign for an unsigned type and reports overflow, so "-1" and "4294967296" are
// refused, as is "7a" because text is left over.
bool unsignedDecimal(const std::string& text) {
    if (text.empty()) return false;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string formatTime(int64_t t) {
    std::tm broken{};
    localtime_tz(cgi::displayZone(), broken, t);
    char buffer[64];
    // tm counts months from 0 and years from 1900: day 5, tm_mon 0 and tm_year 124 print as
    // 05/01/2024.
    std::snprintf(buffer, sizeof buffer, "%02i/%02i/%04i %02i:%02i:%02i", broken.tm_mday,
                  broken.tm_mon + 1, broken.tm_year + 1900, broken.tm_hour, broken.tm_min,
                  broken.tm_sec);
    return buffer;
}

// Line breaks inside an entry stay line breaks on the page.
cgi::textfield* lines(const std::string& text) {
    return (new cgi::textfield(text, 0))->setSingleLine(false);
}

cgi::content* textCell(const std::string& raw) {
    std::string text = raw;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EventLogEntry entry;
    if (!parse_event_log_entry(text, entry)) return lines(text);
    // Source and event id come from the entry's text, so they are encoded: an "&" in a source
    // would otherwise start another query parameter.
    const std::string address = std::string(kEventIdLookupAddress) +
                                "?app=Kelvun&code=0&eventid=" + cgi::urlEncode(entry.eventId) +
                                "&source=" + cgi::urlEncode(entry.source);
    return (new cgi::joined)
        ->add(lines(entry.prefix))
        ->add(new cgi::OtherLink(address, lines(entry.linkText), "_blank"))
        ->add(lines(entry.rest));
}

}  // namespace

// For "Error:Disk:0:7:Bad block" the colons are at 5, 10, 12 and 14, giving prefix "Error:",
// linkText "Disk:0:7", source "Disk", eventId "7" and rest ":Bad block". Prefix, linkText and rest
// joined give the text back unchanged, which textCell relies on to show the full entry.
bool parse_event_log_entry(const std::string& text, EventLogEntry& out) {
    std::size_t colons[4];
    std::size_t from = 0;
    for (std::size_t& at : colons) {
        at = text.find(':', from);
        if (at == std::string::npos) return false;
        from = at + 1;
    }
    const std::string type = text.substr(0, colons[0]);
    if (type != "Information" && type != "Warning" && type != "Error" && type != "AuditSuccess" &&
        type != "AuditFailure" && type != "Unknown") {
        return false;
    }
    // A source with a colon in it shifts the fields: in "Error:a:b:0:7" the category is "b" and
    // the text is refused.
    const std::string category = text.substr(colons[1] + 1, colons[2] - colons[1] - 1);
    const std::string eventId = text.substr(colons[2] + 1, colons[3] - colons[2] - 1);
    if (!unsignedDecimal(category) || !unsignedDecimal(eventId)) return false;
    // out is written after the last check, so a refused text leaves it untouched.
    out.prefix = text.substr(0, colons[0] + 1);
    out.linkText = text.substr(colons[0] + 1, colons[3] - colons[0] - 1);
    out.source = text.substr(colons[0] + 1, colons[1] - colons[0] - 1);
    out.eventId = eventId;
    out.rest = text.substr(colons[3]);
    return true;
}

cgi::tabular* log_table(const cgi::pagepath& page, int32_t& start, int32_t& stop, int32_t& offset,
                        int32_t& count, const std::string& objectId, const std::string& series,
                        bool headerTitle) {
    auto* table = new cgi::tabular(false, "100%");
    comquery::Session& session = *cgi::requestSession();

    std::unique_ptr<tqlquery::Select, Releaser> select(
        new tqlquery::Select(objectId, ".[longLabel, " + series + "]", 0u));
    session.send(*select);
    session.await(*select);
    const tqlquery::Object& object = select->find_result(objectId);
    // An object of a class without the series (the id of another kind of
    // object in the link) has no log: the server would end the connection
    // rather than answer for it.
    if (!object.has(series))
        throw errors::resultnotfound("No " + series + " in " + object.className() + " " + objectId);
    const std::string title = titleFor(object);
    if (!title.empty()) {
        auto* row = new cgi::fullline(new cgi::textfield(title, 0), headerTitle);
        if (!headerTitle) row->setClass("shadedext");
        table->addLine(row);
    }

    start = intParameter(page, "start");
    stop = intParameter(page, "stop");
    offset = intParameter(page, "offset");
    // With stop absent or 0 the upper bound becomes the largest int32_t. A -1 from
    // log_navigation's links is passed on as it is.
    if (stop == 0) stop = 2147483647;

    std::unique_ptr<dataquery::GetData, Releaser> data(
        new dataquery::GetData(objectId, series, start, stop, 50, offset, false));
    session.send(*data);
    const int32_t status = session.await(*data);
    if (status != 0) {
        throw error::EFatal("Error getting incidents from " + objectId + " " + series + ": " +
                            tql::errorString(status));
    }
    if (data->dataType() != 4) {
        throw error::EFatal("Expected incidents, got type " + std::to_string(data->dataType()) +
                            " from " + objectId + " " + series);
    }

    const auto& intervals = data->intervals();
    std::vector<dataquery::Incident> incidents(intervals.size());
    for (std::size_t i = 0; i < intervals.size(); ++i) {
        dataquery::decode_interval_incident(*intervals[i], incidents[i]);
    }
    // The intervals are taken to arrive oldest first, so walking backwards puts the newest entry
    // in the top row.
    for (auto it = incidents.rbegin(); it != incidents.rend(); ++it) {
        auto* row = new cgi::tabline;
        row->add(new cgi::lamp(static_cast<cgi::ResultKind>(it->severity), 1), 1, 0, 0, "", "");
        row->add(new cgi::textfield(formatTime(it->time), 0), 1, 2, 1, "", "");
        row->add(textCell(it->message), 1, 2, 0, "", "");
        table->addLine(row);
    }
    count = static_cast<int32_t>(incidents.size());
    if (incidents.empty()) {
        table->addLine(new cgi::fullline(new cgi::textfield("No log entries.", 0), false));
        // These replace the requested bounds; with the bounds left in place log_navigation could
        // offer Down and Up for an empty page.
        start = 0;
        stop = 0;
    } else {
        start = static_cast<int32_t>(incidents.front().time);
        stop = static_cast<int32_t>(incidents.back().time);
    }
    return table;
}

bool labelLess(const std::pair<std::string, std::string>& a,
               const std::pair<std::string, std::string>& b) {
    // Just second, the label, takes part. "disk2" comes before "Disk10" as 2 is below 10; "disk"
    // and "Disk" tie in lower case and are settled by the second comparison. Equal labels give
    // false both ways, as a sort requires.
    int result = natural_compare(toLower(a.second), toLower(b.second));
    if (result == 0) result = natural_compare(a.second, b.second);
    return result < 0;
}

cgi::tabular* log_navigation(const cgi::pagepath& page, int32_t first, int32_t last,
                             bool pdaTextLinks) {
    auto link = [pdaTextLinks](const cgi::pagepath& target, const cgi::ImageDescriptor* image,
                               const char* label) {
        auto* made = new cgi::MouseOverLink(target, image, label);
        return pdaTextLinks ? made->setPdaTextLink() : made;
    };
    auto* navigation = new cgi::tabular(false, "100%");
    navigation->newLine();
    cgi::pagepath latest = page;
    // Without both parameters log_table falls back to start 0 and the largest stop; the page's
    // other parameters are kept.
    latest.removeParameter("start").removeParameter("stop");
    cgi::MouseOverLink* current = link(latest, &cgi::images::currentEntries, "Current");
    if (first != 0 && last != 0) {
        cgi::pagepath down = page;
        // With entries from 1000 to 2000 shown, Down asks for start -1 and stop 1001, Up for start
        // 2000 and stop -1. The sum is made in 64 bits so that the largest int32_t cannot
        // overflow.
        down.setParameter("start", "-1").setParameter("stop", std::to_string(int64_t{first} + 1));
        cgi::pagepath up = page;
        up.setParameter("start", std::to_string(last)).setParameter("stop", "-1");
        navigation->add(link(down, &cgi::images::pageDownArrow, "Down"), 2);
        navigation->add(current, 1);
        navigation->add(link(up, &cgi::images::pageUpArrow, "Up"), 3);
    } else {
        navigation->add(current, 1);
    }
    return navigation;
}
