// The scheduled downtime of a node, domain or check as rows of a report:
// one grouping folder per planner of the object's plan, one row per active
// event, its times of day as "hh:mm:ss to hh:mm:ss". The intervals a plan
// covers in a period are tql::get_plan_intervals (tql/plan_evaluation.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/identifiers.h"
#include "common/select_tree.h"
#include "common/time_zone.h"
#include "queues/tqlutil.h"

namespace reporter {

// The select below an object that fetches its Plan with the planners and
// their events.
std::unique_ptr<tql::select_node_t> downtimePlanSelection();

// One text per active event of the planner, in child order. Hours may pass
// 24 for an event that reaches past midnight.
std::vector<std::string> planEventTexts(const tql::select_result_t& planner);

// "08:00:00" for 28800: hours at least two digits.
std::string timeOfDayText(int64_t seconds);

// Writes the downtime sections of `object` into `folder`; nothing when the
// object has no plan.
void addScheduledDowntime(tqlutil::dbms_link& link, const tql::id_t& folder,
                          const tql::id_t& object, const TimeZone& zone);

}  // namespace reporter
