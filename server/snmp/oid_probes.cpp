#include "server/snmp/oid_probes.h"

#include "common/logging.h"
#include "common/text.h"
#include "io/socket.h"
#include "server/snmp/snmp_checker.h"

namespace snmp {

namespace {

bool debugOn() { return logEnabled(SnmpChecker::kDebug); }
void debug(const std::string& text) { log_message(text, SnmpChecker::kDebug); }

const ObjId& sysObjectId() {
    static const ObjId id{1, 3, 6, 1, 2, 1, 1, 2, 0};
    return id;
}

std::string dotted(const ObjId& id) {
    std::string out;
    for (std::size_t i = 0; i < id.size(); ++i) out += (i ? "." : "") + std::to_string(id[i]);
    return out;
}

}  // namespace

void OidProbes::start(SnmpChecker& checker, CheckRequests& requests,
                      const Snmp_Oid_Probe_Data& request, int32_t serial, queues::queue_t from) {
    // The community is a secret: the line leaves it out.
    if (debugOn())
        debug(controlEscaped("Will run SNMP_OID_PROBE check on host: " + request.hostname +
                             " (community=\"***\")"));
    OidProbe probe;
    probe.community = request.community;
    probe.requestedVersion = request.version;
    probe.useV2 = request.version == 1 ? 0 : 1;
    probe.oid = sysObjectId();
    probe.replyQueue = from;
    probe.replySerial = serial;
    try {
        probe.address.address = io::resolve(request.hostname);
    } catch (const error::Exception&) {
        log_message(controlEscaped("Unable to resolve host name '" + request.hostname + "'"), 0);
        result(checker, probe, {}, 0);
        return;
    }
    probe.address.port = 161;
    send(checker, requests, std::move(probe));
}

void OidProbes::send(SnmpChecker& checker, CheckRequests& requests, OidProbe probe) {
    int32_t id = requests.sendGetOne(checker, probe.address, probe.useV2, probe.community, probe.oid);
    // A probe that could not be sent waits under an id of its own, so that
    // every probe still ends with its one result.
    if (id < 0) id = requests.nextFailedSendId();
    const int32_t attempt = probe.attempt;
    probes_[id] = std::move(probe);
    requests.scheduleProbeTimeout(checker, id, attempt);
}

void OidProbes::result(SnmpChecker& checker, const OidProbe& probe, const ObjId& oid,
                       int32_t version) {
    checker.queue().send(queues::event_of<queues::SNMP_PROBE_RESULT>(
        probe.replyQueue, probe.replySerial, Snmp_Probe_Result_Data{oid, version}));
}

bool OidProbes::reply(SnmpChecker& checker, const Response& response) {
    auto it = probes_.find(response.requestId);
    if (it == probes_.end()) return false;
    // A datagram from elsewhere is no answer: the probe waits on for its
    // host, and the caller counts the datagram as late.
    if (!sameSender(response, it->second.address)) {
        if (debugOn())
            debug("Probe reply for request id " + std::to_string(response.requestId) +
                  " came from " + senderText(response) + ", not from " +
                  agentText(it->second.address));
        return false;
    }
    const OidProbe probe = std::move(it->second);
    probes_.erase(it);
    const std::string where = agentText(probe.address);
    if (response.bindings.empty()) {
        log_message("Error: got empty OID reply during probe of " + where, 0);
        result(checker, probe, {}, 0);
    } else if (response.bindings.front().first != probe.oid) {
        log_message("Error: got unexpected OID reply during probe of " + where, 0);
        result(checker, probe, {}, 0);
    } else if (const Value& v = response.bindings.front().second; v.kind() != Value::ObjectId) {
        log_message("Error: got type " + std::to_string(static_cast<int32_t>(v.kind())) +
                        " during probe of " + where,
                    0);
        result(checker, probe, {}, 0);
    } else {
        if (debugOn())
            debug("Got good SNMP probe reply [" + dotted(v.toObjId()) + "] from " + where);
        result(checker, probe, v.toObjId(), probe.useV2 == 1 ? 2 : 1);
    }
    return true;
}

void OidProbes::timeout(SnmpChecker& checker, CheckRequests& requests, int32_t requestId) {
    auto it = probes_.find(requestId);
    if (it == probes_.end()) {
        if (debugOn()) debug("Ignoring timeout of SNMP probe");
        return;
    }
    OidProbe probe = std::move(it->second);
    probes_.erase(it);
    const std::string where = agentText(probe.address);
    if (probe.attempt < 3) {
        // The community is a secret: the line leaves it out.
        if (debugOn())
            debug("Retrying SNMP probe " + std::to_string(probe.attempt) + " on " + where +
                  "{***}");
        ++probe.attempt;
    } else if (probe.requestedVersion == 0 && probe.useV2 == 1) {
        if (debugOn()) debug("Probing " + where + " with SNMP version 1 instead");
        probe.useV2 = 0;
        probe.attempt = 0;
    } else {
        if (debugOn()) debug("No more retries of SNMP probe on " + where);
        result(checker, probe, {}, 0);
        return;
    }
    send(checker, requests, std::move(probe));
}

}  // namespace snmp
