/*
 * Runs BerReader and BerWriter over fake streams that lend or take a limited number of octets at a
 * time, and plays the event loop by hand: prepareWait moves octets, isReady tells whether the
 * owner can act, then read or write follows. The reader returns null until a message is whole; the
 * writer keeps what the stream did not take and goes on in prepareWait. A stream failure met in
 * prepareWait is held for the next read or write, so isReady is true after it.
 */
#include "protocol/stream/ber_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "io/exceptions.h"
#include "tests/protocol/fake_streams.h"
#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace protocol {
namespace {

using test::FakeIStream;
using test::FakeOStream;
using test::hex;

const TestProtocol kProtocol;

TEST(BerStreamReader, OneOctetAtATime) {
    TWants wants;
    wants.version = 515;
    wants.authentication.reset(new TNoAuth);
    const std::vector<uint8_t> octets = encode(wants, false);
    // The fake lends one octet per call and a read takes one such piece, so twelve octets give
    // eleven nulls before the message.
    FakeIStream in(1);
    BerReader reader(kProtocol, &in);
    EXPECT_EQ(reader.name(), "BerReader(fake)");
    in.deliver(octets);
    for (std::size_t i = 0; i + 1 < octets.size(); ++i) {
        EXPECT_EQ(reader.read(), nullptr);
        EXPECT_FALSE(reader.isReady());
    }
    auto message = reader.read();
    ASSERT_NE(message, nullptr);
    EXPECT_TRUE(message->isEqual(wants));
    EXPECT_EQ(reader.read(), nullptr);
}

TEST(BerStreamReader, TwoMessagesInOneDelivery) {
    FakeIStream in;
    BerReader reader(kProtocol, &in);
    // Six octets hold padding and a TAck; the other 16 - 6 = 10 are not consumed while that
    // message waits.
    in.deliver(hex("00 19 62 80 00 00 00 19 00 7F 21 80 04 00 00 00"));
    auto first = reader.read();
    EXPECT_NE(dynamic_cast<TAck*>(first.get()), nullptr);
    EXPECT_EQ(in.left(), 10u);  // the second stays in the stream
    // prepareWait parses what the stream holds and wakes the owner.
    reader.prepareWait();
    EXPECT_TRUE(reader.isReady());
    EXPECT_EQ(in.left(), 0u);
    EXPECT_NE(dynamic_cast<THwScanResp*>(reader.read().get()), nullptr);
    EXPECT_FALSE(reader.isReady());
}

// A layered stream as the cipher's is: it lends only what it has brought up
// and brings up what waits below only in its prepareWait, once it is empty.
class LayeredIStream final : public io::IStream {
  public:
    LayeredIStream(const std::vector<uint8_t>& lent, const std::vector<uint8_t>& below)
        : lent_(lent.begin(), lent.end()), below_(below.begin(), below.end()) {}
    std::string name() const override { return "layered"; }
    bool isReady() override { return !lent_.empty(); }
    void prepareWait() override {
        // Swapping before lent_ is used up would put unread octets behind later ones.
        if (lent_.empty()) lent_.swap(below_);
    }
    // Lends the buffer without consuming it; the pointer is good until readCommit erases from the
    // front. Size 0 means nothing for now, not the end.
    std::size_t readBegin(const char*& data) override {
        data = lent_.data();
        return lent_.size();
    }
    void readCommit(std::size_t n) override { lent_.erase(lent_.begin(), lent_.begin() + n); }
    void close() override {}

  private:
    std::vector<char> lent_;
    std::vector<char> below_;
};

TEST(BerStreamReader, AMessageSplitAcrossALayeredStreamIsWholeAfterOnePrepare) {
    // The first message and the head of the second are lent, its tail waits
    // below: one prepareWait before the wait must find the second whole, as
    // no byte is left for the socket to wake the loop with.
    const std::vector<uint8_t> octets = hex("00 19 62 80 00 00 00 19 00 7F 21 80 04 00 00 00");
    // The first message ends at 6, so from 7 on at least one octet stays lent after it. With cut
    // 10, 00 19 00 7F is lent and 21 80 onwards waits below: within one prepareWait the reader
    // must use up the head, let the stream refill and parse again.
    for (std::size_t cut = 7; cut < octets.size(); ++cut) {
        LayeredIStream in({octets.begin(), octets.begin() + static_cast<long>(cut)},
                          {octets.begin() + static_cast<long>(cut), octets.end()});
        BerReader reader(kProtocol, &in);
        EXPECT_NE(dynamic_cast<TAck*>(reader.read().get()), nullptr) << cut;
        reader.prepareWait();
        EXPECT_TRUE(reader.isReady()) << cut;
        EXPECT_NE(dynamic_cast<THwScanResp*>(reader.read().get()), nullptr) << cut;
    }
}

TEST(BerStreamReader, FailureIsSticky) {
    FakeIStream in;
    BerReader reader(kProtocol, &in);
    in.deliver(hex("62 80 00 05"));
    // Raising the error does not use it up. After bad octets there is no telling where the next
    // message starts, so further reads repeat it.
    for (int i = 0; i < 3; ++i) {
        try {
            (void)reader.read();
            FAIL();
        } catch (const error::ESystemError& e) {
            EXPECT_EQ(e.message(),
                      "BerReader: Length field nonzero after zero tag 5, BerReader: class "
                      "protocol::TAck:0");
        }
        EXPECT_TRUE(reader.isReady());
    }
    FakeIStream broken;
    BerReader second(kProtocol, &broken);
    broken.fail();
    // Does not throw; read raises the failure later and puts its own prefix before the stream's
    // text.
    second.prepareWait();
    EXPECT_TRUE(second.isReady());
    try {
        (void)second.read();
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "BerReader: fake: read failed");
    }
}

TEST(BerStreamReader, EndOfStream) {
    FakeIStream in;
    BerReader reader(kProtocol, &in);
    in.deliver(hex("62 80 00 00"));
    in.end();
    EXPECT_NE(reader.read(), nullptr);  // completed before the end
    EXPECT_THROW((void)reader.read(), io::EEndOfStream);
    EXPECT_THROW((void)reader.read(), io::EEndOfStream);
    // Seen by prepareWait while a half message is open.
    FakeIStream half;
    BerReader other(kProtocol, &half);
    half.deliver(hex("62 80"));
    // Consumes both octets, so the parser holds an open message when the end comes. That is still
    // reported as end of stream, not as malformed input.
    other.prepareWait();
    half.end();
    other.prepareWait();
    EXPECT_TRUE(other.isReady());
    try {
        (void)other.read();
        FAIL();
    } catch (const io::EEndOfStream& e) {
        EXPECT_EQ(e.message(), "EOS from BerReader(fake)");
    }
}

// A stream that knows its end beforehand is never asked to raise it: the
// reader's own read still does, as its callers expect.
TEST(BerStreamReader, MeetsAKnownEndWithoutTheStreamRaisingIt) {
    for (bool knows : {false, true}) {
        FakeIStream in;
        in.knowsEnd = knows;
        BerReader reader(kProtocol, &in);
        in.deliver(hex("62 80 00 00"));
        in.end();
        // The stream has ended but the reader has not met the end yet; a message that is already
        // there comes first.
        EXPECT_FALSE(reader.ended());
        EXPECT_NE(reader.read(), nullptr);
        reader.prepareWait();
        EXPECT_TRUE(reader.isReady());
        EXPECT_TRUE(reader.ended());
        EXPECT_THROW((void)reader.read(), io::EEndOfStream);
        // When the stream does not know its end it raises it once for prepareWait and read
        // together, since the reader remembers it.
        EXPECT_EQ(in.endsRaised, knows ? 0 : 1) << knows;
    }
}

TEST(BerStreamWriter, MovesWhatTheStreamTakes) {
    FakeOStream out(3);
    BerWriter writer(&out);
    EXPECT_EQ(writer.name(), "BerWriter(sink)");
    EXPECT_TRUE(writer.isReady());
    THwScanResp wants;
    wants.text = "abc";
    // Header 7F 21 80, text 04 03 61 62 63 and end 00 00 make ten octets. At three per flush that
    // is 3 + 3 + 3 + 1, four flushes, the first of them inside write.
    ASSERT_EQ(encode(wants, false).size(), 10u);
    writer.write(wants);  // the first flush
    int flushes = 1;
    while (!writer.isReady()) {
        writer.prepareWait();
        ++flushes;
    }
    EXPECT_EQ(flushes, 4);
    EXPECT_EQ(out.out, encode(wants, false));
}

TEST(BerStreamWriter, FailedEncodeLeavesNothing) {
    // With room for nothing the output stays queued, so pending shows exactly what was encoded,
    // four octets per TAck.
    FakeOStream out(0);
    BerWriter writer(&out);
    writer.write(TAck());
    EXPECT_EQ(writer.pending(), 4u);
    THwScanResp tooLong;
    tooLong.text = std::string(17, 'x');
    // A part left in the queue would reach the peer as a fragment in front of the next message.
    // The error concerns this message alone, so the writer stays usable.
    EXPECT_THROW(writer.write(tooLong), EBer);
    EXPECT_EQ(writer.pending(), 4u);
    writer.write(TAck());  // not failed
    EXPECT_EQ(writer.pending(), 8u);
}

TEST(BerStreamWriter, StreamFailureIsSticky) {
    FakeOStream out(2);
    BerWriter writer(&out);
    writer.write(TAck());
    out.fail();
    // Two of the four octets are already out, so the peer holds half a message and no new one may
    // follow it.
    writer.prepareWait();
    EXPECT_TRUE(writer.isReady());
    try {
        writer.write(TAck());
        FAIL();
    } catch (const error::ESystemError& e) {
        EXPECT_EQ(e.message(), "BerWriter: sink: write failed");
    }
}

TEST(BerStream, WriterToReaderEveryPieceSize) {
    TCheckin checkin;
    for (int i = 0; i < 5; ++i) {
        auto r = std::make_unique<TResult>();
        r->checkTime = i;
        r->path = {"p"};
        r->value.reset(new BerReal(i * 1.5, BE_REAL));
        checkin.results.emplace_back(std::move(r));
    }
    // The sizes cut the two messages at different places. Nothing separates them, so the reader
    // must find the border itself.
    for (std::size_t room : {1u, 2u, 7u, 100u}) {
        FakeOStream out(room);
        BerWriter writer(&out);
        writer.write(checkin);
        writer.write(TAck());
        while (!writer.isReady()) writer.prepareWait();
        for (std::size_t piece : {1u, 3u, 1000u}) {
            FakeIStream in(piece);
            in.deliver(out.out);
            BerReader reader(kProtocol, &in);
            std::vector<std::unique_ptr<BerValue>> got;
            // With small pieces read returns null many times, so null does not end the loop; guard
            // does if a message never becomes whole.
            for (int guard = 0; guard < 10000 && got.size() < 2; ++guard) {
                if (auto m = reader.read()) got.push_back(std::move(m));
            }
            ASSERT_EQ(got.size(), 2u);
            // Union values compare what they received, so compare octets.
            EXPECT_EQ(encode(*got[0], false), encode(checkin, false));
            EXPECT_NE(dynamic_cast<TAck*>(got[1].get()), nullptr);
        }
    }
}

}  // namespace
}  // namespace protocol
