/*
 * Pins down the text forms and the order of identifiers, object references, versions and station
 * ids. Identifiers hold up to three unsigned 32-bit components; their text is checked in both
 * directions, and access or growth past the bounds by the exact ERange message. The order tests
 * matter to sorted containers, as the std::set of object references shows.
 */
#include "common/identifiers.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace {

using tql::id_t;

TEST(Identifier, Text) {
    EXPECT_EQ(id_t::toString(id_t{7, 42}), "7.42");
    EXPECT_EQ(id_t::toString(id_t{}), "");
    EXPECT_EQ(id_t::toString(id_t{4294967295u, 0, 1}), "4294967295.0.1");
}

// The text of an id from outside: what toString writes for an identifier
// reads back as it, anything else is no identifier (and never an overflow
// of the three components).
TEST(Identifier, FromTextTakesOnlyWhatToStringWrites) {
    const struct {
        const char* text;
        // nullopt marks a text that must be refused. Leading zeros are accepted: 007.42 reads as
        // {7, 42}, which toString would write as 7.42.
        std::optional<id_t> id;
    } cases[] = {
        {"7", id_t{7}},
        {"7.42", id_t{7, 42}},
        {"4294967295.0.1", id_t{4294967295u, 0, 1}},
        {"0.0.0", id_t{0, 0, 0}},
        {"007.42", id_t{7, 42}},
        {"", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1.2.3.4.5.6.7.8", std::nullopt},
        {"4294967296", std::nullopt},
        {"1.2.99999999999999999999", std::nullopt},
        {"1..2", std::nullopt},
        {".1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {".", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"+1.2", std::nullopt},
        {"-1.2", std::nullopt},
        {" 1.2", std::nullopt},
        {"1.2 ", std::nullopt},
        {"1.x", std::nullopt},
        {"1,2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<id_t> read = id_t::fromString(c.text);
        // An ASSERT, because the comparison below dereferences c.id whenever read holds a value.
        ASSERT_EQ(read.has_value(), c.id.has_value());
        if (read) {
            EXPECT_EQ(*read, *c.id);
        }
    }
    for (const id_t& id : {id_t{1}, id_t{1, 2}, id_t{3, 4294967295u, 0}})
        EXPECT_EQ(id_t::fromString(id_t::toString(id)), id);
}

// The first differing component decides, and length counts only when one identifier is a prefix of
// the other: {1, 2} < {1, 2, 0} < {1, 3}, yet {2} is not below {1, 5}.
TEST(Identifier, OrderIsLexicographicWithPrefixFirst) {
    EXPECT_TRUE(id_t({1, 2}) < id_t({1, 2, 0}));
    EXPECT_TRUE(id_t({1, 2, 0}) < id_t({1, 3}));
    EXPECT_TRUE(id_t({}) < id_t({0}));
    EXPECT_FALSE(id_t({1, 2}) < id_t({1, 2}));
    EXPECT_TRUE(id_t({1}) < id_t({4294967295u}));  // components compare unsigned
    EXPECT_FALSE(id_t({2}) < id_t({1, 5}));
    EXPECT_TRUE(id_t({1, 2}) == id_t({1, 2}));
    EXPECT_FALSE(id_t({1, 2}) == id_t({1, 2, 0}));
}

TEST(Identifier, BoundsAreChecked) {
    // On a non-const identifier, at names the current length (2), while resize names the capacity
    // (3).
    id_t id{7, 42};
    try {
        (void)id.at(2);
        FAIL();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector reference overflow 2 >= 2");
    }
    try {
        id.resize(4);
        FAIL();
    } catch (const error::ERange& e) {
        EXPECT_EQ(e.message(), "small vector resize overflow 4 > 3");
    }
    // The refused resize must leave the length as it was.
    EXPECT_EQ(id.size(), 2u);
}

// The read-only form names the capacity whatever the length.
TEST(Identifier, ConstBoundsNameTheCapacity) {
    const struct {
        id_t id;
        std::size_t index;
        const char* text;
    } cases[] = {
        {{7, 42}, 2, "small vector const reference overflow 2 >= 3"},
        {{}, 0, "small vector const reference overflow 0 >= 3"},
        {{1, 2, 3}, 3, "small vector const reference overflow 3 >= 3"},
        {{1}, 9, "small vector const reference overflow 9 >= 3"},
    };
    // c is const, so at resolves to its read-only overload here. ADD_FAILURE, unlike FAIL, lets
    // the remaining rows run.
    for (const auto& c : cases) {
        try {
            (void)c.id.at(c.index);
            ADD_FAILURE() << c.text;
        } catch (const error::ERange& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
    const id_t two{7, 42};
    EXPECT_EQ(two.at(1), 42u);
}

TEST(ObjectReference, IdentifierAloneDecides) {
    tql::object_ref_t a{id_t{3, 1}, tql::origin_t{id_t{1, 1}, id_t{2, 2}, 1}};
    tql::object_ref_t b{id_t{3, 1}, tql::origin_t{id_t{9, 9}, id_t{}, 7}};
    tql::object_ref_t c{id_t{3, 2}, {}};
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(a < c);
    // a and b are equivalent to the set since neither is less than the other, so b is not inserted
    // and two elements remain.
    std::set<tql::object_ref_t> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

TEST(Version, TextAndOrder) {
    EXPECT_EQ(tql::versionToString({5, 9}), "5.1.9");
    // The first number is printed as unsigned 64-bit, so -1 becomes 2^64 - 1. The 1 in the middle
    // comes from neither field.
    EXPECT_EQ(tql::versionToString({-1, 0}), "18446744073709551615.1.0");
    EXPECT_TRUE(tql::versionLess({5, 9}, {5, 10}));
    EXPECT_TRUE(tql::versionLess({5, 9}, {6, 0}));
    EXPECT_FALSE(tql::versionLess({5, 9}, {5, 9}));
    EXPECT_FALSE(tql::versionLess({6, 0}, {5, 9}));
    // The differences wrap instead of overflowing: the largest stamp is
    // followed by the smallest.
    EXPECT_TRUE(tql::versionLess({INT64_MAX, 0}, {INT64_MIN, 0}));
    // Modulo 2^64, INT64_MIN - INT64_MAX is 1, which puts INT64_MAX first; the reverse difference
    // is -1, so this direction is false.
    EXPECT_FALSE(tql::versionLess({INT64_MIN, 0}, {INT64_MAX, 0}));
    // With equal first fields the second decides, by the same wrapping difference.
    EXPECT_TRUE(tql::versionLess({1, INT64_MAX}, {1, INT64_MIN}));
}

TEST(Version, EqualClearCopy) {
    tql::version_t v{3, 4};
    tql::version_t w;
    EXPECT_TRUE(tql::versionEqual(w, tql::version_t{0, 0}));
    // The destination is the first argument: w takes the value of v.
    tql::copyVersion(w, v);
    EXPECT_TRUE(tql::versionEqual(w, v));
    EXPECT_FALSE(tql::versionEqual(w, tql::version_t{3, 5}));
    tql::clearVersion(w);
    EXPECT_EQ(w.first, 0);
    EXPECT_EQ(w.second, 0);
}

// Bytes run from the most significant down, each as two lowercase hex digits with its leading zero
// kept.
TEST(StationGid, Text) {
    EXPECT_EQ(tql::gidToString(1), "00:00:00:01");
    EXPECT_EQ(tql::gidToString(0xFFFFFFFFu), "ff:ff:ff:ff");
    EXPECT_EQ(tql::gidToString(0x0A0B0C0Du), "0a:0b:0c:0d");
}

}  // namespace
