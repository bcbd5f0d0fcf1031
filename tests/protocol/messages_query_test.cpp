// Query requests and answers: patterns, conditions, optional elements and
// the maxima of their fields.
#include "protocol/messages_query.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/gui_protocol.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeText;
using test::hex;

const guiProtocol kGui;

// A Request or Response numbered 1 around the given alternative octets.
std::vector<uint8_t> wrap(bool isRequest, const std::string& alternative) {
    return hex(std::string(isRequest ? "74" : "75") + " 80 02 01 01 " + alternative + " 00 00");
}

template <typename T>
T* alternativeOf(const std::unique_ptr<BerValue>& message) {
    if (auto* r = dynamic_cast<Request*>(message.get())) return dynamic_cast<T*>(r->req.get());
    if (auto* r = dynamic_cast<Response*>(message.get())) return dynamic_cast<T*>(r->resp.get());
    return nullptr;
}

constexpr const char* kEmptyPattern =
    "30 80 04 00 02 01 00 05 00 30 80 00 00 30 80 00 00 30 80 00 00 31 80 00 00 00 00";

TEST(PathPatternValue, AnAbsentTagIsNull) {
    PathPattern p;
    EXPECT_EQ(test::encodeHex(p), kEmptyPattern);
    p.hasTag = true;
    EXPECT_EQ(test::encodeHex(p),
              "30 80 04 00 02 01 00 02 01 00 30 80 00 00 30 80 00 00 30 80 00 00 31 80 00 00 "
              "00 00");
    for (bool tagged : {false, true}) {
        auto* select = new SelectReq;
        select->pattern.reset(new PathPattern);
        select->pattern->hasTag = tagged;
        auto back = decode(kGui, encode(*test::request(1, select), false));
        auto* s = alternativeOf<SelectReq>(back);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->pattern.get(), nullptr);
        EXPECT_EQ(s->pattern->hasTag, tagged);
        EXPECT_EQ(s->pattern->nodeTag, 0u);
    }
    // Neither NULL nor INTEGER.
    EXPECT_EQ(decodeText(kGui, wrap(true, "A0 80 31 80 00 00 30 80 04 00 02 01 00 0A 00")),
              "Tag mismatch, got 80 expected BE_INTEGER");
}

TEST(PathPatternValue, TagsCompareByPresence) {
    PathPattern a, b;
    a.nodeTag = 1;
    b.nodeTag = 2;
    EXPECT_TRUE(a.isEqual(b));
    a.hasTag = b.hasTag = true;
    EXPECT_FALSE(a.isEqual(b));
    b.nodeTag = 1;
    EXPECT_TRUE(a.isEqual(b));
}

TEST(SelectRequest, AnEmptySelectWritesEveryContainer) {
    auto* select = new SelectReq;
    select->pattern.reset(new PathPattern);
    EXPECT_EQ(
        test::encodeHex(*test::request(1, select)),
        std::string("74 80 02 01 01 A0 80 31 80 00 00 ") + kEmptyPattern + " 02 01 00 00 00 00 00");
}

TEST(SelectRequest, ElementTagsAreChecked) {
    struct Case {
        std::string octets;
        bool legacy;
        const char* error;
    } cases[] = {
        {"A0 80 30 80 00 00", false, "Tag mismatch, got 129 expected BE_SET_CURRENT"},
        {"60 80 21 80 00 00 30 80", true, "Tag mismatch, got 129 expected BE_PATH_PATTERN_LEGACY"},
        {"A0 80 31 80 00 00 20 80", false, "Tag mismatch, got 1 expected BE_PATH_PATTERN_CURRENT"},
        {"A0 80 31 80 00 00 30 80 04 00 02 01 00 05 00 30 80 00 00 30 80 00 00 30 80 20 80", false,
         "Tag mismatch, got 1 expected BE_RELATIVE_EXPR_CURRENT"},
        {"A0 80 31 80 00 00 30 80 04 00 02 01 00 05 00 30 80 00 00 30 80 00 00 30 80 30 80 "
         "04 00",
         false, "Tag mismatch, got 32 expected BE_PROPERTY_CURRENT"},
        {"A0 80 31 80 00 00 30 80 04 00 02 01 00 05 00 30 80 00 00 30 80 00 00 30 80 30 80 "
         "30 80 04 00 02 01 00 A6 80 00 00 00 00 02 01 00",
         false, "Tag mismatch, got 16 expected BE_ENUMERATED"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> octets = hex("74 80 02 01 01 " + c.octets);
        EXPECT_EQ(decodeText(kGui, octets, c.legacy), c.error) << c.octets;
    }
}

TEST(QueryMessages, OptionalElementsAreCounted) {
    struct Case {
        const char* alternative;
        int fieldsRead;
        const char* newVersion;
    } cases[] = {
        {"A3 80 04 01 31 00 00", 1, ""},
        {"A3 80 04 01 31 04 01 32 00 00", 2, "2"},
        {"A3 80 04 01 31 04 01 32 01 01 FF 00 00", 3, "2"},
    };
    for (const Case& c : cases) {
        auto back = decode(kGui, wrap(false, c.alternative));
        auto* created = alternativeOf<CreateResp>(back);
        ASSERT_NE(created, nullptr) << c.alternative;
        EXPECT_EQ(created->newId, "1");
        EXPECT_EQ(created->newVersion, c.newVersion);
        EXPECT_EQ(created->fieldsRead, c.fieldsRead);
    }
    EXPECT_EQ(decodeText(kGui, wrap(false, "A3 80 00 00")),
              "Got to few fields of constructed value");
    auto updated = decode(kGui, wrap(false, "A2 80 00 00"));
    ASSERT_NE(alternativeOf<UpdateResp>(updated), nullptr);
    EXPECT_EQ(alternativeOf<UpdateResp>(updated)->fieldsRead, 0);
    auto call = decode(kGui, wrap(true, "A9 80 02 01 09 30 80 00 00 00 00"));
    ASSERT_NE(alternativeOf<CallReq>(call), nullptr);
    EXPECT_EQ(alternativeOf<CallReq>(call)->procedure, 9);
    EXPECT_EQ(alternativeOf<CallReq>(call)->fieldsRead, 2);
    // fieldsRead takes no part in comparisons and is copied.
    CreateResp a, b;
    a.fieldsRead = 2;
    EXPECT_TRUE(a.isEqual(b));
    EXPECT_EQ(static_cast<CreateResp&>(*a.clone()).fieldsRead, 2);
}

TEST(QueryMessages, EmptyAnswersIgnoreWhatTheyCarry) {
    EXPECT_NE(alternativeOf<EraseResp>(decode(kGui, wrap(false, "A1 80 05 00 00 00"))), nullptr);
    EXPECT_NE(alternativeOf<EraseResp>(decode(kGui, wrap(false, "A1 80 31 80 04 00 00 00 00 00"))),
              nullptr);
    EXPECT_NE(alternativeOf<ForgetResp>(decode(kGui, wrap(false, "A5 80 04 01 41 02 01 01 00 00"))),
              nullptr);
    EXPECT_EQ(test::encodeHex(EraseResp()), "A1 80 00 00");
    EXPECT_EQ(test::encodeHex(ForgetResp(), true), "65 80 00 00");
}

TEST(QueryMessages, RangesAndMaxima) {
    std::vector<uint8_t> sink;
    StringIo io(&sink);
    ForgetReq forget;
    forget.reqIdToForget = -1;
    EXPECT_EQ(test::berError([&] { forget.write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= -1 <= 2147483647");
    for (int32_t procedure : {INT32_MIN, -1, 0, INT32_MAX}) {
        CallReq call;
        call.procedure = procedure;
        EXPECT_EQ(test::berError([&] { call.write(io, false); }), "");
    }
    // Each string field at its maximum and one octet over.
    struct Case {
        const char* name;
        std::size_t maximum;
        void (*set)(BerValue&, std::string);
        BerValue* (*make)();
    } cases[] = {
        {"EraseReq.id", 32, [](BerValue& v, std::string s) { static_cast<EraseReq&>(v).id = s; },
         []() -> BerValue* { return new EraseReq; }},
        {"EraseReq.version", 52,
         [](BerValue& v, std::string s) { static_cast<EraseReq&>(v).version = s; },
         []() -> BerValue* { return new EraseReq; }},
        {"UpdateReq.version", 52,
         [](BerValue& v, std::string s) { static_cast<UpdateReq&>(v).version = s; },
         []() -> BerValue* { return new UpdateReq; }},
        {"CreateReq.parentId", 32,
         [](BerValue& v, std::string s) { static_cast<CreateReq&>(v).parentId = s; },
         []() -> BerValue* { return new CreateReq; }},
        {"CreateReq.className", 128,
         [](BerValue& v, std::string s) { static_cast<CreateReq&>(v).className = s; },
         []() -> BerValue* { return new CreateReq; }},
        {"SelectReq.rootIds", 32,
         [](BerValue& v, std::string s) {
             auto& select = static_cast<SelectReq&>(v);
             select.rootIds = {s};
             select.pattern.reset(new PathPattern);
         },
         []() -> BerValue* { return new SelectReq; }},
        {"PathPattern.className", 128,
         [](BerValue& v, std::string s) {
             auto& select = static_cast<SelectReq&>(v);
             select.pattern.reset(new PathPattern);
             select.pattern->className = s;
         },
         []() -> BerValue* { return new SelectReq; }},
        {"PathPattern.wantedProperties", 128,
         [](BerValue& v, std::string s) {
             auto& select = static_cast<SelectReq&>(v);
             select.pattern.reset(new PathPattern);
             select.pattern->wantedProperties = {s};
         },
         []() -> BerValue* { return new SelectReq; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* fits = c.make();
        c.set(*fits, std::string(c.maximum, 'x'));
        const std::vector<uint8_t> octets = encode(*test::request(1, fits), false);
        auto back = decode(kGui, octets);
        ASSERT_NE(back, nullptr);
        auto* over = c.make();
        c.set(*over, std::string(c.maximum + 1, 'x'));
        auto r = test::request(1, over);
        EXPECT_EQ(test::berError([&] { r->write(io, false); }),
                  "String exceeds allowed length " + std::to_string(c.maximum + 1) + " > " +
                      std::to_string(c.maximum));
        // Reading the same octets with the string one octet longer.
        const std::string fitting = std::string(c.maximum, 'x');
        const std::vector<uint8_t> needle(fitting.begin(), fitting.end());
        std::vector<uint8_t> longer = octets;
        auto at = std::search(longer.begin(), longer.end(), needle.begin(), needle.end());
        ASSERT_NE(at, longer.end());
        ASSERT_EQ(*(at - 1), c.maximum);
        *(at - 1) = static_cast<uint8_t>(c.maximum + 1);
        longer.insert(at, 'x');
        EXPECT_NE(decodeText(kGui, longer)
                      .find("String exceeds allowed length " + std::to_string(c.maximum + 1) +
                            " > " + std::to_string(c.maximum)),
                  std::string::npos)
            << decodeText(kGui, longer);
    }
}

TEST(QueryMessages, AConditionReadsAnyOperatorCode) {
    RelativeExpr e;
    e.prop.reset(new Property);
    e.prop->data.reset(new SignedIntProp(3));
    for (int32_t op : {0, 12, 13, -1, INT32_MAX}) {
        e.relOp = op;
        auto* select = new SelectReq;
        select->pattern.reset(new PathPattern);
        select->pattern->where.emplace_back(new RelativeExpr(e));
        auto back = decode(kGui, encode(*test::request(1, select), true), true);
        auto* s = alternativeOf<SelectReq>(back);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->pattern->where.size(), 1u);
        EXPECT_EQ(s->pattern->where.front()->relOp, op);
        EXPECT_TRUE(s->pattern->where.front()->isEqual(e));
    }
}

}  // namespace
}  // namespace protocol
