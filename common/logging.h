// Logging of a program: every line goes to the parent process (the daemon
// filters, stamps and writes it) once the program's queue to its parent
// exists, and to standard error after "Log: " before that. Texts that must
// reach an administrator even without a server log go to the system log.
//
// Categories: 0 is an ordinary line, always sent; any other value is one bit
// of the server's log mask. A caller tests its bit (logEnabled) before it
// composes a debug line at all.
//
// Single-threaded: called from the event loop's thread only.
#pragma once

#include <cstdint>
#include <string>

namespace logging {

// The way to the parent: the program's queue to its parent implements it
// (queues::setParentQueue registers it).
class ParentLog {
  public:
    virtual ~ParentLog() = default;
    // Sends one line and its category at once; does not wait.
    virtual void logToParent(const std::string& text, int32_t category) = 0;
};

// Null sends the lines to standard error again.
void setParentLog(ParentLog* parent);
ParentLog* parentLog();

// Whether the last line logged contained the stop-on-log-match text. No
// consequence of a match is settled; the daemon may look at it.
bool stopOnLogMatchSeen();

// A server program's line on its standard error that begins so is for the
// administrator where the server runs in the foreground: the daemon says
// the rest on its console as well as in the server log, once a run.
inline constexpr char kConsoleMark[] = "Console: ";

}  // namespace logging

// Logs one line as given, after two blanks per nesting level: no stamp, no
// program name, no line end added. Exceptions of the queue to the parent
// reach the caller.
void log_message(const std::string& text, int32_t category = 0);

namespace logging {

// Raises the process's log nesting level for its lifetime, so that the lines
// logged meanwhile (by nested calls too) are indented one step further.
class Nesting {
  public:
    Nesting();
    ~Nesting();
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

int nestingLevel();

}  // namespace logging

// The enabled categories; all bits at start.
void setLogMask(uint32_t mask);
uint32_t logMask();
// True for category 0 and for a category that shares a bit with the mask.
bool logEnabled(uint32_t category);

void setStopOnLogMatch(std::string text);

// One error entry in the system log under the ident "Kelvun" (facility
// daemon). With $KELVUN_SYSLOG_SOCKET set, the entry is sent as one datagram
// to that socket instead of the system's. Never fails visibly.
void log_to_eventlog(const std::string& text);
