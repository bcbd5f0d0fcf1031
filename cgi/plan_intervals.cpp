#include "cgi/plan_intervals.h"

#include <ctime>
#include <string>

#include "common/errors.h"

namespace cgi {

namespace {

constexpr int64_t kDay = 86400;
constexpr int kMaxPasses = 50;

int64_t dayStart(int64_t x, const TimeZone& zone) {
    std::tm broken{};
    localtime_tz(zone, broken, x);
    broken.tm_hour = 0;
    broken.tm_min = 0;
    broken.tm_sec = 0;
    broken.tm_isdst = -1;
    return mktime_tz(zone, broken);
}

// Walks one plan; true once a window covers t (result then final).
class PlanWalk {
  public:
    PlanWalk(plan_interval_t& result, int64_t t, const TimeZone& zone)
        : result_(result), t_(t), zone_(zone) {}

    void candidate(int64_t x) {
        if (x < result_.time) result_.time = x;
    }
    bool inEffect(int64_t end, const tqlquery::Object& entry) {
        result_.in_effect = true;
        result_.time = end;
        result_.entry = &entry;
        return true;
    }
    // A window [s, s + duration): in effect, or s a candidate when ahead.
    // A passed window gives nothing.
    bool window(int64_t s, int64_t duration, const tqlquery::Object& entry) {
        if (t_ < s) {
            candidate(s);
            return false;
        }
        if (t_ < s + duration) return inEffect(s + duration, entry);
        return false;
    }

    bool day(const tqlquery::Object& planner) {
        for (const auto& entry : planner.children()) {
            if (!entry->get_bool("active")) continue;
            const int64_t s = dayStart(t_, zone_) + entry->get_time("startTime");
            const int64_t e = s + entry->get_time("duration");
            if (t_ < s) {
                candidate(s);
            } else if (t_ < e) {
                return inEffect(e, *entry);
            } else {
                candidate(s + kDay);
            }
        }
        return false;
    }

    bool week(const tqlquery::Object& planner) {
        for (const auto& dayObject : planner.children()) {
            const std::string name = dayObject->get_text("name");
            for (const auto& entry : dayObject->children()) {
                if (!entry->get_bool("active")) continue;
                const int64_t midnight = dayStart(t_, zone_);
                for (int i = 0; i < 8; ++i) {
                    const int64_t d = midnight + i * kDay;
                    std::tm broken{};
                    localtime_tz(zone_, broken, d);
                    if (name != weekday_names[broken.tm_wday]) continue;
                    if (window(d + entry->get_time("startTime"), entry->get_time("duration"),
                               *entry)) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    bool date(const tqlquery::Object& planner) {
        const int64_t dayTime = planner.get_time("date");
        for (const auto& entry : planner.children()) {
            if (!entry->get_bool("active")) continue;
            if (window(dayTime + entry->get_time("startTime"), entry->get_time("duration"),
                       *entry)) {
                return true;
            }
        }
        return false;
    }

    bool expected(const tqlquery::Object& event) {
        if (!event.get_bool("active")) return false;
        const int64_t start = event.get_time("startTime");
        const int64_t end = event.get_time("endTime");
        if (t_ < start) {
            candidate(start);
            return false;
        }
        if (t_ < end) return inEffect(end, event);
        return false;
    }

    // Its start is not looked at: an announced outage counts from now.
    bool unexpected(const tqlquery::Object& event) {
        if (!event.get_bool("active")) return false;
        const int64_t end = event.get_time("endTime");
        if (t_ < end) return inEffect(end, event);
        return false;
    }

  private:
    plan_interval_t& result_;
    int64_t t_;
    const TimeZone& zone_;
};

}  // namespace

void get_plan_intervals(plan_interval_t& result, const tqlquery::Object* plan, int64_t t,
                        const TimeZone& zone) {
    if (plan == nullptr || plan->className() != "Plan") {
        error::assertFail("get_plan_intervals: illegal plan parameter");
    }
    result = plan_interval_t{};
    PlanWalk walk(result, t, zone);
    for (const auto& child : plan->children()) {
        const std::string& kind = child->className();
        bool done = false;
        if (kind == "DayPlanner") {
            done = walk.day(*child);
        } else if (kind == "WeekPlanner") {
            done = walk.week(*child);
        } else if (kind == "DatePlanner") {
            done = walk.date(*child);
        } else if (kind == "ExpectedEvent") {
            done = walk.expected(*child);
        } else if (kind == "UnexpectedEvent") {
            done = walk.unexpected(*child);
        } else {
            // The tree comes from the server: its fault fails the request,
            // not the process.
            throw error::EFatal("Illegal subclass of Plan");
        }
        if (done) return;
    }
    if (result.time <= t)
        throw error::EFatal("get_plan_next_event about to return time in the past");
}

void get_combined_plan_interval(plan_interval_t& result,
                                const std::vector<const tqlquery::Object*>& plans, int64_t t,
                                const TimeZone& zone) {
    result = plan_interval_t{};
    plan_interval_t one;
    bool found = false;
    for (const tqlquery::Object* plan : plans) {
        get_plan_intervals(one, plan, t, zone);
        if (one.in_effect) {
            result = one;
            found = true;
            break;
        }
    }
    if (!found) return;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        bool replaced = false;
        for (const tqlquery::Object* plan : plans) {
            get_plan_intervals(one, plan, result.time, zone);
            if (one.in_effect) {
                result = one;
                replaced = true;
            }
        }
        if (!replaced) return;
    }
    result.in_effect = true;
    result.time = kEndOfTime;
    result.entry = nullptr;
}

}  // namespace cgi
