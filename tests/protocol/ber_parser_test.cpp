/*
 * Feeds octets straight into BerParser and checks the messages, the number of octets consumed or
 * the error text. parse keeps its state between calls, so a message may arrive in pieces;
 * hasMessage tells when one is whole and takeMessage hands it to the caller. Bad octets from a
 * peer raise an exception, whereas the faulty factories at the end make the process abort.
 */
#include "protocol/ber_parser.h"

#include <gtest/gtest.h>

#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeError;
using test::hex;

const TestProtocol kProtocol;

// The results differ in the class of their value and in length: the comments have 0, 60 and 120
// characters and the times take three content octets, so cuts fall inside contents as well as
// headers.
std::vector<uint8_t> sampleCheckin() {
    TCheckin checkin;
    for (int i = 0; i < 3; ++i) {
        auto r = std::make_unique<TResult>();
        r->checkTime = 1000000 + i;
        r->comment = std::string(static_cast<std::size_t>(i * 60), 'c');
        r->status = i;
        r->path = {"group", "check" + std::to_string(i)};
        if (i == 0) r->value.reset(new BerIntegerTemplate<int32_t>(-5, BE_INTEGER));
        if (i == 1) r->value.reset(new BerReal(2.5, BE_REAL));
        if (i == 2) r->value.reset(new BerNull(BE_NULL, true));
        r->objectId = "1.2.3";
        checkin.results.emplace_back(std::move(r));
    }
    return encode(checkin, false);
}

TEST(BerParser, ASplitAtEveryBoundaryReadsTheSame) {
    const std::vector<uint8_t> octets = sampleCheckin();
    // The reference is decoded too, so isEqual compares two messages that were both received.
    const auto whole = decode(kProtocol, octets);
    ASSERT_NE(whole, nullptr);
    // Runs from an empty first piece to an empty second one. At the last cut the message already
    // waits, and the second call, with zero octets, must leave it intact.
    for (std::size_t cut = 0; cut <= octets.size(); ++cut) {
        BerParser parser(kProtocol);
        EXPECT_EQ(parser.parse(octets.data(), cut, BerParser::Stop::whileMessageWaits), cut);
        EXPECT_EQ(parser.hasMessage(), cut == octets.size());
        parser.parse(octets.data() + cut, octets.size() - cut, BerParser::Stop::whileMessageWaits);
        auto message = parser.takeMessage();
        ASSERT_NE(message, nullptr) << cut;
        EXPECT_TRUE(message->isEqual(*whole)) << cut;
        EXPECT_EQ(encode(*message, false), octets);
    }
    // One octet at a time.
    BerParser parser(kProtocol);
    for (uint8_t o : octets) EXPECT_EQ(parser.parse(&o, 1, BerParser::Stop::never), 1u);
    ASSERT_TRUE(parser.hasMessage());
    EXPECT_TRUE(parser.takeMessage()->isEqual(*whole));
}

TEST(BerParser, StopsWhileAMessageWaits) {
    const auto octets = hex("62 80 00 00 00 19 62 80 00 00");
    BerParser parser(kProtocol);
    // Four octets make the first message. The other six, two of padding and the second message,
    // are not consumed, so the caller passes them again once it has taken the first.
    EXPECT_EQ(parser.parse(octets.data(), octets.size(), BerParser::Stop::whileMessageWaits), 4u);
    EXPECT_TRUE(parser.stopped());
    EXPECT_NE(parser.takeMessage(), nullptr);
    EXPECT_FALSE(parser.hasMessage());
    EXPECT_EQ(parser.parse(octets.data() + 4, 6, BerParser::Stop::whileMessageWaits), 6u);
    EXPECT_NE(parser.takeMessage(), nullptr);
    BerParser queueing(kProtocol);
    // With Stop::never parsing runs on past a finished message, and the messages queue up until
    // takeMessage returns null.
    EXPECT_EQ(queueing.parse(octets.data(), octets.size(), BerParser::Stop::never), 10u);
    EXPECT_NE(queueing.takeMessage(), nullptr);
    EXPECT_NE(queueing.takeMessage(), nullptr);
    EXPECT_EQ(queueing.takeMessage(), nullptr);
}

TEST(BerParser, PaddingAndDefiniteLengths) {
    // 19 between messages and where an element would start.
    auto m = decode(kProtocol, hex("00 19 00 60 80 19 02 01 05 19 19 A0 80 19 00 00 00 00"));
    // Between messages 00 is skipped like 19. Inside a value 00 starts the end marker, so after A0
    // 80 the 19 is dropped and the next 00 00 closes the alternative.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dynamic_cast<TWants&>(*m).version, 5);
    // Definite constructed lengths, 0 included, and a long-form length.
    EXPECT_NE(decode(kProtocol, hex("62 00")), nullptr);
    // Length 7 covers 02 01 05 and A0 02 30 00, 3 + 4 octets, and no end marker follows. The empty
    // sequence inside the alternative is surplus and skipped.
    m = decode(kProtocol, hex("60 07 02 01 05 A0 02 30 00"));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(dynamic_cast<TNoAuth*>(dynamic_cast<TWants&>(*m).authentication.get()), nullptr);
    m = decode(kProtocol, hex("6A 84 00 00 00 02 30 00"));
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(dynamic_cast<TCheckin&>(*m).results.empty());
    // A definite child of an indefinite parent, closing several values at once.
    m = decode(kProtocol, hex("6A 80 30 80 30 10 02 01 01 04 00 0A 00 30 00 05 00 04 03 61 62 63 "
                              "00 00 00 00"));
    // Hex 10 is 16 octets, 3 + 2 + 2 + 2 + 2 + 5, which end with abc. The result closes by count,
    // so the two zero pairs belong to the list and the message.
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dynamic_cast<TCheckin&>(*m).results.front()->objectId, "abc");
    // An indefinite child inside a definite parent.
    EXPECT_NE(decode(kProtocol, hex("6A 04 30 80 00 00")), nullptr);
}

TEST(BerParser, MalformedInput) {
    struct Case {
        const char* octets;
        const char* text;
    };
    // A definite child is checked against what its parent has left: in 62 03 04 05 the child's
    // header leaves 3 - 2 = 1 octet, but five are announced. An indefinite child needs room for
    // its end marker, which 62 03 30 80 lacks. The size rows announce 01 00 00 01, one more than
    // 16777216, and fail before any such content arrives.
    const Case cases[] = {
        {"6A 80 30 80 30 80 02 80", "Indefinite length on tag 16"},
        {"62 80 00 05", "Length field nonzero after zero tag 5"},
        {"62 80 00 FF", "Length field nonzero after zero tag 255"},
        {"62 85", "Length field too long"},
        {"62 80 04 FF", "Length field too long"},
        {"62 80 1F 81 81 81 81 01 00", "Tag field too long"},
        {"6A 80 00 00", "Got to few fields of constructed value"},
        {"6A 00", "Got to few fields of constructed value"},
        {"7F 8F 7F 80 00 00", "Unknown tag 16379"},
        {"62 03 04 05 61 62 63 64 65",
         "Element exceeds the definite length of its enclosing value"},
        {"62 03 04 00 04 01 61", "Element exceeds the definite length of its enclosing value"},
        {"62 03 30 80 00 00", "Element exceeds the definite length of its enclosing value"},
        {"62 04 30 03 00 00", "Element exceeds the definite length of its enclosing value"},
        {"62 80 04 84 01 00 00 01", "Message exceeds maximum size of 16777216"},
        {"62 84 01 00 00 01", "Message exceeds maximum size of 16777216"},
    };
    for (const Case& c : cases) {
        const std::string text = decodeError(kProtocol, hex(c.octets));
        // Cuts off the path, which ReaderErrorsCarryThePath covers. Without that suffix find
        // returns npos and the whole text is compared.
        EXPECT_EQ(text.substr(0, text.find(", BerReader:")), c.text) << c.octets;
    }
    // A primitive skipper takes any length within the message bound.
    std::vector<uint8_t> big = hex("62 80 04 83 01 00 00");
    big.resize(big.size() + 65536, 'x');
    const auto tail = hex("00 00");
    big.insert(big.end(), tail.begin(), tail.end());
    EXPECT_NE(decode(kProtocol, big), nullptr);
}

TEST(BerParser, NestingIsBounded) {
    // Surplus constructed elements are skipped to any depth up to the bound.
    auto nested = [](std::size_t depth) {
        std::vector<uint8_t> v = hex("62 80");
        // Starts at 1 because 62 80 is already the first level, while the end markers count from 0
        // to close that one too: nested(2) is 62 80 30 80 00 00 00 00.
        for (std::size_t i = 1; i < depth; ++i) v.insert(v.end(), {0x30, 0x80});
        for (std::size_t i = 0; i < depth; ++i) v.insert(v.end(), {0x00, 0x00});
        return v;
    };
    // The bound is inclusive: 64 open values pass, the 65th is refused.
    EXPECT_NE(decode(kProtocol, nested(BerParser::kMaxDepth)), nullptr);
    const std::string text = decodeError(kProtocol, nested(BerParser::kMaxDepth + 1));
    EXPECT_EQ(text.substr(0, text.find(',')), "Constructed values nested deeper than 64");
}

TEST(BerParser, SkipsUnexpectedElementsWhole) {
    // A surplus constructed element with nested definite and indefinite
    // children, primitive and constructed, leaves nothing in the message.
    auto m = decode(kProtocol, hex("6A 80 30 80 00 00 31 80 30 03 02 01 01 A5 80 04 00 30 00 00 "
                                   "00 05 00 00 00 00 00"));
    // The skipper must tell lengths from end markers: in A5 80 04 00 30 00 00 00 the last pair
    // closes A5, while the zeros before it are lengths. Stopping there would make 05 00 an element
    // of the message instead of 31 80.
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(dynamic_cast<TCheckin&>(*m).results.empty());
    EXPECT_TRUE(m->isEqual(TCheckin()));
}

TEST(BerParser, HighTagMessages) {
    auto m = decode(kProtocol, encode(THwScanResp(), false));
    EXPECT_NE(dynamic_cast<THwScanResp*>(m.get()), nullptr);
    m = decode(kProtocol, hex("7F 1F 80 00 00"));
    EXPECT_NE(dynamic_cast<TDowntimeResp*>(m.get()), nullptr);
}

TEST(BerParser, HalfReadMessagesAreFreed) {
    // Destroyed in every state: the sanitizer build checks the frees.
    const std::vector<uint8_t> octets = sampleCheckin();
    for (std::size_t cut = 0; cut < octets.size(); ++cut) {
        // Each cut leaves other values open, which the parser's destructor has to free.
        BerParser parser(kProtocol);
        parser.parse(octets.data(), cut, BerParser::Stop::never);
    }
    // A completed message not taken is freed too.
    BerParser parser(kProtocol);
    parser.parse(octets.data(), octets.size(), BerParser::Stop::never);
    EXPECT_TRUE(parser.hasMessage());
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// Factories that break the reader's invariants: programming errors.
class WrongClassProtocol final : public BerProtocol {
  public:
    // TAck has tag 19, so a message that starts with 60, tag 3, exposes the mismatch.
    std::unique_ptr<BerValue> create(int, bool) const override { return std::make_unique<TAck>(); }
};

// Echoes the requested tag, so the tag check passes and the next rule fails: a value opened at top
// level must be constructed.
class PrimitiveProtocol final : public BerProtocol {
  public:
    std::unique_ptr<BerValue> create(int tag, bool) const override {
        return std::make_unique<BerNull>(tag, true);
    }
};

// A constructed value whose children carry the wrong tag.
class WrongChild final : public BerConstructed {
  public:
    std::unique_ptr<BerValue> clone() const override { return std::make_unique<WrongChild>(); }
    // Matches the octet 60, so the top-level check passes and the error shows one level down.
    int tag(bool) const override { return 3; }
    bool isEqual(const BerValue&) const override { return true; }
    bool isLess(const BerValue&) const override { return false; }
    bool isGreater(const BerValue&) const override { return false; }
    void write(BasicIo&, bool) const override {}
    // The null has tag 40, while the test sends 02, an integer with tag 16.
    BerValue* newChild(unsigned, int, bool) override { return new BerNull(BE_NULL, false); }
    int childCount() const override { return 0; }
};
// Supplies the class name at the end of the expected abort text.
KELVUN_TYPE_NAME(WrongChild, "class protocol::WrongChild");

class WrongChildProtocol final : public BerProtocol {
  public:
    std::unique_ptr<BerValue> create(int, bool) const override {
        return std::make_unique<WrongChild>();
    }
};

TEST(BerParserDeathTest, BrokenInvariantsAbort) {
    // EXPECT_DEATH runs the call in a child process, so the abort does not end the test program.
    const auto feed = [](const BerProtocol& protocol, const char* octets) {
        BerParser parser(protocol);
        const auto v = hex(octets);
        parser.parse(v.data(), v.size(), BerParser::Stop::never);
    };
    EXPECT_DEATH(feed(WrongClassProtocol(), "60 80"),
                 "Assertion failed: Internal server error, tag mismatch 19 != 3 at top level");
    EXPECT_DEATH(feed(WrongChildProtocol(), "60 80 02 00"),
                 "Assertion failed: Internal server error, tag mismatch 40 != 16 child of class "
                 "protocol::WrongChild");
    EXPECT_DEATH(feed(PrimitiveProtocol(), "62 00"),
                 "Assertion failed: Primitive object on top of stack");
}

}  // namespace
}  // namespace protocol
