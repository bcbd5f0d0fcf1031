// Custom NetCheck definitions: the administrator's own network checks, each a
// command and a pattern for the line of its output that carries the result,
// kept in a plain text file whose path is the setting custom_netcheck_conf.
// The daemon watches the file's modification time and, whenever it changes,
// parses the file and sends the whole list to the database server, which
// replaces the list it had. The daemon neither runs the commands nor reads
// their results.
//
// The file, line by line (lines of at most 1023 characters; a longer line is
// read as several lines of 1023 characters each):
//
//   # comment                    empty lines and "#" lines are ignored
//   [name]                       begins a definition
//   command=/usr/bin/probe -x    required
//   result_pattern=^OK ([0-9]+)  optional, a POSIX extended regular
//                                expression; kDefaultResultPattern if absent
//
// Every line loses its trailing line feeds and carriage returns, then its
// leading white space; trailing white space stays part of the line. An
// option's name is the text before the first "=", taken exactly; its value
// is the text after it without leading white space. A later line for the
// same option replaces the earlier value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io/timer.h"
#include "queues/dbms_payloads.h"

namespace kelvund {

// A line made of "Result:", optional white space, a decimal number (the
// only group) and optional white space.
inline constexpr const char* kDefaultResultPattern =
    "^Result:[[:space:]]*([[:digit:]]+)[[:space:]]*$";

// Parses the file at path and appends its definitions, in file order, to
// checks. Every fault of the file raises error::EParseError with its text
// ("Unable to open file " + path, "Error at line N: ..."). A file that
// others than its owner may write, or that belongs to neither this
// process's user nor root, is refused: it names commands that get run.
void readCustomNetChecks(const std::string& path, std::vector<dbms::NetCheck_Definition>& checks);

// The watch on the definitions file: a timer whose handler polls the file's
// modification time every 5 seconds and sends the list when it changed.
// The timer has no deadline until the channel to the database server is
// attached.
class NetCheckWatch {
  public:
    using Log = std::function<void(const std::string&)>;
    using Send = std::function<void(const dbms::Update_NetChecks_Data&)>;

    // path: the setting's value; empty means there is no such file.
    NetCheckWatch(std::string path, Log log, Send send);

    // The poll timer, to be waited on by the event loop.
    io::Timer& timer() { return timer_; }
    // The channel to the database server is attached: poll at once.
    void pollNow();
    // The timer's handler: one poll, then the timer is set 5 seconds ahead.
    // A fault of the file is logged as "Error reading custom NetChecks: " +
    // its text, and nothing is sent.
    void checkCustomNetChecks();

  private:
    std::string path_;
    Log log_;
    Send send_;
    // The last modification time seen, in nanoseconds since 1970; none
    // before the first successful stat, so that the first poll always
    // parses.
    std::optional<int64_t> last_;
    io::Timer timer_;
};

}  // namespace kelvund
