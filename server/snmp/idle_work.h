// The work of a checker that has no SNMP checks, requests, probes or scans
// of its own yet: what the dispatched messages come to while every table of
// checks and requests is empty. Every datagram is read and, when it decodes,
// counted as late (no request is outstanding); a due check is obsolete; a
// time-out finds nothing to time out; a creation reply is no one's; a
// deletion reply is unexpected. An OID probe is answered as failed at once,
// so that the prober always gets its one result; scans are not started.
#pragma once

#include "common/line_gate.h"
#include "server/snmp/snmp_checker.h"

namespace snmp {

class IdleWork : public Work {
  public:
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
};

// The lines of datagrams that cannot be read: the socket takes datagrams
// of anyone, whose source address is the sender's to choose, so they are
// counted, not told apart.
logging::LineGate& unreadableDatagramLines();

}  // namespace snmp
