// The log checks: each run of a "log" devnode reads what was appended to
// its file since the last run, splits it into records at the configured
// separator, runs every record through the rules and queues the results.
//
// The read position and two fingerprints of the file (its first 100 bytes
// and the 100 bytes before the position) are kept in the variables store,
// so that a restart neither reads entries again nor misses any; a file
// whose fingerprints or length no longer fit was rotated and is read again
// from its start. A new file starts at its end. While the file grows, a
// last record without its separator waits for the next run; reading stops
// early when the check-in is due, or once a run has read kLogReadLimit
// bytes: the rest is read by the next run, as after a restart, so that a
// file that never ends (a sparse giant, a writer faster than the agent)
// can neither hold the agent nor fill its memory with results.
//
// The file is opened as shared_file.h says: a FIFO, a device or a planted
// symbolic link at its path fails the run as a file that cannot be opened.
//
// Rules are tried in order: "log" and "quiet" queue a result with their
// severity (a quiet rule of severity 0 swallows the entry) and stop;
// "moveto" hands the entry to its forward destination and stops, "copyto"
// hands it on and goes on, "call" stops only when the entry matched at the
// destination. Destinations are the devnodes of the group "/forward" below
// "log", found by their server identifier. An entry that comes round to a
// devnode it passed gives an alert "Cycle detected: ..." there.
//
// Silence: when no entry was logged for the warning (alert) silence, one
// warning (alert) result says for how long; the next logged entry starts
// the count again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client/device_checks.h"
#include "client/device_tree.h"
#include "client/variables.h"

namespace agent {

constexpr std::size_t kLogBufferSize = 16384;
constexpr std::size_t kFingerprintSize = 100;
constexpr std::size_t kLogReadLimit = 4u << 20;

// The check of the "log" row; queues its own results.
check_outcome log_check(devnode& node, resnode* result, check_context& context);

// Gives one entry to the devnode's rules (logged "Got entry: %s"); whether a
// rule took it.
bool deliver_log_entry(devnode& node, std::string_view entry, int64_t now, variable_store& vars);

// After every run of an advanced-log devnode: the silence results.
void log_silence_check(devnode& node, int64_t now, variable_store& vars);
// The next-run time lowered to the silence deadlines of a devnode that has
// run (for next_device); uses the agent's variables.
void log_silence_adjust(devnode& node);

// Resolves the forward destinations of the rules of the "log" group and the
// groups after it: "Could not resolve %s" at level 3 for a name no "/forward"
// devnode carries as its server identifier.
void resolve_log_forwards(devtree_list& tree);

// Two upper-case hexadecimal digits per byte.
std::string encode_fingerprint(std::string_view bytes);
// At most 100 bytes; an odd length or another character gives an empty
// fingerprint (logged at level 3).
std::string decode_fingerprint(const std::string& text);

}  // namespace agent
