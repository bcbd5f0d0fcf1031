// The log of one object as an HTML table, one page of entries at a time:
// the paging parameters come from the page path ("start", "stop",
// "offset"), the entries from one GetData of the object's series, newest
// first. The caller builds its navigation from what log_table hands back.
// Entries that Windows event-log checks wrote link to an outside lookup
// page of their event id.
//
// A failed data request raises error::EFatal "Error getting incidents
// from <id> <series>: <code text>", which the request loop shows as its
// error page. The series name comes from the calling page and may name a
// series of another kind, so an answer that is no incident list ends the
// page the same way ("Expected incidents, got type <n> from <id>
// <series>") rather than the process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "cgi/pagepath.h"
#include "cgi/widgets/table.h"

// Where the event-id links of event-log entries point; the query
// parameters are appended to it.
inline constexpr const char* kEventIdLookupAddress = "https://eventid.kelvun.invalid/display";

cgi::tabular* log_table(const cgi::pagepath& page, int32_t& start, int32_t& stop, int32_t& offset,
                        int32_t& count, const std::string& objectId, const std::string& series,
                        bool headerTitle);

// The Down / Current / Up links under a paged log table, from the first and
// last entry times log_table handed back: Down pages to the entries before
// the oldest shown, Up to those after the newest, Current back to the
// latest page. An empty page (first and last 0) has only Current.
// pdaTextLinks makes them plain text links in the PDA style.
cgi::tabular* log_navigation(const cgi::pagepath& page, int32_t first, int32_t last,
                             bool pdaTextLinks);

// The parts of an event-log entry "Type:Source:Category:EventId:Rest";
// prefix ends with the first ":", linkText runs to before the fourth, rest
// starts at the fourth.
struct EventLogEntry {
    std::string prefix;
    std::string linkText;
    std::string source;
    std::string eventId;
    std::string rest;
};
// True when text is an event-log entry: at least four ":", a Type of
// "Information", "Warning", "Error", "AuditSuccess", "AuditFailure" or
// "Unknown", and Category and EventId unsigned decimal numbers.
bool parse_event_log_entry(const std::string& text, EventLogEntry& out);

// The order of labels in tree rows and basket entries: case-blind natural
// order first (digit runs by value), the labels themselves on a tie.
bool labelLess(const std::pair<std::string, std::string>& a,
               const std::pair<std::string, std::string>& b);
