// The checker's work with a table of checks: every change of the check
// selection rebuilds the table, a due check is run or found obsolete, and
// the deletions of TagRuleMatch objects sent while the table was built are
// answered. What has no table of its own yet (requests, probes, scans)
// stays the idle work's.
#pragma once

#include "server/snmp/check_table.h"
#include "server/snmp/idle_work.h"

namespace snmp {

class CheckRuns : public IdleWork {
  public:
    CheckRuns();

    void reconfigureChecks(SnmpChecker& checker) override;
    void snmpCheck(SnmpChecker& checker, const snmp::Snmp_Check_Data& check) override;
    void deleted(SnmpChecker& checker, int32_t serial,
                 const dbms::Return_Tql_Delete_Data& reply) override;

    CheckConfiguration& configuration() { return configuration_; }

  private:
    // The checker whose timed events hold the checks' runs.
    SnmpChecker* checker_ = nullptr;
    CheckConfiguration configuration_;
};

}  // namespace snmp
