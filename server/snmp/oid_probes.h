// OID probes for the network scanner: a host is asked for its sysObjectID.0
// on port 161, in SNMPv2c, SNMPv1 or first the one and then the other, with
// retransmissions; the requester gets exactly one SNMP_PROBE_RESULT, the
// identifier and the version that answered, or an empty identifier and
// version 0 when the host could not be resolved, stayed silent or answered
// wrongly. Probes bypass the request queue.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "queues/messages.h"
#include "server/snmp/check_requests.h"
#include "server/snmp/check_table.h"
#include "server/snmp/wire/snmp_codec.h"

namespace snmp {

struct OidProbe {
    AgentAddress address;
    std::string community;
    // As asked: 0 SNMPv2c falling back to SNMPv1, 1 SNMPv1 only, any other
    // SNMPv2c only.
    int32_t requestedVersion = 0;
    // The version of the request outstanding: 1 SNMPv2c, 0 SNMPv1.
    int32_t useV2 = 1;
    ObjId oid;
    // Retransmissions made with the current version.
    int32_t attempt = 0;
    queues::queue_t replyQueue = 0;
    int32_t replySerial = 0;
};

class OidProbes {
  public:
    void start(SnmpChecker& checker, CheckRequests& requests, const Snmp_Oid_Probe_Data& probe,
               int32_t serial, queues::queue_t from);
    // False when the reply is for no probe, or comes from another address
    // or port than the probe's host.
    bool reply(SnmpChecker& checker, const Response& response);
    void timeout(SnmpChecker& checker, CheckRequests& requests, int32_t requestId);

    const std::map<int32_t, OidProbe>& outstanding() const { return probes_; }

  private:
    void send(SnmpChecker& checker, CheckRequests& requests, OidProbe probe);
    void result(SnmpChecker& checker, const OidProbe& probe, const ObjId& oid, int32_t version);

    std::map<int32_t, OidProbe> probes_;
};

}  // namespace snmp
