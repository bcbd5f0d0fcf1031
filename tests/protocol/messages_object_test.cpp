// Objects and properties: the thirteen value alternatives, their maxima and
// the comparisons.
#include "protocol/messages_object.h"

#include <gtest/gtest.h>

#include <cmath>

#include "common/type_name.h"
#include "protocol/gui_protocol.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeText;
using test::hex;

const guiProtocol kGui;

// A GridPropertyList holding the encoded property (current form).
std::vector<uint8_t> inList(const std::vector<uint8_t>& property, bool legacy = false) {
    std::vector<uint8_t> out = hex(legacy ? "76 80 20 80" : "76 80 30 80");
    out.insert(out.end(), property.begin(), property.end());
    for (int i = 0; i < 4; ++i) out.push_back(0);
    return out;
}

Property* firstProperty(BerValue* message) {
    auto* list = dynamic_cast<GridPropertyList*>(message);
    if (list == nullptr || list->properties.empty()) return nullptr;
    return list->properties.front().get();
}

Property property(uint32_t type, BerValue* data) {
    Property p;
    p.name = "x";
    p.type = type;
    p.data.reset(data);
    return p;
}

TEST(PropertyValue, ANullValueIsTheEmptyAlternativeSix) {
    const Property p = property(5, new NullProp);
    EXPECT_EQ(test::encodeHex(p, true), "20 80 16 01 78 02 01 05 66 80 00 00 00 00");
    EXPECT_EQ(test::encodeHex(p), "30 80 04 01 78 02 01 05 A6 80 00 00 00 00");
    // Whatever the type code says.
    auto back = decode(kGui, inList(hex("20 80 16 01 78 02 01 01 66 80 00 00 00 00"), true), true);
    Property* read = firstProperty(back.get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->type, 1u);
    EXPECT_NE(dynamic_cast<NullProp*>(read->data.get()), nullptr);
    // Elements inside a null value are skipped.
    back = decode(kGui, inList(hex("30 80 04 00 02 01 00 A6 80 02 01 07 00 00 00 00")));
    ASSERT_NE(firstProperty(back.get()), nullptr);
    EXPECT_NE(dynamic_cast<NullProp*>(firstProperty(back.get())->data.get()), nullptr);
}

TEST(PropertyValue, TheTagPicksTheAlternativeInItsOwnFormOnly) {
    const char* const classes[] = {
        "StringProp",      "StringListProp",    "SignedIntProp",
        "UnsignedIntProp", "RealProp",          "BooleanProp",
        "NullProp",        "BlobProp",          "UnsignedIntListProp",
        "SignedInt64Prop", "UnsignedInt64Prop", "BigNumProp",
        "LobProp",
    };
    for (int i = 0; i < 16; ++i) {
        for (bool legacy : {false, true}) {
            SCOPED_TRACE(std::to_string(i) + (legacy ? " legacy" : " current"));
            const int own = legacy ? alternativeTagLegacy(i) : alternativeTagCurrent(i);
            const int other = legacy ? alternativeTagCurrent(i) : alternativeTagLegacy(i);
            std::unique_ptr<BerValue> made(PropertyValue::create(own, legacy));
            if (i >= 13) {
                EXPECT_EQ(made, nullptr);
                continue;
            }
            ASSERT_NE(made, nullptr);
            EXPECT_EQ(kvtype::nameOf(typeid(*made)), std::string("class protocol::") + classes[i]);
            EXPECT_EQ(made->tag(legacy), own);
            EXPECT_EQ(std::unique_ptr<BerValue>(PropertyValue::create(other, legacy)), nullptr);
        }
    }
    EXPECT_EQ(decodeText(kGui, inList(hex("20 80 16 00 02 01 00 A0 80 00 00 00 00"), true), true),
              "Unexpected tag 5 received in Union Property.this->data");
    EXPECT_EQ(decodeText(kGui, inList(hex("30 80 04 00 02 01 00 6D 80 00 00 00 00"))),
              "Unexpected tag 107 received in Union Property.this->data");
}

TEST(PropertyValue, StringMaximaHoldOnWritingAndReading) {
    struct Case {
        int alternative;
        std::size_t maximum;
        BerValue* (*make)(std::string);
    } cases[] = {
        {0, 1024, [](std::string v) -> BerValue* { return new StringProp(std::move(v)); }},
        {7, 2048, [](std::string v) -> BerValue* { return new BlobProp(std::move(v)); }},
        {12, 2097152, [](std::string v) -> BerValue* { return new LobProp(std::move(v)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alternative);
        std::vector<uint8_t> sink;
        StringIo io(&sink);
        const Property fits = property(6, c.make(std::string(c.maximum, '\xff')));
        const std::vector<uint8_t> octets = encode(fits, false);
        auto back = decode(kGui, inList(octets));
        ASSERT_NE(firstProperty(back.get()), nullptr);
        EXPECT_TRUE(firstProperty(back.get())->isEqual(fits));
        const std::string tooLong = "String exceeds allowed length " +
                                    std::to_string(c.maximum + 1) + " > " +
                                    std::to_string(c.maximum);
        const Property over = property(6, c.make(std::string(c.maximum + 1, 'a')));
        EXPECT_EQ(test::berError([&] { over.write(io, false); }), tooLong);
        // The same octets with one more content octet.
        std::vector<uint8_t> longer = inList(hex("30 80 04 01 78 02 01 06"));
        longer.resize(longer.size() - 4);
        StringIo into(&longer);
        into.writeTag(alternativeTagCurrent(c.alternative));
        into.beginConstructed();
        into.writeTag(BE_STRING_CURRENT);
        into.writeLength(c.maximum + 1);
        longer.insert(longer.end(), c.maximum + 1, 'a');
        longer.insert(longer.end(), 8, 0);
        EXPECT_NE(decodeText(kGui, longer).find(tooLong), std::string::npos);
    }
}

TEST(PropertyValue, IntegerWidthsAndRanges) {
    EXPECT_EQ(test::encodeHex(UnsignedIntProp(4294967295u)), "A3 80 02 05 00 FF FF FF FF 00 00");
    EXPECT_EQ(test::encodeHex(SignedInt64Prop(-1), true), "69 80 02 01 FF 00 00");
    EXPECT_EQ(test::encodeHex(UnsignedInt64Prop(UINT64_MAX)),
              "AA 80 02 09 00 FF FF FF FF FF FF FF FF 00 00");
    // 2147483648 in a signed 32-bit value: five octets.
    EXPECT_EQ(decodeText(kGui, inList(hex("30 80 04 00 02 01 03 A2 80 02 05 00 80 00 00 00 "
                                          "00 00 00 00"))),
              "Data value exceeds maximum allowed length 5 > 4");
    // The type code is a 32-bit unsigned number; the BER layer never checks
    // it against the alternative.
    auto back = decode(kGui, inList(hex("30 80 04 00 02 05 00 FF FF FF FF A2 80 02 01 07 00 00 "
                                        "00 00")));
    Property* p = firstProperty(back.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, 4294967295u);
    auto* value = dynamic_cast<StringProp*>(p->data.get());
    EXPECT_EQ(value, nullptr);
    auto* number = dynamic_cast<SignedIntProp*>(p->data.get());
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->value, 7);
}

TEST(PropertyValue, ElementTagsAreChecked) {
    struct Case {
        const char* property;
        bool legacy;
        const char* error;
    } cases[] = {
        {"30 80 04 00 02 01 04 A4 80 02 01 01 00 00 00 00", false,
         "Tag mismatch, got 16 expected BE_REAL"},
        {"30 80 04 00 02 01 01 A5 80 02 01 01 00 00 00 00", false,
         "Tag mismatch, got 16 expected BE_BOOLEAN"},
        {"30 80 04 00 02 01 06 A0 80 16 00 00 00 00 00", false,
         "Tag mismatch, got 176 expected BE_STRING_CURRENT"},
        {"20 80 16 00 02 01 06 61 80 30 80 00 00 00 00 00 00", true,
         "Tag mismatch, got 129 expected BE_SEQ_LEGACY"},
        {"30 80 16 00", false, "Tag mismatch, got 176 expected BE_STRING_CURRENT"},
        {"30 80 04 00 0A 01 06", false, "Tag mismatch, got 80 expected BE_INTEGER"},
        {"30 80 04 00 02 01 06 04 00", false,
         "Unexpected tag 32 received in Union Property.this->data"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeText(kGui, inList(hex(c.property), c.legacy), c.legacy).rfind(c.error, 0),
                  0u)
            << c.property << ": " << decodeText(kGui, inList(hex(c.property), c.legacy), c.legacy);
    }
    // The list of properties takes Property elements only.
    EXPECT_EQ(decodeText(kGui, hex("76 80 30 80 04 00 00 00 00 00")),
              "Tag mismatch, got 32 expected BE_PROPERTY_CURRENT");
    // Too few elements.
    EXPECT_EQ(decodeText(kGui, inList(hex("30 80 04 00 02 01 06 00 00")))
                  .rfind("Got to few fields of constructed value", 0),
              0u);
}

TEST(PropertyValue, Comparisons) {
    EXPECT_FALSE(RealProp(NAN).isEqual(RealProp(NAN)));
    const RealProp nan(NAN);
    EXPECT_FALSE(nan.isEqual(nan));
    EXPECT_TRUE(RealProp(1.5).isEqual(RealProp(1.5)));
    EXPECT_TRUE(NullProp().isEqual(NullProp()));
    EXPECT_TRUE(NullProp().isLess(NullProp()));
    EXPECT_TRUE(NullProp().isGreater(NullProp()));
    EXPECT_FALSE(NullProp().isEqual(BooleanProp(false)));
    EXPECT_FALSE(SignedIntProp(1).isLess(UnsignedIntProp(2)));
    EXPECT_TRUE(SignedIntProp(-1).isLess(SignedIntProp(1)));
    EXPECT_TRUE(UnsignedIntProp(4294967295u).isGreater(UnsignedIntProp(1)));
    EXPECT_TRUE(StringListProp({"a", "b"}).isLess(StringListProp({"a", "c"})));
    const Property a = property(3, new SignedIntProp(1));
    const Property b = property(3, new SignedIntProp(1));
    Property none;
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_FALSE(a.isEqual(none));
    EXPECT_TRUE(Property().isEqual(none));
}

TEST(ObjectValue, AnEmptyObjectWritesAllSevenElements) {
    EXPECT_EQ(test::encodeHex(Object()),
              "30 80 04 00 02 01 00 04 00 04 00 30 80 00 00 30 80 00 00 31 80 00 00 00 00");
    EXPECT_EQ(test::encodeHex(Object(), true),
              "20 80 16 00 02 01 00 16 00 16 00 20 80 00 00 20 80 00 00 21 80 00 00 00 00");
}

TEST(ObjectValue, CopiesAreDeep) {
    Object root;
    root.id = "1.1";
    root.properties.emplace_back(new Property(property(6, new StringProp("a"))));
    root.children.emplace_back(new Object);
    root.children.front()->children.emplace_back(new Object);
    Object copy = root;
    EXPECT_TRUE(copy.isEqual(root));
    EXPECT_NE(copy.children.front().get(), root.children.front().get());
    static_cast<StringProp&>(*copy.properties.front()->data).value = "b";
    copy.children.front()->children.front()->id = "2";
    EXPECT_EQ(static_cast<StringProp&>(*root.properties.front()->data).value, "a");
    EXPECT_TRUE(root.children.front()->children.front()->id.empty());
    EXPECT_FALSE(copy.isEqual(root));
    std::unique_ptr<BerValue> cloned = root.clone();
    EXPECT_TRUE(cloned->isEqual(root));
}

TEST(ObjectValue, TagsAreASet) {
    Object o;
    std::vector<uint8_t> octets = encode(o, false);
    octets[octets.size() - 6] = 0x30;  // the set tag as a sequence
    std::vector<uint8_t> message = hex("75 80 02 01 01 A0 80 30 80");
    message.insert(message.end(), octets.begin(), octets.end());
    message.insert(message.end(), 6, 0);
    EXPECT_EQ(decodeText(kGui, message), "Tag mismatch, got 129 expected BE_SET_CURRENT");
}

}  // namespace
}  // namespace protocol
