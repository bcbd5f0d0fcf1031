// What the enumerated properties do apart from the template: the type
// code of a request, the value table when a class asks for it, constancy
// by value alone, and the encoding of defaults and inherited nulls. Then
// the table of enumerations itself.
#include "server/database/dbcache/property_enum.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/notification_methods.h"
#include "server/database/dbcache/enumerations.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

constexpr uint32_t kAlertStrategy = 503;
constexpr uint32_t kPeriod = 307;
using StrategySchema = dbcache::PropertyEnumSchema<alarms::alert_strategy_t>;
using StoredStrategy = mdb::PropertyEnum<alarms::alert_strategy_t>;

std::unique_ptr<tql::property_t> strategy(uint32_t value, uint32_t type = 65548,
                                          uint32_t flags = 0) {
    return std::make_unique<tql::property_enum_t>(kAlertStrategy, value, type, int32_t(flags));
}

struct Enumerations : ::testing::Test {
    void SetUp() override { openFixtureDatabase(); }

    // The text of the refusal of fromTql and afterUpdate for a request on
    // a stored object, or "" with the value taken.
    std::string update(const dbcache::PropertySchema& schema, mdb::ObjectRef ref,
                       const tql::property_t& q, std::optional<uint32_t>* taken = nullptr) {
        FixtureHandler h(classid::Check, freshId());
        InheritanceChain chain(ref);
        ValueSlot slot;
        std::string error = refusal(schema, &q, h, chain, &slot);
        if (taken != nullptr && slot.value)
            *taken = uint32_t(static_cast<StoredStrategy&>(*slot.value).value);
        return error;
    }
};

struct RequestCase {
    const char* label;
    bool checkValues;
    std::function<std::unique_ptr<tql::property_t>()> value;
    const char* error;  // "" when taken
};

const RequestCase kRequestCases[] = {
    {"a number the enumeration does not list is taken", false, [] { return strategy(99); }, ""},
    {"another type code is refused", false, [] { return strategy(1, 65549); },
     "Type mismatch for property_t: alertStrategy [exp:65548,actual:65549"},
    {"the type code is read from the low 17 bits", false, [] { return strategy(1, 0x7001000c); },
     ""},
    {"a value of another class is refused", false,
     [] { return tql::property_string_t::create(kAlertStrategy, "1"); },
     "Type mismatch for property_t: alertStrategy [exp:65548,actual: non-enum"},
    {"with the value table a number it lists is taken", true, [] { return strategy(1); }, ""},
    {"with the value table a number it does not list is refused", true, [] { return strategy(99); },
     "Invalid value for property alertStrategy"},
    {"the type is checked before the value table", true, [] { return strategy(99, 65549); },
     "Type mismatch for property_t: alertStrategy [exp:65548,actual:65549"},
};

class EnumRequests : public Enumerations, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(EnumRequests, NameTheirTypeCode) {
    StrategySchema schema(kAlertStrategy, 0);
    schema.checkValues(GetParam().checkValues);
    std::optional<uint32_t> taken;
    auto q = GetParam().value();
    std::string error = update(schema, mdb::ObjectRef{}, *q, &taken);
    EXPECT_EQ(error, GetParam().error);
    if (error.empty()) {
        EXPECT_EQ(taken, static_cast<tql::property_enum_t&>(*q).value);
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, EnumRequests, ::testing::ValuesIn(kRequestCases),
                         testnames::ByLabel());

TEST_F(Enumerations, AConstValueComparesByValueNotByItsInheritedMark) {
    StoredStrategy parentValue(kAlertStrategy, alarms::alert_strategy_t(1));
    NodeId parentId = freshId();
    storeRecord(parentId, std::nullopt, &parentValue, false, false);
    mdb::ObjectRef ref = storeRecord(freshId(), parentId, nullptr, false, false);
    StrategySchema schema(kAlertStrategy, const_);
    EXPECT_EQ(update(schema, ref, *strategy(1)), "");
    EXPECT_EQ(update(schema, ref, *strategy(0)), "Cannot update const property alertStrategy");
}

TEST_F(Enumerations, TheNullValueReadsAsNullAndTheInitialValueShowsOnTemplates) {
    // The report's period: 0 is no period, new reports show 2.
    dbcache::PropertyEnumSchema<reporter::report_period_t> schema(kPeriod, nullable);
    schema.setNullValue(reporter::report_period_t(0));
    schema.setInitial(reporter::report_period_t(2));
    mdb::PropertyEnum<reporter::report_period_t> zero(kPeriod);
    mdb::ObjectRef ref = storeRecord(freshId(), std::nullopt, &zero, false, false);
    InheritanceChain chain(ref);
    tql::property_map map;
    schema.encodeInto(chain, map, 0);
    auto null = std::make_unique<tql::property_enum_t>(kPeriod, 0, 65546, int32_t(nullable));
    null->is_null = true;
    EXPECT_TRUE(*map[kPeriod] == *null) << map[kPeriod]->toString();

    InheritanceChain newObject(mdb::ObjectRef{});
    ValueSlot slot;
    schema.initialValue(slot);
    EXPECT_TRUE(*schema.encode(slot, newObject, 0) ==
                tql::property_enum_t(kPeriod, 2, 65546, int32_t(nullable)));
}

TEST_F(Enumerations, AMissingValueEncodesAsTheDefaultWithoutAWarning) {
    StrategySchema schema(kAlertStrategy, 0, 1);
    NodeId parentId = freshId();
    storeRecord(parentId, std::nullopt, nullptr, false, false);
    mdb::ObjectRef ref = storeRecord(freshId(), parentId, nullptr, false, false);
    InheritanceChain chain(ref);
    LogCapture log;
    ValueSlot empty;
    EXPECT_TRUE(*schema.encode(empty, chain, 0) == tql::property_enum_t(kAlertStrategy, 1, 65548));
    // Read from the record, the default stands in for the parent's value.
    tql::property_map map;
    schema.encodeInto(chain, map, 0);
    EXPECT_TRUE(*map[kAlertStrategy] ==
                tql::property_enum_t(kAlertStrategy, 1, 65548, int32_t(inherited)));
    EXPECT_TRUE(log.lines.empty());

    StrategySchema withoutDefault(kAlertStrategy, 0);
    EXPECT_TRUE(*withoutDefault.encode(empty, chain, 0) ==
                tql::property_enum_t(kAlertStrategy, 0, 65548));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, "Warning: Unable to load non-null property alertStrategy from " +
                                      mdb::toString(ref) + " - will return default value");
}

TEST_F(Enumerations, ANullTakenFromTheParentKeepsTheInheritedMark) {
    StrategySchema schema(kAlertStrategy, nullable);
    InheritanceChain chain(mdb::ObjectRef{});
    ValueSlot fromParent{nullptr, inherited};
    auto null = std::make_unique<tql::property_enum_t>(kAlertStrategy, 0, 65548,
                                                       int32_t(inherited | nullable));
    null->is_null = true;
    EXPECT_TRUE(*schema.encode(fromParent, chain, 0) == *null);
}

// --- the table ------------------------------------------------------------------

TEST(EnumerationTable, HoldsTheStoredAndThePublishedEnumerationsByTypeCode) {
    int stored = 0, published = 0;
    uint32_t last = 0;
    for (const dbcache::EnumerationInfo& e : dbcache::enumerations()) {
        EXPECT_GT(e.code, last);
        last = e.code;
        stored += e.stored;
        published += e.name != nullptr;
        for (size_t i = 1; i < e.values.size(); ++i)
            EXPECT_LT(e.values[i - 1].value, e.values[i].value);
    }
    EXPECT_EQ(stored, 26);
    EXPECT_EQ(published, 19);
    EXPECT_STREQ(dbcache::enumerations().front().name, "AlertMethod");
    EXPECT_EQ(dbcache::findEnumeration(0x10020)->name, std::string("HttpVerion"));
    EXPECT_EQ(dbcache::findEnumeration(0x10003), nullptr);
}

TEST(EnumerationTable, TakesTheTextsOfMethodsAndServicesFromTheirTables) {
    const dbcache::EnumerationInfo* methods = dbcache::findEnumeration(0x10001);
    ASSERT_EQ(methods->values.size(), 6u);
    for (const auto& v : methods->values) EXPECT_EQ(v.text, notificationMethodName(v.value));
    const dbcache::EnumerationInfo* services = dbcache::findEnumeration(0x10004);
    ASSERT_EQ(services->values.size(), 15u);
    EXPECT_FALSE(services->lists(0));
    EXPECT_EQ(services->values[5].text, "Generic TCP");
    EXPECT_EQ(services->values[14].text, "Custom");
    EXPECT_FALSE(dbcache::findEnumeration(0x10019)->lists(6));
}

}  // namespace
}  // namespace dbtest
