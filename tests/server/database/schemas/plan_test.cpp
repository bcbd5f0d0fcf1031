// Plans, their week and day planners, events and expected and unexpected
// events: sibling names, keys, singletons, names, comments, inheritance
// marks and the user who last changed an event.
#include <gtest/gtest.h>

#include <string>

#include "common/class_names.h"
#include "server/database/dbcache/request_state.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Property ids used by these tests. kName, kSiblingName and the label and inheritance ids are not
// defined here but come with the included headers.
constexpr uint32_t kStartTime = 305;
constexpr uint32_t kDuration = 306;
constexpr uint32_t kEndTime = 336;
constexpr uint32_t kActive = 502;
constexpr uint32_t kComment = 524;
constexpr uint32_t kUser = 517;
constexpr uint32_t kDescription = 1800;

// A chain of parents: the plan lies below the domain, the week planner below the plan and the day
// planner below the week planner.
struct PlanTree {
    NodeId domain;
    NodeId plan;
    NodeId week;
    NodeId day;
};

// Opens a new schema world and builds the chain from the top, since each create() needs the id of
// the parent made before it. Tests rely on the names "office hours" and "Monday" being taken
// afterwards.
PlanTree makePlan() {
    PlanTree t;
    t.domain = openSchemaWorld();
    t.plan = create(t.domain, classid::Plan, values({text(kName, "office hours")}));
    // Takes no values, not even a name: its sibling name is the fixed "Every week", checked
    // further down.
    t.week = create(t.plan, classid::WeekPlanner, {});
    t.day = create(t.week, classid::DayPlanner, values({text(kName, "Monday")}));
    return t;
}

TEST(Event, IsNamedAndKeyedByStartAndDuration) {
    PlanTree t = makePlan();
    NodeId event =
        create(t.day, classid::Event, values({date(kStartTime, 28800), date(kDuration, 3600)}));
    tql::property_map all = encodeAll(event);
    // The sibling name is the start and the duration joined by a colon, both printed as plain
    // numbers.
    EXPECT_EQ(shown(all, kSiblingName), "28800:3600");
    EXPECT_EQ(shown(all, kActive), "true");
    EXPECT_EQ(shown(all, kTreeLabel), "absent");
    EXPECT_EQ(shown(all, kLongLabel), "absent");
    // The key is the pair. Repeating 28800 and 3600 is refused with the id of the first event,
    // while changing just the duration to 1800 or just the start to 30000 is accepted.
    EXPECT_EQ(refusalOfCreate(t.day, classid::Event,
                              values({date(kStartTime, 28800), date(kDuration, 3600)})),
              "4 EXISTS{" + idText(event) + "} Duplicate value given for primary key");
    EXPECT_EQ(refusalOfCreate(t.day, classid::Event,
                              values({date(kStartTime, 28800), date(kDuration, 1800)})),
              "none");
    EXPECT_EQ(refusalOfCreate(t.day, classid::Event,
                              values({date(kStartTime, 30000), date(kDuration, 3600)})),
              "none");
}

TEST(ExpectedEvent, PrintsTheLowWordsOfItsTimesSigned) {
    PlanTree t = makePlan();
    // 2^31 does not fit a signed 32-bit number: its low word 0x80000000 reads as -2147483648,
    // which is what the name prints, while 100 is unchanged. The cast to int64_t comes before the
    // shift so that the shift itself is done in 64 bits.
    NodeId late = create(t.plan, classid::ExpectedEvent,
                         values({date(kStartTime, 100), date(kEndTime, int64_t(1) << 31)}));
    EXPECT_EQ(shown(encode(late, {kSiblingName}), kSiblingName), "100:-2147483648");
    EXPECT_EQ(refusalOfCreate(t.plan, classid::ExpectedEvent,
                              values({date(kStartTime, 100), date(kEndTime, int64_t(1) << 31)})),
              "4 EXISTS{" + idText(late) + "} Duplicate value given for primary key");
    // The start may repeat as long as the end differs, so both times belong to the key.
    EXPECT_EQ(refusalOfCreate(t.plan, classid::ExpectedEvent,
                              values({date(kStartTime, 100), date(kEndTime, 200)})),
              "none");
    EXPECT_EQ(handlerOf(late)->tqlOrigin().type, 4);
}

TEST(PlanFamily, SingletonsAreNamedByTheirClassAndOneBelowAPlan) {
    PlanTree t = makePlan();
    NodeId unexpected = create(t.plan, classid::UnexpectedEvent, values({date(kEndTime, 500)}));
    // timed marks the class that is given an end time when a second object of it is tried.
    struct Case {
        NodeId id;
        uint32_t tqlClass;
        const char* name;
        bool timed;
    };
    for (const Case& c : {Case{t.week, classid::WeekPlanner, "Every week", false},
                          Case{unexpected, classid::UnexpectedEvent, "singleton", true}}) {
        SCOPED_TRACE(c.name);
        tql::property_map all = encodeAll(c.id);
        EXPECT_EQ(shown(all, kSiblingName), c.name);
        EXPECT_EQ(shown(all, kTreeLabel), "absent");
        tql::property_vector given;
        // 900 differs from the 500 of the stored event, so the refusal can't come from equal
        // values: the class alone is taken below this plan.
        if (c.timed) given.push_back(date(kEndTime, 900));
        EXPECT_EQ(refusalOfCreate(t.plan, c.tqlClass, given),
                  "4 EXISTS{" + idText(c.id) + "} One object of same class already exists");
        // An update of the singleton itself passes, so the check for an existing object of the
        // class does not count the object being updated.
        EXPECT_EQ(refusalOfUpdate(c.id, {}), "none");
    }
    // The name does not follow the end time, unlike that of an expected event, which is built from
    // its times.
    update(unexpected, values({date(kEndTime, 700)}));
    EXPECT_EQ(shown(encode(unexpected, {kSiblingName}), kSiblingName), "singleton");
}

TEST(PlanFamily, NamesAreIdentifiers) {
    PlanTree t = makePlan();
    // A null refusal stands for a name that is already taken. That message holds the id of the
    // other object, so just its start is compared.
    struct Case {
        NodeId parent;
        uint32_t tqlClass;
        const char* name;
        const char* refusal;
    };
    // "OFFICE HOURS" collides with the plan "office hours" from makePlan(), so names are compared
    // without regard to case. "Tuesday_2-b" uses a capital, a digit, an underscore and a hyphen,
    // and is accepted beside "Monday".
    for (const Case& c : {
             Case{t.domain, classid::Plan, "", "10 Property name must not be empty"},
             Case{t.domain, classid::Plan, "a.b",
                  "10 Property name may only contain letters (a-z), digits, space, _ and -"},
             Case{t.domain, classid::Plan, "OFFICE HOURS", nullptr},
             Case{t.week, classid::DayPlanner, "", "10 Property name must not be empty"},
             Case{t.week, classid::DayPlanner, "Tue/Wed",
                  "10 Property name may only contain letters (a-z), digits, space, _ and -"},
             Case{t.week, classid::DayPlanner, "Tuesday_2-b", "none"},
         }) {
        SCOPED_TRACE(c.name);
        std::string refusal = refusalOfCreate(c.parent, c.tqlClass, values({text(kName, c.name)}));
        if (c.refusal != nullptr)
            EXPECT_EQ(refusal, c.refusal);
        else
            EXPECT_EQ(refusal.substr(0, 9), "4 EXISTS{");
    }
}

TEST(Plan, StoresAnEmptyDescriptionAndMarksItsInheritance) {
    PlanTree t = makePlan();
    tql::property_map all = encodeAll(t.plan);
    // makePlan() gives no description, yet the property is there and empty, neither absent nor
    // null.
    EXPECT_EQ(shown(all, kDescription), "");
    EXPECT_EQ(shown(all, kSiblingName), "office hours");
    EXPECT_EQ(shown(all, kHasInherits), "false");
    EXPECT_EQ(flagsOf(all, kHasInherits), 0x80000u);
    EXPECT_EQ(shown(all, kTreeLabel), "absent");

    // The mark belongs to the plan that inherits: the heir names t.plan in kInherits and turns to
    // "true".
    NodeId heir =
        create(t.domain, classid::Plan, values({text(kName, "heir"), object(kInherits, t.plan)}));
    EXPECT_EQ(shown(encode(heir, {kHasInherits}), kHasInherits), "true");
    // Changing and renaming the plan inherited from must leave the heir's mark alone, since the
    // link is held by id and not by name.
    update(t.plan, values({text(kDescription, "changed"), text(kName, "renamed")}));
    EXPECT_EQ(shown(encode(heir, {kHasInherits}), kHasInherits), "true");
    // A null object reference ends the inheritance, and the mark goes back to "false".
    update(heir, values({nullObject(kInherits)}));
    EXPECT_EQ(shown(encode(heir, {kHasInherits}), kHasInherits), "false");
}

TEST(ExpectedEvent, CommentsAreBoundedAndTheUserIsWhoeverWrote) {
    PlanTree t = makePlan();
    // Creates a user below the domain. The lambda holds t by reference, so it must not outlive
    // this test body.
    auto user = [&](const char* name) {
        return create(t.domain, classid::User,
                      values({text(kName, name), text(900, name), text(901, "")}));
    };
    const NodeId writer = user("writer");
    const NodeId claimed = user("claimed");
    // Must be set before the event is created, because the user stored with the event is the
    // current one at the time of writing.
    dbcache::setCurrentUserId(writer);
    // The request claims another user in kUser. It is not refused, but the claim is replaced by
    // the writer, as the check of by.id shows.
    NodeId event = create(t.plan, classid::ExpectedEvent,
                          values({date(kStartTime, 1), date(kEndTime, 2), text(kComment, "down"),
                                  object(kUser, claimed)}));
    // 1001 characters are one step too many for this refusal, and the comment read at the end is
    // still "down", so the refused update changed nothing.
    EXPECT_EQ(refusalOfUpdate(event, values({text(kComment, std::string(1001, 'c'))})),
              "10 Value of property comment too long");
    // Cleared before reading, so that the user found below comes from the stored event and not
    // from whoever is reading.
    dbcache::setCurrentUserId(mdb::kNullNodeId);
    tql::property_map all = encodeAll(event);
    tql::object_ref_t by;
    // These two checks stop the test before at() could throw on a missing entry or a null
    // reference could be read.
    ASSERT_NE(all.count(kUser), 0u);
    ASSERT_FALSE(all.at(kUser)->is_null);
    all.at(kUser)->getObject(by);
    EXPECT_EQ(by.id, mdb::toId(writer));
    EXPECT_EQ(shown(all, kComment), "down");
}

}  // namespace
}  // namespace schematest
