/*
 * Drives BerReader over octets held in memory. A test hands the reader its octet source, calls
 * processInput until the result says to stop, and takes finished messages with popValue, which
 * gives null when none waits. The opening octets decide between the legacy and the current form,
 * and replies follow that choice too. PieceIo serves where a test must control the size of a read,
 * make the end fail, or record writes and flushes.
 */
#include "protocol/old_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/protocol/test_messages.h"
#include "tests/protocol/test_util.h"

namespace old_protocol {
namespace {

using protocol::test::hex;

const protocol::TestProtocol kProtocol;

// Characters that are not hex digits are skipped, so the octets may be spaced out. Building from a
// range keeps zero octets, which a C string would end at.
std::string text(const std::string& hexText) {
    const auto v = hex(hexText);
    return std::string(v.begin(), v.end());
}

// A source that gives its octets in pieces of a fixed size, then fails.
class PieceIo final : public BasicIo {
  public:
    PieceIo(std::string octets, std::size_t piece, bool failAtEnd = false)
        : octets_(std::move(octets)), piece_(piece), failAtEnd_(failAtEnd) {}
    void write(const void* data, std::size_t count) override {
        written.append(static_cast<const char*>(data), count);
    }
    void flush() override { ++flushes; }
    std::size_t read(void* destination, std::size_t maximum) override {
        if (position_ == octets_.size() && failAtEnd_) throw error::ESystemError("read failed");
        // The third term makes a read at the end return 0, the end of input: 4 octets with piece 1
        // come as 1, 1, 1, 1 and then 0.
        const std::size_t n = std::min({maximum, piece_, octets_.size() - position_});
        std::memcpy(destination, octets_.data() + position_, n);
        position_ += n;
        return n;
    }
    bool readable() override { return true; }

    std::string written;
    int flushes = 0;

  private:
    std::string octets_;
    std::size_t piece_;
    bool failAtEnd_;
    std::size_t position_ = 0;
};

// A legacy ClientWants of version 256 with a key alternative.
const char* kLegacyWants = "60 80 02 02 01 00 61 80 16 01 6E 16 00 16 00 01 01 00 00 00 00 00";

// The first call settles the form from the opening octets, 60 80 02 02 01 00 61 80; the message is
// complete only after the second.
TEST(OldProtocol, LegacyGreetingSwitchesTheForm) {
    BerReader reader(kProtocol, std::make_unique<StringIo>(text(kLegacyWants)));
    EXPECT_TRUE(reader.processInput(false));  // the greeting
    EXPECT_TRUE(reader.legacy());
    EXPECT_TRUE(reader.processInput(false));  // the rest
    auto message = reader.popValue();
    ASSERT_NE(message, nullptr);
    auto& wants = dynamic_cast<protocol::TWants&>(*message);
    EXPECT_EQ(wants.version, 256);
    EXPECT_EQ(dynamic_cast<protocol::TKey&>(*wants.authentication).name, "n");
    EXPECT_FALSE(reader.processInput(false));
    // The reply uses the legacy form too.
    reader.writeValue(protocol::TAck());
    protocol::THwScanResp reply;
    reader.writeValue(reply);
    // StringIo keeps its 22 input octets ahead of what is written, so the replies begin at 22: 62
    // 80 00 00 for TAck, then THwScanResp, whose empty text goes out as 16 00, the legacy string
    // tag.
    EXPECT_EQ(protocol::test::toHex(hex("62 80 00 00 7F 21 80 16 00 00 00")),
              protocol::test::toHex(
                  std::vector<uint8_t>(dynamic_cast<StringIo*>(reader.io())->text().begin() + 22,
                                       dynamic_cast<StringIo*>(reader.io())->text().end())));
}

// The octet 04 stands where kLegacyWants has 16. The context lists the enclosing values from the
// outside in, with the element reached in each: the key is the second in TWants, the name the
// first in TKey.
TEST(OldProtocol, LegacyFormRefusesCurrentStrings) {
    BerReader reader(kProtocol,
                     std::make_unique<StringIo>(text("60 80 02 02 01 00 61 80 04 01 6E")));
    try {
        while (reader.processInput(false)) {
        }
        FAIL();
    } catch (const protocol::EBer& e) {
        EXPECT_EQ(e.message(), "Tag mismatch, got 32 expected BE_STRING_LEGACY");
        EXPECT_EQ(e.context(), ", BerReader: class protocol::TWants:2, class protocol::TKey:1");
    }
}

TEST(OldProtocol, OtherInputIsTheCurrentForm) {
    BerReader reader(kProtocol,
                     std::make_unique<StringIo>(text("60 80 02 02 02 03 A0 80 00 00 00 00")));
    EXPECT_TRUE(reader.processInput(false));
    EXPECT_FALSE(reader.legacy());
    EXPECT_TRUE(reader.processInput(false));
    ASSERT_NE(reader.popValue(), nullptr);
    EXPECT_EQ(reader.popValue(), nullptr);
    // A first octet that is not 60 decides at once.
    BerReader other(kProtocol, std::make_unique<PieceIo>(text("62 80 00 00"), 1));
    EXPECT_TRUE(other.processInput(false));
    EXPECT_FALSE(other.legacy());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(other.processInput(false));
    EXPECT_NE(other.popValue(), nullptr);
}

TEST(OldProtocol, GreetingOneOctetAtATime) {
    BerReader reader(kProtocol, std::make_unique<PieceIo>(text(kLegacyWants), 1));
    // False here means that more octets are needed, not that input has ended, so the calls are
    // counted: the greeting is complete at its eighth octet.
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(reader.processInput(false)) << i;
    EXPECT_TRUE(reader.processInput(false));
    EXPECT_TRUE(reader.legacy());
    while (reader.processInput(false)) {
    }
    EXPECT_NE(reader.popValue(), nullptr);
}

// The octets 00 00 19 between the two messages belong to neither and are skipped.
TEST(OldProtocol, QueuesEveryMessage) {
    BerReader reader(kProtocol, std::make_unique<StringIo>(
                                    text("62 80 00 00 00 00 19 60 80 02 01 07 A0 80 00 00 00 00")));
    while (reader.processInput(false)) {
    }
    EXPECT_NE(dynamic_cast<protocol::TAck*>(reader.popValue().get()), nullptr);
    auto second = reader.popValue();
    ASSERT_NE(dynamic_cast<protocol::TWants*>(second.get()), nullptr);
    EXPECT_EQ(dynamic_cast<protocol::TWants&>(*second).version, 7);
    EXPECT_EQ(reader.popValue(), nullptr);
}

TEST(OldProtocol, StopAfterMessage) {
    BerReader reader(kProtocol, std::make_unique<StringIo>(text("62 80 00 00")));
    // With true, the result is false both when a message waits and when input has ended; popValue
    // tells the two apart.
    EXPECT_FALSE(reader.processInput(true));
    EXPECT_NE(reader.popValue(), nullptr);
    BerReader empty(kProtocol, std::make_unique<StringIo>(""));
    EXPECT_FALSE(empty.processInput(true));
    EXPECT_EQ(empty.popValue(), nullptr);
    // Octets after the message are kept for the next call.
    BerReader two(kProtocol,
                  std::make_unique<StringIo>(text("62 80 00 00 62 80 00 00 62 80 00 00")));
    EXPECT_FALSE(two.processInput(true));
    EXPECT_NE(two.popValue(), nullptr);
    EXPECT_EQ(two.popValue(), nullptr);
    EXPECT_FALSE(two.processInput(true));
    EXPECT_NE(two.popValue(), nullptr);
    EXPECT_FALSE(two.processInput(true));
    EXPECT_NE(two.popValue(), nullptr);
    EXPECT_FALSE(two.processInput(true));
}

TEST(OldProtocol, ReadErrors) {
    BerReader reader(kProtocol,
                     std::make_unique<PieceIo>(text("62 80 00 00 62 80 00 00"), 100, true));
    // A piece of 100 exceeds the 8 octets, so this one read brings both messages and the next one
    // fails. The error is held back until both are popped.
    EXPECT_TRUE(reader.processInput(false));
    EXPECT_FALSE(reader.processInput(false));  // fails, but messages are queued
    EXPECT_NE(reader.popValue(), nullptr);
    EXPECT_NE(reader.popValue(), nullptr);
    EXPECT_THROW(reader.processInput(false), error::ESystemError);
}

TEST(OldProtocol, WriteValueWritesWholeMessagesOnly) {
    auto io = std::make_unique<PieceIo>("", 1);
    // The reader takes ownership of the io, so this pointer is valid only while the reader lives.
    PieceIo* sink = io.get();
    BerReader reader(kProtocol, std::move(io));
    reader.writeValue(protocol::TAck());
    EXPECT_EQ(sink->written, text("62 80 00 00"));
    EXPECT_EQ(sink->flushes, 1);
    protocol::THwScanResp tooLong;
    // Seventeen characters are refused before any octet reaches the io, as the unchanged sink
    // shows.
    tooLong.text = std::string(17, 'x');
    EXPECT_THROW(reader.writeValue(tooLong), protocol::EBer);
    EXPECT_EQ(sink->written, text("62 80 00 00"));
}

TEST(OldProtocol, StringRoundTrip) {
    protocol::TNumbers numbers;
    numbers.small = 3;
    numbers.big = security::BigNum(12345);
    BerReader writer(kProtocol, std::make_unique<StringIo>());
    writer.writeValue(numbers);
    const std::string encoded = dynamic_cast<StringIo*>(writer.io())->text();
    BerReader reader(kProtocol, std::make_unique<StringIo>(encoded));
    while (reader.processInput(true)) {
    }
    auto back = reader.popValue();
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(back->isEqual(numbers));
    EXPECT_EQ(dynamic_cast<protocol::TNumbers&>(*back).big.toString(), "12345");
}

// The versions match when version / 256 does: 512 and 767 both give 2, while 255 gives 0 and 256
// gives 1.
TEST(OldProtocol, SameMajorVersion) {
    EXPECT_TRUE(protocol::sameMajorVersion(512, 767));
    EXPECT_FALSE(protocol::sameMajorVersion(255, 256));
    EXPECT_TRUE(protocol::sameMajorVersion(514, 515));
    EXPECT_FALSE(protocol::sameMajorVersion(256, 515));
    EXPECT_TRUE(protocol::sameMajorVersion(256, 511));
}

}  // namespace
}  // namespace old_protocol
