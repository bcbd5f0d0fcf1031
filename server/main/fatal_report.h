// The daemon's report of a fatal error: it must reach someone whatever
// failed. In the daemon's modes (service, background copy) it goes to the
// system log, since nobody may watch standard error there; it always goes
// to standard error as "Kelvun fatal error: " + text; and to the server log
// as "Fatal error: " + text once that is open.
#pragma once

#include <string>

#include "server/main/server_log.h"

namespace kelvund {

void reportFatal(const std::string& text, bool daemonMode, ServerLog* log);

}  // namespace kelvund
