/*
 * Compares pairs of properties and checks the result, or the error text, for each combination of
 * type, operator and null in a table. Most operands are encoded by the codec; a raw helper skips
 * it to pair a type number with a value object of the wrong class. A wrapper turns the result or
 * the exception into a string, so one expected column serves both. The last test decodes a list of
 * ids into a set.
 */
#include "tql/property_compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>

#include "common/errors.h"
#include "tql/value_codec.h"

namespace {

using protocol::Property;

// T has to suit the type number, which is why callers spell out int32_t{-5} for type 3 and
// uint32_t{1} for type 2.
template <class T>
std::shared_ptr<Property> prop(uint32_t type, const T& value) {
    auto p = std::make_shared<Property>();
    tql::encode(*p, "p", type, value);
    return p;
}

// Calling encode without a value yields a null that still carries its type.
std::shared_ptr<Property> null(uint32_t type) {
    auto p = std::make_shared<Property>();
    tql::encode(*p, "p", type);
    return p;
}

// A property whose value object the codec would refuse for the type.
std::shared_ptr<Property> raw(uint32_t type, protocol::BerValue* value) {
    auto p = std::make_shared<Property>();
    p->name = "p";
    p->type = type;
    p->data.reset(value);
    return p;
}

// Takes a list and not a set, so order and duplicates reach the property as written.
std::shared_ptr<Property> ids(std::list<std::string> values) { return prop(8, values); }

// What compare gives: "true", "false" or the error's text.
std::string outcome(const Property& left, int32_t op, const Property& right) {
    // Just the incomparable error becomes text; another exception would escape and fail the test.
    try {
        return tql::compare(left, op, right) ? "true" : "false";
    } catch (const errors::tql_incomparable& e) {
        EXPECT_EQ(e.code(), 11);
        return e.message();
    }
}

struct Case {
    const char* name;
    std::shared_ptr<Property> left;
    // A plain integer, so that a row can hold 6, which compare rejects as an unknown operator.
    int32_t op;
    std::shared_ptr<Property> right;
    const char* expected;
};

// Types are compared before nulls, so nulls of types 1 and 2 mismatch. With equal types a null
// sorts below a value, even for a bool, whose values have no order among themselves.
TEST(PropertyCompare, ByTypeOperatorAndNull) {
    // NaN is expected to equal 3.0, unlike with the built-in == operator.
    const double nan = std::nan("");
    // Type 0x100002 keeps 2 in its low 17 bits and so matches type 2, while 0x10003 lies wholly
    // within them and stays distinct from 3. For that enum type unequal values count as greater: 1
    // against 2 is greater, never less. In strings, "node2" sorts below "node10" because the digit
    // runs compare as 2 and 10, though the character "2" is above "1".
    const Case cases[] = {
        {"nulls equal", null(2), tql::kEqual, null(2), "true"},
        {"null below a value", null(3), tql::kLess, prop(3, int32_t{-5}), "true"},
        {"value above a null", prop(6, std::string("a")), tql::kGreater, null(6), "true"},
        {"null of a bool is no order error", null(1), tql::kLess, prop(1, true), "true"},
        {"type mismatch", prop(1, true), tql::kEqual, prop(2, uint32_t{1}), "Type mismatch"},
        {"type mismatch of nulls", null(1), tql::kEqual, null(2), "Type mismatch"},
        {"flags above 17 bits ignored", raw(0x100002, new protocol::UnsignedIntProp(1)),
         tql::kEqual, prop(2, uint32_t{1}), "true"},
        {"unsigned order", prop(2, uint32_t{0x80000000}), tql::kGreater, prop(2, uint32_t{1}),
         "true"},
        {"signed order", prop(3, int32_t{-1}), tql::kLess, prop(3, int32_t{1}), "true"},
        {"signed ge", prop(5, int32_t{4}), tql::kGreaterEqual, prop(5, int32_t{4}), "true"},
        {"real le", prop(4, 1.5), tql::kLessEqual, prop(4, 1.25), "false"},
        {"NaN equals a real", prop(4, nan), tql::kEqual, prop(4, 3.0), "true"},
        {"bool equal", prop(1, true), tql::kEqual, prop(1, true), "true"},
        {"bool not equal", prop(1, true), tql::kNotEqual, prop(1, false), "true"},
        {"bool ordered", prop(1, true), tql::kLess, prop(1, false),
         "Property \"p\" is not ordered"},
        {"ref equal", prop(7, std::string("1.2")), tql::kEqual, prop(7, std::string("1.2")),
         "true"},
        {"ref ordered", prop(7, std::string("1.2")), tql::kLess, prop(7, std::string("1.3")),
         "Property \"p\" is not ordered"},
        {"enum different is greater", prop(0x10003, uint32_t{1}), tql::kGreater,
         prop(0x10003, uint32_t{2}), "true"},
        {"enum never less", prop(0x10003, uint32_t{1}), tql::kLess, prop(0x10003, uint32_t{2}),
         "false"},
        {"enum ge always", prop(0x10003, uint32_t{1}), tql::kGreaterEqual,
         prop(0x10003, uint32_t{2}), "true"},
        {"sets in another order differ", ids({"1.2", "1.3"}), tql::kEqual, ids({"1.3", "1.2"}),
         "false"},
        {"sets equal", ids({"1.2", "1.3"}), tql::kEqual, ids({"1.2", "1.3"}), "true"},
        {"digit runs by value", prop(6, std::string("node2")), tql::kLess,
         prop(6, std::string("node10")), "true"},
        {"case ignored first", prop(6, std::string("B")), tql::kGreater, prop(6, std::string("a")),
         "true"},
        {"case breaks the tie, upper first", prop(15, std::string("Abc")), tql::kLess,
         prop(15, std::string("abc")), "true"},
        {"big numbers", prop(18, security::BigNum(7)), tql::kLess, prop(18, security::BigNum(9)),
         "true"},
        {"list of strings", prop(11, std::list<std::string>{"a"}), tql::kEqual,
         prop(11, std::list<std::string>{"a"}), "Property \"p\" (11) is not comparable"},
        {"wrong value class, ordered", raw(2, new protocol::SignedIntProp(1)), tql::kLess,
         raw(2, new protocol::SignedIntProp(2)), "Property \"p\" (2) is not ord_comparable"},
        {"wrong value class, text", raw(6, new protocol::UnsignedIntProp(1)), tql::kLess,
         raw(6, new protocol::UnsignedIntProp(2)),
         "Property \"p\" (6) is not string ord_comparable"},
        {"wrong value class, equality", raw(8, new protocol::StringProp("x")), tql::kEqual,
         raw(8, new protocol::StringProp("x")), "Property \"p\" (8) is not comparable"},
        {"unknown operator", prop(2, uint32_t{1}), 6, prop(2, uint32_t{1}),
         "Unknown relative operator"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is matched in full, including the property name and the type number in
        // brackets.
        EXPECT_EQ(outcome(*c.left, c.op, *c.right), c.expected);
    }
}

TEST(PropertyCompare, AnIdSetIsSortedAndUnique) {
    // The old entry shows that decoding replaces the contents and does not add to them.
    std::set<std::string> set{"old"};
    // Three ids go in, unsorted and with "1.3" twice; two come out.
    tql::decodeIdSet(*ids({"1.3", "1.2", "1.3"}), 8, set);
    EXPECT_EQ(set, (std::set<std::string>{"1.2", "1.3"}));
    // A wrong type raises the decoder's error and leaves the set alone.
    EXPECT_THROW(tql::decodeIdSet(*prop(2, uint32_t{1}), 8, set), error::Exception);
    // Still the two ids from the first call, so the failure came before the set was touched.
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
