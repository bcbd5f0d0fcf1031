#include "common/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct CrcCase {
    std::string input;
    uint32_t crc;
};

TEST(Crc32, PublishedValues) {
    const CrcCase cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(security::crc32(c.input), c.crc);
        security::Crc32 h;
        h.update(c.input.size(), c.input.data());
        EXPECT_EQ(h.value(), c.crc);
    }
}

TEST(Crc32, FreshObjectHasValueZeroAndDigestSizeFour) {
    security::Crc32 h;
    EXPECT_EQ(h.value(), 0u);
    EXPECT_EQ(h.digestSize(), 4u);
    h.update(0, nullptr);
    EXPECT_EQ(h.value(), 0u);
}

TEST(Crc32, FinalWritesMostSignificantByteFirstAndKeepsState) {
    security::Crc32 h;
    h.update(9, "123456789");
    uint8_t out[4];
    h.final(out);
    EXPECT_EQ(out[0], 0xCB);
    EXPECT_EQ(out[1], 0xF4);
    EXPECT_EQ(out[2], 0x39);
    EXPECT_EQ(out[3], 0x26);
    EXPECT_EQ(h.value(), 0xCBF43926u);  // reading does not reset
    h.reset();
    EXPECT_EQ(h.value(), 0u);
}

TEST(Crc32, ByteUpdateReturnsRegister) {
    security::Crc32 h;
    uint32_t reg = h.update(uint8_t('a'));
    EXPECT_EQ(reg ^ 0xFFFFFFFFu, 0xE8B7BE43u);
}

// Any split of the input, including single bytes, gives the one-piece result;
// every length around the wide loop's stride is checked against zlib.
TEST(Crc32, PiecesAndLengthsMatchZlib) {
    std::mt19937 rng(7);
    std::vector<uint8_t> data(1000);
    for (auto& b : data) b = uint8_t(rng());
    for (size_t len = 0; len <= 70; ++len) {
        uint32_t want = uint32_t(::crc32(0L, data.data(), uInt(len)));
        EXPECT_EQ(security::crc32(data.data(), len), want) << len;
        security::Crc32 bytes;
        for (size_t i = 0; i < len; ++i) bytes.update(data[i]);
        EXPECT_EQ(bytes.value(), want) << len;
    }
    for (int round = 0; round < 50; ++round) {
        security::Crc32 h;
        size_t pos = 0;
        while (pos < data.size()) {
            size_t n = std::min<size_t>(rng() % 40, data.size() - pos);
            h.update(n, data.data() + pos);
            pos += n;
        }
        EXPECT_EQ(h.value(), uint32_t(::crc32(0L, data.data(), uInt(data.size()))));
    }
}

// Through the interface, as the upgrade check uses it.
TEST(Crc32, WorksThroughHashInterface) {
    security::Crc32 crc;
    security::Hash& h = crc;
    h.update(4, "1234");
    h.update(5, "56789");
    uint8_t out[4];
    h.final(out);
    EXPECT_EQ(out[0], 0xCB);
    EXPECT_EQ(out[3], 0x26);
}

}  // namespace

namespace {

std::vector<uint8_t> digestOf(security::Hash& h) {
    std::vector<uint8_t> out(h.digestSize());
    h.final(out.data());
    return out;
}

// The digest of a stream is the CRC-32 of its even bytes and then that of
// its odd bytes; the first two are the digests of an empty continuous and an
// empty enum series (their datatype word alone).
TEST(Crc2x32, DigestsEvenBytesThenOddBytes) {
    struct Case {
        std::vector<uint8_t> input;
        std::vector<uint8_t> digest;
    };
    const Case cases[] = {
        {{0, 0, 0, 1}, {0x41, 0xd9, 0x12, 0xff, 0x36, 0xde, 0x22, 0x69}},
        {{0, 0, 0, 2}, {0x41, 0xd9, 0x12, 0xff, 0xaf, 0xd7, 0x73, 0xd3}},
        {{}, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        security::Crc2x32 h;
        h.update(c.input.size(), c.input.data());
        const std::vector<uint8_t>& want = c.digest;
        EXPECT_EQ(digestOf(h), want) << c.input.size();
        EXPECT_EQ(h.digestSize(), 8u);
    }
}

// The alternation runs across updates of any length, single bytes included,
// and only a reset starts it again at A.
TEST(Crc2x32, AlternationContinuesAcrossUpdates) {
    std::mt19937 rng(11);
    std::vector<uint8_t> data(3000);
    for (auto& b : data) b = uint8_t(rng());
    std::string evens, odds;
    for (size_t i = 0; i < data.size(); ++i) (i % 2 ? odds : evens).push_back(char(data[i]));
    security::Crc2x32 whole;
    whole.update(data.size(), data.data());
    EXPECT_EQ(whole.even().value(), security::crc32(evens));
    EXPECT_EQ(whole.odd().value(), security::crc32(odds));
    for (int round = 0; round < 20; ++round) {
        security::Crc2x32 h;
        h.update(3, "xyz");
        h.reset();
        size_t pos = 0;
        while (pos < data.size()) {
            const size_t n = std::min<size_t>(rng() % 1100, data.size() - pos);
            if (n == 1) {
                EXPECT_EQ(h.update(data[pos]), 0u);
            } else {
                h.update(n, data.data() + pos);
            }
            pos += n;
        }
        EXPECT_EQ(digestOf(h), digestOf(whole)) << round;
    }
}

}  // namespace
