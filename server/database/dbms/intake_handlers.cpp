/*
 * Applies reported results and check-in messages to the stored objects. A handler typically casts
 * the event, resolves the named object by class and node type, writes the series record or cached
 * state, and only then notifies the simple subscribers, so that they find the new data in place.
 * Changes to stored objects carry a stamp from the version counter, and one stamp covers
 * everything a message changes. Handlers differ on unknown objects: some throw errors::db_anomaly,
 * others log or drop the message.
 */
#include "server/database/dbms/intake_handlers.h"

#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/property.h"
#include "common/select_tree.h"
#include "common/utime.h"
#include "queues/data_interval.h"
#include "queues/messages.h"
#include "server/database/dbcache/check_states.h"
#include "server/database/dbcache/errors.h"
#include "server/database/dbcache/id_resolver.h"
#include "server/database/dbms/check_handlers.h"
#include "server/database/dbms/database_info.h"
#include "server/database/dbms/subscription_update.h"
#include "server/database/dbms/tql_requests.h"
#include "server/database/dbms/tsdb_bridge.h"
#include "server/database/tqlengine/id_resolver.h"
#include "server/database/tqlengine/object_handler.h"
#include "server/database/tqlengine/property_map.h"
#include "server/database/tqlengine/update_watcher.h"

namespace dbms {

namespace {

constexpr uint32_t kTsdbIndex = 2600;
constexpr uint32_t kTsdbIncident = 2601;
// These two are operation numbers for notifySimpleSubscribers.
constexpr int32_t kNewData = 3;
constexpr int32_t kCheckedIn = 4;
// Equal to kNewData in number but a different thing: this one is a state handed to put_check_stat.
constexpr int32_t kAlert = 3;
constexpr uint32_t kLogSnmpDebug = 128;
constexpr queues::queue_t kAlarmQueue = 5;

constexpr uint32_t kAgentReconfig = 216;
constexpr uint32_t kAgentRescan = 217;
constexpr uint32_t kAutomaticDowntime = 544;
constexpr uint32_t kAutomaticResetScores = 545;
constexpr uint32_t kName = 51;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kComment = 524;
constexpr uint32_t kUser = 517;
constexpr uint32_t kInherits = 59;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

// The node types of the checks whose results arrive here.
enum class CheckKind : int32_t { Agent = 11, Network = 13, Snmp = 14 };

// The stored object the id names when it is of that class (and, for a
// check, of that node type); null for anything else, so that a message
// naming a node as a check, a check of another kind or a group is handled
// as one naming an object that does not exist.
tqlengine::TqlObjectHandlerRef storedOf(const tql::id_t& id, uint32_t classNumber,
                                        int32_t nodeType) {
    tqlengine::TqlObjectHandlerRef h = tqlengine::resolveId(id);
    const dbcache::ObjectHandler* stored = dbcache::asObjectHandler(h.get());
    if (stored == nullptr || h->classNumber() != classNumber) return nullptr;
    // A negative nodeType turns this test off, which is how theNode asks for the class alone.
    if (nodeType >= 0 && stored->nodeType() != nodeType) return nullptr;
    return h;
}

tqlengine::TqlObjectHandlerRef checkOfKind(const tql::id_t& id, CheckKind kind) {
    return storedOf(id, classid::Check, static_cast<int32_t>(kind));
}

tqlengine::TqlObjectHandlerRef theNode(const tql::id_t& id) {
    return storedOf(id, classid::Node, -1);
}

// A missing, null or non-boolean value reads as false.
bool booleanOf(const tql::property_map& map, uint32_t id) {
    const auto* b = tql::presentValue<tql::property_boolean_t>(map, id);
    return b != nullptr && b->value;
}

// The SNMP kinds differ in their texts, their value and their data type.
struct SnmpKind {
    const char* word;
    int32_t dataType;
};
// Continuous and uptime results share one record layout and differ in the data type they are
// appended under, 5 against 2. Network checks also use 5.
constexpr SnmpKind kContinuous{"continuous", 5};
constexpr SnmpKind kEnum{"enum", 3};
constexpr SnmpKind kUptime{"uptime", 2};

tqlengine::TqlObjectHandlerRef snmpCheck(const tql::id_t& id, const SnmpKind& kind) {
    tqlengine::TqlObjectHandlerRef h = checkOfKind(id, CheckKind::Snmp);
    // Thrown before anything is written, so a result for an unknown check leaves neither a series
    // record nor a cached result.
    if (!h) throw errors::db_anomaly("Got data for unknown snmp check");
    if (logEnabled(kLogSnmpDebug))
        log_message(std::string("Got snmpCheck ") + kind.word + " result from snmp " + idText(id) +
                        " -> applying",
                    int32_t(kLogSnmpDebug));
    return h;
}

// Fills the part that both record layouts share: the time span and the good and bad counts. The
// value fields or the mask are left to the caller.
template <class Interval, class Stat>
void fillSnmpInterval(Interval& record, const Stat& stat, const SnmpKind& kind) {
    record.start = stat.start;
    record.end = stat.end;
    // A negative span is cut to zero length and the record is still kept: start 100 with end 97 is
    // stored as 100 to 100.
    if (stat.end < stat.start) {
        log_message(std::string("SnmpCheck ") + kind.word +
                        " had \"good\" replies with negative response-time",
                    0);
        record.end = stat.start;
    }
    // Status 0 to 4 counts as one good sample and 5 as one bad sample. Anything else, such as 6 or
    // -1, counts as neither, yet the record is still appended.
    if (stat.status >= 0 && stat.status <= 4) {
        record.ngood = 1;
        record.nbad = 0;
    } else if (stat.status == 5) {
        record.ngood = 0;
        record.nbad = 1;
    } else {
        record.ngood = record.nbad = 0;
    }
}

template <class Stat>
void snmpValueResult(tqlengine::TqlObjectHandlerRef h, const tql::id_t& id, const Stat& stat,
                     const SnmpKind& kind) {
    tsdb::data_interval_continuous_t record;
    fillSnmpInterval(record, stat, kind);
    // One sample makes up the whole interval, so minimum, average and maximum are the same. The
    // series holds a float, while the cached result below gets the value without this cast.
    record.min = record.avg = record.max = static_cast<float>(stat.result);
    appendSeriesRecord(h->tsdbProperty(kTsdbIndex), record, kind.dataType);
    dbcache::set_snmp_result(id, dbcache::SnmpCheckResult{0, stat.result, stat.status, stat.start});
    notifySimpleSubscribers(*h, kNewData);
}

template <queues::event_t Type>
void answerZero(const queues::event& e) {
    // A dest of -1 means that no reply is sent.
    if (e.dest == -1) return;
    sendMessage(queues::event_of<Type>(e.dest, e.inresponse, 0));
}

// Declared ahead because the handlers below call it before its definition. Both unnamed namespaces
// of this source file are the same one, so the two match.
void setAgentStatusFlag(const tql::id_t& hostid, const tql::id_t& newId, uint32_t property,
                        bool value);

}  // namespace

void ev_data_snmpcheck_continuous(queues::event& e) {
    const auto& m = requestOf<queues::DATA_SNMPCHECK_CONTINUOUS>(e).payload;
    // The check is resolved while the arguments are evaluated, so an unknown one throws before
    // snmpValueResult starts.
    snmpValueResult(snmpCheck(m.check_id, kContinuous), m.check_id, m.stat, kContinuous);
}

void ev_data_snmpcheck_uptime(queues::event& e) {
    const auto& m = requestOf<queues::DATA_SNMPCHECK_UPTIME>(e).payload;
    snmpValueResult(snmpCheck(m.check_id, kUptime), m.check_id, m.stat, kUptime);
}

void ev_data_snmpcheck_enum(queues::event& e) {
    const auto& m = requestOf<queues::DATA_SNMPCHECK_ENUM>(e).payload;
    tqlengine::TqlObjectHandlerRef h = snmpCheck(m.check_id, kEnum);
    tsdb::data_interval_enum_t record;
    fillSnmpInterval(record, m.stat, kEnum);
    record.mask = m.stat.mask;
    appendSeriesRecord(h->tsdbProperty(kTsdbIndex), record, kEnum.dataType);
    // An enum result fills the mask and leaves the value at 0; snmpValueResult does the reverse.
    dbcache::set_snmp_result(m.check_id,
                             dbcache::SnmpCheckResult{m.stat.mask, 0, m.stat.status, m.stat.start});
    notifySimpleSubscribers(*h, kNewData);
}

void ev_data_remcheck(queues::event& e) {
    const auto& m = requestOf<queues::DATA_REMCHECK>(e).payload;
    // An errors::db_anomaly from any step below is logged and goes no further, unlike in the SNMP
    // handlers, where it reaches the caller.
    try {
        tqlengine::TqlObjectHandlerRef h = checkOfKind(m.check_id, CheckKind::Network);
        if (!h) {
            log_message(
                "Got obsolete remcheck result from service " + idText(m.check_id) + " -> ignoring",
                0);
            return;
        }
        const services::remcheck_stat& s = m.stat;
        tsdb::data_interval_continuous_t record;
        // A network result is a moment and not a span, so start and end are both the check time.
        record.start = record.end = s.ctime;
        record.ngood = record.nbad = 0;
        // Stays -1 in minimum, average and maximum when the check failed; ngood is then 0.
        float value = -1;
        // Results up to 2 count as replies, but one with a negative reply time is recorded as a
        // failure.
        const bool negative = s.result <= 2 && s.replytime < 0;
        if (negative) log_message("NetCheck had \"good\" replies with negative response-time", 0);
        if (s.result > 2 || negative) {
            // A failure counts every attempt as bad, and at least one: 3 attempts give nbad 3, and
            // 0 attempts give nbad 1.
            record.nbad = s.attempts == 0 ? 1 : s.attempts;
        } else {
            record.ngood = 1;
            // Only the last attempt succeeded, so the earlier ones are bad: 3 attempts give ngood
            // 1 and nbad 2. The test for 0 keeps 0 - 1 out of the count.
            record.nbad = s.attempts == 0 ? 0 : s.attempts - 1;
            value = static_cast<float>(s.replytime);
        }
        record.min = record.avg = record.max = value;
        appendSeriesRecord(h->tsdbProperty(kTsdbIndex), record, 5);
        // The cached result keeps result and reply time as received, not the -1 that the series
        // gets for a failure.
        dbcache::set_net_result(m.check_id, s.ctime, s.result, s.replytime);
        notifySimpleSubscribers(*h, kNewData);
    } catch (const errors::db_anomaly& x) {
        log_message("DBMS Caught exception in ev_data_remcheck: " + x.message(), 0);
    }
}

void ev_data_agentcheck(queues::event& e) {
    const auto& m = requestOf<queues::DATA_AGENTCHECK>(e).payload;
    // Agent results only update the cached table here; no series record is appended in this loop.
    for (const auto& [id, r] : m.data) {
        tqlengine::TqlObjectHandlerRef h = checkOfKind(id, CheckKind::Agent);
        // Nothing is rolled back: with checks 4, 7 and 9 in that order and 7 unknown, 4 stays
        // applied and notified, and 9 is not looked at.
        if (!h) throw errors::db_anomaly("ev_data_agentcheck: Check " + idText(id) + " not found");
        // Only a check that resolved gets a table entry.
        dbcache::set_agent_result(id, r.ctime, r.status, r.comment, r.has_valid_value, r.value);
        notifySimpleSubscribers(*h, kNewData);
    }
}

// Opening a check-in changes nothing in the database; the handler only acknowledges it.
void ev_checkin_start(queues::event& e) { answerZero<queues::RETURN_CHECKIN_START>(e); }

void Checkin_End(queues::event& e) {
    const auto& m = requestOf<queues::CHECKIN_COMPLETE>(e).payload;
    tqlengine::TqlObjectHandlerRef h = theNode(m.node_id);
    // Leaving by exception here also means that no RETURN_CHECKIN_COMPLETE is sent from this
    // handler.
    if (!h) throw errors::db_anomaly("Non-existing node in Checkin_End");
    dbcache::note_checkin(h->id(), m.checkin_time);
    notifySimpleSubscribers(*h, kCheckedIn);
    // Answered last, so the check-in time is noted and the subscribers are notified before the
    // agent's side hears of it.
    answerZero<queues::RETURN_CHECKIN_COMPLETE>(e);
}

void ev_late_checkin(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<queues::LATE_CHECKIN>*>(&e);
    if (m == nullptr) error::assertFail("dynamic cast of checked type (Late_Checkin) failed");
    tqlengine::TqlObjectHandlerRef h = theNode(m->payload.node);
    // A node that no longer exists cannot be late, so the message is dropped without an error.
    if (!h) return;
    dbcache::put_check_stat(h->id(), kAlert, true);
    notifySimpleSubscribers(*h, kNewData);
}

void ev_get_host_configured_state(queues::event& e) {
    auto* m = dynamic_cast<queues::event_of<queues::GET_HOST_CONFIGURED_STATE>*>(&e);
    if (m == nullptr) error::assertFail("dynamic cast of Get_Host_Configured_State failed");
    tqlengine::TqlObjectHandlerRef h = theNode(m->payload);
    if (!h) throw errors::db_anomaly("Node " + idText(m->payload) + " not found");
    ::dbms::Return_Host_Configured_State_Data state{true, true};
    // A node without such a child keeps the initial state, both flags true. Once the child exists
    // its properties decide, and a missing or null flag then reads as false.
    tqlengine::TqlObjectHandlerList children =
        tqlengine::childrenOfClass(*h, classid::NodeAgentStatus);
    if (!children.empty()) {
        const tql::property_map values =
            tqlengine::encodeProperties(*children.back(), {kAgentReconfig, kAgentRescan});
        state.configured = booleanOf(values, kAgentReconfig);
        state.rescan = booleanOf(values, kAgentRescan);
    }
    // Tested only after the lookup, so an unknown node raises the error even when no reply is
    // wanted.
    if (e.dest == -1) return;
    sendMessage(
        queues::event_of<queues::RETURN_HOST_CONFIGURED_STATE>(e.dest, e.inresponse, state));
}

void ev_set_host_reconfigured(queues::event& e) {
    const auto& m = requestOf<queues::SET_HOST_RECONFIGURED>(e).payload;
    setAgentStatusFlag(m.hostid, m.new_id, kAgentReconfig, m.configure);
}

void ev_set_host_rescan(queues::event& e) {
    const auto& m = requestOf<queues::SET_HOST_RESCAN>(e).payload;
    setAgentStatusFlag(m.hostid, m.new_id, kAgentRescan, m.rescan);
}

namespace {

// Returns the node's existing status object, in which case newId goes unused, or creates one under
// newId.
tqlengine::TqlObjectHandlerRef getOrCreateNodeAgentStatus(tqlengine::TqlObjectHandler& node,
                                                          const tql::id_t& newId,
                                                          const tql::version_t& stamp) {
    tqlengine::TqlObjectHandlerList children =
        tqlengine::childrenOfClass(node, classid::NodeAgentStatus);
    if (!children.empty()) return std::move(children.front());
    // Created without properties; the caller sets its flag in a separate update.
    node.tqlCreate(newId, classid::NodeAgentStatus, stamp, {}, 0);
    // The new object is fetched by its id, because the update needs a handler for it.
    tqlengine::TqlObjectHandlerRef created = tqlengine::resolveId(newId);
    if (!created) error::assertFail("Could not create NodeAgentStatus object");
    return created;
}

void setAgentStatusFlag(const tql::id_t& hostid, const tql::id_t& newId, uint32_t property,
                        bool value) {
    // One stamp serves both the creation, if there is one, and the update, so the two carry the
    // same version.
    const tql::version_t stamp = versionCounter().next();
    tqlengine::TqlObjectHandlerRef node = theNode(hostid);
    if (!node) throw errors::db_anomaly("Node " + idText(hostid) + " not found");
    tqlengine::TqlObjectHandlerRef status = getOrCreateNodeAgentStatus(*node, newId, stamp);
    tql::property_vector values;
    tql::addBooleanProperty(values, property, value);
    // Declared before the update and alive until the function returns, so it spans the whole
    // change.
    tqlengine::TqlUpdateWatcher watch(status.get(), false);
    status->tqlUpdate(status->tqlVersion(), stamp, values, 0);
}

// An automatic downtime that could not be set: one a reboot the front end
// reports, which an agent's uptime results decide, as often as it checks
// in; counted only, as the front end knows who sent them.
void downtimeFailed(const std::string& line) {
    // Static, so all calls share one gate and its count runs across messages and hosts.
    static logging::LineGate lines(
        "Automatic downtimes not set not logged one by one since the last such line");
    if (lines.pass(logging::LineSource::unknown())) log_message(line, 0);
}

// Creates or lengthens the node's automatic downtime up to end.
void setDowntime(tqlengine::TqlObjectHandler& host, const tql::id_t& planId,
                 const tql::id_t& eventId, const tql::version_t& stamp, int64_t end) {
    // Starts as the proposed id and is replaced below when the node already has such a plan.
    tql::id_t plan = planId;
    try {
        tql::property_vector name;
        tql::appendStringProperty(name, kName, "downtime");
        host.tqlCreate(planId, classid::Plan, stamp, name, 0);
    } catch (const errors::tql_exists& x) {
        // The usual case after a first reboot: the existing plan is used again, so later downtimes
        // go under the same one.
        plan = x.existing();
    } catch (const errors::tql& x) {
        downtimeFailed("Error creating Plan object: " + x.message());
        // Failures are logged and end only this function; the caller still goes on to the score
        // reset and the notification.
        return;
    }
    tqlengine::TqlObjectHandlerRef p = tqlengine::resolveId(plan);
    if (!p) {
        downtimeFailed("Error, did not find Plan: " + idText(plan));
        return;
    }
    tql::property_vector values;
    tql::addDateProperty(values, kEndTime, end);
    tql::appendStringProperty(values, kComment, "Automatic downtime because of O/S reboot");
    tql::addObjectProperty(values, kUser, tql::object_ref_t{});
    tql::addObjectProperty(values, kInherits, tql::object_ref_t{});
    // The positions follow the order of the calls above: end time 0, comment 1, user 2, inherits
    // 3. A property added ahead of the last two would shift them, and the wrong values would be
    // marked null.
    values[2]->is_null = true;
    values[3]->is_null = true;
    try {
        p->tqlCreate(eventId, classid::UnexpectedEvent, stamp, values, 0);
    } catch (const errors::tql_exists& x) {
        // An event is already there, so the downtime is lengthened in place and eventId goes
        // unused.
        tqlengine::TqlObjectHandlerRef event = tqlengine::resolveId(x.existing());
        if (!event) error::assertFail("UnexpectedEvent existing, but non-existing?");
        const tql::property_map current = tqlengine::encodeProperties(*event, {kEndTime});
        // Stays 0 when the end time is missing, null or unreadable, so that the update below goes
        // ahead for any later end.
        int64_t until = 0;
        if (const tql::property_t* found = tql::presentValue<tql::property_t>(current, kEndTime)) {
            try {
                found->getDate(until);
            } catch (const errors::tql&) {
                until = 0;
            }
        }
        // A downtime is never shortened: an event that ends at 5000 is left alone for a new end of
        // 4700 or 5000 and updated for 5600.
        if (until >= end) return;
        try {
            tqlengine::TqlUpdateWatcher watch(event.get(), false);
            // Sends the same values as the creation, so comment, user and inherits are overwritten
            // along with the end time.
            event->tqlUpdate(event->tqlVersion(), stamp, values, 0);
        } catch (const errors::tql& y) {
            downtimeFailed("Error updating UnexpectedEvent object: " + y.message());
        }
    } catch (const errors::tql& x) {
        downtimeFailed("Error creating UnexpectedEvent object: " + x.message());
    }
}

}  // namespace

void ev_host_rebooted(queues::event& e) {
    const auto& m = requestOf<queues::HOST_REBOOTED>(e).payload;
    // Shared by the plan and the event that setDowntime may create or update.
    const tql::version_t stamp = versionCounter().next();
    tqlengine::TqlObjectHandlerRef check = tqlengine::resolveId(m.uptime_check);
    // An unknown uptime check ends the handling before anything is written, so there is no
    // incident either.
    if (!check) return;
    const tql::property_map settings =
        tqlengine::encodeProperties(*check, {kAutomaticDowntime, kAutomaticResetScores});
    // Read once, so the incident's time and the start from which the downtime is counted agree.
    const int64_t now = utime_now().sec;
    // A host id that names no node (a check group's three-part id, say)
    // is dropped as an unknown host is.
    tqlengine::TqlObjectHandlerRef host = theNode(m.host);
    if (!host) return;
    tsdb::data_interval_incident_t incident;
    incident.sev = 4;
    incident.msg = "Host rebooted";
    incident.itime = now;
    // Recorded whatever the check's settings say; those decide only about the downtime and the
    // score reset.
    appendSeriesRecord(host->tsdbProperty(kTsdbIncident), incident, 4);

    // The setting is in minutes: 10 with now at 1000 gives an end of 1600. Widening to int64_t
    // before the product keeps large values from wrapping at 32 bits. Without a value no downtime
    // is set.
    if (const auto* minutes = tql::presentValue<tql::property_uint_t>(settings, kAutomaticDowntime))
        setDowntime(*host, m.new_id1, m.new_id2, stamp, now + 60 * int64_t(minutes->value));
    // Independent of the downtime, so the reset is sent even when setting that failed with a
    // logged error.
    if (booleanOf(settings, kAutomaticResetScores))
        sendMessage(queues::event_of<queues::RESET_SCORE>(
            kAlarmQueue, 0, alarms::Reset_Score_Data{{}, "Because of O/S reboot", m.host, true}));
    notifySimpleSubscribers(*host, kNewData);
}

}  // namespace dbms
