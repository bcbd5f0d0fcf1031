/*
 * Turns the selection's result tree into a fresh check table and merges it with the running one.
 * CheckConfiguration::reconfigure hands the tree to an Extractor, which walks it from the top and
 * passes agent, community, version, station and walk mode down by value, so that each check entry
 * is filled from its ancestors. Tags live in a scope shared by the whole walk: a group enters its
 * Tags and matches, the rules below claim matches, and unclaimed ones are deleted at the database.
 * The merge then goes through both tables in key order, schedules new checks and copies running
 * state into those that stay, before the fresh table replaces the old.
 */
#include "server/snmp/check_table.h"

#include <arpa/inet.h>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/ipv4.h"
#include "common/logging.h"
#include "common/port_number.h"
#include "io/socket.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "tql/property_helpers.h"

namespace snmp {

namespace {

// Property identifiers by which values are looked up on the tree's nodes. kStateAction0 is the
// first of 32 consecutive ones, one per state.
constexpr uint32_t kName = 51;
constexpr uint32_t kStationLocale = 62;
constexpr uint32_t kSnmpCommunity = 213;
constexpr uint32_t kSnmpVersion = 226;
constexpr uint32_t kSnmpPort = 231;
constexpr uint32_t kFrequency = 501;
constexpr uint32_t kActive = 502;
constexpr uint32_t kWarnIfAbove = 510;
constexpr uint32_t kAlertIfAbove = 511;
constexpr uint32_t kWarnIfBelow = 515;
constexpr uint32_t kAlertIfBelow = 516;
constexpr uint32_t kSnmpId = 600;
constexpr uint32_t kState = 808;
constexpr uint32_t kTag = 1600;
constexpr uint32_t kSnmpType = 2500;
constexpr uint32_t kStateAction0 = 2700;
constexpr uint32_t kGid = 3400;
constexpr uint32_t kTagId = 3557;
constexpr uint32_t kRule = 3558;

// A group's tag that names a total group carries this modifier.
constexpr int32_t kTotalGroupModifier = 0x400000;
constexpr queues::queue_t kOwnQueue = 7;

// Asked before a debug text is put together, so that the string building is spared when the level
// is off.
bool debugOn() { return logEnabled(SnmpChecker::kDebug); }
void debug(const std::string& text) { log_message(text, SnmpChecker::kDebug); }
std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// Counts and ports come as int or uint, types and actions as enumerations.
int32_t integerOf(const tql::property_t& p) {
    // A null value skips both casts and is left to tql::getInt, as are the kinds not named here.
    if (!p.is_null) {
        if (const auto* u = dynamic_cast<const tql::property_uint_t*>(&p))
            return static_cast<int32_t>(u->value);
        if (const auto* e = dynamic_cast<const tql::property_enum_t*>(&p))
            return static_cast<int32_t>(e->value);
    }
    return tql::getInt(p);
}

// A port comes as uint, read whole: the text of one stored past 31 bits
// names the number stored, not its signed reading.
int64_t portNumberOf(const tql::property_t& p) {
    // A stored 4294967295 comes back as that number, where integerOf would make it -1; the range
    // check in descendNode then reports the real value.
    if (const auto* u = dynamic_cast<const tql::property_uint_t*>(&p); u != nullptr && !u->is_null)
        return u->value;
    return integerOf(p);
}

// A station is kept as a GID, on checks also as an unsigned number.
uint32_t stationOf(const tql::property_t& p) {
    if (const auto* u = dynamic_cast<const tql::property_uint_t*>(&p)) return u->value;
    return tql::asGid(p);
}

// The object a reference names; empty for a null reference. Another kind
// of value is an assertion failure with the text given.
tql::id_t referenceOf(const tql::select_result_t& node, uint32_t propertyId, const char* failure) {
    const auto* ref = dynamic_cast<const tql::property_object_t*>(node.findProperty(propertyId));
    // The cast also yields null for a property the node lacks, so a missing reference and one of
    // the wrong kind both fail here, while a null reference is let through as an empty id.
    if (ref == nullptr) error::assertFail(failure);
    return ref->is_null ? tql::id_t{} : ref->value.id;
}

// A TagRuleMatch found in a group, kept under the id of its rule. The node still belongs to the
// result tree. takeRule sets claimed when a check's rule asks for the match; one still unclaimed
// after the group's children were walked has lost its rule.
struct TagMatch {
    const tql::select_result_t* node = nullptr;
    bool claimed = false;
};

// A Tag in scope. The owner's id becomes the groupId of rules that name the Tag; it starts as the
// group listing the Tag and moves to a group directly below when that one is entered.
struct TagRecord {
    const tql::select_result_t* owner = nullptr;
    std::map<tql::id_t, TagMatch> matches;
};

using TagScope = std::map<tql::id_t, TagRecord>;
using TagSet = std::set<tql::id_t>;

// What the walk inherits from the ancestors of a node.
struct Inherited {
    AgentAddress address;
    std::string community;
    int32_t version = 0;
    uint32_t stationGid = 0;
    int32_t walk = 0;
};

// Serves one walk of one tree. The table, queue and serial set are the caller's and must outlive
// it; TagRecord and TagMatch point into the result tree, which therefore has to stay unchanged
// until the walk ends.
class Extractor {
  public:
    Extractor(CheckTable& table, uint32_t ownStation, queues::childqueue& queue,
              std::set<int32_t>& serials)
        : table_(table), ownStation_(ownStation), queue_(queue), serials_(serials) {}

    // The by-value copy of the inherited data confines a change to the node's own subtree, leaving
    // siblings untouched. The station locale is read before the check is taken, so a check's own
    // locale decides whether it is this station's. On a mount point the GID is read last and wins.
    // Tags reach a group only from the group directly above; other nodes pass an empty set.
    void extract(const tql::select_result_t& node, Inherited in, const TagSet& tags) {
        if (const tql::property_t* locale = node.findProperty(kStationLocale);
            locale != nullptr && !locale->is_null)
            in.stationGid = stationOf(*locale);
        if (node.class_ == classid::Check) takeCheck(node, in);
        if (node.class_ == classid::MountPoint) {
            const tql::property_t* gid = node.findProperty(kGid);
            if (gid == nullptr) error::assertFail("No GID property in MountPoint");
            in.stationGid = stationOf(*gid);
        }
        if (node.class_ == classid::Node) {
            descendNode(node, in);
        } else if (node.class_ == classid::CheckGroup) {
            descendGroup(node, in, tags);
        } else {
            for (const auto& child : node.children) extract(*child, in, {});
        }
    }

  private:
    void takeCheck(const tql::select_result_t& node, const Inherited& in) {
        // A tql error in one check is logged and leaves that check out of the table, while the
        // walk goes on with the next.
        try {
            bool active = false;
            node.getProperty(kActive).getBoolean(active);
            if (!active) {
                log_message("Inactive check in extract_remchecks(), check your where clause", 0);
                return;
            }
            if (in.stationGid != ownStation_) {
                if (debugOn())
                    debug("Check destined for another station: " + tql::gidToString(in.stationGid));
                return;
            }
            SnmpCheckEntry entry;
            entry.id = node.id;
            entry.agentAddress = in.address;
            entry.community = in.community;
            entry.version = in.version;
            entry.walk = in.walk;
            const auto* oid = dynamic_cast<const tql::property_oid_t*>(node.findProperty(kSnmpId));
            if (oid == nullptr || oid->is_null)
                error::assertFail("snmpId is null for " + idText(node.id));
            entry.oid = oid->value;
            entry.snmpType = integerOf(node.getProperty(kSnmpType));
            entry.frequency = integerOf(node.getProperty(kFrequency));
            // A threshold that is absent or null becomes -1, which means switched off.
            entry.alertIfAbove = readRealProperty(node, kAlertIfAbove, -1);
            entry.warnIfAbove = readRealProperty(node, kWarnIfAbove, -1);
            entry.alertIfBelow = readRealProperty(node, kAlertIfBelow, -1);
            entry.warnIfBelow = readRealProperty(node, kWarnIfBelow, -1);
            // The action for state i is stored under property 2700 + i, so that of state 5 is read
            // from 2705. States without a value get no map entry, which keeps the map empty for
            // checks that have no actions.
            for (int32_t i = 0; i < 32; ++i) {
                const tql::property_t* action =
                    node.findProperty(kStateAction0 + static_cast<uint32_t>(i));
                if (action != nullptr && !action->is_null)
                    entry.stateActions[i] = integerOf(*action);
            }
            for (const auto& child : node.children)
                if (child->class_ == classid::EnumCheckTagRule) takeRule(*child, entry);
            // Both arguments are passed as references, and the pair copies its key before it moves
            // the entry, so entry.id is still intact when read. Should an id come twice, the first
            // entry stays.
            table_.emplace(entry.id, std::move(entry));
        } catch (const errors::tql& e) {
            log_message("Exception in extract_snmpchecks(): " + e.text(), 0);
        }
    }

    // Adds one tagging rule to the entry. The Tag must already be in scope, that is, listed by a
    // group above the check; otherwise the rule is dropped with a log line. A rule whose Tag
    // reference is null is dropped silently.
    void takeRule(const tql::select_result_t& rule, SnmpCheckEntry& entry) {
        const tql::property_t* stateValue = rule.findProperty(kState);
        if (stateValue == nullptr || stateValue->is_null ||
            (dynamic_cast<const tql::property_int_t*>(stateValue) == nullptr &&
             dynamic_cast<const tql::property_uint_t*>(stateValue) == nullptr))
            error::assertFail("state is NULL in extract_snmpchecks/CLASS_EnumCheckTagRule");
        const int32_t state = integerOf(*stateValue);
        const tql::id_t tagId = referenceOf(
            rule, kTagId, "tag_id is NULL in extract_snmpchecks/CLASS_EnumCheckTagRule");
        if (tagId.empty()) return;
        auto tag = scope_.find(tagId);
        if (tag == scope_.end()) {
            log_message("Missing Tag " + idText(tagId), 0);
            return;
        }
        TagRuleEntry r;
        r.state = state;
        r.ruleId = rule.id;
        r.tagId = tagId;
        r.groupId = tag->second.owner->id;
        // Claiming keeps descendGroup from deleting the match afterwards. Without a match, matchId
        // stays empty, the sign that none exists yet.
        if (auto match = tag->second.matches.find(rule.id); match != tag->second.matches.end()) {
            r.matchId = match->second.node->id;
            r.matchVersion = match->second.node->version;
            match->second.claimed = true;
        }
        // Keyed by state: of two rules for the same state the first one listed is kept.
        entry.tagRules.emplace(state, std::move(r));
    }

    // Sets the agent for all checks below. If the host does not resolve or the port is out of
    // range, an incident is queued and the children are not walked: the node's checks are then
    // missing from the fresh table, and no TagRuleMatch below it is deleted either.
    void descendNode(const tql::select_result_t& node, Inherited in) {
        std::string host;
        node.getProperty(kName).getString(host);
        const int64_t port = portNumberOf(node.getProperty(kSnmpPort));
        try {
            in.address.address = io::resolve(host);
        } catch (const error::Exception&) {
            queues::event_of<queues::PUT_INCIDENTLOG> e(SnmpChecker::kDatabase, 0);
            e.payload.time = utime_now().sec;
            e.payload.host_id = node.id;
            e.payload.text = "Unable to resolve host name - disabled SNMP checks";
            e.payload.level = 4;
            queue_.send(e);
            return;
        }
        // A port stored before ports were bounded is not asked: its low 16
        // bits name another port, whose agent would answer for this node.
        const std::optional<uint16_t> agentPort = ports::portOf(port);
        // For example, 65697 is 65536 + 161; cut to 16 bits it would be port 161.
        if (!agentPort) {
            queues::event_of<queues::PUT_INCIDENTLOG> e(SnmpChecker::kDatabase, 0);
            e.payload.time = utime_now().sec;
            e.payload.host_id = node.id;
            e.payload.text = ports::notAPortText(port) + " - disabled SNMP checks";
            e.payload.level = 4;
            queue_.send(e);
            return;
        }
        in.address.port = *agentPort;
        node.getProperty(kSnmpCommunity).getString(in.community);
        // The stored version is one higher than the number on the wire: 1 becomes 0 and 2 becomes
        // 1. An undetected 0 is treated as version 1. Other values keep what was inherited, which
        // is 0 unless a node above set it.
        switch (integerOf(node.getProperty(kSnmpVersion))) {
            case 1:
                in.version = 0;
                break;
            case 2:
                in.version = 1;
                break;
            case 0:
                in.version = 0;
                log_message("Warning: SNMP version not properly detected, please re-scan " + host,
                            0);
                break;
            default:
                break;
        }
        for (const auto& child : node.children) extract(*child, in, {});
    }

    void deleteMatch(const tql::select_result_t& match, const char* why) {
        // The serial is recorded in the configuration's own set, which outlasts this walk, because
        // the reply arrives later and is recognised by that number alone.
        const int32_t serial = queue_.nextSerial();
        queue_.send(queues::event_of<queues::TQL_DELETE>(
            SnmpChecker::kDatabase, serial,
            dbms::Tql_Delete_Data{match.id, match.version, {}, false}));
        serials_.insert(serial);
        if (debugOn()) debug(why);
    }

    // Works in a fixed order: enter the Tags, record the matches, walk the children so that rules
    // can claim matches, delete what was not claimed, and take the Tags out again. Swapping the
    // walk and the deletion would delete matches still in use.
    void descendGroup(const tql::select_result_t& group, Inherited in, const TagSet& tags) {
        if (const auto* tag = dynamic_cast<const tql::property_string_t*>(group.findProperty(kTag));
            tag != nullptr && !tag->is_null && (tag->modifiers & kTotalGroupModifier) != 0) {
            // The walk mode is part of the inherited data and so holds for nested groups too. An
            // unknown name only logs a warning and leaves the inherited mode.
            if (tag->value == "Worst")
                in.walk = 1;
            else
                log_message("Warning: Unknown total-group: " + tag->value, 0);
        }
        // These are the Tags of the group directly above. It removes them only after its children
        // are done, so each must still be in scope here.
        for (const tql::id_t& t : tags) {
            auto it = scope_.find(t);
            if (it == scope_.end()) error::assertFail("Missing Tag from tagset");
            it->second.owner = &group;
        }
        TagSet own;
        // The group's Tags enter the scope before its matches are looked
        // at: the database lists a group's TagRuleMatch objects ahead of
        // its Tags, and a match seen first would be deleted as orphaned on
        // every reconfiguration and made again on the next run.
        for (const auto& child : group.children) {
            if (child->class_ != classid::Tag) continue;
            own.insert(child->id);
            scope_[child->id] = TagRecord{&group, {}};
        }
        for (const auto& child : group.children) {
            if (child->class_ == classid::TagRuleMatch) {
                const tql::id_t tagId = referenceOf(
                    *child, kTagId, "tag_id is NULL in extract_snmpchecks/CLASS_TagRuleMatch");
                const tql::id_t ruleId = referenceOf(
                    *child, kRule, "rule_id is NULL in extract_snmpchecks/CLASS_TagRuleMatch");
                // The Tag may belong to this group or to one further up, as the scope holds the
                // Tags of all groups currently open.
                auto tag = scope_.find(tagId);
                if (tag == scope_.end())
                    deleteMatch(*child, "Deleting orphaned TagRuleMatch because of lost Tag");
                else if (!ruleId.empty())
                    tag->second.matches.emplace(ruleId, TagMatch{child.get(), false});
            }
        }
        for (const auto& child : group.children) extract(*child, in, own);
        // The matches are settled before the group's own Tags leave the
        // scope: a match lives in the group of its Tag, and a Tag listed
        // ahead of its matches would otherwise shield them.
        for (const auto& child : group.children) {
            if (child->class_ != classid::TagRuleMatch) continue;
            // The first pass has read the same references with their own failure texts, so none is
            // needed here.
            const tql::id_t tagId = referenceOf(*child, kTagId, "");
            const tql::id_t ruleId = referenceOf(*child, kRule, "");
            auto tag = scope_.find(tagId);
            if (tag == scope_.end() || ruleId.empty()) continue;
            auto match = tag->second.matches.find(ruleId);
            if (match == tag->second.matches.end()) continue;
            // The node comparison makes sure that the match judged is the one recorded for the
            // rule, not another object naming the same rule and Tag.
            if (!match->second.claimed && match->second.node == child.get())
                deleteMatch(*child, "Deleting orphaned TagRuleMatch because of lost Rule");
            // A settled match leaves its Tag's record; for a Tag of an outer group, rules walked
            // later can then no longer pick it up.
            if (match->second.node == child.get()) tag->second.matches.erase(match);
        }
        for (const auto& child : group.children)
            if (child->class_ == classid::Tag) scope_.erase(child->id);
    }

    CheckTable& table_;
    uint32_t ownStation_;
    queues::childqueue& queue_;
    std::set<int32_t>& serials_;
    TagScope scope_;
};

}  // namespace

std::string agentText(const AgentAddress& agent) {
    return formatIPv4(ntohl(agent.address)) + ":" + std::to_string(agent.port);
}

double readRealProperty(const tql::select_result_t& node, uint32_t propertyId, double fallback) {
    const tql::property_t* p = node.findProperty(propertyId);
    if (p == nullptr || p->is_null) return fallback;
    double value = 0;
    p->getReal(value);
    return value;
}

// The pointer goes into the current table and must not be kept across reconfigure, which replaces
// all entries.
SnmpCheckEntry* CheckConfiguration::find(const tql::id_t& id) {
    auto it = table_.find(id);
    return it == table_.end() ? nullptr : &it->second;
}

// Without a root the fresh table stays empty and all checks count as deleted. The station passed
// in is also the starting value of the walk, so checks with no locale or mount point above them
// belong to this station.
void CheckConfiguration::reconfigure(const tql::select_result_t* root, uint32_t stationGid,
                                     queues::childqueue& queue) {
    const utime start = utime_now();
    // Built apart from table_, so that an exception leaving the walk finds the running table
    // unchanged.
    CheckTable fresh;
    if (root != nullptr) {
        Inherited in;
        in.stationGid = stationGid;
        Extractor(fresh, stationGid, queue, tagRuleSerials_).extract(*root, in, {});
    }
    if (debugOn())
        debug("Done updating check configuration (" + std::to_string(fresh.size()) + " checks).");
    auto o = table_.begin();
    auto n = fresh.begin();
    // A merge of two sorted maps. With A and B in the old table and B and C in the fresh one, A is
    // smaller and counts as deleted, B is in both and is updated, and C remains and is scheduled.
    while (o != table_.end() || n != fresh.end()) {
        if (o == table_.end() || (n != fresh.end() && n->first < o->first)) {
            if (debugOn()) debug("Got new check (" + idText(n->first) + ")");
            rescheduleCheck(n->second);
            ++n;
        } else if (n == fresh.end() || o->first < n->first) {
            if (debugOn()) debug("Deleted check (" + idText(o->first) + ")");
            // The event already scheduled for a deleted check is not withdrawn; it carries just
            // the id, which find no longer knows.
            ++o;
        } else {
            if (debugOn()) debug("Updated check (" + idText(n->first) + ")");
            // Besides these three fields the entry is as the walk built it. It is not scheduled
            // again, since its pending event finds it by id and a second event would double its
            // runs. A changed frequency takes effect at the next rescheduling.
            n->second.requestTime = o->second.requestTime;
            n->second.previousRequestTime = o->second.previousRequestTime;
            n->second.lastCounter = o->second.lastCounter;
            ++o;
            ++n;
        }
    }
    table_ = std::move(fresh);
    metrics().checks.value = table_.size();
    metrics().checkReconfig.sample(utime_diff(utime_now(), start));
}

// Counts from the present moment, not from the previous due time: with a frequency of 300 the run
// is due 300 seconds after this call.
void CheckConfiguration::rescheduleCheck(const SnmpCheckEntry& entry) {
    utime due = utime_now();
    due += utime(entry.frequency, 0);
    if (debugOn())
        debug("Rescheduling check " + idText(entry.id) + " to occur at " +
              utime2str(due, "%H:%M:%S", true));
    schedule_(due, std::make_unique<queues::event_of<queues::SNMP_CHECK>>(
                       kOwnQueue, 0, snmp::Snmp_Check_Data{entry.id}));
}

}  // namespace snmp
