// Payload records of alerting (notifications, pager and mail jobs), SNMP
// checks and probes, scheduled reports and alarm score keeping.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "queues/check_payloads.h"
#include "queues/record.h"

namespace alarms {
struct Immediate_State_Data;
using immediate_state_list = std::vector<Immediate_State_Data>;
}  // namespace alarms

#include "queues/alert_payloads.def"

namespace snmp {
using Snmp_Probe_Timeout_Data = Snmp_Timeout_Data;
}  // namespace snmp
