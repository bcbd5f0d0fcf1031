// The property schemas over real records: one table of cases (what the
// object's record and its parent's hold, what a request gives) runs for
// every instance of the template and of the enumerations, through load,
// request, the checks after the update, serialization into the record,
// the encoding of the record before and after, and the load and encoding
// of what was written.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "server/database/dbcache/property_enum.h"
#include "server/database/dbcache/property_kinds.h"
#include "server/database/mdb/storage.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

// --- the instances ------------------------------------------------------------

enum class V { none, a, b, d, zero };

// One instance with three stored values (a, b and the default d) and the
// client values of a, b, d and of a missing non-null property.
struct Sample {
    std::string label;
    bool isEnum = false;
    std::function<std::unique_ptr<dbcache::PropertySchema>(uint32_t flags, bool withDefault,
                                                           bool withNullValue)>
        make;
    std::function<std::unique_ptr<mdb::Property>(V)> stored;
    std::function<std::unique_ptr<tql::property_t>(V, uint32_t flags)> client;
    std::function<bool(const mdb::Property&, const mdb::Property&)> equal;
};

void PrintTo(const Sample& s, std::ostream* os) { *os << s.label; }

template <class Schema>
using ClientValue =
    std::remove_cvref_t<decltype(std::declval<typename Schema::client_type&>().value)>;

template <class Schema>
constexpr bool isEnumSchema = requires {
    Schema::kTypeCode;
};

template <class Schema>
Sample sampleOf(std::string label, std::array<typename Schema::value_type, 3> s,
                std::array<ClientValue<Schema>, 4> c) {
    using Stored = typename Schema::stored_type;
    Sample out;
    out.label = std::move(label);
    out.isEnum = isEnumSchema<Schema>;
    out.make = [s](uint32_t flags, bool withDefault,
                   bool withNullValue) -> std::unique_ptr<dbcache::PropertySchema> {
        std::unique_ptr<Schema> schema;
        if (!withDefault)
            schema = std::make_unique<Schema>(kProp, flags);
        else if constexpr (isEnumSchema<Schema>)
            schema = std::make_unique<Schema>(kProp, flags, uint32_t(s[2]));
        else
            schema = std::make_unique<Schema>(kProp, flags, s[2]);
        if (withNullValue) schema->setNullValue(s[0]);
        return schema;
    };
    out.stored = [s](V which) -> std::unique_ptr<mdb::Property> {
        auto v = std::make_unique<Stored>(kProp);
        if (which == V::a) dbcache::storedValue(*v) = s[0];
        if (which == V::b) dbcache::storedValue(*v) = s[1];
        if (which == V::d) dbcache::storedValue(*v) = s[2];
        return v;
    };
    out.client = [c](V which, uint32_t flags) -> std::unique_ptr<tql::property_t> {
        auto v = std::make_unique<typename Schema::client_type>();
        v->name = kProp;
        v->modifiers = int32_t(flags);
        if constexpr (isEnumSchema<Schema>) v->enum_type = Schema::kTypeCode;
        switch (which) {
            case V::none:
                v->is_null = true;
                break;
            case V::a:
                v->value = c[0];
                break;
            case V::b:
                v->value = c[1];
                break;
            case V::d:
                v->value = c[2];
                break;
            case V::zero:
                v->value = c[3];
                break;
        }
        return v;
    };
    out.equal = [](const mdb::Property& x, const mdb::Property& y) {
        return dbcache::equalStored(static_cast<const Stored&>(x), static_cast<const Stored&>(y));
    };
    return out;
}

tql::object_ref_t ref(uint32_t n, tql::origin_t origin) {
    return tql::object_ref_t{tql::id_t{3, n}, std::move(origin)};
}

const tql::origin_t kNoLookup{{}, {}, 33};
const tql::origin_t kZeroOrigin{{}, {}, tql::DEFAULT_ORIGIN_TYPE};

std::vector<Sample> samples() {
    using namespace dbcache;
    using security::BigNum;
    using Bytes = std::vector<uint8_t>;
    using Version = tql::version_t;
    std::vector<Sample> all = {
        sampleOf<SignedKind>("Signed", {-5, 7, 42}, {-5, 7, 42, 0}),
        sampleOf<BoundedSignedKind>("BoundedSigned", {-5, 7, 42}, {-5, 7, 42, 0}),
        sampleOf<UnsignedKind>("Unsigned", {5, 7, 42}, {5, 7, 42, 0}),
        sampleOf<BoundedUnsignedKind>("BoundedUnsigned", {5, 7, 42}, {5, 7, 42, 0}),
        sampleOf<GidKind>("Gid", {0x01020304, 0x0a0b0c0d, 9}, {0x01020304, 0x0a0b0c0d, 9, 0}),
        sampleOf<CountKind>("Count", {3, 4, 10}, {3, 4, 10, 0}),
        sampleOf<BoundedCountKind>("BoundedCount", {3, 4, 10}, {3, 4, 10, 0}),
        sampleOf<DateKind>("Date", {1000000, 2000000, 86400}, {1000000, 2000000, 86400, 0}),
        sampleOf<BoundedDateKind>("BoundedDate", {1000000, 2000000, 86400},
                                  {1000000, 2000000, 86400, 0}),
        sampleOf<RealKind>("Real", {-1.5, 2.25, 10.0}, {-1.5, 2.25, 10.0, 0.0}),
        sampleOf<BoundedRealKind>("BoundedReal", {-1.5, 2.25, 10.0}, {-1.5, 2.25, 10.0, 0.0}),
        sampleOf<BoolKind>("Bool", {true, false, true}, {true, false, true, false}),
        sampleOf<StringKind>("String", {"alpha", "beta", "default"},
                             {"alpha", "beta", "default", ""}),
        sampleOf<BlobKind>("Blob", {Bytes{1, 2, 3}, Bytes{9}, Bytes{7, 7}},
                           {Bytes{1, 2, 3}, Bytes{9}, Bytes{7, 7}, Bytes{}}),
        sampleOf<BigNumKind>("BigNum", {BigNum(12345), BigNum(0xfffffff0), BigNum(7)},
                             {BigNum(12345), BigNum(0xfffffff0), BigNum(7), BigNum()}),
        sampleOf<VersionKind>("Version", {Version{1, 2}, Version{3, 4}, Version{5, 6}},
                              {Version{1, 2}, Version{3, 4}, Version{5, 6}, Version{}}),
        sampleOf<ObjectRefKind>("ObjectRef", {NodeId{3, 1}, NodeId{3, 2}, NodeId{3, 3}},
                                {ref(1, kNoLookup), ref(2, kNoLookup), ref(3, kNoLookup),
                                 tql::object_ref_t{{}, kZeroOrigin}}),
        sampleOf<NodeRefKind>("NodeRef", {NodeId{3, 1}, NodeId{3, 2}, NodeId{3, 3}},
                              {ref(1, originOf(1)), ref(2, originOf(2)), ref(3, originOf(3)),
                               tql::object_ref_t{{}, kZeroOrigin}}),
        sampleOf<ObjectSetKind>("ObjectSet",
                                {{{NodeId{3, 1}, NodeId{3, 2}}, {NodeId{3, 3}}, {NodeId{3, 2}}}},
                                {{{ref(1, originOf(1)), ref(2, originOf(2))},
                                  {ref(3, originOf(3))},
                                  {ref(2, originOf(2))},
                                  {}}}),
        sampleOf<StringListKind>("StringList", {{{"x", "y"}, {"z"}, {"d"}}},
                                 {{{"x", "y"}, {"z"}, {"d"}, {}}}),
        sampleOf<IPv4Kind>("IPv4", {0x0a000001, 0xc0a80101, 0x7f000001},
                           {"10.0.0.1", "192.168.1.1", "127.0.0.1", ""}),
        sampleOf<OidKind>("Oid", {{{1, 3, 6}, {1, 3, 7}, {2}}}, {{{1, 3, 6}, {1, 3, 7}, {2}, {}}}),
    };
#define KELVUN_STORED_ENUMERATION(Type, code)                                                    \
    all.push_back(sampleOf<PropertyEnumSchema<Type>>("Enum " #Type, {Type(1), Type(2), Type(3)}, \
                                                     {1, 2, 3, 0}));
#include "server/database/dbcache/stored_enumerations.def"
#undef KELVUN_STORED_ENUMERATION
    return all;
}

// --- the cases ----------------------------------------------------------------

// The object's own entry (unstored: a new object, whose slot starts from
// the initial value).
enum class Own { absent, a, aMarked, null, nullMarked, b, unstored };
// The inheritance parent: none named, named but missing, or its entry
// (nullMarked: a null it inherited itself).
enum class Parent { none, missing, absent, b, null, nullMarked };
// What the request gives: nothing, a value with flags 0, null, an inherit
// request (its value is ignored), a value marked inherited as given, a
// value with another bit of the top byte.
enum class Req { none, a, b, null, inherit, aGivenInherited, bGivenInherited, aTopBit };

enum class Entry { absent, value, null };

struct Held {
    V value = V::none;
    uint32_t state = 0;
};
struct Written {
    Entry kind = Entry::absent;
    V value = V::none;
    bool marked = false;
};
// A client value: the schema's flags and these bits.
struct Encoded {
    V value = V::none;
    uint32_t bits = 0;
};

struct Case {
    const char* label;
    uint32_t flags = 0;
    bool withDefault = false;
    bool withNullValue = false;
    Own own = Own::absent;
    Parent parent = Parent::none;
    Req request = Req::none;
    // A refusal after the update, for the template; the enumerations refuse
    // with enumError where their text differs.
    const char* error = nullptr;
    const char* enumError = nullptr;
    bool templateOnly = false;
    Held held{};
    Written entry{};
    // The encoding of the record as it was stored, and of the record
    // written from the slot.
    Encoded before{};
    Encoded after{};
    // Warnings of a missing non-null value, all from the first encoding.
    int warnings = 0;
};

constexpr uint32_t I = inherited;

const Case kCases[] = {
    // Reading what the records hold.
    {.label = "an own value is read and written back",
     .own = Own::a,
     .held = {V::a, 0},
     .entry = {Entry::value, V::a, false},
     .before = {V::a},
     .after = {V::a}},
    {.label = "an own value marked inherited follows the parent again",
     .own = Own::aMarked,
     .parent = Parent::b,
     .held = {V::b, I},
     .entry = {Entry::value, V::b, true},
     .before = {V::a, I},
     .after = {V::b, I}},
    {.label = "a noInherit property reads a marked entry as its own",
     .flags = noInherit,
     .own = Own::aMarked,
     .parent = Parent::b,
     .held = {V::a, 0},
     .entry = {Entry::value, V::a, false},
     .before = {V::a},
     .after = {V::a}},
    {.label = "a missing entry takes the parent's value",
     .own = Own::absent,
     .parent = Parent::b,
     .held = {V::b, I},
     .entry = {Entry::value, V::b, true},
     .before = {V::b, I},
     .after = {V::b, I}},
    {.label = "the default stands in for the parent's missing entry, marked inherited",
     .withDefault = true,
     .parent = Parent::absent,
     .held = {V::d, I},
     .entry = {Entry::value, V::d, true},
     .before = {V::d, I},
     .after = {V::d, I}},
    {.label = "nothing to inherit and no default is refused without nullable",
     .parent = Parent::absent,
     .error = "Null given for property comment",
     .before = {V::zero, I},
     .warnings = 1},
    {.label = "nothing to inherit is an inherited null with nullable",
     .flags = nullable,
     .parent = Parent::absent,
     .held = {V::none, I},
     .entry = {Entry::null, V::none, true},
     .before = {V::none, I},
     .after = {V::none, I}},
    {.label = "a missing non-null value is refused also when nothing changed",
     .error = "Null given for property comment",
     .before = {V::zero},
     .warnings = 1},
    {.label = "a missing nullable value stays absent",
     .flags = nullable,
     .held = {V::none, 0},
     .entry = {Entry::absent},
     .before = {V::none},
     .after = {V::none}},
    {.label = "the default stands in for a missing value",
     .withDefault = true,
     .held = {V::d, 0},
     .entry = {Entry::value, V::d, false},
     .before = {V::d},
     .after = {V::d}},
    {.label = "a nullable property reads its default but encodes null",
     .flags = nullable,
     .withDefault = true,
     .held = {V::d, 0},
     .entry = {Entry::value, V::d, false},
     .before = {V::none},
     .after = {V::d}},
    {.label = "an explicit null hides the parent's value",
     .flags = nullable,
     .own = Own::null,
     .parent = Parent::b,
     .held = {V::none, 0},
     .entry = {Entry::null, V::none, false},
     .before = {V::none},
     .after = {V::none}},
    {.label = "an explicit null marked inherited follows the parent again",
     .flags = nullable,
     .own = Own::nullMarked,
     .parent = Parent::b,
     .held = {V::b, I},
     .entry = {Entry::value, V::b, true},
     .before = {V::none, I},
     .after = {V::b, I}},
    {.label = "the null value reads as null without asking the parent",
     .flags = nullable,
     .withNullValue = true,
     .own = Own::a,
     .parent = Parent::b,
     .held = {V::none, 0},
     .entry = {Entry::null, V::none, false},
     .before = {V::none},
     .after = {V::none}},
    {.label = "a parent that cannot be found gives the default",
     .withDefault = true,
     .parent = Parent::missing,
     .held = {V::d, 0},
     .entry = {Entry::value, V::d, false},
     .before = {V::d},
     .after = {V::d}},
    // Requests.
    {.label = "a given value replaces the stored one",
     .own = Own::b,
     .request = Req::a,
     .held = {V::a, 0},
     .entry = {Entry::value, V::a, false},
     .before = {V::b},
     .after = {V::a}},
    {.label = "null given to a nullable property removes the entry",
     .flags = nullable,
     .own = Own::a,
     .request = Req::null,
     .held = {V::none, 0},
     .entry = {Entry::absent},
     .before = {V::a},
     .after = {V::none}},
    {.label = "null given beside a default is stored as an explicit null",
     .flags = nullable,
     .withDefault = true,
     .own = Own::a,
     .request = Req::null,
     .held = {V::none, 0},
     .entry = {Entry::null, V::none, false},
     .before = {V::a},
     .after = {V::none}},
    {.label = "null given to an inheriting object hides the parent's value",
     .flags = nullable,
     .own = Own::a,
     .parent = Parent::b,
     .request = Req::null,
     .held = {V::none, 0},
     .entry = {Entry::null, V::none, false},
     .before = {V::a},
     .after = {V::none}},
    {.label = "null given to a non-null property is refused",
     .own = Own::a,
     .request = Req::null,
     .error = "Null given for property comment",
     .before = {V::a}},
    {.label = "an inherit request takes the parent's value",
     .own = Own::a,
     .parent = Parent::b,
     .request = Req::inherit,
     .held = {V::b, I},
     .entry = {Entry::value, V::b, true},
     .before = {V::a},
     .after = {V::b, I}},
    {.label = "an inherit request on a noInherit property is refused",
     .flags = noInherit,
     .own = Own::a,
     .parent = Parent::b,
     .request = Req::inherit,
     .error = "Property comment does not allow inheritance",
     .before = {V::a}},
    {.label = "an inherit request without a parent is refused",
     .own = Own::a,
     .request = Req::inherit,
     .error = "afterUpdate cannot set property comment to be inherited",
     .enumError = "Enum afterUpdate Cannot set property comment to be inherited",
     .before = {V::a}},
    {.label = "an inherit request meets the parent's null",
     .flags = nullable,
     .own = Own::a,
     .parent = Parent::null,
     .request = Req::inherit,
     .held = {V::none, I},
     .entry = {Entry::null, V::none, true},
     .before = {V::a},
     .after = {V::none, I}},
    {.label = "an inherit request meeting the parent's null is refused without nullable",
     .own = Own::a,
     .parent = Parent::null,
     .request = Req::inherit,
     .error = "Null given for property comment",
     .before = {V::a}},
    // A derived node class's configuration holds such nulls for what
    // neither it nor its base sets.
    {.label = "an inherit request takes the default for a null the parent only inherited",
     .withDefault = true,
     .own = Own::a,
     .parent = Parent::nullMarked,
     .request = Req::inherit,
     .held = {V::d, I},
     .entry = {Entry::value, V::d, true},
     .before = {V::a},
     .after = {V::d, I}},
    {.label = "a missing entry reads the default for a null the parent only inherited",
     .withDefault = true,
     .parent = Parent::nullMarked,
     .held = {V::d, I},
     .entry = {Entry::value, V::d, true},
     .before = {V::d, I},
     .after = {V::d, I}},
    {.label = "an inherit request takes the default for the parent's missing entry",
     .withDefault = true,
     .own = Own::a,
     .parent = Parent::absent,
     .request = Req::inherit,
     .held = {V::d, I},
     .entry = {Entry::value, V::d, true},
     .before = {V::a},
     .after = {V::d, I}},
    {.label = "a value given as inherited is stored as given, marked",
     .parent = Parent::b,
     .request = Req::aGivenInherited,
     .held = {V::a, I | explicitValue},
     .entry = {Entry::value, V::a, true},
     .before = {V::b, I},
     .after = {V::a, I}},
    {.label = "the request's other top-byte bits are carried in the state",
     .request = Req::aTopBit,
     .held = {V::a, 0x01000000},
     .entry = {Entry::value, V::a, false},
     .before = {V::zero},
     .after = {V::a},
     .warnings = 1},
    // Constant properties.
    {.label = "a const property takes its own value again",
     .flags = const_,
     .own = Own::a,
     .request = Req::a,
     .held = {V::a, 0},
     .entry = {Entry::value, V::a, false},
     .before = {V::a},
     .after = {V::a}},
    {.label = "a const property refuses another value",
     .flags = const_,
     .own = Own::a,
     .request = Req::b,
     .error = "Cannot update const property comment: 0 vs. 0",
     .enumError = "Cannot update const property comment",
     .before = {V::a}},
    {.label = "a const inherited value made the object's own is a change",
     .flags = const_,
     .parent = Parent::b,
     .request = Req::b,
     .error = "Cannot update const property comment: 80000000 vs. 0",
     .templateOnly = true,
     .before = {V::b, I}},
    {.label = "a const inherited value given again as inherited is no change",
     .flags = const_,
     .parent = Parent::b,
     .request = Req::bGivenInherited,
     .held = {V::b, I | explicitValue},
     .entry = {Entry::value, V::b, true},
     .before = {V::b, I},
     .after = {V::b, I}},
    {.label = "a const property of a stored object refuses a first value",
     .flags = const_ | nullable,
     .request = Req::a,
     .error = "Cannot update const property comment: 0 vs. 0",
     .enumError = "Cannot update const property comment",
     .before = {V::none}},
    {.label = "a const property refuses null",
     .flags = const_ | nullable,
     .own = Own::a,
     .request = Req::null,
     .error = "Cannot update const property comment: 0 vs. 0",
     .enumError = "Cannot update const property comment",
     .before = {V::a}},
    // New objects.
    {.label = "a new object sets a const property freely",
     .flags = const_,
     .own = Own::unstored,
     .request = Req::a,
     .held = {V::a, 0},
     .entry = {Entry::value, V::a, false},
     .before = {V::none},
     .after = {V::a}},
    {.label = "a new object without a non-null value is refused",
     .own = Own::unstored,
     .error = "Null given for property comment",
     .before = {V::none}},
    {.label = "a new object starts from the initial value",
     .withDefault = true,
     .own = Own::unstored,
     .held = {V::d, 0},
     .entry = {Entry::value, V::d, false},
     .before = {V::d},
     .after = {V::d}},
};

std::pair<V, uint32_t> requestOf(Req r) {
    switch (r) {
        case Req::none:
        case Req::a:
            return {V::a, 0};
        case Req::b:
            return {V::b, 0};
        case Req::null:
            return {V::none, 0};
        case Req::inherit:
            return {V::a, inherited};
        case Req::aGivenInherited:
            return {V::a, inherited | explicitValue};
        case Req::bGivenInherited:
            return {V::b, inherited | explicitValue};
        case Req::aTopBit:
            return {V::a, 0x01000000};
    }
    return {V::none, 0};
}

std::string describe(const tql::property_t* v) {
    if (v == nullptr) return "(nothing)";
    char flags[16];
    std::snprintf(flags, sizeof flags, "%x", uint32_t(v->modifiers));
    return v->toString() + " flags " + flags;
}

class Instances : public ::testing::TestWithParam<Sample> {
  protected:
    void SetUp() override {
        openFixtureDatabase();
        references.emplace();
    }

    void run(const Sample& s, const Case& c);

    std::optional<ReferenceTree> references;
};

void Instances::run(const Sample& s, const Case& c) {
    LogCapture log;
    const NodeId ownId = freshId();
    std::optional<NodeId> inherits;
    if (c.parent == Parent::missing) inherits = freshId();
    if (c.parent != Parent::none && c.parent != Parent::missing) {
        NodeId parentId = freshId();
        std::unique_ptr<mdb::Property> entry;
        if (c.parent != Parent::absent) entry = s.stored(V::b);
        const bool parentNull = c.parent == Parent::null || c.parent == Parent::nullMarked;
        storeRecord(parentId, std::nullopt, entry.get(), parentNull,
                    c.parent == Parent::nullMarked);
        inherits = parentId;
    }
    mdb::ObjectRef ref{};
    if (c.own != Own::unstored) {
        std::unique_ptr<mdb::Property> entry;
        if (c.own == Own::a || c.own == Own::aMarked) entry = s.stored(V::a);
        if (c.own == Own::b) entry = s.stored(V::b);
        if (c.own == Own::null || c.own == Own::nullMarked) entry = s.stored(V::none);
        bool marked = c.own == Own::aMarked || c.own == Own::nullMarked;
        bool null = c.own == Own::null || c.own == Own::nullMarked;
        ref = storeRecord(ownId, inherits, entry.get(), null, marked);
    }
    auto schema = s.make(c.flags, c.withDefault, c.withNullValue);
    auto expectEncoded = [&](mdb::ObjectRef at, const Encoded& e, const char* when) {
        InheritanceChain chain(at);
        tql::property_map map;
        schema->encodeInto(chain, map, 0);
        auto expected = s.client(e.value, c.flags | e.bits);
        auto it = map.find(kProp);
        const tql::property_t* got = it == map.end() ? nullptr : it->second.get();
        EXPECT_TRUE(got != nullptr && *got == *expected)
            << when << ": " << describe(got) << ", expected " << describe(expected.get());
    };
    expectEncoded(ref, c.before, "before");
    const std::string warning = "Warning: Unable to load non-null property comment from " +
                                mdb::toString(ref) + " - will return default value";
    auto warnings = [&] {
        int n = 0;
        for (const auto& [text, category] : log.lines)
            if (text.rfind("Warning:", 0) == 0) {
                EXPECT_EQ(text, warning);
                EXPECT_EQ(category, 0);
                ++n;
            }
        return n;
    };

    FixtureHandler handler(classid::Check, ownId);
    InheritanceChain chain(ref);
    if (inherits && c.own == Own::unstored) chain.setInheritsOverride(*inherits);
    ValueSlot slot;
    if (c.own == Own::unstored)
        schema->initialValue(slot);
    else
        schema->loadValue(chain, slot);
    if (c.request != Req::none) {
        auto [value, flags] = requestOf(c.request);
        schema->fromTql(*s.client(value, flags), handler, chain, slot);
    }
    const char* error = s.isEnum && c.enumError != nullptr ? c.enumError : c.error;
    try {
        schema->afterUpdate(handler, chain, slot);
        EXPECT_EQ(error, nullptr) << "accepted";
    } catch (const errors::tql& e) {
        if (error == nullptr)
            ADD_FAILURE() << "refused: " << e.text();
        else
            EXPECT_EQ(e.text(), error);
        EXPECT_EQ(warnings(), c.warnings);
        return;
    }
    if (error != nullptr) return;

    EXPECT_EQ(slot.state, c.held.state);
    if (c.held.value == V::none)
        EXPECT_EQ(slot.value, nullptr);
    else
        EXPECT_TRUE(slot.value && s.equal(*slot.value, *s.stored(c.held.value))) << "held value";

    mdb::SerializationCache& cache =
        beginRecord(c.own == Own::unstored ? freshId() : ownId, inherits);
    schema->serialize(cache, chain, slot);
    mdb::ObjectRef written = mdb::storeSerialized(ref);

    auto entry = s.stored(V::none);
    Written got{Entry::value, V::none, false};
    try {
        entry->load(mdb::ObjectBuffer::load(written));
        got.marked = entry->inherited;
    } catch (const mdb::error_explicit_nullprop&) {
        got = {Entry::null, V::none, entry->inherited};
    } catch (const mdb::error_implicit_nullprop&) {
        got = {Entry::absent, V::none, false};
    }
    EXPECT_EQ(int(got.kind), int(c.entry.kind)) << "entry written";
    EXPECT_EQ(got.marked, c.entry.marked) << "inherited mark written";
    if (got.kind == Entry::value && c.entry.kind == Entry::value) {
        EXPECT_TRUE(s.equal(*entry, *s.stored(c.entry.value))) << "value written";
    }
    expectEncoded(written, c.after, "after");

    // The written record loads as the held value (the top byte but the
    // inherited mark is not stored), and the slot encodes as the record
    // does, but that a null slot of the template carries no mark.
    InheritanceChain reread(written);
    ValueSlot loaded;
    schema->loadValue(reread, loaded);
    EXPECT_EQ(loaded.state, c.held.state & inherited) << "state loaded";
    EXPECT_EQ(loaded.value == nullptr, slot.value == nullptr) << "value loaded";
    if (loaded.value && slot.value) {
        EXPECT_TRUE(s.equal(*loaded.value, *slot.value)) << "value loaded";
    }
    Encoded fromSlot = c.after;
    if (!slot.value && !s.isEnum) fromSlot.bits = 0;
    auto encodedSlot = schema->encode(slot, reread, 0);
    auto expected = s.client(fromSlot.value, c.flags | fromSlot.bits);
    EXPECT_TRUE(encodedSlot && *encodedSlot == *expected)
        << "slot: " << describe(encodedSlot.get()) << ", expected " << describe(expected.get());
    EXPECT_EQ(warnings(), c.warnings);
}

TEST_P(Instances, RoundTripThroughRecords) {
    const Sample& s = GetParam();
    for (const Case& c : kCases) {
        if (c.templateOnly && s.isEnum) continue;
        SCOPED_TRACE(c.label);
        run(s, c);
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, Instances, ::testing::ValuesIn(samples()),
                         testnames::ByLabel());

}  // namespace
}  // namespace dbtest
