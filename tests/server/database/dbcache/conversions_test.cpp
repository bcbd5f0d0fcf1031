// The conversions between stored and client values (addresses, object
// references and their sets) and the schemas that read a property's older
// stored forms, over real records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/units.h"
#include "server/database/dbcache/property_conversion.h"
#include "server/database/dbcache/property_kinds.h"
#include "tests/param_names.h"
#include "tests/server/database/dbcache/fixture.h"
#include "tests/server/database/dbcache/property_fixture.h"

namespace dbtest {
namespace {

using namespace dbcache::pflag;
using dbcache::InheritanceChain;
using dbcache::ValueSlot;

struct Conversions : ::testing::Test {
    void SetUp() override { openFixtureDatabase(); }

    // The request's value through fromTql and afterUpdate into a new
    // object's slot.
    ValueSlot given(const dbcache::PropertySchema& schema, const tql::property_t& value) {
        // The handler gets a fresh id and the chain starts from a null object, so there is no
        // stored value to read or inherit and the slot holds only what the request gave.
        FixtureHandler h(classid::Check, freshId());
        InheritanceChain chain(mdb::ObjectRef{});
        ValueSlot slot;
        schema.fromTql(value, h, chain, slot);
        // Runs after fromTql because it works on the slot that fromTql has filled. An exception
        // from either call passes through to the test, which is how refused values are checked.
        schema.afterUpdate(h, chain, slot);
        return slot;
    }
    // The client value of a stored object whose record holds entry.
    tql::property_ptr encoded(const dbcache::PropertySchema& schema, mdb::Property& entry) {
        // The record is stored first and read back through a chain, so the value passes through
        // its stored form and is not taken from entry directly.
        mdb::ObjectRef ref = storeRecord(freshId(), std::nullopt, &entry, false, false);
        InheritanceChain chain(ref);
        tql::property_map map;
        schema.encodeInto(chain, map, 0);
        return map[schema.id()];
    }

    // Being a member, the tree is constructed before SetUp opens the database.
    ReferenceTree tree;
};

// --- addresses ------------------------------------------------------------------

struct AddressCase {
    const char* label;
    // Used in both directions: it is the request's text and, for a valid address, also the text
    // expected when the stored number is encoded again.
    const char* text;
    std::optional<uint32_t> stored;  // none: no value
    const char* error;               // "" when taken
};

const AddressCase kAddressCases[] = {
    {"four numbers", "10.0.0.1", 0x0a000001, ""},
    {"the highest address", "255.255.255.255", 0xffffffff, ""},
    {"the empty text is no value", "", std::nullopt, ""},
    {"three numbers", "1.2.3", std::nullopt,
     "Malformed IP address: \"1.2.3\", while updating comment"},
    {"a part above 255", "1.2.3.256", std::nullopt,
     "Malformed IP address: \"1.2.3.256\", while updating comment"},
    {"an empty part", "1..3.4", std::nullopt,
     "Malformed IP address: \"1..3.4\", while updating comment"},
    {"a part that is no number", "1.2.3.x", std::nullopt,
     "Error parsing: \"x\", while updating comment"},
};

// The parameter is mixed in through WithParamInterface so that Conversions itself stays a plain
// fixture, which TEST_F also uses.
class Addresses : public Conversions, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(Addresses, AreDottedTextsOfAStoredNumber) {
    const AddressCase& c = GetParam();
    dbcache::IPv4Kind schema(kProp, nullable);
    try {
        ValueSlot slot = given(schema, *tql::property_string_t::create(kProp, c.text));
        // Reached only when nothing was thrown, so a bad text that was accepted fails here.
        ASSERT_STREQ(c.error, "");
        ASSERT_EQ(slot.value != nullptr, c.stored.has_value());
        // The empty text leaves the slot without a value, so there is nothing to encode back.
        if (!c.stored) return;
        auto& number = static_cast<dbcache::StoredUnsigned&>(*slot.value);
        EXPECT_EQ(number.value, *c.stored);
        EXPECT_TRUE(*encoded(schema, number) ==
                    *tql::property_string_t::create(kProp, c.text, nullable));
    } catch (const errors::tql& e) {
        // Both kinds of refusal, the malformed address and the unparsable number, carry the same
        // code and differ only in their text.
        EXPECT_EQ(e.code(), 10);
        // For a valid address the expected error is "", so an unexpected exception fails this
        // comparison.
        EXPECT_EQ(e.text(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, Addresses, ::testing::ValuesIn(kAddressCases),
                         testnames::ByLabel());

// --- identifiers given by a request ---------------------------------------------

struct IdCase {
    const char* label;
    // Identifiers can have any length here, while a node id has exactly two numbers, so only the
    // lengths two and zero can be converted.
    tql::id_t id;
    std::optional<NodeId> stored;  // none: refused
};

const IdCase kIdCases[] = {
    {"two numbers", tql::id_t{3, 1}, NodeId{3, 1}},
    {"the empty identifier is the null node id", tql::id_t{}, NodeId{}},
    {"one number", tql::id_t{3}, std::nullopt},
    {"three numbers", tql::id_t{3, 1, 4}, std::nullopt},
};

class Identifiers : public Conversions, public ::testing::WithParamInterface<IdCase> {};

TEST_P(Identifiers, AreTwoNumbersOrNone) {
    const IdCase& c = GetParam();
    const std::string anomaly = "toNodeId invoked on an id_t of size != 2, while updating comment";
    // The two reference kinds differ in how they read a stored id, but must accept and refuse the
    // same identifiers with the same message.
    for (bool lookup : {false, true}) {
        SCOPED_TRACE(lookup ? "with origin" : "without origin");
        std::unique_ptr<dbcache::PropertySchema> schema;
        if (lookup)
            schema = std::make_unique<dbcache::NodeRefKind>(kProp, 0);
        else
            schema = std::make_unique<dbcache::ObjectRefKind>(kProp, 0);
        try {
            ValueSlot slot =
                given(*schema, *tql::property_object_t::create(kProp, tql::object_ref_t{c.id, {}}));
            // Fails when an identifier that should be refused was converted without an exception.
            ASSERT_TRUE(c.stored.has_value());
            // Both kinds store a plain node id, so one cast serves either schema.
            EXPECT_EQ(static_cast<mdb::PropertyNodeId&>(*slot.value).value, *c.stored);
        } catch (const errors::db_anomaly& e) {
            EXPECT_FALSE(c.stored.has_value());
            EXPECT_EQ(e.text(), anomaly);
        }
    }
    // The same identifier is tried once more as a member of a set, next to the valid 3.2. One bad
    // member refuses the whole set with the same message as a single reference.
    dbcache::ObjectSetKind set(kProp, 0);
    try {
        tql::object_set_t members = {tql::object_ref_t{tql::id_t{3, 2}, {}},
                                     tql::object_ref_t{c.id, {}}};
        ValueSlot slot = given(set, *tql::property_object_set_t::create(kProp, members));
        ASSERT_TRUE(c.stored.has_value());
        // In the set's order, which is the identifiers' order.
        std::vector<NodeId> expected = {*c.stored, NodeId{3, 2}};
        // The members were written as 3.2 and then the case's identifier, but 3.1 sorts before 3.2
        // and is expected first. The empty identifier is kept as a null node id in front and is
        // not dropped from the set.
        EXPECT_EQ(static_cast<dbcache::StoredNodeIdSet&>(*slot.value).elements, expected);
    } catch (const errors::db_anomaly& e) {
        EXPECT_FALSE(c.stored.has_value());
        EXPECT_EQ(e.text(), anomaly);
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, Identifiers, ::testing::ValuesIn(kIdCases),
                         testnames::ByLabel());

// --- stored references as client values -------------------------------------------

struct ReferenceCase {
    const char* label;
    NodeId stored;
    // The reference with its origin when it reads as one; none: null.
    std::optional<tql::object_ref_t> withLookup;
    // Expected from the kind that makes no lookup. It has no null case: even a dangling or null
    // node id comes back as a reference.
    tql::object_ref_t withoutLookup;
};

// The origin of a reference that was converted without a lookup. NodeRefKind gives it for 0.2 and
// 0.3, ObjectRefKind for every case of the table.
const tql::origin_t kFixed{{}, {}, 33};

// For 9.9, which has no object, the two kinds part ways: NodeRefKind looks it up, finds nothing
// and gives null, while ObjectRefKind passes 9.9 on with the fixed origin. The null node id
// becomes an empty identifier, not one of two zeros.
const ReferenceCase kReferenceCases[] = {
    {"an object that exists carries its origin", NodeId{3, 1},
     tql::object_ref_t{tql::id_t{3, 1}, originOf(1)}, tql::object_ref_t{tql::id_t{3, 1}, kFixed}},
    {"0.2 converts without a lookup", NodeId{0, 2}, tql::object_ref_t{tql::id_t{0, 2}, kFixed},
     tql::object_ref_t{tql::id_t{0, 2}, kFixed}},
    {"0.3 converts without a lookup", NodeId{0, 3}, tql::object_ref_t{tql::id_t{0, 3}, kFixed},
     tql::object_ref_t{tql::id_t{0, 3}, kFixed}},
    {"a dangling reference reads as null", NodeId{9, 9}, std::nullopt,
     tql::object_ref_t{tql::id_t{9, 9}, kFixed}},
    {"the null node id", NodeId{}, std::nullopt, tql::object_ref_t{tql::id_t{}, kFixed}},
};

class References : public Conversions, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(References, ReadAsObjectReferences) {
    const ReferenceCase& c = GetParam();
    // A handler for 0.2 is never asked.
    tree.add(classid::Check, NodeId{0, 2}, nullptr)->setOrigin(originOf(9));
    // The handler added for 0.2 has origin 9, while the table expects the fixed origin, so a
    // lookup of 0.2 would show up as a mismatch.
    mdb::PropertyNodeId entry(kProp, c.stored);
    tql::property_ptr got = encoded(dbcache::NodeRefKind(kProp, 0), entry);
    auto expected =
        tql::property_object_t::create(kProp, c.withLookup.value_or(tql::object_ref_t{}));
    // A null property is built from an empty reference and marked afterwards. The mark is what
    // separates it from a valid property that holds an empty reference.
    expected->is_null = !c.withLookup;
    EXPECT_TRUE(*got == *expected) << got->toString();
    // The same entry is read again by the kind without lookup, so any difference between the
    // results comes from the schema and not from the stored value.
    got = encoded(dbcache::ObjectRefKind(kProp, 0), entry);
    EXPECT_TRUE(*got == *tql::property_object_t::create(kProp, c.withoutLookup)) << got->toString();
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, References, ::testing::ValuesIn(kReferenceCases),
                         testnames::ByLabel());

TEST_F(Conversions, ASetLeavesOutTheObjectsThatNoLongerExist) {
    // The entry lists 3.2 before 3.1 with the dangling 9.9 between them. Only 9.9 disappears; the
    // two others stay, each with its own origin, and the missing one leaves no null member behind.
    dbcache::StoredNodeIdSet entry(kProp, {NodeId{3, 2}, NodeId{9, 9}, NodeId{3, 1}});
    tql::property_ptr got = encoded(dbcache::ObjectSetKind(kProp, 0), entry);
    tql::object_set_t expected = {tql::object_ref_t{tql::id_t{3, 1}, originOf(1)},
                                  tql::object_ref_t{tql::id_t{3, 2}, originOf(2)}};
    EXPECT_TRUE(*got == *tql::property_object_set_t::create(kProp, expected)) << got->toString();
}

// --- older stored forms ------------------------------------------------------------

// What a record holds of a converted property: the new form, the old form
// (under the old number, or under the new one in the old class).
struct FormCase {
    const char* label;
    // absent writes nothing to the record, null writes an explicit null, and nullMarked writes an
    // explicit null that also has the inherited mark.
    enum class Form { absent, value, null, nullMarked } current, old;
    // Marks an old form that holds a value. The marked null has its own form instead, so this
    // stays false there.
    bool oldMarked = false;
    // What loadValue gives: the value of which form, and its state.
    enum class Read { none, current, old } read;
    // The flags expected in the slot. They are checked even when no value is read, because an old
    // explicit null can still pass on its mark.
    uint32_t state = 0;
};

using Form = FormCase::Form;
using Read = FormCase::Read;

// The fields are set by position: label, new form, old form, mark of the old form, what is read,
// state. An explicit null counts as a present new form, so {null, value} reads as none and does
// not fall back to the old value.
const FormCase kFormCases[] = {
    {"the new form alone", Form::value, Form::absent, false, Read::current},
    {"the old form alone is converted", Form::absent, Form::value, false, Read::old},
    {"the old form keeps its inherited mark", Form::absent, Form::value, true, Read::old,
     inherited},
    {"the new form wins over the old", Form::value, Form::value, false, Read::current},
    {"an explicit null of the new form hides the old", Form::null, Form::value, false, Read::none},
    {"neither form is absent", Form::absent, Form::absent, false, Read::none},
    {"an old explicit null keeps its mark", Form::absent, Form::nullMarked, false, Read::none,
     inherited},
};

// One converting schema: how its records are built and what it reads.
struct Converter {
    const char* label;
    // A factory and not a schema, because ValuesIn copies its elements and a struct that owned a
    // unique_ptr could not be copied.
    std::function<std::unique_ptr<dbcache::PropertySchema>()> make;
    // Equal to kProp when the property kept its number and only its stored class changed,
    // otherwise kOld. The test builds its records differently for the two.
    uint32_t oldNumber;
    // The values must differ once converted, for example 1 for the new form and 2 for the old, or
    // the test could not tell which form was read.
    std::function<std::unique_ptr<mdb::Property>(uint32_t number)> current, old;
    // The stored value the old form converts to.
    std::function<std::unique_ptr<mdb::Property>()> converted;
    // Takes the base type so that one test body serves all stored classes. Both arguments must
    // really be of the class the row was made for.
    std::function<bool(const mdb::Property&, const mdb::Property&)> equal;
};

constexpr uint32_t kOld = 3601;  // an older number of the property

template <class Stored>
bool sameStored(const mdb::Property& a, const mdb::Property& b) {
    // The casts are unchecked, so Stored must be the class that the row's current and converted
    // functions create.
    return dbcache::equalStored(static_cast<const Stored&>(a), static_cast<const Stored&>(b));
}

// Gives the bytes of a unit in its new stored form, for the rows that need a blob to compare with
// the converted text.
std::vector<uint8_t> blobOf(const std::string& unitText) {
    std::string blob = units::Unit(unitText).toBlob();
    return {blob.begin(), blob.end()};
}

std::vector<Converter> converters() {
    using namespace dbcache;
    using UnitSchema = PropertyConversionSchemaTemplate<
        BlobKind, StringKind, UnitStringToUnitBlobAssign<mdb::PropertyBlob, mdb::PropertyString>>;
    using OidSchema =
        PropertyConversionSchemaTemplate<OidKind, StringKind, string_to_oid_conversion_t>;
    using SetSchema =
        PropertyConversionSchemaTemplate<ObjectSetKind, ObjectSetKind,
                                         OldToNewAssign<StoredNodeIdSet, StoredNodeIdSet>>;
    using BoolSchema =
        PropertyConversionSchemaTemplate<BoolKind, BoolKind,
                                         OldToNewAssign<mdb::PropertyBool, mdb::PropertyBool>>;
    using NumberSchema =
        PropertyConversionSchemaTemplate<BoundedUnsignedKind, UnsignedKind,
                                         OldToNewAssign<StoredUnsigned, StoredUnsigned>>;
    // Each row gives a label, the schema factory, the old number, the new form, the old form, the
    // converted value and the comparison. The first two rows change the stored class under one
    // number; the other three keep the kind of value and change the number.
    return {
        {"a unit stored as its text",
         [] { return std::make_unique<UnitSchema>(StringKind(kProp, 0), kProp, nullable); }, kProp,
         [](uint32_t n) { return std::make_unique<mdb::PropertyBlob>(n, blobOf("ms")); },
         [](uint32_t n) { return std::make_unique<mdb::PropertyString>(n, "kB/s"); },
         [] { return std::make_unique<mdb::PropertyBlob>(kProp, blobOf("kB/s")); },
         sameStored<mdb::PropertyBlob>},
        {"an object identifier stored as its text",
         [] { return std::make_unique<OidSchema>(StringKind(kProp, 0), kProp, nullable); }, kProp,
         [](uint32_t n) {
             return std::make_unique<mdb::PropertySnmpOid>(n, std::vector<uint32_t>{1, 3, 6});
         },
         [](uint32_t n) { return std::make_unique<mdb::PropertyString>(n, "1.3.6.1.4"); },
         [] {
             // The old text "1.3.6.1.4" must become these five numbers. The new form above has
             // only three, so the two results cannot be confused.
             return std::make_unique<mdb::PropertySnmpOid>(kProp,
                                                           std::vector<uint32_t>{1, 3, 6, 1, 4});
         },
         sameStored<mdb::PropertySnmpOid>},
        {"an object set under an older number",
         [] { return std::make_unique<SetSchema>(ObjectSetKind(kOld, 0), kProp, nullable); }, kOld,
         [](uint32_t n) {
             return std::make_unique<StoredNodeIdSet>(n, std::vector<NodeId>{{3, 1}});
         },
         [](uint32_t n) {
             return std::make_unique<StoredNodeIdSet>(n, std::vector<NodeId>{{3, 2}, {3, 3}});
         },
         [] {
             // Built with kProp although the old set is stored under kOld, because a converted
             // value belongs to the new number.
             return std::make_unique<StoredNodeIdSet>(kProp, std::vector<NodeId>{{3, 2}, {3, 3}});
         },
         sameStored<StoredNodeIdSet>},
        {"a flag under an older number",
         [] { return std::make_unique<BoolSchema>(BoolKind(kOld, 0), kProp, nullable); }, kOld,
         [](uint32_t n) { return std::make_unique<mdb::PropertyBool>(n, false); },
         [](uint32_t n) { return std::make_unique<mdb::PropertyBool>(n, true); },
         [] { return std::make_unique<mdb::PropertyBool>(kProp, true); },
         sameStored<mdb::PropertyBool>},
        {"a number under an older number",
         [] { return std::make_unique<NumberSchema>(UnsignedKind(kOld, 0), kProp, nullable); },
         kOld, [](uint32_t n) { return std::make_unique<StoredUnsigned>(n, 1); },
         [](uint32_t n) { return std::make_unique<StoredUnsigned>(n, 2); },
         [] { return std::make_unique<StoredUnsigned>(kProp, 2); }, sameStored<StoredUnsigned>},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Converter. It prints the label where the bytes of the struct would otherwise appear.
void PrintTo(const Converter& c, std::ostream* os) { *os << c.label; }

class OlderForms : public Conversions, public ::testing::WithParamInterface<Converter> {
  protected:
    mdb::ObjectRef record(const FormCase& c) {
        const Converter& k = GetParam();
        // storeSerialized is not given this cache, so the record being built is shared state: each
        // beginRecord needs its storeSerialized before the next record is begun.
        mdb::SerializationCache& cache = beginRecord(freshId(), std::nullopt);
        auto put = [&](Form form, std::unique_ptr<mdb::Property> p, bool marked) {
            // The mark has to be set before the property is added, since the cache is given the
            // property as it stands. An absent form passes through here as well but is then added
            // in neither way.
            p->inherited = marked || form == Form::nullMarked;
            if (form == Form::value) cache.add(*p);
            if (form == Form::null || form == Form::nullMarked) cache.addNull(*p);
        };
        // Under one number the record holds one of the two forms.
        if (k.oldNumber != kProp && c.current != Form::absent && c.old != Form::absent)
            put(c.old, k.old(k.oldNumber), c.oldMarked);
        // With a shared number a second entry would collide with the first, so a record that has
        // the new form, even as a null, gets that form alone and the old one is left out.
        if (k.oldNumber == kProp && c.current != Form::absent) {
            put(c.current, k.current(kProp), false);
            return mdb::storeSerialized(mdb::ObjectRef{});
        }
        put(c.current, k.current(kProp), false);
        put(c.old, k.old(k.oldNumber), c.oldMarked);
        return mdb::storeSerialized(mdb::ObjectRef{});
    }
};

TEST_P(OlderForms, AreReadWhereTheNewFormIsMissing) {
    const Converter& k = GetParam();
    // One schema reads the records of all cases in turn, so a result must depend on the record
    // alone and not on an earlier read.
    auto schema = k.make();
    for (const FormCase& c : kFormCases) {
        SCOPED_TRACE(c.label);
        // A record of one number holds one form; the new one wins there.
        Read read = c.read;
        if (k.oldNumber == kProp && c.current != Form::absent)
            read = c.current == Form::value ? Read::current : Read::none;
        mdb::ObjectRef ref = record(c);
        InheritanceChain chain(ref);
        ValueSlot slot;
        schema->loadValue(chain, slot);
        // Checked before the branch for missing values, so that the old explicit null is seen to
        // keep its inherited mark with no value.
        EXPECT_EQ(slot.state, read == Read::current ? 0 : c.state);
        if (read == Read::none) {
            EXPECT_EQ(slot.value, nullptr);
            // There is no value to compare or to write back.
            continue;
        }
        ASSERT_NE(slot.value, nullptr);
        // Both expected values are built under the new number, also when the record held the value
        // under the old one.
        auto expected = read == Read::current ? k.current(kProp) : k.converted();
        EXPECT_TRUE(k.equal(*slot.value, *expected));
        // Written back, the value takes the new form under the new number.
        mdb::SerializationCache& cache = beginRecord(freshId(), std::nullopt);
        schema->serialize(cache, chain, slot);
        mdb::ObjectRef written = mdb::storeSerialized(mdb::ObjectRef{});
        auto back = k.current(kProp);
        // back starts out with the new form's sample value, such as 1 in the number row, and load
        // replaces it with what was written. After a conversion it must therefore change to 2.
        back->load(mdb::ObjectBuffer::load(written));
        EXPECT_TRUE(k.equal(*back, *expected));
    }
}

INSTANTIATE_TEST_SUITE_P(PropertySchemas, OlderForms, ::testing::ValuesIn(converters()),
                         testnames::ByLabel());

}  // namespace
}  // namespace dbtest
