// The requests of the checks' runs: a queue that the spacing timer drains
// one packet at a time, no faster than snmp_packet_spacing allows; the map
// of requests sent and not yet answered or timed out; the time-outs with
// their exponential back-off; and the send operations with their metrics.
//
// A queued request carries a copy of its check's entry taken when it was
// queued, so a reconfiguration between queueing and sending does not change
// the packet. A send that fails still gets an id (one no agent uses: -2,
// -3, ...), a time-out and a map entry, and is retried like a lost packet.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/identifiers.h"
#include "common/utime.h"
#include "server/snmp/check_table.h"
#include "server/snmp/wire/obj_id.h"

namespace snmp {

class SnmpChecker;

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

    // The next id of a request that could not be sent: -2, -3, ..., and
    // after the most negative one -1 again.
    int32_t nextFailedSendId();

    std::map<int32_t, CheckRequest>& outstanding() { return outstanding_; }
    std::size_t queued() const { return queue_.size(); }

  private:
    void armSpacing(SnmpChecker& checker);

    std::deque<std::pair<SnmpCheckEntry, CheckRequest>> queue_;
    std::map<int32_t, CheckRequest> outstanding_;
    int32_t failedSendId_ = -1;
};

}  // namespace snmp
