#include "common/time_text.h"

#include <ctime>

#include "common/errors.h"
#include "common/numbers.h"

std::string time2str(int64_t t, const TimeZone& zone) {
    if (t < 0) error::assertFail("time2str(): Parameter less than 0");
    std::tm broken{};
    localtime_tz(zone, broken, t);
    return int2str(broken.tm_year + 1900) + "-" + int2str(broken.tm_mon + 1, true) + "-" +
           int2str(broken.tm_mday, true) + " " + int2str(broken.tm_hour, true) + ":" +
           int2str(broken.tm_min, true) + ":" + int2str(broken.tm_sec, true);
}
