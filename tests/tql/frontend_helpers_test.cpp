#include "tql/frontend_helpers.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/bignum_text.h"
#include "common/errors.h"
#include "tql/md5.h"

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

    tql::setPseudoRandomRequest([](int32_t, bool) { return std::string("ab"); });
    EXPECT_THROW(tql::pseudoRandomBytes(x, 3), error::EFatal);
    tql::setPseudoRandomRequest(nullptr);
}

}  // namespace
