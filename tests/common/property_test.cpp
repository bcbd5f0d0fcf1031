/*
 * Checks typed property values: how two compare under a relational operator, how they print, what
 * their getters return or refuse, and how copies and containers own them. The larger checks are
 * tables whose cases hold functions rather than objects, so values are built only when a test
 * runs, and a label that becomes the test's name. Many values carry the property name 51, which
 * reads "name" in the expected error texts. Comparison and getters report failure by exceptions,
 * whose code and text are both checked. The name tables behind these texts and the equality used
 * for copies are tested at the end.
 */
#include "common/property.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "common/class_names.h"
#include "tests/param_names.h"

namespace tql {
namespace {

using P = std::unique_ptr<property_t>;

// A case passes another name than 51 when the expected text has to show which property is meant.
P str(const std::string& s, uint32_t name = 51) { return property_string_t::create(name, s); }
// Takes the property over, sets its flag and hands the same object back. Null is a flag beside the
// value, so a value stays in place under it. p must not be an empty pointer.
P nullOf(P p) {
    p->is_null = true;
    return p;
}
// The origin stays empty, as comparison looks at the identifier alone.
object_ref_t ref(std::initializer_list<uint32_t> id) { return object_ref_t{id_t(id), {}}; }
P objSet(std::initializer_list<object_ref_t> refs) {
    return property_object_set_t::create(51, object_set_t(refs));
}

// P is a unique_ptr and cannot be copied, while a test parameter has to be. So a case keeps
// functions that build a new a and b on each call.
struct OpCase {
    const char* what;
    std::function<P()> a;
    std::function<P()> b;
    int32_t op;
    bool expected;
};

class CompareTest : public ::testing::TestWithParam<OpCase> {};

// a is the left operand and b the right one, so "{a} subsetof {a,b}" asks a whether it lies within
// b.
TEST_P(CompareTest, Holds) {
    const OpCase& c = GetParam();
    EXPECT_EQ(c.a()->compare(c.op, *c.b()), c.expected) << c.what << " op " << c.op;
}

// Each helper stores a value and returns a function that builds the property from it later, which
// is the form the case tables take.
const auto gidList = [](std::vector<uint32_t> v) {
    return [v] { return P(property_gid_list_t::create(51, v)); };
};
const auto blob = [](blob_t v) { return [v] { return P(property_blob_t::create(51, v)); }; };
const auto real = [](double v) { return [v] { return P(property_real_t::create(51, v)); }; };
const auto text = [](std::string v) { return [v] { return str(v); }; };
const auto nullText = [] { return nullOf(str("")); };

// Several operands would change places if read with the wrong width or sign: 1 << 40 cut to 32
// bits is 0 and falls below 5, 0xffffffff read as signed is -1, and the byte 80 read as a signed
// char is below 7f. NaN counts as equal to 1 because neither < nor > holds between them.
INSTANTIATE_TEST_SUITE_P(
    Values, CompareTest,
    ::testing::Values(
        // Nulls sort first and equal only null.
        OpCase{"null = null", nullText, nullText, REL_EQ, true},
        OpCase{"null <= null", nullText, nullText, REL_LE, true},
        OpCase{"null < text", nullText, text("a"), REL_LT, true},
        OpCase{"text > null", text("a"), nullText, REL_GT, true},
        OpCase{"null ~= text", nullText, text("a"), REL_IEQ, false},
        // Case-insensitive equality of texts.
        OpCase{"abc = ABC", text("abc"), text("ABC"), REL_EQ, false},
        OpCase{"abc ~= ABC", text("abc"), text("ABC"), REL_IEQ, true},
        OpCase{"abc <> ABC", text("abc"), text("ABC"), REL_NE, true},
        OpCase{"abc !~ ABC", text("abc"), text("ABC"), REL_INE, false},
        OpCase{"abc > ABC", text("abc"), text("ABC"), REL_GT, true},
        OpCase{"ABC < abc", text("ABC"), text("abc"), REL_LT, true},
        OpCase{"abc !~ abd", text("abc"), text("abd"), REL_INE, true},
        OpCase{"ab < abc", text("ab"), text("abc"), REL_LT, true},
        OpCase{"high byte > low", text("\x80"), text("\x7f"), REL_GT, true},
        OpCase{"abc >= abc", text("abc"), text("abc"), REL_GE, true},
        // isubstr.
        OpCase{"Disk C: isubstr disk", text("Disk C:"), text("disk"), REL_ISUBSTR, true},
        OpCase{"Disk C: isubstr empty", text("Disk C:"), text(""), REL_ISUBSTR, true},
        OpCase{"disk isubstr Disk C:", text("disk"), text("Disk C:"), REL_ISUBSTR, false},
        // Reals by < and > only.
        OpCase{"NaN = 1", real(NAN), real(1.0), REL_EQ, true},
        OpCase{"NaN < 1", real(NAN), real(1.0), REL_LT, false},
        OpCase{"NaN > 1", real(NAN), real(1.0), REL_GT, false},
        OpCase{"1.5 > 1", real(1.5), real(1.0), REL_GT, true},
        OpCase{"1 ~= 1", real(1.0), real(1.0), REL_IEQ, true},
        // GID lists: shorter first.
        OpCase{"[5] < [1,2]", gidList({5}), gidList({1, 2}), REL_LT, true},
        OpCase{"[1,2] < [1,3]", gidList({1, 2}), gidList({1, 3}), REL_LT, true},
        OpCase{"[1,0xffffffff] > [1,2]", gidList({1, 0xffffffff}), gidList({1, 2}), REL_GT, true},
        // Blobs: unsigned lexicographic, prefix first.
        OpCase{"{01} < {01 00}", blob({1}), blob({1, 0}), REL_LT, true},
        OpCase{"{80} > {7f}", blob({0x80}), blob({0x7f}), REL_GT, true},
        // Object sets: equal or "greater".
        OpCase{"{a} > {b}",
               [] {
                   // Two different sets are "greater" whichever stands on the left, as this case
                   // and the next one show, and REL_LT does not hold between them. REL_GT
                   // therefore gives sets no sort order.
                   return objSet({ref({1, 1})});
               },
               [] {
                   return objSet({ref({1, 2})});
               },
               REL_GT, true},
        OpCase{"{b} > {a}",
               [] {
                   return objSet({ref({1, 2})});
               },
               [] {
                   return objSet({ref({1, 1})});
               },
               REL_GT, true},
        OpCase{"{a} < {b}",
               [] {
                   return objSet({ref({1, 1})});
               },
               [] {
                   return objSet({ref({1, 2})});
               },
               REL_LT, false},
        OpCase{"{a} = {b}",
               [] {
                   return objSet({ref({1, 1})});
               },
               [] {
                   return objSet({ref({1, 2})});
               },
               REL_EQ, false},
        OpCase{"{a} = {a}",
               [] {
                   return objSet({ref({1, 1})});
               },
               [] {
                   return objSet({ref({1, 1})});
               },
               REL_EQ, true},
        OpCase{"{a} subsetof {a,b}",
               [] {
                   return objSet({ref({1, 1})});
               },
               [] {
                   return objSet({ref({1, 1}), ref({1, 2})});
               },
               REL_SUBSETOF, true},
        OpCase{"{a,b} subsetof {a}",
               [] {
                   return objSet({ref({1, 1}), ref({1, 2})});
               },
               [] {
                   return objSet({ref({1, 1})});
               },
               REL_SUBSETOF, false},
        OpCase{"null subsetof null", [] { return nullOf(objSet({})); },
               [] { return nullOf(objSet({})); }, REL_SUBSETOF, true},
        OpCase{"{a} subsetof null",
               [] {
                   // Null lies within null, but a set with an element does not lie within null.
                   return objSet({ref({1, 1})});
               },
               [] { return nullOf(objSet({})); }, REL_SUBSETOF, false},
        OpCase{"{a,b} supersetof {b}",
               [] {
                   return objSet({ref({1, 1}), ref({1, 2})});
               },
               [] {
                   return objSet({ref({1, 2})});
               },
               REL_SUPERSETOF, true},
        OpCase{"null supersetof null", [] { return nullOf(objSet({})); },
               [] { return nullOf(objSet({})); }, REL_SUPERSETOF, true},
        OpCase{"null supersetof {a}", [] { return nullOf(objSet({})); },
               [] {
                   // A null set is no superset of a set with one element, though it is one of
                   // another null set.
                   return objSet({ref({1, 1})});
               },
               REL_SUPERSETOF, false},
        OpCase{"{a,b} intersects {b,c}",
               [] {
                   return objSet({ref({1, 1}), ref({1, 2})});
               },
               [] {
                   return objSet({ref({1, 2}), ref({1, 3})});
               },
               REL_INTERSECTS, true},
        OpCase{"{a} intersects {b}",
               [] {
                   return objSet({ref({1, 1})});
               },
               [] {
                   return objSet({ref({1, 2})});
               },
               REL_INTERSECTS, false},
        OpCase{"{a} intersects null",
               [] {
                   // Null shares nothing with a set, and the answer is false rather than an error.
                   return objSet({ref({1, 1})});
               },
               [] { return nullOf(objSet({})); }, REL_INTERSECTS, false},
        // Objects by identifier alone; "in" an object set.
        OpCase{"object = same id, other origin",
               [] {
                   // The left origin has an identifier and a type, the right one is empty; as
                   // origins are left out of the comparison, the objects are equal.
                   return P(property_object_t::create(51, {id_t{1, 2}, {id_t{9}, {}, 3}}));
               },
               [] {
                   return P(property_object_t::create(51, ref({1, 2})));
               },
               REL_EQ, true},
        OpCase{"(1,2) < (1,2,0)",
               [] {
                   return P(property_object_t::create(51, ref({1, 2})));
               },
               [] {
                   // An identifier that is the beginning of a longer one sorts first, even when
                   // the part added is 0.
                   return P(property_object_t::create(51, ref({1, 2, 0})));
               },
               REL_LT, true},
        OpCase{"object in set",
               [] {
                   return P(property_object_t::create(51, ref({1, 2})));
               },
               [] {
                   // REL_IN takes an object on the left and a set on the right. With an object on
                   // the right it raises, as the case "object in object" below shows.
                   return objSet({ref({1, 1}), ref({1, 2})});
               },
               REL_IN, true},
        OpCase{"object not in set",
               [] {
                   return P(property_object_t::create(51, ref({1, 3})));
               },
               [] {
                   return objSet({ref({1, 1}), ref({1, 2})});
               },
               REL_IN, false},
        OpCase{"null object in set",
               [] {
                   // The identifier (1,2) is in the set, yet the flag decides and the answer is
                   // false.
                   return nullOf(P(property_object_t::create(51, ref({1, 2}))));
               },
               [] {
                   return objSet({ref({1, 2})});
               },
               REL_IN, false},
        // Numbers.
        OpCase{"int -1 < 0", [] { return P(property_int_t::create(51, -1)); },
               [] { return P(property_int_t::create(51, 0)); }, REL_LT, true},
        OpCase{"uint 0xffffffff > 0", [] { return P(property_uint_t::create(51, 0xffffffff)); },
               [] { return P(property_uint_t::create(51, 0)); }, REL_GT, true},
        OpCase{"date 64-bit", [] { return P(property_date_t::create(51, int64_t{1} << 40)); },
               [] { return P(property_date_t::create(51, 5)); }, REL_GT, true},
        OpCase{"false < true", [] { return P(property_boolean_t::create(51, false)); },
               [] { return P(property_boolean_t::create(51, true)); }, REL_LT, true},
        OpCase{"version (5,9) < (5,10)",
               [] {
                   // The parts compare as numbers; as text, 10 would come before 9.
                   return P(property_version_t::create(51, {5, 9}));
               },
               [] {
                   return P(property_version_t::create(51, {5, 10}));
               },
               REL_LT, true},
        OpCase{"bignum", [] { return P(property_bignum_t::create(51, security::BigNum(7))); },
               [] { return P(property_bignum_t::create(51, security::BigNum(70))); }, REL_LT, true},
        OpCase{"string list prefix", [] { return P(property_string_list_t::create(51, {"a"})); },
               [] {
                   return P(property_string_list_t::create(51, {"a", "b"}));
               },
               REL_LT, true},
        OpCase{"enum values", [] { return P(std::make_unique<property_enum_t>(51, 1, 65537)); },
               [] { return P(std::make_unique<property_enum_t>(51, 2, 65537)); }, REL_LT, true}),
    [](const ::testing::TestParamInfo<OpCase>& info) {
        // googletest takes only letters, digits and underscores in a name, and no name twice
        // within a suite, so labels such as "abc = ABC" go through fromLabel first.
        return testnames::fromLabel(info.param.what);
    });

struct RaiseCase {
    const char* what;
    std::function<P()> a;
    std::function<P()> b;
    int32_t op;
    std::string text;
};

class CompareRaisesTest : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(CompareRaisesTest, Incomparable) {
    const RaiseCase& c = GetParam();
    try {
        c.a()->compare(c.op, *c.b());
        // Reached only if compare returns. An exception of another type passes the catch clause by
        // and fails the test as well.
        FAIL() << c.what;
    } catch (const errors::tql_incomparable& e) {
        EXPECT_EQ(e.code(), 11);
        EXPECT_EQ(e.message(), c.text) << c.what;
    }
}

// A mismatch text gives the left value's type word and the right value's property name: with 51 on
// the left and 2 on the right it reads "string != type of parentId". A version goes by the word
// "object", an oid by "GIDList" and an enumeration beside an int by "int"; REL_IN asks for an
// "object_set" on the right. An operator unknown to the type gives the other text, as does isubstr
// when either side is null.
INSTANTIATE_TEST_SUITE_P(
    Values, CompareRaisesTest,
    ::testing::Values(
        RaiseCase{"isubstr with null", text("Disk"), nullText, REL_ISUBSTR,
                  "Unknown relative operator"},
        RaiseCase{"isubstr on null", nullText, text("d"), REL_ISUBSTR, "Unknown relative operator"},
        RaiseCase{"op 13", text("a"), text("a"), REL_CONTAINS, "Unknown relative operator"},
        RaiseCase{"op 0", text("a"), text("a"), 0, "Unknown relative operator"},
        RaiseCase{"op 15", real(1), real(1), 15, "Unknown relative operator"},
        RaiseCase{"isubstr on int", [] { return P(property_int_t::create(51, 1)); },
                  [] { return P(property_int_t::create(51, 1)); }, REL_ISUBSTR,
                  "Unknown relative operator"},
        RaiseCase{"text vs int", text("a"), [] { return P(property_int_t::create(2, 1)); }, REL_EQ,
                  "Type mismatch, string != type of parentId"},
        RaiseCase{"uint vs index", [] { return P(property_uint_t::create(51, 1)); },
                  [] { return P(property_index_t::create(51, 1)); }, REL_EQ,
                  "Type mismatch, uint != type of name"},
        RaiseCase{"version word", [] { return P(property_version_t::create(51, {})); }, text("a"),
                  REL_EQ, "Type mismatch, object != type of name"},
        RaiseCase{"oid word", [] { return P(property_oid_t::create(51, {})); }, text("a"), REL_EQ,
                  "Type mismatch, GIDList != type of name"},
        RaiseCase{"object in object", [] { return P(property_object_t::create(51, ref({1}))); },
                  [] { return P(property_object_t::create(1, ref({1}))); }, REL_IN,
                  "Type mismatch, object_set != type of version"},
        RaiseCase{"enum vs int", [] { return P(std::make_unique<property_enum_t>(51, 1, 65537)); },
                  [] { return P(property_int_t::create(51, 1)); }, REL_EQ,
                  "Type mismatch, int != type of name"},
        RaiseCase{"enum types", [] { return P(std::make_unique<property_enum_t>(51, 1, 65537)); },
                  [] { return P(std::make_unique<property_enum_t>(51, 1, 65538)); }, REL_LE,
                  "Type mismatch, enum (65537) != enum (65538) of name"},
        RaiseCase{"unknown property name", text("a"),
                  [] { return P(property_int_t::create(4, 1)); }, REL_EQ,
                  "Type mismatch, string != type of <unknown property: 4>"}),
    [](const ::testing::TestParamInfo<RaiseCase>& info) {
        return testnames::fromLabel(info.param.what);
    });

TEST(CompareTest, EnumTypesDifferUnderEveryOperator) {
    property_enum_t a(51, 1, 65537), b(51, 1, 65538);
    // The values are equal, so the enumeration types alone cause the failure. The loop includes 0
    // and 15, which the table above shows as unknown operators for other types.
    for (int32_t op = 0; op <= 15; ++op) {
        EXPECT_THROW(a.compare(op, b), errors::tql_incomparable) << op;
    }
}

struct TextCase {
    const char* label;
    std::function<P()> value;
    std::string text;
};

class ValueTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ValueTextTest, Text) { EXPECT_EQ(GetParam().value()->toString(), GetParam().text); }

// Some of these texts are not obvious. A quote inside a string is not escaped. A date shows its
// low 32 bits as a signed number, so 4294967296 gives 0 and 4294967295 gives -1. A gid shows its
// highest byte first: 0x0a0b0c0d becomes 0a:0b:0c:0d. An action prints "(null)" without being
// flagged as null, blobs and lobs print a word and not their bytes, and an enumeration prints its
// type before its value.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueTextTest,
    ::testing::Values(
        TextCase{"string_with_quote", text("a\"b"), "\"a\"b\""},
        TextCase{"string_list",
                 [] {
                     // Each element gets its own quotes, with a comma and a space between
                     // elements; an empty list gives an empty text.
                     return P(property_string_list_t::create(51, {"a", "b"}));
                 },
                 "\"a\", \"b\""},
        TextCase{"empty_string_list", [] { return P(property_string_list_t::create(51, {})); }, ""},
        TextCase{"object_set_sorted",
                 [] {
                     // Given as 1.3 and 1.2, printed the other way round: the text follows the
                     // order of the identifiers, not of insertion.
                     return objSet({ref({1, 3}), ref({1, 2})});
                 },
                 "{\"1.2\", \"1.3\"}"},
        TextCase{"object",
                 [] {
                     return P(property_object_t::create(51, ref({7, 42})));
                 },
                 "\"7.42\""},
        TextCase{"version",
                 [] {
                     return P(property_version_t::create(51, {5, 9}));
                 },
                 "\"5.1.9\""},
        TextCase{"action", [] { return P(property_action_t::create(51, 3)); }, "(null)"},
        TextCase{"real", real(1.5), "1.500000"}, TextCase{"real_nan", real(NAN), "nan"},
        TextCase{"real_minus_infinity", real(-INFINITY), "-inf"},
        TextCase{"bignum", [] { return P(property_bignum_t::create(51, security::BigNum(1234))); },
                 "1234"},
        TextCase{"gid", [] { return P(property_gid_t::create(51, 0x0a0b0c0d)); }, "0a:0b:0c:0d"},
        TextCase{"gid_list", gidList({1, 0xffffffff}), "00:00:00:01, ff:ff:ff:ff"},
        TextCase{"oid", [] { return P(property_oid_t::create(51, {2})); }, "00:00:00:02"},
        TextCase{"date_past_32_bits",
                 [] { return P(property_date_t::create(51, int64_t{4294967296})); }, "0"},
        TextCase{"date_all_ones",
                 [] { return P(property_date_t::create(51, int64_t{4294967295})); }, "-1"},
        TextCase{"index", [] { return P(property_index_t::create(51, 4000000000u)); },
                 "4000000000"},
        TextCase{"int", [] { return P(property_int_t::create(51, -5)); }, "-5"},
        TextCase{"uint", [] { return P(property_uint_t::create(51, 4000000000u)); }, "4000000000"},
        TextCase{"boolean", [] { return P(property_boolean_t::create(51, true)); }, "true"},
        TextCase{"blob", blob({1}), "BLOB"},
        TextCase{"lob", [] { return P(property_lob_t::create(51, {1})); }, "LOB"},
        TextCase{"enum", [] { return P(std::make_unique<property_enum_t>(51, 2, 65540)); },
                 "enum(65540, 2)"},
        TextCase{"null", [] { return nullOf(real(1)()); }, "(null)"}),
    testnames::ByLabel());

TEST(PropertyTest, NullTexts) {
    P v = nullOf(P(property_int_t::create(51, 3)));
    // The value 3 remains under the flag, but neither text shows it. toString writes "(null)" and
    // propertyValueText writes "null", the latter for an empty pointer as well.
    EXPECT_EQ(v->toString(), "(null)");
    EXPECT_EQ(propertyValueText(v.get()), "null");
    EXPECT_EQ(propertyValueText(nullptr), "null");
    EXPECT_EQ(propertyValueText(str("x").get()), "\"x\"");
}

TEST(PropertyTest, TypeCodesAndFactory) {
    for (int32_t code = -1; code <= 27; ++code) {
        P p = newPropertyOfType(code);
        // Codes 7 to 25 each have a type. Those from -1 to 6 and the two beyond the upper end must
        // give an empty pointer, and continue keeps the checks below from reading through it.
        if (code < 7 || code > 25) {
            EXPECT_EQ(p, nullptr) << code;
            continue;
        }
        ASSERT_NE(p, nullptr) << code;
        EXPECT_EQ(p->type(), code);
        EXPECT_FALSE(p->is_null);
        EXPECT_EQ(p->modifiers, 0);
    }
}

TEST(PropertyTest, CloneIsIndependent) {
    auto a = property_string_list_t::create(51, {"x"}, 0x40000);
    a->is_null = true;
    P b = a->clone();
    // Changing a after the cloning shows whether the two lists share storage.
    a->value.push_back("y");
    // A cast to a reference throws std::bad_cast if the clone has another type, so this line
    // checks the type too.
    auto& copy = dynamic_cast<property_string_list_t&>(*b);
    EXPECT_EQ(copy.value, std::vector<std::string>{"x"});
    EXPECT_EQ(copy.name, 51u);
    EXPECT_TRUE(copy.is_null);
    EXPECT_EQ(copy.modifiers, 0x40000);
}

TEST(PropertyTest, ContainersCopyDeeply) {
    property_vector v;
    appendStringProperty(v, 51, "a");
    // An empty slot must survive the copy as an empty slot, and must not be read through.
    v.emplace_back(nullptr);
    addIntProperty(v, 51, 7);
    property_vector copy = v;
    ASSERT_EQ(copy.size(), 3u);
    EXPECT_EQ(copy[1], nullptr);
    // Different addresses with equal contents: copying the vector copies what its pointers own.
    // Because of that, copy[0] can still be read after v is cleared below.
    EXPECT_NE(copy[0].get(), v[0].get());
    EXPECT_TRUE(copy == v);
    v.clear();
    EXPECT_EQ(copy[0]->toString(), "\"a\"");

    condition_t c{property_ptr(property_real_t::create(51, 2.0)), REL_GT};
    // A condition holds its property through property_ptr, and copying the condition copies the
    // property too.
    condition_t d = c;
    EXPECT_NE(c.prop.get(), d.prop.get());
    EXPECT_EQ(d.rel_op, REL_GT);
}

TEST(PropertyTest, AppendHelpers) {
    property_vector v;
    appendStringProperty(v, 51, "s", 1);
    addObjectProperty(v, 2, ref({1, 2}), 2);
    addRealProperty(v, 3, 1.5);
    addDateProperty(v, 4, -9);
    addIntProperty(v, 5, -3);
    addBooleanProperty(v, 6, true);
    addBlobProperty(v, 7, {1, 2});
    // The value comes before the enumeration's type in the call, while the text checked at the end
    // shows the type first.
    addEnumProperty(v, 8, 2, 65540);
    std::vector<int32_t> codes;
    for (const auto& p : v) {
        EXPECT_FALSE(p->is_null);
        codes.push_back(p->type());
    }
    // The codes follow the order of the calls, so each helper must append at the end and create
    // its own type.
    EXPECT_EQ(codes, (std::vector<int32_t>{7, 10, 13, 17, 19, 21, 22, 25}));
    EXPECT_EQ(v[0]->modifiers, 1);
    EXPECT_EQ(v[1]->modifiers, 2);
    EXPECT_EQ(v[7]->toString(), "enum(65540, 2)");
}

TEST(PropertyTest, NullReferenceAppenders) {
    property_vector v;
    appendStringProperty(v, 51, "kept");
    addNullObjectProperty(v, 59, 0);
    // The top bit makes this a negative int32_t. The check below casts back to uint32_t to compare
    // the same 32 bits.
    addNullObjectSetProperty(v, 57, static_cast<int32_t>(0x80000000u));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->toString(), "\"kept\"");
    EXPECT_FALSE(v[0]->is_null);
    const auto& ref = dynamic_cast<const property_object_t&>(*v[1]);
    EXPECT_TRUE(ref.is_null);
    EXPECT_EQ(ref.name, 59u);
    EXPECT_EQ(ref.modifiers, 0);
    EXPECT_TRUE(ref.value.id.empty());
    const auto& set = dynamic_cast<const property_object_set_t&>(*v[2]);
    EXPECT_TRUE(set.is_null);
    EXPECT_EQ(set.name, 57u);
    EXPECT_EQ(static_cast<uint32_t>(set.modifiers), 0x80000000u);
    EXPECT_TRUE(set.value.empty());
}

TEST(PropertyTest, Getters) {
    std::string s;
    str("abc")->getString(s);
    EXPECT_EQ(s, "abc");
    object_ref_t r;
    property_object_t::create(51, {id_t{1, 2}, {id_t{3}, id_t{4}, 5}})->getObject(r);
    EXPECT_EQ(r.id, (id_t{1, 2}));
    EXPECT_EQ(r.origin.type, 5);
    // The target starts with one element; a size of 2 afterwards shows that the getter replaces
    // the contents rather than adding to them.
    object_set_t set{ref({9})};
    objSet({ref({1}), ref({2})})->getObjectSet(set);
    EXPECT_EQ(set.size(), 2u);
    int64_t d = 0;
    // getDate both returns the value and stores it in its argument.
    EXPECT_EQ(property_date_t::create(51, -4)->getDate(d), -4);
    EXPECT_EQ(d, -4);
    bool b = false;
    EXPECT_TRUE(property_boolean_t::create(51, true)->getBoolean(b));
    blob_t bytes{9, 9, 9};
    property_blob_t::create(51, {1})->getBlob(bytes);
    EXPECT_EQ(bytes, blob_t{1});
    // getScalar turns uint, int and real into a double. 4000000000 needs all 32 bits and would
    // come out negative if read as signed.
    double x = 0;
    property_uint_t::create(51, 4000000000u)->getScalar(x);
    EXPECT_EQ(x, 4000000000.0);
    property_int_t::create(51, -2)->getScalar(x);
    EXPECT_EQ(x, -2.0);
    property_real_t::create(51, 0.25)->getScalar(x);
    EXPECT_EQ(x, 0.25);
    uint32_t u = 0;
    property_uint_t::create(51, 8)->getUint(u);
    EXPECT_EQ(u, 8u);
    // Only the low 17 bits of the enumeration type are compared.
    property_enum_t(51, 3, 65537 + 131072).getEnum(u, 65537);
    // 131072 is 2^17, so the stored type 196609 has the same low 17 bits as 65537; it is accepted
    // and the value 3 is read.
    EXPECT_EQ(u, 3u);
}

// call holds the complete getter call, so one test body serves getters with different output
// types.
struct GetterFailure {
    const char* label;
    std::function<void()> call;
    std::string text;
};

class GetterFailureTest : public ::testing::TestWithParam<GetterFailure> {};

TEST_P(GetterFailureTest, Code9) {
    // Caught by hand because the code and the text are both checked, which EXPECT_THROW alone does
    // not do.
    try {
        GetParam().call();
        FAIL();
    } catch (const errors::tql& e) {
        EXPECT_EQ(e.code(), 9);
        EXPECT_EQ(e.message(), GetParam().text);
    }
}

// Targets for the getters called below. They stand at namespace scope so that lambdas without
// captures can use them; no test checks what is left in them.
std::string s_;
double d_;
uint32_t u_;
int64_t i64_;
bool b_;
blob_t blob_;
object_ref_t ref_;
object_set_t set_;

// Null is checked before the type: a null int read as a string reports "Null given", not a
// mismatch. Related types do not stand in for each other, so an index is not taken as a uint nor a
// lob as a blob, and getScalar refuses an index too. For enumerations a mismatch text adds the
// expected type and the actual one, or "non-enum" for a property of another kind.
INSTANTIATE_TEST_SUITE_P(
    Values, GetterFailureTest,
    ::testing::Values(
        GetterFailure{"null_string", [] { nullOf(str(""))->getString(s_); },
                      "Null given for property_string_t: name"},
        GetterFailure{"int_as_string", [] { property_int_t::create(51, 1)->getString(s_); },
                      "Type mismatch for property_string_t: name"},
        GetterFailure{"null_int_as_string",
                      [] { nullOf(P(property_int_t::create(51, 1)))->getString(s_); },
                      "Null given for property_string_t: name"},
        GetterFailure{"string_as_object", [] { str("x")->getObject(ref_); },
                      "Type mismatch for property_object_t: name"},
        GetterFailure{"null_object_set", [] { nullOf(objSet({}))->getObjectSet(set_); },
                      "Null given for property_object_set_t: name"},
        GetterFailure{"string_as_real", [] { str("x", 1)->getReal(d_); },
                      "Type mismatch for property_real_t: version"},
        GetterFailure{"string_as_date", [] { str("x")->getDate(i64_); },
                      "Type mismatch for property_date_t: name"},
        GetterFailure{"index_as_uint", [] { property_index_t::create(51, 1)->getUint(u_); },
                      "Type mismatch for property_uint_t: name"},
        GetterFailure{"string_as_boolean", [] { str("x")->getBoolean(b_); },
                      "Type mismatch for property_boolean_t: name"},
        GetterFailure{"lob_as_blob", [] { property_lob_t::create(51, {})->getBlob(blob_); },
                      "Type mismatch for property_blob_t: name"},
        GetterFailure{"null_scalar", [] { nullOf(real(1)())->getScalar(d_); },
                      "Null given for decode scalar property: name"},
        GetterFailure{"index_as_scalar", [] { property_index_t::create(51, 1)->getScalar(d_); },
                      "Type mismatch for property_uint_t, property_int_t or property_real_t: name"},
        GetterFailure{
            "null_enum",
            [] { nullOf(P(std::make_unique<property_enum_t>(51, 1, 65537)))->getEnum(u_, 65537); },
            "Null given for property_t: name"},
        GetterFailure{"int_as_enum", [] { property_int_t::create(51, 1)->getEnum(u_, 65537); },
                      "Type mismatch for property_t: name [exp:65537,actual: non-enum"},
        GetterFailure{"enum_of_another_type",
                      [] { property_enum_t(51, 1, 65538).getEnum(u_, 65537); },
                      "Type mismatch for property_t: name [exp:65537,actual:65538"}),
    testnames::ByLabel());

// Class numbers without a name, 78 and 95 here, give a text with the number in it, written as
// signed: 0xffffffff shows as -1.
TEST(NamesTest, ClassAndPropertyNames) {
    EXPECT_EQ(className(4), "Node");
    EXPECT_EQ(className(13), ".");
    EXPECT_EQ(className(95), "<unknown class: 95>");
    EXPECT_EQ(className(78), "<unknown class: 78>");
    EXPECT_EQ(className(0xffffffff), "<unknown class: -1>");
}

TEST(NamesTest, PropertyNamesById) {
    // Two numbers may share a name, as 913 and 915 do, so a name does not lead back to a single
    // number. 16383 is the table's closing entry, which has no name, and reads as unknown just
    // like 4 and 321.
    const struct {
        uint32_t id;
        const char* name;
    } cases[] = {
        {0, "id"},
        {1, "version"},
        {2, "parentId"},
        {3, "nodeType"},
        {50, "parentName"},
        {51, "name"},
        {321, "<unknown property: 321>"},
        {913, "capGridConf"},
        {914, "capClusterConf"},
        {915, "capGridConf"},
        {2600, "tsdbIndex"},
        {2731, "stateAction31"},
        {3410, "signKeyPublic_n"},
        {4402, "yCoordinate"},
        {4, "<unknown property: 4>"},
        {16383, "<unknown property: 16383>"},
    };
    for (const auto& c : cases) EXPECT_EQ(propertyName(c.id), c.name) << c.id;
}

TEST(NamesTest, PropertyNameTableEndsWithAnUnnamedClosingEntry) {
    ASSERT_EQ(propertyNameTableSize, 482u);
    // The size counts the closing entry, so the last named entry is at size - 2.
    const property_name_entry_t& closing = propertyNameTable[propertyNameTableSize - 1];
    EXPECT_EQ(closing.id, 16383u);
    EXPECT_EQ(closing.name, nullptr);
    EXPECT_STREQ(propertyNameTable[propertyNameTableSize - 2].name, "yCoordinate");
    // Comparing each entry with its neighbour shows ascending numbers without duplicates. The
    // bound i + 1 leaves out the name of the closing entry, which is null, but not its number.
    for (std::size_t i = 0; i + 1 < propertyNameTableSize; ++i) {
        EXPECT_LT(propertyNameTable[i].id, propertyNameTable[i + 1].id);
        EXPECT_NE(propertyNameTable[i].name, nullptr) << propertyNameTable[i].id;
    }
}

// This equality differs from compare: it tells 0.0 from -0.0, which < and > cannot, and takes NaN
// as equal to itself. The property name, the property type and the enumeration's type count too,
// not just the value.
TEST(PropertyTest, EqualityForCopies) {
    EXPECT_TRUE(*real(NAN)() == *real(NAN)());
    EXPECT_FALSE(*real(0.0)() == *real(-0.0)());
    EXPECT_FALSE(*str("a") == *str("a", 50));
    EXPECT_FALSE(*P(property_uint_t::create(51, 1)) == *P(property_index_t::create(51, 1)));
    property_enum_t a(51, 1, 65537), b(51, 1, 65538);
    EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace tql
