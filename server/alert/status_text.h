// The names of the statuses as alert messages and event-log entries show
// them.
#pragma once

#include <cstdint>
#include <string>

namespace alert {

// "Not available", "OK", "Scheduled Downtime (OK)" … "Alert"; an empty
// text for a value outside 0 to 13.
std::string statusText(int32_t status);

}  // namespace alert
