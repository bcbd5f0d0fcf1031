/*
 * Gives each dispatched message its minimal outcome without keeping tables of its own. Metrics are
 * still updated, so the counters stay meaningful while no checks run. Replies and timer changes go
 * through the checker passed to each call.
 */
#include "server/snmp/idle_work.h"

#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "server/snmp/snmp_metrics.h"
#include "server/snmp/wire/snmp_codec.h"

namespace snmp {

namespace {

void debug(const std::string& text) {
    if (logEnabled(SnmpChecker::kDebug)) log_message(text, SnmpChecker::kDebug);
}

}  // namespace

void IdleWork::reconfigureChecks(SnmpChecker&) {
    const utime start = utime_now();
    // The gauge is reset and a near-zero duration sampled, so a reconfiguration shows up in the
    // metrics here too.
    metrics().checks.value = 0;
    metrics().checkReconfig.sample(utime_diff(utime_now(), start));
}

void IdleWork::initiateScans(SnmpChecker&, const tql::select_result_t&) {}

void IdleWork::snmpCheck(SnmpChecker&, const snmp::Snmp_Check_Data& check) {
    const std::string id = tql::id_t::toString(check.id);
    debug("SNMP_CHECK received for " + id);
    debug("Got unknown check [" + id + "]");
    log_message("Would have checked snmp check id " + id + " but this check is obsolete", 0);
}

void IdleWork::snmpTimeout(SnmpChecker&, int32_t requestId) {
    debug("Got timeout on expired request id " + std::to_string(requestId));
}

void IdleWork::oidProbe(SnmpChecker& checker, const snmp::Snmp_Oid_Probe_Data&, int32_t serial,
                        queues::queue_t from) {
    checker.queue().send(queues::event_of<queues::SNMP_PROBE_RESULT>(
        from, serial, snmp::Snmp_Probe_Result_Data{{}, 0}));
}

void IdleWork::probeTimeout(SnmpChecker&, int32_t) {}

void IdleWork::created(SnmpChecker&, int32_t, const dbms::Return_Tql_Create_Data&) {}

void IdleWork::deleted(SnmpChecker&, int32_t, const dbms::Return_Tql_Delete_Data&) {
    // Nothing in this class sends a deletion, so such a reply means the serials are out of step.
    throw error::EFatal("snmpcheck got unexpected delete return event");
}

logging::LineGate& unreadableDatagramLines() {
    // Constructed on first use and shared by all callers, which therefore draw on one limit.
    static logging::LineGate lines(
        "Datagrams that could not be read not logged one by one since the last such line");
    return lines;
}

// The datagram is read although no one waits for it; left in the socket, it would keep the socket
// readable. Each one adds to received and then to either receiveErrors or receivedLate.
void IdleWork::datagram(SnmpChecker& checker) {
    ++metrics().received;
    Response response;
    try {
        readResponse(checker.socket(), response);
    } catch (const error::Exception& e) {
        if (unreadableDatagramLines().pass(logging::LineSource::unknown()))
            log_message(controlEscaped("I/O error: " + e.text()), 0);
        ++metrics().receiveErrors;
        return;
    }
    ++metrics().receivedLate;
    debug("Got unsolicited (or just very late) SNMP reply");
}

// Without requests to send, the deadline is moved out of reach so that it does not stay due.
void IdleWork::spacingDue(SnmpChecker& checker) { checker.setSpacingDeadline(utime_never); }

}  // namespace snmp
