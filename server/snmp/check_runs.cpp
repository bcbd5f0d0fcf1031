#include "server/snmp/check_runs.h"

#include "common/errors.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "common/text.h"
#include "queues/tqlutil.h"
#include "server/snmp/check_evaluation.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "server/snmp/wire/snmp_codec.h"

namespace snmp {

namespace {

bool debugOn() { return logEnabled(SnmpChecker::kDebug); }
void debug(const std::string& text) { log_message(text, SnmpChecker::kDebug); }

}  // namespace

CheckRuns::CheckRuns()
    : configuration_([this](const utime& at, std::unique_ptr<queues::event> e) {
          if (checker_ == nullptr) error::assertFail("Check scheduled without a checker");
          checker_->addTimedEvent(at, std::move(e));
      }) {}

void CheckRuns::reconfigureChecks(SnmpChecker& checker) {
    checker_ = &checker;
    configuration_.reconfigure(checker.checkSelection(), checker.stationGid(), checker.queue());
}

void CheckRuns::initiateScans(SnmpChecker& checker, const tql::select_result_t& root) {
    if (!scans_)
        scans_ = std::make_unique<Scans>(ScanContext{checker, requests_, checker.mibSubscriber()});
    scans_->initiate(root, {}, {}, checker.stationGid());
}

void CheckRuns::snmpCheck(SnmpChecker& checker, const snmp::Snmp_Check_Data& check) {
    SnmpCheckEntry* entry = configuration_.find(check.id);
    if (entry == nullptr) {
        IdleWork::snmpCheck(checker, check);
        return;
    }
    if (debugOn()) {
        debug("SNMP_CHECK received for " + tql::id_t::toString(check.id));
        // The community is a secret: the line names the agent only.
        debug("Will run SNMP check on host: " + agentText(entry->agentAddress) +
              " (community=\"***\")");
    }
    entry->requestTime = utime_now();
    entry->walkValues.clear();
    CheckRequest request;
    request.checkId = check.id;
    request.withUptime = entry->snmpType == kTimeStamp;
    requests_.enqueueCheckRequest(checker, *entry, std::move(request));
}

void CheckRuns::oidProbe(SnmpChecker& checker, const snmp::Snmp_Oid_Probe_Data& probe,
                         int32_t serial, queues::queue_t from) {
    probes_.start(checker, requests_, probe, serial, from);
}

void CheckRuns::probeTimeout(SnmpChecker& checker, int32_t requestId) {
    probes_.timeout(checker, requests_, requestId);
}

void CheckRuns::spacingDue(SnmpChecker& checker) { requests_.sendNextPacket(checker); }

void CheckRuns::datagram(SnmpChecker& checker) {
    ++metrics().received;
    Response response;
    try {
        readResponse(checker.socket(), response);
    } catch (const error::Exception& e) {
        if (unreadableDatagramLines().pass(logging::LineSource::unknown()))
            log_message(controlEscaped("I/O error: " + e.text()), 0);
        ++metrics().receiveErrors;
        return;
    }
    auto& outstanding = requests_.outstanding();
    if (auto it = outstanding.find(response.requestId); it != outstanding.end()) {
        SnmpCheckEntry* entry = configuration_.find(it->second.checkId);
        if (entry == nullptr) {
            // Kept until its time-out, which forgets it.
            if (debugOn()) debug("Reply was for obsolete check");
            return;
        }
        // Request ids follow one another: a datagram from anyone but the
        // agent that was asked is no answer of its, or any local process
        // could write a check's results.
        if (!sameSender(response, entry->agentAddress)) {
            ++metrics().receivedLate;
            if (debugOn())
                debug("Reply for request id " + std::to_string(response.requestId) + " came from " +
                      senderText(response) + ", not from the agent " +
                      agentText(entry->agentAddress));
            return;
        }
        const CheckRequest request = std::move(it->second);
        outstanding.erase(it);
        evaluate(checker, *entry, &response.bindings, request);
        return;
    }
    auto& walks = requests_.walkOutstanding();
    if (auto it = walks.find(response.requestId); it != walks.end()) {
        // As for checks: only the agent asked answers a walk, or anyone
        // could feed a scan identifiers that become objects.
        if (!sameSender(response, it->second.agent)) {
            ++metrics().receivedLate;
            if (debugOn())
                debug("Walk reply for request id " + std::to_string(response.requestId) +
                      " came from " + senderText(response) + ", not from the agent " +
                      agentText(it->second.agent));
            return;
        }
        const tql::id_t node = std::move(it->second.node);
        walks.erase(it);
        if (scans_) scans_->reply(node, response);
        return;
    }
    if (probes_.reply(checker, response)) return;
    ++metrics().receivedLate;
    if (debugOn()) debug("Got unsolicited (or just very late) SNMP reply");
}

void CheckRuns::snmpTimeout(SnmpChecker& checker, int32_t requestId) {
    auto& outstanding = requests_.outstanding();
    auto it = outstanding.find(requestId);
    if (it == outstanding.end()) {
        auto& walks = requests_.walkOutstanding();
        if (auto w = walks.find(requestId); w != walks.end()) {
            if (debugOn())
                debug("Got timeout on valid walkrequest id " + std::to_string(requestId));
            const tql::id_t node = std::move(w->second.node);
            walks.erase(w);
            if (scans_) scans_->timeout(node);
            return;
        }
        IdleWork::snmpTimeout(checker, requestId);
        return;
    }
    CheckRequest request = std::move(it->second);
    outstanding.erase(it);
    if (debugOn())
        debug("Got timeout on valid request id " + std::to_string(requestId) + " at " +
              std::to_string(request.attempt) + " retransmissions");
    ++request.attempt;
    SnmpCheckEntry* entry = configuration_.find(request.checkId);
    if (request.attempt > checker.config().snmp_max_retrans) {
        if (entry == nullptr) {
            if (debugOn()) debug("Timeout on obsolete check");
            return;
        }
        entry->walkValues.clear();
        ++metrics().checkTimeoutFinal;
        evaluate(checker, *entry, nullptr, request);
        return;
    }
    ++metrics().checkTimeoutRetry;
    if (entry != nullptr) requests_.enqueueCheckRequest(checker, *entry, std::move(request));
}

void CheckRuns::evaluate(SnmpChecker& checker, SnmpCheckEntry& entry, const Bindings* values,
                         const CheckRequest& request) {
    Evaluation evaluation(checker.queue(), configuration_,
                          [this, &checker](const SnmpCheckEntry& e, CheckRequest next) {
                              requests_.enqueueCheckRequest(checker, e, std::move(next));
                          });
    if (entry.walk == 1)
        evaluation.continueWalk(entry, values, request);
    else
        evaluation.evaluateReply(entry, values, request.withUptime);
}

void CheckRuns::created(SnmpChecker& checker, int32_t serial,
                        const dbms::Return_Tql_Create_Data& reply) {
    if (configuration_.tagRuleSerials().erase(serial) == 0) {
        auto& pending = requests_.pendingCreations();
        auto it = pending.find(serial);
        if (it == pending.end()) {
            IdleWork::created(checker, serial, reply);
            return;
        }
        const PendingCreation record = std::move(it->second);
        pending.erase(it);
        requests_.releaseTqlSlot(checker);
        if (scans_) scans_->created(record, reply);
        return;
    }
    try {
        tql::throwIfError(reply.status, reply.details);
    } catch (const errors::tql& e) {
        log_message("Error creating TagRuleMatch: " + e.text(), 0);
    }
}

void CheckRuns::deleted(SnmpChecker&, int32_t serial, const dbms::Return_Tql_Delete_Data& reply) {
    if (configuration_.tagRuleSerials().erase(serial) == 0)
        throw error::EFatal("snmpcheck got unexpected delete return event");
    try {
        tql::throwIfError(reply.status, reply.details);
    } catch (const errors::tql& e) {
        log_message("Error deleting TagRuleMatch: " + e.text(), 0);
    }
}

}  // namespace snmp
