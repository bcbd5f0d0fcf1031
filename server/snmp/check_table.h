// The table of this station's SNMP checks: one entry per check, built from
// the check selection's result tree (domains, mount points, nodes, check
// groups with their tags, checks with their tagging rules, and the tags'
// matches), merged into the running table so that checks that stay keep
// their running state, and scheduled through the checker's timed events.
//
// While the tree is walked, orphaned TagRuleMatch objects (their Tag or
// their rule is gone) are deleted at the database; the serials of those
// deletions go into the tag-rule serial set so that their replies are
// recognised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "queues/childqueue.h"
#include "queues/messages.h"
#include "server/snmp/wire/obj_id.h"
#include "server/snmp/wire/snmp_value.h"

namespace snmp {

// An agent: IPv4 address in network order and UDP port.
struct AgentAddress {
    uint32_t address = 0;
    uint16_t port = 0;
    friend bool operator==(const AgentAddress&, const AgentAddress&) = default;
};

// "a.b.c.d:port", as log lines name an agent.
std::string agentText(const AgentAddress& agent);

struct TagRuleEntry {
    int32_t state = 0;
    // A creation or deletion of this rule's match has been sent since the
    // entry was built.
    bool pending = false;
    tql::id_t ruleId;
    tql::id_t tagId;
    // The check group that holds the rule's TagRuleMatch objects.
    tql::id_t groupId;
    // The existing TagRuleMatch of this rule and Tag; empty when none.
    tql::id_t matchId;
    tql::version_t matchVersion;
};

// The kinds of snmpType.
enum SnmpType : int32_t {
    kCounter32 = 0,
    kGauge = 1,
    kInteger = 2,
    kInteger2 = 3,
    kCounter64 = 11,
    kEnumeration = 12,
    kTimeTicks = 14,
    kTimeStamp = 15,
};

struct SnmpCheckEntry {
    tql::id_t id;
    AgentAddress agentAddress;
    std::string community;
    // On the wire: 0 SNMPv1, 1 SNMPv2c.
    int32_t version = 0;
    ObjId oid;
    int32_t snmpType = 0;
    // 1 inside a "Worst" group: the subtree below oid is walked and the
    // worst state found is reported.
    int32_t walk = 0;
    int32_t frequency = 0;
    // Negative: switched off.
    double warnIfAbove = -1;
    double warnIfBelow = -1;
    double alertIfAbove = -1;
    double alertIfBelow = -1;
    // State to action (0 good, 1 warn, 2 alert); not empty for an
    // enumeration check.
    std::map<int32_t, int32_t> stateActions;
    // The start of the run in progress; unset (zero) when none runs.
    utime requestTime;
    // The start of the last run that delivered a value; unset after a run
    // without one.
    utime previousRequestTime;
    // The last reading of a counter (a 32-bit counter in the low half).
    uint64_t lastCounter = 0;
    std::vector<std::pair<ObjId, Value>> walkValues;
    std::map<int32_t, TagRuleEntry> tagRules;
};

// Keyed by the check's identifier, in the order of its numbers (a prefix
// first).
using CheckTable = std::map<tql::id_t, SnmpCheckEntry>;

// The real value of a property; fallback when the node has none or it is
// null.
double readRealProperty(const tql::select_result_t& node, uint32_t propertyId, double fallback);

// Where the checks' SNMP_CHECK events go: the checker's timed events.
using Schedule = std::function<void(const utime& at, std::unique_ptr<queues::event> e)>;

class CheckConfiguration {
  public:
    explicit CheckConfiguration(Schedule schedule) : schedule_(std::move(schedule)) {}

    // Rebuilds the table from the selection's result (none: an empty
    // table) for the station stationGid; incident lines and deletions go
    // out through queue. New checks are scheduled one
    // frequency from now; checks that stay keep their running state and
    // their pending run.
    void reconfigure(const tql::select_result_t* root, uint32_t stationGid,
                     queues::childqueue& queue);
    // The entry's next run, frequency seconds from now.
    void rescheduleCheck(const SnmpCheckEntry& entry);

    CheckTable& table() { return table_; }
    const CheckTable& table() const { return table_; }
    SnmpCheckEntry* find(const tql::id_t& id);
    // Serials of the creations and deletions of TagRuleMatch objects sent.
    std::set<int32_t>& tagRuleSerials() { return tagRuleSerials_; }

  private:
    Schedule schedule_;
    CheckTable table_;
    std::set<int32_t> tagRuleSerials_;
};

}  // namespace snmp
