// The reader takes an element of an object list whole when all of it is in
// the octets it was given. It must build what the element-by-element reading
// builds, charge the same, and refuse what that reading refuses with the same
// text: the input whole and the input one octet at a time (where no element
// can be whole) must come out alike.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "protocol/ber_parser.h"
#include "protocol/gui_protocol.h"
#include "protocol/messages_agent.h"
#include "tests/protocol/fuzz_mutate.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

const guiProtocol kGui;

// What a reading made of its input: the messages re-encoded with the
// counted fields of any check-in's results, or the refusal; and what it
// charged and read whole.
struct Outcome {
    std::vector<std::string> messages;
    std::string refusal;
    uint64_t built = 0;
    uint64_t whole = 0;
};

std::string describe(const BerValue& message, bool legacy) {
    std::string text;
    try {
        text = test::toHex(encode(message, legacy));
    } catch (const EBer& e) {
        text = "unwritable: " + e.toString();
    }
    if (const auto* checkin = dynamic_cast<const CheckinReq*>(&message)) {
        for (const auto& result : checkin->results) {
            text += " fields=" + std::to_string(result ? result->fieldsRead : -1);
        }
    }
    return text;
}

// The input in pieces of `piece` octets (0: all at once).
Outcome read(const std::vector<uint8_t>& input, bool legacy, std::size_t piece) {
    Outcome out;
    BerParser parser(kGui, legacy);
    try {
        std::size_t at = 0;
        while (at < input.size()) {
            const std::size_t n =
                piece == 0 ? input.size() - at : std::min(piece, input.size() - at);
            const std::size_t used =
                parser.parse(input.data() + at, n, BerParser::Stop::whileMessageWaits);
            at += used;
            while (auto message = parser.takeMessage()) {
                out.messages.push_back(describe(*message, legacy));
                out.built += parser.built();
            }
            if (used == 0 && !parser.stopped()) break;
        }
    } catch (const EBer& e) {
        out.refusal = e.toString();
    }
    out.whole = parser.wholeElements();
    return out;
}

void expectAlike(const std::vector<uint8_t>& input, bool legacy, const std::string& name) {
    const Outcome whole = read(input, legacy, 0);
    const Outcome octets = read(input, legacy, 1);
    EXPECT_EQ(octets.whole, 0u) << name;
    EXPECT_EQ(whole.refusal, octets.refusal) << name << ": " << test::toHex(input);
    EXPECT_EQ(whole.messages, octets.messages) << name << ": " << test::toHex(input);
    EXPECT_EQ(whole.built, octets.built) << name << ": " << test::toHex(input);
}

BerString* ownedText(const std::string& text) {
    auto* value = new BerString(65536, kStringTags.of(false));
    value->readBegin(text.size());
    value->readData(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    value->readDone();
    return value;
}

std::unique_ptr<CheckResult> result(int i) {
    auto r = std::make_unique<CheckResult>();
    r->checkTime = 1766000000 + i;
    r->comment = i % 5 == 0 ? "Connection refused by the far end" : "";
    r->status = i % 4;
    r->path = {"host", "group" + std::to_string(i / 8), "check" + std::to_string(i)};
    switch (i % 4) {
        case 0:
            r->value.reset(new BerIntegerTemplate<int32_t>(i * 1000 - 7000, BE_INTEGER));
            break;
        case 1:
            r->value.reset(new BerReal(i * 0.25, BE_REAL));
            break;
        case 2:
            r->value.reset(new BerNull(BE_NULL, true));
            break;
        default:
            r->value.reset(ownedText(std::string(static_cast<std::size_t>(i * 9), 'v')));
    }
    if (i % 3 != 0) r->objectId = "1.42." + std::to_string(1000 + i);
    return r;
}

CheckinReq checkin(int results) {
    CheckinReq c;
    for (int i = 0; i < results; ++i) c.results.emplace_back(result(i));
    return c;
}

// The octets of the first result of a one-result check-in, found by its
// check time: where the hand-made variants below change it.
std::size_t firstResultAt(const std::vector<uint8_t>& octets) {
    for (std::size_t i = 0; i + 1 < octets.size(); ++i) {
        if (octets[i] == 0x30 && octets[i + 1] == 0x80 && i + 2 < octets.size() &&
            octets[i + 2] == 0x02) {
            return i;
        }
    }
    return octets.size();
}

TEST(WholeElements, ACheckinIsReadWholeAndAsElementByElement) {
    const std::vector<uint8_t> octets = encode(checkin(40), false);
    const Outcome whole = read(octets, false, 0);
    EXPECT_EQ(whole.refusal, "");
    ASSERT_EQ(whole.messages.size(), 1u);
    EXPECT_EQ(whole.whole, 40u);
    // In pieces only the elements that lie in one piece are whole; none
    // when each octet comes alone.
    const Outcome pieces = read(octets, false, 97);
    EXPECT_GT(pieces.whole, 0u);
    EXPECT_LT(pieces.whole, 40u);
    EXPECT_EQ(pieces.messages, whole.messages);
    EXPECT_EQ(pieces.built, whole.built);
    expectAlike(octets, false, "check-in");
    expectAlike(encode(checkin(40), true), true, "legacy check-in");
}

// Hand-made changes to one result of a check-in: each is read whole or
// refused exactly as element by element.
TEST(WholeElements, EachFormOfAResultComesOutAlike) {
    // A result with its object id: an element past it is one too many.
    CheckinReq one;
    one.results.emplace_back(result(1));
    const std::vector<uint8_t> base = encode(one, false);
    const std::size_t at = firstResultAt(base);
    ASSERT_LT(at, base.size());
    // The result's contents begin after 30 80; its check time 02 04 .. .. .. ..
    const std::size_t contents = at + 2;
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        bool takenWhole;
    };
    const std::vector<Case> cases = {
        {"unchanged", [](std::vector<uint8_t>&) {}, true},
        {"an element past the class's own, skipped",
         [&](std::vector<uint8_t>& v) {
             // Before the result's end-of-contents: the last 00 00 00 00 00 00
             // close the result, its list and the message.
             v.insert(v.end() - 6, {0x04, 0x01, 0x41});
         },
         false},
        {"too few elements",
         [&](std::vector<uint8_t>& v) {
             // Only the check time is left.
             v.erase(v.begin() + static_cast<long>(contents + 6), v.end() - 6);
         },
         false},
        {"a check time of five octets",
         [&](std::vector<uint8_t>& v) {
             v[contents + 1] = 0x05;
             v.insert(v.begin() + static_cast<long>(contents + 2), 0x00);
         },
         false},
        {"a check time of no octets",
         [&](std::vector<uint8_t>& v) {
             v[contents + 1] = 0x00;
             v.erase(v.begin() + static_cast<long>(contents + 2),
                     v.begin() + static_cast<long>(contents + 6));
         },
         true},
        {"a check time under a string's tag", [&](std::vector<uint8_t>& v) { v[contents] = 0x04; },
         false},
        {"a high tag number for the check time",
         [&](std::vector<uint8_t>& v) {
             v[contents] = 0x1F;
             v.insert(v.begin() + static_cast<long>(contents + 1), 0x02);
         },
         false},
        {"a long-form length of the check time",
         [&](std::vector<uint8_t>& v) {
             v[contents + 1] = 0x81;
             v.insert(v.begin() + static_cast<long>(contents + 2), 0x04);
         },
         true},
        {"a length of five octets' form",
         [&](std::vector<uint8_t>& v) {
             v[contents + 1] = 0x84;
             v.insert(v.begin() + static_cast<long>(contents + 2), {0x00, 0x00, 0x00, 0x04});
         },
         false},
        {"a second end-of-contents octet not zero",
         [&](std::vector<uint8_t>& v) { v[v.size() - 5] = 0x01; }, false},
        {"the result cut short", [&](std::vector<uint8_t>& v) { v.resize(v.size() - 5); }, false},
        {"block padding inside the result",
         [&](std::vector<uint8_t>& v) { v.insert(v.begin() + static_cast<long>(contents), 0x19); },
         false},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> v = base;
        c.change(v);
        expectAlike(v, false, c.name);
        EXPECT_EQ(read(v, false, 0).whole, c.takenWhole ? 1u : 0u) << c.name;
    }
}

TEST(WholeElements, StringsAndValuesOverTheirBoundsAreRefusedAlike) {
    auto longPath = checkin(1);
    longPath.results.front()->path.back() = std::string(128, 'p');
    std::vector<uint8_t> v = encode(longPath, false);
    expectAlike(v, false, "a path part of 128 octets");
    EXPECT_EQ(read(v, false, 0).whole, 1u);
    // One more octet in the part and in its length.
    for (std::size_t i = 0; i + 130 < v.size(); ++i) {
        if (v[i] == 0x04 && v[i + 1] == 0x81 && v[i + 2] == 128) {
            v[i + 2] = 129;
            v.insert(v.begin() + static_cast<long>(i + 3), 'p');
            break;
        }
    }
    const Outcome refused = read(v, false, 0);
    EXPECT_NE(refused.refusal.find("String exceeds allowed length 129 > 128"), std::string::npos)
        << refused.refusal;
    expectAlike(v, false, "a path part of 129 octets");

    auto longValue = checkin(4);
    longValue.results.back()->value.reset(ownedText(std::string(1000, 'x')));
    expectAlike(encode(longValue, false), false, "a string value of 1000 octets");
}

// A reader that stops after each end-of-contents that completes a message
// (the old protocol's) stops after one whose last element was read whole
// and closed the message and its list, both of definite length.
TEST(WholeElements, AReaderThatStopsAfterAMessageStopsAfterAnElementThatEndedIt) {
    CheckinReq one;
    one.results.emplace_back(result(2));
    const std::vector<uint8_t> indefinite = encode(one, false);
    // Message, list: identifier and 80 each, then the element, then two
    // end-of-contents pairs.
    const std::vector<uint8_t> element(indefinite.begin() + 4, indefinite.end() - 4);
    ASSERT_LT(element.size() + 2, 0x80u);
    std::vector<uint8_t> first = {indefinite[0], static_cast<uint8_t>(element.size() + 2), 0x30,
                                  static_cast<uint8_t>(element.size())};
    first.insert(first.end(), element.begin(), element.end());
    std::vector<uint8_t> input = first;
    input.insert(input.end(), indefinite.begin(), indefinite.end());

    BerParser parser(kGui, false);
    EXPECT_EQ(parser.parse(input.data(), input.size(), BerParser::Stop::afterEndOfContents),
              first.size());
    EXPECT_TRUE(parser.stopped());
    EXPECT_EQ(parser.wholeElements(), 1u);
    ASSERT_TRUE(parser.hasMessage());
    const auto message = parser.takeMessage();
    EXPECT_EQ(encode(*message, false), indefinite);
    EXPECT_FALSE(parser.hasMessage());
}

// Mutated check-ins and every client message that holds object lists:
// whatever the mutation made, both readings agree.
TEST(WholeElements, MutatedMessagesComeOutAlike) {
    std::vector<std::pair<std::vector<uint8_t>, bool>> seeds;
    std::vector<std::size_t> checkins;
    for (bool legacy : {false, true}) {
        checkins.push_back(seeds.size());
        seeds.emplace_back(encode(checkin(6), legacy), legacy);
        for (const test::GuiSample& s : test::guiSamples()) {
            std::vector<uint8_t> octets = encode(*s.message, legacy);
            if (octets.size() <= 4096) seeds.emplace_back(std::move(octets), legacy);
        }
    }
    uint64_t wholeSeen = 0;
    for (const auto& [octets, legacy] : seeds) wholeSeen += read(octets, legacy, 0).whole;
    EXPECT_GT(wholeSeen, 6u);
    std::mt19937 rng(20270103);
    for (int i = 0; i < 6000 && !HasFailure(); ++i) {
        // A third of them check-ins, the rest any message.
        const auto& [octets, legacy] =
            seeds[i % 3 == 0 ? checkins[rng() % 2] : rng() % seeds.size()];
        expectAlike(test::mutate(octets, rng), legacy, "iteration " + std::to_string(i));
    }
}

}  // namespace
}  // namespace protocol
