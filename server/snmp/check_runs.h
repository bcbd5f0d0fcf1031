// The checker's work with a table of checks: every change of the check
// selection rebuilds the table; a due check queues its request; the spacing
// timer sends the queued requests; replies are matched to their requests by
// id and handed to the evaluation; time-outs retransmit with back-off until
// the retransmissions run out; and the deletions of TagRuleMatch objects
// sent while the table was built are answered. OID probes are answered
// beside the checks; scans are not started yet.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "server/snmp/check_requests.h"
#include "server/snmp/check_table.h"
#include "server/snmp/idle_work.h"
#include "server/snmp/oid_probes.h"
#include "server/snmp/snmp_scans.h"

namespace snmp {

class CheckRuns : public IdleWork {
  public:
    CheckRuns();

    void reconfigureChecks(SnmpChecker& checker) override;
    void initiateScans(SnmpChecker& checker, const tql::select_result_t& root) override;
    void snmpCheck(SnmpChecker& checker, const snmp::Snmp_Check_Data& check) override;
    void snmpTimeout(SnmpChecker& checker, int32_t requestId) override;
    void oidProbe(SnmpChecker& checker, const snmp::Snmp_Oid_Probe_Data& probe, int32_t serial,
                  queues::queue_t from) override;
    void probeTimeout(SnmpChecker& checker, int32_t requestId) override;
    void created(SnmpChecker& checker, int32_t serial,
                 const dbms::Return_Tql_Create_Data& reply) override;
    void deleted(SnmpChecker& checker, int32_t serial,
                 const dbms::Return_Tql_Delete_Data& reply) override;
    void datagram(SnmpChecker& checker) override;
    void spacingDue(SnmpChecker& checker) override;

    CheckConfiguration& configuration() { return configuration_; }
    CheckRequests& requests() { return requests_; }
    OidProbes& probes() { return probes_; }
    // Null until the checker's first scan selection answer.
    Scans* scans() { return scans_.get(); }

  private:
    // The end of a check's run: the reply's bindings, or none.
    void evaluate(SnmpChecker& checker, SnmpCheckEntry& entry,
                  const std::vector<std::pair<ObjId, Value>>* values, const CheckRequest& request);

    // The checker whose timed events hold the checks' runs.
    SnmpChecker* checker_ = nullptr;
    CheckConfiguration configuration_;
    CheckRequests requests_;
    OidProbes probes_;
    std::unique_ptr<Scans> scans_;
};

}  // namespace snmp
