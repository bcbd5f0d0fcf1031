// The agent's log: every line is the local time in the 24-character form of
// ctime ("Wed Jun 30 21:49:08 1993"), ": ", the message and a line end,
// written and flushed as one unit under one lock (the main thread and the
// upgrade download both log), so lines never interleave. A message is
// written when its level reaches the threshold.
//
// Levels: -1 debug detail, 0 detail, 1 information, 2 warning, 3 error. The
// threshold is 0 until the settings give theirs (loglevel, default 1).
//
// At start the log goes to standard error; after the settings are read to
// the log file, appended to, unless the agent runs in console mode. The file
// is opened as platform/log_files.h says of every log. Control bytes of a
// message are escaped, so that a text from the server can never break a
// line and forge the next.
//
// When the file is older than log_days days it is closed, moved into the
// generations "<file>.1.txt" (the newest) to "<file>.<max_log_files>.txt"
// and begun anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace agent {

struct agent_conf;

// Writes one line when the level reaches the threshold and the log has a
// stream; never fails the caller.
void log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

void log_set_level(int level);
int log_level();
void log_use_stderr();
// Opens the file for appending; when that fails the log has no stream and
// the agent runs without a log until the next reopen, which one line on
// standard error and in the system log says: "Unable to open the agent's
// log file \"<path>\": <reason>; running without a log". An agent running
// as root opens a file of root's log directory (agent_conf.h) only once
// make_root_log_directory passes that directory; its refusal is the reason.
void log_open(const std::string& path);
// Makes root's log directory, mode 0755, when it is missing. None when it
// may hold root's log; otherwise the refusal, naming it: "<directory> is a
// symbolic link", "... is not a directory", "... is owned by uid N, not by
// root", "... may be written by its group or by others" (a sticky one too),
// or "<directory>: " and the system's text.
std::optional<std::string> make_root_log_directory(const std::string& directory);
// Nothing for standard error; otherwise logs "Closing logfile" at level 2,
// closes the file and leaves the log without a stream.
void log_close();
// Whether the log goes to standard error.
bool log_is_console();

// Called by the main loop after every wait and every registration attempt:
// begins a new file when the current one is older than conf.log_days days
// and both conf.log_days and conf.max_log_files are set; never while the log
// goes to standard error. A failed reopen is tried again 5 times, each after
// wait_seconds(10), and then reported as log_open reports its failure.
void log_check_age(const agent_conf& conf);
// The same at a given time (seconds since 1970), for tests.
void log_check_age(const agent_conf& conf, int64_t now);

// For the crash report: the line is written only when the lock is free, so
// that a fault inside the log's own work cannot hang the report.
void log_from_crash(int level, const char* text);

}  // namespace agent
