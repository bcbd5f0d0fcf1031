// The end of a check's run: the agent's reply (or none) becomes one
// measurement with a status, sent to the database; counters become rates
// over the interval since the previous run, with wrap-around and agent
// restarts accounted for; enumeration values go through the check's state
// actions and keep the check's TagRuleMatch objects in step; a check in a
// "Worst" group walks its subtree and reports the worst state found.
//
// Statuses: 0 good, 1 below the warning threshold, 2 above it (enumeration:
// warn), 3 below the alert threshold, 4 above it (enumeration: alert), 5 no
// value. A negative threshold is switched off.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "queues/childqueue.h"
#include "server/snmp/check_requests.h"
#include "server/snmp/check_table.h"

namespace snmp {

using Bindings = std::vector<std::pair<ObjId, Value>>;

// The status of a reading by the four thresholds, tested in the order
// alertIfAbove, alertIfBelow, warnIfAbove, warnIfBelow; the debug line
// names the decision after prefix ("Counter status: ").
int32_t thresholdStatus(const SnmpCheckEntry& entry, double reading, const char* prefix);

class Evaluation {
  public:
    // Where a run's further requests go (the re-asked counter, the steps
    // of a walk).
    using Enqueue = std::function<void(const SnmpCheckEntry&, CheckRequest)>;

    Evaluation(queues::childqueue& queue, CheckConfiguration& configuration, Enqueue enqueue)
        : queue_(queue), configuration_(configuration), enqueue_(std::move(enqueue)) {}

    // values: the reply's bindings, or null when the run got none.
    void evaluateReply(SnmpCheckEntry& entry, const Bindings* values, bool withUptime);
    void continueWalk(SnmpCheckEntry& entry, const Bindings* values, const CheckRequest& request);
    void reportWorstEnumState(SnmpCheckEntry& entry);

  private:
    // False when the counter went backwards in a run without sysUpTime:
    // the run is then asked again with it.
    bool evaluateCounter(SnmpCheckEntry& entry, const Value& value, const Value* uptime,
                         bool withUptime);
    void evaluateEnum(SnmpCheckEntry& entry, const Value& value);
    void applyTagRules(SnmpCheckEntry& entry, int32_t state);
    void applyTagRule(int32_t ruleState, TagRuleEntry& rule, int32_t state);
    void noValue(SnmpCheckEntry& entry);
    void endRun(SnmpCheckEntry& entry);
    void sendContinuous(const SnmpCheckEntry& entry, int64_t start, int64_t end, double result,
                        int32_t status, const char* mark);
    void sendUptime(const SnmpCheckEntry& entry, int64_t start, int64_t end, double result,
                    int32_t status, const char* mark);
    void sendEnum(const SnmpCheckEntry& entry, int64_t start, int64_t end, uint32_t mask,
                  int32_t status);

    queues::childqueue& queue_;
    CheckConfiguration& configuration_;
    Enqueue enqueue_;
};

}  // namespace snmp
