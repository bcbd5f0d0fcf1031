/*
 * Pins the exact octets that BER values write and the values they build from received contents.
 * Writing goes through a StringIo that appends to a byte vector, which is then compared as hex.
 * Reading hands contents octets, without identifier and length, to a value object that stores its
 * result in a variable bound by pointer or in storage of its own. Refusals are compared by their
 * full text, so rewording a message in the implementation breaks these tests. Several targets
 * start with a value the read must replace, so a read that stores nothing is noticed.
 */
#include "protocol/ber_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::berError;
using test::feed;
using test::hex;
using test::toHex;

// Takes a plain function pointer, so only lambdas without captures can be passed.
std::string sinkHex(void (*fn)(BasicIo&)) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    fn(io);
    return toHex(out);
}

// The cases show how a tag packs into one int: the tag number times 8, plus the class in bits 1
// and 2, plus the constructed flag in bit 0. Tag 37 is 4 * 8 + 5, which is number 4, class 2,
// constructed, and so gives A4.
struct TagCase {
    int tag;
    const char* octets;
};

// Numbers up to 30 fit in the identifier octet: 243 is 30 * 8 + 3 and gives 7E. From 31 on the low
// five bits are all ones and the number follows in groups of seven bits, with the high bit set on
// all but the last. 251 gives 7F 1F, and number 128 needs two groups, 81 00. The pairs around
// 127/128 and 16383/16384 guard the places where a group is added.
TEST(BerEncoding, IdentifierOctets) {
    const TagCase cases[] = {
        {BE_BOOLEAN, "01"},
        {BE_INTEGER, "02"},
        {BE_STRING_CURRENT, "04"},
        {BE_NULL, "05"},
        {BE_REAL, "09"},
        {BE_ENUMERATED, "0A"},
        {BE_STRING_LEGACY, "16"},
        {BE_SEQ_LEGACY, "20"},
        {BE_SET_LEGACY, "21"},
        {BE_SEQ_CURRENT, "30"},
        {BE_SET_CURRENT, "31"},
        {3, "60"},
        {5, "A0"},
        {243, "7E"},
        {251, "7F 1F"},
        {267, "7F 21"},
        {37, "A4"},
        {128 * 8 + 3, "7F 81 00"},
        {16383 * 8 + 5, "BF FF 7F"},
        {16384 * 8 + 3, "7F 81 80 00"},
    };
    for (const TagCase& c : cases) {
        std::vector<uint8_t> out;
        StringIo io(&out);
        io.writeTag(c.tag);
        EXPECT_EQ(toHex(out), c.octets) << c.tag;
    }
}

// Lengths up to 127 take one octet. Longer ones start with 80 plus the count of length octets that
// follow, in the fewest octets: 256 gives 82 01 00.
TEST(BerEncoding, LengthOctets) {
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "81 80"},
        {255, "81 FF"},
        {256, "82 01 00"},
        {65536, "83 01 00 00"},
        {16777216, "84 01 00 00 00"},
        {0xFFFFFFFFu, "84 FF FF FF FF"},
    };
    for (const auto& [length, octets] : cases) {
        std::vector<uint8_t> out;
        StringIo io(&out);
        io.writeLength(length);
        EXPECT_EQ(toHex(out), octets) << length;
    }
    // A constructed element is written with the indefinite length 80 and closed by two zero
    // octets, so its size need not be known when it begins.
    EXPECT_EQ(sinkHex([](BasicIo& io) {
                  io.beginConstructed();
                  io.endConstructed();
              }),
              "80 00 00");
}

// The bounds default to the whole range of T, so the range check can only fail when a test passes
// narrower ones.
template <typename T>
std::string intHex(T value, T minimum = std::numeric_limits<T>::min(),
                   T maximum = std::numeric_limits<T>::max()) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    BerIntegerTemplate<T>::encode(io, BE_INTEGER, value, minimum, maximum);
    return toHex(out);
}

template <typename T>
T intRead(const std::string& contents, T minimum = std::numeric_limits<T>::min(),
          T maximum = std::numeric_limits<T>::max()) {
    // No read in these tests expects 99, so a read that left the target alone would show, above
    // all the one with empty contents, which must store 0.
    T target = 99;
    BerIntegerTemplate<T> value(&target, minimum, maximum, BE_INTEGER);
    feed(value, hex(contents));
    return target;
}

// The shortest form that keeps the sign is required. 128 has its top bit set in one octet, so a 00
// goes in front, while -128 fits in 80 alone. For the same reason an unsigned value can need one
// octet more than its type holds: 0x80000000 takes five and UINT64_MAX takes nine.
TEST(BerInteger, MinimalTwosComplement) {
    EXPECT_EQ(intHex<int32_t>(0), "02 01 00");
    EXPECT_EQ(intHex<int32_t>(-1), "02 01 FF");
    EXPECT_EQ(intHex<int32_t>(127), "02 01 7F");
    EXPECT_EQ(intHex<int32_t>(128), "02 02 00 80");
    EXPECT_EQ(intHex<int32_t>(-128), "02 01 80");
    EXPECT_EQ(intHex<int32_t>(-129), "02 02 FF 7F");
    EXPECT_EQ(intHex<int32_t>(515), "02 02 02 03");
    EXPECT_EQ(intHex<int32_t>(INT32_MIN), "02 04 80 00 00 00");
    EXPECT_EQ(intHex<int32_t>(INT32_MAX), "02 04 7F FF FF FF");
    EXPECT_EQ(intHex<uint32_t>(0), "02 01 00");
    EXPECT_EQ(intHex<uint32_t>(1), "02 01 01");
    EXPECT_EQ(intHex<uint32_t>(128), "02 02 00 80");
    EXPECT_EQ(intHex<uint32_t>(300), "02 02 01 2C");
    EXPECT_EQ(intHex<uint32_t>(0x80000000u), "02 05 00 80 00 00 00");
    EXPECT_EQ(intHex<uint32_t>(4294967295u), "02 05 00 FF FF FF FF");
    EXPECT_EQ(intHex<int64_t>(INT64_MIN), "02 08 80 00 00 00 00 00 00 00");
    EXPECT_EQ(intHex<int64_t>(-1), "02 01 FF");
    EXPECT_EQ(intHex<uint64_t>(UINT64_MAX), "02 09 00 FF FF FF FF FF FF FF FF");
}

// Empty contents read as 0. Signed types extend the sign of the first octet and unsigned types do
// not, so FF is -1 for int32_t but 255 for uint32_t. An unsigned type therefore takes four FF
// octets as its maximum, with or without the leading 00 that writing adds.
TEST(BerInteger, ReadsSignedAndUnsigned) {
    EXPECT_EQ(intRead<int32_t>(""), 0);
    EXPECT_EQ(intRead<int32_t>("FF"), -1);
    EXPECT_EQ(intRead<uint32_t>("FF"), 255u);
    EXPECT_EQ(intRead<int32_t>("00 80"), 128);
    EXPECT_EQ(intRead<int32_t>("FF 7F"), -129);
    EXPECT_EQ(intRead<int32_t>("80 00 00 00"), INT32_MIN);
    EXPECT_EQ(intRead<uint32_t>("00 FF FF FF FF"), 4294967295u);
    EXPECT_EQ(intRead<uint32_t>("00 80 00 00 00"), 0x80000000u);
    EXPECT_EQ(intRead<uint32_t>("FF FF FF FF"), 4294967295u);
    EXPECT_EQ(intRead<int64_t>("80 00 00 00 00 00 00 00"), INT64_MIN);
    EXPECT_EQ(intRead<uint64_t>("00 FF FF FF FF FF FF FF FF"), UINT64_MAX);
}

// Two limits apply. The length limit is the size of the type, plus one octet for unsigned types to
// leave room for a leading 00. Five octets starting with 01 thus pass the length check for
// uint32_t and fail on range, while five octets fail on length for int32_t even though their
// number is just 1.
TEST(BerInteger, RefusesOutOfRangeAndOverlong) {
    EXPECT_EQ(berError([] { intRead<uint32_t>("01 00 00 00 00"); }),
              "data out of range in BerIntegerTemplate");
    EXPECT_EQ(berError([] { intRead<uint64_t>("01 00 00 00 00 00 00 00 00"); }),
              "data out of range in BerIntegerTemplate");
    EXPECT_EQ(berError([] { intRead<int32_t>("00 00 00 00 01"); }),
              "Data value exceeds maximum allowed length 5 > 4");
    EXPECT_EQ(berError([] { intRead<uint32_t>("00 00 00 00 00 01"); }),
              "Data value exceeds maximum allowed length 6 > 5");
    EXPECT_EQ(berError([] { intRead<int64_t>("00 00 00 00 00 00 00 00 01"); }),
              "Data value exceeds maximum allowed length 9 > 8");
    // The caller's own bounds are checked in readDone, once the number is complete. The text gives
    // minimum, value and maximum in that order, and names the 64-bit types __int64 and unsigned
    // __int64 whatever the platform calls them.
    EXPECT_EQ(berError([] { intRead<int32_t>("0B", -10, 10); }),
              "data out of range in BerIntegerTemplate<int>::readDone -10 <= 11 <= 10");
    EXPECT_EQ(berError([] { intRead<uint32_t>("01 00 00", 0, 65535); }),
              "data out of range in BerIntegerTemplate<unsigned int>::readDone 0 <= 65536 <= "
              "65535");
    EXPECT_EQ(berError([] { intRead<int64_t>("FF", 0, 5); }),
              "data out of range in BerIntegerTemplate<__int64>::readDone 0 <= -1 <= 5");
    EXPECT_EQ(berError([] { intRead<uint64_t>("07", 0, 5); }),
              "data out of range in BerIntegerTemplate<unsigned __int64>::readDone 0 <= 7 <= 5");
}

// The range check must come before the identifier is written. Otherwise a refused value would
// leave a partial element in the output, which the empty buffer rules out for both write and the
// static encode.
TEST(BerInteger, WriteRangeCheckWritesNothing) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    int32_t v = 65536;
    BerIntegerTemplate<int32_t> value(&v, 0, 65535, BE_INTEGER);
    EXPECT_EQ(berError([&] { value.write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= 65536 <= 65535");
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(berError([&] { BerIntegerTemplate<uint64_t>::encode(io, 16, 9, 10, 20); }),
              "data out of range in BerIntegerTemplate<unsigned __int64>::write 10 <= 9 <= 20");
    EXPECT_EQ(berError([&] { BerIntegerTemplate<int64_t>::encode(io, 16, -9, 10, 20); }),
              "data out of range in BerIntegerTemplate<__int64>::write 10 <= -9 <= 20");
    EXPECT_EQ(berError([&] { BerIntegerTemplate<uint32_t>::encode(io, 16, 9, 10, 20); }),
              "data out of range in BerIntegerTemplate<unsigned int>::write 10 <= 9 <= 20");
    EXPECT_TRUE(out.empty());
}

TEST(BerInteger, OwningValues) {
    // Without a pointer the value owns its storage: three arguments are minimum, maximum and tag,
    // while two are the value held and its tag. With a pointer first it is bound to the caller's
    // variable and ownsTarget is false.
    BerIntegerTemplate<int32_t> owned(-5, 5, BE_INTEGER);
    feed(owned, hex("03"));
    EXPECT_EQ(owned.value(), 3);
    EXPECT_TRUE(owned.ownsTarget());
    auto copy = owned.clone();
    // The clone keeps the number, the bounds and what equality compares, and has storage of its
    // own.
    auto& c = dynamic_cast<BerIntegerTemplate<int32_t>&>(*copy);
    EXPECT_EQ(c.value(), 3);
    EXPECT_EQ(c.minimum(), -5);
    EXPECT_TRUE(c.ownsTarget());
    EXPECT_TRUE(c.isEqual(owned));
    BerIntegerTemplate<int32_t> holding(77, BE_INTEGER);
    EXPECT_EQ(test::encodeHex(holding), "02 01 4D");
    int32_t bound = 0;
    EXPECT_FALSE(BerIntegerTemplate<int32_t>(&bound, 0, 1, BE_INTEGER).ownsTarget());
}

std::string enumHex(unsigned value) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    io.writeEnumerated(value);
    return toHex(out);
}

// Unlike integers, an enumerated zero is written with no contents. Otherwise a 00 goes in front
// when the top bit would be set, as in 00 80 for 128, but the contents stay within four octets: -1
// is FF FF FF FF without a fifth. Negative values are not shortened, so -200 takes all four.
TEST(BerEnumerated, ZeroHasNoContentOctet) {
    EXPECT_EQ(enumHex(0), "0A 00");
    EXPECT_EQ(enumHex(3), "0A 01 03");
    EXPECT_EQ(enumHex(127), "0A 01 7F");
    EXPECT_EQ(enumHex(128), "0A 02 00 80");
    EXPECT_EQ(enumHex(256), "0A 02 01 00");
    EXPECT_EQ(enumHex(0x8000), "0A 03 00 80 00");
    EXPECT_EQ(enumHex(0x800000), "0A 04 00 80 00 00");
    EXPECT_EQ(enumHex(static_cast<unsigned>(-1)), "0A 04 FF FF FF FF");
    EXPECT_EQ(enumHex(static_cast<unsigned>(-200)), "0A 04 FF FF FF 38");

    int32_t target = 5;
    CheckStatus status(&target);
    // Starting from 5 shows that empty contents really store 0, the counterpart of how zero is
    // written.
    feed(status, {});
    EXPECT_EQ(target, 0);
    CheckStatus again(&target);
    feed(again, hex("FF"));
    // Reading extends the sign, so the single octet FF gives -1 although writing -1 uses four
    // octets.
    EXPECT_EQ(target, -1);
    CheckType type(&target);
    feed(type, hex("00 80"));
    EXPECT_EQ(target, 128);
    Severity severity(&target);
    EXPECT_EQ(berError([&] { feed(severity, hex("00 00 00 00 07")); }),
              "Data value exceeds maximum allowed length 5 > 4");
    target = 7;
    EXPECT_EQ(test::encodeHex(RelOperator(&target)), "0A 01 07");
    EXPECT_EQ(RelOperator(&target).tag(true), BE_ENUMERATED);
    // A clone copies the number instead of sharing the pointer: the target changes to 1 afterwards
    // and the clone still writes 7.
    auto copy = RelOperator(&target).clone();
    target = 1;
    EXPECT_EQ(test::encodeHex(*copy), "0A 01 07");
}

// Both zeros are written with no contents, so the sign of -0.0 is lost. The special values take
// one octet each. Other numbers are a 00 followed by text with six decimals, so digits beyond
// those do not survive writing.
TEST(BerReal, Encodings) {
    auto realHex = [](double v) { return test::encodeHex(BerReal(v, BE_REAL)); };
    EXPECT_EQ(realHex(0.0), "09 00");
    EXPECT_EQ(realHex(-0.0), "09 00");
    EXPECT_EQ(realHex(std::nan("")), "09 01 60");
    EXPECT_EQ(realHex(std::numeric_limits<double>::infinity()), "09 01 40");
    EXPECT_EQ(realHex(-std::numeric_limits<double>::infinity()), "09 01 41");
    // 00 then "1.500000e+00"
    EXPECT_EQ(realHex(1.5), "09 0D 00 31 2E 35 30 30 30 30 30 65 2B 30 30");
    std::vector<uint8_t> out = encode(BerReal(-2.5e-300, BE_REAL), false);
    // Skips the identifier, the one-octet length and the leading 00 to reach the text.
    EXPECT_EQ(std::string(out.begin() + 3, out.end()), "-2.500000e-300");
}

double realRead(const std::vector<uint8_t>& contents) {
    double target = 42.0;
    BerReal value(&target, BE_REAL);
    feed(value, contents);
    return target;
}

// The extra octet stays zero at the front and marks the contents as text; the characters are
// copied in behind it.
std::vector<uint8_t> realText(const std::string& text) {
    std::vector<uint8_t> v(text.size() + 1, 0);
    std::copy(text.begin(), text.end(), v.begin() + 1);
    return v;
}

// Reading is not the mirror of writing for everything: the octet 60 written for a not-a-number
// reads as 0.0, while the text "nan" does yield one. The whole text must parse, so "1.5x" is
// refused. The limit of 60 octets includes the leading 00, so 60 digits make 61 and are refused.
TEST(BerReal, Reading) {
    EXPECT_EQ(realRead({}), 0.0);
    EXPECT_EQ(realRead(realText("1.5")), 1.5);
    EXPECT_EQ(realRead(realText("1.500000e+00")), 1.5);
    EXPECT_EQ(realRead(realText("inf")), std::numeric_limits<double>::infinity());
    EXPECT_EQ(realRead(realText("-inf")), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(realRead(realText("nan"))));
    EXPECT_EQ(realRead({0x40}), std::numeric_limits<double>::infinity());
    EXPECT_EQ(realRead({0x41}), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(realRead({0x60}), 0.0);
    EXPECT_EQ(berError([] { realRead(realText("1,5")); }), "Parse error in real number");
    EXPECT_EQ(berError([] { realRead(realText("1.5x")); }), "Parse error in real number");
    EXPECT_EQ(berError([] { realRead({0x01}); }), "Unsupported real number format revceived");
    EXPECT_EQ(berError([] { realRead(realText(std::string(60, '1'))); }),
              "Data value exceeds maximum allowed length 61 > 60");
    // A not-a-number written arrives as zero.
    std::vector<uint8_t> nanOctets = encode(BerReal(std::nan(""), BE_REAL), false);
    EXPECT_EQ(realRead({nanOctets.begin() + 2, nanOctets.end()}), 0.0);
}

// Every text the C library reads reads the same, whichever way it is parsed.
TEST(BerReal, ReadsTheTextsOfTheCLibrary) {
    // Overflow and underflow are results, not refusals: 1e999 becomes infinity and 1e-400 becomes
    // 0. The comparison is exact, so a parser that rounds the last bit differently fails here.
    const struct {
        const char* text;
        double expected;
    } cases[] = {
        {"+1.5", 1.5},
        {" 2.25", 2.25},
        {"0x1p3", 8.0},
        {"1e999", std::numeric_limits<double>::infinity()},
        {"-1e999", -std::numeric_limits<double>::infinity()},
        {"1e-400", 0.0},
        {"4.9e-324", 4.9e-324},
        {"0.1", 0.1},
        {"-2.500000e-300", -2.5e-300},
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"infinity", std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) EXPECT_EQ(realRead(realText(c.text)), c.expected) << c.text;
}

// True is written as 01, but any of the nonzero octets tried reads as true. Empty contents read as
// false.
TEST(BerBoolean, WriteAndRead) {
    bool b = true;
    EXPECT_EQ(test::encodeHex(BerBoolean(&b, BE_BOOLEAN)), "01 01 01");
    b = false;
    EXPECT_EQ(test::encodeHex(BerBoolean(&b, BE_BOOLEAN)), "01 01 00");
    const std::pair<const char*, bool> reads[] = {
        {"", false}, {"00", false}, {"01", true}, {"02", true}, {"FF", true}};
    for (const auto& [contents, expected] : reads) {
        // Starts as the opposite of the expected result, so a read that stores nothing fails in
        // either case.
        bool target = !expected;
        BerBoolean value(&target, BE_BOOLEAN);
        feed(value, hex(contents));
        EXPECT_EQ(target, expected) << contents;
    }
    bool target = false;
    BerBoolean value(&target, BE_BOOLEAN);
    EXPECT_EQ(berError([&] { feed(value, hex("01 01")); }),
              "Data value exceeds maximum allowed length 2 > 1");
}

TEST(BerNull, WriteAndRead) {
    EXPECT_EQ(test::encodeHex(BerNull(BE_NULL, false)), "05 00");
    BerNull value(BE_NULL, false);
    feed(value, {});
    EXPECT_EQ(berError([&] { feed(value, hex("00")); }),
              "Data value exceeds maximum allowed length 1 > 0");
    EXPECT_TRUE(BerNull(BE_NULL, true).ownsTarget());
    EXPECT_TRUE(BerNull(BE_NULL, false).clone()->isEqual(BerNull(BE_NULL, false)));
}

// The maximum counts octets and holds in both directions. On writing it is checked before anything
// goes out.
TEST(BerString, MaximumOnWritingAndReading) {
    std::string s = "abcd";
    EXPECT_EQ(test::encodeHex(BerString(&s, 4, BE_STRING_CURRENT)), "04 04 61 62 63 64");
    EXPECT_EQ(test::encodeHex(BerString(&s, 4, BE_STRING_LEGACY)), "16 04 61 62 63 64");
    s = "abcde";
    std::vector<uint8_t> out;
    StringIo io(&out);
    EXPECT_EQ(berError([&] { BerString(&s, 4, BE_STRING_CURRENT).write(io, false); }),
              "String exceeds allowed length 5 > 4");
    EXPECT_TRUE(out.empty());

    std::string target;
    BerString value(&target, 4, BE_STRING_CURRENT);
    // The announced length is refused in readBegin, before any contents arrive. The same object
    // can then begin again with a length that fits.
    EXPECT_EQ(berError([&] { value.readBegin(5); }), "String exceeds allowed length 5 > 4");
    value.readBegin(4);
    // Contents may come in pieces, which are appended. The counts are passed explicitly because
    // the second piece starts with a zero octet, which must be kept and not taken as an end.
    value.readData(reinterpret_cast<const uint8_t*>("ab"), 2);
    value.readData(reinterpret_cast<const uint8_t*>("\0d"), 2);
    value.readDone();
    EXPECT_EQ(target, std::string("ab\0d", 4));
    // Octets are kept unchanged in both forms.
    std::string binary("\x00\xFF\x80", 3);
    EXPECT_EQ(test::encodeHex(BerString(&binary, 3, BE_STRING_LEGACY)), "16 03 00 FF 80");
}

TEST(BerString, ComparisonsAndClone) {
    std::string a = "ab", b = "abc", c = "ab";
    BerString va(&a, 10, 32), vb(&b, 10, 32), vc(&c, 10, 32);
    EXPECT_TRUE(va.isEqual(vc));
    EXPECT_TRUE(va.isEqual(va));
    // A string that is a prefix of another is less than it.
    EXPECT_TRUE(va.isLess(vb));
    EXPECT_FALSE(vb.isLess(va));
    EXPECT_TRUE(vb.isGreater(va));
    EXPECT_FALSE(va.isEqual(BerNull(BE_NULL, false)));
    std::string high = "\xff";
    // Octets compare as unsigned: FF is above "a", whereas a signed char would make it -1 and put
    // it below.
    EXPECT_TRUE(vb.isLess(BerString(&high, 10, 32)));
    auto copy = va.clone();
    // Changing the source after cloning shows that the clone holds its own text.
    a = "zz";
    EXPECT_EQ(dynamic_cast<BerString&>(*copy).value(), "ab");
    EXPECT_TRUE(dynamic_cast<BerString&>(*copy).ownsTarget());
    BerString owned(8, BE_STRING_CURRENT);
    EXPECT_EQ(test::encodeHex(owned), "04 00");
}

// Comparison works on the octets received, not on the number they stand for. 01 and 00 01 both
// read as 1 but are unequal, and the shorter one counts as less, although a plain octet-by-octet
// order would put 00 first.
TEST(BerShortValue, ComparesReceivedContents) {
    int32_t x = 0, y = 0;
    BerIntegerTemplate<int32_t> a(&x, INT32_MIN, INT32_MAX, BE_INTEGER);
    BerIntegerTemplate<int32_t> b(&y, INT32_MIN, INT32_MAX, BE_INTEGER);
    EXPECT_TRUE(a.isEqual(b));  // never read
    feed(a, hex("01"));
    feed(b, hex("00 01"));
    EXPECT_FALSE(a.isEqual(b));
    EXPECT_TRUE(a.isLess(b));
    EXPECT_TRUE(b.isGreater(a));
    EXPECT_FALSE(a.isEqual(BerIntegerTemplate<uint32_t>(1u, BE_INTEGER)));
    BerIntegerTemplate<int32_t> c(&y, INT32_MIN, INT32_MAX, BE_INTEGER);
    feed(c, hex("01"));
    EXPECT_TRUE(a.isEqual(c));
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// Big numbers are written as a bare magnitude with no sign octet: 0x80000001 takes four octets
// here, where an unsigned integer value would take five with a leading 00. Zero has no contents,
// and empty contents read as zero.
TEST(BerBigNum, UnsignedMagnitude) {
    security::BigNum zero;
    EXPECT_EQ(test::encodeHex(BerBigNum(&zero, BE_INTEGER)), "02 00");
    security::BigNum n(0x80000001u);
    EXPECT_EQ(test::encodeHex(BerBigNum(&n, BE_INTEGER)), "02 04 80 00 00 01");
    security::BigNum target(7);
    BerBigNum value(&target, BE_INTEGER);
    test::feed(value, test::hex("01 00 00 00 00"));
    EXPECT_EQ(target.toString(), "4294967296");
    BerBigNum empty(&target, BE_INTEGER);
    test::feed(empty, {});
    EXPECT_TRUE(target.isZero());
    BerBigNum big(&target, BE_INTEGER);
    EXPECT_EQ(test::berError([&] { big.readBegin(1041); }),
              "Data value exceeds maximum allowed length 1041 > 1040");
    std::vector<uint8_t> full(1040, 0xAB);
    test::feed(big, full);
    // 1040 octets of contents plus one identifier octet and three length octets, 82 04 10, make
    // 1044.
    EXPECT_EQ(encode(BerBigNum(&target, BE_INTEGER), false).size(), 1044u);
    auto copy = BerBigNum(&n, BE_INTEGER).clone();
    EXPECT_EQ(dynamic_cast<BerBigNum&>(*copy).value(), n);
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build checks the pool the server uses: a value's block is
// poisoned while it waits in the pool for the next value of its size.
TEST(BerValuePoolDeath, AUseAfterDeleteIsReported) {
    // This style runs the test program anew for the child process instead of continuing from a
    // fork, which keeps the death test dependable when other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            bool target = true;
            auto* value = new BerBoolean(&target, 1);
            delete value;
            volatile int tag = value->tag(false);
            (void)tag;
        },
        "use-after-poison");
}
#endif

}  // namespace
}  // namespace protocol
