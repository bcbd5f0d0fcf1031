/*
 * Fetches an object's downtime plan with one select and writes the active events as rows into
 * grouping folders, one for a week planner and one for a day planner directly below the plan. The
 * selection decides how deep the fetched tree reaches, so the code that walks the tree can meet
 * only what the selection names. A folder is created before its rows because its id is their
 * parent, and the rows appear in the order in which they are written.
 */
#include "server/report/scheduled_downtime.h"

#include <cstdio>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/property.h"
#include "server/report/result_writers.h"

namespace reporter {

namespace {

constexpr uint32_t kName = 51;
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kActive = 502;

std::unique_ptr<tql::select_node_t> plain(uint32_t classId, int32_t flags) {
    return tql::select_node_t::create(classId, flags);
}

std::unique_ptr<tql::select_node_t> plannerWithEvents() {
    auto day = plain(classid::DayPlanner, 2);
    day->addNext(plain(classid::Event, 2));
    return day;
}

void addPlannerRows(tqlutil::dbms_link& link, const tql::id_t& folder,
                    const tql::select_result_t& planner) {
    // Only the first row carries the planner's name, the following ones a blank, so several events
    // read as one group. A planner without active events writes no row.
    const std::vector<std::string> texts = planEventTexts(planner);
    std::string name;
    planner.getProperty(kName).getString(name);
    bool first = true;
    for (const std::string& text : texts) {
        createResultRow(link, folder, first ? name : " ", text, tql::id_t{});
        first = false;
    }
}

}  // namespace

std::unique_ptr<tql::select_node_t> downtimePlanSelection() {
    auto plan = plain(classid::Plan, 2);
    plan->addNext(plain(classid::ExpectedEvent, 2));
    plan->addNext(plain(classid::UnexpectedEvent, 2));
    auto week = plain(classid::WeekPlanner, 2);
    // The days have to be added before `week` is moved into the plan, since the pointer is null
    // afterwards.
    week->addNext(plannerWithEvents());
    plan->addNext(std::move(week));
    // Day planners directly below the plan hold the daily downtime; without
    // this pattern their events would never be fetched.
    plan->addNext(plannerWithEvents());
    return plan;
}

// Hours are not wrapped at 24: 93600 seconds give 26:00:00.
std::string timeOfDayText(int64_t seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>((seconds / 60) % 60),
                  static_cast<long long>(seconds % 60));
    return text;
}

std::vector<std::string> planEventTexts(const tql::select_result_t& planner) {
    std::vector<std::string> texts;
    for (const auto& child : planner.children) {
        if (child->class_ != classid::Event) continue;
        bool active = false;
        if (!child->getProperty(kActive).getBoolean(active)) continue;
        int64_t start = 0;
        int64_t duration = 0;
        // An event starting at 79200 and lasting 14400 becomes "22:00:00 to 26:00:00", so an end
        // past midnight stays recognisable as belonging to the next day.
        child->getProperty(kStartTime).getDate(start);
        child->getProperty(kDuration).getDate(duration);
        texts.push_back(timeOfDayText(start) + " to " + timeOfDayText(start + duration));
    }
    return texts;
}

void addScheduledDowntime(tqlutil::dbms_link& link, const tql::id_t& folder,
                          const tql::id_t& object, const TimeZone&) {
    auto pattern = plain(classid::Dot, 4);
    pattern->addNext(downtimePlanSelection());
    std::unique_ptr<tql::select_result_t> found =
        tqlutil::selectOne(object, std::move(pattern), 0, link);
    // Without a plan no folder is written at all; the test also has to precede back(), which needs
    // a non-empty list.
    if (!found || found->children.empty()) return;
    const tql::select_result_t& plan = *found->children.back();
    for (const auto& planner : plan.children) {
        if (planner->class_ == classid::WeekPlanner) {
            const tql::id_t weekly = createResultFolder(link, folder, NRT_Grouping,
                                                        "Weekly scheduled downtime", tql::id_t{});
            // Days are written from the last child to the first, so the last child of the week
            // planner is displayed at the top.
            for (auto day = planner->children.rbegin(); day != planner->children.rend(); ++day)
                addPlannerRows(link, weekly, **day);
        } else if (planner->class_ == classid::DayPlanner) {
            const tql::id_t daily = createResultFolder(link, folder, NRT_Grouping,
                                                       "Daily scheduled downtime", tql::id_t{});
            addPlannerRows(link, daily, *planner);
        } else {
            log_message("Got unknown planner object for scheduled downtime.", 0);
        }
    }
}

}  // namespace reporter
