#include "tql/plan_evaluation.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "common/class_names.h"
#include "common/errors.h"
#include "common/property.h"
#include "common/time_zone.h"
#include "tql/property_helpers.h"

namespace tql {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kActive = 502;
constexpr int64_t kDay = 86400;

using Key = IntervalSet::Key;

Key keyOf(const utime& t) { return {t.sec, t.usec}; }

utime atSeconds(int64_t s) {
    if (s >= INT32_MAX) return utime_never;
    if (s < 0) return utime();
    return utime(static_cast<int32_t>(s), 0);
}

const property_t* present(const select_result_t& object, uint32_t prop) {
    const property_t* p = object.findProperty(prop);
    return (p == nullptr || p->is_null) ? nullptr : p;
}

int64_t seconds(const select_result_t& object, uint32_t prop) {
    const property_t* p = present(object, prop);
    if (p == nullptr) return 0;
    return numberOf(*p);
}

// Events carry active true unless they say otherwise.
bool isActive(const select_result_t& object) {
    const property_t* p = present(object, kActive);
    return p == nullptr || numberOf(*p) != 0;
}

std::string nameOf(const select_result_t& object) {
    std::string text;
    if (const property_t* p = present(object, kName)) p->getString(text);
    return text;
}

const char* const kWeekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                 "thursday", "friday", "saturday"};

int64_t localMidnight(int64_t t) {
    const TimeZone own(TimeZone::OWN_ZONE);
    std::tm broken{};
    localtime_tz(own, broken, t);
    broken.tm_hour = 0;
    broken.tm_min = 0;
    broken.tm_sec = 0;
    broken.tm_isdst = -1;
    return mktime_tz(own, broken);
}

int weekdayOf(int64_t t) {
    std::tm broken{};
    localtime_tz(TimeZone(TimeZone::OWN_ZONE), broken, t);
    return broken.tm_wday;
}

// The windows of one planner's active events on the days from firstDay
// while a day does not lie after periodEnd; weekday -1 takes every day.
void addEvents(IntervalSet& result, const select_result_t& planner, int64_t firstDay,
               int64_t periodEnd, const std::string* weekday, const select_result_t* leaving) {
    for (const auto& event : planner.children) {
        if (!event || event.get() == leaving || !isActive(*event)) continue;
        const int64_t start = seconds(*event, kStartTime);
        const int64_t duration = seconds(*event, kDuration);
        for (int64_t day = firstDay; day <= periodEnd; day += kDay) {
            if (weekday != nullptr && *weekday != kWeekdays[weekdayOf(day)]) continue;
            result.add(atSeconds(day + start), atSeconds(day + start + duration));
        }
    }
}

// True for a planner, whose windows it added.
bool addPlanner(IntervalSet& result, const select_result_t& child, int64_t firstDay,
                int64_t periodEnd, const select_result_t* leaving) {
    if (child.class_ == classid::DayPlanner) {
        addEvents(result, child, firstDay, periodEnd, nullptr, leaving);
        return true;
    }
    if (child.class_ == classid::WeekPlanner) {
        for (const auto& day : child.children) {
            if (!day || day.get() == leaving) continue;
            const std::string name = nameOf(*day);
            addEvents(result, *day, firstDay, periodEnd, &name, leaving);
        }
        return true;
    }
    return false;
}

void takeEarlier(utime& next, const utime& candidate) {
    if (keyOf(candidate) < keyOf(next)) next = candidate;
}

}  // namespace

void IntervalSet::add(const utime& start, const utime& end) {
    Key a = keyOf(start), b = keyOf(end);
    for (auto it = intervals_.lower_bound(a); it != intervals_.end() && it->first <= b;) {
        b = std::max(b, it->second);
        it = intervals_.erase(it);
    }
    auto it = intervals_.lower_bound(a);
    while (it != intervals_.begin()) {
        auto before = std::prev(it);
        if (before->second < a) break;
        a = before->first;
        b = std::max(b, before->second);
        it = intervals_.erase(before);
    }
    intervals_.emplace(a, b);
}

void IntervalSet::clip(const utime& periodStart, const utime& periodEnd) {
    const Key s = keyOf(periodStart), e = keyOf(periodEnd);
    while (!intervals_.empty() && intervals_.begin()->second < s)
        intervals_.erase(intervals_.begin());
    if (!intervals_.empty() && intervals_.begin()->first < s) {
        const Key end = intervals_.begin()->second;
        intervals_.erase(intervals_.begin());
        intervals_.emplace(s, end);
    }
    while (!intervals_.empty() && std::prev(intervals_.end())->first > e)
        intervals_.erase(std::prev(intervals_.end()));
    if (!intervals_.empty() && std::prev(intervals_.end())->second > e)
        std::prev(intervals_.end())->second = e;
}

void get_plan_intervals(IntervalSet& result, const select_result_t* plan, const utime& periodStart,
                        const utime& periodEnd) {
    if (plan == nullptr || plan->class_ != classid::Plan)
        error::assertFail("get_plan_intervals: illegal plan parameter");
    result.clear();
    const int64_t firstDay = localMidnight(periodStart.sec);
    for (const auto& child : plan->children) {
        if (!child) continue;
        if (!addPlanner(result, *child, firstDay, periodEnd.sec, nullptr))
            throw error::EFatal("Illegal subclass of Plan");
    }
    result.clip(periodStart, periodEnd);
}

PlanState evaluatePlan(const select_result_t& plan, const utime& now,
                       const select_result_t* leaving) {
    PlanState state;
    const int64_t t = now.sec;
    const utime at = atSeconds(t);

    // Planner windows: from the day before, so that yesterday's window
    // reaching past midnight is seen, to a week and a day ahead, so that
    // the next start of every weekly window is seen.
    IntervalSet windows;
    const int64_t firstDay = localMidnight(t - kDay);
    bool planners = false;
    for (const auto& child : plan.children)
        if (child && child.get() != leaving)
            planners = addPlanner(windows, *child, firstDay, t + 8 * kDay, leaving) || planners;
    if (planners) {
        windows.clip(atSeconds(t - kDay), atSeconds(t + 8 * kDay));
        const auto& iv = windows.intervals();
        auto after = iv.upper_bound(keyOf(at));
        if (after != iv.begin()) {
            auto in = std::prev(after);
            if (keyOf(at) < in->second) {
                state.down = true;
                takeEarlier(state.next, utime(in->second.first, in->second.second));
            }
        }
        if (after != iv.end())
            takeEarlier(state.next, utime(after->first.first, after->first.second));
    }

    for (const auto& child : plan.children) {
        if (!child || child.get() == leaving || !isActive(*child)) continue;
        if (child->class_ == classid::ExpectedEvent) {
            const int64_t start = seconds(*child, kStartTime);
            const int64_t end = seconds(*child, kEndTime);
            if (t < start) {
                takeEarlier(state.next, atSeconds(start));
            } else if (t < end) {
                state.down = true;
                if (state.inForce == nullptr) state.inForce = child.get();
                takeEarlier(state.next, atSeconds(end));
            }
        } else if (child->class_ == classid::UnexpectedEvent) {
            const int64_t end = seconds(*child, kEndTime);
            if (t < end) {
                state.down = true;
                if (state.inForce == nullptr) state.inForce = child.get();
                takeEarlier(state.next, atSeconds(end));
            }
        }
    }
    return state;
}

}  // namespace tql
