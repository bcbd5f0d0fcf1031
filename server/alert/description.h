// The one line that says what a notification is about, written to the
// process log and the incident log before the notification goes to its
// delivery channel: "Alerting <path> because of <what>", "Testing <path>"
// and the like.
#pragma once

#include <string>

#include "queues/tqlutil.h"
#include "server/alert/path_selection.h"

namespace alert {

// The line of the entry, from its recipient tree and (for an alert) its
// target tree; empty when either cannot be fetched (logged as "Error
// generating custom alert: " and why). An alerted object of a class that
// is no check, node or domain export is error::EFatal.
std::string describeNotification(const NotificationEntry& entry, tqlutil::dbms_link& link);

}  // namespace alert
