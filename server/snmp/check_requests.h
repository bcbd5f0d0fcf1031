// The requests of the checks' runs: a queue that the spacing timer drains
// one packet at a time, no faster than snmp_packet_spacing allows; the map
// of requests sent and not yet answered or timed out; the time-outs with
// their exponential back-off; and the send operations with their metrics.
//
// A queued request carries a copy of its check's entry taken when it was
// queued, so a reconfiguration between queueing and sending does not change
// the packet. A send that fails still gets an id (one no agent uses: -2,
// -3, ...), a time-out and a map entry, and is retried like a lost packet.
//
// Scans walk beside the checks: their jobs wait in a walk queue whose
// packets go before any check packet, and their object creations pass a
// flow control that keeps at most 20 unanswered at the database; while
// more wait, the walks are corked (their next packets held back).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/utime.h"
#include "queues/event.h"
#include "server/snmp/check_table.h"
#include "server/snmp/scan_types.h"
#include "server/snmp/wire/obj_id.h"

namespace snmp {

class SnmpChecker;
struct Response;

// One request of a check's run.
struct CheckRequest {
    tql::id_t checkId;
    // Time-outs of this request so far; 0 when fresh.
    int32_t attempt = 0;
    // sysUpTime.0 is asked for as well.
    bool withUptime = false;
    // Where a walk stands below the check's oid; empty otherwise.
    ObjId instanceSuffix;
};

// One walk packet of a scan job: the job's node and the agent asked, the
// only sender whose datagram answers it.
struct WalkRequest {
    tql::id_t node;
    AgentAddress agent;
};

// Whether the datagram came from the address and port that were asked.
// Request ids follow one another, so an id alone proves nothing: any local
// process could guess the next one.
bool sameSender(const Response& response, const AgentAddress& asked);
// The datagram's sender as agentText writes an agent.
std::string senderText(const Response& response);

// 1.3.6.1.2.1.1.3.0
const ObjId& sysUpTimeInstance();

// The time-out of a request after attempt time-outs: the initial one,
// doubled per attempt (2^(attempt mod 32), the 2^31 step counted as 1),
// capped at the longest.
utime requestTimeout(const utime& initial, const utime& longest, int32_t attempt);

class CheckRequests {
  public:
    // Queues a request; the first after an idle spell leaves one spacing
    // interval from now.
    void enqueueCheckRequest(SnmpChecker& checker, const SnmpCheckEntry& entry,
                             CheckRequest request);
    // The spacing deadline has passed: one packet leaves.
    void sendNextPacket(SnmpChecker& checker);
    void sendCheckRequest(SnmpChecker& checker, const SnmpCheckEntry& entry,
                          const CheckRequest& request);
    void scheduleRequestTimeout(SnmpChecker& checker, int32_t requestId, int32_t attempt);
    void scheduleProbeTimeout(SnmpChecker& checker, int32_t requestId, int32_t attempt);

    // One Get or GetNext request; its id, or -1 when nothing was sent.
    int32_t sendGetList(SnmpChecker& checker, const AgentAddress& to, int32_t version,
                        const std::string& community, const std::vector<ObjId>& ids);
    int32_t sendGetNextList(SnmpChecker& checker, const AgentAddress& to, int32_t version,
                            const std::string& community, const std::vector<ObjId>& ids);
    int32_t sendGetOne(SnmpChecker& checker, const AgentAddress& to, int32_t version,
                       const std::string& community, const ObjId& id);
    int32_t sendGetNextOne(SnmpChecker& checker, const AgentAddress& to, int32_t version,
                           const std::string& community, const ObjId& id);

    // The walks: a scan job (named by its node) waits for its next packet.
    void enqueueWalkRequest(SnmpChecker& checker, const tql::id_t& node);
    // What sends a job's next walk packet and says whether a job is still
    // there; set by the scans.
    std::function<void(SnmpChecker&, const tql::id_t&)> walkSendNext;
    std::function<bool(const tql::id_t&)> walkJobExists;
    // Request id to the job that sent it and the agent it asked.
    std::map<int32_t, WalkRequest>& walkOutstanding() { return walkOutstanding_; }
    std::size_t walksQueued() const { return walkQueue_.size(); }

    // A database request of a scan (a TQL_CREATE with its serial): sent at
    // once while fewer than 20 are unanswered, held otherwise.
    void postTqlRequest(SnmpChecker& checker, std::unique_ptr<queues::event> request,
                        PendingCreation record);
    // An answer to one of them came: the next held request goes out.
    void releaseTqlSlot(SnmpChecker& checker);
    void uncork(SnmpChecker& checker);
    std::map<int32_t, PendingCreation>& pendingCreations() { return pendingCreations_; }
    bool corked() const { return corked_; }
    int32_t tqlOutstanding() const { return tqlOutstanding_; }
    std::size_t tqlHeld() const { return held_.size(); }

    // The next id of a request that could not be sent: -2, -3, ..., and
    // after the most negative one -1 again.
    int32_t nextFailedSendId();

    std::map<int32_t, CheckRequest>& outstanding() { return outstanding_; }
    std::size_t queued() const { return queue_.size(); }

  private:
    void armSpacing(SnmpChecker& checker);

    void sendQueuedWalkRequest(SnmpChecker& checker, const tql::id_t& node);

    std::deque<std::pair<SnmpCheckEntry, CheckRequest>> queue_;
    std::map<int32_t, CheckRequest> outstanding_;
    int32_t failedSendId_ = -1;
    std::deque<tql::id_t> walkQueue_;
    std::map<int32_t, WalkRequest> walkOutstanding_;
    int32_t tqlOutstanding_ = 0;
    bool corked_ = false;
    std::deque<std::unique_ptr<queues::event>> held_;
    std::vector<tql::id_t> corkedJobs_;
    std::map<int32_t, PendingCreation> pendingCreations_;
};

}  // namespace snmp
