// The environment of a custom alert script, and the extra headers of every
// alert mail: the facts of one notification as KV_ variables (who is
// notified over which path, of what kind of event, about which node and
// check, with the check's latest result, unit and limits).
#pragma once

#include <map>
#include <string>

#include "server/alert/path_selection.h"

namespace alert {

struct Composer;

using Environment = std::map<std::string, std::string>;

// Adds the variables to env; a name already there keeps its value. false
// when the recipient or the alerted object is not found (logged); what was
// added by then stays.
bool custom_alert_gen(Environment& env, const NotificationEntry& entry, Composer& composer);

}  // namespace alert
