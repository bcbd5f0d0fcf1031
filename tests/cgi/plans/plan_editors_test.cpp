// The plan editors against a scripted server: the shared routines, the
// weekly, expected and unexpected editors' forms on first display and
// after a button, and the requests a save sends, in order, with the
// concurrency check of a row and of a whole downtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cgi/editor/field_layout.h"
#include "cgi/plans/plan_common.h"
#include "cgi/plans/plan_handlers.h"
#include "cgi/runtime.h"
#include "common/errors.h"
#include "tests/cgi/editor/editor_support.h"
#include "tests/cgi/object_builder.h"

namespace {

const char* const kCameFirst =
    "Another change came first, and this form still shows the object as it was before it: press "
    "Cancel and open the form again to see the other change, then type your changes again.";

using test::O;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The top bit of a property's type. It marks an inherited value, in the objects built by event()
// as in the requests a save sends.
constexpr uint32_t kInherited = 0x80000000u;

// "name=value" per property, "*" after an inherited one.
template <class List>
std::string describe(const List& properties) {
    std::string out;
    for (const auto& p : properties) {
        if (!out.empty()) out += " ";
        out += p->name + "=";
        // The mask keeps the low 17 bits, so that an inherited value is decoded like a plain one:
        // 0x80000005 & 0x1FFFF is 5. Types other than 1 and 5 are read as text, among them the
        // inherits reference, printed as '1.99'.
        switch (p->type & 0x1FFFF) {
            case 1: {
                bool value = false;
                tql::decode(*p, p->type, value);
                out += value ? "1" : "0";
                break;
            }
            case 5: {
                int64_t value = 0;
                tql::decode(*p, p->type, value);
                out += std::to_string(value);
                break;
            }
            default: {
                std::string value;
                tql::decode(*p, p->type, value);
                out += "'" + value + "'";
            }
        }
        if (p->type & kInherited) out += "*";
    }
    return out;
}

// What the save sent, one line per request.
std::vector<std::string> written(edtest::Peer& peer) {
    // sent() hands out what was sent since the last call, so a test that saves twice reads each
    // save by itself: DowntimeEndedAndUnchanged gets two lines first and then none. Requests other
    // than create, update and delete are passed over without a line.
    std::vector<std::string> out;
    for (const auto& message : peer.sent()) {
        const auto* request = dynamic_cast<const protocol::Request*>(message.get());
        if (request == nullptr) continue;
        if (const auto* c = dynamic_cast<const protocol::CreateReq*>(request->req.get())) {
            out.push_back("create " + c->className + " under " + c->parentId + ": " +
                          describe(c->properties));
        } else if (const auto* u = dynamic_cast<const protocol::UpdateReq*>(request->req.get())) {
            out.push_back("update " + u->id + ":" + u->version + ": " + describe(u->properties));
        } else if (const auto* d = dynamic_cast<const protocol::EraseReq*>(request->req.get())) {
            out.push_back("delete " + d->id + ":" + d->version);
        }
    }
    return out;
}

// The version is derived from the id, v1.40 for 1.40, so an expected line such as "update
// 1.40:v1.40" shows that the version went along. With inherited set, the start, duration and
// active flag carry the top bit in their type.
O event(const std::string& id, const std::string& sibling, int64_t start, int64_t duration,
        bool inherited = false) {
    O e("Event", id);
    e.version("v" + id);
    const uint32_t bit = inherited ? kInherited : 0;
    e.text("siblingName", sibling)
        .typed("startTime", 5 | bit, start)
        .typed("duration", 5 | bit, duration)
        .typed("active", 1 | bit, true);
    return e;
}

// An object with the weekly plan "week": Monday holds the events given.
std::unique_ptr<tqlquery::Object> weekly(std::vector<O> monday, const char* id = "1.30") {
    // Built from the inside out, since a child is moved into its parent. With the default id the
    // week planner is 1.30.2, the parent under which new days are created. An empty list still
    // gives a Monday without events, while the other six days have no planner.
    O day("DayPlanner", std::string(id) + ".3");
    day.text("name", "monday");
    for (O& e : monday) day.child(std::move(e));
    O week("WeekPlanner", std::string(id) + ".2");
    week.child(std::move(day));
    O plan("Plan", std::string(id) + ".1");
    plan.text("name", "week").child(std::move(week));
    O node("Node", id);
    node.version("v1").child(std::move(plan));
    return std::make_unique<tqlquery::Object>(*node.take());
}

working_objs_t edited(std::unique_ptr<tqlquery::Object> object,
                      std::unique_ptr<tqlquery::Object> source = nullptr) {
    working_objs_t objects;
    objects.objects.push_back(working_obj_t{std::move(object), std::move(source)});
    return objects;
}

// The name is the prefix of the posted fields, and the editor adds the rest: 0val:monday0:start in
// the weekly form, 0val0:del in the expected one, 0valendsel in the downtime form.
FieldContext context() {
    FieldContext field;
    field.name = "0val";
    field.label = "Schedule";
    return field;
}

struct Form {
    FieldRows rows;
    FieldRows hidden;
    std::string html;
    Fields post;
};

// With fromPost false the rows come from the objects; with true they come from the fields last
// given to edtest::post, so that call has to come first. Visible and hidden rows go together into
// html and post, so a search there covers both.
Form show(ChildObjectHandler& handler, const working_objs_t& objects, const std::string& name,
          bool fromPost) {
    Form form;
    handler.createFields(form.rows, form.hidden, objects, context(), edtest::entry(name, "Plan"),
                         fromPost);
    auto* all = new cgi::joined;
    collect_row_widgets(*all, form.rows);
    collect_row_widgets(*all, form.hidden);
    form.html = edtest::renderPass(all, cgi::kBodyPass);
    form.post = edtest::postOf(form.rows, form.hidden);
    return form;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class PlanEditors : public ::testing::Test {
  protected:
    // The posted fields and the display zone outlive a test, so both are set before it and put
    // back after it. Zone 0 makes the expected dates hold on any machine: 1714521600 shows as
    // 2024/05/01 00:00.
    void SetUp() override {
        plans::registerPlanHandlers();
        cgi::setDisplayZone(TimeZone(0));
        edtest::post({});
    }
    void TearDown() override {
        cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
        edtest::post({});
    }
    // The pointer is used without a check, so the name has to be one that registerPlanHandlers has
    // registered.
    ChildObjectHandler& handler(const char* name) { return *ChildObjectHandler::findByName(name); }
    edtest::Peer peer;
};

// Formatting keeps to the range of one day and drops seconds: 90000 shows as 24:00, -5 as 00:00.
// Parsing has no such upper limit, as 25:00 gives 90000, so a time may be shown differently from
// how it was typed.
TEST(PlanRoutines, TimesOfDay) {
    const std::pair<int64_t, const char*> shown[] = {
        {0, "00:00"},     {59, "00:00"}, {86399, "23:59"}, {86400, "24:00"},
        {90000, "24:00"}, {-5, "00:00"}, {30600, "08:30"}};
    for (const auto& [seconds, text] : shown) EXPECT_EQ(plans::formatTimeOfDay(seconds), text);
    EXPECT_EQ(plans::parseTimeOfDay("08:30"), 30600);
    EXPECT_EQ(plans::parseTimeOfDay("::8::30"), 30600);
    EXPECT_EQ(plans::parseTimeOfDay(" 8: +30"), 30600);
    EXPECT_EQ(plans::parseTimeOfDay("25:00"), 90000);
    // The message tells which check failed. If there are not exactly two parts once empty ones are
    // dropped, it quotes the whole text, as for ":30"; if a part is no plain number, it quotes
    // that part alone, as "3x" for 8:3x. A plus sign is accepted above, a minus sign is not.
    const std::pair<const char*, const char*> refused[] = {
        {"8", "Invalid time format (8)"},
        {":30", "Invalid time format (:30)"},
        {"8:30:15", "Invalid time format (8:30:15)"},
        {"", "Invalid time format ()"},
        {"8:3x", "Error parsing: \"3x\""},
        {"x:30", "Error parsing: \"x\""},
        {"-1:00", "Error parsing: \"-1\""},
        {"8:-30", "Error parsing: \"-30\""},
        {"18446744073709551615:00", "Error parsing: \"18446744073709551615\""},
    };
    for (const auto& [text, message] : refused) {
        try {
            plans::parseTimeOfDay(text);
            ADD_FAILURE() << text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.text(), message) << text;
        }
    }
}

TEST(PlanRoutines, OrderListsAndRequestStatus) {
    // In this notation a blank goes before each item, and a blank inside an item is escaped by a
    // backslash. An empty item leaves two blanks in a row, and text without the leading blank,
    // such as "oA", raises EParseError. A field that was not posted reads as an empty list.
    edtest::post({{"l", " oA t"}, {"s", " oa\\ b"}, {"bad", "oA"}});
    EXPECT_TRUE(plans::readOrderList("missing").empty());
    EXPECT_EQ(plans::readOrderList("l"), (std::vector<std::string>{"oA", "t"}));
    EXPECT_EQ(plans::readOrderList("s"), (std::vector<std::string>{"oa b"}));
    EXPECT_EQ(plans::writeOrderList({"oa b", "", "t"}), " oa\\ b  t");
    EXPECT_THROW(plans::readOrderList("bad"), error::EParseError);
    edtest::post({});

    // Status 0 is success whatever messages come along. Status 3 throws with that code and joins
    // the messages with commas; status 1 without messages falls back on the text that belongs to
    // the code.
    EXPECT_NO_THROW(plans::checkRequestStatus(0, {"ignored"}, "Setting schedule"));
    try {
        plans::checkRequestStatus(3, {"first", "second"}, "Setting schedule");
        ADD_FAILURE();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 3);
        EXPECT_NE(e.text().find("Setting schedule: first, second"), std::string::npos) << e.text();
    }
    try {
        plans::checkRequestStatus(1, {}, "Creating Plan");
        ADD_FAILURE();
    } catch (const errors::tql& e) {
        EXPECT_NE(e.text().find("Creating Plan: Specified ID not found in database"),
                  std::string::npos)
            << e.text();
    }
    plans::MultiValue value;
    value.add("a");
    EXPECT_TRUE(value.single());
    value.add("a");
    EXPECT_EQ(value.value(), "a");
    value.add("b");
    EXPECT_TRUE(value.various());
    // An object without an event still takes a place in the signature, as "t", so the entries stay
    // in step with the objects. In the query a quotation mark in the plan's name is escaped, as it
    // would otherwise end the string early.
    EXPECT_EQ(plans::eventVersionSignature({nullptr}), " t");
    EXPECT_EQ(plans::planChildQuery("a\"b"), "Plan$! { name = \"a\\\"b\" } > .*!");
}

// Rows are numbered by end time, not by stored order, so the field names do not follow the ids:
// monday0 is 1.42, which ends at 09:00, monday1 is 1.40 and monday2 is 1.41, where 07:00 plus
// 61200 seconds is 24:00.
TEST_F(PlanEditors, WeeklyRowsByEndAndTheirSave) {
    std::vector<O> monday;
    monday.push_back(event("1.40", "e1", 36000, 7200));   // 10:00 - 12:00
    monday.push_back(event("1.41", "e2", 25200, 61200));  // 07:00 - 24:00
    monday.push_back(event("1.42", "e3", 28800, 3600));   // 08:00 - 09:00
    const working_objs_t objects = edited(weekly(std::move(monday)));
    Form form = show(handler("WeeklyPlan"), objects, "week", false);
    EXPECT_TRUE(has(form.html, "Intervals during the week from hh:mm to hh:mm.")) << form.html;
    // Listed by end: 09:00, 12:00, 24:00.
    const std::size_t first = form.html.find("08:00");
    const std::size_t second = form.html.find("10:00");
    const std::size_t third = form.html.find("07:00");
    EXPECT_TRUE(first < second && second < third) << form.html;
    EXPECT_TRUE(has(form.html, "24:00"));
    EXPECT_TRUE(has(form.html, "Monday") && has(form.html, "Sunday"));

    Fields post = form.post;
    // One edit is valid, one ends before it starts and one has a time without minutes. Just the
    // last is an error: 10:00 to 09:00 is written with a duration of 32400 - 36000 = -3600.
    edtest::set(post, "0val:monday0:start", "08:30");
    edtest::set(post, "0val:monday0:end", "17:00");
    edtest::set(post, "0val:monday1:start", "10:00");
    edtest::set(post, "0val:monday1:end", "09:00");
    edtest::set(post, "0val:monday2:start", "8");
    edtest::set(post, "0val:monday2:end", "24:00");
    edtest::post(post);
    MessageList errors;
    // A result of false does not mean that the input is good, as the filled error list shows. The
    // result is true after a button such as New Interval or Delete, when the form has to be shown
    // again instead of saved.
    EXPECT_FALSE(handler("WeeklyPlan").validate(errors, objects, context()));
    EXPECT_EQ(errors, (MessageList{"Invalid time format: Invalid time format (8)"}));

    errors.clear();
    // The number is the position of the request answered, counted from 0 in the order of sending.
    // Answers are laid down beforehand, since apply sends its requests within one call.
    peer.answerUpdate(0, "v2");
    peer.answerUpdate(1, "v3");
    working_objs_t saved = edited(weekly([] {
        std::vector<O> v;
        v.push_back(event("1.40", "e1", 36000, 7200));
        v.push_back(event("1.41", "e2", 25200, 61200));
        v.push_back(event("1.42", "e3", 28800, 3600));
        return v;
    }()));
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_EQ(errors, (MessageList{"Invalid time format: Invalid time format (8)"}));
    // One bad row does not hold back the others: 1.41 is left out, and the two other rows are
    // written in row order.
    EXPECT_EQ(written(peer), (std::vector<std::string>{
                                 "update 1.42:v1.42: startTime=30600 duration=30600 active=1",
                                 "update 1.40:v1.40: startTime=36000 duration=-3600 active=1"}));
}

TEST_F(PlanEditors, WeeklyNewIntervalsCreateOnlyTheDaysThatNeedThem) {
    const working_objs_t objects = edited(weekly({}));
    // New Interval on Tuesday twice: the first new row keeps what was
    // typed, the second shows the whole day.
    Form form = show(handler("WeeklyPlan"), objects, "week", false);
    Fields post = form.post;
    // An image button posts its click position as name.x, a plain button its label under the name
    // itself, as further down. Both count as a press.
    edtest::set(post, "0val:tuesday:create.x", "3");
    edtest::post(post);
    MessageList errors;
    EXPECT_TRUE(handler("WeeklyPlan").validate(errors, objects, context()));
    form = show(handler("WeeklyPlan"), objects, "week", true);
    // What the browser posts of the first new row besides the hidden pass.
    const auto typed = [](Fields& fields) {
        // An end of 25:00 is cut to midnight when it is saved: the event gets 86400 - 79200 = 7200
        // seconds, not 90000 - 79200 = 10800.
        edtest::set(fields, "0val:tuesday0:start", "22:00");
        edtest::set(fields, "0val:tuesday0:end", "25:00");
    };
    post = form.post;
    edtest::drop(post, "0val:tuesday:create.x");
    typed(post);
    edtest::set(post, "0val:tuesday:create", "New Interval");
    edtest::post(post);
    form = show(handler("WeeklyPlan"), objects, "week", true);
    EXPECT_TRUE(has(form.html, "value=\"22:00\"")) << form.html;
    EXPECT_TRUE(has(form.html, "value=\"00:00\"")) << form.html;
    post = form.post;
    edtest::drop(post, "0val:tuesday:create");
    // The second new row is removed again; Wednesday is left empty.
    edtest::set(post, "0val:tuesday1:del", "Delete");
    typed(post);
    edtest::post(post);
    EXPECT_TRUE(handler("WeeklyPlan").validate(errors, objects, context()));
    form = show(handler("WeeklyPlan"), objects, "week", true);
    post = form.post;
    edtest::drop(post, "0val:tuesday1:del");
    typed(post);
    edtest::post(post);
    // With no button in the post the result is false and the save may follow. The deletion of row
    // 1 is not lost with its button: the form shown after it carries the result on, so just one
    // Event is created below.
    EXPECT_FALSE(handler("WeeklyPlan").validate(errors, objects, context()));
    EXPECT_TRUE(errors.empty());

    // The id answered to the first create becomes the parent of the second, so the event goes
    // under 1.50. Tuesday has no planner in this tree and gets one; Wednesday, left without a row,
    // gets none.
    peer.answerCreate(0, "1.50");
    peer.answerCreate(1, "1.51");
    working_objs_t saved = edited(weekly({}));
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(written(peer),
              (std::vector<std::string>{"create DayPlanner under 1.30.2: name='tuesday'",
                                        "create Event under 1.50: startTime=79200 duration=7200 "
                                        "active=1"}));
}

TEST_F(PlanEditors, WeeklySaveOfNothingCreatesNothing) {
    O node("Node", "1.30");
    const working_objs_t objects = edited(std::make_unique<tqlquery::Object>(*node.take()));
    Form form = show(handler("WeeklyPlan"), objects, "week", false);
    edtest::post(form.post);
    MessageList errors;
    working_objs_t saved = edited(std::make_unique<tqlquery::Object>(*O("Node", "1.30").take()));
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_TRUE(written(peer).empty());
    // A first interval on a bare object: Plan, WeekPlanner, DayPlanner,
    // Event, each under the one made before.
    Fields post = form.post;
    // These fields are written by hand instead of coming from a press of New Interval. The order "
    // t" lists one new row, and ovr and act are checkboxes, which a browser posts when ticked and
    // leaves out otherwise.
    edtest::set(post, "0val:friday:order", " t");
    edtest::set(post, "0val:friday0:start", "08:00");
    edtest::set(post, "0val:friday0:end", "09:00");
    edtest::set(post, "0val:friday0:ovr", "on");
    edtest::set(post, "0val:friday0:act", "on");
    edtest::post(post);
    // The ids answered run from 1.60 to 1.63, and each parent after the first in the expected
    // lines is the id answered one step before. The numbers start at 0 because the save above sent
    // nothing.
    for (int i = 0; i < 4; ++i) peer.answerCreate(i, "1.6" + std::to_string(i));
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_EQ(written(peer),
              (std::vector<std::string>{
                  "create Plan under 1.30: name='week'",
                  "create WeekPlanner under 1.60: ", "create DayPlanner under 1.61: name='friday'",
                  "create Event under 1.62: startTime=28800 duration=3600 "
                  "active=1"}));
}

TEST_F(PlanEditors, WeeklyOverrideOffWritesInheritedZeros) {
    std::vector<O> mine;
    // The link to 1.90 and the second tree given to edited() make this row an inherited one. It
    // then shows an override box and the other event's start, 3600 or 01:00, in ncvalue, and
    // offers no delete button.
    O own = event("1.40", "e1", 36000, 7200);
    own.ref("inherits", "1.90");
    mine.push_back(std::move(own));
    std::vector<O> theirs;
    theirs.push_back(event("1.90", "t1", 3600, 3600));
    const working_objs_t objects =
        edited(weekly(std::move(mine)), weekly(std::move(theirs), "1.80"));
    Form form = show(handler("WeeklyPlan"), objects, "week", false);
    EXPECT_TRUE(has(form.html, "enabled")) << form.html;
    EXPECT_TRUE(has(form.html, "class=\"ovr\"")) << form.html;
    EXPECT_TRUE(has(form.html, "ncvalue=\"01:00\"")) << form.html;
    EXPECT_FALSE(has(form.html, "0val:monday0:del")) << form.html;
    Fields post = form.post;
    edtest::set(post, "0val:monday0:start", "05:00");
    edtest::set(post, "0val:monday0:act", "on");
    // An unticked box is not posted, so a missing ovr is how "override off" arrives. The typed
    // 05:00 is then ignored, and start and duration go out as zeros with the inherited bit set.
    edtest::drop(post, "0val:monday0:ovr");
    edtest::post(post);
    peer.answerUpdate(0, "v2");
    MessageList errors;
    working_objs_t saved = edited(weekly([] {
        std::vector<O> v;
        O e = event("1.40", "e1", 36000, 7200);
        e.ref("inherits", "1.90");
        v.push_back(std::move(e));
        return v;
    }()));
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_EQ(written(peer),
              (std::vector<std::string>{"update 1.40:v1.40: startTime=0* duration=0* active=1*"}));
}

TEST_F(PlanEditors, TheSecondBrowserSeesTheConflict) {
    const auto stored = [](const std::string& version) {
        std::vector<O> v;
        O e = event("1.40", "e1", 36000, 7200);
        e.version(version);
        v.push_back(std::move(e));
        return weekly(std::move(v));
    };
    Form form = show(handler("WeeklyPlan"), edited(stored("v1")), "week", false);
    Fields post = form.post;
    edtest::set(post, "0val:monday0:start", "11:00");
    edtest::post(post);
    // Saved by the first browser in between: the event is at v2 now.
    MessageList errors;
    // The form carries v1 and the tree now has v2. The mismatch is found before the first request,
    // so nothing is written and the peer needs no answers.
    working_objs_t saved = edited(stored("v2"));
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_EQ(errors, (MessageList{"Someone else has updated the object", kCameFirst}));
    EXPECT_TRUE(written(peer).empty());
    // A posted id of another object is no licence either.
    edtest::set(post, "0val:monday0:obj", "1.77:v2");
    // This time the version is the current one and the id is wrong. The messages are the same, so
    // the posted id is compared with the tree as well.
    edtest::post(post);
    errors.clear();
    handler("WeeklyPlan").apply(errors, saved, context());
    EXPECT_EQ(errors, (MessageList{"Someone else has updated the object", kCameFirst}));
    EXPECT_TRUE(written(peer).empty());
}

O expected(const std::string& id, const std::string& sibling, int64_t start, int64_t end) {
    O e("ExpectedEvent", id);
    e.version("v" + id);
    e.text("siblingName", sibling).time("startTime", start).time("endTime", end);
    e.text("comment", "c" + id).boolean("active", true);
    return e;
}

std::unique_ptr<tqlquery::Object> withExpected(std::vector<O> events) {
    O plan("Plan", "1.30.1");
    plan.text("name", "exp");
    for (O& e : events) plan.child(std::move(e));
    O node("Node", "1.30");
    node.child(std::move(plan));
    return std::make_unique<tqlquery::Object>(*node.take());
}

TEST_F(PlanEditors, ExpectedEventsByStartAndTheirPlaceholders) {
    // The later event is stored first, so the order on the page cannot come from the tree: rows go
    // by start, which makes 1.40 row 0 and 1.41 row 1. expected() sets no user, hence the text for
    // an unknown one.
    std::vector<O> events;
    events.push_back(expected("1.41", "b", 1714694400, 1714698000));  // 2024/05/03
    events.push_back(expected("1.40", "a", 1714521600, 1714525200));  // 2024/05/01
    const working_objs_t objects = edited(withExpected(std::move(events)));
    Form form = show(handler("ExpectedPlan"), objects, "exp", false);
    const std::size_t may1 = form.html.find("2024/05/01");
    const std::size_t may3 = form.html.find("2024/05/03");
    EXPECT_TRUE(may1 != std::string::npos && may1 < may3) << form.html;
    EXPECT_TRUE(has(form.html, "Set by")) << form.html;
    EXPECT_TRUE(has(form.html, "Unknown/deleted user")) << form.html;
    EXPECT_TRUE(has(form.html, "Enter start and end below"));

    // A new row saved with its placeholders fails and writes nothing.
    Fields post = form.post;
    edtest::set(post, "0val:create", "New Interval");
    edtest::post(post);
    MessageList errors;
    EXPECT_TRUE(handler("ExpectedPlan").validate(errors, objects, context()));
    form = show(handler("ExpectedPlan"), objects, "exp", true);
    EXPECT_TRUE(has(form.html, "yyyy/mm/dd") && has(form.html, "hh:mm")) << form.html;
    post = form.post;
    edtest::drop(post, "0val:create");
    // The first stored row is deleted, the second's end moves before its
    // start (sent as it is).
    edtest::set(post, "0val0:del", "Delete");
    edtest::post(post);
    EXPECT_TRUE(handler("ExpectedPlan").validate(errors, objects, context()));
    form = show(handler("ExpectedPlan"), objects, "exp", true);
    EXPECT_FALSE(has(form.html, "2024/05/01")) << form.html;
    post = form.post;
    // The press is dropped, yet the delete is still sent at the end, because the form drawn after
    // it carries the deletion along. The rows keep their numbers: 1.41 stays 0val1 and the new row
    // 0val2, though row 0 is no longer shown.
    edtest::drop(post, "0val0:del");
    for (const auto& [name, value] : Fields{{"0val1:startdate", "2024/05/03"},
                                            {"0val1:starttime", "00:00"},
                                            {"0val1:enddate", "2024/05/02"},
                                            {"0val1:endtime", "00:00"},
                                            {"0val1:comment", "c1.41"},
                                            {"0val2:startdate", "yyyy/mm/dd"},
                                            {"0val2:starttime", "hh:mm"},
                                            {"0val2:enddate", "yyyy/mm/dd"},
                                            {"0val2:endtime", "hh:mm"}}) {
        edtest::set(post, name, value);
    }
    edtest::post(post);
    EXPECT_FALSE(handler("ExpectedPlan").validate(errors, objects, context()));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().rfind("Error in time format: Invalid date format", 0), 0u)
        << errors.front();

    errors.clear();
    // The delete goes out before the update, so request 0 gets the EraseResp. The row that failed
    // sends nothing and needs no answer.
    peer.answer(0, new protocol::EraseResp);
    peer.answerUpdate(1, "v2");
    working_objs_t saved = edited(withExpected([] {
        std::vector<O> v;
        v.push_back(expected("1.41", "b", 1714694400, 1714698000));
        v.push_back(expected("1.40", "a", 1714521600, 1714525200));
        return v;
    }()));
    handler("ExpectedPlan").apply(errors, saved, context());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(written(peer), (std::vector<std::string>{
                                 "delete 1.40:v1.40",
                                 "update 1.41:v1.41: startTime=1714694400 endTime=1714608000 "
                                 "comment='c1.41' active=1"}));
}

// One object of the downtime editor: its plan "down" with the event given.
std::unique_ptr<tqlquery::Object> downObject(const std::string& id, O* downEvent) {
    O node("Node", id);
    // The event is moved from, so the caller cannot use its O again after this. Null gives an
    // object without the plan, the case in which a save has to create the Plan before the event.
    if (downEvent != nullptr) {
        O plan("Plan", id + ".1");
        plan.text("name", "down").child(std::move(*downEvent));
        node.child(std::move(plan));
    }
    return std::make_unique<tqlquery::Object>(*node.take());
}

O downEvent(const std::string& id, int64_t end, const std::string& comment, bool active = true) {
    O e("UnexpectedEvent", id);
    e.version("v" + id).time("endTime", end).text("comment", comment).boolean("active", active);
    return e;
}

working_objs_t threeObjects() {
    working_objs_t objects;
    O a = downEvent("1.41", 2000000000, "disk");
    O b = downEvent("1.42", 2000000000, "cable");
    objects.objects.push_back(working_obj_t{downObject("1.31", &a), nullptr});
    objects.objects.push_back(working_obj_t{downObject("1.32", &b), nullptr});
    objects.objects.push_back(working_obj_t{downObject("1.33", nullptr), nullptr});
    return objects;
}

TEST_F(PlanEditors, DowntimeOfThreeObjects) {
    const working_objs_t objects = threeObjects();
    Form form = show(handler("UnexpectedPlan"), objects, "down", false);
    EXPECT_TRUE(has(form.html, "Various comments")) << form.html;
    EXPECT_FALSE(has(form.html, "Set by"));
    Fields post = form.post;
    // The hidden field has one entry per object, in their order: id and version of the event, or
    // "t" where there is none. A save compares these with the stored events to find a change made
    // in between.
    EXPECT_EQ(std::count_if(post.begin(), post.end(),
                            [](const auto& f) {
                                return f.first == "0valobj" &&
                                       f.second == " 1.41:v1.41 1.42:v1.42 t";
                            }),
              1);
    // Various end, a new comment: the comment alone everywhere.
    edtest::set(post, "0valendsel", "various");
    edtest::set(post, "0valcomment", "rack move");
    edtest::post(post);
    MessageList errors;
    EXPECT_FALSE(handler("UnexpectedPlan").validate(errors, objects, context()));
    peer.answerUpdate(0, "v2");
    peer.answerUpdate(1, "v2");
    // The third object needs two creates: the Plan, answered with 1.60, then the event under 1.60.
    // The choice "various" leaves each end as it is, so endTime is in none of the four requests.
    peer.answerCreate(2, "1.60");
    peer.answerCreate(3, "1.61");
    working_objs_t saved = threeObjects();
    handler("UnexpectedPlan").apply(errors, saved, context());
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(written(peer),
              (std::vector<std::string>{"update 1.41:v1.41: comment='rack move'",
                                        "update 1.42:v1.42: comment='rack move'",
                                        "create Plan under 1.33: name='down'",
                                        "create UnexpectedEvent under 1.60: comment='rack move'"}));
}

TEST_F(PlanEditors, DowntimeEndedAndUnchanged) {
    working_objs_t objects;
    O own = downEvent("1.41", 2000000000, "disk");
    O derived = downEvent("1.42", 2000000000, "disk");
    // The empty choice, not down, deletes an event of the object's own. One that inherits is kept
    // and updated to end 0 and inactive, with its link sent along, and the third object, which has
    // no event, needs no request.
    derived.ref("inherits", "1.99");
    objects.objects.push_back(working_obj_t{downObject("1.31", &own), nullptr});
    objects.objects.push_back(working_obj_t{downObject("1.32", &derived), nullptr});
    objects.objects.push_back(working_obj_t{downObject("1.33", nullptr), nullptr});
    Form form = show(handler("UnexpectedPlan"), objects, "down", false);
    Fields post = form.post;
    edtest::set(post, "0valendsel", "");
    edtest::set(post, "0valcomment", "disk");
    edtest::post(post);
    peer.answer(0, new protocol::EraseResp);
    peer.answerUpdate(1, "v2");
    MessageList errors;
    handler("UnexpectedPlan").apply(errors, objects, context());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(written(peer),
              (std::vector<std::string>{"delete 1.41:v1.41",
                                        "update 1.42:v1.42: endTime=0 active=0 comment='disk' "
                                        "inherits='1.99'"}));

    // The end an active event has, with its comment: nothing to send.
    working_objs_t one;
    // The form holds whole minutes, so this end is one: 2000000040 is 33333334 * 60 and is read
    // back from 03:34 unchanged. 2000000000 lies 20 seconds past 03:33 and would come back as
    // another number.
    O same = downEvent("1.41", 2000000040, "disk");  // 2033/05/18 03:34
    one.objects.push_back(working_obj_t{downObject("1.31", &same), nullptr});
    form = show(handler("UnexpectedPlan"), one, "down", false);
    Fields kept = form.post;
    edtest::set(kept, "0valendsel", "until");
    edtest::set(kept, "0valenddate", "2033/05/18");
    edtest::set(kept, "0valendtime", "03:34");
    edtest::set(kept, "0valcomment", "disk");
    edtest::post(kept);
    handler("UnexpectedPlan").apply(errors, one, context());
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(written(peer).empty());

    // Changed in between: nothing is written for any object.
    Fields stale = kept;
    edtest::set(stale, "0valobj", " 1.41:v0");
    edtest::post(stale);
    handler("UnexpectedPlan").apply(errors, one, context());
    EXPECT_EQ(errors, (MessageList{"Someone else has updated the object", kCameFirst}));
    EXPECT_TRUE(written(peer).empty());
}

// A day the month lacks and an end already past are refused in the form's
// box, from validate and again from apply, and nothing is written; a lapsed
// end that every object already has is saved with the rest of the form.
TEST_F(PlanEditors, DowntimeEndsThatCannotBeAreRefused) {
    cgi::setDisplayZone(TimeZone(0));
    const int64_t lapsed = 1700000000;  // 2023/11/14 22:13 UTC
    struct Case {
        const char* date;
        const char* time;
        const char* error;  // "" saved
    };
    // The day is checked against its month and year, so the range in the message is 1-28 for 2037
    // and 1-29 for the leap year 2024. The last two rows are a minute apart: both ends are past,
    // but 22:13 is the stored one and is accepted.
    const Case cases[] = {
        {"2037/02/30", "10:00",
         "Error in time format: Invalid date format \"2037/02/30 10:00\": Day of month out of "
         "range (1-28)"},
        {"2024/02/30", "10:00",
         "Error in time format: Invalid date format \"2024/02/30 10:00\": Day of month out of "
         "range (1-29)"},
        {"2020/01/01", "10:00", "The end of the downtime, 2020/01/01 10:00, lies in the past"},
        {"2023/11/14", "22:14", "The end of the downtime, 2023/11/14 22:14, lies in the past"},
        {"2023/11/14", "22:13", ""},
    };
    for (const Case& c : cases) {
        working_objs_t one;
        // Cut to a whole minute, 1700000000 becomes 1699999980, or 22:13:00, so that the stored
        // end and the posted 22:13 are the same number of seconds.
        O event = downEvent("1.41", lapsed / 60 * 60, "disk");
        one.objects.push_back(working_obj_t{downObject("1.31", &event), nullptr});
        const Form form = show(handler("UnexpectedPlan"), one, "down", false);
        Fields post = form.post;
        edtest::set(post, "0valendsel", "until");
        edtest::set(post, "0valenddate", c.date);
        edtest::set(post, "0valendtime", c.time);
        edtest::set(post, "0valcomment", "disk");
        edtest::post(post);
        MessageList errors;
        EXPECT_FALSE(handler("UnexpectedPlan").validate(errors, one, context()));
        const MessageList expected =
            *c.error ? MessageList{c.error} : MessageList{};
        EXPECT_EQ(errors, expected) << c.date;
        errors.clear();
        // apply repeats the check, so a past end is refused even if validate was not called
        // before. The accepted row sends nothing either, since its end and comment are those
        // already stored.
        handler("UnexpectedPlan").apply(errors, one, context());
        EXPECT_EQ(errors, expected) << c.date;
        EXPECT_TRUE(written(peer).empty()) << c.date;
    }
    // A count of minutes before now, as no choice of the list offers it.
    working_objs_t one;
    one.objects.push_back(working_obj_t{downObject("1.31", nullptr), nullptr});
    const Form form = show(handler("UnexpectedPlan"), one, "down", false);
    Fields post = form.post;
    edtest::set(post, "0valendsel", "-120");
    edtest::post(post);
    MessageList errors;
    handler("UnexpectedPlan").apply(errors, one, context());
    ASSERT_EQ(errors.size(), 1u);
    // The time in the message depends on the clock, so just its ending is compared: "lies in the
    // past" has 16 characters and has to start 16 before the end.
    EXPECT_EQ(errors.front().find("lies in the past"), errors.front().size() - 16) << errors.front();
    EXPECT_TRUE(written(peer).empty());
    cgi::setDisplayZone(TimeZone(TimeZone::OWN_ZONE));
}

// An end the form posts before 1970 (a forged count of minutes before now)
// shows the form again as not down, where it ended index.cgi before.
TEST_F(PlanEditors, APostedEndBefore1970ShowsAsNotDown) {
    const working_objs_t objects = threeObjects();
    const Form first = show(handler("UnexpectedPlan"), objects, "down", false);
    // The values are minutes from now: -100000000 is about 190 years back, and -2147483648 is the
    // smallest 32-bit integer, which no longer fits 32 bits once it is turned into seconds.
    const Fields cases[] = {
        {{"0valendsel", "-100000000"}},
        {{"0valendsel", "-2147483648"}},
    };
    for (const Fields& changed : cases) {
        Fields post = first.post;
        for (const auto& [name, value] : changed) edtest::set(post, name, value);
        edtest::post(post);
        const Form again = show(handler("UnexpectedPlan"), objects, "down", true);
        std::vector<std::string> selected;
        // The values of the field are gathered in a list, so the comparison also shows that the
        // form posts it exactly once, with the empty choice.
        for (const auto& [name, value] : again.post)
            if (name == "0valendsel") selected.push_back(value);
        EXPECT_EQ(selected, std::vector<std::string>{""}) << changed.front().second << again.html;
    }
}

TEST_F(PlanEditors, AnInactiveEventIsNotDown) {
    working_objs_t objects;
    O idle = downEvent("1.41", 2000000000, "old", false);
    objects.objects.push_back(working_obj_t{downObject("1.31", &idle), nullptr});
    Form form = show(handler("UnexpectedPlan"), objects, "down", false);
    // Not down, so no user line and the comment as stored.
    EXPECT_TRUE(has(form.html, "old")) << form.html;
    O twice("Node", "1.35");
    O plan("Plan", "1.35.1");
    plan.text("name", "down");
    // This editor takes at most one UnexpectedEvent in the plan of an object; with two of them the
    // display raises EFatal instead of picking one.
    plan.child(downEvent("1.51", 0, "")).child(downEvent("1.52", 0, ""));
    twice.child(std::move(plan));
    working_objs_t broken;
    broken.objects.push_back(
        working_obj_t{std::make_unique<tqlquery::Object>(*twice.take()), nullptr});
    EXPECT_THROW(show(handler("UnexpectedPlan"), broken, "down", false), error::EFatal);
}

}  // namespace
