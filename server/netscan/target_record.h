// What a scan learns about one target: the services that answered with
// their result strings, and the SNMP agent found at an address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/identifiers.h"

namespace netscan {

struct TargetRecord {
    // Port -> result strings; an entry means the port answered (ICMP and
    // TCP probes record none, port 0 is ICMP).
    std::map<uint16_t, std::vector<std::string>> services;
    uint32_t responses = 0;  // positive results: services found, SNMP answers
    uint32_t finished = 0;   // probes of the target that have ended
};

struct snmp_agent_t {
    std::vector<uint32_t> oid;  // the system object identifier
    uint32_t version = 0;       // 0 none, 1 SNMPv1, 2 SNMPv2
};

// What the node-class guessing reads of a scan.
class ScanEvidence {
  public:
    virtual ~ScanEvidence() = default;
    virtual const tql::id_t& targetDomain() const = 0;
    // The record of a target that has a node; null when there is none.
    virtual const TargetRecord* nodeRecord(const tql::id_t& node) const = 0;
    // The SNMP agent of the node's address; empty when none answered.
    virtual snmp_agent_t snmpAgentOf(const tql::id_t& node) const = 0;
};

}  // namespace netscan
