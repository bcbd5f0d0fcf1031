/*
 * Pins down the byte layout that units are written in and the rules by which entries and units are
 * compared and cancelled. Units are mostly put together from ready-made entries through unitOf
 * instead of being parsed, so a wrong blob points at the writer and not at the text parser. The
 * blob table runs in both directions, writing a unit and then reading the expected bytes back. The
 * comparison tests start with entry lists and go on to whole units, where SameAs also parses its
 * operands from text.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/units.h"

namespace {

using units::Unit;
using units::UnitEntry;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// Stores both lists as given, without cancelling, so a test can hold the same entry on both sides
// or keep a superfluous prefix one.
Unit unitOf(std::vector<UnitEntry> numerator, std::vector<UnitEntry> denominator) {
    Unit u;
    u.numerator() = std::move(numerator);
    u.denominator() = std::move(denominator);
    return u;
}

const UnitEntry kSeconds = UnitEntry::makeType(units::TYPE_SECOND);
const UnitEntry kBytes = UnitEntry::makeType(units::TYPE_BYTE);
const UnitEntry kVolt = UnitEntry::makeType(units::TYPE_VOLT);
const UnitEntry kKilo = UnitEntry::makePrefix(9);
const UnitEntry kOne = UnitEntry::makePrefix(units::PREFIX_ONE);

struct BlobCase {
    const char* what;
    Unit unit;
    std::string blob;
};

TEST(UnitBlob, EntriesInPostfixOrder) {
    // An entry is a head byte, with the tag in the high four bits and the payload length in the
    // low four, followed by the payload: 0x11 0x0a is tag 0x10 with the single byte 10, a volt.
    // 0x51 0x01 is the version header. Lists are written last entry first, and the denominator
    // goes ahead of the numerator, so the "both sides" row reads V, s, multiply, B, k, multiply,
    // divide.
    const BlobCase cases[] = {
        {"empty", Unit(), bytes({0x51, 0x01})},
        {"one type", unitOf({kVolt}, {}), bytes({0x51, 0x01, 0x11, 0x0a})},
        {"one per second", unitOf({}, {kSeconds}),
         bytes({0x51, 0x01, 0x11, 0x01, 0x01, 0x07, 0x21, 0x02})},
        {"three entries", unitOf({kKilo, kBytes, kSeconds}, {}),
         bytes({0x51, 0x01, 0x11, 0x01, 0x11, 0x09, 0x21, 0x01, 0x01, 0x09, 0x21, 0x01})},
        {"both sides", unitOf({kKilo, kBytes}, {kSeconds, kVolt}),
         bytes({0x51, 0x01, 0x11, 0x0a, 0x11, 0x01, 0x21, 0x01, 0x11, 0x09, 0x01, 0x09, 0x21, 0x01,
                0x21, 0x02})},
        {"free text", unitOf({UnitEntry::makeString("apples")}, {}),
         bytes({0x51, 0x01, 0x36, 'a', 'p', 'p', 'l', 'e', 's'})},
        {"empty text", unitOf({UnitEntry::makeString("")}, {}), bytes({0x51, 0x01, 0x30})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.unit.toBlob(), c.blob) << c.what;
        // The reader takes the layout back to the same lists.
        Unit back = Unit::fromBlob(c.blob);
        // For an empty numerator the writer supplies the prefix one (0x01 0x07), because the
        // divide needs two operands. The list therefore comes back with that entry instead of
        // empty.
        if (c.unit.numerator().empty() && !c.unit.denominator().empty()) {
            EXPECT_EQ(back.numerator(), std::vector<UnitEntry>{kOne}) << c.what;
        } else {
            EXPECT_EQ(back.numerator(), c.unit.numerator()) << c.what;
        }
        EXPECT_EQ(back.denominator(), c.unit.denominator()) << c.what;
    }
}

TEST(UnitBlob, ProductOfNoEntriesIsNothing) {
    // The leading "x" shows that termsToBlob appends to its output, and that it writes no version
    // header.
    std::string out = "x";
    Unit::termsToBlob({}, out);
    EXPECT_EQ(out, "x");
    Unit::termsToBlob({kVolt, kSeconds}, out);
    EXPECT_EQ(out, "x" + bytes({0x11, 0x01, 0x11, 0x0a, 0x21, 0x01}));
}

TEST(UnitBlob, LaterVersionsComeBackByteForByte) {
    // 0x7f announces 15 payload bytes and one follows, so these bytes could not be rebuilt from
    // decoded entries; they have to be kept as they came.
    const std::string blob = bytes({0x51, 0x02, 0x11, 0x09, 0x7f, 0x00});
    EXPECT_EQ(Unit::fromBlob(blob).toBlob(), blob);
}

TEST(UnitBlobDeath, ConversionEntriesAreNotWritten) {
    Unit u = unitOf({UnitEntry::makeConversion(units::findConversion(1, 2))}, {});
    // The 40 is hexadecimal, the tag of a conversion entry.
    EXPECT_DEATH(u.toBlob(), "Assertion failed: Unexpected type in entryToBlob: 40");
}

TEST(UnitCompare, RemoveFirstEqual) {
    std::vector<UnitEntry> list{kSeconds, kBytes, kSeconds};
    EXPECT_TRUE(Unit::removeFirstEqual(kSeconds, list));
    EXPECT_EQ(list, (std::vector<UnitEntry>{kBytes, kSeconds}));
    EXPECT_FALSE(Unit::removeFirstEqual(kVolt, list));
    // Same code, other kind.
    EXPECT_FALSE(Unit::removeFirstEqual(UnitEntry::makePrefix(units::TYPE_BYTE), list));
    EXPECT_FALSE(Unit::removeFirstEqual(UnitEntry::makeString("B"), list));
    // Conversion entries are equal when they refer to the same conversion.
    std::vector<UnitEntry> conversions{UnitEntry::makeConversion(units::findConversion(1, 2))};
    EXPECT_FALSE(Unit::removeFirstEqual(UnitEntry::makeConversion(units::findConversion(2, 1)),
                                        conversions));
    EXPECT_TRUE(Unit::removeFirstEqual(UnitEntry::makeConversion(units::findConversion(1, 2)),
                                       conversions));
}

TEST(UnitCompare, CancelTakesOneDenominatorEntryPerNumeratorEntry) {
    // The one kSeconds below the line strikes out one of the two above it, which leaves B*s over
    // V.
    Unit u = unitOf({kSeconds, kBytes, kSeconds}, {kSeconds, kVolt});
    u.cancel();
    EXPECT_EQ(u.numerator(), (std::vector<UnitEntry>{kBytes, kSeconds}));
    EXPECT_EQ(u.denominator(), std::vector<UnitEntry>{kVolt});

    Unit rate = unitOf({kBytes}, {kSeconds});
    // divideBy cancels by itself: B/s divided by B leaves the numerator empty, with no prefix one
    // put in its place.
    rate.divideBy(unitOf({kBytes}, {}));
    EXPECT_TRUE(rate.numerator().empty());
    EXPECT_EQ(rate.denominator(), std::vector<UnitEntry>{kSeconds});
}

struct SameCase {
    const char* a;
    const char* b;
    bool same;
};

TEST(UnitCompare, SameAs) {
    const SameCase cases[] = {
        {"kB/s", "kB/s", true},   {"B*s", "s*B", true},  {"1/s", "/s", true},
        {"kB/s", "B/s", false},   {"B/s", "b/s", false}, {"", "", true},
        {"V*A/s", "A*V/s", true}, {"1/s", "s", false},   {"B", "", false},
    };
    for (const auto& c : cases) {
        // Asked in both directions, since leftover entries may be on either side: "B" against ""
        // must differ just as "" against "B" does.
        EXPECT_EQ(Unit(c.a).sameAs(Unit(c.b)), c.same) << c.a << " vs " << c.b;
        EXPECT_EQ(Unit(c.b).sameAs(Unit(c.a)), c.same) << c.b << " vs " << c.a;
    }
    Unit u("kB/s");
    Unit copy = u;
    EXPECT_TRUE(u.sameAs(copy));
    EXPECT_TRUE(u.sameAs(u));
    // The units themselves are untouched.
    EXPECT_EQ(u, Unit("kB/s"));
    // An extra prefix other than one makes a difference; one does not.
    EXPECT_FALSE(unitOf({kKilo, kBytes}, {}).sameAs(unitOf({kBytes}, {})));
    EXPECT_TRUE(unitOf({kOne, kBytes}, {}).sameAs(unitOf({kBytes}, {})));
}

}  // namespace
