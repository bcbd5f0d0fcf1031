// What a status change of a node or check becomes: an event-log entry and
// one status job per alert path of the object's effective group that wants
// to hear of the new status, due once the path's delays and the grace
// period after the server's start allow. The same job creation brings an
// object's jobs in line when its group or the group's members change.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"

namespace alert {

class AlertConfSubscriber;
class NodeCheckSubscriber;
class JobsSubscriber;

namespace status {
inline constexpr int32_t NA = 0;
inline constexpr int32_t GOOD = 1;
inline constexpr int32_t DOWN_WARN = 6;
inline constexpr int32_t DEPEND_WARN = 7;
inline constexpr int32_t DOWN_ALERT = 8;
inline constexpr int32_t DEPEND_ALERT = 9;
inline constexpr int32_t UNINITIALIZED = 10;
inline constexpr int32_t UNKNOWN = 11;
inline constexpr int32_t WARN = 12;
inline constexpr int32_t ALERT = 13;
}  // namespace status

inline constexpr uint32_t kStatusEnum = 0x10005;

// What the decisions read and write: the database, the copies of the
// configuration and of the nodes and checks, the job store, the settings
// and the time the loop began.
struct Decisions {
    Decisions(tqlutil::dbms_link& link_, JobsSubscriber& jobs_, const AlertConfSubscriber& conf_,
              const NodeCheckSubscriber& nodes_)
        : link(link_), jobs(jobs_), conf(conf_), nodes(nodes_) {}

    tqlutil::dbms_link& link;
    JobsSubscriber& jobs;
    const AlertConfSubscriber& conf;
    const NodeCheckSubscriber& nodes;
    int64_t loopStart = 0;
    int32_t deferAtBoot = 0;  // minutes
    bool eventLog = false;
    // The retries of a failed delivery: their number, the first delay in
    // seconds, and whether the node's incident log gets a copy too.
    uint32_t attempts = 5;
    uint32_t retryDelay = 30;
    bool toIncidentLog = false;
    // Sends to a sibling (the incident log); nothing is sent when empty.
    std::function<void(const queues::event&)> send;
    // The clock; the system's when empty.
    std::function<int64_t()> clock;

    int64_t now() const;
};

// Statuses 2 to 9 (downtime and dependency) count as good for
// notification.
int32_t foldStatus(int32_t s);
bool isRepeatableStatus(int32_t s);
bool pathWantsStatus(const tql::select_result_t& path, int32_t newStatus, int32_t oldStatus);
// A usage that last sent a status at least as serious holds the job back
// until the path's minimum delay has passed since.
void applyMinDelay(int64_t& due, const tql::select_result_t& path,
                   const tql::select_result_t* usage, int32_t newStatus);

void handleObjectStatusChange(Decisions& d, const alert::Object_Status_Change_Data& change);
void notifyStatusChange(Decisions& d, const alert::Object_Status_Change_Data& change);
void createStatusJob(Decisions& d, const tql::id_t& path,
                     const alert::Object_Status_Change_Data& change);
void resyncObjectJobs(Decisions& d, const tql::id_t& object, std::set<tql::id_t> paths);
void addStatusJobs(Decisions& d, const tql::id_t& object, const std::set<tql::id_t>& paths);
void createStatusJobForPath(Decisions& d, const tql::id_t& path, const tql::id_t& object,
                            const tql::id_t& node, int32_t status);

// ---- The event log of status changes ----

// The seven texts of an entry: domain path, node label, check-group path,
// check label, old and new status text, description; each byte up to 32
// (read as a signed char, so 128 to 255 as well) made "_".
std::vector<std::string> eventLogStrings(const tql::select_result_t& place, int32_t oldStatus,
                                         int32_t newStatus, bool& found);
// The event id of an entry for the new status.
uint32_t eventLogId(int32_t newStatus);
void new_alert_state(Decisions& d, const tql::id_t& object, int32_t oldStatus, int32_t newStatus);

}  // namespace alert
