#include "tql/value_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "common/errors.h"

namespace {

using protocol::Property;

template <typename Alt>
const Alt* alt(const Property& p) {
    return dynamic_cast<const Alt*>(p.data.get());
}

std::string tqlText(const std::function<void()>& f, int32_t* code = nullptr) {
    try {
        f();
    } catch (const errors::tql& e) {
        if (code) *code = e.code();
        return e.message();
    }
    return "(no error)";
}

TEST(ValueCodec, EncodersStoreTheirAlternativeAndTheWholeTypeWord) {
    Property p;
    tql::encode(p, "flag", 0x80000001u, true);
    EXPECT_EQ(p.name, "flag");
    EXPECT_EQ(p.type, 0x80000001u);
    ASSERT_NE(alt<protocol::BooleanProp>(p), nullptr);
    bool b = false;
    tql::decode(p, 1, b);
    EXPECT_TRUE(b);

    tql::encode(p, "e", 0x10003u, uint32_t{7});
    ASSERT_NE(alt<protocol::UnsignedIntProp>(p), nullptr);
    EXPECT_EQ(p.type, 0x10003u);
    uint32_t u = 0;
    tql::decode(p, 0x10003u, u);
    EXPECT_EQ(u, 7u);
    int32_t code = 0;
    EXPECT_EQ(tqlText([&] { tql::decode(p, 0x10004u, u); }, &code),
              "Type mismatch for property: e, wanted 65540 got 65539");
    EXPECT_EQ(code, 9);
}

TEST(ValueCodec, UnsignedCodes) {
    struct Case {
        uint32_t code;
        bool accepted;
    };
    for (auto c : {Case{2, true}, Case{10, true}, Case{13, true}, Case{15, true}, Case{29, true},
                   Case{31, true}, Case{0x10000, true}, Case{0x1ffff, true}, Case{1, false},
                   Case{3, false}, Case{9, false}, Case{12, false}, Case{14, false}})
        EXPECT_EQ(tql::isUnsignedCode(c.code), c.accepted) << c.code;
}

TEST(ValueCodec, UnsignedWithCode15DecodesAsStringNull) {
    Property p;
    tql::encode(p, "oid", 15u, uint32_t{4});
    std::string s = "kept";
    EXPECT_EQ(tqlText([&] { tql::decode(p, 15, s); }), "Null given for string property: oid");
    EXPECT_EQ(s, "kept");
}

TEST(ValueCodec, Int64AndDates) {
    Property p;
    // A date travels in 32 bits: the ends of that range go as they are,
    // one beyond them is refused, and the property keeps what it held.
    for (const int64_t t : {int64_t{0}, int64_t{-1}, int64_t{2147483647}, int64_t{-2147483648}}) {
        tql::encode(p, "d", 5u, t);
        ASSERT_NE(alt<protocol::SignedIntProp>(p), nullptr) << t;
        EXPECT_EQ(alt<protocol::SignedIntProp>(p)->value, t);
    }
    for (const int64_t t : {int64_t{2147483648}, int64_t{-2147483649}, int64_t{4294967297},
                            int64_t{99999999999}, std::numeric_limits<int64_t>::min()}) {
        EXPECT_THROW(tql::encode(p, "d", 5u, t), error::ERange) << t;
        ASSERT_NE(alt<protocol::SignedIntProp>(p), nullptr) << t;
        EXPECT_EQ(alt<protocol::SignedIntProp>(p)->value, -2147483648) << t;
    }
    tql::encode(p, "d", 17u, int64_t{4294967297});
    ASSERT_NE(alt<protocol::SignedInt64Prop>(p), nullptr);
    EXPECT_EQ(alt<protocol::SignedInt64Prop>(p)->value, 4294967297);

    tql::encode(p, "d", 5u, int32_t{-1});
    int64_t t = 0;
    tql::decode(p, 5, t);
    EXPECT_EQ(t, -1);
}

TEST(ValueCodec, RoundTrips) {
    Property p;
    tql::encode(p, "r", 4u, 2.5);
    double d = 0;
    tql::decode(p, 4, d);
    EXPECT_EQ(d, 2.5);

    tql::encode(p, "i", 3u, int32_t{-7});
    int32_t i = 0;
    tql::decode(p, 3, i);
    EXPECT_EQ(i, -7);

    tql::encode(p, "s", 7u, std::string("1.2.3"));
    std::string s;
    tql::decode(p, 7, s);
    EXPECT_EQ(s, "1.2.3");

    tql::encode(p, "l", 11u, std::list<std::string>{"b", "a"});
    std::list<std::string> l;
    tql::decode(p, 11, l);
    EXPECT_EQ(l, (std::list<std::string>{"b", "a"}));

    tql::encode(p, "g", 14u, std::vector<uint32_t>{3, 1, 2});
    std::list<uint32_t> g;
    tql::decode(p, 14, g);
    EXPECT_EQ(g, (std::list<uint32_t>{3, 1, 2}));

    tql::encode(p, "u", 16u, uint64_t{1} << 40);
    uint64_t u64 = 0;
    tql::decode(p, 16, u64);
    EXPECT_EQ(u64, uint64_t{1} << 40);

    tql::encode(p, "b", 12u, std::vector<uint8_t>{});
    ASSERT_NE(alt<protocol::BlobProp>(p), nullptr);
    EXPECT_EQ(alt<protocol::BlobProp>(p)->value, "");
    std::vector<uint8_t> bytes{9};
    tql::decode(p, 12, bytes);
    EXPECT_TRUE(bytes.empty());

    tql::encode(p, "lob", 19u, std::vector<uint8_t>{0, 255});
    ASSERT_NE(alt<protocol::LobProp>(p), nullptr);
    tql::decode(p, 19, bytes);
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 255}));

    security::BigNum n;
    tql::encode(p, "n", 18u, n);
    ASSERT_NE(alt<protocol::BigNumProp>(p), nullptr);
    security::BigNum m;
    tql::decode(p, 18, m);

    tql::encode(p, "z", 6u);
    EXPECT_TRUE(tql::holdsNull(p));
    EXPECT_EQ(p.type, 6u);
}

// The texts of a property that holds NullProp, per decoder.
TEST(ValueCodec, NullTexts) {
    struct Case {
        uint32_t code;
        std::function<void(const Property&)> decode;
        const char* text;
    };
    const Case cases[] = {
        {1,
         [](const Property& p) {
             bool v;
             tql::decode(p, 1, v);
         },
         "Null given for boolean property: x"},
        {4,
         [](const Property& p) {
             double v;
             tql::decode(p, 4, v);
         },
         "Null given for real property: x"},
        {3,
         [](const Property& p) {
             int32_t v;
             tql::decode(p, 3, v);
         },
         "Null given for integer property: x"},
        {2,
         [](const Property& p) {
             uint32_t v;
             tql::decode(p, 2, v);
         },
         "Null given for unsigned property: x"},
        {6,
         [](const Property& p) {
             std::string v;
             tql::decode(p, 6, v);
         },
         "Null given for string property: x"},
        {5,
         [](const Property& p) {
             int64_t v;
             tql::decode(p, 5, v);
         },
         "Null given for time property: x"},
        {17,
         [](const Property& p) {
             int64_t v;
             tql::decode(p, 17, v);
         },
         "Null given for integer property: x"},
        {16,
         [](const Property& p) {
             uint64_t v;
             tql::decode(p, 16, v);
         },
         "Null given for integer property: x"},
        {18,
         [](const Property& p) {
             security::BigNum v;
             tql::decode(p, 18, v);
         },
         "Null given for bignum property: x"},
        {8,
         [](const Property& p) {
             std::list<std::string> v;
             tql::decode(p, 8, v);
         },
         "Null given for slist property: x"},
        {12,
         [](const Property& p) {
             std::vector<uint8_t> v;
             tql::decode(p, 12, v);
         },
         "Null given for blob property: x"},
        {19,
         [](const Property& p) {
             std::vector<uint8_t> v;
             tql::decode(p, 19, v);
         },
         "Null given for lob property: x"},
        {14,
         [](const Property& p) {
             std::list<uint32_t> v;
             tql::decode(p, 14, v);
         },
         "Null given for unsigned int list property: x"},
    };
    for (const auto& c : cases) {
        Property p;
        tql::encode(p, "x", c.code);
        int32_t code = 0;
        EXPECT_EQ(tqlText([&] { c.decode(p); }, &code), c.text) << c.code;
        EXPECT_EQ(code, 9);
    }
}

TEST(ValueCodec, MismatchTexts) {
    Property p;
    tql::encode(p, "set", 8u, std::list<std::string>{"1.2"});
    std::list<std::string> l;
    EXPECT_EQ(tqlText([&] { tql::decode(p, 11, l); }),
              "Type mismatch for property: set, wanted 11 got 8");
    tql::encode(p, "f", 3u, int32_t{1});
    bool b;
    EXPECT_EQ(tqlText([&] { tql::decode(p, 1, b); }), "Type mismatch for property: f");
}

TEST(ValueCodecDeath, WrongCodesAreProgrammingErrors) {
    Property p;
    EXPECT_DEATH(tql::encode(p, "x", 6u, true),
                 "Assertion failed: Type mismatch in tql::encode bool: x");
    EXPECT_DEATH(tql::encode(p, "x", 9u, int32_t{1}),
                 "Assertion failed: Type mismatch in tql::encode int: x");
    EXPECT_DEATH(tql::encode(p, "x", 13u, std::vector<uint8_t>{}),
                 "Type mismatch in tql::encode vector<uint8_t>: x");
    int32_t i;
    EXPECT_DEATH(tql::decode(p, 5, i), "Type mismatch in tql::decode int :");
    std::string s;
    EXPECT_DEATH(tql::decode(p, 8, s), "Type mismatch in tql::decode string/object");
}

}  // namespace
