#include "server/report/scheduled_downtime.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "fake_link.h"
#include "log_capture.h"
#include "plan_fixture.h"

namespace {

using namespace reporttest;

TEST(PlanEventTexts, ActiveEventsAsTimesOfDay) {
    auto day = object(classid::DayPlanner);
    addEvent(*day, 28800, 32400);
    addEvent(*day, 3600, 60, false);
    addEvent(*day, 79200, 14400 + 61);  // past midnight
    addEvent(*day, 0, 0);
    EXPECT_EQ(reporter::planEventTexts(*day),
              (std::vector<std::string>{"08:00:00 to 17:00:00", "22:00:00 to 26:01:01",
                                        "00:00:00 to 00:00:00"}));
    // An event without its times is a broken plan: the error fails the
    // generation.
    auto broken = object(classid::DayPlanner);
    add(*broken, object(classid::Event)).properties[502] =
        tql::property_ptr(tql::property_boolean_t::create(502, true));
    EXPECT_THROW(reporter::planEventTexts(*broken), errors::tql);
}

// The object as the downtime select answers it: the object, its plan last.
Result objectWithPlan(Result plan) {
    auto node = object(classid::Node);
    add(*node, object(classid::Plan));  // an older child before the plan
    add(*node, std::move(plan));
    return node;
}

TEST(ScheduledDowntime, WritesOneGroupingPerPlanner) {
    auto plan = object(classid::Plan);
    auto& week = add(*plan, object(classid::WeekPlanner));
    auto& monday = addPlanner(week, classid::DayPlanner, "monday");
    addEvent(monday, 28800, 3600);
    addEvent(monday, 43200, 3600);
    addEvent(addPlanner(week, classid::DayPlanner, "friday"), 0, 86400);
    addEvent(addPlanner(*plan, classid::DayPlanner, "Every day"), 3600, 1800);
    add(*plan, object(classid::ExpectedEvent));

    FakeLink db;
    db.answers.push_back(objectWithPlan(std::move(plan)));
    LogCapture log;
    const tql::id_t folder{39, 8};
    reporter::addScheduledDowntime(db.link, folder, tql::id_t{4, 2}, TimeZone(0));

    ASSERT_EQ(db.selects.size(), 1u);
    EXPECT_EQ(db.selects[0].root_ids, (queues::id_list{tql::id_t{4, 2}}));
    EXPECT_EQ(db.selects[0].pattern->class_, classid::Dot);
    EXPECT_EQ(db.selects[0].pattern->flags, 4);
    EXPECT_EQ(*db.selects[0].pattern->next.front(), *reporter::downtimePlanSelection());

    struct Row {
        uint32_t class_;
        std::string name, text;
    };
    const Row expected[] = {
        {classid::ReportResultFolder, "Weekly scheduled downtime", "<absent>"},
        {classid::ReportResultRow, "friday", "00:00:00 to 24:00:00"},
        {classid::ReportResultRow, "monday", "08:00:00 to 09:00:00"},
        {classid::ReportResultRow, " ", "12:00:00 to 13:00:00"},
        {classid::ReportResultFolder, "Daily scheduled downtime", "<absent>"},
        {classid::ReportResultRow, "Every day", "01:00:00 to 01:30:00"},
    };
    ASSERT_EQ(db.created.size(), std::size(expected));
    for (std::size_t i = 0; i < db.created.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(db.created[i].class_, expected[i].class_);
        EXPECT_EQ(db.created[i].text(51), expected[i].name);
        EXPECT_EQ(db.created[i].text(1700), expected[i].text);
        EXPECT_EQ(db.created[i].find(341), nullptr);
        if (expected[i].class_ == classid::ReportResultFolder) {
            EXPECT_EQ(db.created[i].text(340), "enum(65557, 4)");
        }
    }
    EXPECT_EQ(db.created[0].parent, folder);
    EXPECT_EQ(db.created[1].parent, db.created[0].id);
    EXPECT_EQ(db.created[5].parent, db.created[4].id);
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Got unknown planner object for scheduled downtime."});
}

TEST(ScheduledDowntime, NothingWithoutAPlan) {
    FakeLink db;
    db.answers.push_back(nullptr);
    db.answers.push_back(object(classid::Node));
    reporter::addScheduledDowntime(db.link, tql::id_t{39, 8}, tql::id_t{4, 2}, TimeZone(0));
    reporter::addScheduledDowntime(db.link, tql::id_t{39, 8}, tql::id_t{4, 2}, TimeZone(0));
    EXPECT_EQ(db.selects.size(), 2u);
    EXPECT_TRUE(db.created.empty());
}

}  // namespace
