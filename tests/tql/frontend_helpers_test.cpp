#include "tql/frontend_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/bignum_text.h"
#include "common/errors.h"
#include "tql/md5.h"
#include "tql/sibling_requests.h"

namespace {

TEST(FrontendHelpers, HallmarkDigestJoinsDecimalTexts) {
    auto a = security::fromString("12");
    auto b = security::fromString("345");
    EXPECT_EQ(tql::hallmarkDigest(a, b), security::md5Hex("12345"));
    EXPECT_EQ(tql::hallmarkDigest(b, a), security::md5Hex("34512"));
    EXPECT_EQ(tql::hallmarkDigest(security::fromString(""), a), security::md5Hex("012"));
}

TEST(FrontendHelpers, PseudoRandomBytesAsksForTheCount) {
    std::vector<int32_t> asked;
    tql::setPseudoRandomRequest([&](int32_t n, bool pure) {
        EXPECT_FALSE(pure);
        asked.push_back(n);
        return std::string(static_cast<std::size_t>(n), '\0');
    });
    uint8_t buf[4] = {7, 7, 7, 7};
    tql::pseudoRandomBytes(buf, 0);
    EXPECT_EQ(buf[0], 7);
    // Two fills of 32 bytes from an all-zero answer carry the system's own
    // randomness: they differ.
    uint8_t x[32], y[32];
    tql::pseudoRandomBytes(x, sizeof x);
    tql::pseudoRandomBytes(y, sizeof y);
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
    EXPECT_EQ(asked, (std::vector<int32_t>{0, 32, 32}));

    tql::setPseudoRandomRequest(nullptr);
}

// The bytes of key material ask the supervisor to prefer its stored
// entropy, and are mixed with the kernel's like the front end's.
TEST(FrontendHelpers, KeyMaterialPrefersStoredEntropy) {
    std::vector<int32_t> asked;
    tql::setPseudoRandomRequest([&](int32_t n, bool pure) {
        EXPECT_TRUE(pure);
        asked.push_back(n);
        return std::string(static_cast<std::size_t>(n), '\0');
    });
    uint8_t x[32], y[32];
    daemonRandomBytes(x, sizeof x);
    tql::DaemonRandomSource source;
    security::RandomSource& keys = source;
    keys.fill(y, sizeof y);
    EXPECT_NE(std::memcmp(x, y, sizeof x), 0);
    EXPECT_EQ(asked, (std::vector<int32_t>{32, 32}));
    tql::setPseudoRandomRequest(nullptr);
}

// One rule for a short answer, whichever way the bytes are asked for: the
// request fails and the buffer is left as it was. A longer answer gives its
// first bytes.
TEST(FrontendHelpers, AShortAnswerFailsThroughEveryCaller) {
    struct Case {
        std::string answer;
        std::size_t count;
        bool fails;
    };
    using Fill = std::function<void(uint8_t*, std::size_t)>;
    const Fill fills[] = {[](uint8_t* p, std::size_t n) { tql::pseudoRandomBytes(p, n); },
                          [](uint8_t* p, std::size_t n) { daemon_fill(p, n); },
                          [](uint8_t* p, std::size_t n) { daemonRandomBytes(p, n); }};
    for (const Case& c : {Case{"", 8, true}, Case{"abc", 4, true}, Case{"abcd", 4, false},
                          Case{"abcdefgh", 4, false}, Case{"", 0, false}}) {
        tql::setPseudoRandomRequest([&](int32_t, bool) { return c.answer; });
        for (const Fill& fill : fills) {
            uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            const uint8_t before[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            if (c.fails) {
                try {
                    fill(buf, c.count);
                    ADD_FAILURE() << "no failure for " << c.answer.size() << " of " << c.count;
                } catch (const error::ESystemError& e) {
                    EXPECT_EQ(e.text(), "Supervisor answered " + std::to_string(c.answer.size()) +
                                            " random bytes for " + std::to_string(c.count));
                }
                EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0);
            } else {
                EXPECT_NO_THROW(fill(buf, c.count));
                EXPECT_EQ(std::memcmp(buf + c.count, before + c.count, sizeof buf - c.count), 0);
            }
        }
    }
    tql::setPseudoRandomRequest(nullptr);
}

}  // namespace
