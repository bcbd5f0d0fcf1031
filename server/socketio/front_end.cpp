/*
 * Keeps the front end's process-wide state behind accessor functions: the clock reads 0 until the
 * main loop stores a time, and the selector and the configuration are created on first use.
 */
#include "server/socketio/front_end.h"

#include "common/logging.h"

namespace socketio {

namespace {

int64_t now = 0;
PreciseClock preciseClock = nullptr;

}  // namespace

bool debugEnabled() { return logEnabled(LOG_SOCKETIO_DEBUG); }

void logDebug(const std::string& text) { log_message(text, LOG_SOCKETIO_DEBUG); }

int64_t currentTime() { return now; }

void storeCurrentTime(int64_t seconds) { now = seconds; }

void storeCurrentTime() { now = utime_now().sec; }

utime preciseTime() { return preciseClock == nullptr ? utime_now() : preciseClock(); }

void setPreciseClock(PreciseClock clock) { preciseClock = clock; }

FrontEndSelector& selector() {
    static FrontEndSelector theSelector;
    return theSelector;
}

control::Server_Configuration_Fields& configuration() {
    static control::Server_Configuration_Fields record;
    return record;
}

// The setting is widened to 64 bits before the multiplication; a setting of 5 gives 5000.
uint64_t inflightLimit() { return uint64_t{configuration().socketio_max_inflight} * 1000; }

}  // namespace socketio
