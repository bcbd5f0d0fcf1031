// The three record kinds: their bytes, validity, repair on decoding,
// merging and text form.
#include "server/tsdb/store/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/server/tsdb/store/store_fixture.h"

namespace tsdbtest {
namespace {

using namespace tsdb;

// Each word becomes four bytes, most significant first: 100 gives 0, 0, 0, 0x64. The shift s is
// signed so that the loop can end after the round with 0.
std::vector<uint8_t> words(std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws)
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(w >> s));
    return out;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::nanf("");

TEST(Encoding, ContinuousRecordIsSevenBigEndianWords) {
    continuous_record_t r{100, 60, 2, 1, 1.5f, 2.5f, 2.0f};
    // Counts and times are stored as they are, the three floats by their IEEE 754 bit pattern:
    // 1.5f is 0x3fc00000.
    std::vector<uint8_t> want = words({0x64, 0x3c, 2, 1, 0x3fc00000, 0x40200000, 0x40000000});
    EXPECT_EQ(encode_record(r), want);
    continuous_record_t back = decode_continuous(want.data());
    // Records are compared by their text, which names all the fields and prints floats with six
    // decimals. A NaN, unequal to itself as a float, would still match this way.
    EXPECT_EQ(record_text(back), record_text(r));
}

TEST(Encoding, EnumRecordEndsWithItsMask) {
    enum_record_t r{100, 60, 3, 4, 0xA5};
    std::vector<uint8_t> want = words({100, 60, 3, 4, 0xA5});
    EXPECT_EQ(encode_record(r), want);
    EXPECT_EQ(record_text(decode_enum(want.data())), record_text(r));
}

struct IncidentCase {
    const char* label;
    size_t textLength;
    size_t encoded;
};

class IncidentEncoding : public testing::TestWithParam<IncidentCase> {};

// The head, the text, then zero bytes up to a multiple of 4.
TEST_P(IncidentEncoding, PadsTheTextToWholeWords) {
    const IncidentCase& c = GetParam();
    incident_record_t r{7, 0, 3, std::string(c.textLength, 'x')};
    std::vector<uint8_t> bytes = encode_record(r);
    // Fatal on a mismatch, because the lines below index into the buffer and take its first 16
    // bytes.
    ASSERT_EQ(bytes.size(), c.encoded);
    std::vector<uint8_t> head(bytes.begin(), bytes.begin() + 16);
    EXPECT_EQ(head, words({7, 0, 3, uint32_t(c.textLength)}));
    for (size_t i = 16 + c.textLength; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
    uint32_t length = 0;
    // The decoder fills in the head fields and returns the text length through the second
    // argument. That length is the unpadded one, so a reader has to round it up to find the end of
    // the record.
    incident_record_t back = decode_incident_head(bytes.data(), length);
    EXPECT_EQ(length, c.textLength);
    EXPECT_EQ(back.severity, 3u);
}

// The size is 16 plus the text length rounded up to a multiple of 4: five characters take 8 bytes,
// giving 24, while four need no padding and give 20. The limit is itself a multiple of 4.
INSTANTIATE_TEST_SUITE_P(
    Lengths, IncidentEncoding,
    testing::Values(IncidentCase{"empty", 0, 16}, IncidentCase{"five", 5, 24},
                    IncidentCase{"four", 4, 20},
                    IncidentCase{"limit", kMaxIncidentText, 16 + kMaxIncidentText}),
    [](const testing::TestParamInfo<IncidentCase>& info) { return std::string(info.param.label); });

TEST(Encoding, RefusesAnIncidentTextAboveTheLimit) {
    incident_record_t r{7, 0, 3, std::string(kMaxIncidentText + 1, 'x')};
    EXPECT_EQ(textOf<error_range>([&] { encode_record(r); }),
              "About to write incident record with excessive length (10485761 bytes)");
    // Only the 16 bytes of the head exist here, so the length must be refused before any text is
    // read. Writing raises error_range, reading error_need_repair.
    std::vector<uint8_t> head = words({7, 0, 3, kMaxIncidentText + 1});
    uint32_t length = 0;
    EXPECT_EQ(textOf<error_need_repair>([&] { decode_incident_head(head.data(), length); }),
              "Incident record had excessive length (10485761 bytes)");
}

struct ValidityCase {
    const char* label;
    continuous_record_t record;
    bool valid;
};

class ContinuousValidity : public testing::TestWithParam<ValidityCase> {};

// Values count only with ngood > 0; the interval never wraps 32 bits.
TEST_P(ContinuousValidity, FollowsTheIntervalAndValueRules) {
    const ValidityCase& c = GetParam();
    EXPECT_EQ(record_valid(c.record), c.valid);
    // The same interval goes into the other two kinds, whose validity follows from the interval
    // alone. Zero counts do not make the enum record invalid.
    enum_record_t e{c.record.timestart, c.record.duration, 0, 0, 1};
    incident_record_t i{c.record.timestart, c.record.duration, 0, ""};
    bool intervalValid = interval_valid(c.record.timestart, c.record.duration);
    EXPECT_EQ(record_valid(e), intervalValid);
    EXPECT_EQ(record_valid(i), intervalValid);
    if (c.valid) {
        EXPECT_NO_THROW(encode_record(c.record));
    } else {
        // encode_record checks validity itself, so an invalid record yields no bytes. Only the
        // continuous kind appends its text to the message.
        EXPECT_EQ(textOf<error_range>([&] { encode_record(c.record); }),
                  "Trying to insert invalid record: " + record_text(c.record));
    }
    if (!intervalValid) {
        EXPECT_EQ(textOf<error_range>([&] { encode_record(e); }),
                  "Trying to insert invalid record");
        EXPECT_EQ(textOf<error_range>([&] { encode_record(i); }),
                  "Trying to insert invalid record");
    }
}

// 0xFFFFFF00 + 0x100 is 2^32 and wraps to 0, so it is invalid; with 0xFF the end is 0xFFFFFFFF and
// still fits. The infinite minimum passes where ngood is 0, since the values are then not looked
// at. The bounds on the average are inclusive, and a duration of 0 is allowed.
INSTANTIATE_TEST_SUITE_P(
    Records, ContinuousValidity,
    testing::Values(ValidityCase{"plain", {100, 60, 2, 1, 1, 3, 2}, true},
                    ValidityCase{"end_wraps", {0xFFFFFF00u, 0x100, 0, 0, 0, 0, 0}, false},
                    ValidityCase{"end_at_the_top", {0xFFFFFF00u, 0xFF, 0, 0, 0, 0, 0}, true},
                    ValidityCase{"empty_duration", {0, kEmptyDuration, 0, 0, 0, 0, 0}, false},
                    ValidityCase{"infinite_min_without_good", {100, 60, 0, 4, -kInf, 0, 0}, true},
                    ValidityCase{"infinite_min", {100, 60, 1, 0, kInf, 0, 0}, false},
                    ValidityCase{"nan_avg", {100, 60, 2, 0, 1, 3, kNan}, false},
                    ValidityCase{"avg_below_min", {100, 60, 2, 0, 2, 3, 1}, false},
                    ValidityCase{"avg_above_max", {100, 60, 2, 0, 1, 3, 4}, false},
                    ValidityCase{"all_equal", {100, 0, 1, 0, 5, 5, 5}, true}),
    [](const testing::TestParamInfo<ValidityCase>& info) { return std::string(info.param.label); });

TEST(Encoding, InfiniteMinReadsInfInTheRefusal) {
    continuous_record_t r{100, 60, 1, 0, kInf, kInf, kInf};
    EXPECT_EQ(textOf<error_range>([&] { encode_record(r); }),
              "Trying to insert invalid record: (timestart 100)(duration 60)(ngood 1)(nbad 0)(min "
              "inf)(max inf)(avg inf)");
}

struct RepairCase {
    const char* label;
    // Given as raw words because encode_record would refuse to produce two of the three cases.
    std::vector<uint32_t> stored;  // the seven words
    continuous_record_t decoded;
};

class ContinuousRepair : public testing::TestWithParam<RepairCase> {};

// A stored record failing the rules counts its measurements as bad.
TEST_P(ContinuousRepair, DecodesIntoAValidRecord) {
    const RepairCase& c = GetParam();
    std::vector<uint8_t> bytes;
    // Spelled out again because words() takes an initializer list, which cannot be made from a
    // vector at run time.
    for (uint32_t w : c.stored)
        for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(w >> s));
    continuous_record_t r = decode_continuous(bytes.data());
    EXPECT_EQ(record_text(r), record_text(c.decoded));
}

// The good count moves into the bad one: 5 good and 1 bad become 0 and 6. Minimum, maximum and
// average fall back to the defaults of the record, as the shortened initializers show. In the
// second case the minimum is 3 and the maximum 1.
INSTANTIATE_TEST_SUITE_P(
    Stored, ContinuousRepair,
    testing::Values(
        RepairCase{"nan_avg", {10, 20, 5, 1, 0x3f800000, 0x40000000, 0x7fc00000}, {10, 20, 0, 6}},
        RepairCase{
            "min_above_max", {10, 20, 2, 0, 0x40400000, 0x3f800000, 0x40000000}, {10, 20, 0, 2}},
        RepairCase{"valid_stays",
                   {10, 20, 2, 0, 0x3f800000, 0x40400000, 0x40000000},
                   {10, 20, 2, 0, 1, 3, 2}}),
    [](const testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.label); });

TEST(Merge, ContinuousAveragesByCountsAndWidensTheSpan) {
    continuous_record_t acc{100, 60, 2, 0, 1, 3, 2};
    // The average is weighted by the good counts: (2 * 2 + 2 * 8) / 4 = 5. The spans [100, 160)
    // and [130, 190) join into a duration of 90.
    merge_record(acc, continuous_record_t{130, 60, 2, 0, 5, 9, 8});
    EXPECT_EQ(record_text(acc), record_text(continuous_record_t{100, 90, 4, 0, 1, 9, 5}));
}

TEST(Merge, ContinuousWithoutGoodValuesKeepsTheValues) {
    continuous_record_t acc{100, 60, 2, 1, 1, 3, 2};
    // The new span runs from 50 to 160, including the gap between 70 and 100. Bad counts add up to
    // 5, but the zeros of a record without good values must not pull the minimum down.
    merge_record(acc, continuous_record_t{50, 20, 0, 4, 0, 0, 0});
    EXPECT_EQ(record_text(acc), record_text(continuous_record_t{50, 110, 2, 5, 1, 3, 2}));
    // Into an accumulator without good values the record's values come in.
    continuous_record_t bad{100, 60, 0, 3, 0, 0, 0};
    merge_record(bad, continuous_record_t{160, 60, 1, 0, 4, 6, 5});
    EXPECT_EQ(record_text(bad), record_text(continuous_record_t{100, 120, 1, 3, 4, 6, 5}));
}

TEST(Merge, AverageIsClampedIntoMinAndMax) {
    // The count sum is 32-bit: here it wraps to 0 and the average to
    // infinity, which the clamp brings back to the maximum.
    continuous_record_t acc{0, 1, 0xFFFFFFFFu, 0, 1, 3, 2};
    merge_record(acc, continuous_record_t{1, 1, 1, 0, 1, 3, 2});
    EXPECT_EQ(acc.ngood, 0u);
    EXPECT_EQ(acc.avg, 3.0f);
}

TEST(Merge, EmptySidesAndKinds) {
    continuous_record_t empty;
    continuous_record_t r{5, 5, 1, 0, 1, 1, 1};
    // A default record is neutral on either side. Taking its start of the span into account would
    // stretch the result, yet the other record comes out unchanged.
    merge_record(empty, r);
    EXPECT_EQ(record_text(empty), record_text(r));
    merge_record(r, continuous_record_t{});
    EXPECT_EQ(record_text(r), record_text(continuous_record_t{5, 5, 1, 0, 1, 1, 1}));

    enum_record_t e{100, 10, 1, 0, 0x1};
    // Counts add up and the masks are combined by OR, 0x1 | 0x4 = 0x5. The span covers the gap
    // from 110 to 120, hence duration 30.
    merge_record(e, enum_record_t{120, 10, 2, 1, 0x4});
    EXPECT_EQ(record_text(e), record_text(enum_record_t{100, 30, 3, 1, 0x5}));

    incident_record_t i;
    merge_record(i, incident_record_t{10, 0, 2, "first"});
    // The first incident merged into an empty one stays whole: the second changes neither text,
    // severity nor duration. This is why a flushed group of incidents keeps its newest.
    merge_record(i, incident_record_t{20, 5, 3, "second"});
    EXPECT_EQ(record_text(i), record_text(incident_record_t{10, 0, 2, "first"}));
}

TEST(Text, NamesEveryField) {
    EXPECT_EQ(record_text(continuous_record_t{100, 60, 2, 1, 1.5f, 2.5f, 2.0f}),
              "(timestart 100)(duration 60)(ngood 2)(nbad 1)(min 1.500000)(max 2.500000)(avg "
              "2.000000)");
    // Invalid records must have a text too, since the refusal message of encode_record prints
    // them.
    EXPECT_EQ(record_text(continuous_record_t{0, 1, 1, 0, kNan, -kInf, kInf}),
              "(timestart 0)(duration 1)(ngood 1)(nbad 0)(min nan)(max -inf)(avg inf)");
    // The mask is printed in hexadecimal without a prefix, the other fields in decimal.
    EXPECT_EQ(record_text(enum_record_t{1, 2, 3, 4, 0xBEEF}),
              "(timestart 1)(duration 2)(ngood 3)(nbad 4)(mask beef)");
    EXPECT_EQ(record_text(enum_record_t{1, 2, 3, 4, 0}),
              "(timestart 1)(duration 2)(ngood 3)(nbad 4)(mask 0)");
    // The largest 32-bit start shows that times are printed unsigned; as a signed number it would
    // read -1.
    EXPECT_EQ(record_text(incident_record_t{4294967295u, 0, 2, "disk full"}),
              "(timestart 4294967295)(duration 0)(severity 2)(text \"disk full\")");
}

}  // namespace
}  // namespace tsdbtest
