#include "server/snmp/check_evaluation.h"

#include <cmath>
#include <cstdio>

#include "common/logging.h"
#include "common/text.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "common/class_names.h"
#include "tql/property_helpers.h"

namespace snmp {

namespace {

constexpr uint32_t kValueDebug = 0x200000;
constexpr uint32_t kTagId = 3557;
constexpr uint32_t kRule = 3558;

bool debugOn() { return logEnabled(SnmpChecker::kDebug); }
void debug(const std::string& text) { log_message(text, SnmpChecker::kDebug); }
std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

const ObjId& sysUpTime() {
    static const ObjId id{1, 3, 6, 1, 2, 1, 1, 3};
    return id;
}

bool noValueKind(Value::Kind k) {
    return k == Value::NoSuchObject || k == Value::NoSuchInstance || k == Value::EndOfMibView;
}

// The action of a state as a status: good 0, warn 2, alert 4.
int32_t actionStatus(int32_t action, int32_t other) {
    switch (action) {
        case 0:
            return 0;
        case 1:
            return 2;
        case 2:
            return 4;
        default:
            return other;
    }
}

uint32_t stateMask(int32_t state) { return uint32_t{1} << (static_cast<uint32_t>(state) & 31); }

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

std::string typeText(Value::Kind k) { return std::to_string(static_cast<int32_t>(k)); }

std::string utcText(const utime& t) { return utime2str(t, "%a %b %d %H:%M:%S %Y", false); }

void valueLine(const char* mark, const std::string& text) {
    if (logEnabled(kValueDebug))
        log_message(std::string(mark) + "\"" + text + "\"", static_cast<int32_t>(kValueDebug));
}

std::string statText(int64_t start, int64_t end, double result, int32_t status) {
    return "start: " + std::to_string(start) + " end: " + std::to_string(end) +
           " result: " + number(result) + " status: " + std::to_string(status);
}

}  // namespace

int32_t thresholdStatus(const SnmpCheckEntry& e, double reading, const char* prefix) {
    int32_t status = 0;
    const char* name = "GOOD";
    if (e.alertIfAbove >= 0 && reading > e.alertIfAbove) {
        status = 4;
        name = "UGLY_HIGH";
    } else if (e.alertIfBelow >= 0 && reading < e.alertIfBelow) {
        status = 3;
        name = "UGLY_LO";
    } else if (e.warnIfAbove >= 0 && reading > e.warnIfAbove) {
        status = 2;
        name = "BAD_HIGH";
    } else if (e.warnIfBelow >= 0 && reading < e.warnIfBelow) {
        status = 1;
        name = "BAD_LO";
    }
    if (debugOn()) debug(std::string(prefix) + name);
    return status;
}

void Evaluation::sendContinuous(const SnmpCheckEntry& entry, int64_t start, int64_t end,
                                double result, int32_t status, const char* mark) {
    dbms::Data_SnmpCheck_Continuous_Data d;
    d.check_id = entry.id;
    d.stat.start = start;
    d.stat.end = end;
    d.stat.result = result;
    d.stat.status = status;
    valueLine(mark, status == 5 ? std::string() : statText(start, end, result, status));
    queue_.send(queues::event_of<queues::DATA_SNMPCHECK_CONTINUOUS>(SnmpChecker::kDatabase, 0, d));
}

void Evaluation::sendUptime(const SnmpCheckEntry& entry, int64_t start, int64_t end, double result,
                            int32_t status, const char* mark) {
    dbms::Data_SnmpCheck_Uptime_Data d;
    d.check_id = entry.id;
    d.stat.start = start;
    d.stat.end = end;
    d.stat.result = result;
    d.stat.status = status;
    if (mark != nullptr) valueLine(mark, status == 5 ? std::string() : statText(start, end, result, status));
    queue_.send(queues::event_of<queues::DATA_SNMPCHECK_UPTIME>(SnmpChecker::kDatabase, 0, d));
}

void Evaluation::sendEnum(const SnmpCheckEntry& entry, int64_t start, int64_t end, uint32_t mask,
                          int32_t status) {
    dbms::Data_SnmpCheck_Enum_Data d;
    d.check_id = entry.id;
    d.stat.start = start;
    d.stat.end = end;
    d.stat.mask = mask;
    d.stat.status = status;
    queue_.send(queues::event_of<queues::DATA_SNMPCHECK_ENUM>(SnmpChecker::kDatabase, 0, d));
}

void Evaluation::endRun(SnmpCheckEntry& entry) {
    configuration_.rescheduleCheck(entry);
    entry.previousRequestTime = entry.requestTime;
    entry.requestTime = utime();
}

void Evaluation::evaluateReply(SnmpCheckEntry& entry, const Bindings* values, bool withUptime) {
    const Value* value = nullptr;
    const Value* uptime = nullptr;
    if (values != nullptr) {
        for (const auto& [id, v] : *values) {
            if (id == entry.oid) value = &v;
            if (isPrefixOf(sysUpTime(), id)) {
                if (v.kind() == Value::TimeTicks) {
                    uptime = &v;
                } else if (debugOn()) {
                    debug("Bad uptime type (" + typeText(v.kind()) + ") for check id " +
                          idText(entry.id));
                }
            }
        }
    }
    if (value == nullptr || noValueKind(value->kind())) {
        noValue(entry);
        return;
    }
    const int64_t now = entry.requestTime.sec;
    const std::string agent = agentText(entry.agentAddress);
    if (!entry.stateActions.empty()) {
        evaluateEnum(entry, *value);
    } else if (entry.snmpType == kCounter32 || entry.snmpType == kCounter64) {
        if (!evaluateCounter(entry, *value, uptime, withUptime)) {
            // Asked again with sysUpTime; the schedule, the baseline and
            // the previous run's time stay as they are.
            entry.requestTime = utime_now();
            CheckRequest again;
            again.checkId = entry.id;
            again.withUptime = true;
            enqueue_(entry, std::move(again));
            return;
        }
    } else if (entry.snmpType == kGauge || entry.snmpType == kInteger ||
               entry.snmpType == kInteger2) {
        const Value::Kind k = value->kind();
        if (k != Value::Integer && k != Value::Counter32 && k != Value::Gauge32) {
            log_message(agent + " sent gauge containing value of type " + typeText(k), 0);
        } else {
            const double reading = static_cast<double>(value->toInt());
            if (now == 0) log_message("Gauge status.data.start: 0", 0);
            const int32_t status = thresholdStatus(entry, reading, "Gauge status: ");
            if (now != 0) sendContinuous(entry, now, now, reading, status, "Sc: ");
            if (debugOn()) debug("Gauge reading: " + number(reading));
        }
    } else if (entry.snmpType == kTimeTicks || entry.snmpType == kTimeStamp) {
        if (value->kind() != Value::TimeTicks) {
            log_message(agent + " Uptime contained value of type " + typeText(value->kind()), 0);
        } else {
            if (now == 0) log_message("Uptime status.data.start: 0", 0);
            bool have = true;
            double secs = 0;
            if (entry.snmpType == kTimeTicks) {
                secs = static_cast<double>(value->toInt() / 100);
            } else if (uptime == nullptr) {
                log_message("SNMP agent did not sent sysUpTime along with TimeStamp", 0);
                have = false;
            } else {
                secs = static_cast<double>((uptime->toInt() - value->toInt()) / 100);
            }
            if (have) {
                const int32_t status = thresholdStatus(entry, secs, "Uptime status: ");
                if (now != 0) sendUptime(entry, now, now, secs, status, nullptr);
                if (debugOn()) debug("Uptime reading: " + number(secs) + "s");
            }
        }
    } else {
        log_message(agent + ": Unsupported SNMP object type", 0);
    }
    endRun(entry);
}

void Evaluation::evaluateEnum(SnmpCheckEntry& entry, const Value& value) {
    if (value.kind() != Value::Integer) {
        log_message(agentText(entry.agentAddress) + " sent unsupported SNMP enum object type (" +
                        typeText(value.kind()) + ")",
                    0);
        return;
    }
    const int32_t state = static_cast<int32_t>(value.toInt());
    const int64_t now = entry.requestTime.sec;
    if (now == 0) log_message("Bitmap status.data.start: 0", 0);
    int32_t status = 2;
    if (auto it = entry.stateActions.find(state); it != entry.stateActions.end()) {
        status = actionStatus(it->second, 2);
        if (debugOn())
            debug(status == 0 ? "Enum status: Good" : status == 4 ? "Enum status: Alert"
                                                                   : "Enum status: Warn");
    } else {
        std::string oid;
        for (std::size_t i = 0; i < entry.oid.size(); ++i)
            oid += (i ? "." : "") + std::to_string(entry.oid[i]);
        log_message("Got unknown enum state (" + std::to_string(state) + ") for check with id " +
                        idText(entry.id) + " and oid " + oid,
                    0);
    }
    if (now != 0) sendEnum(entry, now, now, stateMask(state), status);
    if (debugOn())
        debug("Enum reading: " + std::to_string(state) +
              (entry.tagRules.empty()
                   ? std::string()
                   : " (" + std::to_string(entry.tagRules.size()) + " tagging rules)"));
    applyTagRules(entry, state);
}

void Evaluation::applyTagRules(SnmpCheckEntry& entry, int32_t state) {
    // The old state's match goes before the new state's is made: a check
    // group holds one TagRuleMatch at a time, and the database refuses a
    // second one while the first is still there.
    for (const bool creating : {false, true})
        for (auto& [ruleState, rule] : entry.tagRules)
            if (!rule.pending && (ruleState == state) == creating)
                applyTagRule(ruleState, rule, state);
}

void Evaluation::applyTagRule(int32_t ruleState, TagRuleEntry& rule, int32_t state) {
    int32_t serial = 0;
    if (ruleState == state && rule.matchId.empty()) {
        dbms::Tql_Create_Data create;
        create.parent_id = rule.groupId;
        create.class_ = classid::TagRuleMatch;
        tql::addObjectProperty(create.properties, kRule, tql::object_ref_t{rule.ruleId, {}});
        tql::addObjectProperty(create.properties, kTagId, tql::object_ref_t{rule.tagId, {}});
        serial = queue_.nextSerial();
        queue_.send(queues::event_of<queues::TQL_CREATE>(SnmpChecker::kDatabase, serial,
                                                         std::move(create)));
        if (debugOn())
            debug("Creating TagMatch object for state " + std::to_string(ruleState) +
                  " in group " + idText(rule.groupId));
    } else if (ruleState != state && !rule.matchId.empty()) {
        serial = queue_.nextSerial();
        queue_.send(queues::event_of<queues::TQL_DELETE>(
            SnmpChecker::kDatabase, serial,
            dbms::Tql_Delete_Data{rule.matchId, rule.matchVersion, {}, false}));
        if (debugOn())
            debug("Deleting TagMatch object for state " + std::to_string(ruleState) +
                  " in group " + idText(rule.groupId));
    } else {
        return;
    }
    rule.pending = true;
    configuration_.tagRuleSerials().insert(serial);
    ++metrics().tagRule;
}

bool Evaluation::evaluateCounter(SnmpCheckEntry& entry, const Value& value, const Value* uptime,
                                 bool withUptime) {
    const bool wide = entry.snmpType == kCounter64;
    const Value::Kind k = value.kind();
    const bool isCounter = k == Value::Counter64 || k == Value::Counter32;
    const bool unset = entry.previousRequestTime.sec == 0 && entry.previousRequestTime.usec == 0;
    if (unset || !isCounter || (entry.requestTime.sec == entry.previousRequestTime.sec &&
                                entry.requestTime.usec == entry.previousRequestTime.usec)) {
        if (debugOn()) debug("Counter average increment: not yet available");
    } else {
        const double interval = utime_diff(entry.requestTime, entry.previousRequestTime).sec +
                                utime_diff(entry.requestTime, entry.previousRequestTime).usec / 1e6;
        int64_t start = entry.previousRequestTime.sec;
        const int64_t end = entry.requestTime.sec;
        if (interval < 0)
            log_message("Eeek, negative time interval for " + idText(entry.id) + " start: " +
                            utcText(entry.previousRequestTime) + ", end: " +
                            utcText(entry.requestTime),
                        0);
        if (wide && k != Value::Counter64) {
            log_message(agentText(entry.agentAddress) + ": Expected 64-bit counter", 0);
            return true;
        }
        if (!wide && k != Value::Counter32) {
            log_message(agentText(entry.agentAddress) + ": Expected 32-bit counter", 0);
            return true;
        }
        const uint64_t reading = wide ? value.toInt64() : value.toInt();
        const uint64_t last = wide ? entry.lastCounter : (entry.lastCounter & 0xffffffffu);
        const uint64_t diff = wide ? reading - last : static_cast<uint32_t>(reading - last);
        double rate = static_cast<double>(diff) / interval;
        bool withhold = false;
        if (reading < last) {
            if (!withUptime) return false;
            if (uptime != nullptr) {
                const int64_t u = (int64_t{uptime->toInt()} + 99) / 100;
                if (static_cast<double>(u) < interval * 1.05 + 10) {
                    start = end - u;
                    rate = static_cast<double>(reading) / static_cast<double>(u);
                }
            } else if (diff > (wide ? (uint64_t{1} << 48) : (uint64_t{1} << 30))) {
                withhold = true;
            }
        }
        if (!withhold) {
            if (!std::isfinite(rate)) {
                if (debugOn()) debug("Skipping result due to arithmetic under or overflow");
            } else {
                if (debugOn()) debug("Counter average increment: " + number(rate));
                const int32_t status = thresholdStatus(entry, rate, "Counter status: ");
                if (start == 0) {
                    log_message("0 start time", 0);
                } else if (interval < 0.000001) {
                    log_message("Time interval very small", 0);
                } else if (end < start) {
                    // An agent uptime beyond the interval's end never gets
                    // here; the guard keeps the record within its bounds.
                } else {
                    sendContinuous(entry, start, end, rate, status, "Sb: ");
                }
            }
        }
    }
    if (k == Value::Counter64)
        entry.lastCounter = value.toInt64();
    else if (k == Value::Counter32)
        entry.lastCounter = (entry.lastCounter & ~uint64_t{0xffffffffu}) | value.toInt();
    return true;
}

void Evaluation::noValue(SnmpCheckEntry& entry) {
    const int64_t now = entry.requestTime.sec;
    if (!entry.stateActions.empty()) {
        if (now == 0) log_message("Enum SNMP has 0 request_time", 0);
        entry.previousRequestTime = utime();
        if (now != 0) sendEnum(entry, now, now, 0, 5);
        configuration_.rescheduleCheck(entry);
    } else if ((entry.snmpType >= 0 && entry.snmpType <= 3) || entry.snmpType == kCounter64) {
        if (now == 0) log_message("Continuous SNMP has 0 request_time", 0);
        entry.previousRequestTime = utime();
        if (now != 0) sendContinuous(entry, now, now, 0, 5, "Sa: ");
        configuration_.rescheduleCheck(entry);
    } else if (entry.snmpType == kTimeTicks || entry.snmpType == kTimeStamp) {
        if (now == 0) log_message("Continuous SNMP has 0 request_time", 0);
        entry.previousRequestTime = utime();
        if (now != 0) sendUptime(entry, now, now, 0, 5, "Sa: ");
        configuration_.rescheduleCheck(entry);
    } else {
        log_message("Timeout for unsupported SNMP object type", 0);
    }
    entry.requestTime = utime();
}

void Evaluation::continueWalk(SnmpCheckEntry& entry, const Bindings* values,
                              const CheckRequest& request) {
    if (values == nullptr || values->empty()) {
        evaluateReply(entry, nullptr, request.withUptime);
        return;
    }
    const auto& first = values->front();
    ObjId asked = entry.oid;
    asked.insert(asked.end(), request.instanceSuffix.begin(), request.instanceSuffix.end());
    if (!(asked < first.first)) {
        evaluateReply(entry, nullptr, request.withUptime);
        return;
    }
    if (isPrefixOf(entry.oid, first.first)) {
        entry.walkValues.push_back(first);
        CheckRequest next;
        next.checkId = request.checkId;
        next.attempt = request.attempt;
        next.withUptime = request.withUptime;
        next.instanceSuffix = first.first;
        removePrefix(next.instanceSuffix, entry.oid);
        enqueue_(entry, std::move(next));
        return;
    }
    reportWorstEnumState(entry);
    entry.walkValues.clear();
}

void Evaluation::reportWorstEnumState(SnmpCheckEntry& entry) {
    if (entry.stateActions.empty()) {
        log_message(agentText(entry.agentAddress) + ": Unsupported SNMP object ttype", 0);
    } else {
        const int64_t now = entry.requestTime.sec;
        uint32_t mask = 0;
        int32_t status = 5;
        bool first = true;
        for (const auto& [id, v] : entry.walkValues) {
            if (v.kind() != Value::Integer) {
                log_message(agentText(entry.agentAddress) +
                                " sent unsupported SNMP enum object ttype (" + typeText(v.kind()) +
                                ")",
                            0);
                continue;
            }
            const int32_t state = static_cast<int32_t>(v.toInt());
            auto it = entry.stateActions.find(state);
            const int32_t s = it == entry.stateActions.end() ? 4 : actionStatus(it->second, 4);
            if (first || s > status) {
                status = s;
                mask = stateMask(state);
                first = false;
            }
        }
        if (now != 0) sendEnum(entry, now, now, mask, status);
    }
    endRun(entry);
}

}  // namespace snmp
