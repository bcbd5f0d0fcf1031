/*
 * Checks the message classes octet by octet in both wire forms, the current one and the legacy one
 * that a bool selects. Messages are built by hand and encoded, or hex octets go through a parser
 * that asks kProtocol for the class of the outermost tag and each constructed value for its
 * children. Other tests copy and compare messages and provoke errors on reading and writing. The
 * hex strings and error texts are exact, so a changed tag, field order or wording shows here.
 */
#include "protocol/ber_message.h"

#include <gtest/gtest.h>

#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeError;
using test::hex;

// Tags in factory calls and error texts are single numbers: eight times the tag number, plus 1 if
// constructed, plus 2 for application class or 4 for context class. Octet 60 gives 3, and 7F 21
// gives 33 * 8 + 3 = 267.
const TestProtocol kProtocol;

// Takes ownership of authentication. The version is stored unchecked; 65536 is refused later, on
// writing.
std::unique_ptr<TWants> wants(int32_t version, BerValue* authentication) {
    auto m = std::make_unique<TWants>();
    m->version = version;
    m->authentication.reset(authentication);
    return m;
}

TEST(BerMessage, WritesTheExampleOctets) {
    // 515 is 0203 in hex, hence 02 02 02 03. Constructed values open with length 80 and close with
    // 00 00, so the last two pairs close the alternative and then the message.
    EXPECT_EQ(test::encodeHex(*wants(515, new TNoAuth)), "60 80 02 02 02 03 A0 80 00 00 00 00");
    EXPECT_EQ(test::encodeHex(*wants(515, new TNoAuth), true),
              "60 80 02 02 02 03 60 80 00 00 00 00");
    EXPECT_EQ(test::encodeHex(TAck()), "62 80 00 00");
    // Number 31 does not fit beside the class bits: five low bits set mean that the number follows
    // in further octets, hence 7F 1F.
    EXPECT_EQ(test::encodeHex(TDowntimeResp()).substr(0, 5), "7F 1F");
    EXPECT_EQ(test::encodeHex(THwScanResp()), "7F 21 80 04 00 00 00");
    EXPECT_EQ(test::encodeHex(TCheckin()), "6A 80 30 80 00 00 00 00");
    // The legacy greeting is the opening of a legacy ClientWants of version
    // 256 with the second alternative.
    EXPECT_EQ(test::encodeHex(*wants(256, new TKey), true).substr(0, 23),
              "60 80 02 02 01 00 61 80");
}

TEST(BerMessage, FormsDifferOnlyInSequenceStringAndAlternativeTags) {
    TCheckin checkin;
    auto result = std::make_unique<TResult>();
    result->checkTime = 5;
    result->comment = "c";
    result->status = 2;
    result->path = {"g", "k"};
    // An empty string with a limit of 65536. It is the 04 00 right after the path below; the
    // element behind it is the unset objectId, which becomes 16 00 in the legacy form.
    result->value.reset(new BerString(65536, BE_STRING_CURRENT));
    checkin.results.emplace_back(std::move(result));
    EXPECT_EQ(test::encodeHex(checkin),
              "6A 80 30 80 30 80 02 01 05 04 01 63 0A 01 02 30 80 04 01 67 04 01 6B 00 00 "
              "04 00 04 00 00 00 00 00 00 00");
    // The union alternative writes its own (current) tag whatever the form:
    // it was made for the current form.
    EXPECT_EQ(test::encodeHex(checkin, true),
              "6A 80 20 80 20 80 02 01 05 16 01 63 0A 01 02 20 80 16 01 67 16 01 6B 00 00 "
              "04 00 16 00 00 00 00 00 00 00");
}

TEST(BerMessage, FactoryMakesTopLevelClasses) {
    EXPECT_NE(dynamic_cast<TWants*>(kProtocol.create(3, true).get()), nullptr);
    EXPECT_NE(dynamic_cast<TWants*>(kProtocol.create(3, false).get()), nullptr);
    EXPECT_NE(dynamic_cast<THwScanResp*>(kProtocol.create(267, false).get()), nullptr);
    EXPECT_EQ(test::berError([] { (void)kProtocol.create(115, false); }), "Unknown tag 115");
    // 6F is number 15, so 15 * 8 + 3 = 123. The path after BerReader is empty because no value is
    // open yet.
    EXPECT_EQ(decodeError(kProtocol, hex("6F 80 00 00")), "Unknown tag 123, BerReader: ");
}

TEST(BerMessage, RoundTripsBothForms) {
    // The values sit at the edges of their types, such as the lowest signed and highest unsigned
    // 64-bit number, where a lost sign octet or a narrower type would show.
    TNumbers n;
    n.small = -10;
    n.wide = INT64_MIN;
    n.uwide = UINT64_MAX;
    n.real = -1.25;
    n.flag = true;
    n.reals = {1.0, 0.0};
    n.tags = {7, 7, 4294967295u};
    n.statuses = {3, -1};
    for (bool legacy : {false, true}) {
        auto back = decode(kProtocol, encode(n, legacy), legacy);
        auto* m = dynamic_cast<TNumbers*>(back.get());
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->small, -10);
        EXPECT_EQ(m->wide, INT64_MIN);
        EXPECT_EQ(m->uwide, UINT64_MAX);
        EXPECT_EQ(m->real, -1.25);
        EXPECT_TRUE(m->flag);
        EXPECT_EQ(m->reals, n.reals);
        EXPECT_EQ(m->tags, n.tags);
        EXPECT_EQ(m->statuses, n.statuses);
        // Eight fields are set above but nine elements are read: the field left at its default is
        // written too.
        EXPECT_EQ(m->fieldsRead, 9);
        EXPECT_TRUE(m->isEqual(n));
    }
}

TEST(BerMessage, OptionalTrailingElementsAndSurplus) {
    // name, domain, id, hasMasterKey only.
    const std::string key4 = "61 80 04 01 6E 04 00 04 00 01 01 01 00 00";
    auto m =
        decode(kProtocol, hex("60 80 02 02 02 02 A1 80 04 01 6E 04 00 04 00 01 01 01 00 00 00 00"));
    ASSERT_NE(m, nullptr);
    // The key holds name n, empty domain and id, and a true hasMasterKey. Four elements are the
    // least TKey accepts; a sender may leave off the later ones, whose fields then keep their
    // defaults, and fieldsRead tells how many came.
    auto* key = dynamic_cast<TKey*>(dynamic_cast<TWants&>(*m).authentication.get());
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->fieldsRead, 4);
    EXPECT_EQ(key->name, "n");
    EXPECT_TRUE(key->hasMasterKey);
    EXPECT_FALSE(key->hasHallmark);
    // Seven elements: the seventh is skipped, whatever its tag.
    m = decode(kProtocol, hex("60 80 02 01 00 A1 80 04 00 04 00 04 00 01 01 00 01 01 01 01 01 01"
                              " 30 80 04 01 78 31 03 02 01 01 00 00 00 00 00 00"));
    ASSERT_NE(m, nullptr);
    // Assigning m destroyed the first message and the key inside it, so the pointer must be
    // fetched again.
    key = dynamic_cast<TKey*>(dynamic_cast<TWants&>(*m).authentication.get());
    // The skipped element counts too, so fieldsRead can exceed the number of fields.
    EXPECT_EQ(key->fieldsRead, 7);
    EXPECT_TRUE(key->testing);
    // Three elements are too few.
    EXPECT_EQ(decodeError(kProtocol, hex("60 80 02 01 00 A1 80 04 00 04 00 04 00 00 00 00 00")),
              "Got to few fields of constructed value, BerReader: class protocol::TWants:2, "
              "class protocol::TKey:3");
    // Surplus elements of a class without a counter.
    m = decode(kProtocol, hex("60 80 02 01 00 A0 80 00 00 05 00 04 02 61 62 00 00"));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<TNoAuth*>(dynamic_cast<TWants&>(*m).authentication.get()), nullptr);
}

TEST(BerMessage, ReaderErrorsCarryThePath) {
    struct Case {
        const char* octets;
        bool legacy;
        const char* text;
    };
    // The path lists the open values from the outermost inwards, each with the number of elements
    // begun in it: TResult:2 means that its second element failed. A wrong tag is refused as soon
    // as the element's header is complete, as in the row that ends in A4 80, where 4 * 8 + 4 + 1 =
    // 37. A range error waits for the contents: 01 00 00 is 65536, one too many for version.
    const Case cases[] = {
        {"6A 80 04 00", false,
         "Tag mismatch, got 32 expected BE_SEQ_CURRENT, BerReader: class protocol::TCheckin:1"},
        {"6A 80 30 80 30 80 04 00", false,
         "Tag mismatch, got 32 expected BE_INTEGER, BerReader: class protocol::TCheckin:1, "
         "class protocol::ListOfTResult:1, class protocol::TResult:1"},
        {"6A 80 30 80 04 00", false,
         "Tag mismatch, got 32 expected BE_CHECK_RESULT_CURRENT, BerReader: class "
         "protocol::TCheckin:1, class protocol::ListOfTResult:1"},
        {"6A 80 30 80 30 80", true,
         "Tag mismatch, got 129 expected BE_SEQ_LEGACY, BerReader: class protocol::TCheckin:1"},
        {"6A 80 20 80 20 80 02 01 00 04 00", true,
         "Tag mismatch, got 32 expected BE_STRING_LEGACY, BerReader: class protocol::TCheckin:1, "
         "class protocol::ListOfTResult:1, class protocol::TResult:2"},
        {"6A 80 20 80 20 80 02 01 00 16 00 02 01 00", true,
         "Tag mismatch, got 16 expected BE_ENUMERATED, BerReader: class protocol::TCheckin:1, "
         "class protocol::ListOfTResult:1, class protocol::TResult:3"},
        {"60 80 02 01 00 A4 80", false,
         "Unexpected tag 37 received in Union TWants.this->authentication, BerReader: class "
         "protocol::TWants:2"},
        {"60 80 02 01 00 64 80", true,
         "Unexpected tag 35 received in Union TWants.this->authentication, BerReader: class "
         "protocol::TWants:2"},
        {"60 80 02 01 00 60 80", false,
         "Unexpected tag 3 received in Union TWants.this->authentication, BerReader: class "
         "protocol::TWants:2"},
        {"60 80 02 03 01 00 00", false,
         "data out of range in BerIntegerTemplate<int>::readDone 0 <= 65536 <= 65535, "
         "BerReader: class protocol::TWants:1"},
        {"6A 80 20 80 20 80 02 01 00 16 00 0A 00 20 80 00 00 04 00", true,
         "Unexpected tag 32 received in Union TResult.this->value, BerReader: class "
         "protocol::TCheckin:1, class protocol::ListOfTResult:1, class protocol::TResult:5"},
        {"6A 80 30 80 30 80 02 01 00 04 00 0A 00 30 80 00 00 16 00", false,
         "Unexpected tag 176 received in Union TResult.this->value, BerReader: class "
         "protocol::TCheckin:1, class protocol::ListOfTResult:1, class protocol::TResult:5"},
        {"63 80 01 01 00", false,
         "Tag mismatch, got 8 expected BE_INTEGER, BerReader: class protocol::TNumbers:1"},
        {"63 80 02 01 00 02 01 00 02 01 00 01 01 00", false,
         "Tag mismatch, got 8 expected BE_REAL, BerReader: class protocol::TNumbers:4"},
        {"63 80 02 01 00 02 01 00 02 01 00 09 00 02 01 00", false,
         "Tag mismatch, got 16 expected BE_BOOLEAN, BerReader: class protocol::TNumbers:5"},
        {"63 80 02 01 00 02 01 00 02 01 00 09 00 01 01 00 30 80 00 00 30 80", false,
         "Tag mismatch, got 129 expected BE_SET_CURRENT, BerReader: class protocol::TNumbers:7"},
        {"74 80 31 80", false,
         "Tag mismatch, got 137 expected BE_PATH_PATTERN_CURRENT, BerReader: class "
         "protocol::TSelect:1"},
        {"74 80 30 80 04 00 02 01 00 01 01 00", false,
         "Tag mismatch, got 8 expected BE_INTEGER, BerReader: class protocol::TSelect:1, "
         "class protocol::TPattern:3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeError(kProtocol, hex(c.octets), c.legacy), c.text) << c.octets;
    }
}

TEST(BerMessage, UntaggedUnionAlternatives) {
    // Places the given octets as fifth element of a single result, after a zero time and an empty
    // comment, status and path. The three zero pairs then close the result, the list and the
    // message; objectId may be left off.
    auto valueOf = [](const char* valueOctets, bool legacy) {
        std::string seq = legacy ? "20" : "30", str = legacy ? "16" : "04";
        auto m = decode(kProtocol,
                        hex("6A 80 " + seq + " 80 " + seq + " 80 02 01 00 " + str + " 00 0A 00 " +
                            seq + " 80 00 00 " + valueOctets + " 00 00 00 00 00 00"),
                        legacy);
        auto& checkin = dynamic_cast<TCheckin&>(*m);
        // m is destroyed when the lambda returns, so the caller gets a clone instead of a pointer
        // into it.
        return checkin.results.front()->value->clone();
    };
    auto null = valueOf("05 00", false);
    EXPECT_NE(dynamic_cast<BerNull*>(null.get()), nullptr);
    auto integer = valueOf("02 01 FF", true);
    EXPECT_EQ(dynamic_cast<BerIntegerTemplate<int32_t>&>(*integer).value(), -1);
    auto real = valueOf("09 00", false);
    EXPECT_EQ(dynamic_cast<BerReal&>(*real).value(), 0.0);
    auto text = valueOf("16 02 68 69", true);
    EXPECT_EQ(dynamic_cast<BerString&>(*text).value(), "hi");
    std::string big(65536, 'x');
    // The length equals the limit, which is still allowed; 17 characters against a limit of 16
    // fail in EncodingErrorsReachTheCaller.
    BerString exact(&big, 65536, BE_STRING_CURRENT);
    EXPECT_NO_THROW(encode(exact, false));
}

TEST(BerMessage, NullOrIntegerAndNested) {
    TSelect select;
    auto pattern = std::make_unique<TPattern>();
    pattern->className = "node";
    // Written as 00 FF FF FF FF: without the leading zero the integer would read as -1.
    pattern->flags = 4294967295u;
    auto child = std::make_unique<TPattern>();
    // With hasTag the element is an integer, 02 01 07; without it a null, 05 00, holds the place,
    // so the elements behind it keep their positions.
    child->hasTag = true;
    child->nodeTag = 7;
    pattern->next.emplace_back(std::move(child));
    pattern->wanted = {"name"};
    select.pattern.reset(pattern.release());
    const std::string octets = test::encodeHex(select);
    EXPECT_EQ(octets,
              "74 80 30 80 04 04 6E 6F 64 65 02 05 00 FF FF FF FF 05 00 30 80 30 80 04 00 02 01 "
              "00 02 01 07 30 80 00 00 31 80 00 00 00 00 00 00 31 80 04 04 6E 61 6D 65 00 00 00 "
              "00 00 00");
    auto back = decode(kProtocol, encode(select, false));
    auto& s = dynamic_cast<TSelect&>(*back);
    ASSERT_TRUE(s.pattern);
    EXPECT_FALSE(s.pattern->hasTag);
    ASSERT_EQ(s.pattern->next.size(), 1u);
    EXPECT_TRUE(s.pattern->next.front()->hasTag);
    EXPECT_EQ(s.pattern->next.front()->nodeTag, 7u);
    EXPECT_TRUE(s.isEqual(select));
}

TEST(BerMessage, ClonesDeeplyAndCompares) {
    TSelect select;
    select.pattern.reset(new TPattern);
    select.pattern->className = "a";
    TSelect copy = select;
    EXPECT_NE(copy.pattern.get(), select.pattern.get());
    EXPECT_TRUE(copy.isEqual(select));
    copy.pattern->className = "b";
    EXPECT_EQ(select.pattern->className, "a");
    EXPECT_FALSE(copy.isEqual(select));
    // Only one field of the nested pattern is greater.
    EXPECT_FALSE(copy.isGreater(select));
    // Raises what was still equal: the flags, a present tag against an absent one, and two lists
    // against empty ones. nodeTag is not touched, so the presence of the tag alone decides for
    // that element.
    copy.pattern->flags = 1;
    copy.pattern->hasTag = true;
    copy.pattern->next.emplace_back(new TPattern);
    copy.pattern->wanted = {"w"};
    EXPECT_TRUE(copy.isGreater(select));
    EXPECT_TRUE(select.isLess(copy));
    auto cloned = select.clone();
    EXPECT_TRUE(cloned->isEqual(select));
    TSelect empty;
    EXPECT_TRUE(empty.isLess(select));  // absent before present
    EXPECT_TRUE(select.isGreater(empty));

    // Less is a conjunction over all fields, not an order.
    TNumbers a, b;
    a.small = 1;
    b.small = 2;
    EXPECT_FALSE(a.isLess(b));  // the other fields are equal
    // flag is left false in a and set in b, so it is less as well; one equal field would make
    // isLess false.
    a.big = security::BigNum(1), a.wide = 1, a.uwide = 1, a.real = 1, a.reals = {1}, a.tags = {1},
    a.statuses = {1};
    b.big = security::BigNum(2), b.wide = 2, b.uwide = 2, b.real = 2, b.flag = true, b.reals = {2},
    b.tags = {2}, b.statuses = {2};
    EXPECT_TRUE(a.isLess(b));
    EXPECT_TRUE(b.isGreater(a));
    // fieldsRead records how a message arrived: comparison ignores it, while a clone carries it
    // along.
    a.fieldsRead = 9;
    TNumbers c = a;
    c.fieldsRead = 0;
    EXPECT_TRUE(c.isEqual(a));
    EXPECT_EQ(dynamic_cast<TNumbers&>(*a.clone()).fieldsRead, 9);
    // Without fields every comparison holds for the same class.
    EXPECT_TRUE(TAck().isEqual(TAck()));
    EXPECT_TRUE(TAck().isLess(TAck()));
    EXPECT_TRUE(TAck().isGreater(TAck()));
    EXPECT_FALSE(TAck().isEqual(TDowntimeResp()));
}

TEST(BerMessage, EncodingErrorsReachTheCaller) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    // The range of version is enforced on writing as well as on reading. No parser is involved, so
    // the text carries no path.
    EXPECT_EQ(test::berError([&] { wants(65536, new TNoAuth)->write(io, false); }),
              "data out of range in BerIntegerTemplate<int>::write 0 <= 65536 <= 65535");
    THwScanResp r;
    r.text = std::string(17, 'x');
    EXPECT_EQ(test::berError([&] { r.write(io, false); }), "String exceeds allowed length 17 > 16");
}

// A message that lacks an owned value may have come from a peer: writing it
// is refused before any octet reaches the sink.
TEST(BerMessage, AbsentOwnedValuesAreRefusedBeforeWriting) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    EXPECT_EQ(test::berError([&] { TSelect().write(io, false); }),
              "this->pattern is NULL during BER write");
    EXPECT_EQ(test::berError([&] { TWants().write(io, false); }),
              "this->authentication is NULL during BER write");
    // Deep in the tree: a result without its value after a complete one,
    // then an absent element.
    TCheckin checkin;
    // This first result is complete, so a writer that checked values while writing would have
    // emitted it before meeting the second.
    checkin.results.emplace_back(new TResult);
    checkin.results.back()->value.reset(new BerNull(BE_NULL, true));
    checkin.results.emplace_back(new TResult);
    EXPECT_EQ(test::berError([&] { checkin.write(io, true); }),
              "this->value is NULL during BER write");
    // Leaves a null pointer in the list, not a shorter list; pop_back below removes the element
    // itself.
    checkin.results.back().reset();
    EXPECT_EQ(test::berError([&] { checkin.write(io, false); }), "(*it) is NULL during BER write");
    // The four refused writes share out, so a single octet from one of them would show here.
    EXPECT_TRUE(out.empty());
    checkin.results.pop_back();
    EXPECT_NO_THROW(checkin.write(io, false));
    EXPECT_FALSE(out.empty());
}

}  // namespace
}  // namespace protocol
