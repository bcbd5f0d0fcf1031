// The step that turns a due notification job into a delivery: the job is
// checked against the database (still there, still due, its path and its
// alerted object still there), the path's usage and the job are locked
// against the other alert servers, the path's minimum delay is kept, and
// the job goes to the channel of its method. One job per call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/tqlutil.h"
#include "server/alert/dispatch.h"
#include "server/alert/job_store.h"

namespace alert {

// How long a job waits before it is tried again when its path's usage is
// held elsewhere, its usage could not be had or its delivery could not be
// started: long enough that a broken method or script does not spin the
// loop.
inline constexpr int64_t kRetryLater = 5;

struct JobQueue {
    JobQueue(JobsSubscriber& jobs_, tqlutil::dbms_link& link_, Dispatcher& dispatcher_)
        : jobs(jobs_), link(link_), dispatcher(dispatcher_) {}

    JobsSubscriber& jobs;
    tqlutil::dbms_link& link;
    Dispatcher& dispatcher;
    // The clock in whole seconds; the system's when empty.
    std::function<int64_t()> clock;
    // Takes a child job that took a notification over; the loop owns it
    // from then on. Dropped when empty.
    std::function<void(std::unique_ptr<AlertJobHandler>)> adopt;

    int64_t now() const;
};

// Handles the job the queue would run next, if it is due.
void process_next_notification(JobQueue& q);

// The usage of path p for object o, made when there is none; the
// duplicates a race left are deleted, keeping the smallest identifier.
// Null when o is gone or the usage cannot be had (logged).
std::unique_ptr<tql::select_result_t> findOrCreateUsage(const tql::id_t& o, const tql::id_t& p,
                                                        tqlutil::dbms_link& link);

}  // namespace alert
