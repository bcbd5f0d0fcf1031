// Object identifiers: the operations on them and their BER form.
#include "server/snmp/wire/obj_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "protocol/ber_parser.h"
#include "protocol/string_io.h"
#include "server/snmp/wire/ber_object_identifier.h"
#include "tests/protocol/test_util.h"

namespace {

using protocol::test::hex;
using protocol::test::toHex;

TEST(ObjId, PrefixAndSuffixTests) {
    struct Case {
        ObjId part, id;
        bool prefix, suffix;
    } cases[] = {
        {{}, {1, 3, 6}, true, true},
        {{1, 3, 6}, {1, 3, 6}, true, true},
        {{1, 3}, {1, 3, 6}, true, false},
        {{3, 6}, {1, 3, 6}, false, true},
        {{1, 3, 6, 1}, {1, 3, 6}, false, false},
        {{1, 4}, {1, 3, 6}, false, false},
        {{}, {}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(oidToString(c.part) + " of " + oidToString(c.id));
        EXPECT_EQ(isPrefixOf(c.part, c.id), c.prefix);
        EXPECT_EQ(isSuffixOf(c.part, c.id), c.suffix);
    }
}

// Numbers are compared from the left, and a shorter identifier comes before its extensions, so an
// object sorts directly ahead of its instances. The last case needs an unsigned comparison: read
// as signed, 4294967295 would be -1 and sort before 2.
TEST(ObjId, OrderPutsPrefixesFirst) {
    EXPECT_LT(ObjId({1, 3, 6}), ObjId({1, 3, 6, 0}));
    EXPECT_LT(ObjId({1, 3, 6, 9}), ObjId({1, 3, 7}));
    EXPECT_LT(ObjId({}), ObjId({0}));
    EXPECT_LT(ObjId({1, 2}), ObjId({1, 4294967295u}));
}

TEST(ObjId, CuttingAndNames) {
    ObjId id{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
    removePrefix(id, {1, 3, 6, 1, 2, 1, 2, 2, 1});
    EXPECT_EQ(id, ObjId({2}));

    ObjId row{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 7};
    // Taking 2.7 off the eleven numbers leaves nine, ending in 2.1. popBack then returns the
    // removed 1 and leaves eight.
    removeSuffix(row, {2, 7});
    EXPECT_EQ(row, ObjId({1, 3, 6, 1, 2, 1, 2, 2, 1}));
    EXPECT_EQ(popBack(row), 1u);
    EXPECT_EQ(row.size(), 8u);

    const ObjId ifDescr{1, 3, 6, 1, 2, 1, 2, 2, 1, 2};
    // What follows the object's identifier is appended after a dot: the trailing 7 gives
    // "ifDescr.7". With nothing left over, the name stands alone, without a dot.
    EXPECT_EQ(suffixedName("ifDescr", ifDescr, {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 7}), "ifDescr.7");
    EXPECT_EQ(suffixedName("ifDescr", ifDescr, ifDescr), "ifDescr");
    const ObjId sysUpTime{1, 3, 6, 1, 2, 1, 1, 3};
    EXPECT_EQ(suffixedName("sysUpTime", sysUpTime, {1, 3, 6, 1, 2, 1, 1, 3, 0}), "sysUpTime.0");
}

// Each statement runs in a child process that is expected to die, so id is still 1.3.6 for the
// next one. The expected texts are regular expressions, which is why the parentheses are escaped.
TEST(ObjIdDeathTest, MisuseIsAnAssertion) {
    ObjId id{1, 3, 6};
    EXPECT_DEATH(removePrefix(id, ObjId{1, 4}),
                 "Assertion failed: removePrefix called with non-prefix");
    EXPECT_DEATH(removeSuffix(id, ObjId{3}),
                 "Assertion failed: removeSuffix called with non-suffix");
    EXPECT_DEATH(suffixedName("ifDescr", {1, 3, 6, 1, 2}, {1, 3, 6, 2}),
                 "Assertion failed: suffixedName got an ObjId\\(1.3.6.2\\), which is not an "
                 "instance of this Object\\(1.3.6.1.2\\)");
}

// A VarBind-less carrier: a one-field constructed value around an
// identifier, so that the reader drives the identifier as in a message.
class Holder final : public protocol::BerConstructed {
  public:
    std::unique_ptr<protocol::BerValue> clone() const override { return nullptr; }
    int tag(bool) const override { return protocol::BE_SEQ_CURRENT; }
    bool isEqual(const protocol::BerValue&) const override { return false; }
    bool isLess(const protocol::BerValue&) const override { return false; }
    bool isGreater(const protocol::BerValue&) const override { return false; }
    void write(protocol::BasicIo&, bool) const override {}
    // The value is given the address of id, so what the parser decodes lands in this Holder and
    // can be read from it once the message is complete.
    protocol::BerValue* newChild(unsigned, int tag, bool) override {
        return new protocol::BerObjectIdentifier(&id, tag);
    }
    int childCount() const override { return 1; }
    ObjId id;
};

class HolderProtocol final : public protocol::BerProtocol {
  public:
    std::unique_ptr<protocol::BerValue> create(int, bool) const override {
        return std::make_unique<Holder>();
    }
};

// Decodes the element octets (06 ...) inside a definite SEQUENCE.
ObjId decode(const std::vector<uint8_t>& element) {
    // The length is written as a single octet, so an element must stay below 128 octets. For
    // example, 06 03 2B 06 81 is wrapped as 30 05 06 03 2B 06 81.
    std::vector<uint8_t> octets{0x30, static_cast<uint8_t>(element.size())};
    octets.insert(octets.end(), element.begin(), element.end());
    HolderProtocol protocol;
    protocol::BerParser parser(protocol);
    parser.parse(octets.data(), octets.size(), protocol::BerParser::Stop::never);
    auto message = parser.takeMessage();
    if (message == nullptr) throw std::runtime_error("incomplete");
    // Returns a copy, since the Holder goes away with message at the end of the function.
    return static_cast<Holder&>(*message).id;
}

std::string encodeHex(const ObjId& id) {
    std::vector<uint8_t> out;
    protocol::StringIo sink(&out);
    protocol::BerObjectIdentifier::encode(sink, protocol::BE_OBJECT_IDENTIFIER, id);
    return toHex(out);
}

// The first octets combine two numbers as 40 times the first plus the second: 2B is 43, hence 1.3.
// Under 2 the second may exceed 39: 81 34 is 128 + 52 = 180, hence 2.100. Later numbers carry
// seven bits per octet, so 8F FF FF FF 7F is 15 * 2^28 + 2^28 - 1, the largest 32-bit value.
TEST(BerObjectIdentifier, VectorsBothWays) {
    struct Case {
        const char* octets;
        ObjId id;
    } cases[] = {
        {"06 08 2B 06 01 02 01 01 03 00", {1, 3, 6, 1, 2, 1, 1, 3, 0}},
        {"06 03 81 34 03", {2, 100, 3}},
        {"06 06 2B 8F FF FF FF 7F", {1, 3, 4294967295u}},
        {"06 01 00", {0, 0}},
        {"06 01 27", {0, 39}},
        {"06 01 4F", {1, 39}},
        {"06 02 81 00", {2, 48}},
        {"06 03 2B 81 00", {1, 3, 128}},
        {"06 04 2B FF FF 7F", {1, 3, 0x1FFFFF}},
        {"06 00", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.octets);
        EXPECT_EQ(decode(hex(c.octets)), c.id);
        EXPECT_EQ(encodeHex(c.id), c.octets);
    }
}

// This form doesn't survive a round trip: 1 is written as 40, which is 28 in hex, and 40 reads
// back as 1.0.
TEST(BerObjectIdentifier, OneComponentIsWrittenTimesForty) {
    EXPECT_EQ(encodeHex({1}), "06 01 28");
    EXPECT_EQ(decode(hex("06 01 28")), ObjId({1, 0}));
}

// The high bit of 81 announces another octet that never comes. The numbers finished before it are
// kept; when it is the first octet, nothing remains.
TEST(BerObjectIdentifier, UnfinishedLastSubIdentifierIsDropped) {
    EXPECT_EQ(decode(hex("06 03 2B 06 81")), ObjId({1, 3, 6}));
    EXPECT_EQ(decode(hex("06 01 81")), ObjId());
}

// 90 80 80 80 00 is 16 * 2^28 = 2^32, one more than fits. In the first vector five octets still
// fit and the sixth overflows. The third has no 2B in front, so it checks the limit on the
// combined first two numbers.
TEST(BerObjectIdentifier, SubIdentifierBeyondThirtyTwoBitsIsRefused) {
    for (const char* octets :
         {"06 07 2B 8F FF FF FF FF 7F", "06 06 2B 90 80 80 80 00", "06 06 81 80 80 80 80 00"}) {
        SCOPED_TRACE(octets);
        try {
            decode(hex(octets));
            // Reached only if decode() returned. The try block is used in place of EXPECT_THROW so
            // that the message can be compared too.
            ADD_FAILURE() << "decoded";
        } catch (const protocol::EBer& e) {
            EXPECT_EQ(e.message(), "Part of object identifier too large");
        }
    }
}

TEST(BerObjectIdentifier, ComparesAndCopiesByIdentifier) {
    ObjId a{1, 3, 6}, b{1, 3, 6, 1};
    protocol::BerObjectIdentifier va(&a, protocol::BE_OBJECT_IDENTIFIER);
    protocol::BerObjectIdentifier vb(&b, protocol::BE_OBJECT_IDENTIFIER);
    EXPECT_TRUE(va.isLess(vb));
    EXPECT_TRUE(vb.isGreater(va));
    EXPECT_FALSE(va.isEqual(vb));
    const auto copy = va.clone();
    a.push_back(1);
    EXPECT_FALSE(copy->isEqual(va));
    EXPECT_TRUE(copy->isLess(va));
    EXPECT_EQ(static_cast<protocol::BerObjectIdentifier&>(*copy).value(), ObjId({1, 3, 6}));
}

}  // namespace
