// The event-log check: the entries an event log received since the last
// run, each turned into one line "%s:%s:%u:%u:%s:%s:%s" (source, type,
// category, event number, user, host, message) and given to the devnode's
// log rules like a record of a log file.
//
// The event logs are views of the system journal: "System" holds the
// entries of the facilities kern, daemon, syslog and cron, "Security" those
// of auth and authpriv, "Application" the rest. The position is the
// journal's time stamp (microseconds) of the next entry to read, kept
// between the first entry's and one past the last entry's; a first run
// without a saved position starts at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/device_checks.h"
#include "client/device_tree.h"
#include "agentwire/error_text.h"

namespace agent {

struct journal_entry {
    uint64_t realtime = 0;        // microseconds since 1970
    std::string identifier;       // SYSLOG_IDENTIFIER
    int priority = 6;             // PRIORITY
    std::optional<int> facility;  // SYSLOG_FACILITY
    std::optional<uint32_t> uid;  // _UID
    std::string hostname;         // _HOSTNAME
    std::string message;          // MESSAGE
};

// The entries of one event log, oldest first.
class event_reader {
  public:
    virtual ~event_reader() = default;
    virtual error_text open(const std::string& log) = 0;
    // The first entry's time stamp and one past the last one's; false (errno
    // set) when they cannot be had. An empty log gives 0 and 0.
    virtual bool bounds(uint64_t& oldest, uint64_t& end) = 0;
    // The next entries are those at or after the time stamp.
    virtual void seek(uint64_t realtime) = 0;
    virtual bool next(journal_entry& entry) = 0;
};

// Which event log an entry of that facility belongs to.
const char* event_log_of(std::optional<int> facility);

// The system journal, through libsystemd.
std::unique_ptr<event_reader> journal_reader();
// A file of JSON objects, one a line, in the journal's export form
// (journalctl -o json): string values of the fields above.
std::unique_ptr<event_reader> json_lines_reader(const std::string& path);

// Where the event-log check gets its reader; the journal unless set.
void set_event_reader_factory(std::function<std::unique_ptr<event_reader>()> factory);

// Why no event log can be read here (the reader cannot open "System"); none
// when they can.
error_text event_logs_unreadable();

// Whether the source is skipped by the setting: every comma-separated entry
// but the last (blanks after a comma skipped) matches a source that begins
// with it, the last must equal the source; case counts.
bool skip_event_source(const std::string& setting, const std::string& source);

// One run for the devnode, whose id names the event log; position is the
// log state's offset.
error_text event_log_check(devnode& node, int64_t& position, bool first_run, check_context& context,
                           int64_t now);

}  // namespace agent
