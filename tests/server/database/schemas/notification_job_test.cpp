// Notification jobs: the job type picks the subtype and with it the
// properties a job has; a job type outside the map is refused, given or
// stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/enumerations.h"
#include "server/database/mdb/property.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/schemas/world.h"

namespace schematest {
namespace {

// Apart from the three enum type ids and the node type at the end, these are property ids. An enum
// type id goes into enumeration() beside the property id and shows up in printed values.
constexpr uint32_t kSerial = 3908;
constexpr uint32_t kAttemptNo = 3910;
constexpr uint32_t kPath = 1241;
constexpr uint32_t kMethod = 1200;
constexpr uint32_t kDue = 3909;
constexpr uint32_t kNotifyNode = 3900;
constexpr uint32_t kNotifyObject = 3901;
constexpr uint32_t kJobType = 3902;
constexpr uint32_t kStatus = 800;
constexpr uint32_t kMailBody = 3904;
constexpr uint32_t kMailSubj = 3905;
constexpr uint32_t kSmsBody = 3906;
constexpr uint32_t kSmsSubj = 3907;
constexpr uint32_t kUser = 517;
constexpr uint32_t kComment = 524;
constexpr uint32_t kWorkerNode = 3309;
constexpr uint32_t kMethodEnum = 0x10001;
constexpr uint32_t kStatusEnum = 0x10005;
constexpr uint32_t kJobTypeEnum = 0x10021;
constexpr int32_t kJobNodeType = 66;

const std::vector<uint32_t> kAboutObject = {kNotifyNode, kNotifyObject};
// Serves both ways: jobValues fills these four for type 4, and the cases expect them present for
// that type and absent for types 0 and 3.
const std::vector<uint32_t> kTexts = {kMailBody, kMailSubj, kSmsBody, kSmsSubj};

tql::property_ptr jobType(uint32_t type) { return enumeration(kJobType, type, kJobTypeEnum); }

// The values a job of the type needs, with its serial.
tql::property_vector jobValues(uint32_t type, uint32_t serial, NodeId about) {
    // The job type has to stay the last of these common values, because a test below drops it with
    // pop_back().
    tql::property_vector out =
        values({number(kSerial, serial), object(kPath, about), enumeration(kMethod, 1, kMethodEnum),
                date(kDue, 100), jobType(type)});
    // Type 5 gets these two as well, though no subtype takes it, so its refusal names the subtype
    // and not a missing property.
    if (type != 1 && type != 4) {
        out.push_back(object(kNotifyNode, about));
        out.push_back(object(kNotifyObject, about));
    }
    if (type == 0 || type == 3) out.push_back(enumeration(kStatus, 3, kStatusEnum));
    if (type == 4)
        for (uint32_t id : kTexts) out.push_back(text(id, "t"));
    return out;
}

// One job type with the subtype expected for it. The two numbers differ: type 3 gives subtype 0,
// type 4 gives 2 and type 2 gives 3.
struct TypeCase {
    uint32_t type;
    int32_t subtype;
    std::vector<uint32_t> has;
    std::vector<uint32_t> lacks;
};

class JobTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(JobTypes, PickTheSubtypeAndItsProperties) {
    const TypeCase& c = GetParam();
    NodeId top = openSchemaWorld();
    NodeId job = create(top, classid::NotificationJob, jobValues(c.type, 1, top));
    EXPECT_EQ(objectOf(handlerOf(job)).subtype(), c.subtype);
    tql::property_map all = encodeAll(job);
    // "absent" means the encoded map has no such property, which differs from a property that is
    // there and null, shown as "(null)".
    for (uint32_t id : c.has) EXPECT_NE(shown(all, id), "absent") << id;
    for (uint32_t id : c.lacks) EXPECT_EQ(shown(all, id), "absent") << id;
    // jobValues sets none of these four, so they show what a new job gets by default, whatever its
    // type.
    EXPECT_EQ(shown(all, kAttemptNo), "0");
    EXPECT_EQ(shown(all, kWorkerNode), "0");
    EXPECT_EQ(shown(all, kUser), "(null)");
    EXPECT_EQ(shown(all, kComment), "(null)");
}

// Types 0 and 3 share subtype 0 and therefore the same lists. The type 1 row names one mail and
// one SMS property in place of all four texts.
INSTANTIATE_TEST_SUITE_P(
    NotificationJob, JobTypes,
    ::testing::Values(TypeCase{0, 0, {kNotifyNode, kNotifyObject, kStatus}, kTexts},
                      TypeCase{3, 0, {kNotifyNode, kNotifyObject, kStatus}, kTexts},
                      TypeCase{
                          1, 1, {}, {kNotifyNode, kNotifyObject, kStatus, kMailBody, kSmsSubj}},
                      TypeCase{4, 2, kTexts, {kNotifyNode, kNotifyObject, kStatus}},
                      TypeCase{2, 3, {kNotifyNode, kNotifyObject}, {kStatus, kMailBody, kSmsBody}}),
    [](const auto& info) { return "type" + std::to_string(info.param.type); });

TEST(NotificationJob, RefusesJobsWithoutAKnownType) {
    NodeId top = openSchemaWorld();
    // This stored job has type 1 and serial 1. The update cases aim at it, and the last case
    // collides with its serial.
    NodeId job = create(top, classid::NotificationJob, jobValues(1, 1, top));
    tql::property_vector typeless = jobValues(1, 2, top);
    // Removes the job type: for type 1 jobValues appends nothing after it. Serial 2 is unused, so
    // the missing type is what gets refused.
    typeless.pop_back();
    struct Case {
        const char* label;
        std::string refusal;
        const char* expected;
    };
    // The whole list is built before the first pass of the loop, so all five requests have run, in
    // this order, when the first comparison is made. The last one is cut to nine characters, the
    // length of "4 EXISTS{", which drops the id that follows.
    for (const Case& c : {
             Case{"a new job without type",
                  refusalOfCreate(top, classid::NotificationJob, typeless),
                  "10 Missing property alertNotifyJobType"},
             Case{"a new job of type 5",
                  refusalOfCreate(top, classid::NotificationJob, jobValues(5, 3, top)),
                  "10 Unknown subtype of NotificationJob (5)"},
             Case{"a job moved to type 5", refusalOfUpdate(job, values({jobType(5)})),
                  "10 Unknown subtype of NotificationJob (5)"},
             Case{"another method",
                  refusalOfUpdate(job, values({enumeration(kMethod, 2, kMethodEnum)})),
                  "8 Cannot update const property method"},
             Case{"a second job of one serial",
                  refusalOfCreate(top, classid::NotificationJob, jobValues(1, 1, top)).substr(0, 9),
                  "4 EXISTS{"},
         }) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.refusal, c.expected);
    }
    // The refused move to type 5 left the stored type at 1. 65569 is kJobTypeEnum, 0x10021, in
    // decimal.
    EXPECT_EQ(shown(encode(job, {kJobType}), kJobType), "enum(65569, 1)");
}

TEST(NotificationJob, FailsTheRequestThatMeetsAStoredUnknownType) {
    NodeId top = openSchemaWorld();
    NodeId job = dbtest::freshId();
    // The record is stored directly because create() refuses an unknown type, as the test above
    // shows. Type 7 is thus first met when the job is read.
    dbtest::Record(job, top, kJobNodeType)
        .unsignedValue(kSerial, 9)
        .value(std::make_unique<mdb::PropertyEnum<tql::notify_job_type_t>>(
            kJobType, tql::notify_job_type_t(7)))
        .store();
    // Stays "none" if nothing is thrown, so the comparison below fails with a readable value.
    std::string refusal = "none";
    try {
        encodeAll(job);
    } catch (const errors::tql& e) {
        // Same form as the refusal strings above: code, space, text. The code is 14 for a stored
        // unknown type, against 10 for one given in a request.
        refusal = std::to_string(e.code()) + " " + e.text();
    }
    EXPECT_EQ(refusal, "14 Unknown subtype of NotificationJob (7)");
}

}  // namespace
}  // namespace schematest
