// Display texts of calendar times in an explicit time zone, and the
// adjectives of the period codes of reports and schedules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time_zone.h"

// "YYYY-MM-DD hh:mm:ss" in local time of the zone: the year unpadded, every
// other field two digits. Stored dates can hold a negative time: it raises
// error::ERange "time2str(): Parameter less than 0".
std::string time2str(int64_t t, const TimeZone& zone);

// The adjective of a period code 0 to 7 ("Yearly" ... "Hourly"); none for any
// other code, which stored data may hold.
std::optional<std::string> period2str_adj(int32_t period);
