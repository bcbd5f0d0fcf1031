// The list of the log files and event logs the agent offers for log checks:
// a text file (setting log_chk_conf) of patterns, one a line, that the scan
// of the "log" row walks through the file system at every host scan.
//
//   /var/log/*.log          every existing regular file ending in ".log"
//   /srv/**/app*.txt        the same at any depth below /srv
//   /var/log/messages       the file, whether it exists yet or not
//   eventlog: *             the event logs Application, System, Security
//
// A line starts with "/" (the root), its components are split at runs of
// "/"; "?" stands for one character, "*" for one or more, both ignoring
// case, and a component "**" for zero or more directory levels (never the
// last one). Leading blanks are skipped, empty lines and lines starting with
// "#" ignored. One bad line discards the whole file. The list names files
// the agent reads, so it is read only when it is a regular file that nobody
// else may write, of the agent's user or root (shared_file.h).
//
// Every file found becomes a devnode of type 9 below the top-level group
// "log", one group level per directory (the root "/" first); the event logs
// go to the group "eventlog" below "log". Entries are told apart by lstat:
// a symbolic link to a directory is never descended, a link to a regular
// file is a file. Literal components are not looked up, so a line without
// wildcards yields its file even when it is missing; a file reached through
// a wildcard must exist and be regular.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/device_checks.h"
#include "client/device_tree.h"
#include "agentwire/error_text.h"

namespace agent {

struct pattern_node {
    enum kind_t { eventlog = 0, root = 1, component = 2, recursive = 3 };
    kind_t kind = component;
    std::string text;
};

// The nodes of one line, in order.
using pattern_chain = std::vector<pattern_node>;
// The lines, the last one first.
using pattern_list = std::vector<pattern_chain>;

// The event logs of this system.
constexpr const char* kEventLogs[] = {"Application", "System", "Security"};

// None for a refused line (logged at level 1).
std::optional<pattern_chain> parse_log_check_line(const std::string& line);
// None when the file cannot be opened, is empty or holds a bad line.
std::optional<pattern_list> read_log_check_config(const std::string& path);

// The name against the pattern, ignoring case.
bool wildcard_match(const std::string& name, const std::string& pattern);

// Builds the "log" group below root from the patterns, with its group
// "/forward" for the forward destinations; never fails.
void scan_log_checks(devtree& root, const pattern_list& patterns);

// The scan of the "log" row: rereads the list file of the settings
// ("Read new log check configuration"; a failure keeps the list read
// before: "Unable to read new log check configuration! Keeping old
// configuration"; no setting: "No log check configuration") and scans.
error_text log_scan(devtree& root, check_context& context);

// The list in use (empty at start).
pattern_list& log_check_patterns();

}  // namespace agent
