// The checks of the property schema template that need more than one
// object: the order of the checks when a request fails two at once, the
// unique rule among siblings, bounds, the type of a request's value, the
// encoding of loaded slots and its filter, the inheritance exclusions, and
// the translation of inherited references below node classes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/dbcache/schema_init.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"
#include "tests/server/database/tqlengine/fake_handler.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

// Builds the entry as a record stores it, while request() below builds the value as a client sends
// it; the tests need both sides for the same property.
std::unique_ptr<mdb::Property> number(uint32_t v) {
    return std::make_unique<dbcache::StoredUnsigned>(kProp, v);
}

// The flags travel in a signed field, hence the cast. With inherited set, the request asks for the
// parent's value and v is only a filler.
std::unique_ptr<tql::property_t> request(uint32_t v, uint32_t flags = 0) {
    return tql::property_uint_t::create(kProp, v, int32_t(flags));
}

// The 0 is a placeholder that is_null overrides. A check that looked at the number first would
// take a null request for a real zero.
std::unique_ptr<tql::property_t> nullRequest() {
    auto q = tql::property_uint_t::create(kProp, 0);
    q->is_null = true;
    return q;
}

// --- objects among siblings -----------------------------------------------------

// A node holding the object under test (a check) and the siblings a case
// adds, each with a stored record.
struct Siblings : ::testing::Test {
    // The database must be open before any record is stored, and the node must exist before
    // object() can hang anything below it.
    void SetUp() override {
        openFixtureDatabase();
        parent = tree.add(classid::Node, freshId(), nullptr);
    }
    // This runs after the test body's locals are destroyed, so chains and slots made there no
    // longer count when the tree is judged.
    void TearDown() override { EXPECT_TRUE(tree.balanced()); }

    // A stored object below under: its value (none: no entry) and the
    // object it inherits from.
    FixtureHandler* object(FixtureHandler* under, uint32_t tqlClass, std::optional<uint32_t> value,
                           std::optional<NodeId> inherits = std::nullopt) {
        // The same fresh id goes to the handler and to its record, which ties the two together. A
        // null under gives an object without a parent in the tree; that is separate from inherits,
        // which names the record its values come from.
        NodeId id = freshId();
        auto entry = value ? number(*value) : nullptr;
        FixtureHandler* h = tree.add(tqlClass, id, under);
        // Without a value, a null pointer is passed and the record gets no entry for the property,
        // which is not the same as an entry holding an explicit null.
        h->setStorageRef(storeRecord(id, inherits, entry.get(), false, false));
        return h;
    }
    // A stored parent record holding value, for an object to inherit from.
    NodeId parentRecord(std::optional<uint32_t> value, bool null = false) {
        // Three states are possible: a value, an explicit null (an entry with the filler 0 and the
        // null mark), or no entry at all when both arguments are left out. Only a record is stored
        // and no handler joins the tree, so this parent can't be mistaken for a sibling.
        NodeId id = freshId();
        auto entry = value || null ? number(value.value_or(0)) : nullptr;
        storeRecord(id, std::nullopt, entry.get(), null, false);
        return id;
    }

    FixtureTree tree;
    FixtureHandler* parent = nullptr;
};

// The defaults describe a check below the node, with no stored value, no sibling and a null
// request. Each case names just what differs from that.
struct UniqueCase {
    const char* label;
    uint32_t flags = 0;
    bool withDefault = false;  // the schema's default is 7
    bool withParent = true;    // the object stands below the node
    uint32_t siblingClass = classid::Check;
    std::optional<uint32_t> sibling = std::nullopt;    // the sibling's own value
    // Takes precedence over sibling: when it is set, the sibling gets no entry of its own and
    // reads 7 through its parent record.
    bool siblingInheritsSeven = false;                 // the sibling inherits 7 instead
    std::optional<uint32_t> own = std::nullopt;        // the object's stored value
    std::optional<uint32_t> requested = std::nullopt;  // none: null
    bool duplicate = false;
};

// The cases turn on the number 7. With the default, the sibling is stored without an entry and
// still counts as holding 7, so a request for 7 collides. The null case has to be nullable, or it
// would be refused for the missing value before uniqueness mattered.
const UniqueCase kUniqueCases[] = {
    {.label = "a sibling of the same class holding the value is a duplicate",
     .sibling = 7,
     .requested = 7,
     .duplicate = true},
    {.label = "a sibling holding another value is none", .sibling = 8, .requested = 7},
    {.label = "a sibling of another class is not compared",
     .siblingClass = classid::CheckGroup,
     .sibling = 7,
     .requested = 7},
    {.label = "the object's own stored value is not compared", .own = 7, .requested = 7},
    {.label = "an object without a parent is never compared",
     .withParent = false,
     .sibling = 7,
     .requested = 7},
    {.label = "a null value is never compared", .flags = nullable, .sibling = 7},
    {.label = "a sibling's inherited value counts",
     .siblingInheritsSeven = true,
     .requested = 7,
     .duplicate = true},
    {.label = "a sibling's default counts", .withDefault = true, .requested = 7, .duplicate = true},
};

class Unique : public Siblings, public ::testing::WithParamInterface<UniqueCase> {};

// Goes through an update by hand: load the present value into the slot, lay the request over it,
// then run the final checks, which is where a duplicate is refused.
TEST_P(Unique, AmongSiblingsOfTheSameClass) {
    const UniqueCase& c = GetParam();
    FixtureHandler* self = object(c.withParent ? parent : nullptr, classid::Check, c.own);
    FixtureHandler* sibling = nullptr;
    // With neither a sibling value nor a default in the case, no sibling is made at all, so "own"
    // runs with the object alone among stored checks.
    if (c.siblingInheritsSeven)
        sibling = object(parent, c.siblingClass, std::nullopt, parentRecord(7));
    else if (c.sibling || c.withDefault)
        sibling = object(parent, c.siblingClass, c.sibling);
    // A handler that is not a stored object's never counts.
    tqltest::FakeHandler computed(classid::Check, 0);
    parent->addChild(&computed);

    // The two constructors differ in meaning: leaving the default out is not the same as a default
    // of 0, so the case must choose between them.
    auto schema = c.withDefault ? std::make_unique<dbcache::UnsignedKind>(kProp, c.flags, 7)
                                : std::make_unique<dbcache::UnsignedKind>(kProp, c.flags);
    schema->setUnique(true);
    InheritanceChain chain(self->storageRef());
    auto q = c.requested ? request(*c.requested) : nullRequest();
    ValueSlot slot;
    // The slot must be filled before fromTql, which works on the loaded state, and afterUpdate
    // must come last because it judges the result of both. The first two stay outside the try
    // block, so an exception from them fails the test instead of passing for a duplicate.
    schema->loadValue(chain, slot);
    schema->fromTql(*q, *self, chain, slot);
    try {
        schema->afterUpdate(*self, chain, slot);
        // Reached only when afterUpdate did not throw, so a case marked as duplicate fails here.
        EXPECT_FALSE(c.duplicate) << "accepted";
    } catch (const errors::tql_exists& e) {
        ASSERT_TRUE(c.duplicate) << e.text();
        // The sibling is dereferenced below, so a case that reports a duplicate without having
        // made one must stop here.
        ASSERT_NE(sibling, nullptr);
        EXPECT_EQ(e.code(), 4);
        EXPECT_EQ(e.text(), "EXISTS{" + tql::id_t::toString(sibling->id()) +
                                "} Duplicate value given for property comment");
        // The clashing object is reported twice, in the text and as an id of its own, and both
        // must name the sibling and not the object under test.
        EXPECT_EQ(e.existing(), sibling->id());
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, Unique, ::testing::ValuesIn(kUniqueCases),
                         testnames::ByLabel());

// Not-a-number compares unequal even to itself, so the request, the stored value and the sibling's
// value can all be NaN and still not clash. The empty refusal means that the update was accepted.
TEST_F(Siblings, ARealThatIsNotANumberIsNeverADuplicate) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // object() writes unsigned entries only, so real values need their own helper. The entry lives
    // on the stack and is gone once the helper returns; what remains is the stored record.
    auto stored = [&](FixtureHandler* under) {
        NodeId id = freshId();
        mdb::PropertyDouble entry(kProp, nan);
        FixtureHandler* h = tree.add(classid::Check, id, under);
        h->setStorageRef(storeRecord(id, std::nullopt, &entry, false, false));
        return h;
    };
    FixtureHandler* self = stored(parent);
    stored(parent);
    dbcache::RealKind schema(kProp, 0);
    schema.setUnique(true);
    InheritanceChain chain(self->storageRef());
    auto q = tql::property_real_t::create(kProp, nan);
    EXPECT_EQ(refusal(schema, q.get(), *self, chain), "");
}

// --- the order of the checks ----------------------------------------------------

struct OrderCase {
    // The error may hold the placeholder {sibling}, because the sibling's id is not known until
    // the test has created it.
    const char* label;
    uint32_t flags = 0;
    bool unique = false;
    std::optional<uint32_t> upper = std::nullopt;
    std::optional<uint32_t> own = std::nullopt;        // the object's stored value
    std::optional<uint32_t> inherited = std::nullopt;  // the parent's value
    bool parentNull = false;                           // the parent holds an explicit null
    std::optional<uint32_t> sibling = std::nullopt;
    // The request: a value, null, an inherit request, or a text.
    enum class Given { value, null, inherit, text } given = Given::value;
    // Read only when given is value; the other kinds of request ignore it.
    uint32_t value = 0;
    const char* error;
};

using Given = OrderCase::Given;

// Most cases break two rules at once and expect the one checked first. Together they give the
// order: the request's type, whether inheriting is allowed and possible, const, then null or
// duplicate, and bounds last. The numbers in the const message are not the property's values:
// changing 5 to 7 reports "0 vs. 0", and an inherit request reports 80000000 on the right.
const OrderCase kOrderCases[] = {
    {.label = "the request's type before every check",
     .flags = const_ | noInherit,
     .own = 5,
     .given = Given::text,
     .error = "Type mismatch for property comment struct tql::property_string_t is not struct "
              "tql::property_uint_t"},
    {.label = "inheritance refused before a const change",
     .flags = const_ | noInherit,
     .own = 5,
     .inherited = 9,
     .given = Given::inherit,
     .error = "Property comment does not allow inheritance"},
    {.label = "no parent before a const change",
     .flags = const_,
     .own = 5,
     .given = Given::inherit,
     .error = "afterUpdate cannot set property comment to be inherited"},
    {.label = "a const change before a missing value",
     .flags = const_,
     .own = 5,
     .given = Given::null,
     .error = "Cannot update const property comment: 0 vs. 0"},
    {.label = "a const change before the parent's null",
     .flags = const_,
     .own = 5,
     .parentNull = true,
     .given = Given::inherit,
     .error = "Cannot update const property comment: 0 vs. 80000000"},
    {.label = "a const change before a duplicate",
     .flags = const_,
     .unique = true,
     .own = 5,
     .sibling = 7,
     .value = 7,
     .error = "Cannot update const property comment: 0 vs. 0"},
    {.label = "a const change before a bound",
     .flags = const_,
     .upper = 10,
     .own = 5,
     .value = 20,
     .error = "Cannot update const property comment: 0 vs. 0"},
    {.label = "a missing value as null, never as out of range",
     .upper = 10,
     .own = 5,
     .given = Given::null,
     .error = "Null given for property comment"},
    {.label = "a duplicate before a bound",
     .unique = true,
     .upper = 10,
     .own = 5,
     .sibling = 20,
     .value = 20,
     .error = "EXISTS{{sibling}} Duplicate value given for property comment"},
    {.label = "an inherited value beyond a bound",
     .upper = 10,
     .own = 5,
     .inherited = 50,
     .given = Given::inherit,
     .error = "Value for comment too high"},
};

class CheckOrder : public Siblings, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(CheckOrder, OnlyTheFirstFailureIsReported) {
    const OrderCase& c = GetParam();
    std::optional<NodeId> from = std::nullopt;
    // Without either setting the object has no parent record, which is what makes an inherit
    // request fail with "cannot set property comment to be inherited".
    if (c.inherited || c.parentNull) from = parentRecord(c.inherited, c.parentNull);
    FixtureHandler* self = object(parent, classid::Check, c.own, from);
    FixtureHandler* sibling = c.sibling ? object(parent, classid::Check, c.sibling) : nullptr;
    // The bounded kind serves every case; where a case gives no upper bound, none is set and the
    // bound check has nothing to refuse.
    dbcache::BoundedUnsignedKind schema(kProp, c.flags);
    schema.setUnique(c.unique);
    if (c.upper) schema.setUpperBound(*c.upper);
    std::unique_ptr<tql::property_t> q;
    switch (c.given) {
        case Given::value:
            q = request(c.value);
            break;
        case Given::null:
            q = nullRequest();
            break;
        case Given::inherit:
            // The 0 must not be taken as the new value. In the case with a parent value of 50 and
            // a bound of 10, a 0 would pass; the expected "too high" shows that the parent's value
            // is what gets checked.
            q = request(0, inherited);
            break;
        case Given::text:
            // The text looks like a number on purpose: it is refused for its type and never
            // converted.
            q = tql::property_string_t::create(kProp, "5");
            break;
    }
    InheritanceChain chain(self->storageRef());
    LogCapture log;  // the chain reports a missing parent
    std::string expected = c.error;
    // Filled in only now, since the sibling's id comes from freshId at run time.
    if (sibling != nullptr)
        expected = fill(expected, "{sibling}", tql::id_t::toString(sibling->id()));
    EXPECT_EQ(refusal(schema, q.get(), *self, chain), expected);
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, CheckOrder, ::testing::ValuesIn(kOrderCases),
                         testnames::ByLabel());

// --- bounds ---------------------------------------------------------------------

struct BoundCase {
    // Schema and value are factories and not objects, because GoogleTest copies the parameters and
    // a unique_ptr can't be copied. It also delays building them until the test body runs, after
    // the database is open.
    const char* label;
    std::function<std::unique_ptr<dbcache::PropertySchema>()> schema;
    std::function<std::unique_ptr<tql::property_t>()> value;
    const char* error;  // "" when the value passes
};

// An empty optional leaves that side unbounded instead of setting it to zero. Callers must name T,
// since it can't be deduced from a plain number or nullopt. The bounds are captured by value
// because the returned function outlives this call.
template <class Kind, class T>
std::function<std::unique_ptr<dbcache::PropertySchema>()> bounded(std::optional<T> lower,
                                                                  std::optional<T> upper,
                                                                  uint32_t flags = 0) {
    return [=] {
        auto s = std::make_unique<Kind>(kProp, flags);
        if (lower) s->setLowerBound(*lower);
        if (upper) s->setUpperBound(*upper);
        return s;
    };
}

// T is deduced from the argument, so the suffixes and casts in the table decide which type reaches
// create: 4u stays unsigned and int64_t(1) << 32 is computed in 64 bits.
template <class Tql, class T>
std::function<std::unique_ptr<tql::property_t>()> given(T v) {
    return [=] { return Tql::create(kProp, v); };
}

// Has the signature of a value factory, so the table can name the function directly where other
// rows call given().
std::unique_ptr<tql::property_t> nullReal() {
    auto q = tql::property_real_t::create(kProp, 0);
    q->is_null = true;
    return q;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
using dbcache::BoundedCountKind, dbcache::BoundedDateKind, dbcache::BoundedRealKind,
    dbcache::BoundedSignedKind, dbcache::BoundedUnsignedKind, dbcache::DateKind;
using std::nullopt;
const char* const kLow = "Value for comment too low";
const char* const kHigh = "Value for comment too high";

// 0x80000000 lies between 5 and 0xfffffff0 as an unsigned number but would be negative, and so too
// low, if compared as signed. Dates have a range of their own, 0 to 4294967295, even in the plain
// DateKind; setting only an upper bound of 1000 still leaves -1 too low. NaN passes because it is
// neither below 0.5 nor above 1.5.
const BoundCase kBoundCases[] = {
    {"a signed value at its lower bound", bounded<BoundedSignedKind, int>(-10, 10),
     given<tql::property_int_t>(-10), ""},
    {"a signed value at its upper bound", bounded<BoundedSignedKind, int>(-10, 10),
     given<tql::property_int_t>(10), ""},
    {"a signed value below", bounded<BoundedSignedKind, int>(-10, 10),
     given<tql::property_int_t>(-11), kLow},
    {"a signed value above", bounded<BoundedSignedKind, int>(-10, 10),
     given<tql::property_int_t>(11), kHigh},
    {"an unsigned value compares unsigned", bounded<BoundedUnsignedKind, unsigned>(5, 0xfffffff0u),
     given<tql::property_uint_t>(0x80000000u), ""},
    {"an unsigned value above", bounded<BoundedUnsignedKind, unsigned>(5, 0xfffffff0u),
     given<tql::property_uint_t>(0xfffffff1u), kHigh},
    {"an unsigned value below", bounded<BoundedUnsignedKind, unsigned>(5, 0xfffffff0u),
     given<tql::property_uint_t>(4u), kLow},
    {"a count below", bounded<BoundedCountKind, unsigned>(1, nullopt),
     given<tql::property_uint_t>(0u), kLow},
    {"a date above its bound", bounded<BoundedDateKind, int64_t>(nullopt, 1000),
     given<tql::property_date_t>(int64_t(1001)), kHigh},
    {"a bounded date below zero", bounded<BoundedDateKind, int64_t>(nullopt, 1000),
     given<tql::property_date_t>(int64_t(-1)), kLow},
    {"a date below zero", [] { return std::make_unique<DateKind>(kProp, 0); },
     given<tql::property_date_t>(int64_t(-1)), kLow},
    {"a date beyond 32 bits", [] { return std::make_unique<DateKind>(kProp, 0); },
     given<tql::property_date_t>(int64_t(1) << 32), kHigh},
    {"the last date of 32 bits", [] { return std::make_unique<DateKind>(kProp, 0); },
     given<tql::property_date_t>((int64_t(1) << 32) - 1), ""},
    {"a real at its lower bound", bounded<BoundedRealKind, double>(0.5, 1.5),
     given<tql::property_real_t>(0.5), ""},
    {"a real at its upper bound", bounded<BoundedRealKind, double>(0.5, 1.5),
     given<tql::property_real_t>(1.5), ""},
    {"a real below", bounded<BoundedRealKind, double>(0.5, 1.5), given<tql::property_real_t>(0.49),
     kLow},
    {"a real above", bounded<BoundedRealKind, double>(0.5, 1.5), given<tql::property_real_t>(1.51),
     kHigh},
    {"a real that is not a number", bounded<BoundedRealKind, double>(0.5, 1.5),
     given<tql::property_real_t>(kNan), ""},
    {"null for a nullable bounded property", bounded<BoundedRealKind, double>(0.5, 1.5, nullable),
     nullReal, ""},
};

class Bounds : public ::testing::TestWithParam<BoundCase> {};

// Both ends belong to the range: for -10 to 10, the values -10 and 10 pass, while -11 and 11 are
// refused.
TEST_P(Bounds, AreInclusive) {
    openFixtureDatabase();
    FixtureHandler h(classid::Check, freshId());
    // An empty reference stands for an object that has no record yet, so nothing stored or
    // inherited can affect the result.
    InheritanceChain chain(mdb::ObjectRef{});
    auto schema = GetParam().schema();
    auto q = GetParam().value();
    EXPECT_EQ(refusal(*schema, q.get(), h, chain), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, Bounds, ::testing::ValuesIn(kBoundCases),
                         testnames::ByLabel());

// --- the type of a request's value ----------------------------------------------

struct TypeCase {
    const char* label;
    std::function<std::unique_ptr<dbcache::PropertySchema>()> schema;
    std::function<std::unique_ptr<tql::property_t>()> value;
    const char* error;
};

// The match has to be exact: an enumeration value is refused for a count although both are
// numeric. An address is expected as text, so a number is refused there too.
const TypeCase kTypeCases[] = {
    {"an unsigned number for a text", [] { return std::make_unique<dbcache::StringKind>(51, 0); },
     [] { return tql::property_uint_t::create(51, 1); },
     "Type mismatch for property name struct tql::property_uint_t is not struct "
     "tql::property_string_t"},
    {"a number for an address", [] { return std::make_unique<dbcache::IPv4Kind>(kProp, 0); },
     [] { return tql::property_uint_t::create(kProp, 1); },
     "Type mismatch for property comment struct tql::property_uint_t is not struct "
     "tql::property_string_t"},
    {"a station id for an unsigned number",
     [] { return std::make_unique<dbcache::UnsignedKind>(kProp, 0); },
     [] { return tql::property_gid_t::create(kProp, 1); },
     "Type mismatch for property comment struct tql::property_gid_t is not struct "
     "tql::property_uint_t"},
    {"an object for an object set",
     [] { return std::make_unique<dbcache::ObjectSetKind>(kProp, 0); },
     [] { return tql::property_object_t::create(kProp, {}); },
     "Type mismatch for property comment struct tql::property_object_t is not struct "
     "tql::property_object_set_t"},
    {"an enumeration value for a count",
     [] { return std::make_unique<dbcache::CountKind>(kProp, 0); },
     [] { return std::make_unique<tql::property_enum_t>(kProp, 1, 65548); },
     "Type mismatch for property comment struct tql::property_enum_t is not struct "
     "tql::property_uint_t"},
};

class RequestType : public ::testing::TestWithParam<TypeCase> {};

// The refusal comes from fromTql itself, before afterUpdate is reached, so an empty slot that was
// never loaded is enough.
TEST_P(RequestType, IsRefusedWithCode9) {
    openFixtureDatabase();
    FixtureHandler h(classid::Check, freshId());
    InheritanceChain chain(mdb::ObjectRef{});
    auto schema = GetParam().schema();
    ValueSlot slot;
    try {
        schema->fromTql(*GetParam().value(), h, chain, slot);
        // Without this line, a request that went through would leave the test with nothing checked
        // and it would pass.
        ADD_FAILURE() << "accepted";
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_EQ(e.text(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, RequestType, ::testing::ValuesIn(kTypeCases),
                         testnames::ByLabel());

// --- encoding a loaded slot -----------------------------------------------------

struct Encoding : ::testing::Test {
    void SetUp() override { openFixtureDatabase(); }
};

// The record exists but has no entry, so a non-null property has nothing to show. The result is 0
// and still carries the schema's computed flag, which the comparison covers.
TEST_F(Encoding, AMissingNonNullValueIsZeroWithAWarningPerCall) {
    mdb::ObjectRef ref = storeRecord(freshId(), std::nullopt, nullptr, false, false);
    dbcache::UnsignedKind schema(kProp, computed);
    InheritanceChain chain(ref);
    ValueSlot empty;
    LogCapture log;
    // Called twice to show that the warning is not limited to the first time: two calls must leave
    // two identical lines.
    for (int call = 0; call < 2; ++call) {
        auto v = schema.encode(empty, chain, 0);
        ASSERT_NE(v, nullptr);
        EXPECT_TRUE(*v == *tql::property_uint_t::create(kProp, 0, computed));
    }
    const std::string line = "Warning: Unable to load non-null property comment from " +
                             mdb::toString(ref) + " - will return default value";
    EXPECT_EQ(log.lines, (std::vector<std::pair<std::string, int32_t>>{{line, 0}, {line, 0}}));
}

// The counterpart of the missing value above: with no record behind the chain, an empty slot is
// normal, so it becomes null without a warning even though the schema is not nullable.
TEST_F(Encoding, ANewObjectEncodesNullWithoutAWarning) {
    dbcache::UnsignedKind schema(kProp, 0);
    InheritanceChain chain(mdb::ObjectRef{});
    ValueSlot empty;
    LogCapture log;
    auto v = schema.encode(empty, chain, 0);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->is_null);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Encoding, AnInheritedValueCarriesTheInheritedMark) {
    dbcache::StringKind schema(kProp, nullable);
    InheritanceChain chain(mdb::ObjectRef{});
    // The slot is filled by hand, so nothing is read from a record. Of its state only the
    // inherited bit reaches the encoded value; explicitValue stays internal, and the schema's
    // nullable flag is added.
    ValueSlot slot{std::make_unique<mdb::PropertyString>(kProp, "x"), inherited | explicitValue};
    auto v = schema.encode(slot, chain, 0);
    EXPECT_TRUE(*v == *tql::property_string_t::create(kProp, "x", int32_t(inherited | nullable)));
}

// A refusal shows in two ways: encodeInto adds no key to the map, and encode returns a null
// pointer, which is different from a property whose is_null is set.
TEST_F(Encoding, TheFilterLeavesThePropertyOutForTheObjectsItRefuses) {
    NodeId id = freshId();
    mdb::PropertyString entry(kProp, "x");
    mdb::ObjectRef ref = storeRecord(id, std::nullopt, &entry, false, false);
    dbcache::StringKind schema(kProp, 0);
    std::vector<uint32_t> contexts;
    // Records the context of each call, so the test can check both the answers and how often the
    // filter is asked.
    schema.setEncodeFilter([&](InheritanceChain& chain, uint32_t context) {
        EXPECT_EQ(chain.ref(), ref);
        contexts.push_back(context);
        return context != 7;
    });
    InheritanceChain chain(ref);
    tql::property_map map;
    schema.encodeInto(chain, map, 7);
    EXPECT_TRUE(map.empty());
    ValueSlot slot;
    schema.loadValue(chain, slot);
    EXPECT_EQ(schema.encode(slot, chain, 7), nullptr);
    schema.encodeInto(chain, map, 1);
    // Must stop the test on failure: map[kProp] below would otherwise insert an empty pointer and
    // dereference it.
    ASSERT_EQ(map.count(kProp), 1u);
    EXPECT_TRUE(*map[kProp] == *tql::property_string_t::create(kProp, "x"));
    // One question per encoding call, in order: encodeInto with 7, encode with 7, encodeInto with
    // 1. loadValue in between doesn't consult the filter.
    EXPECT_EQ(contexts, (std::vector<uint32_t>{7, 7, 1}));
}

// A row whose class makes objects without the value: the create passes
// and writes nothing, reading gives the zero value with the warning, and
// the object can be updated without ever holding the value.
TEST_F(Encoding, ARowAllowedToStayMissingIsCreatedWithoutItsValue) {
    dbcache::UnsignedKind schema(kProp, 0);
    schema.setMissingAllowed(true);
    FixtureHandler h(classid::Check, freshId());
    InheritanceChain created(mdb::ObjectRef{});
    // The null pointer means that the request doesn't mention the property. On an object without a
    // record this passes only because the value may stay missing.
    EXPECT_EQ(refusal(schema, nullptr, h, created), "");
    ValueSlot slot;
    schema.initialValue(slot);
    // The record must be begun before the schema serializes into its cache, and storeSerialized
    // then turns that cache into the stored object.
    mdb::SerializationCache& cache = beginRecord(freshId(), std::nullopt);
    schema.serialize(cache, created, slot);
    mdb::ObjectRef ref = mdb::storeSerialized(mdb::ObjectRef{});
    InheritanceChain stored(ref);
    // Reads the record directly, past the schema and its fallback to zero, to prove that no entry
    // was written.
    EXPECT_THROW(dbcache::StoredUnsigned(kProp).load(stored.level(0)),
                 mdb::error_implicit_nullprop);
    LogCapture log;
    tql::property_map map;
    schema.encodeInto(stored, map, 0);
    EXPECT_TRUE(*map[kProp] == *tql::property_uint_t::create(kProp, 0));
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(refusal(schema, nullptr, h, stored), "");
    // Schema, object and record stay the same and only the permission changes, so the refusal that
    // follows shows that the earlier pass depended on it.
    schema.setMissingAllowed(false);
    EXPECT_EQ(refusal(schema, nullptr, h, stored), "Null given for property comment");
}

// While the exclusions are on, an excluded property is never read from the
// parent; `comment` is one.
TEST_F(Encoding, AnExcludedPropertyIgnoresTheParentWhileTheExclusionsAreOn) {
    dbcache::initClassSchemas({});
    NodeId parentId = freshId();
    mdb::PropertyString parentValue(kProp, "parent's");
    storeRecord(parentId, std::nullopt, &parentValue, false, false);
    // The object has no entry of its own, so whatever is read can come only from the parent.
    mdb::ObjectRef ref = storeRecord(freshId(), parentId, nullptr, false, false);
    dbcache::StringKind schema(kProp, nullable);
    // Each read uses a new chain and slot, so nothing loaded under one setting can carry over to
    // the next. It returns the loaded slot and the encoded text together, as both paths have to
    // respect the exclusion.
    auto read = [&] {
        InheritanceChain chain(ref);
        ValueSlot slot;
        schema.loadValue(chain, slot);
        tql::property_map map;
        schema.encodeInto(chain, map, 0);
        return std::make_pair(slot.value != nullptr, map[kProp]->toString());
    };
    dbcache::setInheritanceExclusion(true);
    EXPECT_EQ(read(), std::make_pair(false, std::string("(null)")));
    // The switch is not part of the schema object, so it outlasts this test; turning it off here
    // also leaves it off for the tests that follow.
    dbcache::setInheritanceExclusion(false);
    EXPECT_EQ(read(), std::make_pair(true, std::string("\"parent's\"")));
}

// --- inherited references below node classes --------------------------------------

// A node class node holding a group config ("web") and a check config; a
// node holding the check group "web" and a check that inherits from the
// check config, whose reference names the group config.
struct InheritedReferences : ::testing::Test {
    // The two branches share no handler. What pairs the group config with the check group is the
    // equal text "web", held as kTag on one side and as kSiblingName on the other, so the two must
    // be changed together.
    void SetUp() override {
        openFixtureDatabase();
        FixtureHandler* ncNode = tree.add(classid::NodeClassNodeConfig, freshId(), nullptr);
        groupConfig = tree.add(classid::NodeClassCheckGroupConfig, freshId(), ncNode);
        groupConfig->setText(kTag, "web");
        checkConfig = tree.add(classid::NodeClassCheckConfig, freshId(), ncNode);
        FixtureHandler* node = tree.add(classid::Node, freshId(), nullptr);
        web = tree.add(classid::CheckGroup, freshId(), node);
        web->setText(kSiblingName, "web");
        check = tree.add(classid::Check, freshId(), node);
    }
    void TearDown() override { EXPECT_TRUE(tree.balanced()); }

    NodeId idOf(FixtureHandler* h) { return mdb::toNodeId(h->id()); }

    // The check config holds value; the check inherits from it.
    mdb::ObjectRef store(mdb::Property& value) {
        // The check's record gets no entry, so its value can come only from the check config,
        // which is stored first and named as the parent.
        storeRecord(idOf(checkConfig), std::nullopt, &value, false, false);
        return storeRecord(idOf(check), idOf(checkConfig), nullptr, false, false);
    }

    // Runs a whole inherit update and hands back the resulting value. Nothing is written to the
    // database, so a test can call it again on the same reference with other schema settings.
    template <class Kind>
    std::unique_ptr<mdb::Property> inherit(Kind& schema, mdb::ObjectRef ref) {
        InheritanceChain chain(ref);
        ValueSlot slot;
        schema.loadValue(chain, slot);
        // The request is an unsigned one for every Kind, even for references and sets. An inherit
        // request carries no usable value, so its type is not held against it.
        schema.fromTql(*request(0, inherited), *check, chain, slot);
        LogCapture log;  // translation traces
        schema.afterUpdate(*check, chain, slot);
        // Compared for equality and not as a bit test: explicitValue must not be set on a value
        // that was taken over from the parent.
        EXPECT_EQ(slot.state, inherited);
        return std::move(slot.value);
    }

    FixtureTree tree;
    FixtureHandler *groupConfig, *checkConfig, *web, *check;
};

TEST_F(InheritedReferences, AReferenceBecomesItsCounterpartBelowTheNode) {
    mdb::PropertyNodeId value(kProp, idOf(groupConfig));
    mdb::ObjectRef ref = store(value);
    dbcache::NodeRefKind schema(kProp, 0);
    auto got = inherit(schema, ref);
    EXPECT_EQ(static_cast<mdb::PropertyNodeId&>(*got).value, idOf(web));
    // With translation off, the same record yields the group config's own id, so the counterpart
    // was found during the update and had not been stored.
    schema.setTranslateInherited(false);
    got = inherit(schema, ref);
    EXPECT_EQ(static_cast<mdb::PropertyNodeId&>(*got).value, idOf(groupConfig));
}

// Each element is translated like a single reference: the set holding the group config becomes the
// set holding "web".
TEST_F(InheritedReferences, ASetBecomesTheSetOfCounterparts) {
    dbcache::StoredNodeIdSet value(kProp, {idOf(groupConfig)});
    mdb::ObjectRef ref = store(value);
    dbcache::ObjectSetKind schema(kProp, 0);
    auto got = inherit(schema, ref);
    EXPECT_EQ(static_cast<dbcache::StoredNodeIdSet&>(*got).elements,
              std::vector<NodeId>{idOf(web)});
    // Encoded without an entry of its own, the set is the parent's as the
    // parent stores it.
    InheritanceChain chain(ref);
    tql::property_map map;
    schema.encodeInto(chain, map, 0);
    auto* set = dynamic_cast<tql::property_object_set_t*>(map[kProp].get());
    ASSERT_NE(set, nullptr);
    // The modifiers must be exactly inherited, which marks the set as the parent's and adds no
    // other flag.
    EXPECT_EQ(uint32_t(set->modifiers), inherited);
    ASSERT_EQ(set->value.size(), 1u);
    // Plain encoding goes without the translation step of an update, so the id is the group
    // config's and not that of "web".
    EXPECT_EQ(set->value.begin()->id, groupConfig->id());
}

}  // namespace
}  // namespace dbtest
