/*
 * Exercises units on the way from text to numbers and back: parsing into entry lists, labels,
 * blobs and hex text, conversion, choice of prefix and formatting of values. Many tests walk a
 * table and name the row in the failure message, so a new case is usually one more row. The
 * earlier tests go through the free functions units::convertValue and units::formatValue, the
 * later ones through the static Unit::convertValue and Unit::format, whose texts differ in places,
 * for example for negative numbers. Bad input is expected to throw error::EParseError, while
 * reading an entry through the wrong accessor is expected to end the process.
 */
#include "common/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "common/errors.h"
#include "tests/param_names.h"

namespace {

using units::Unit;
using units::UnitEntry;

std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s.push_back(static_cast<char>(b));
    return s;
}

// One row: a unit text, its label and short label, and the expected entries
// of numerator and denominator as (tag, code) pairs.
struct ParseCase {
    const char* text;
    // Pairs of entry tag and first payload byte. For a STRING entry the second number is ignored,
    // so the rows put 0 there.
    std::vector<std::pair<uint32_t, int>> numerator;
    std::vector<std::pair<uint32_t, int>> denominator;
    // The label need not repeat the text: "kB/s" comes out as "KiB/s", "pct" as "%" and "V A" as
    // "V*A".
    const char* label;
};

constexpr uint32_t P = UnitEntry::PREFIX;
constexpr uint32_t T = UnitEntry::TYPE;
constexpr uint32_t S = UnitEntry::STRING;

class UnitParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UnitParse, EntriesAndLabel) {
    const ParseCase& c = GetParam();
    Unit u(c.text);
    // The size assertion returns from the lambda and not from the test. A list that is too short
    // is thus not read past its end, while the other side and the label are still checked.
    auto check = [](const std::vector<UnitEntry>& got,
                    const std::vector<std::pair<uint32_t, int>>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].tag(), want[i].first) << i;
            if (want[i].first != S) {
                EXPECT_EQ(got[i].payload()[0], want[i].second) << i;
            }
        }
    };
    check(u.numerator(), c.numerator);
    check(u.denominator(), c.denominator);
    EXPECT_EQ(u.label(true), c.label);
    // Every parsed unit survives its blob.
    EXPECT_EQ(Unit::fromBlob(u.toBlob()), u) << c.text;
}

// Several rows settle how a term is split: "min" is a unit of its own and not a prefix m before
// "in", "m" alone is type 17, and in "mm" the first m is prefix 4. A term that is not recognised,
// such as "xyz", is kept as text. A slash covers just the next term, so "x/y*z" has x and z in the
// numerator. "1/s" stores prefix 7 on top and not an empty list.
INSTANTIATE_TEST_SUITE_P(Texts, UnitParse,
                         ::testing::Values(ParseCase{"ms", {{P, 4}, {T, 1}}, {}, "ms"},
                                           ParseCase{"m", {{T, 17}}, {}, "m"},
                                           ParseCase{"mm", {{P, 4}, {T, 17}}, {}, "mm"},
                                           ParseCase{"kB/s", {{P, 9}, {T, 9}}, {{T, 1}}, "KiB/s"},
                                           ParseCase{"pct", {{T, 20}}, {}, "%"},
                                           ParseCase{"xyz", {{S, 0}}, {}, "xyz"},
                                           ParseCase{"h", {{T, 3}}, {}, "h"},
                                           ParseCase{"min", {{T, 2}}, {}, "min"},
                                           ParseCase{"rpm", {{T, 21}}, {}, "rpm"},
                                           ParseCase{"MHz", {{P, 10}, {T, 13}}, {}, "MHz"},
                                           ParseCase{"x/y*z", {{S, 0}, {S, 0}}, {{S, 0}}, "x*z/y"},
                                           ParseCase{"1/s", {{P, 7}}, {{T, 1}}, "/s"},
                                           ParseCase{"V A", {{T, 10}, {T, 11}}, {}, "V*A"}),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // and texts such as "kB/s" or "V A" contain other characters.
                             return testnames::fromLabel(info.param.text);
                         });

TEST(Units, LongStringTermKeepsFifteenCharacters) {
    // Twenty letters go in and fifteen stay. The length of an entry sits in the low four bits of
    // its head byte in a blob, so 15 is the longest text that can be written.
    Unit u("abcdefghijklmnopqrst");
    ASSERT_EQ(u.numerator().size(), 1u);
    EXPECT_EQ(u.numerator()[0].string(), "abcdefghijklmno");
}

TEST(Units, LabelsWithAndWithoutOne) {
    Unit u("1/s");
    EXPECT_EQ(u.label(false), "1/s");
    EXPECT_EQ(u.label(true), "/s");
    EXPECT_EQ(u.shortLabel(), "/s");
    // The text "0.01" is read as a prefix without a type: label writes it as a letter and
    // shortLabel as a number.
    Unit centi("0.01");
    EXPECT_EQ(centi.label(true), "c");
    EXPECT_EQ(centi.shortLabel(), "0.01");
    EXPECT_EQ(Unit("b/s").label(), "b/s");
    EXPECT_TRUE(Unit("Mbit/s").isData());
    EXPECT_EQ(Unit("Mbit/s").label(), "Mib/s");
}

TEST(Units, BlobExamples) {
    // The divisor comes first: 0x11 0x01 is the second, 0x11 0x09 the byte, and 0x21 0x02 divides
    // the latter by the former.
    EXPECT_EQ(Unit("B/s").toBlob(), bytes({0x51, 0x01, 0x11, 0x01, 0x11, 0x09, 0x21, 0x02}));
    EXPECT_EQ(Unit("kB").toBlob(), bytes({0x51, 0x01, 0x11, 0x09, 0x01, 0x09, 0x21, 0x01}));
    EXPECT_EQ(Unit().toBlob(), bytes({0x51, 0x01}));
    EXPECT_TRUE(Unit::fromBlob(bytes({0x51, 0x01})).empty());

    // Without a version header the bytes count as version 0, and the entry is still decoded.
    Unit b = Unit::fromBlob(bytes({0x11, 0x09}));
    EXPECT_EQ(b.version(), 0);
    EXPECT_EQ(b.label(), "B");
    EXPECT_TRUE(b.isData());

    // A version above 1 is not interpreted, so 0xff may announce 15 bytes with two following and
    // no error is raised. The unit looks empty, yet it carries the bytes and writes them out
    // unchanged.
    std::string future = bytes({0x51, 0x02, 0xff, 0x00, 0x13});
    Unit f = Unit::fromBlob(future);
    EXPECT_EQ(f.version(), 2);
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.toBlob(), future);

    // Several terms on both sides keep their order.
    Unit many("kB*s/min/h");
    EXPECT_EQ(Unit::fromBlob(many.toBlob()), many);
    EXPECT_EQ(many.label(), "KiB*s/min/h");
    // An empty numerator travels as the prefix "1".
    Unit perSecond = Unit::fromBlob(Unit("/s").toBlob());
    EXPECT_EQ(perSecond.label(), "1/s");
}

TEST(Units, EntriesOfLaterFormatsReadAsEmptyPrefix) {
    // Tag 0x60 lies beyond the version tag 0x50. The length in the low bits still tells the reader
    // to step over two bytes, and prefix 0 stands in for the entry.
    Unit u = Unit::fromBlob(bytes({0x51, 0x01, 0x62, 0x00, 0x00}));
    ASSERT_EQ(u.numerator().size(), 1u);
    EXPECT_EQ(u.numerator()[0].prefix(), 0);
}

struct BadBlob {
    std::string blob;
    const char* text;
};

TEST(Units, BadBlobsAreParseErrors) {
    // In order: a type that announces two bytes with one present, a type with two bytes where one
    // is wanted, a conversion tag, a version header after the first entry, a multiply with one
    // operand, two operands that no operator joins, and an operator code that does not exist. The
    // messages print the whole head byte in hexadecimal, hence 51 and not 50.
    const BadBlob cases[] = {
        {bytes({0x51, 0x01, 0x12, 0x09}), "entryFromBlob met eod"},
        {bytes({0x51, 0x01, 0x12, 0x09, 0x01}), "Wrong length for entry when decoding blob"},
        {bytes({0x51, 0x01, 0x40}), "Unexpected unit type in entryFromBlob: 40"},
        {bytes({0x51, 0x01, 0x11, 0x09, 0x51, 0x01}), "Unexpected unit type in entryFromBlob: 51"},
        {bytes({0x51, 0x01, 0x11, 0x09, 0x21, 0x01}), "Error parsing blob, out of data"},
        {bytes({0x51, 0x01, 0x11, 0x09, 0x11, 0x01}), "Error parsing blob, extra input"},
        {bytes({0x51, 0x01, 0x11, 0x09, 0x11, 0x01, 0x21, 0x07}), "Unexpected operator: 7"},
    };
    for (const auto& c : cases) {
        try {
            Unit::fromBlob(c.blob);
            // Reached when nothing was thrown; without it a blob that decodes would pass
            // unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const error::EParseError& e) {
            EXPECT_EQ(e.message(), c.text);
        }
    }
}

TEST(Units, DeeplyNestedBlobNeedsNoRecursion) {
    // 100000 multiplications of one type each: a recursive reader would
    // exhaust the stack.
    std::string blob = bytes({0x51, 0x01, 0x11, 0x01});
    for (int i = 0; i < 100000; ++i) blob += bytes({0x11, 0x01, 0x21, 0x01});
    Unit u = Unit::fromBlob(blob);
    EXPECT_EQ(u.numerator().size(), 100001u);
}

TEST(Units, WrongTagReadsAreAssertions) {
    // Code 1 serves as a type, a prefix and an operator alike, so reading it through the wrong
    // accessor would give a plausible number. EXPECT_DEATH runs its statement in a child process,
    // which lets the test go on after the assertion fires.
    UnitEntry type = UnitEntry::makeType(1);
    EXPECT_DEATH(type.prefix(), "Tried to decode unit prefix, but entry is not a prefix");
    EXPECT_DEATH(UnitEntry::makePrefix(1).type(),
                 "Tried to decode unit type, but entry is not a type");
    EXPECT_DEATH(type.operator_(), "Tried to decode unit operator, but entry is not an operator");
    EXPECT_DEATH(type.string(), "Tried to decode unit string, but entry is not an string");
    EXPECT_DEATH(type.conversion(), "entry does not contain a conversion info");
}

TEST(Units, Temperatures) {
    // 14 is Celsius, 15 Fahrenheit and 16 Kelvin: 25 * 1.8 + 32 = 77 and 25 + 273.15 = 298.15.
    EXPECT_DOUBLE_EQ(units::convertTemperature(14, 15, 25), 77);
    EXPECT_DOUBLE_EQ(units::convertTemperature(14, 16, 25), 298.15);
    EXPECT_DOUBLE_EQ(units::convertTemperature(16, 14, 0), -273.15);
    EXPECT_DOUBLE_EQ(units::convertTemperature(15, 16, 32), 273.15);
    EXPECT_DOUBLE_EQ(units::convertTemperature(15, 15, 3), 3);
    try {
        units::convertTemperature(1, 14, 0);
        ADD_FAILURE();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Unknown in temperature type: 1");
    }
    try {
        units::convertTemperature(14, 2, 0);
        ADD_FAILURE();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Unknown out temperature type: 2");
    }
    // With the type in the numerator the formula runs from source to target. The reciprocal case
    // after it goes from 1/F to 1/C and yet uses Celsius to Fahrenheit: 77 * 1.8 + 32 = 170.6.
    EXPECT_DOUBLE_EQ(units::convertValue(25, Unit("C"), Unit("F")), 77);
    // In a denominator the formula runs backwards.
    EXPECT_DOUBLE_EQ(units::convertValue(77, Unit("1/F"), Unit("1/C")), 170.6);
}

// (in type, out type, value) -> the value, or the error's text.
TEST(Units, TemperatureTypes) {
    // Equal types give the value back without a check of the code, so 3 to 3 succeeds although 3
    // is no temperature. With different types, 3 to 14 fails on the input side and 14 to 3 on the
    // output side.
    const struct {
        uint8_t in;
        uint8_t out;
        double x;
        std::string want;
    } cases[] = {
        {14, 15, 100, "212"},
        {14, 16, 100, "373.15"},
        {15, 14, 212, "100"},
        {15, 14, 32, "0"},
        {16, 14, 0, "-273.15"},
        {16, 15, 373.15, "212"},
        {14, 14, 21.5, "21.5"},
        {3, 3, 21.5, "21.5"},
        {3, 14, 1, "Unknown in temperature type: 3"},
        {14, 3, 1, "Unknown out temperature type: 3"},
        {15, 0, 1, "Unknown out temperature type: 0"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            char text[32];
            // Ten significant digits hide rounding in the last bits, so results can be compared as
            // text, in the same string that takes an error message.
            std::snprintf(text, sizeof text, "%.10g", units::convertTemperature(c.in, c.out, c.x));
            got = text;
        } catch (const error::EParseError& e) {
            got = e.message();
        }
        EXPECT_EQ(got, c.want) << int(c.in) << " -> " << int(c.out);
    }
}

struct ConvertCase {
    double value;
    const char* from;
    const char* to;
    double expected;
};

TEST(Units, Conversions) {
    // The calendar rows expect whole numbers: 31 days are one month, a month is 4 weeks and not 31
    // / 7, and a year is 53 weeks. Prefixes on data units step by 1024 while those on seconds step
    // by 1000, so 1 kB/s is 1024 bytes in 1000 ms, or 1.024 B/ms.
    const ConvertCase cases[] = {
        {120, "s", "min", 2},       {1, "mon", "week", 4},    {1, "year", "week", 53},
        {1, "year", "mon", 12},     {31, "day", "mon", 1},    {1, "day", "s", 86400},
        {16, "b", "B", 2},          {1, "kB", "B", 1024},     {1, "MB", "kB", 1024},
        {1, "kB/s", "B/ms", 1.024}, {1, "inch", "m", 0.0254}, {2, "km", "m", 2000},
        {3, "B/min", "B/s", 0.05},  {5, "V", "mV", 5000},     {50, "%", "pct", 0.5},
    };
    // The tolerance is relative to the expected value, so 0.0254 is held as tightly as 86400.
    for (const auto& c : cases)
        EXPECT_NEAR(units::convertValue(c.value, Unit(c.from), Unit(c.to)), c.expected,
                    1e-9 * std::fabs(c.expected))
            << c.from << " -> " << c.to;
    // A target with two numerator prefixes is left unconverted.
    EXPECT_EQ(units::convertValue(7, Unit("kV"), Unit("mV*kA")), 7);
}

struct FormatCase {
    double value;
    const char* unit;
    bool compact;
    const char* text;
};

TEST(Units, FormatValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values mostly show three significant digits after a prefix is chosen, but bytes get none
    // below one (0.500 B) and negative values are not scaled (-0.00400 V). Long times are split
    // and their smallest part is dropped: 5000 s is 1 h 23 min 20 s and prints as "1h 23m". NaN
    // and the infinities appear without a unit.
    const FormatCase cases[] = {
        {0.002, "s", false, "2.00 ms"},
        {2500, "V", false, "2.50 kV"},
        {0.5, "B", false, "0.500 B"},
        {5000, "s", false, "1h 23m"},
        {90000, "s", false, "1 days, 1h 0m"},
        {90000, "s", true, "1d 1h 0m"},
        {45, "s", false, "45.0 s"},
        {125, "s", false, "2m 5s"},
        {2048, "B/s", false, "2.00 KiB/s"},
        {3 * 1024 * 1024, "B", true, "3.00MiB"},
        {0, "V", false, "0 V"},
        {-20, "C", false, "-20.0 C"},
        {-0.004, "V", false, "-0.00400 V"},
        {1500, "rpm", false, "1500 rpm"},
        {nan, "V", false, "nan"},
        {inf, "V", false, "inf"},
        {-inf, "V", false, "-inf"},
        {12.5, "%", false, "12.5 %"},
    };
    for (const auto& c : cases) {
        Unit u(c.unit);
        // Compact is a flag on the unit and not part of its text, so it is set after parsing. It
        // removes the space before the unit and turns "1 days," into "1d".
        u.setCompact(c.compact);
        EXPECT_EQ(units::formatValue(c.value, u), c.text) << c.value << " " << c.unit;
    }
}

TEST(Units, RangeFormatterChoosesOnePrefixAndDecimals) {
    // The prefix is chosen once from the range and then used for its values, which keeps them
    // comparable: with 4096 as the upper end, 2048 is 2.00 KiB. Zero is written without decimals.
    units::RangeFormatter f(Unit("B"), 0, 4096);
    EXPECT_EQ(f.displayUnit().label(), "KiB");
    EXPECT_EQ(f.format(0), "0");
    EXPECT_EQ(f.format(2048), "2.00");
    EXPECT_EQ(f.format(4096), "4.00");

    units::RangeFormatter ms(Unit("s"), 0.001, 0.003);
    EXPECT_EQ(ms.displayUnit().label(), "ms");
    EXPECT_EQ(ms.format(0.0015), "1.50");

    // Written out in full, 1e30 has 31 digits; the limit makes sure that a huge range still gives
    // a short text.
    units::RangeFormatter big(Unit("V"), 0, 1e30);
    EXPECT_LE(big.format(1e30).size(), 15u);
}

// ---- units built from base types, their prefixes and their value texts ----

using units::PrefixStep;
using units::ValueWithUnit;

// These are the codes stored in entries. kByte and kKilo are both 9: Unit(9) with one argument
// means a type, while a code followed by a unit means a prefix in front of that unit.
constexpr uint8_t kSecond = 1, kMinute = 2, kHour = 3, kBit = 8, kByte = 9, kVolt = 10;
constexpr uint8_t kCelsius = 14, kKilo = 9;

TEST(UnitOfType, FlagsAndLabel) {
    // Byte and bit are the types that start out binary, which goes with prefix steps of 1024 in
    // the conversions further down.
    const struct {
        uint8_t type;
        const char* label;
        bool binary;
    } cases[] = {
        {kByte, "B", true},  {kBit, "b", true},      {kSecond, "s", false},
        {kVolt, "V", false}, {kCelsius, "C", false},
    };
    for (const auto& c : cases) {
        Unit u(c.type);
        EXPECT_EQ(u.label(), c.label);
        EXPECT_EQ(u.binary(), c.binary) << c.label;
        EXPECT_FALSE(u.compact()) << c.label;
        EXPECT_TRUE(u.display()) << c.label;
        ASSERT_EQ(u.numerator().size(), 1u);
        EXPECT_TRUE(u.denominator().empty());
    }
    EXPECT_TRUE(Unit().display());
    EXPECT_FALSE(Unit().binary());
}

TEST(UnitOfType, ProductsQuotientsAndPrefixesCancel) {
    Unit rate(kByte);
    rate.divideByType(kSecond);
    EXPECT_EQ(rate.label(), "B/s");
    EXPECT_TRUE(rate.binary());
    Unit back = rate;
    // The seconds multiplied in meet those in the denominator and both disappear, so the label is
    // "B" and not "B*s/s".
    back.multiplyByType(kSecond);
    EXPECT_EQ(back.label(), "B");
    EXPECT_TRUE(back.denominator().empty());
    Unit none(kSecond);
    none.divideByType(kSecond);
    EXPECT_TRUE(none.empty());

    Unit compact(kByte);
    compact.setCompact(true);
    // The prefix goes in front of the existing entries, and the compact and binary flags of the
    // wrapped unit carry over. The label is "kB" here, although a unit parsed from "kB/s" shows
    // "KiB/s".
    Unit kilo(kKilo, compact);
    EXPECT_EQ(kilo.label(), "kB");
    EXPECT_TRUE(kilo.binary());
    EXPECT_TRUE(kilo.compact());
    ASSERT_EQ(kilo.numerator().size(), 2u);
    EXPECT_EQ(kilo.numerator()[0], UnitEntry::makePrefix(kKilo));
    // A prefix that the denominator holds too cancels with it.
    Unit perKilo(kVolt);
    perKilo.denominator().push_back(UnitEntry::makePrefix(kKilo));
    EXPECT_EQ(Unit(kKilo, perKilo).label(), "V");
}

TEST(UnitOfType, DenominatorTypes) {
    Unit perMinute(kByte);
    perMinute.divideByType(kMinute);
    // A type counts as present when the one in the denominator can be converted to it, so "per
    // minute" also answers yes for seconds and hours. The numerator is not consulted, which is why
    // bytes give false.
    const struct {
        Unit unit;
        uint8_t type;
        bool has;
    } cases[] = {
        {perMinute, kSecond, true},  // through minutes to seconds
        {perMinute, kMinute, true},    {perMinute, kHour, true},    {perMinute, kByte, false},
        {Unit(kByte), kSecond, false}, {Unit(kByte), kByte, false}, {Unit("B/s"), kVolt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.unit.denominatorHasType(c.type), c.has) << c.unit.label() << " " << int(c.type);
    EXPECT_EQ(perMinute.label(), "B/min");  // asking changed nothing
}

TEST(UnitOfType, PrefixRanges) {
    // small and large tell whether a value may take prefixes below or above one. Seconds go down
    // only, bytes, bits and hertz up only, and volts both ways. The denominator does not restrict
    // the answer (V/s), but two types in the numerator (B*s), a centi prefix or a text term rule
    // out both. Type codes without a rule of their own, here 0 and 30, allow both.
    const struct {
        Unit unit;
        bool small;
        bool large;
    } cases[] = {
        {Unit("s"), true, false},       {Unit("B"), false, true},        {Unit("Hz"), false, true},
        {Unit("b"), false, true},       {Unit("V"), true, true},         {Unit("kW"), true, true},
        {Unit("m"), true, true},        {Unit("min"), false, false},     {Unit("C"), false, false},
        {Unit("rpm"), false, false},    {Unit("B*s"), false, false},     {Unit("V/s"), true, true},
        {Unit("cV"), false, false},     {Unit("xyz"), false, false},     {Unit(), false, false},
        {Unit(uint8_t{0}), true, true}, {Unit(uint8_t{30}), true, true},
    };
    for (const auto& c : cases) {
        Unit::PrefixRanges r = c.unit.prefixRanges();
        EXPECT_EQ(r.small, c.small) << c.unit.label();
        EXPECT_EQ(r.large, c.large) << c.unit.label();
    }
}

TEST(UnitOfType, NextPrefix) {
    // Steps go by thousands, and passing one removes the prefix: "mV" up is "V". Prefixes between
    // the steps move to a neighbour on the scale, so "hV" goes up to "kV" or down to "V", while
    // "cV" has no step down. The ranges apply as well: seconds have no step up, but "ms" can
    // return to "s".
    const struct {
        Unit unit;
        PrefixStep step;
        const char* label;  // null: no step
    } cases[] = {
        {Unit("V"), PrefixStep::up, "kV"},        {Unit("kV"), PrefixStep::up, "MV"},
        {Unit("TV"), PrefixStep::up, "PV"},       {Unit("PV"), PrefixStep::up, nullptr},
        {Unit("V"), PrefixStep::down, "mV"},      {Unit("mV"), PrefixStep::down, "uV"},
        {Unit("pV"), PrefixStep::down, nullptr},  {Unit("pV"), PrefixStep::up, "nV"},
        {Unit("mV"), PrefixStep::up, "V"},        {Unit("kV"), PrefixStep::down, "V"},
        {Unit("cV"), PrefixStep::up, "V"},        {Unit("cV"), PrefixStep::down, nullptr},
        {Unit("dV"), PrefixStep::down, "mV"},     {Unit("hV"), PrefixStep::up, "kV"},
        {Unit("hV"), PrefixStep::down, "V"},      {Unit("10V"), PrefixStep::up, "kV"},
        {Unit("s"), PrefixStep::up, nullptr},     {Unit("s"), PrefixStep::down, "ms"},
        {Unit("ms"), PrefixStep::up, "s"},        {Unit(kByte), PrefixStep::up, "kB"},
        {Unit(kByte), PrefixStep::down, nullptr}, {Unit("min"), PrefixStep::down, nullptr},
        {Unit("V/s"), PrefixStep::up, "kV/s"},
    };
    for (const auto& c : cases) {
        std::optional<Unit> next = c.unit.nextPrefix(c.step);
        std::string where = c.unit.label() + (c.step == PrefixStep::up ? " up" : " down");
        if (c.label == nullptr) {
            EXPECT_FALSE(next.has_value()) << where;
        } else {
            // Must stop the test when there is no step, because the label is then read through the
            // optional.
            ASSERT_TRUE(next.has_value()) << where;
            EXPECT_EQ(next->label(), c.label) << where;
        }
    }
}

TEST(UnitOfType, ConvertValue) {
    Unit perMinute(kByte);
    perMinute.divideByType(kMinute);
    Unit perSecond(kByte);
    perSecond.divideByType(kSecond);
    // With autoPrefix the value is scaled after conversion: 1500 B becomes 1500 / 1024 kB. It
    // stays as it is where the unit has no prefix that way (5000 s) or the value is negative
    // (-5000 V). Without autoPrefix the target unit is used as given.
    const struct {
        Unit from;
        double x;
        Unit to;
        bool autoPrefix;
        double value;
        const char* label;
    } cases[] = {
        {Unit(kByte), 1500, Unit(kByte), true, 1500.0 / 1024, "kB"},
        {Unit(kByte), 3 << 20, Unit(kByte), true, 3, "MB"},
        {Unit(kKilo, Unit(kByte)), 1, Unit(kByte), false, 1024, "B"},
        {Unit(kVolt), 2500, Unit(kVolt), true, 2.5, "kV"},
        {Unit(kVolt), 2500, Unit(kVolt), false, 2500, "V"},
        {Unit(kVolt), -5000, Unit(kVolt), true, -5000, "V"},
        {Unit(kSecond), 0.005, Unit(kSecond), true, 5, "ms"},
        {Unit(kSecond), 5000, Unit(kSecond), true, 5000, "s"},
        {Unit(kMinute), 2, Unit(kSecond), false, 120, "s"},
        {perMinute, 120, perSecond, false, 2, "B/s"},
        {Unit(kCelsius), 100, Unit("F"), false, 212, "F"},
        {Unit(kCelsius), 100, Unit("K"), false, 373.15, "K"},
        {Unit("F"), 32, Unit(kCelsius), false, 0, "C"},
        {Unit("K"), 0, Unit(kCelsius), false, -273.15, "C"},
        {Unit("mV"), 1, Unit("kV"), false, 1e-6, "kV"},
        // Two prefixes in one list: the value stays in the source unit.
        {Unit("kV"), 7, Unit("mV*kA"), false, 7, "kV"},
    };
    for (const auto& c : cases) {
        ValueWithUnit r = Unit::convertValue(c.from, c.x, c.to, c.autoPrefix);
        // The tolerance shrinks with the expected value and is zero for the row of 32 F, which has
        // to give exactly 0 C.
        EXPECT_NEAR(r.value, c.value, 1e-9 * std::fabs(c.value)) << c.x << " " << c.from.label();
        EXPECT_EQ(r.unit.label(), c.label) << c.x << " " << c.from.label();
    }
    // The result keeps the display unit's compact and binary flags.
    Unit compactBytes(kByte);
    compactBytes.setCompact(true);
    // Volts are not binary by themselves and do not convert to bytes, so both flags can only come
    // from the display unit.
    ValueWithUnit r = Unit::convertValue(Unit(kVolt), 1, compactBytes, false);
    EXPECT_TRUE(r.unit.compact());
    EXPECT_TRUE(r.unit.binary());
}

TEST(UnitOfType, AValueTakesItsUnitOver) {
    Unit u(kByte);
    // std::move alone changes nothing; it is the constructor of ValueWithUnit that takes the
    // entries out of u and leaves it empty.
    ValueWithUnit v(2, std::move(u));
    EXPECT_EQ(v.unit.label(), "B");
    EXPECT_TRUE(u.empty());  // NOLINT: the source is emptied on purpose
}

struct UnitFormatCase {
    // Becomes part of the test name, so it has to be unique in the table and made of letters and
    // digits.
    const char* label;
    Unit from;
    double x;
    Unit to;
    const char* text;
};

class UnitFormat : public ::testing::TestWithParam<UnitFormatCase> {};

TEST_P(UnitFormat, Text) {
    const UnitFormatCase& c = GetParam();
    EXPECT_EQ(Unit::format(c.from, c.x, c.to), c.text);
}

// Works on its own copy and returns it, so a table row can set the flag within an expression.
Unit compactOf(Unit u) {
    u.setCompact(true);
    return u;
}

// Time limits are exclusive: 3600 s is still "60m 0s" and 86400 s still "24h 0m", while 3601 s is
// "1h 0m". 90061 s is 86400 + 3600 + 61, or one day, one hour and one minute. The split rows start
// from seconds; two minutes shown in seconds stay "120 s". Bytes built from the type code print
// "kB" and parsed ones "KiB", both for 1500 / 1024 = 1.46.
INSTANTIATE_TEST_SUITE_P(
    Values, UnitFormat,
    ::testing::Values(
        UnitFormatCase{"BytesBinary", Unit(kByte), 1500, Unit(kByte), "1.46 kB"},
        UnitFormatCase{"ParsedBytes", Unit("B"), 1500, Unit("B"), "1.46 KiB"},
        UnitFormatCase{"KiloVolts", Unit(kVolt), 2500, Unit(kVolt), "2.50 kV"},
        UnitFormatCase{"DisplayPrefixDropped", Unit(kVolt), 2500, Unit(kKilo, Unit(kVolt)),
                       "2.50 kV"},
        UnitFormatCase{"MilliSeconds", Unit(kSecond), 0.005, Unit(kSecond), "5.00 ms"},
        UnitFormatCase{"Minutes", Unit(kSecond), 1500, Unit(kSecond), "25m 0s"},
        UnitFormatCase{"AnHourInMinutes", Unit(kSecond), 3600, Unit(kSecond), "60m 0s"},
        UnitFormatCase{"Hours", Unit(kSecond), 3601, Unit(kSecond), "1h 0m"},
        UnitFormatCase{"OneDay", Unit(kSecond), 86400, Unit(kSecond), "24h 0m"},
        UnitFormatCase{"Days", Unit(kSecond), 90061, Unit(kSecond), "1 days, 1h 1m"},
        UnitFormatCase{"DaysCompact", compactOf(Unit(kSecond)), 90061, Unit(kSecond), "1d 1h 1m"},
        UnitFormatCase{"SixtySecondsAndAHalf", Unit(kSecond), 60.5, Unit(kSecond), "60.5 s"},
        UnitFormatCase{"ThirtySeconds", Unit(kSecond), 30, Unit(kSecond), "30.0 s"},
        UnitFormatCase{"MinutesShownInSeconds", Unit(kMinute), 2, Unit(kSecond), "120 s"},
        UnitFormatCase{"NegativeCelsius", Unit(kCelsius), -5, Unit(kCelsius), "-5.00000 C"},
        UnitFormatCase{"CelsiusInFahrenheit", Unit(kCelsius), 100, Unit("F"), "212 F"},
        UnitFormatCase{"Zero", Unit(kVolt), 0, Unit(kVolt), "0 V"},
        UnitFormatCase{"Compact", compactOf(Unit(kVolt)), 2500, Unit(kVolt), "2.50kV"},
        UnitFormatCase{"Small", Unit(kVolt), 0.5, Unit(kVolt), "500 mV"},
        UnitFormatCase{"Decimals", Unit(kVolt), 0.0123, Unit(kVolt), "12.3 mV"},
        UnitFormatCase{"NotANumber", Unit(kVolt), std::nan(""), Unit(kVolt), "nan"},
        UnitFormatCase{"Infinite", Unit(kVolt), HUGE_VAL, Unit(kVolt), "inf"},
        UnitFormatCase{"MinusInfinite", Unit(kSecond), -HUGE_VAL, Unit(kSecond), "-inf"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UnitFormatLength, ALongTextIsCutAt127Characters) {
    // Nine terms of 15 letters and eight stars make a label of 143 characters. With "1.00 " in
    // front the text would be 148 long, so the cut falls inside the label.
    Unit longUnit(
        "abcdefghijklmno*abcdefghijklmno*abcdefghijklmno*abcdefghijklmno*"
        "abcdefghijklmno*abcdefghijklmno*abcdefghijklmno*abcdefghijklmno*"
        "abcdefghijklmno");
    ASSERT_GT(longUnit.label().size(), 127u);
    EXPECT_EQ(Unit::format(longUnit, 1, Unit()), ("1.00 " + longUnit.label()).substr(0, 127));
}

TEST(UnitText, ATextWithANulByteCannotBeSplit) {
    try {
        // The explicit length 3 is needed, since a plain literal would end at the NUL and pass
        // just "k".
        Unit u(std::string("k\0B", 3));
        ADD_FAILURE() << u.label();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "Tokenization error");
    }
}

TEST(UnitTerms, KindsAndTypes) {
    EXPECT_FALSE(Unit::termsHaveType({}));
    // The kinds are the entry tags, multiples of 16 because a tag fills the high four bits of the
    // head byte. An empty list has none of them.
    for (uint32_t kind : {0u, 16u, 32u, 48u, 64u, 80u}) EXPECT_FALSE(Unit::termsHaveKind(kind, {}));
    const Unit km("km");
    EXPECT_TRUE(Unit::termsHaveType(km.numerator()));
    EXPECT_TRUE(Unit::termsHaveKind(UnitEntry::PREFIX, km.numerator()));
    EXPECT_FALSE(Unit::termsHaveKind(UnitEntry::STRING, km.numerator()));
    EXPECT_FALSE(Unit::termsHaveType(km.denominator()));
}

TEST(UnitTerms, Compatible) {
    // Two units are compatible when their types can be matched on both sides by conversion.
    // Prefixes do not count, so kB/s fits Mb/min: bytes convert to bits and seconds to minutes. A
    // type left over on either side, as in B*s against B, makes them incompatible.
    const struct {
        Unit a;
        Unit b;
        bool compatible;
    } cases[] = {
        {Unit("km"), Unit("m"), true},
        {Unit("m/s"), Unit("km/s"), true},
        {Unit("m/s"), Unit("km/h"), true},
        {Unit("kB/s"), Unit("Mb/min"), true},
        {Unit(units::TYPE_CELSIUS), Unit(units::TYPE_FAHRENHEIT), true},
        {Unit(), Unit(), true},
        {Unit("ms"), Unit("ms"), true},
        {Unit("m"), Unit("V"), false},
        {Unit("m"), Unit("m/s"), false},
        {Unit("B/s"), Unit("B"), false},
        {Unit("m"), Unit(), false},
        {Unit("B*s"), Unit("B"), false},
        {Unit(units::TYPE_PERCENT), Unit(units::TYPE_VOLT), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Unit::compatible(c.a, c.b), c.compatible) << c.a.label() << " " << c.b.label();
        EXPECT_EQ(Unit::compatible(c.b, c.a), c.compatible) << c.b.label() << " " << c.a.label();
    }
    // Text terms count like unit types.
    Unit apples;
    apples.numerator().push_back(UnitEntry::makeString("apples"));
    Unit pears;
    pears.numerator().push_back(UnitEntry::makeString("pears"));
    EXPECT_TRUE(Unit::compatible(apples, apples));
    EXPECT_FALSE(Unit::compatible(apples, pears));
    EXPECT_FALSE(Unit::compatible(apples, Unit()));
    // The units compared stay as they were.
    const Unit a("km/h");
    const Unit copy = a;
    EXPECT_TRUE(Unit::compatible(a, Unit("m/s")));
    EXPECT_EQ(a, copy);
}

TEST(UnitTerms, HexText) {
    // Two hex digits per blob byte: 51 01 is the version, 11 01 the second, 11 09 the byte and 21
    // 02 the divide.
    EXPECT_EQ(Unit::toHex(Unit("B/s")), "5101110111092102");
    EXPECT_EQ(Unit::toHex(Unit()), "5101");
    for (const char* text : {"kB/s", "ms", "m*s/min/h", ""}) {
        const Unit u(text);
        // Compared through the blob, so the entries and their order have to survive. For "/s"
        // style units this would include the added prefix one, but the texts here all have a
        // numerator or are empty.
        EXPECT_EQ(Unit::fromHex(Unit::toHex(u)).toBlob(), u.toBlob()) << text;
    }
    // Either case; a last odd digit is left out.
    EXPECT_EQ(Unit::fromHex("5101110111092102").label(), "B/s");
    EXPECT_EQ(Unit::fromHex("51011109F").toBlob(), Unit::fromHex("51011109").toBlob());
    EXPECT_EQ(Unit::fromHex("5101110A").label(), Unit::fromHex("5101110a").label());
    EXPECT_EQ(Unit::fromHex("1109").label(), "B");
    // Empty text gives no bytes at all, not even a header, and is still accepted as an empty unit.
    EXPECT_TRUE(Unit::fromHex("").empty());
    // Three digits hand one byte to the decoder: a header without its payload.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"511", "entryFromBlob met eod"},
        {"51zz", "Unexpected character: \"z\" in hex string \"zz\""},
        {"510111091101", "Error parsing blob, extra input"},
    };
    for (const auto& c : bad) {
        // Begins as a text that no row expects, so a call that throws nothing fails the
        // comparison.
        std::string message = "no error";
        try {
            // Digits are taken in pairs, which is why the error for "51zz" quotes the pair "zz"
            // along with the bad character. In "510111091101" the hex is sound and the decoder
            // refuses it, as no operator joins the byte and the second.
            Unit::fromHex(c.text);
        } catch (const error::EParseError& e) {
            message = e.message();
        }
        EXPECT_EQ(message, c.message) << c.text;
    }
}

}  // namespace
