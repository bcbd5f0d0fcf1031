/*
 * Closes a delivery attempt in two stages: completeNotificationJob first passes each held usage
 * through updateUsage, then settles the NotificationJob behind the job lock. In between it works
 * out whether a repeat applies and fills keep, due and attempts, which decide at the end between
 * writing a new due time and deleting the job. An error from a usage update that logLost does not
 * recognise leaves the method before the job is settled. incidentReport is used when the retries
 * run out.
 */
#include "server/alert/completion.h"

#include <algorithm>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/time_text.h"
#include "common/time_zone.h"
#include "server/alert/job_store.h"
#include "server/alert/path_selection.h"
#include "server/alert/status_jobs.h"
#include "tql/property_helpers.h"

namespace alert {

namespace {

constexpr uint32_t kLongLabel = 54;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kRepeatInterval = 1225;
constexpr uint32_t kTimestamp = 1240;
constexpr uint32_t kAttemptNo = 3910;
constexpr int32_t kNotFound = 1;
constexpr int32_t kUpdatedElsewhere = 3;
constexpr uint32_t kMaxDoublings = 5;

std::string idText(const tql::id_t& id) { return tql::id_t::toString(id); }

void trace(const std::string& text) {
    if (logEnabled(kTrace)) log_message(text, kTrace);
}

std::string localTime(int64_t t) { return time2str(t, TimeZone(TimeZone::OWN_ZONE)); }

// A change of a usage or the job while we held its lock: the other
// worker's state stands.
bool logLost(const errors::tql& e, const char* what, const tql::id_t& id) {
    if (e.code() == kUpdatedElsewhere) {
        log_message(std::string("Someone has stolen the ") + what + " " + idText(id) +
                    " while we had a lock on it");
        return true;
    }
    if (e.code() == kNotFound) {
        log_message(std::string("Someone has deleted the ") + what + " " + idText(id) +
                    " while we had a lock on it");
        return true;
    }
    return false;
}

void updateUsage(Decisions& d, tql::select_result_t& u, bool success, int64_t now,
                 uint32_t jobStatus) {
    // On failure v holds just the worker node, so the stored timestamp and status stay as they
    // were.
    tql::property_vector v;
    if (success) {
        trace("Updating APU with timestamp = now");
        trace("Updating APU " + idText(u.id) + " with status = " + std::to_string(jobStatus));
        addDateProperty(v, kTimestamp, now);
        addEnumProperty(v, kStatus, jobStatus, kStatusEnum);
    } else {
        trace("Skipped APU update because of failure.");
    }
    v.emplace_back(tql::property_uint_t::create(prop::workerNode, 0));
    // Both calls stand before the update, so they take effect even when it throws.
    forgetLock(u.id, prop::workerNode);
    claimSet().erase(u.id);
    try {
        const tqlutil::UpdateResult r = tqlutil::update(u.id, u.version, v, 0, d.link);
        u.version = r.new_version;
        if (success) trace("Updated APU at success.");
    } catch (const errors::tql& e) {
        if (!logLost(e, "AlertPathUsage", u.id)) throw;
    }
}

}  // namespace

uint32_t retryDelay(uint32_t firstDelay, uint32_t attempt, const uint32_t* repeatInterval) {
    // With a first delay of 60, attempt 0 gives 60, attempt 3 gives 480 and attempt 5 or above
    // gives 1920; a repeat interval of 900 would cut the last to 900. Limiting the doublings also
    // keeps the shift count below the 32 bits of the type, beyond which a shift is undefined.
    uint32_t delay = firstDelay << std::min(attempt, kMaxDoublings);
    if (repeatInterval != nullptr) delay = std::min(delay, *repeatInterval);
    return delay;
}

void incidentReport(Decisions& d, const alertjob_t& job, const std::string& text, int32_t level,
                    bool alsoLog) {
    if (alsoLog) log_message(text);
    if (!d.send) return;
    dbms::Put_IncidentLog_Data entry;
    entry.time = static_cast<int32_t>(d.now());
    entry.host_id = job.path;
    entry.text = text;
    entry.level = level;
    d.send(queues::event_of<queues::PUT_INCIDENTLOG>(2, 0, entry));
    if (d.toIncidentLog) {
        entry.host_id = job.node;
        d.send(queues::event_of<queues::PUT_INCIDENTLOG>(2, 0, entry));
    }
}

void completeNotificationJob(Decisions& d, alertjob_t& job, bool success) {
    trace((success ? "path_success: " : "path_failed: ") + idText(job.path));
    const int64_t now = d.now();
    const uint32_t jobStatus = unsignedOf(job.job, kStatus, 0);
    for (tql::select_result_t& u : job.usages) updateUsage(d, u, success, now, jobStatus);

    uint32_t repeat = 0;
    bool repeats = false;
    // Jobs of another type keep repeats false, so a success deletes them.
    if (unsignedOf(job.job, prop::alertNotifyJobType, 0) == kStatusJob) {
        const bool repeatable = isRepeatableStatus(static_cast<int32_t>(jobStatus));
        trace("Should we repeat for status " + std::to_string(jobStatus) + ": " +
              (repeatable ? "yes" : "no"));
        if (repeatable) {
            try {
                std::unique_ptr<tql::property_t> r =
                    tqlutil::getProperty(job.path, classid::AlertPath, kRepeatInterval, d.link);
                // Without an interval on the path there is no repeat, even for a repeatable
                // status.
                if (r && !r->is_null) {
                    r->getUint(repeat);
                    repeats = true;
                }
            } catch (const errors::tql&) {
                // A path gone meanwhile repeats nothing.
            }
        }
    }

    bool keep = false;
    int64_t due = 0;
    uint32_t attempts = 0;
    const auto repeatOrEnd = [&] {
        if (!repeats) return;
        keep = true;
        due = now + repeat;
        attempts = 0;
        trace("Repeat notification in " + std::to_string(repeat) + " seconds, i.e. at " +
              localTime(due));
    };
    if (success) {
        repeatOrEnd();
    } else {
        const uint32_t a = unsignedOf(job.job, kAttemptNo, 0);
        // The counter is raised with each rescheduled failure: with d.attempts at 3, failures at
        // 0, 1 and 2 are retried and the one at 3 gives up, which makes four deliveries.
        if (a >= d.attempts) {
            try {
                std::unique_ptr<tql::property_t> label =
                    tqlutil::getProperty(job.path, classid::AlertPath, kLongLabel, d.link);
                std::string text;
                if (label && !label->is_null) label->getString(text);
                incidentReport(d, job,
                               "Giving up after " + std::to_string(d.attempts) + " retries to " +
                                   text,
                               1, true);
            } catch (const errors::tql&) {
                // Without the label there is nothing to say.
            }
            // Giving up ends this round of retries, not the repeats: a status job with an interval
            // is scheduled again with its counter at 0.
            repeatOrEnd();
        } else {
            // The repeat interval caps the delay, so a failing path waits no longer for a retry
            // than a working one for its repeat.
            const uint32_t delay = retryDelay(d.retryDelay, a, repeats ? &repeat : nullptr);
            keep = true;
            due = now + delay;
            attempts = a + 1;
            trace("Retry notification in " + std::to_string(delay) + " seconds, i.e. at " +
                  localTime(due));
        }
    }

    // No locked object means there is no stored job to change; otherwise the lock ends here in
    // either branch.
    if (job.jobLock.object() != nullptr) {
        if (keep) {
            tql::property_vector v;
            addDateProperty(v, prop::transmissionDue, due);
            v.emplace_back(tql::property_uint_t::create(kAttemptNo, attempts));
            job.jobLock.unlockAndUpdate(v);
        } else {
            job.jobLock.unlockAndDelete();
        }
    }
    if (success) job.reported = true;
}

}  // namespace alert
