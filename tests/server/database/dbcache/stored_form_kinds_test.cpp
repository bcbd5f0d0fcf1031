// The kinds that read older stored forms or take another request form: an
// SNMP object identifier given as text and its order, the state colours
// under `unit`, the unsigned value with its active flag (also as the older
// form of another property), and reals read from unsigned numbers.
#include "server/database/dbcache/stored_form_kinds.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/errors.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

// One entry of a record: its value, whether it is written as a null entry
// and whether it is marked inherited.
struct Entry {
    // Test parameters are copied by the framework, and the shared pointer lets the copies refer to
    // one value. It also lets storeEntries set the mark through a const Entry.
    std::shared_ptr<mdb::Property> value;
    bool null = false;
    // Kept beside the value and copied onto it by storeEntries, so a mark set directly on the
    // value would be overwritten.
    bool inherited = false;
};

// Writes all entries into one record under a fresh id and without a parent. "Inherited" in these
// tests thus comes from the stored mark alone.
mdb::ObjectRef storeEntries(const std::vector<Entry>& entries) {
    mdb::SerializationCache& c = beginRecord(freshId(), std::nullopt);
    for (const Entry& e : entries) {
        // The mark has to be on the value before it is handed over, for null entries as well:
        // "unit null" expects it back although no text is read.
        e.value->inherited = e.inherited;
        if (e.null)
            c.addNull(*e.value);
        else
            c.add(*e.value);
    }
    return mdb::storeSerialized(mdb::ObjectRef{});
}

// P cannot be deduced and is named by the caller. With no further arguments the value is built
// from the number alone, which is enough for null entries.
template <class P, class... Args>
std::shared_ptr<mdb::Property> entry(uint32_t number, Args... args) {
    return std::make_shared<P>(number, args...);
}

// What loadStored gives: the value's text, "implicit" or "explicit", and
// " inherited" behind it when the mark is set.
template <class Stored>
std::string loaded(const dbcache::PropertySchema& schema, mdb::ObjectRef ref,
                   const std::function<std::string(const Stored&)>& show) {
    // Callers pass storeEntries(...) as an argument, so the record is already stored when this
    // runs. Opening here must leave that record readable, and the callers open the database
    // themselves beforehand.
    openFixtureDatabase();
    InheritanceChain chain(ref);
    Stored out(schema.id());
    std::string result;
    try {
        // A missing value is reported by exception, not by a return value; show runs only when
        // loadStored comes back normally. "implicit" means that no usable entry was found,
        // "explicit" that the property was found to be null.
        schema.loadStored(out, chain);
        result = show(out);
    } catch (const mdb::error_implicit_nullprop&) {
        result = "implicit";
    } catch (const mdb::error_explicit_nullprop&) {
        result = "explicit";
    }
    // Read after the handlers on purpose: the mark can be set on out even when loadStored then
    // throws, which yields "explicit inherited".
    return result + (out.inherited ? " inherited" : "");
}

// --- object identifiers ------------------------------------------------------

struct OidCase {
    const char* label;
    // No text makes a null request, which is distinct from a request with an empty text.
    std::optional<std::string> text;
    std::vector<uint32_t> expected;
    std::string error;  // the EParseError's text, if any
};

class OidFromText : public ::testing::TestWithParam<OidCase> {
  protected:
    void SetUp() override { openFixtureDatabase(); }
};

TEST_P(OidFromText, SplitsAtPeriodsIntoWholeNumbers) {
    const OidCase& c = GetParam();
    dbcache::PropertySnmpOidSchema schema(kProp, nullable);
    FixtureHandler h(classid::Check, freshId());
    // An empty reference stands for an object that has no stored record yet.
    InheritanceChain chain(mdb::ObjectRef{});
    // The string needs some value even for a null request; the null flag on the next line is what
    // makes the difference.
    auto q = tql::property_string_t::create(kProp, c.text.value_or(""), int32_t(explicitValue));
    q->is_null = !c.text;
    ValueSlot slot;
    // The slot passes through the same three steps for each case: it gets its initial value, takes
    // the request, and is then finished by afterUpdate. A parse error from either of the last two
    // ends up in the handler.
    schema.initialValue(slot);
    try {
        schema.fromTql(*q, h, chain, slot);
        schema.afterUpdate(h, chain, slot);
        // Fails when a case that names an error gets this far. Errors of other types are not
        // caught below and fail the test by themselves.
        EXPECT_EQ(c.error, "") << "accepted";
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.text(), c.error);
        return;
    }
    // A null is accepted and leaves the slot without a value, so there are no elements to compare.
    if (!c.text) {
        EXPECT_FALSE(slot.value);
        return;
    }
    ASSERT_TRUE(slot.value);
    EXPECT_EQ(static_cast<mdb::PropertySnmpOid&>(*slot.value).elements, c.expected);
    EXPECT_EQ(slot.state, uint32_t(explicitValue));
}

// An empty piece counts as 0, so "1..3" gives 1, 0, 3. A leading blank is skipped but a trailing
// one is refused, and -1 wraps to 4294967295. The error quotes the offending piece and not the
// whole text: for "1.2 " it shows "2 " with its blank. Numbers are decimal, so "0x1f" is refused
// as a whole and not read as 0.
INSTANTIATE_TEST_SUITE_P(
    Texts, OidFromText,
    ::testing::Values(OidCase{"plain", "1.3.6.1.2.1", {1, 3, 6, 1, 2, 1}, ""},
                      OidCase{"one number", "42", {42}, ""},
                      OidCase{"empty piece reads zero", "1..3", {1, 0, 3}, ""},
                      OidCase{"leading blank", " 1.2", {1, 2}, ""},
                      OidCase{"negative wraps", "1.-1", {1, 0xFFFFFFFF}, ""},
                      OidCase{"letter", "1.3.x.1", {}, "Error parsing: \"x\""},
                      OidCase{"trailing blank", "1.2 ", {}, "Error parsing: \"2 \""},
                      OidCase{"hex", "1.0x1f", {}, "Error parsing: \"0x1f\""},
                      OidCase{"null text", std::nullopt, {}, ""}),
    testnames::ByLabel());

TEST(OidValues, AreTakenAsTheyAreAndOrderedElementByElement) {
    openFixtureDatabase();
    dbcache::PropertySnmpOidSchema schema(kProp, 0);
    FixtureHandler h(classid::Check, freshId());
    InheritanceChain chain(mdb::ObjectRef{});
    auto q = tql::property_oid_t::create(kProp, {1, 3, 6});
    EXPECT_EQ(refusal(schema, q.get(), h, chain), "");
    // Despite its name this is an unsigned number, chosen because it is neither an identifier nor
    // a text.
    auto text = tql::property_uint_t::create(kProp, 5);
    EXPECT_EQ(refusal(schema, text.get(), h, chain),
              "Type mismatch for property comment struct tql::property_uint_t is not struct "
              "tql::property_oid_t");

    auto cmp = [&](std::vector<uint32_t> a, std::vector<uint32_t> b) {
        return schema.compare(mdb::PropertySnmpOid(kProp, a), mdb::PropertySnmpOid(kProp, b));
    };
    // The first differing element decides; length matters only when one list is the start of the
    // other. {1,3,6,2} sorts after the longer {1,3,6,1,5} because 2 > 1 in fourth place, and {}
    // sorts before {0} because a missing element is not a zero.
    EXPECT_EQ(cmp({1, 3, 6, 1}, {1, 3, 6, 1, 2}), -1);
    EXPECT_EQ(cmp({1, 3, 6, 2}, {1, 3, 6, 1, 5}), 1);
    EXPECT_EQ(cmp({1, 3}, {1, 3}), 0);
    EXPECT_EQ(cmp({}, {0}), -1);
}

// --- state colours --------------------------------------------------------------

constexpr uint32_t kStateColors = 554;

struct ColoursCase {
    const char* label;
    std::vector<Entry> entries;
    std::string expected;
};

class StateColours : public ::testing::TestWithParam<ColoursCase> {};

TEST_P(StateColours, FallBackToTheUnitEntry) {
    openFixtureDatabase();
    dbcache::PropertyStateColorsSchema schema(kStateColors, nullable);
    // The quotes keep a stored text apart from the words "implicit" and "explicit" that loaded
    // returns for nulls.
    std::string got = loaded<mdb::PropertyString>(
        schema, storeEntries(GetParam().entries),
        [](const mdb::PropertyString& s) { return "\"" + s.value + "\""; });
    EXPECT_EQ(got, GetParam().expected);
}

using Text = mdb::PropertyString;

// Entry 2300 is consulted only when the record has no entry of its own. A null of its own is an
// answer and stops the search, so "g" is not seen. The mark on the older entry carries over to the
// result. An older entry of blob type cannot be read as text and gives "explicit", not "implicit".
INSTANTIATE_TEST_SUITE_P(
    Records, StateColours,
    ::testing::Values(
        ColoursCase{"own entry", {{entry<Text>(kStateColors, "red")}}, "\"red\""},
        ColoursCase{"own entry before the unit",
                    {{entry<Text>(kStateColors, "red")}, {entry<Text>(2300, "green")}},
                    "\"red\""},
        ColoursCase{
            "own null", {{entry<Text>(kStateColors), true}, {entry<Text>(2300, "g")}}, "explicit"},
        ColoursCase{
            "from the unit", {{entry<Text>(2300, "green"), false, true}}, "\"green\" inherited"},
        ColoursCase{"neither", {}, "implicit"},
        ColoursCase{"unit null", {{entry<Text>(2300), true, true}}, "explicit inherited"},
        ColoursCase{"unit as blob",
                    {{entry<mdb::PropertyBlob>(2300, std::vector<uint8_t>{1, 2})}},
                    "explicit"}),
    testnames::ByLabel());

// Loading tells a missing value from a stored null, but encoding has to give the client something:
// the property appears in the map with its null flag set.
TEST(StateColoursEncoding, ARecordWithNeitherEntryReadsNull) {
    openFixtureDatabase();
    dbcache::PropertyStateColorsSchema schema(kStateColors, nullable);
    InheritanceChain none(storeEntries({}));
    tql::property_map map;
    schema.encodeInto(none, map, 0);
    ASSERT_EQ(map.count(kStateColors), 1u);
    EXPECT_TRUE(map[kStateColors]->is_null);
    // The map still holds the null from the first call, so this also shows that encodeInto
    // replaces an existing key.
    InheritanceChain old(storeEntries({{entry<Text>(2300, "1:2:3")}}));
    schema.encodeInto(old, map, 0);
    EXPECT_EQ(static_cast<tql::property_string_t&>(*map[kStateColors]).value, "1:2:3");
}

// --- unsigned with active ---------------------------------------------------------

constexpr uint32_t kFrequency = 501;
// Number of the boolean entry that decides whether the value under kFrequency counts.
constexpr uint32_t kActive = 502;
constexpr uint32_t kCheckinFrequency = 200;

using Unsigned = dbcache::StoredUnsigned;

std::string showNumber(const Unsigned& v) { return std::to_string(v.value); }

struct ActiveCase {
    const char* label;
    std::vector<Entry> entries;
    std::string expected;
};

class ActiveCompanion : public ::testing::TestWithParam<ActiveCase> {};

TEST_P(ActiveCompanion, NullWhileInactive) {
    openFixtureDatabase();
    // The first number names the value to load and the last one its companion flag; both are
    // looked up in the same record.
    dbcache::PropertyUI32WithActiveSchema schema(kFrequency, nullable, kActive);
    EXPECT_EQ(loaded<Unsigned>(schema, storeEntries(GetParam().entries), showNumber),
              GetParam().expected);
}

// Both entries must be there: if either is missing, the result is "implicit", even when the value
// 300 is stored. With both present, a false flag or a null value gives "explicit".
INSTANTIATE_TEST_SUITE_P(
    Records, ActiveCompanion,
    ::testing::Values(
        ActiveCase{"active",
                   {{entry<Unsigned>(kFrequency, 300u)}, {entry<mdb::PropertyBool>(kActive, true)}},
                   "300"},
        ActiveCase{
            "inactive",
            {{entry<Unsigned>(kFrequency, 300u)}, {entry<mdb::PropertyBool>(kActive, false)}},
            "explicit"},
        ActiveCase{"no companion", {{entry<Unsigned>(kFrequency, 300u)}}, "implicit"},
        ActiveCase{"no value", {{entry<mdb::PropertyBool>(kActive, true)}}, "implicit"},
        ActiveCase{"null value",
                   {{entry<Unsigned>(kFrequency), true}, {entry<mdb::PropertyBool>(kActive, true)}},
                   "explicit"}),
    testnames::ByLabel());

// Three types make up the conversion: the kind of the new property, the schema that reads the
// older form, and the step that carries the old value into the new one.
TEST(ActiveCompanionAsOlderForm, IsReadForANewPropertyWithoutEntry) {
    openFixtureDatabase();
    using Converting =
        dbcache::PropertyConversionSchemaTemplate<dbcache::BoundedUnsignedKind,
                                                  dbcache::PropertyUI32WithActiveSchema,
                                                  dbcache::OldToNewAssign<Unsigned, Unsigned>>;
    // The older schema keeps its own numbers, 501 and 502, while the conversion itself is
    // registered under 200 with its own flags.
    Converting schema(dbcache::PropertyUI32WithActiveSchema(kFrequency, nullable, kActive),
                      kCheckinFrequency, uint32_t(nullable));
    // Each call stores a new record that has the older entries and none under 200, so the older
    // form must be used.
    auto active = [](bool on) {
        return storeEntries(
            {{entry<Unsigned>(kFrequency, 300u)}, {entry<mdb::PropertyBool>(kActive, on)}});
    };
    EXPECT_EQ(loaded<Unsigned>(schema, active(true), showNumber), "300");
    // The older schema's null passes through the conversion: 300 is stored, yet the new property
    // reads as an explicit null and not as missing.
    EXPECT_EQ(loaded<Unsigned>(schema, active(false), showNumber), "explicit");
    // With all three entries present the new property's own 60 wins over the active 300.
    EXPECT_EQ(loaded<Unsigned>(schema,
                               storeEntries({{entry<Unsigned>(kCheckinFrequency, 60u)},
                                             {entry<Unsigned>(kFrequency, 300u)},
                                             {entry<mdb::PropertyBool>(kActive, true)}}),
                               showNumber),
              "60");
}

TEST(ActiveCompanionBounds, RefuseWithTheRangeTexts) {
    openFixtureDatabase();
    // Built on kProp so that the refusals name the property comment. No record is stored, so the
    // check of a request does not depend on the companion flag being there.
    dbcache::PropertyUI32WithActiveSchema schema(kProp, nullable, kActive);
    schema.setLowerBound(10);
    schema.setUpperBound(20);
    FixtureHandler h(classid::Node, freshId());
    InheritanceChain chain(mdb::ObjectRef{});
    // Both bounds are inclusive: 10 and 20 pass, while 9 and 21, one step outside, are refused.
    // The literals decay to const char* in the pairs, which gives them all one type despite their
    // different lengths.
    for (auto [v, expected] : {std::pair{9u, "Value for comment too low"}, std::pair{10u, ""},
                               std::pair{20u, ""}, std::pair{21u, "Value for comment too high"}}) {
        auto q = tql::property_uint_t::create(kProp, v);
        EXPECT_EQ(refusal(schema, q.get(), h, chain), expected) << v;
    }
}

// --- reals from integers ----------------------------------------------------------

using Real = mdb::PropertyDouble;

struct RealCase {
    const char* label;
    std::vector<Entry> entries;
    std::string expected;
};

class RealFromInteger : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealFromInteger, ReadsTheOlderUnsignedForm) {
    openFixtureDatabase();
    // The 500.0 does not show up in the results below: a record without an entry is reported as
    // "implicit", and loadStored does not fill in that number.
    dbcache::PropertyRealIntConvSchema schema(510, nullable, 500.0);
    EXPECT_EQ(loaded<Real>(schema, storeEntries(GetParam().entries),
                           [](const Real& r) {
                               // One decimal place is enough to tell the forms apart in the
                               // output: the unsigned 80 comes out as "80.0" and the real 80.5 as
                               // "80.5".
                               char text[32];
                               std::snprintf(text, sizeof text, "%.1f", r.value);
                               return std::string(text);
                           }),
              GetParam().expected);
}

// Old and new form share the number 510 and differ only in the type of the entry. The conversion
// must keep the mark, for a null entry as well as for a value.
INSTANTIATE_TEST_SUITE_P(
    Records, RealFromInteger,
    ::testing::Values(RealCase{"real", {{entry<Real>(510, 80.5)}}, "80.5"},
                      RealCase{"unsigned", {{entry<Unsigned>(510, 80u)}}, "80.0"},
                      RealCase{"unsigned inherited",
                               {{entry<Unsigned>(510, 80u), false, true}},
                               "80.0 inherited"},
                      RealCase{"unsigned null inherited",
                               {{entry<Unsigned>(510), true, true}},
                               "explicit inherited"},
                      RealCase{"real null", {{entry<Real>(510), true}}, "explicit"},
                      RealCase{"none", {}, "implicit"}),
    testnames::ByLabel());

}  // namespace
}  // namespace dbtest
