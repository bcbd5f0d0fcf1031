// The grid protocols: every class through both forms against octets
// written by hand, walked by OpenSSL's BER parser as an independent check;
// damaged input of every kind; limits, optional elements, factories.
#include "protocol/grid_protocol.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>

#include <functional>
#include <typeinfo>

#include "protocol/old_protocol.h"
#include "tests/protocol/grid_samples.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::hex;
using test::toHex;

// Built on first use, because the suite's instantiation below calls this while static objects are
// still being initialized. The tests then index the same table that sized the range.
const std::vector<test::GridSample>& samples() {
    static const std::vector<test::GridSample> all = test::gridSamples();
    return all;
}

// Goes by the vector's length, so octets of 00 stay in the string.
std::string text(const std::vector<uint8_t>& octets) {
    return std::string(octets.begin(), octets.end());
}

std::vector<uint8_t> octetsOf(const std::string& s) { return {s.begin(), s.end()}; }

// OpenSSL's view of one value at p, which moves past it: "" when it is well
// formed in the form, else what is wrong. Constructed values must have the
// indefinite length and end with 00 00, primitive ones a definite length;
// identifiers are the form's: [APPLICATION n] at the top, inside SEQUENCE
// or [n] (current) and [UNIVERSAL 0] or [APPLICATION n] (legacy) for
// constructed values, INTEGER, BOOLEAN, ENUMERATED and the form's string
// type for primitive ones.
std::string walkValue(const unsigned char*& p, const unsigned char* end, bool legacy, int depth) {
    // Taken before ASN1_get_object moves p, so the message names where the header begins, counted
    // back from the end.
    const long offset = static_cast<long>(end - p);
    long length = 0;
    int tag = 0;
    int xclass = 0;
    // Moves p past the header. In the result 0x80 marks an error, V_ASN1_CONSTRUCTED a constructed
    // value and the lowest bit an indefinite length. A length beyond the octets left is an error
    // too, so adding it to p below cannot pass end.
    const int ret = ASN1_get_object(&p, &length, &tag, &xclass, end - p);
    if (ret & 0x80) return "OpenSSL refuses the header " + std::to_string(offset) + " from the end";
    const bool constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
    if (!constructed) {
        if (depth == 0) return "primitive top-level value";
        // Tag 22 (identifier octet 16) in the legacy form, tag 4 (octet 04) in the current one.
        // The other form's string type is reported as a wrong identifier.
        const int string = legacy ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING;
        if (xclass != V_ASN1_UNIVERSAL || (tag != V_ASN1_INTEGER && tag != V_ASN1_BOOLEAN &&
                                           tag != V_ASN1_ENUMERATED && tag != string)) {
            return "primitive identifier class " + std::to_string(xclass) + " tag " +
                   std::to_string(tag);
        }
        p += length;
        return "";
    }
    if ((ret & 1) == 0) return "constructed value with a definite length";
    // In octets, 60 may open the top level of either form. Further in, the legacy form has 20 or
    // 60 and the current one 30 or A0, so a list entry opened with 20 80 fails the walk as current
    // and passes as legacy.
    const bool allowed =
        depth == 0 ? xclass == V_ASN1_APPLICATION
        : legacy   ? (xclass == V_ASN1_UNIVERSAL && tag == 0) || xclass == V_ASN1_APPLICATION
                   : (xclass == V_ASN1_UNIVERSAL && tag == V_ASN1_SEQUENCE) ||
                       xclass == V_ASN1_CONTEXT_SPECIFIC;
    if (!allowed) {
        return "constructed identifier class " + std::to_string(xclass) + " tag " +
               std::to_string(tag);
    }
    while (true) {
        // The end marker must be looked for before the recursion, which would take 00 00 for a
        // primitive value of universal tag 0 and refuse it. A single octet left over does go to
        // the recursion, where it is too short for a header.
        if (end - p >= 2 && p[0] == 0 && p[1] == 0) {
            p += 2;
            return "";
        }
        if (p == end) return "no end-of-contents";
        // The first complaint ends the walk and is handed up unchanged through the levels above.
        const std::string inner = walkValue(p, end, legacy, depth + 1);
        if (!inner.empty()) return inner;
    }
}

std::string walk(const std::vector<uint8_t>& octets, bool legacy) {
    const unsigned char* p = octets.data();
    const unsigned char* end = p + octets.size();
    // walkValue stops after one value, so p short of end means that more octets follow. A sample
    // must be exactly one value.
    std::string why = walkValue(p, end, legacy, 0);
    if (why.empty() && p != end) why = "octets after the value";
    return why;
}

// The first value that the old-protocol reader over a string completes,
// stopping after it, or null.
std::unique_ptr<BerValue> viaStringReader(const std::string& octets, const BerProtocol& protocol) {
    try {
        old_protocol::BerReader reader(protocol, std::make_unique<old_protocol::StringIo>(octets));
        while (true) {
            const bool more = reader.processInput(true);
            // The value is taken before more is looked at, so one completed by the last step is
            // still returned.
            if (auto value = reader.popValue()) return value;
            if (!more) return nullptr;
        }
    } catch (const EBer&) {
        return nullptr;
    }
}

// Both null, or equal values.
bool sameOutcome(const BerValue* a, const BerValue* b) {
    // With at least one side null, the pointers are equal only when both are null, so isEqual is
    // never reached through a null pointer.
    if (a == nullptr || b == nullptr) return a == b;
    return a->isEqual(*b);
}

// ---------------------------------------------------------------------------
// The table of samples.

class GridSamples : public ::testing::TestWithParam<std::size_t> {
  protected:
    // The parameter is an index into samples(), so a test instance needs no copy of its sample.
    const test::GridSample& sample() const { return samples()[GetParam()]; }
};

TEST_P(GridSamples, EncodesBothFormsAsWrittenAndOpenSslWalksThem) {
    const test::GridSample& s = sample();
    // Both sides are compared as hex text, so a mismatch prints octets that can be read against
    // the table.
    EXPECT_EQ(toHex(octetsOf(encodeGridMessage(*s.message))), toHex(s.current));
    EXPECT_EQ(toHex(encode(*s.message, true)), toHex(s.legacy));
    // The walk goes over the table's octets, not the encoder's output, so a malformed sample shows
    // up even where the encoder agrees with it.
    EXPECT_EQ(walk(s.current, false), "");
    EXPECT_EQ(walk(s.legacy, true), "");
    // The top-level identifier is the class's.
    EXPECT_EQ(int{s.current[0]}, 0x60 + s.message->tag(false) / 8);
}

TEST_P(GridSamples, DecodesEachFormInThatFormAndRefusesItInTheOther) {
    const test::GridSample& s = sample();
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "current");
        const std::vector<uint8_t>& octets = legacy ? s.legacy : s.current;
        // Checked before the decoding itself, so that a refused sample prints its reason and not
        // just a null value.
        EXPECT_EQ(test::decodeError(*s.protocol, octets, legacy), "");
        auto back = test::decode(*s.protocol, octets, legacy);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(typeid(*back), typeid(*s.message));
        // Equality is asked from both sides, since each class brings its own comparison and one
        // side could overlook a difference.
        EXPECT_TRUE(back->isEqual(*s.message));
        EXPECT_TRUE(s.message->isEqual(*back));
        EXPECT_EQ(encode(*back, legacy), octets);
        EXPECT_EQ(encode(*back->clone(), legacy), octets);
        // Where both forms give the same octets, the other form has nothing to refuse, so the
        // check is left to samples whose octets differ.
        if (s.legacy != s.current) {
            EXPECT_NE(test::decodeError(*s.protocol, octets, !legacy), "");
        }
    }
    auto back = decodeGridMessage(text(s.current), *s.protocol);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(*s.message));
}

// A newer peer's trailing element, primitive or constructed, of any tag.
TEST_P(GridSamples, SkipsTrailingElementsOfAnyTag) {
    const test::GridSample& s = sample();
    // In order: an INTEGER, a legacy string, an identifier with its number in further octets (9F
    // 81 00 is [128]), an empty constructed value, a nested one of indefinite lengths and one of
    // definite length. The reader must find the end of each without knowing its tag.
    for (const char* extra : {"02 01 00", "16 01 41", "9F 81 00 01 FF", "A0 80 00 00",
                              "B5 80 04 00 30 80 02 01 01 00 00 00 00", "30 03 02 01 05"}) {
        SCOPED_TRACE(extra);
        std::vector<uint8_t> octets = s.current;
        const std::vector<uint8_t> element = hex(extra);
        // The last two octets are the top-level 00 00, so the element becomes the last one inside
        // the message. Put at end() it would follow the message instead, which is the case of the
        // next test.
        octets.insert(octets.end() - 2, element.begin(), element.end());
        auto back = decodeGridMessage(text(octets), *s.protocol);
        ASSERT_NE(back, nullptr) << test::decodeError(*s.protocol, octets);
        EXPECT_TRUE(back->isEqual(*s.message));
        // The skipped element is not kept: encoding gives the sample's octets without it.
        EXPECT_EQ(encodeGridMessage(*back), text(s.current));
    }
}

// What follows a complete value is never looked at; every proper prefix is
// incomplete and gives nothing.
TEST_P(GridSamples, IgnoresWhatFollowsAndRefusesEveryPrefix) {
    const test::GridSample& s = sample();
    // Several of these would be errors if they were read. 85 announces a length field of five
    // octets, which the reader refuses, and 30 80 opens a value that never closes.
    for (const char* after : {"", "00", "FF", "FF FF FF", "30 80", "19 19 19", "02 85 01"}) {
        std::string octets = text(s.current) + text(hex(after));
        auto back = decodeGridMessage(octets, *s.protocol);
        ASSERT_NE(back, nullptr) << after;
        EXPECT_TRUE(back->isEqual(*s.message)) << after;
        EXPECT_TRUE(sameOutcome(back.get(), viaStringReader(octets, *s.protocol).get())) << after;
    }
    // Runs from the empty string to one octet short of the whole, so a message that lacks just the
    // last 00 must give null as well.
    for (std::size_t n = 0; n < s.current.size(); ++n) {
        EXPECT_EQ(decodeGridMessage(text(s.current).substr(0, n), *s.protocol), nullptr) << n;
    }
}

// Input that opens like the legacy greeting reads as the old-protocol
// reader over a string reads it, which would switch to the legacy form.
TEST(GridDecoding, LegacyGreetingReadsAsTheStringReaderReadsIt) {
    struct Case {
        const char* octets;
        bool rpc;
        bool decodes;
    };
    // The common opening is 60 80 with the INTEGER 256 (02 02 01 00) inside. Rows two and three
    // differ only in the string type, legacy 16 against current 04, and both decode. The fourth
    // repeats the first with the grid protocol and gives nothing; the last two break off before
    // the value is complete.
    const Case cases[] = {
        {"60 80 02 02 01 00 61 80 00 00 00 00", true, true},
        {"60 80 02 02 01 00 61 80 16 01 41 00 00 00 00", true, true},
        {"60 80 02 02 01 00 61 80 04 01 41 00 00 00 00", true, true},
        {"60 80 02 02 01 00 61 80 00 00 00 00", false, false},
        {"60 80 02 02 01 00", true, false},
        {"60 80 02", false, false},
    };
    for (const Case& c : cases) {
        // The two instances have different classes, so one branch is cast to the base for the
        // conditional to have a common type.
        const BerProtocol& protocol =
            c.rpc ? static_cast<const BerProtocol&>(gridrpcProtocol::instance())
                  : gridProtocol::instance();
        const std::string octets = text(hex(c.octets));
        auto ours = decodeGridMessage(octets, protocol);
        // The table fixes the outcome on its own, so the comparison with the string reader cannot
        // pass merely because both fail.
        EXPECT_EQ(ours != nullptr, c.decodes) << c.octets;
        EXPECT_TRUE(sameOutcome(ours.get(), viaStringReader(octets, protocol).get())) << c.octets;
    }
}

// The range is computed during static initialization. The labels become parts of test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Classes, GridSamples, ::testing::Range<std::size_t>(0, samples().size()),
                         [](const auto& info) { return samples()[info.param].label; });

// ---------------------------------------------------------------------------
// Damaged input.

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> repeat(std::size_t n, uint8_t octet) { return std::vector<uint8_t>(n, octet); }

// One bad input: the protocol and form to read it with, and the exact error text that reading must
// raise.
struct Damaged {
    std::string label;
    bool rpc;
    bool legacy;
    std::vector<uint8_t> octets;
    std::string text;
};

// Rows on limits mostly go one step past them: 04 21 announces 33 octets where 32 are allowed, 02
// 82 04 11 announces 1041 where 1040 are, and 04 84 01 00 00 01 announces 16777217. Many rows
// break off right after the element at fault, so the error must come as soon as that element is
// read and not when the message is complete.
std::vector<Damaged> damagedTable() {
    // 60 80 and 64 times 30 80 open 65 values, one more than the 64 allowed. None is closed, as
    // the error must come while opening.
    std::vector<uint8_t> deep = hex("60 80");
    for (int i = 0; i < 64; ++i) deep = cat({deep, hex("30 80")});
    // Tags in the texts are the identifier's number times 8 plus its kind: 0 for a primitive
    // universal one, 1 constructed universal, 3 constructed application, 5 constructed
    // context-specific. So 02 is 16, 04 is 32, 16 is 176, 30 is 16 * 8 + 1 = 129, 6F is 15 * 8 + 3
    // = 123 and A2 is 2 * 8 + 5 = 21.
    return {
        // Factories.
        {"GridTagPastTheLast", false, false, hex("6F 80 00 00"), "Unknown tag 123"},
        {"GridPrimitiveTopLevel", false, false, hex("02 01 05"), "Unknown tag 16"},
        {"GridContextTopLevel", false, false, hex("A0 80 00 00"), "Unknown tag 5"},
        {"RpcTagPastTheLast", true, false, hex("78 80 00 00"), "Unknown tag 195"},
        {"RpcNoProcedure8Arguments", true, false, hex("70 80 00 00"), "Unknown tag 131"},
        {"RpcNoProcedure8Result", true, false, hex("71 80 00 00"), "Unknown tag 139"},
        // Element tags.
        {"LegacyStringInCurrent", false, false, hex("65 80 16 01 61 00 00"),
         "Tag mismatch, got 176 expected BE_STRING_CURRENT"},
        {"CurrentStringInLegacy", false, true, hex("65 80 04 01 61 00 00"),
         "Tag mismatch, got 32 expected BE_STRING_LEGACY"},
        {"BooleanForInteger", false, false, hex("67 80 01 01 00 00 00"),
         "Tag mismatch, got 8 expected BE_INTEGER"},
        {"IntegerForBigNumber", false, false, hex("60 80 02 01 00 04 01 00 00 00"),
         "Tag mismatch, got 32 expected BE_INTEGER"},
        {"IntegerForBoolean", true, false,
         hex("6A 80 04 00 04 00 02 01 00 04 00 02 01 00 02 01 00"),
         "Tag mismatch, got 16 expected BE_BOOLEAN"},
        {"IntegerForEnumerated", true, false, hex("6F 80 02 01 00 00 00"),
         "Tag mismatch, got 16 expected BE_ENUMERATED"},
        {"StringForList", true, false, hex("65 80 A0 80 04 00"),
         "Tag mismatch, got 32 expected BE_SEQ_CURRENT"},
        {"CurrentListInLegacy", true, true, hex("65 80 60 80 30 80"),
         "Tag mismatch, got 129 expected BE_SEQ_LEGACY"},
        {"LegacyEntryInCurrent", true, false, hex("65 80 A0 80 30 80 20 80"),
         "Tag mismatch, got 1 expected BE_GET_NEXT_SUCCESS_CURRENT"},
        {"PrimitiveEntry", true, false, hex("65 80 A0 80 30 80 04 00"),
         "Tag mismatch, got 32 expected BE_GET_NEXT_SUCCESS_CURRENT"},
        {"CurrentEntryInLegacy", true, true, hex("65 80 60 80 20 80 30 80"),
         "Tag mismatch, got 129 expected BE_GET_NEXT_SUCCESS_LEGACY"},
        // Union alternatives.
        {"AlternativeTheUnionLacks", true, false, hex("67 80 A2 80 00 00 00 00"),
         "Unexpected tag 21 received in Union RPCRET_get.this->result"},
        {"LegacyAlternativeInCurrent", true, false, hex("67 80 60 80 00 00 00 00"),
         "Unexpected tag 3 received in Union RPCRET_get.this->result"},
        {"CurrentAlternativeInLegacy", true, true, hex("67 80 A0 80 00 00 00 00"),
         "Unexpected tag 5 received in Union RPCRET_get.this->result"},
        {"PrimitiveForUnion", true, false, hex("63 80 04 00 00 00"),
         "Unexpected tag 32 received in Union RPCRET_getRoot.this->result"},
        {"FourthPutAlternative", true, false, hex("68 80 04 00 A3 80 00 00 04 00 00 00"),
         "Unexpected tag 29 received in Union RPCARGS_put.this->which"},
        {"ThirdTsdbAppendAlternative", true, false, hex("6B 80 A2 80 00 00 00 00"),
         "Unexpected tag 21 received in Union RPCRET_tsdbAppend.this->result"},
        // Too few elements.
        {"TsdbAppendWithSeven", true, false,
         hex("6A 80 04 00 04 00 02 01 00 04 00 02 01 00 01 01 00 0A 00 00 00"),
         "Got to few fields of constructed value"},
        {"AcceptWithTwo", false, false, hex("61 80 02 01 00 02 01 00 00 00"),
         "Got to few fields of constructed value"},
        {"CallRequestWithThree", false, false, hex("69 80 02 01 00 04 00 02 01 00 00 00"),
         "Got to few fields of constructed value"},
        {"ResultWithoutUnion", true, false, hex("63 80 00 00"),
         "Got to few fields of constructed value"},
        {"AlternativeWithFour", true, false, hex("67 80 A0 80 04 00 04 00 04 00 04 00 00 00 00 00"),
         "Got to few fields of constructed value"},
        {"SuccessListWithoutList", true, false, hex("65 80 A0 80 00 00 00 00"),
         "Got to few fields of constructed value"},
        {"EntryWithOne", true, false, hex("65 80 A0 80 30 80 30 80 04 00 00 00 00 00 00 00 00 00"),
         "Got to few fields of constructed value"},
        {"PutWithTwo", true, false, hex("68 80 04 00 A1 80 04 00 04 00 00 00 00 00"),
         "Got to few fields of constructed value"},
        // Ranges and lengths.
        {"Function65536", false, false, hex("69 80 02 03 01 00 00 04 00 02 01 00 02 01 00 00 00"),
         "data out of range in BerIntegerTemplate<int>::readDone 0 <= 65536 <= 65535"},
        {"FunctionNegative", false, false, hex("69 80 02 01 FF 04 00 02 01 00 02 01 00 00 00"),
         "data out of range in BerIntegerTemplate<int>::readDone 0 <= -1 <= 65535"},
        {"SignedOfFiveOctets", true, false, hex("6A 80 04 00 04 00 02 05 00 00 00 00 01"),
         "Data value exceeds maximum allowed length 5 > 4"},
        {"UnsignedOfSixOctets", false, false, hex("67 80 02 06 00 00 00 00 00 01"),
         "Data value exceeds maximum allowed length 6 > 5"},
        {"UnsignedWiderThan32Bits", false, false, hex("67 80 02 05 01 00 00 00 00 00 00"),
         "data out of range in BerIntegerTemplate"},
        {"EnumeratedOfFiveOctets", true, false, hex("6F 80 0A 05 00 00 00 00 01 00 00"),
         "Data value exceeds maximum allowed length 5 > 4"},
        {"BooleanOfTwoOctets", true, false,
         hex("6A 80 04 00 04 00 02 01 00 04 00 02 01 00 01 02 00 00"),
         "Data value exceeds maximum allowed length 2 > 1"},
        {"BigNumberOf1041Octets", false, false,
         cat({hex("63 80 02 82 04 11"), repeat(1041, 0x5A), hex("02 00 00 00")}),
         "Data value exceeds maximum allowed length 1041 > 1040"},
        {"TokenOf33Octets", false, false, cat({hex("65 80 04 21"), repeat(33, 't'), hex("00 00")}),
         "String exceeds allowed length 33 > 32"},
        {"ArgsOf65536Octets", false, false,
         cat({hex("69 80 02 01 00 04 83 01 00 00"), repeat(65536, 'a'), hex("02 01 00 02 01 00")}),
         "String exceeds allowed length 65536 > 65535"},
        {"PropertyNameOf17Octets", true, false,
         cat({hex("6A 80 04 00 04 00 02 01 00 04 00 02 01 00 01 01 00 0A 00 04 00 04 11"),
              repeat(17, 'p'), hex("00 00")}),
         "String exceeds allowed length 17 > 16"},
        {"VersionOf53Octets", true, false,
         cat({hex("65 80 A0 80 30 80 30 80 04 00 04 35"), repeat(53, '1')}),
         "String exceeds allowed length 53 > 52"},
        // What the reader bounds whatever the classes say.
        {"NestedDeeperThan64", true, false, deep, "Constructed values nested deeper than 64"},
        {"LongerThan16MiB", false, false, hex("65 80 04 84 01 00 00 01"),
         "Message exceeds maximum size of 16777216"},
        {"ElementOverrunsItsValue", true, false, hex("60 80 30 03 04 05 61 62 63 64 65"),
         "Element exceeds the definite length of its enclosing value"},
        {"TagOfFiveOctets", true, false, hex("60 80 1F 81 81 81 81 01"), "Tag field too long"},
        {"LengthOfFiveOctets", false, false, hex("65 80 04 85"), "Length field too long"},
        {"IndefinitePrimitive", false, false, hex("67 80 02 80"), "Indefinite length on tag 16"},
        {"BrokenEndOfContents", false, false, hex("67 80 02 01 05 00 01"),
         "Length field nonzero after zero tag 1"},
    };
}

// One table for the whole run: the instantiation below takes its size and labels from it, and
// GridDamaged takes its rows by index.
const std::vector<Damaged>& damaged() {
    static const std::vector<Damaged> table = damagedTable();
    return table;
}

class GridDamaged : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GridDamaged, RaisesItsTextAndDecodesToNothing) {
    const Damaged& d = damaged()[GetParam()];
    const BerProtocol& protocol = d.rpc
                                      ? static_cast<const BerProtocol&>(gridrpcProtocol::instance())
                                      : static_cast<const BerProtocol&>(gridProtocol::instance());
    // The whole text is compared, so a row that fails for another reason than the one it was
    // written for does not pass.
    EXPECT_EQ(test::decodeText(protocol, d.octets, d.legacy), d.text);
    // decodeGridMessage takes no form and is held here to the rows in the current form. Where the
    // parser raises, it must return null and let no exception out.
    if (!d.legacy) {
        EXPECT_EQ(decodeGridMessage(text(d.octets), protocol), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Input, GridDamaged, ::testing::Range<std::size_t>(0, damaged().size()),
                         [](const auto& info) { return damaged()[info.param].label; });

// What cannot be encoded raises EBer and gives no octets.
TEST(GridEncoding, RefusesValuesBeyondTheirLimits) {
    struct Case {
        const char* label;
        // A function rather than a value, so each message is built when the loop reaches its row,
        // and each lambda can return its own class, which converts to the base pointer.
        std::function<std::unique_ptr<BerValue>()> make;
        std::string text;
    };
    const Case cases[] = {
        {"Function65536",
         [] {
             auto m = std::make_unique<RPC_CallRequest>();
             m->function = 65536;
             return m;
         },
         "data out of range in BerIntegerTemplate<int>::write 0 <= 65536 <= 65535"},
        {"FunctionNegative",
         [] {
             auto m = std::make_unique<RPC_CallRequest>();
             m->function = -1;
             return m;
         },
         "data out of range in BerIntegerTemplate<int>::write 0 <= -1 <= 65535"},
        {"ArgsOf65536",
         [] {
             auto m = std::make_unique<RPC_CallRequest>();
             m->args.assign(65536, 'a');
             return m;
         },
         "String exceeds allowed length 65536 > 65535"},
        {"TokenOf33",
         [] {
             auto m = std::make_unique<GMEchoReply>();
             m->token.assign(33, 't');
             return m;
         },
         "String exceeds allowed length 33 > 32"},
        {"ErrorTextOf513",
         [] {
             auto m = std::make_unique<RPC_Error>();
             m->text.assign(513, 'e');
             return m;
         },
         "String exceeds allowed length 513 > 512"},
        {"ConflictIdOf33",
         [] {
             auto m = std::make_unique<RPCRET_put>();
             // The plain pointer keeps the type PutFailure while conflictId is set; reset then
             // hands the ownership to the message.
             auto* failure = new PutFailure();
             failure->conflictId.assign(33, '1');
             m->result.reset(failure);
             return m;
         },
         "String exceeds allowed length 33 > 32"},
        {"ResultNotSet", [] { return std::make_unique<RPCRET_get>(); },
         "this->result is NULL during BER write"},
        {"WhichNotSet", [] { return std::make_unique<RPCARGS_put>(); },
         "this->which is NULL during BER write"},
    };
    for (const Case& c : cases) {
        const auto m = c.make();
        // The encoder's result is assigned only if it returns. The marker still being there shows
        // that the error came before any octets were handed out.
        std::string octets = "unchanged";
        EXPECT_EQ(test::berError([&] { octets = encodeGridMessage(*m); }), c.text) << c.label;
        EXPECT_EQ(octets, "unchanged") << c.label;
    }
}

TEST(GridEncoding, LimitsThemselvesPass) {
    RPC_CallRequest call;
    // The values here are the largest accepted by limits that the tests above exceed by one: 65535
    // for function, 65535 octets of args, 32 of token, 1040 of offer and 16 of propertyName. A
    // limit moved down by one fails here, one moved up fails there.
    call.function = 65535;
    call.args.assign(65535, 'a');
    GMEchoRequest echo;
    echo.token.assign(32, 't');
    GMSecretNegotiate offer;
    offer.offer = test::bigNum(std::vector<uint8_t>(1040, 0xA5));
    RPCARGS_tsdbAppend append;
    append.propertyName.assign(16, 'p');
    // The lowest value of the type, 80 00 00 00 in two's complement, which needs four content
    // octets.
    append.dataType = INT32_MIN;
    for (const BerValue* m :
         std::initializer_list<const BerValue*>{&call, &echo, &offer, &append}) {
        const std::string octets = encodeGridMessage(*m);
        // Only append belongs to the RPC protocol, and it is told from the others by its address.
        // Both protocols use the same top-level numbers, so the wrong factory would make another
        // class or none.
        const BerProtocol& protocol =
            m == &append ? static_cast<const BerProtocol&>(gridrpcProtocol::instance())
                         : gridProtocol::instance();
        auto back = decodeGridMessage(octets, protocol);
        // Cut to 32 characters, as the whole of args would fill the log with more than 65535
        // octets in hex.
        ASSERT_NE(back, nullptr) << toHex(octetsOf(octets)).substr(0, 32);
        EXPECT_TRUE(back->isEqual(*m));
    }
}

// Empty messages hold 0, false and empty strings, and every element is
// written.
TEST(GridEncoding, EmptyMessagesWriteEveryElement) {
    // A plain INTEGER of 0 is written with one content octet, 02 01 00, and an empty string with
    // none, 04 00.
    EXPECT_EQ(toHex(octetsOf(encodeGridMessage(RPC_CallRequest()))),
              "69 80 02 01 00 04 00 02 01 00 02 01 00 00 00");
    // The third INTEGER is written as 02 00, with no contents at all, unlike the two before it.
    // The 00 00 after it closes the message.
    EXPECT_EQ(toHex(octetsOf(encodeGridMessage(GMAcceptSecretNegotiate()))),
              "61 80 02 01 00 02 01 00 02 00 00 00");
    // Nine elements. False takes a content octet, 01 01 00, while an ENUMERATED of 0 takes none,
    // 0A 00.
    EXPECT_EQ(toHex(octetsOf(encodeGridMessage(RPCARGS_tsdbAppend()))),
              "6A 80 04 00 04 00 02 01 00 04 00 02 01 00 01 01 00 0A 00 04 00 04 00 00 00");
    EXPECT_EQ(toHex(octetsOf(encodeGridMessage(RPCRET_checkinNotify()))),
              "77 80 0A 00 02 01 00 00 00");
}

// ---------------------------------------------------------------------------
// Optional elements, enumerations, the list, comparisons, factories.

TEST(GridOptionalElements, CountWhatArrived) {
    struct Case {
        const char* label;
        const char* octets;
        int fieldsRead;
    };
    // An open message with its first eight elements; it lacks the closing 00 00, so that the
    // strings below can add elements before closing it. With seven the message is refused, as
    // TsdbAppendWithSeven shows.
    const std::string eight = "6A 80 04 00 04 00 02 01 00 04 00 02 01 00 01 01 00 0A 00 04 00 ";
    // These strings have names because the cases keep only the pointers from c_str(), which must
    // stay valid until the loop is done.
    const std::string tsdb8 = eight + "00 00";
    const std::string tsdb9 = eight + "04 02 69 64 00 00";
    const std::string tsdb10 = eight + "04 02 69 64 02 01 00 00 00";
    // The last number is the count of elements in the octets. TsdbAppendTen counts ten although an
    // RPCARGS_tsdbAppend is written with nine, so the count tells what the peer sent and not what
    // the class holds.
    const Case cases[] = {
        {"TsdbAppendEight", tsdb8.c_str(), 8},
        {"TsdbAppendNine", tsdb9.c_str(), 9},
        {"TsdbAppendTen", tsdb10.c_str(), 10},
        {"NotifyNone", "6F 80 00 00", 0},
        {"NotifyOne", "6F 80 0A 01 02 00 00", 1},
        {"CheckinNotifyOne", "77 80 0A 01 02 00 00", 1},
        {"CheckinNotifyTwo", "77 80 0A 01 02 02 01 07 00 00", 2},
        {"GetNextTwo", "64 80 04 00 02 01 10 00 00", 2},
        {"FullsyncOne", "6D 80 02 01 07 00 00", 1},
        {"SatsyncNone", "75 80 00 00", 0},
    };
    for (const Case& c : cases) {
        auto back = decodeGridMessage(text(hex(c.octets)), gridrpcProtocol::instance());
        ASSERT_NE(back, nullptr) << c.label;
        // -1 matches no expected count, so a message of a class that none of the casts below knows
        // fails the comparison instead of passing unnoticed.
        int fieldsRead = -1;
        if (auto* m = dynamic_cast<RPCARGS_tsdbAppend*>(back.get())) {
            fieldsRead = m->fieldsRead;
            // 04 02 69 64 is the string "id" as the ninth element. With eight the field must keep
            // its empty default.
            EXPECT_EQ(m->propertyName, fieldsRead >= 9 ? "id" : "") << c.label;
        }
        if (auto* m = dynamic_cast<RPCRET_notify*>(back.get())) fieldsRead = m->fieldsRead;
        if (auto* m = dynamic_cast<RPCRET_checkinNotify*>(back.get())) fieldsRead = m->fieldsRead;
        if (auto* m = dynamic_cast<RPCARGS_getNext*>(back.get())) fieldsRead = m->fieldsRead;
        if (auto* m = dynamic_cast<RPCRET_fullsyncStart*>(back.get())) fieldsRead = m->fieldsRead;
        if (auto* m = dynamic_cast<RPCRET_infoSatsyncState*>(back.get()))
            fieldsRead = m->fieldsRead;
        EXPECT_EQ(fieldsRead, c.fieldsRead) << c.label;
    }
}

TEST(GridOptionalElements, FailureRecordsOfOlderPeersAndCopiesKeepTheCount) {
    // A failure without its error comes from an older peer.
    auto back = decodeGridMessage(text(hex("67 80 A1 80 02 01 01 02 01 00 00 00 00 00")),
                                  gridrpcProtocol::instance());
    ASSERT_NE(back, nullptr);
    // 67 is number 7, the result of get, and A1 the second alternative of its union. Casts to
    // references raise std::bad_cast for any other class, so the test fails instead of going on
    // with a wrong object.
    const auto& failure = dynamic_cast<const GetFailure&>(*dynamic_cast<RPCRET_get&>(*back).result);
    EXPECT_EQ(failure.fieldsRead, 2);
    EXPECT_EQ(failure.type, 1u);
    // The record ends after two elements, so error keeps its default of 0. fieldsRead is what
    // tells this 0 from one that was sent.
    EXPECT_EQ(failure.error, 0);
    // Copies keep the count, the alternative's included.
    const auto copy = back->clone();
    // The count sits in the alternative behind result, so clone must copy that object with its
    // count and not make a new one.
    EXPECT_EQ(dynamic_cast<const GetFailure&>(*dynamic_cast<RPCRET_get&>(*copy).result).fieldsRead,
              2);
    auto append = decodeGridMessage(
        text(hex("6A 80 04 00 04 00 02 01 00 04 00 02 01 00 01 01 00 0A 00 04 00 00 00")),
        gridrpcProtocol::instance());
    ASSERT_NE(append, nullptr);
    EXPECT_EQ(dynamic_cast<RPCARGS_tsdbAppend&>(*append->clone()).fieldsRead, 8);
    RPCARGS_tsdbAppend assigned;
    // Assignment is checked apart from clone, since a class can define the two separately.
    assigned = dynamic_cast<RPCARGS_tsdbAppend&>(*append);
    EXPECT_EQ(assigned.fieldsRead, 8);
    // A new value has count 0, and the count is never written.
    EXPECT_EQ(RPCARGS_tsdbAppend().fieldsRead, 0);
    // The message that arrived with eight elements held only empty and zero values, so it encodes
    // just like a new one, with the ninth element added, although the counts are 8 and 0.
    EXPECT_EQ(encodeGridMessage(assigned), encodeGridMessage(RPCARGS_tsdbAppend()));
}

TEST(GridEnumerations, ReadTwosComplementAndWriteMinimalContents) {
    struct Case {
        const char* element;
        int32_t value;
        bool writesTheSame;
    };
    // Zero is written without contents, so 0A 01 00 reads as 0 but comes back as 0A 00. 128 needs
    // the leading 00, since 80 alone would be -128. -1 is written in four octets, so the one-octet
    // 0A 01 FF reads as -1 but is not what the encoder gives.
    const Case cases[] = {
        {"0A 00", 0, true},
        {"0A 01 01", 1, true},
        {"0A 01 00", 0, false},
        {"0A 02 00 80", 128, true},
        {"0A 01 FF", -1, false},
        {"0A 04 FF FF FF FF", -1, true},
        {"0A 04 7F FF FF FF", INT32_MAX, true},
    };
    for (const Case& c : cases) {
        // The element is wrapped as the only one of an RPCRET_notify, between 6F 80 and the
        // closing 00 00.
        const std::vector<uint8_t> octets = cat({hex("6F 80"), hex(c.element), hex("00 00")});
        auto back = decodeGridMessage(text(octets), gridrpcProtocol::instance());
        ASSERT_NE(back, nullptr) << c.element;
        auto& notify = dynamic_cast<RPCRET_notify&>(*back);
        EXPECT_EQ(notify.error, c.value) << c.element;
        // Compares the outcomes rather than the octets, so a row marked false fails if the encoder
        // starts to repeat the input's form.
        EXPECT_EQ(encodeGridMessage(notify) == text(octets), c.writesTheSame) << c.element;
    }
    // No range check either way.
    RPCARGS_infoSatsyncState state;
    // 99 is 0x63 and goes out as 0A 01 63, although it need not name any state.
    state.state = 99;
    EXPECT_EQ(toHex(octetsOf(encodeGridMessage(state))), "74 80 04 00 0A 01 63 00 00");
}

TEST(GridList, IsAViewThatOwnsNothing) {
    GetNextSuccessList list;
    list.entries.emplace_back(new GetNextSuccess());
    // The view points at the list's own vector, so list must outlive it.
    ListOfGetNextSuccess view(&list.entries);
    EXPECT_TRUE(view.isList());
    // Stays 0 although the list has an entry: the view does not report the entries as its
    // children.
    EXPECT_EQ(view.childCount(), 0);
    // A copied view would have no entries of its own to point at, so clone raises EBer instead of
    // returning a value.
    EXPECT_EQ(test::berError([&] { (void)view.clone(); }),
              "Copy constructor of ListOfGetNextSuccess invoked");
    // The owner copies its entries deeply.
    GetNextSuccessList copy = list;
    // Changed through the copy alone. If the copy shared its entries, the id would show up in list
    // too and the two would compare equal.
    copy.entries.front()->id = "1.2.3";
    EXPECT_EQ(list.entries.front()->id, "");
    EXPECT_FALSE(copy.isEqual(list));
}

TEST(GridComparisons, EqualityIsExact) {
    // These pairs hold the same contents in different classes, so only a comparison that looks at
    // the class tells them apart.
    GMEchoRequest request;
    request.token = "t";
    GMEchoReply reply;
    reply.token = "t";
    PutUpdate update;
    update.id = "1.2.3";
    PutDelete erase;
    erase.id = "1.2.3";
    RPCRET_get success;
    success.result.reset(new GetSuccess());
    RPCRET_get failure;
    failure.result.reset(new GetFailure());
    RPCRET_get otherSuccess;
    otherSuccess.result.reset(new GetSuccess());
    // success and otherSuccess now have the same alternative and differ inside it, so the
    // comparison must go on into result.
    static_cast<GetSuccess&>(*otherSuccess.result).properties = "x";
    const auto requestCopy = request.clone();
    RPCARGS_tsdbAppend counted;
    // Set by hand as if nine elements had arrived; the other fields stay as in fresh.
    counted.fieldsRead = 9;
    const RPCARGS_tsdbAppend fresh;
    struct Case {
        const char* label;
        // The cases hold references, so the values are all declared before the table and live as
        // long as it does.
        const BerValue& a;
        const BerValue& b;
        bool equal;
    };
    const Case cases[] = {
        {"SameClassSameElements", request, *requestCopy, true},
        {"OtherClassSameElements", request, reply, false},
        {"OtherAlternativeClassSameElements", update, erase, false},
        {"OtherAlternative", success, failure, false},
        {"SameAlternativeOtherElements", success, otherSuccess, false},
        {"CountIsNotCompared", counted, fresh, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a.isEqual(c.b), c.equal) << c.label;
        // The reverse order must agree, also between different classes, where another class's
        // isEqual runs.
        EXPECT_EQ(c.b.isEqual(c.a), c.equal) << c.label;
    }
    // Ordering is consistent: never both ways.
    RPC_Ack low;
    RPC_Ack high;
    high.channel = 1;
    high.flags = 1;
    EXPECT_TRUE(low.isLess(high));
    EXPECT_TRUE(high.isGreater(low));
    EXPECT_FALSE(high.isLess(low));
    // A value of another class is never counted as greater here: isLess gives false, just as
    // isEqual does for different classes.
    EXPECT_FALSE(low.isLess(request));
}

TEST(GridFactories, MakeTheClassOfEachTagAndRefuseTheRest) {
    struct Protocol {
        const BerProtocol& factory;
        std::vector<bool> known;
    };
    // 32 numbers reach beyond both protocols' last ones, 14 and 23, so the loop also meets tags
    // past the end of each.
    std::vector<bool> grid(32, false);
    std::vector<bool> rpc(32, false);
    for (int n = 0; n <= 14; ++n) grid[n] = true;
    // 16 and 17 would be the arguments and result of procedure 8, as 2 * 8 and 2 * 8 + 1. No such
    // procedure exists, so both must be refused although they lie in the middle of the range.
    for (int n = 0; n <= 23; ++n) rpc[n] = n != 16 && n != 17;
    for (const Protocol& p :
         {Protocol{gridProtocol::instance(), grid}, Protocol{gridrpcProtocol::instance(), rpc}}) {
        for (int n = 0; n < 32; ++n) {
            const int tag = topLevelTag(n);
            for (bool legacy : {false, true}) {
                if (!p.known[n]) {
                    // The refusal must be the same in both forms, and the text names the tag, not
                    // n: number 15 of the grid protocol gives "Unknown tag 123".
                    EXPECT_EQ(test::berError([&] { (void)p.factory.create(tag, legacy); }),
                              "Unknown tag " + std::to_string(tag));
                    continue;
                }
                auto m = p.factory.create(tag, legacy);
                ASSERT_NE(m, nullptr);
                // A top-level class has the same tag in both forms, so a message can be recognized
                // before its form matters.
                EXPECT_EQ(m->tag(false), tag);
                EXPECT_EQ(m->tag(true), tag);
            }
        }
        // Tags that are not constructed [APPLICATION n], whose remainder by 8 would be 3. In
        // octets, 5 is A0, 8 is 01, 16 is 02, 32 is 04, 129 is 30 and 176 is 16: known inside a
        // message, refused at its top.
        for (int tag : {0, 5, 8, 16, 32, 129, 176}) {
            EXPECT_EQ(test::berError([&] { (void)p.factory.create(tag, false); }),
                      "Unknown tag " + std::to_string(tag));
        }
    }
}

TEST(GridFactories, ProcedureNumbersNameArgumentsAndResults) {
    struct Case {
        GridProcedure procedure;
        int number;
        // References, because std::type_info cannot be copied; the objects that typeid names live
        // until the program ends.
        const std::type_info& arguments;
        const std::type_info& result;
    };
    const Case cases[] = {
        {GridProcedure::getVersion, 0, typeid(RPCARGS_getVersion), typeid(RPCRET_getVersion)},
        {GridProcedure::getRoot, 1, typeid(RPCARGS_getRoot), typeid(RPCRET_getRoot)},
        {GridProcedure::getNext, 2, typeid(RPCARGS_getNext), typeid(RPCRET_getNext)},
        {GridProcedure::get, 3, typeid(RPCARGS_get), typeid(RPCRET_get)},
        {GridProcedure::put, 4, typeid(RPCARGS_put), typeid(RPCRET_put)},
        {GridProcedure::tsdbAppend, 5, typeid(RPCARGS_tsdbAppend), typeid(RPCRET_tsdbAppend)},
        {GridProcedure::fullsyncStart, 6, typeid(RPCARGS_fullsyncStart),
         typeid(RPCRET_fullsyncStart)},
        {GridProcedure::notify, 7, typeid(RPCARGS_notify), typeid(RPCRET_notify)},
        {GridProcedure::getStationInfo, 9, typeid(RPCARGS_getStationInfo),
         typeid(RPCRET_getStationInfo)},
        {GridProcedure::infoSatsyncState, 10, typeid(RPCARGS_infoSatsyncState),
         typeid(RPCRET_infoSatsyncState)},
        {GridProcedure::checkinNotify, 11, typeid(RPCARGS_checkinNotify),
         typeid(RPCRET_checkinNotify)},
    };
    const gridrpcProtocol& rpc = gridrpcProtocol::instance();
    for (const Case& c : cases) {
        // The numbers are pinned because the tags are computed from them: a procedure that is
        // renumbered would change what goes over the wire.
        EXPECT_EQ(static_cast<int>(c.procedure), c.number);
        // Arguments take the even number and the result the odd one after it. For put, number 4,
        // these are 8 and 9, the identifiers 68 and 69; for checkinNotify, number 11, they are 22
        // and 23, the last two the factory knows.
        const auto arguments = rpc.create(topLevelTag(2 * c.number), false);
        const auto result = rpc.create(topLevelTag(2 * c.number + 1), false);
        // typeid of the object behind the pointer gives the class that create really made, not the
        // base class the pointer is declared with.
        EXPECT_EQ(typeid(*arguments), c.arguments);
        EXPECT_EQ(typeid(*result), c.result);
    }
}

}  // namespace
}  // namespace protocol
