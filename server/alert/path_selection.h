// Which paths of an alert group a forecast warning or a generic message
// goes to: each path's use for warnings or alerts, its initial delay, its
// minimum delay between uses, and the usage record that keeps two workers
// from using one path at once. Every chosen path becomes one notification
// job, due now.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "queues/messages.h"
#include "queues/tqlutil.h"

namespace alert {

struct Decisions;

inline constexpr uint32_t kForecastJob = 3;
inline constexpr uint32_t kGenericJob = 4;

struct AlertRequest {
    tql::id_t object;
    tql::id_t node;
    tql::id_t group;
    int32_t kind = 0;
    int32_t status = 0;
    int64_t enteredWarn = 0;
    int64_t enteredAlert = 0;
    bool oneShot = false;
    std::set<tql::id_t> warningSentTo;
    std::set<tql::id_t> alertSentTo;
    std::string body, smsBody, subject;
    bool ignoreDelay = false;
};

struct NotificationEntry {
    tql::id_t object;
    tql::id_t node;
    tql::id_t path;
    int32_t kind = 0;
    int32_t status = 0;
    uint32_t method = 0;
    std::string body, smsBody, subject;
    // Filled when a job is run: the path's destination, and the user who
    // acknowledged the alert with the comment given.
    std::string destination;
    tql::id_t user;
    std::string comment;
    // The usage claimed for this notification; empty when none.
    tql::id_t usage;
    tql::version_t usageVersion;
};

// The usages this process claimed and has not released yet.
std::set<tql::id_t>& claimSet();

// Runs the selection and makes the jobs of the chosen paths.
void selectAlertPaths(Decisions& d, const AlertRequest& request);
// The chosen entries without making jobs.
std::vector<NotificationEntry> choosePaths(Decisions& d, const AlertRequest& request);
// Makes one job per entry.
void handOver(Decisions& d, const std::vector<NotificationEntry>& entries);

// Adds the path to the object's set property (warningSentTo or
// alertSentTo) by versioned updates.
void markPath(Decisions& d, const tql::id_t& object, uint32_t property, const tql::id_t& path);

// The alert group that applies to the object: a node's or domain export's
// own; null for anything else and for an object that does not exist.
tql::id_t lookup_alertgroup_from_id(const tql::id_t& id, tqlutil::dbms_link& link);

// The handlers of FORECAST_WARNING and GENERIC_NOTIFY.
void forecastWarning(Decisions& d, const alert::Forecast_Warning_Data& warning);
void genericNotify(Decisions& d, const alert::Generic_Notify_Data& notify);

}  // namespace alert
