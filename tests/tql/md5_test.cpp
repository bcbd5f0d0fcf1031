/*
 * Checks the MD5 class and its hex helpers against published digests and against libcrypto. The
 * same input is hashed in one call, byte by byte and in random pieces, because the digest must not
 * depend on how the data is split over update calls. A hash object can give its result repeatedly
 * and starts over only through reset.
 */
#include "tql/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5, Rfc1321Suite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [input, hex] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(security::md5Hex(input), hex);
        security::Md5 bytes;
        for (char ch : input) bytes.update(uint8_t(ch));
        uint8_t digest[16];
        bytes.final(digest);
        EXPECT_EQ(security::hexDigest(digest), hex);
    }
}

TEST(Md5, DigestSizeAndResultDoesNotReset) {
    security::Md5 h;
    EXPECT_EQ(h.digestSize(), 16u);
    h.update(3, "abc");
    uint8_t first[16], second[16];
    // Taking the result must leave the running state as it was: the second call has to give the
    // digest of "abc" again, and only reset brings back the digest of empty input.
    h.final(first);
    h.final(second);
    EXPECT_EQ(security::hexDigest(first), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(security::hexDigest(second), "900150983cd24fb0d6963f7d28e17f72");
    h.reset();
    h.final(first);
    EXPECT_EQ(security::hexDigest(first), "d41d8cd98f00b204e9800998ecf8427e");
}

std::string opensslMd5Hex(const std::vector<uint8_t>& data, size_t n) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), n, out, &len, EVP_md5(), nullptr);
    // MD5 fills the first 16 bytes of the larger buffer, which are the ones compared.
    return security::hexDigest(out);
}

// Every length around the block and padding boundaries, in random pieces,
// against libcrypto.
TEST(Md5, LengthsAndPiecesMatchLibcrypto) {
    // The fixed seed gives the same data and the same splits on each run, so a failing length can
    // be reproduced.
    std::mt19937 rng(11);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = uint8_t(rng());
    for (size_t len = 0; len <= data.size(); ++len) {
        security::Md5 h;
        size_t pos = 0;
        while (pos < len) {
            // Pieces run from 0 to 69 bytes, so some are empty and some exceed a 64-byte block. An
            // empty piece leaves pos alone and the loop draws again.
            size_t n = std::min<size_t>(rng() % 70, len - pos);
            h.update(n, data.data() + pos);
            pos += n;
        }
        uint8_t digest[16];
        h.final(digest);
        EXPECT_EQ(security::hexDigest(digest), opensslMd5Hex(data, len)) << len;
    }
}

TEST(Md5, HexDigestUsesLowerCaseHighDigitFirst) {
    uint8_t bytes[16];
    // Multiplying by 17 repeats the hex digit: 10 * 17 = 170 = 0xaa, and 15 * 17 = 255 still fits
    // a byte.
    for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(i * 17);
    EXPECT_EQ(security::hexDigest(bytes), "00112233445566778899aabbccddeeff");
}

}  // namespace
