#include "agentwire/md5_calls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

std::string digestOf(const std::string& input, std::size_t piece) {
    agent::md5_context context;
    agent::md5_init(context);
    for (std::size_t at = 0; at < input.size(); at += piece)
        agent::md5_update(context, input.data() + at, std::min(piece, input.size() - at));
    uint8_t digest[16];
    agent::md5_final(digest, context);
    return security::hexDigest(digest);
}

// The suite of RFC 1321, appendix A.5, whole and in pieces that cross the
// 64-octet blocks at every offset.
TEST(Md5Calls, Rfc1321SuiteInPieces) {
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
    for (const auto& [input, hex] : cases)
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{1000}})
            EXPECT_EQ(digestOf(input, piece), hex) << input << " in pieces of " << piece;
}

TEST(Md5Calls, MatchLibcryptoAcrossBlockBoundaries) {
    std::mt19937 rng(94);
    std::string data(300, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    for (std::size_t n : {55, 56, 57, 63, 64, 65, 119, 120, 128, 129, 300}) {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(data.data(), n, out, &len, EVP_md5(), nullptr);
        const std::string head = data.substr(0, n);
        EXPECT_EQ(digestOf(head, 1 + rng() % 70), security::hexDigest(out)) << n;
    }
}

TEST(Md5Calls, FinalWipesTheContext) {
    agent::md5_context context;
    agent::md5_init(context);
    agent::md5_update(context, "secret key material", 19);
    uint8_t digest[16];
    agent::md5_final(digest, context);
    const agent::md5_context::State s = context.state();
    EXPECT_EQ(s.a | s.b | s.c | s.d, 0u);
    EXPECT_EQ(s.bits, 0u);
    const uint8_t zeros[64] = {};
    EXPECT_EQ(std::memcmp(s.block, zeros, 64), 0);
    // A wiped context starts again after md5_init.
    agent::md5_init(context);
    agent::md5_final(digest, context);
    EXPECT_EQ(security::hexDigest(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
