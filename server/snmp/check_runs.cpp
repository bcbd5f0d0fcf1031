#include "server/snmp/check_runs.h"

#include "common/errors.h"
#include "common/logging.h"
#include "queues/tqlutil.h"
#include "server/snmp/snmp_checker.h"

namespace snmp {

CheckRuns::CheckRuns()
    : configuration_([this](const utime& at, std::unique_ptr<queues::event> e) {
          if (checker_ == nullptr) error::assertFail("Check scheduled without a checker");
          checker_->addTimedEvent(at, std::move(e));
      }) {}

void CheckRuns::reconfigureChecks(SnmpChecker& checker) {
    checker_ = &checker;
    configuration_.reconfigure(checker.checkSelection(), checker.stationGid(), checker.queue());
}

void CheckRuns::snmpCheck(SnmpChecker& checker, const snmp::Snmp_Check_Data& check) {
    SnmpCheckEntry* entry = configuration_.find(check.id);
    if (entry == nullptr) {
        IdleWork::snmpCheck(checker, check);
        return;
    }
    if (logEnabled(SnmpChecker::kDebug))
        log_message("SNMP_CHECK received for " + tql::id_t::toString(check.id),
                    SnmpChecker::kDebug);
    // Until the request queue sends the run, the check keeps its schedule.
    configuration_.rescheduleCheck(*entry);
}

void CheckRuns::deleted(SnmpChecker&, int32_t serial, const dbms::Return_Tql_Delete_Data& reply) {
    if (configuration_.tagRuleSerials().erase(serial) == 0)
        throw error::EFatal("snmpcheck got unexpected delete return event");
    try {
        tql::throwIfError(reply.status, reply.details);
    } catch (const errors::tql& e) {
        log_message("Error deleting TagRuleMatch: " + e.text(), 0);
    }
}

}  // namespace snmp
