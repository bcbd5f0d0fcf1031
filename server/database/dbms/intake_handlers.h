// The handlers of what the checkers and the agents' check-ins report: the
// results of network, SNMP and agent checks, the opening and closing of a
// check-in, overdue check-ins, the reconfigure and rescan requests of a
// node, and a host's reboot with its automatic downtime and score reset.
// None keeps state of its own between messages.
#pragma once

#include "queues/event.h"

namespace dbms {

// One record per result on the check's measurement series, then its
// latest result and state, then operation 3 to the simple subscriptions.
void ev_data_remcheck(queues::event& e);
void ev_data_snmpcheck_continuous(queues::event& e);
void ev_data_snmpcheck_enum(queues::event& e);
void ev_data_snmpcheck_uptime(queues::event& e);
// The agent's results in id order, stopping at the first unknown check.
void ev_data_agentcheck(queues::event& e);

void ev_checkin_start(queues::event& e);
// CHECKIN_COMPLETE.
void Checkin_End(queues::event& e);
void ev_late_checkin(queues::event& e);
void ev_get_host_configured_state(queues::event& e);
void ev_set_host_reconfigured(queues::event& e);
void ev_set_host_rescan(queues::event& e);

// The incident "Host rebooted" and, as the uptime check asks, a downtime
// under the node's plan "downtime" and a recursive score reset.
void ev_host_rebooted(queues::event& e);

}  // namespace dbms
