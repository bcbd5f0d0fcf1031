#include "server/snmp/check_requests.h"

#include <cmath>

#include "common/errors.h"
#include "common/logging.h"
#include "common/text.h"
#include "protocol/ber_value.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "server/snmp/wire/snmp_codec.h"

namespace snmp {

namespace {

constexpr queues::queue_t kOwnQueue = 7;

bool debugOn() { return logEnabled(SnmpChecker::kDebug); }
void debug(const std::string& text) { log_message(text, SnmpChecker::kDebug); }

utime after(const utime& span) {
    utime t = utime_now();
    t += span;
    return t;
}

utime spacingOf(const SnmpChecker& checker) {
    const uint32_t us = checker.config().snmp_packet_spacing;
    return utime(static_cast<int32_t>(us / 1000000), static_cast<int32_t>(us % 1000000));
}

io::UDPAddress udpAddress(const AgentAddress& a) {
    io::UDPAddress out;
    out.address = a.address;
    out.port = a.port;
    return out;
}

double seconds(const utime& t) { return t.sec + t.usec / 1e6; }

// Sends one request and counts it; errors are logged, counted and give -1.
template <typename Send>
int32_t sendCounted(bool next, Send send) {
    try {
        const int32_t id = send();
        ++metrics().sent;
        if (next)
            ++metrics().sentGetNext;
        else
            ++metrics().sentGet;
        return id;
    } catch (const protocol::EBer& e) {
        log_message(controlEscaped(std::string(next ? "Error encoding snmp reply: "
                                                    : "Error encoding snmp get request: ") +
                                   e.text()),
                    0);
    } catch (const error::Exception& e) {
        log_message(controlEscaped("I/O error: " + e.text()), 0);
    }
    ++metrics().sendErrors;
    return -1;
}

}  // namespace

bool sameSender(const Response& response, const AgentAddress& asked) {
    return response.from.address == asked.address && response.from.port == asked.port;
}

std::string senderText(const Response& response) {
    return agentText(AgentAddress{response.from.address, response.from.port});
}

const ObjId& sysUpTimeInstance() {
    static const ObjId id{1, 3, 6, 1, 2, 1, 1, 3, 0};
    return id;
}

utime requestTimeout(const utime& initial, const utime& longest, int32_t attempt) {
    uint32_t m = uint32_t{1} << (static_cast<uint32_t>(attempt) % 32);
    if (m == 0x80000000u) m = 1;
    const double total = seconds(initial) * m;
    if (total > seconds(longest)) return longest;
    const double whole = std::floor(total);
    return utime(static_cast<int32_t>(whole), static_cast<int32_t>((total - whole) * 1e6));
}

void CheckRequests::armSpacing(SnmpChecker& checker) {
    checker.setSpacingDeadline(after(spacingOf(checker)));
}

void CheckRequests::enqueueCheckRequest(SnmpChecker& checker, const SnmpCheckEntry& entry,
                                        CheckRequest request) {
    if (queue_.empty() && walkQueue_.empty()) armSpacing(checker);
    queue_.emplace_back(entry, std::move(request));
}

void CheckRequests::enqueueWalkRequest(SnmpChecker& checker, const tql::id_t& node) {
    if (queue_.empty() && walkQueue_.empty()) armSpacing(checker);
    walkQueue_.push_back(node);
}

void CheckRequests::sendNextPacket(SnmpChecker& checker) {
    if (!walkQueue_.empty()) {
        const tql::id_t node = std::move(walkQueue_.front());
        walkQueue_.pop_front();
        sendQueuedWalkRequest(checker, node);
    } else if (queue_.empty()) {
        checker.setSpacingDeadline(utime_never);
        return;
    } else {
        auto item = std::move(queue_.front());
        queue_.pop_front();
        sendCheckRequest(checker, item.first, item.second);
    }
    if (queue_.empty() && walkQueue_.empty())
        checker.setSpacingDeadline(utime_never);
    else
        armSpacing(checker);
}

void CheckRequests::sendQueuedWalkRequest(SnmpChecker& checker, const tql::id_t& node) {
    if (corked_) {
        corkedJobs_.push_back(node);
        return;
    }
    if (walkSendNext) walkSendNext(checker, node);
}

void CheckRequests::postTqlRequest(SnmpChecker& checker, std::unique_ptr<queues::event> request,
                                   PendingCreation record) {
    if (!pendingCreations_.emplace(request->inresponse, std::move(record)).second)
        error::assertFail("Trying to enqueue two requests with same inresponse.");
    if (tqlOutstanding_ < 20) {
        ++tqlOutstanding_;
        checker.queue().send(*request);
        return;
    }
    if (!corked_ && debugOn()) debug("Corking SNMP packet output");
    corked_ = true;
    held_.push_back(std::move(request));
}

void CheckRequests::releaseTqlSlot(SnmpChecker& checker) {
    if (held_.empty()) {
        uncork(checker);
        --tqlOutstanding_;
        return;
    }
    checker.queue().send(*held_.front());
    held_.pop_front();
}

void CheckRequests::uncork(SnmpChecker& checker) {
    if (!corked_) return;
    if (debugOn()) debug("Uncorking SNMP packet output");
    corked_ = false;
    std::vector<tql::id_t> jobs = std::move(corkedJobs_);
    corkedJobs_.clear();
    for (const tql::id_t& node : jobs)
        if (walkJobExists && walkJobExists(node)) enqueueWalkRequest(checker, node);
}

void CheckRequests::sendCheckRequest(SnmpChecker& checker, const SnmpCheckEntry& entry,
                                     const CheckRequest& request) {
    std::vector<ObjId> ids;
    ObjId asked = entry.oid;
    if (entry.walk == 1)
        asked.insert(asked.end(), request.instanceSuffix.begin(), request.instanceSuffix.end());
    ids.push_back(std::move(asked));
    if (request.withUptime) ids.push_back(sysUpTimeInstance());
    int32_t id = entry.walk == 1
                     ? sendGetNextList(checker, entry.agentAddress, entry.version, entry.community, ids)
                     : sendGetList(checker, entry.agentAddress, entry.version, entry.community, ids);
    const std::string check = tql::id_t::toString(request.checkId);
    if (id < 0) {
        id = nextFailedSendId();
        if (debugOn()) debug("Failed to send request id " + std::to_string(id) + " for check " + check);
    } else if (debugOn()) {
        debug("Successfully sent request id " + std::to_string(id) + " for check " + check);
    }
    scheduleRequestTimeout(checker, id, request.attempt);
    if (!outstanding_.emplace(id, request).second && debugOn())
        debug("Failed inserting request id into request map!");
}

void CheckRequests::scheduleRequestTimeout(SnmpChecker& checker, int32_t requestId,
                                           int32_t attempt) {
    const utime at = after(requestTimeout(checker.config().snmp_timeout_initial,
                                          checker.config().snmp_timeout_max, attempt));
    checker.addTimedEvent(at, std::make_unique<queues::event_of<queues::SNMP_TIMEOUT>>(
                                  kOwnQueue, 0, snmp::Snmp_Timeout_Data{requestId}));
    if (debugOn())
        debug("Scheduled timeout for request id " + std::to_string(requestId) + " at " +
              utime2str(at, "%H:%M:%S", true));
}

void CheckRequests::scheduleProbeTimeout(SnmpChecker& checker, int32_t requestId,
                                         int32_t attempt) {
    const utime at = after(requestTimeout(checker.config().snmp_timeout_initial,
                                          checker.config().snmp_timeout_max, attempt));
    checker.addTimedEvent(at, std::make_unique<queues::event_of<queues::SNMP_PROBE_TIMEOUT>>(
                                  kOwnQueue, 0, snmp::Snmp_Probe_Timeout_Data{requestId}));
}

int32_t CheckRequests::sendGetList(SnmpChecker& checker, const AgentAddress& to, int32_t version,
                                   const std::string& community, const std::vector<ObjId>& ids) {
    return sendCounted(false, [&] {
        return sendGetRequest(checker.socket(), udpAddress(to), static_cast<uint32_t>(version),
                              community, ids);
    });
}

int32_t CheckRequests::sendGetNextList(SnmpChecker& checker, const AgentAddress& to,
                                       int32_t version, const std::string& community,
                                       const std::vector<ObjId>& ids) {
    return sendCounted(true, [&] {
        return sendGetNextRequest(checker.socket(), udpAddress(to), static_cast<uint32_t>(version),
                                  community, ids);
    });
}

int32_t CheckRequests::sendGetOne(SnmpChecker& checker, const AgentAddress& to, int32_t version,
                                  const std::string& community, const ObjId& id) {
    return sendGetList(checker, to, version, community, std::vector<ObjId>{id});
}

int32_t CheckRequests::sendGetNextOne(SnmpChecker& checker, const AgentAddress& to,
                                      int32_t version, const std::string& community,
                                      const ObjId& id) {
    return sendGetNextList(checker, to, version, community, std::vector<ObjId>{id});
}

int32_t CheckRequests::nextFailedSendId() {
    failedSendId_ = failedSendId_ == INT32_MIN ? -1 : failedSendId_ - 1;
    return failedSendId_;
}

}  // namespace snmp
