// Display texts of calendar times in an explicit time zone.
#pragma once

#include <cstdint>
#include <string>

#include "common/time_zone.h"

// "YYYY-MM-DD hh:mm:ss" in local time of the zone: the year unpadded, every
// other field two digits. A negative time is an assertion failure.
std::string time2str(int64_t t, const TimeZone& zone);
