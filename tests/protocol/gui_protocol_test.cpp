// The client protocol's message table and its envelopes.
#include "protocol/gui_protocol.h"

#include <gtest/gtest.h>

#include "common/type_name.h"
#include "protocol/stream/ber_stream.h"
#include "queues/tql_codec.h"
#include "server/database/dbcache/tree_depth.h"
#include "tests/protocol/fake_streams.h"
#include "tests/protocol/gui_samples.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::decode;
using test::decodeError;
using test::decodeText;
using test::hex;

// Shared by all tests of this file; it is const, and the readers only take it as the table to look
// tags up in.
const guiProtocol kGui;

// typeid on a reference to a polymorphic object gives the class it was created as, not BerValue.
// The name comes with its prefix, so expected texts start with "class protocol::".
std::string classOf(const BerValue& value) { return kvtype::nameOf(typeid(value)); }

// The message table by application number; "" is refused.
const char* const kTable[] = {
    "ClientWants",
    "ServerOffers",
    "NegotiateAck",
    "NegotiateNack",
    "DiffieHellmannParameters",
    "SporadicBignum",
    "AuthChallenge",
    "AuthResponse",
    "ConfigureReq",
    "ConfigureResp",
    "CheckinReq",
    "CheckinResp",
    "UpgradeReq",
    "UpgradeResp",
    "",
    "",
    "NewSession",
    "NewSessionResp",
    "ReopenSession",
    "EndSession",
    "Request",
    "Response",
    "GridPropertyList",
    "ServerTimeReq",
    "ServerTimeResp",
    "GridDataIntervalList",
    "GSLNonce",
    "GSLSignedNonce",
    "GridMessage",
    "GSLKeepAlive",
    "DowntimeReq",
    "DowntimeResp",
    "HWScanReq",
    "HWScanResp",
};

// The loop runs past the 34 table rows up to 39, so that numbers behind the end are proved to be
// refused just like the two gaps at 14 and 15. A top-level tag is the same in both forms, which is
// why one tag value serves for both.
TEST(GuiProtocol, MakesTheClassOfEveryApplicationTagInBothForms) {
    for (int n = 0; n < 40; ++n) {
        const int tag = topLevelTag(n);
        // The bound check has to come first, as the table has no row for 34 and above.
        const std::string expected = n < 34 ? kTable[n] : "";
        for (bool legacy : {false, true}) {
            SCOPED_TRACE(std::to_string(n) + (legacy ? " legacy" : " current"));
            if (expected.empty()) {
                EXPECT_EQ(test::berError([&] { (void)kGui.create(tag, legacy); }),
                          "Unknown tag " + std::to_string(tag));
                continue;
            }
            std::unique_ptr<BerValue> m = kGui.create(tag, legacy);
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(classOf(*m), "class protocol::" + expected);
            EXPECT_EQ(m->tag(legacy), tag);
        }
    }
}

// Tags are held as number * 8 + class * 2 + 1 if constructed. Octet 6E, application 14, gives 14 *
// 8 + 2 + 1 = 115. Number 20 is refused as 162, its primitive form, and as 167, its private class,
// though 163 is the Request.
TEST(GuiProtocol, RefusesTagsThatAreNoTopLevelMessage) {
    // Sequences, sets, strings, integers, union alternatives, a primitive
    // application tag and a private one.
    for (int tag : {0, 1, 9, 16, 32, 129, 137, 5, 13, 115, 123, 162, 167, 275, 2147483643}) {
        EXPECT_EQ(test::berError([&] { (void)kGui.create(tag, false); }),
                  "Unknown tag " + std::to_string(tag));
    }
    // The same refusal met while reading octets, where the reader adds its own name to the text.
    // 7F 22 is number 34 in the long form, the first one behind the table.
    EXPECT_EQ(decodeError(kGui, hex("6E 80 00 00")), "Unknown tag 115, BerReader: ");
    EXPECT_EQ(decodeError(kGui, hex("7F 22 80 00 00")), "Unknown tag 275, BerReader: ");
}

// The low five bits of the first octet hold numbers up to 30, so 30 gives 60 + 1E = 7E. All five
// bits set mean that the number follows in further octets, so 31 is already 7F 1F. The cases stand
// on both sides of that border.
TEST(GuiProtocol, HighTagNumbersTakeTheLongForm) {
    struct Case {
        int n;
        const char* octets;
    } cases[] = {{30, "7E 80"}, {31, "7F 1F 80"}, {32, "7F 20 80"}, {33, "7F 21 80"}};
    for (const Case& c : cases) {
        std::unique_ptr<BerValue> m = kGui.create(topLevelTag(c.n), false);
        const std::string octets = test::encodeHex(*m);
        // Only the start is compared, because what follows differs from class to class.
        EXPECT_EQ(octets.substr(0, std::string(c.octets).size()), c.octets) << c.n;
        auto back = decode(kGui, encode(*m, false));
        ASSERT_NE(back, nullptr) << c.n;
        EXPECT_EQ(typeid(*back), typeid(*m));
    }
}

// Alternative index by index: the class each tag of each form makes.
struct Alternative {
    // The number inside the tag. The current form puts it in the context class and the legacy form
    // in the application class, so index 5 is A5 or 65.
    int index;
    const char* request;   // "" for none
    const char* response;  // "" for none
};
// From index 8 on, a request and its answer no longer share a number: ErrorResp takes 8, so
// GetLastDataReq at 8 is answered by 9 and CallReq at 9 by 10. Index 11 lies behind the last
// alternative and checks the upper end.
const Alternative kAlternatives[] = {
    {0, "SelectReq", "SelectResp"},
    {1, "EraseReq", "EraseResp"},
    {2, "UpdateReq", "UpdateResp"},
    {3, "CreateReq", "CreateResp"},
    {4, "", ""},
    {5, "ForgetReq", "ForgetResp"},
    {6, "GetDataReq", "GetDataResp"},
    {7, "PutDataReq", "PutDataResp"},
    {8, "GetLastDataReq", "ErrorResp"},
    {9, "CallReq", "GetLastDataResp"},
    {10, "", "CallResp"},
    {11, "", ""},
};

// The first two elements of an envelope whose alternative has the given
// tag and holds a skipped element only: the reader then makes the
// alternative and reaches the minimum check or the union error.
std::vector<uint8_t> envelope(int top, int alternativeTag) {
    // For a Request and the current tag of index 0 the result is 74 80 02 01 01 A0 80 00 00 00 00.
    // The vector has to outlive the StringIo, which writes into it.
    std::vector<uint8_t> out;
    StringIo io(&out);
    io.writeTag(top);
    io.beginConstructed();
    // The request id is a valid 1, so reading gets past the first element and any error stems from
    // the alternative.
    BerIntegerTemplate<int32_t>::encode(io, BE_INTEGER, 1, 0, INT32_MAX);
    io.writeTag(alternativeTag);
    io.beginConstructed();
    io.endConstructed();
    io.endConstructed();
    return out;
}

// Checks each index twice, through the decoder and through the create functions directly, so that
// the two cannot drift apart. The tag of the other form has to fail even where the index exists,
// or a reader would accept a mix of both forms.
TEST(GuiEnvelope, EachAlternativeTagMakesItsClassInItsFormOnly) {
    for (const Alternative& a : kAlternatives) {
        for (bool legacy : {false, true}) {
            const int own = legacy ? alternativeTagLegacy(a.index) : alternativeTagCurrent(a.index);
            const int other =
                legacy ? alternativeTagCurrent(a.index) : alternativeTagLegacy(a.index);
            for (bool isRequest : {true, false}) {
                SCOPED_TRACE(std::to_string(a.index) + (legacy ? " legacy" : " current") +
                             (isRequest ? " request" : " response"));
                const int top = isRequest ? topLevelTag(20) : topLevelTag(21);
                const std::string expected = isRequest ? a.request : a.response;
                const std::string where = isRequest ? " received in Union Request.this->req"
                                                    : " received in Union Response.this->resp";
                // The text is searched rather than compared as a whole, so only the tag and the
                // named union matter here.
                EXPECT_NE(decodeText(kGui, envelope(top, other), legacy)
                              .find("Unexpected tag " + std::to_string(other) + where),
                          std::string::npos);
                auto* made = isRequest ? RequestAlternative::create(own, legacy)
                                       : ResponseAlternative::create(own, legacy);
                // Takes ownership before the checks below, since a failing ASSERT returns from the
                // test at once. A null pointer is fine here.
                std::unique_ptr<BerValue> holder(made);
                if (expected.empty()) {
                    EXPECT_EQ(made, nullptr);
                    // For a gap in the table, create returns null and raises nothing; the error
                    // with the union's name appears only when a whole envelope is read.
                    EXPECT_NE(decodeText(kGui, envelope(top, own), legacy)
                                  .find("Unexpected tag " + std::to_string(own) + where),
                              std::string::npos);
                    continue;
                }
                ASSERT_NE(made, nullptr);
                EXPECT_EQ(classOf(*made), "class protocol::" + expected);
                EXPECT_EQ(made->tag(legacy), own);
            }
        }
    }
}

// The tags in the texts are the internal numbers: A4 is 4 * 8 + 5 = 37 and 64 is 4 * 8 + 3 = 35.
// Index 4 has no class on either side.
TEST(GuiEnvelope, RefusedAlternativeTexts) {
    EXPECT_EQ(decodeText(kGui, hex("74 80 02 01 01 A4 80 00 00 00 00")),
              "Unexpected tag 37 received in Union Request.this->req");
    EXPECT_EQ(decodeText(kGui, hex("75 80 02 01 01 64 80 00 00 00 00"), true),
              "Unexpected tag 35 received in Union Response.this->resp");
    // A legacy select request met by a current-form reader, and the other
    // way round.
    EXPECT_EQ(decodeText(kGui, hex("74 80 02 01 01 60 80 00 00 00 00")),
              "Unexpected tag 3 received in Union Request.this->req");
    EXPECT_EQ(decodeText(kGui, hex("74 80 02 01 01 A0 80 00 00 00 00"), true),
              "Unexpected tag 5 received in Union Request.this->req");
    // Octet 04 is a string tag, 4 * 8 = 32, in the place of the request id. Reading stops there,
    // before the valid alternative behind it is looked at.
    EXPECT_EQ(decodeText(kGui, hex("74 80 04 01 01 A0 80 00 00 00 00")),
              "Tag mismatch, got 32 expected BE_INTEGER");
}

// Two fields are the minimum and not the exact count, so an envelope with later additions stays
// readable.
TEST(GuiEnvelope, NeedsBothElementsAndSkipsMore) {
    EXPECT_EQ(decodeText(kGui, hex("74 80 02 01 01 00 00")),
              "Got to few fields of constructed value");
    EXPECT_EQ(decodeText(kGui, hex("75 80 02 01 01 00 00")),
              "Got to few fields of constructed value");
    // A third element of any kind is skipped.
    auto m = decode(kGui, hex("74 80 02 01 07 A5 80 02 01 05 00 00 30 80 04 01 61 00 00 "
                              "01 01 FF 00 00"));
    // The octets above carry two extra elements, a sequence and a boolean. Both known fields must
    // come through unharmed: id 7, and A5, index 5, as a ForgetReq.
    auto* r = dynamic_cast<Request*>(m.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reqId, 7);
    auto* forget = dynamic_cast<ForgetReq*>(r->req.get());
    ASSERT_NE(forget, nullptr);
    EXPECT_EQ(forget->reqIdToForget, 5);
}

// Ids run from 0 to 2147483647, and the limit is kept on both sides: a negative id is refused when
// written and also when it arrives from a peer.
TEST(GuiEnvelope, ReqIdRange) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    for (int32_t id : {-1, INT32_MIN}) {
        EXPECT_EQ(test::berError([&] { test::request(id, new EraseReq)->write(io, false); }),
                  "data out of range in BerIntegerTemplate<int>::write 0 <= " + std::to_string(id) +
                      " <= 2147483647");
        EXPECT_EQ(test::berError([&] { test::response(id, new EraseResp)->write(io, false); }),
                  "data out of range in BerIntegerTemplate<int>::write 0 <= " + std::to_string(id) +
                      " <= 2147483647");
    }
    // A single FF is -1 in two's complement, so the length is accepted and the range check has to
    // catch it.
    EXPECT_EQ(decodeText(kGui, hex("74 80 02 01 FF A2 80 00 00 00 00")),
              "data out of range in BerIntegerTemplate<int>::readDone 0 <= -1 <= 2147483647");
    // 2147483648 needs five octets, one more than a 32-bit field takes.
    EXPECT_EQ(decodeText(kGui, hex("75 80 02 05 00 80 00 00 00 AB 80 00 00 00 00")),
              "Data value exceeds maximum allowed length 5 > 4");
    // Both ends of the range are themselves allowed and survive a round trip.
    for (int32_t id : {0, INT32_MAX}) {
        auto back = decode(kGui, encode(*test::response(id, new EraseResp), false));
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(static_cast<Response&>(*back).reqId, id);
    }
}

// Without texts the list is still written as an empty sequence, 30 80 00 00. The code -5 is 256 -
// 5 = 251, octet FB. The response takes over the ErrorResp, so the test does not delete it.
TEST(GuiEnvelope, ErrorResponseWithoutTexts) {
    auto* error = new ErrorResp;
    error->code = -5;
    auto r = test::response(3, error);
    EXPECT_EQ(test::encodeHex(*r), "75 80 02 01 03 A8 80 02 01 FB 30 80 00 00 00 00 00 00");
    EXPECT_EQ(test::encodeHex(*r, true), "75 80 02 01 03 68 80 02 01 FB 20 80 00 00 00 00 00 00");
    auto back = decode(kGui, encode(*r, true), true);
    auto* e = dynamic_cast<ErrorResp*>(static_cast<Response&>(*back).resp.get());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, -5);
    EXPECT_TRUE(e->messages.empty());
    // The form is checked inside the alternative too: a current A8 may not hold a legacy sequence.
    // Octet 20 is tag 0 * 8 + 1 = 1; the reverse mix below meets 30, which is 16 * 8 + 1 = 129.
    EXPECT_EQ(decodeText(kGui, hex("75 80 02 01 03 A8 80 02 01 FB 20 80 00 00 00 00 00 00")),
              "Tag mismatch, got 1 expected BE_SEQ_CURRENT");
    EXPECT_EQ(decodeText(kGui, hex("75 80 02 01 03 68 80 02 01 FB 30 80 00 00 00 00 00 00"), true),
              "Tag mismatch, got 129 expected BE_SEQ_LEGACY");
}

// A8 stands for GetLastDataReq under 74, but for ErrorResp under 75 as in the test above; the
// envelope decides which class an alternative tag makes.
TEST(GuiEnvelope, TheGetLastDataExample) {
    auto* last = new GetLastDataReq;
    last->object = "12.1.7";
    last->property = "tsdbIndex";
    auto r = test::request(1, last);
    EXPECT_EQ(test::encodeHex(*r),
              "74 80 02 01 01 A8 80 04 06 31 32 2E 31 2E 37 04 09 74 73 64 62 49 6E 64 65 78 "
              "00 00 00 00");
}

// Copies are deep: clone and assignment both make a new alternative, so a change to the copy's
// className must not show in the original. isEqual compares the contents, not the pointers.
TEST(GuiEnvelope, OwnsItsAlternative) {
    auto original = test::request(4, new CreateReq);
    static_cast<CreateReq&>(*original->req).className = "Check";
    std::unique_ptr<BerValue> copy = original->clone();
    auto& c = static_cast<Request&>(*copy);
    ASSERT_NE(c.req.get(), nullptr);
    EXPECT_NE(c.req.get(), original->req.get());
    EXPECT_TRUE(c.isEqual(*original));
    static_cast<CreateReq&>(*c.req).className = "Folder";
    EXPECT_EQ(static_cast<CreateReq&>(*original->req).className, "Check");
    EXPECT_FALSE(c.isEqual(*original));
    // Assignment frees the old alternative and copies the other's.
    Request assigned;
    assigned = *original;
    EXPECT_NE(assigned.req.get(), original->req.get());
    EXPECT_TRUE(assigned.isEqual(*original));
    // The reader's side takes the alternative over.
    std::unique_ptr<BerValue> taken(assigned.req.release());
    EXPECT_NE(dynamic_cast<CreateReq*>(taken.get()), nullptr);
    EXPECT_EQ(assigned.req.get(), nullptr);
}

// All direct writes share one buffer, checked at the end: a null found at any depth must not leave
// even the envelope's first octets behind, since a peer could not make sense of half a message.
// The text names the field that was null.
TEST(GuiEnvelope, WithoutItsAlternativeNothingReachesTheWire) {
    std::vector<uint8_t> out;
    StringIo io(&out);
    EXPECT_EQ(test::berError([&] { Request().write(io, false); }),
              "this->req is NULL during BER write");
    EXPECT_EQ(test::berError([&] { Response().write(io, true); }),
              "this->resp is NULL during BER write");
    // Deeper: a select without its pattern, a condition without its
    // property, a newest-data answer without its interval, an interval
    // without its alternative, a null object in a list.
    auto* select = new SelectReq;
    EXPECT_EQ(test::berError([&] { test::request(1, select)->write(io, false); }),
              "this->pattern is NULL during BER write");
    auto* select2 = new SelectReq;
    select2->pattern.reset(new PathPattern);
    select2->pattern->next.emplace_back(new PathPattern);
    // The null prop sits in a condition of the second pattern, so the check has to follow next and
    // where down to it.
    select2->pattern->next.back()->where.emplace_back(new RelativeExpr);
    EXPECT_EQ(test::berError([&] { test::request(1, select2)->write(io, false); }),
              "this->prop is NULL during BER write");
    EXPECT_EQ(test::berError([&] { test::response(1, new GetLastDataResp)->write(io, false); }),
              "this->data is NULL during BER write");
    auto* data = new GetDataResp;
    data->intervals.emplace_back(new DataInterval);
    EXPECT_EQ(test::berError([&] { test::response(1, data)->write(io, false); }),
              "this->data is NULL during BER write");
    auto* selected = new SelectResp;
    // Adds a null pointer to the list, not an empty object. Its text names the list iterator, as
    // an element has no field name.
    selected->objects.emplace_back();
    EXPECT_EQ(test::berError([&] { test::response(1, selected)->write(io, false); }),
              "(*it) is NULL during BER write");
    EXPECT_TRUE(out.empty());

    // Through the stream writer: refused, nothing buffered, and the next
    // message goes out whole.
    test::FakeOStream stream(1024);
    BerWriter writer(&stream);
    EXPECT_EQ(test::berError([&] { writer.write(Request()); }),
              "this->req is NULL during BER write");
    EXPECT_EQ(writer.pending(), 0u);
    // Shows that the refused message left the writer usable. The ForgetReq is complete as created;
    // its unset id gives 02 01 00.
    writer.write(*test::request(2, new ForgetReq));
    EXPECT_EQ(writer.pending(), 0u);
    EXPECT_EQ(test::toHex(stream.out), "74 80 02 01 02 A5 80 02 01 00 00 00 00 00");
}

}  // namespace
}  // namespace protocol

namespace protocol {
namespace {

// The database keeps no object deeper than kMaxObjectLevel below the root,
// so that every reader of a select from the root carries the tree: the
// client's reader takes a tree that deep with the templates a select may
// show below its deepest objects, each with a value of every kind; the
// queues' codec takes more levels still.
TEST(GuiProtocol, ATreeAsDeepAsTheDatabaseKeepsReachesTheClient) {
    // Builds the tree from the bottom up. The deepest object counts as the first level, so the
    // loop adds levels - 1 parents: for 3 levels it wraps twice. Moving the child in before the
    // variable is reused keeps a single owner throughout.
    auto answer = [](int levels) {
        Owned<Object> deepest(new Object);
        for (auto& p : test::everyProperty()) deepest->properties.push_back(std::move(p));
        deepest->tags = {1};
        for (int i = 1; i < levels; ++i) {
            Owned<Object> up(new Object);
            up->children.push_back(std::move(deepest));
            deepest = std::move(up);
        }
        auto* selected = new SelectResp;
        selected->objects.push_back(std::move(deepest));
        return encode(*test::response(0, selected), false);
    };
    // The root, the levels below it, and the templates.
    const int levels = dbcache::kMaxObjectLevel + 2;
    // An empty text means that no error was raised; the next check makes sure that a message
    // really came out.
    EXPECT_EQ(decodeError(kGui, answer(levels)), "");
    EXPECT_NE(decode(kGui, answer(levels)), nullptr);
    EXPECT_GE(queues::MAX_SELECT_TREE_DEPTH, levels);
}

}  // namespace
}  // namespace protocol
