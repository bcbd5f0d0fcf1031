/*
 * Carries one due notification job from the store to a dispatcher, leaving early wherever the
 * database disagrees with the queue. The job is read afresh, its path and object are checked, and
 * for status and forecast jobs findOrCreateUsage supplies the usage record whose status and
 * timestamp decide on a delay. The usage is locked before the job, so later exits that keep
 * nothing running release both. An exit either marks the job unavailable in the store, moves it to
 * a later time, or, when nothing is due, leaves the queue as it was.
 */
#include "server/alert/job_queue.h"

#include <algorithm>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "common/utime.h"
#include "server/alert/description.h"
#include "server/alert/object_locks.h"
#include "server/alert/status_jobs.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

constexpr uint32_t kActive = 502;
constexpr uint32_t kUser = 517;
constexpr uint32_t kComment = 524;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kDestination = 1201;
constexpr uint32_t kMinDelay = 1202;
constexpr uint32_t kMinDelayScope = 1219;
constexpr uint32_t kTimestamp = 1240;
constexpr uint32_t kMailBody = 3904;
constexpr uint32_t kMailSubj = 3905;
constexpr uint32_t kSmsBody = 3906;
constexpr uint32_t kSmsSubj = 3907;
constexpr uint32_t kAttemptNo = 3910;
constexpr int32_t kAllProperties = 2;
// Error codes the catch blocks below compare with. On a delete the first two mean the object is
// gone or newer than our copy; on a create kNotFound means the parent is gone and kDuplicate that
// the usage exists already.
constexpr int32_t kNotFound = 1;
constexpr int32_t kUpdatedElsewhere = 3;
constexpr int32_t kDuplicate = 4;
// Values of the path's kMinDelayScope. Per check, the usage of the alerted object governs the
// delay; per node, that of its node. A path without the property counts as per node.
constexpr uint32_t kPerCheck = 1;
constexpr uint32_t kPerNode = 0;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void trace(const std::string& text) {
    if (logEnabled(kTrace)) log_message(text, kTrace);
}

std::string localTime(int64_t t) { return time2str(t, TimeZone(TimeZone::OWN_ZONE)); }

// The object a reference property names; empty when it is absent or null.
// Any other kind of value is a programming error of whoever wrote the job.
tql::id_t referenceOf(const tql::select_result_t& node, uint32_t property) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return {};
    // The kind is checked before reading, because an empty id has a meaning for the callers: they
    // would treat the path or the check as deleted and drop the job.
    if (dynamic_cast<const tql::property_object_t*>(p) == nullptr)
        error::assertFail("checked_cast failed");
    tql::object_ref_t ref;
    p->getObject(ref);
    return ref.id;
}

int64_t dateOr(const tql::select_result_t& node, uint32_t property, int64_t fallback) {
    const tql::property_t* p = node.findProperty(property);
    if (p == nullptr || p->is_null) return fallback;
    int64_t out = fallback;
    p->getDate(out);
    return out;
}

// A database miss is a log line, never the end of the loop.
std::unique_ptr<tql::select_result_t> fetch(const tql::id_t& id, uint32_t class_id,
                                            tqlutil::dbms_link& link) {
    try {
        return tqlutil::getObject(id, class_id, link);
    } catch (const errors::tql& e) {
        trace("Error fetching " + idText(id) + ": " + e.text());
        return nullptr;
    }
}

// Present unless it cannot be fetched or says it is not active.
bool objectPresent(const tql::id_t& id, tqlutil::dbms_link& link) {
    if (id.empty()) return false;
    std::unique_ptr<tql::select_result_t> o;
    try {
        o = tqlutil::selectOne(
            id, tql::select_node_t::createWithProperties(classid::Dot, {kActive}, kAllProperties),
            0, link);
    } catch (const errors::tql&) {
        return false;
    }
    if (o == nullptr) return false;
    const tql::property_t* active = o->findProperty(kActive);
    // An object without the flag, or with a null one, counts as present; of the values read here
    // only an explicit false makes the caller drop the job.
    if (active == nullptr || active->is_null) return true;
    bool value = true;
    active->getBoolean(value);
    return value;
}

// Deletes the job object; a job already gone or changed by another worker
// is not ours to delete any more.
void deleteJob(const tql::select_result_t& job, tqlutil::dbms_link& link) {
    try {
        tqlutil::deleteObject(job.id, job.version, link);
    } catch (const errors::tql& e) {
        // Other errors go up to the caller. process_next_notification has marked the job
        // unavailable before it calls this, so the job is out of the queue even then.
        if (e.code() != kNotFound && e.code() != kUpdatedElsewhere) throw;
    }
}

// Moves the job in memory only. Nothing happens when the store no longer has the record, and a job
// marked unavailable stays out, since Job::requeue turns its time into -1.
void requeue(JobsSubscriber& jobs, const tql::id_t& id, int64_t t) {
    if (auto* job = dynamic_cast<JobsSubscriber::Job*>(jobs.find(id))) job->requeue(t);
}

tql::condition_t pathIs(const tql::id_t& path) {
    tql::object_ref_t ref;
    ref.id = path;
    return tql::condition_t{tql::property_object_t::create(prop::path, ref), tql::REL_EQ};
}

// The usages of path p below o, or null when there is none or o is not
// found.
std::unique_ptr<tql::select_result_t> selectUsages(const tql::id_t& o, const tql::id_t& p,
                                                   tqlutil::dbms_link& link) {
    // The path condition is part of the query, so the children that come back below o are usages
    // of p alone and need no second comparison.
    tql::condition_list where;
    where.push_back(pathIs(p));
    auto any = tql::select_node_t::create(classid::Dot, 0);
    any->addNext(
        tql::select_node_t::createWithWhere(classid::AlertPathUsage, where, kAllProperties));
    return tqlutil::selectOne(o, std::move(any), 0, link);
}

}  // namespace

// The due timer's own clock: time() may read a coarser clock that is still
// in the second before, and the timer would fire again at once.
int64_t JobQueue::now() const { return clock ? clock() : utime_now().sec; }

// Makes at most two passes. The first returns an existing usage or creates one; the second reads
// back what was created, by us or by a faster worker, so that the caller gets a complete object
// with its version for locking.
std::unique_ptr<tql::select_result_t> findOrCreateUsage(const tql::id_t& o, const tql::id_t& p,
                                                        tqlutil::dbms_link& link) {
    for (int pass = 0; pass < 2; ++pass) {
        // The database answers nothing at all when o has no usage of p, the
        // same as when o is gone: the create below tells the two apart
        // (code 1), or the first use of a path would never be delivered.
        std::unique_ptr<tql::select_result_t> found = selectUsages(o, p, link);
        // An empty result stands in for null, so the loop finds no children and control falls
        // through to the create.
        if (found == nullptr) found = std::make_unique<tql::select_result_t>();
        std::unique_ptr<tql::select_result_t> kept;
        for (auto& u : found->children) {
            if (!u || u->class_ != classid::AlertPathUsage) continue;
            if (kept == nullptr) {
                kept = std::make_unique<tql::select_result_t>(*u);
                continue;
            }
            std::unique_ptr<tql::select_result_t> other = std::make_unique<tql::select_result_t>(*u);
            // The smaller identifier survives whatever the order of the answer, so workers that
            // clean up at the same time agree on one. With 7, 3, 5: 7 is kept first, 3 replaces it
            // and 7 is deleted, then 5 is deleted and 3 remains.
            if (other->id < kept->id) std::swap(kept, other);
            try {
                tqlutil::deleteObject(other->id, other->version, link);
                log_message("Deleted duplicate AlertPathUsage for (" + idText(o) + ", " +
                            idText(p) + ") leaving " + idText(kept->id));
            } catch (const errors::tql& e) {
                // A failed delete is no reason to hold up the delivery: the kept usage is still
                // returned. Losing the race to another worker is expected and not even logged.
                if (e.code() != kNotFound && e.code() != kUpdatedElsewhere)
                    log_message("Error deleting duplicate AlertPathUsage " + idText(other->id) +
                                ": " + e.text());
            }
        }
        if (kept != nullptr) return kept;
        if (pass == 1) break;
        // A new usage is unlocked and looks unused since time 0 with status 0. The delay test then
        // holds nothing back: with a minimum delay of 300 the earliest time is 0 + 300, far before
        // any current due time.
        tql::property_vector v;
        v.emplace_back(tql::property_uint_t::create(prop::workerNode, 0));
        addDateProperty(v, kTimestamp, 0);
        addEnumProperty(v, kStatus, 0, kStatusEnum);
        tql::object_ref_t ref;
        ref.id = p;
        addObjectProperty(v, prop::path, ref);
        try {
            tqlutil::create(o, classid::AlertPathUsage, v, 0, link);
        } catch (const errors::tql& e) {
            log_message("Unable to create alert path usage object: " + e.text());
            if (e.code() == kNotFound) {
                log_message("Node/check " + idText(o) + " deleted");
                return nullptr;
            }
            // Another worker made it first: the second look finds theirs.
            if (e.code() != kDuplicate) throw;
        }
    }
    log_message("We cannot fetch the newly created alert path usage object");
    return nullptr;
}

void process_next_notification(JobQueue& q) {
    JobsSubscriber::Job* next = q.jobs.nextJob();
    if (next == nullptr) {
        trace("No job to process");
        return;
    }
    // The id is copied out because the steps after the due check work by id and no longer touch
    // the record behind next.
    const tql::id_t jobId = next->node->id;
    // Read once, so the due checks and the retry times of this call all refer to the same second.
    const int64_t now = q.now();
    if (next->getTransmissionDue() > now) {
        trace("First job due in " + std::to_string(next->getTransmissionDue() - now) +
              " seconds");
        return;
    }

    // The store's record carries just the due time, worker node and method its subscription asks
    // for. The remaining properties, and the version needed for locking and deleting, come from
    // this read.
    std::unique_ptr<tql::select_result_t> job = fetch(jobId, classid::NotificationJob, q.link);
    if (job == nullptr) {
        trace("Job " + idText(jobId) + " removed from under our feet");
        q.jobs.markUnavailable(jobId);
        return;
    }
    const int64_t due = dateOr(*job, prop::transmissionDue, 0);
    if (due > now) {
        log_message("Job not yet due... (due: " + localTime(due) + ", now: " + localTime(now) +
                    ")");
        // The database has a later time than the store knew. With 100 in the store, 160 in the
        // database and now at 120, the job moves to 160 instead of being picked again at once.
        requeue(q.jobs, jobId, due);
        return;
    }

    const tql::id_t pathId = referenceOf(*job, prop::path);
    std::unique_ptr<tql::select_result_t> path;
    // A job without a path reference skips the fetch and ends in the same branch as one whose path
    // is gone.
    if (!pathId.empty()) path = fetch(pathId, classid::AlertPath, q.link);
    if (path == nullptr) {
        log_message("Alertpath " + idText(pathId) + " deleted since job " + idText(jobId) +
                    " was generated. Ignoring job");
        q.jobs.markUnavailable(jobId);
        deleteJob(*job, q.link);
        return;
    }

    NotificationEntry entry;
    entry.path = pathId;
    const uint32_t kind = unsignedOf(*job, prop::alertNotifyJobType, 0);
    entry.kind = static_cast<int32_t>(kind);
    const uint32_t attemptNo = unsignedOf(*job, kAttemptNo, 0);
    const int32_t jobStatus = static_cast<int32_t>(unsignedOf(*job, kStatus, 0));
    bool usageHandling = false;
    if (kind == kStatusJob || kind == kDowntimeJob || kind == kForecastJob) {
        const tql::id_t object = referenceOf(*job, prop::alertNotifyObject);
        if (!objectPresent(object, q.link)) {
            log_message("Check deleted since job " + idText(jobId) +
                        " was generated. Ignoring job");
            q.jobs.markUnavailable(jobId);
            deleteJob(*job, q.link);
            return;
        }
        entry.object = object;
        entry.node = referenceOf(*job, prop::alertNotifyNode);
        // A downtime job reports status 0 and leaves usageHandling false, so neither the usage
        // lock nor the minimum delay applies to it.
        if (kind == kDowntimeJob) {
            entry.status = 0;
        } else {
            entry.status = jobStatus;
            usageHandling = true;
        }
        entry.user = referenceOf(*job, kUser);
        readIfSet(*job, kComment, entry.comment);
    }
    if (kind == kGenericJob) {
        readIfSet(*job, kMailBody, entry.body);
        readIfSet(*job, kMailSubj, entry.subject);
        readIfSet(*job, kSmsBody, entry.smsBody);
        readIfSet(*job, kSmsSubj, entry.subject);
    }
    // Method and destination are taken from the path as it is now; the method stored in the job
    // only chose the queue it waited in.
    entry.method = unsignedOf(*path, prop::method, 0);
    readIfSet(*path, kDestination, entry.destination);
    const uint32_t scope = unsignedOf(*path, kMinDelayScope, kPerNode);

    std::unique_ptr<tql::select_result_t> targetUsage, nodeUsage;
    tql::select_result_t* usage = nullptr;
    // Declared outside the branch because the exits below call unlock() on it whether or not a
    // usage was locked.
    Lock usageLock(prop::workerNode, q.link);
    if (usageHandling) {
        try {
            // Per check, only the object's usage is fetched. Per node, the node's usage governs
            // and the object's is fetched as well, unless the alert is about the node itself: then
            // both would be the same record, and it is fetched once, below.
            if (scope == kPerCheck || entry.object != entry.node) {
                targetUsage = findOrCreateUsage(entry.object, pathId, q.link);
                if (targetUsage == nullptr) {
                    // The new time is not written to the database. In 5 seconds the job is read
                    // again, and if its object has gone by then, the presence check above drops
                    // it.
                    requeue(q.jobs, jobId, now + kRetryLater);
                    return;
                }
            }
            if (scope == kPerNode) {
                nodeUsage = findOrCreateUsage(entry.node, pathId, q.link);
                if (nodeUsage == nullptr) {
                    requeue(q.jobs, jobId, now + kRetryLater);
                    return;
                }
            }
        } catch (const errors::tql& e) {
            log_message("Error fetching the AlertPathUsage of job " + idText(jobId) + ": " +
                        e.text());
            requeue(q.jobs, jobId, now + kRetryLater);
            return;
        }
        usage = scope == kPerNode ? nodeUsage.get() : targetUsage.get();
        // Reached when the scope is neither of the two known values and object and node are the
        // same, as no usage was fetched then.
        if (usage == nullptr)
            error::assertFail("Can not get AlertPathUsage in process_next_notification");
        // A usage whose lock reads 1 belongs to another worker's delivery,
        // unless it is a claim of our own path selection, which the
        // delivery takes over: our copy being the newest, the versioned
        // update alone would not refuse it.
        const bool heldElsewhere =
            unsignedOf(*usage, prop::workerNode, 0) != 0 && claimSet().count(usage->id) == 0;
        if (heldElsewhere || !usageLock.lock(*usage)) {
            log_message("Alertpath " + idText(pathId) + " (usage: " + idText(usage->id) +
                        ") locked by someone else!");
            // A usage is held only while another delivery runs, so the job keeps its place in our
            // queue and returns shortly. A job held elsewhere, below, is instead taken out of the
            // queue, as the other worker is treating it.
            requeue(q.jobs, jobId, now + kRetryLater);
            return;
        }
    }

    Lock jobLock(prop::workerNode, q.link);
    if (unsignedOf(*job, prop::workerNode, 0) != 0 || !jobLock.lock(*job)) {
        log_message("Job " + idText(jobId) + " locked by another node.");
        q.jobs.markUnavailable(jobId);
        // The usage was locked first and must be released here, or later jobs of this path would
        // find it held.
        usageLock.unlock();
        return;
    }

    // Usage of status 1 at time 1000, minimum delay 300, job due at 1100: a job of status 1 gives
    // max(1100, 1300) = 1300 and is deferred. A job of status 2 is more serious, keeps 1100 and
    // goes out now.
    if (usage != nullptr) {
        int64_t earliest = due;
        const int32_t usageStatus = static_cast<int32_t>(unsignedOf(*usage, kStatus, 0));
        if (usageStatus >= jobStatus) {
            trace("Status " + std::to_string(jobStatus) + " is NOT more serious than " +
                  std::to_string(usageStatus));
            earliest = std::max(earliest, dateOr(*usage, kTimestamp, 0) +
                                              static_cast<int64_t>(unsignedOf(*path, kMinDelay, 0)));
        } else {
            trace("Status " + std::to_string(jobStatus) + " is more serious than " +
                  std::to_string(usageStatus));
        }
        if (earliest > due) {
            trace("The AlertPath has been used recently, deferring job");
            tql::property_vector v;
            addDateProperty(v, prop::transmissionDue, earliest);
            // The new due time must reach the database. If only the queue moved, the next call
            // would read the old 1100 again, find 1300 still later and defer without end; with
            // 1300 stored, earliest equals due and the job passes.
            jobLock.unlockAndUpdate(v);
            requeue(q.jobs, jobId, earliest);
            usageLock.unlock();
            return;
        }
    }

    std::string description = describeNotification(entry, q.link);
    if (attemptNo != 0)
        description = "Retry no. " + std::to_string(attemptNo) + " of: " + description;

    // Starts as notStarted so that an exception caught below ends in the retry branch of the
    // switch.
    DispatchResult result{Dispatched::notStarted, nullptr};
    try {
        result = dispatchNotification(q.dispatcher, entry, *path, description);
    } catch (const error::Exception& e) {
        // A worker that cannot be started, or the database failing us while
        // the message is written: the job is tried again later.
        log_message("Error delivering NotificationJob " + idText(jobId) + ": " + e.text());
    } catch (...) {
        jobLock.unlock();
        usageLock.unlock();
        throw;
    }
    switch (result.outcome) {
        case Dispatched::handedOver: {
            AlertJobHandler& handler = *result.job;
            handler.job = *job;
            // The handler's own copy is set first, since the lock is adopted for that copy and not
            // for the local job, which ends with this call. Neither unlock() is called on this
            // branch: the delivery is still running.
            handler.jobLock.adopt(handler.job);
            // Both fetched usages go along, though only the governing one was locked here.
            if (targetUsage) handler.usages.push_back(*targetUsage);
            if (nodeUsage) handler.usages.push_back(*nodeUsage);
            q.jobs.markUnavailable(jobId);
            trace("Processing NotificationJob " + idText(jobId));
            if (q.adopt) q.adopt(std::move(result.job));
            return;
        }
        case Dispatched::dropped:
            q.jobs.markUnavailable(jobId);
            jobLock.unlockAndDelete();
            usageLock.unlock();
            return;
        case Dispatched::notStarted:
            jobLock.unlock();
            usageLock.unlock();
            // Only the place in the queue moves. The stored due time stays in the past, so the
            // retry passes the due check.
            requeue(q.jobs, jobId, now + kRetryLater);
            return;
    }
}

}  // namespace alert
