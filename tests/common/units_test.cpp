#include "common/units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/errors.h"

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
    std::vector<std::pair<uint32_t, int>> numerator;
    std::vector<std::pair<uint32_t, int>> denominator;
    const char* label;
};

constexpr uint32_t P = UnitEntry::PREFIX;
constexpr uint32_t T = UnitEntry::TYPE;
constexpr uint32_t S = UnitEntry::STRING;

class UnitParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UnitParse, EntriesAndLabel) {
    const ParseCase& c = GetParam();
    Unit u(c.text);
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
                                           ParseCase{"V A", {{T, 10}, {T, 11}}, {}, "V*A"}));

TEST(Units, LongStringTermKeepsFifteenCharacters) {
    Unit u("abcdefghijklmnopqrst");
    ASSERT_EQ(u.numerator().size(), 1u);
    EXPECT_EQ(u.numerator()[0].string(), "abcdefghijklmno");
}

TEST(Units, LabelsWithAndWithoutOne) {
    Unit u("1/s");
    EXPECT_EQ(u.label(false), "1/s");
    EXPECT_EQ(u.label(true), "/s");
    EXPECT_EQ(u.shortLabel(), "/s");
    Unit centi("0.01");
    EXPECT_EQ(centi.label(true), "c");
    EXPECT_EQ(centi.shortLabel(), "0.01");
    EXPECT_EQ(Unit("b/s").label(), "b/s");
    EXPECT_TRUE(Unit("Mbit/s").isData());
    EXPECT_EQ(Unit("Mbit/s").label(), "Mib/s");
}

TEST(Units, BlobExamples) {
    EXPECT_EQ(Unit("B/s").toBlob(), bytes({0x51, 0x01, 0x11, 0x01, 0x11, 0x09, 0x21, 0x02}));
    EXPECT_EQ(Unit("kB").toBlob(), bytes({0x51, 0x01, 0x11, 0x09, 0x01, 0x09, 0x21, 0x01}));
    EXPECT_EQ(Unit().toBlob(), bytes({0x51, 0x01}));
    EXPECT_TRUE(Unit::fromBlob(bytes({0x51, 0x01})).empty());

    Unit b = Unit::fromBlob(bytes({0x11, 0x09}));
    EXPECT_EQ(b.version(), 0);
    EXPECT_EQ(b.label(), "B");
    EXPECT_TRUE(b.isData());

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
    Unit u = Unit::fromBlob(bytes({0x51, 0x01, 0x62, 0x00, 0x00}));
    ASSERT_EQ(u.numerator().size(), 1u);
    EXPECT_EQ(u.numerator()[0].prefix(), 0);
}

struct BadBlob {
    std::string blob;
    const char* text;
};

TEST(Units, BadBlobsAreParseErrors) {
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
    UnitEntry type = UnitEntry::makeType(1);
    EXPECT_DEATH(type.prefix(), "Tried to decode unit prefix, but entry is not a prefix");
    EXPECT_DEATH(UnitEntry::makePrefix(1).type(),
                 "Tried to decode unit type, but entry is not a type");
    EXPECT_DEATH(type.operator_(), "Tried to decode unit operator, but entry is not an operator");
    EXPECT_DEATH(type.string(), "Tried to decode unit string, but entry is not an string");
    EXPECT_DEATH(type.conversion(), "entry does not contain a conversion info");
}

TEST(Units, Temperatures) {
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
    EXPECT_DOUBLE_EQ(units::convertValue(25, Unit("C"), Unit("F")), 77);
    // In a denominator the formula runs backwards.
    EXPECT_DOUBLE_EQ(units::convertValue(77, Unit("1/F"), Unit("1/C")), 170.6);
}

struct ConvertCase {
    double value;
    const char* from;
    const char* to;
    double expected;
};

TEST(Units, Conversions) {
    const ConvertCase cases[] = {
        {120, "s", "min", 2},       {1, "mon", "week", 4},    {1, "year", "week", 53},
        {1, "year", "mon", 12},     {31, "day", "mon", 1},    {1, "day", "s", 86400},
        {16, "b", "B", 2},          {1, "kB", "B", 1024},     {1, "MB", "kB", 1024},
        {1, "kB/s", "B/ms", 1.024}, {1, "inch", "m", 0.0254}, {2, "km", "m", 2000},
        {3, "B/min", "B/s", 0.05},  {5, "V", "mV", 5000},     {50, "%", "pct", 0.5},
    };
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
        u.setCompact(c.compact);
        EXPECT_EQ(units::formatValue(c.value, u), c.text) << c.value << " " << c.unit;
    }
}

TEST(Units, RangeFormatterChoosesOnePrefixAndDecimals) {
    units::RangeFormatter f(Unit("B"), 0, 4096);
    EXPECT_EQ(f.displayUnit().label(), "KiB");
    EXPECT_EQ(f.format(0), "0");
    EXPECT_EQ(f.format(2048), "2.00");
    EXPECT_EQ(f.format(4096), "4.00");

    units::RangeFormatter ms(Unit("s"), 0.001, 0.003);
    EXPECT_EQ(ms.displayUnit().label(), "ms");
    EXPECT_EQ(ms.format(0.0015), "1.50");

    units::RangeFormatter big(Unit("V"), 0, 1e30);
    EXPECT_LE(big.format(1e30).size(), 15u);
}

}  // namespace
