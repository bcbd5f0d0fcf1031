// Plans: when scheduled downtime is in force. A Plan holds week planners
// (day planners per weekday, each with events: a start time of day and a
// duration), day planners (the same events every day), and one-off expected
// and unexpected events with absolute times. The alarm asks whether a plan
// is down now and when that can next change; the report generator asks for
// the intervals a plan covers within a period. Both read the same objects,
// as a select result holding the plan with its subtree.
#pragma once

#include <cstdint>
#include <map>

#include "common/select_tree.h"
#include "common/utime.h"

namespace tql {

// Disjoint intervals that never touch, by start; an interval may be empty.
class IntervalSet {
  public:
    // Adds [start, end], merging every interval it overlaps or touches.
    void add(const utime& start, const utime& end);
    // Cuts the set to [periodStart, periodEnd].
    void clip(const utime& periodStart, const utime& periodEnd);
    void clear() { intervals_.clear(); }
    bool empty() const { return intervals_.empty(); }
    std::size_t size() const { return intervals_.size(); }

    using Key = std::pair<int32_t, int32_t>;
    // start → end, both as (seconds, microseconds).
    const std::map<Key, Key>& intervals() const { return intervals_; }

  private:
    std::map<Key, Key> intervals_;
};

// The intervals the plan's day and week planners cover within
// [periodStart, periodEnd], days counted in 86400 s steps from the server's
// local midnight of the period's first day. A missing plan or one of
// another class is an assertion; a child other than a planner is
// error::EFatal "Illegal subclass of Plan".
void get_plan_intervals(IntervalSet& result, const select_result_t* plan, const utime& periodStart,
                        const utime& periodEnd);

struct PlanState {
    bool down = false;
    // When the down flag can next change; utime_never when nothing ahead.
    utime next = utime_never;
    // The expected or unexpected event in force, or null (a planner window
    // or nothing). Owned by the plan's tree.
    const select_result_t* inForce = nullptr;
};

// The plan's state at now. Planner windows and events are half-open: one
// that starts at now is in force, one that ends at now is not. Expected and
// unexpected events that are not active are skipped; an unexpected event is
// in force until its end whatever its start. Objects of other classes below
// the plan are not windows and are passed over.
// An object named as leaving (one being removed while it is still listed)
// is passed over with its subtree.
PlanState evaluatePlan(const select_result_t& plan, const utime& now,
                       const select_result_t* leaving = nullptr);

}  // namespace tql
