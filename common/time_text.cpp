#include "common/time_text.h"

#include <ctime>
#include <iterator>

#include "common/errors.h"
#include "common/numbers.h"

std::string time2str(int64_t t, const TimeZone& zone) {
    if (t < 0) throw error::ERange("time2str(): Parameter less than 0");
    std::tm broken{};
    localtime_tz(zone, broken, t);
    return int2str(broken.tm_year + 1900) + "-" + int2str(broken.tm_mon + 1, true) + "-" +
           int2str(broken.tm_mday, true) + " " + int2str(broken.tm_hour, true) + ":" +
           int2str(broken.tm_min, true) + ":" + int2str(broken.tm_sec, true);
}

std::optional<std::string> period2str_adj(int32_t period) {
    // Indexed by period code.
    static constexpr const char* kAdjectives[] = {
        "Yearly", "Bi-yearly", "Quarterly", "Monthly", "Weekly", "Daily", "Infinitely", "Hourly",
    };
    if (period < 0 || period >= int32_t(std::size(kAdjectives))) return std::nullopt;
    return kAdjectives[period];
}
