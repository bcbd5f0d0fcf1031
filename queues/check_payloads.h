// Payload records of the check-data messages: results of remote, SNMP and
// agent checks for the database server, check states, incident-log entries,
// host flags and the check-in bracket around each agent check-in.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "queues/record.h"

namespace services {
struct snmpcheck_stat_continuous;
struct snmpcheck_stat_uptime;
struct snmpcheck_stat_enum;
struct agentcheck_stat;

// The validity test of an SNMP statistics record. An invalid record that we
// are about to write or dump is an assertion failure; one read from a peer
// is an error::EParseError, so that the peer's stream is dropped.
void checkSnmpStat(const snmpcheck_stat_continuous& r, queues::record_use use);
void checkSnmpStat(const snmpcheck_stat_uptime& r, queues::record_use use);
void checkSnmpStat(const snmpcheck_stat_enum& r, queues::record_use use);
}  // namespace services

namespace dbms {
using agentcheck_map = std::map<tql::id_t, services::agentcheck_stat>;
}  // namespace dbms

#include "queues/check_payloads.def"

namespace dbms {
using Checkin_Abort_Data = Checkin_Start_Data;
}  // namespace dbms
