// The scan datagrams as bytes: what is answered, what is dropped, which
// lines the drops give and how often.
#include "protocol/broadcast_datagrams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/logging.h"
#include "server/broadcast/broadcaster.h"
#include "tests/server/broadcast/broadcast_client.h"

namespace broadcast {
namespace {

using test::Bytes;
using test::withCrc;
using test::words;

// Keeps the lines logged while it lives.
struct Lines : logging::ParentLog {
    Lines() { logging::setParentLog(this); }
    ~Lines() override {
        logging::setParentLog(nullptr);
        setLogMask(0xFFFFFFFFu);
    }
    void logToParent(const std::string& text, int32_t category) override {
        texts.push_back(text);
        categories.push_back(category);
    }
    std::vector<std::string> texts;
    std::vector<int32_t> categories;
};

// A clock the test moves.
struct FakeClock {
    int64_t now = 1700000000;
    RateLimiter::Clock clock() {
        return [this] { return now; };
    }
};

// Received bytes through the receiver's checks: whether they are a scan to
// answer.
bool answered(const Bytes& datagram, DatagramLog& log) {
    std::optional<std::size_t> n = verifiedLength(datagram);
    if (!n) return false;
    return isScanToAnswer(std::span<const uint8_t>(datagram.data(), *n), log);
}

TEST(ScanDatagram, TheRequestAndTheAnswerOnTheWire) {
    const Bytes request = {0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x14, 0x21,
                           0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01};
    scan_t decoded;
    ASSERT_TRUE(decoded.decode(request));
    EXPECT_EQ(decoded.magic, kMagic);
    EXPECT_EQ(decoded.build, 5153u);
    EXPECT_EQ(decoded.type, kScan);
    EXPECT_EQ(decoded.scanKind, kScanRequest);

    Bytes answer(20);
    const scan_t reply(kScanAnswer);
    ASSERT_EQ(reply.size(), 16u);
    reply.encode(answer);
    appendCrc(answer, reply.size());
    Bytes expected = request;
    expected[15] = 0x02;
    EXPECT_EQ(answer, withCrc(expected));
    // The CRC of the standard check text, as the trailer is computed.
    EXPECT_EQ(security::crc32(std::string_view("123456789")), 0xCBF43926u);

    const header_t header(3);
    Bytes h(12);
    header.encode(h);
    EXPECT_EQ(h, words({kMagic, 5153, 3}));
    EXPECT_EQ(header.size(), 12u);
}

TEST(ScanDatagram, ShortInputIsNeverRead) {
    header_t h;
    EXPECT_FALSE(h.decode(Bytes(11, 0xFF)));
    EXPECT_EQ(h.magic, 0u);
    scan_t s;
    EXPECT_FALSE(s.decode(words({kMagic, kBuild, kScan})));
    EXPECT_EQ(s.magic, 0u);
    // Types beyond 6 are held as 6.
    ASSERT_TRUE(h.decode(words({kMagic, kBuild, 0xFFFFFFFFu})));
    EXPECT_EQ(h.type, kUnknownType);
    ASSERT_TRUE(h.decode(words({kMagic, kBuild, 6})));
    EXPECT_EQ(h.type, kUnknownType);
    EXPECT_EQ(verifiedLength(Bytes{}), std::nullopt);
    EXPECT_EQ(verifiedLength(Bytes{0, 0, 0}), std::nullopt);
    // Four bytes are the CRC of nothing: 0.
    EXPECT_EQ(verifiedLength(Bytes{0, 0, 0, 0}), 0u);
}

struct Case {
    const char* label;
    Bytes datagram;
    uint32_t logMask;
    bool answered;
    std::vector<std::string> lines;  // logged, in order
};

Bytes wrongCrc() {
    Bytes b = withCrc(words({kMagic, kBuild, kScan, kScanRequest}));
    b.back() ^= 0x01;
    return b;
}

Bytes cut(Bytes b, std::size_t n) {
    b.resize(n);
    return b;
}

const Case kCases[] = {
    {"ScanRequest", withCrc(words({kMagic, kBuild, kScan, kScanRequest})), 0, true, {}},
    // The kind asked for is not looked at.
    {"ScanOfAnyKind", withCrc(words({kMagic, kBuild, kScan, 77})), 0, true, {}},
    // Answering an answer would let one forged datagram set two servers
    // answering each other for ever.
    {"ScanAnswer", withCrc(words({kMagic, kBuild, kScan, kScanAnswer})), 0xFFFFFFFFu, false, {}},
    {"WrongCrc", wrongCrc(), 0xFFFFFFFFu, false, {}},
    {"NineteenBytes",
     cut(withCrc(words({kMagic, kBuild, kScan, kScanRequest})), 19),
     0xFFFFFFFFu,
     false,
     {}},
    {"ThreeBytes", Bytes{1, 2, 3}, 0xFFFFFFFFu, false, {}},
    {"Empty", Bytes{}, 0xFFFFFFFFu, false, {}},
    {"CrcOnly", withCrc(Bytes{}), 0xFFFFFFFFu, false, {}},
    {"ElevenBytesBeforeTheCrc", withCrc(Bytes(11, 0x12)), 0xFFFFFFFFu, false, {}},
    {"WrongMagic",
     withCrc(words({0x12345679, kBuild, kScan, kScanRequest})),
     0xFFFFFFFFu,
     false,
     {}},
    {"ScanHeaderWithoutItsKind", withCrc(words({kMagic, kBuild, kScan})), 0xFFFFFFFFu, false, {}},
    {"ScanTooLong",
     withCrc(words({kMagic, kBuild, kScan, kScanRequest, 0})),
     0x100,
     false,
     {"Scan message too long - 20 > 16"}},
    {"ScanTooLongWithoutTheDetailBit",
     withCrc(words({kMagic, kBuild, kScan, kScanRequest, 0})),
     0,
     false,
     {}},
    {"ScanWithAByteMore",
     withCrc(cut(words({kMagic, kBuild, kScan, kScanRequest, 0}), 17)),
     0x100,
     false,
     {"Scan message too long - 17 > 16"}},
    {"HeaderOfTypeZero", withCrc(words({kMagic, kBuild, 0})), 0xFFFFFFFFu, false, {}},
    {"HeaderOfTypeFour", withCrc(words({kMagic, kBuild, 4, 0})), 0xFFFFFFFFu, false, {}},
    {"UnknownType",
     withCrc(words({kMagic, kBuild, 9})),
     0x100,
     false,
     {"Got unknown packet type (6) from other server."}},
    {"UnknownTypeWithoutTheDetailBit", withCrc(words({kMagic, kBuild, 9})), 0, false, {}},
    {"ScanFromAnotherBuild", withCrc(words({kMagic, 5000, kScan, kScanRequest})), 0, true, {}},
    {"TypeZeroFromAnotherBuild",
     withCrc(words({kMagic, 5000, 0})),
     0,
     false,
     {"Other server runs another version of Kelvun (5000 != 5153), cannot work together."}},
    {"UnknownTypeFromAnotherBuild",
     withCrc(words({kMagic, 6000, 6})),
     0,
     false,
     {"Other server runs another version of Kelvun (6000 != 5153), cannot work together."}},
    {"LongScanFromAnotherBuild",
     withCrc(words({kMagic, 5000, kScan, kScanRequest, 0, 0})),
     0x100,
     false,
     {"Scan message too long - 24 > 16"}},
};

class Datagrams : public ::testing::TestWithParam<Case> {};

TEST_P(Datagrams, AreAnsweredOrDropped) {
    const Case& c = GetParam();
    Lines lines;
    setLogMask(c.logMask);
    FakeClock clock;
    DatagramLog log(clock.clock());
    EXPECT_EQ(answered(c.datagram, log), c.answered);
    EXPECT_EQ(lines.texts, c.lines);
    for (std::size_t i = 0; i < lines.texts.size(); ++i) {
        const bool detail = lines.texts[i].rfind("Other server", 0) != 0;
        EXPECT_EQ(lines.categories[i], detail ? 0x100 : 0) << lines.texts[i];
    }
    // A bad datagram never spoils the next one.
    EXPECT_TRUE(answered(withCrc(words({kMagic, kBuild, kScan, kScanRequest})), log));
}

INSTANTIATE_TEST_SUITE_P(ScanDatagram, Datagrams, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ScanDatagram, BadDatagramsWithinOneSecondGiveOneLine) {
    Lines lines;
    setLogMask(0x100);
    FakeClock clock;
    DatagramLog log(clock.clock());
    const Bytes tooLong = withCrc(words({kMagic, kBuild, kScan, kScanRequest, 0}));
    const Bytes unknown = withCrc(words({kMagic, kBuild, 9}));
    const Bytes otherBuild = withCrc(words({kMagic, 5000, 1}));
    // The unknown type and the length share one limit; the other build has
    // its own.
    answered(tooLong, log);
    answered(unknown, log);
    answered(tooLong, log);
    answered(otherBuild, log);
    answered(otherBuild, log);
    EXPECT_EQ(lines.texts,
              (std::vector<std::string>{
                  "Scan message too long - 20 > 16",
                  "Other server runs another version of Kelvun (5000 != 5153), cannot work "
                  "together."}));
    clock.now += 1;
    answered(unknown, log);
    answered(tooLong, log);
    ASSERT_EQ(lines.texts.size(), 3u);
    EXPECT_EQ(lines.texts.back(), "Got unknown packet type (6) from other server.");
}

TEST(ScanDatagram, TheLimitMovesOnWhileItsCategoryIsOff) {
    Lines lines;
    FakeClock clock;
    DatagramLog log(clock.clock());
    const Bytes unknown = withCrc(words({kMagic, kBuild, 9}));
    setLogMask(0);
    answered(unknown, log);
    // Turned on within the same second: the line of this second was spent.
    setLogMask(0x100);
    answered(unknown, log);
    EXPECT_TRUE(lines.texts.empty());
    clock.now += 5;
    answered(unknown, log);
    EXPECT_EQ(lines.texts.size(), 1u);
}

TEST(RateLimiter, LetsOneLineThroughASecond) {
    FakeClock clock;
    RateLimiter limiter(clock.clock());
    EXPECT_TRUE(limiter.pass());
    EXPECT_FALSE(limiter.pass());
    clock.now += 1;
    EXPECT_TRUE(limiter.pass());
    EXPECT_FALSE(limiter.pass());
    clock.now += 100;
    EXPECT_TRUE(limiter.pass());
}

// A send side that has no room by the end of the wait costs the answer,
// not the program: the datagram is dropped with a line and nothing is left
// in the sender. The receiver of a socket nobody sends to stands in for a
// sender that never gets room, and a wait of zero gives up at once.
TEST(ScanAnswer, IsDroppedWhenTheSendSideHasNoRoom) {
    Lines lines;
    io::UDPClientSocket socket(64);
    io::UDPClientSocket silent(64);
    const uint8_t answer[4] = {1, 2, 3, 4};
    io::UDPAddress to;
    to.address = htonl(INADDR_LOOPBACK);
    to.port = 9;
    udp_send(socket, answer, sizeof answer, to, silent.receiver, utime(0, 0));
    EXPECT_EQ(lines.texts,
              std::vector<std::string>{
                  "Could not send to 127.0.0.1:9: no room to send; datagram dropped"});
    EXPECT_TRUE(socket.sender.isReady());
}

}  // namespace
}  // namespace broadcast
