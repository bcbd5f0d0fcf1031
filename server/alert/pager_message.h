// Whether a numeric page is still worth sending: a page about a status
// alert only while the object still has the status the alert was made
// for; every other kind always.
#pragma once

#include "server/alert/path_selection.h"

namespace alert {

struct Composer;

// false drops the notification (also for an object that is gone, logged).
bool pager_alert_gen(const NotificationEntry& entry, Composer& composer);

}  // namespace alert
