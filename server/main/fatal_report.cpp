/*
 * Writes to standard error unconditionally, between the two optional logs; a null log just skips
 * the last.
 */
#include "server/main/fatal_report.h"

#include <iostream>

#include "common/logging.h"

namespace kelvund {

void reportFatal(const std::string& text, bool daemonMode, ServerLog* log) {
    if (daemonMode) log_to_eventlog(text);
    std::cerr << "Kelvun fatal error: " << text << std::endl;
    if (log != nullptr) log->log("Fatal error: " + text);
}

}  // namespace kelvund
