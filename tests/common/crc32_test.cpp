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
