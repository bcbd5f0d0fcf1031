// Whether a node's plans have it down at a given time, and until when: the
// "Down until" line of the status pages. Works on plan objects already
// fetched as query results (a Plan with its planners, their entries and
// its events). Windows are half-open: one that starts at t covers t, one
// that ends at t does not. Day starts are local midnights of the zone, but
// "the same window tomorrow" is 86400 seconds later, not a calendar day.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "cgi/result_object.h"
#include "common/time_zone.h"

namespace cgi {

inline constexpr int64_t kEndOfTime = std::numeric_limits<int64_t>::max();

struct plan_interval_t {
    bool in_effect = false;
    // In effect: when the window ends. Otherwise: the next start of a window
    // or event of the plan, or kEndOfTime.
    int64_t time = kEndOfTime;
    // The entry or event whose window decided, only when in effect; owned
    // by the plan's result tree.
    const tqlquery::Object* entry = nullptr;
};

// Row i is the name of weekday i of a broken-down time (0 = Sunday); the
// eighth row repeats Sunday.
inline constexpr const char* weekday_names[8] = {"sunday",   "monday", "tuesday",  "wednesday",
                                                 "thursday", "friday", "saturday", "sunday"};

// One plan at t. A plan that is null or of another class than "Plan" is an
// assertion failure; a child of an unknown class (server data) raises
// error::EFatal "Illegal subclass of Plan".
void get_plan_intervals(plan_interval_t& result, const tqlquery::Object* plan, int64_t t,
                        const TimeZone& zone);

// All plans of a node at t: the first plan in effect, its window extended
// through the windows of every plan that covers its end, in at most 50
// passes; after that it lasts until kEndOfTime with no entry. Not in effect
// when no plan is; time and entry then mean nothing.
void get_combined_plan_interval(plan_interval_t& result,
                                const std::vector<const tqlquery::Object*>& plans, int64_t t,
                                const TimeZone& zone);

}  // namespace cgi
