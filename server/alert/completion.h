// The end of every delivery attempt: the usages held for it are stamped or
// released, and the job is repeated, retried after a growing delay or
// ended. The incident report leaves the trace of a delivery in the
// incident log of the path (and of the node, when the setting asks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "server/alert/object_locks.h"

namespace alert {

struct Decisions;

struct alertjob_t {
    alertjob_t(uint32_t lockProperty, tqlutil::dbms_link& link) : jobLock(lockProperty, link) {}

    tql::id_t path;
    tql::id_t node;
    tql::id_t object;
    // The NotificationJob as the job queue fetched and locked it.
    tql::select_result_t job;
    Lock jobLock;
    // The AlertPathUsage objects held for this delivery, at the versions
    // they were locked with.
    std::vector<tql::select_result_t> usages;
    bool reported = false;
};

// The delay before retry number attempt + 1: the first delay doubled per
// earlier attempt up to five times, and never beyond a repeat interval.
uint32_t retryDelay(uint32_t firstDelay, uint32_t attempt, const uint32_t* repeatInterval);

void completeNotificationJob(Decisions& d, alertjob_t& job, bool success);

// PUT_INCIDENTLOG for the path, and for the node as well when the setting
// asks; logged too.
void incidentReport(Decisions& d, const alertjob_t& job, const std::string& text, int32_t level,
                    bool alsoLog = false);

}  // namespace alert
