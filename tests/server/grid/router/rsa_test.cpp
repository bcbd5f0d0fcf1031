// Textbook RSA of the grid's negotiation against GMP's modular power, the
// block sizes and every error text.
#include "server/grid/router/rsa.h"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "common/syserror.h"
#include "tests/common/gmp_oracle.h"
#include "tests/server/grid/router/test_keys.h"

namespace {

using security::BigNum;
using security::RsaKey;
using testing_support::toBigNum;
using testing_support::toMpz;

// Runs f and hands back the text of the ENumeric it throws, or an empty string when it returns
// normally, so a check that fails to fire shows up as a mismatch with the expected text. Other
// exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const error::ENumeric& e) {
        return e.message();
    }
    return "";
}

// The engine is seeded explicitly and mt19937's sequence is fixed by the standard, so a seed gives
// the same bytes on every run. Each byte is the low 8 bits of one draw.
std::string randomBytes(std::size_t n, uint32_t seed) {
    std::mt19937 engine(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(engine());
    return s;
}

// The reference result, b^e mod m computed by GMP, independent of the BigNum arithmetic under
// test.
mpz_class powm(const mpz_class& b, const mpz_class& e, const mpz_class& m) {
    mpz_class r;
    mpz_powm(r.get_mpz_t(), b.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
    return r;
}

// A block read least significant byte first.
mpz_class littleEndian(const std::string& bytes) {
    mpz_class v;
    // The -1 puts the least significant word first and the 1 makes each word one byte, so the
    // bytes 01 02 read as 0x0201 = 513.
    mpz_import(v.get_mpz_t(), bytes.size(), -1, 1, 0, 0, bytes.data());
    return v;
}

// The parameter is the modulus length in bits.
class RsaKeys : public ::testing::TestWithParam<uint32_t> {};

TEST_P(RsaKeys, SignaturesAreTheOfferRaisedToThePrivateExponent) {
    const RsaKey& key = routertest::fixedKey(GetParam(), 1);
    for (uint32_t seed = 0; seed < 4; ++seed) {
        // One byte less than the modulus keeps m below n: for 512 bits, 63 bytes stay under 2^504.
        // Signing therefore accepts it, and m + 1 further down is still a different residue.
        const BigNum m = toBigNum(littleEndian(randomBytes(GetParam() / 8 - 1, seed)));
        const BigNum s = security::rsaSign(m, key);
        EXPECT_EQ(toMpz(s), powm(toMpz(m), toMpz(key.d), toMpz(key.n)));
        EXPECT_TRUE(security::rsaVerify(s, m, routertest::publicKey(key)));
        EXPECT_FALSE(security::rsaVerify(s, m + BigNum(1), routertest::publicKey(key)));
    }
}

TEST_P(RsaKeys, BlocksEncryptAndDecryptBackWithAndWithoutChaining) {
    const RsaKey& key = routertest::fixedKey(GetParam(), 2);
    // Cleartext blocks round down so that their value stays below the modulus, cipher blocks round
    // up so that any residue fits: 63 and 64 bytes for 512 bits, 127 and 128 for 1024.
    const std::size_t plain = (GetParam() - 1) / 8;
    const std::size_t cipher = (GetParam() + 7) / 8;
    for (int chaining : {0, 1}) {
        std::string text = randomBytes(300, 7);
        // 300 bytes need 15 more to fill five 63-byte blocks, or 81 more to fill three of 127.
        text.append(security::rsaPadLength(text.size(), key), '\x01');
        ASSERT_EQ(text.size() % plain, 0u);
        std::string out;
        security::rsaEncrypt(out, text, routertest::publicKey(key), chaining);
        ASSERT_EQ(out.size(), text.size() / plain * cipher);
        // Only the unchained form is compared block by block with a plain modular power; the
        // chained form is held to its length and the round trip.
        if (chaining == 0) {
            // Each block is the cleartext block raised to e, written with
            // its least significant byte first.
            for (std::size_t b = 0; b < text.size() / plain; ++b) {
                const mpz_class c =
                    powm(littleEndian(text.substr(b * plain, plain)), toMpz(key.e), toMpz(key.n));
                EXPECT_EQ(littleEndian(out.substr(b * cipher, cipher)), c) << b;
            }
        }
        std::string back;
        security::rsaDecrypt(back, out, key, chaining);
        EXPECT_EQ(back, text) << chaining;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaKeys, ::testing::Values(512u, 1024u),
                         [](const auto& info) { return "Bits" + std::to_string(info.param); });

TEST(Rsa, A1024BitKeyHas127ByteCleartextAnd128ByteCipherBlocks) {
    const RsaKey& key = routertest::fixedKey(1024, 1);
    // 300 = 2 · 127 + 46, which leaves 81 to fill; 254 is exactly two blocks and needs no padding.
    EXPECT_EQ(security::rsaPadLength(300, key), 81u);
    EXPECT_EQ(security::rsaPadLength(254, key), 0u);
    std::string text(381, 'x'), out;
    security::rsaEncrypt(out, text, key, 0);
    EXPECT_EQ(out.size(), 384u);
    EXPECT_EQ(errorOf([&] { security::rsaDecrypt(out, std::string(130, 'x'), key, 0); }),
              "Ciphertext not properly sized for RSA decryption");
}

TEST(Rsa, LeadingZeroBytesOfADecryptedBlockAreKept) {
    const RsaKey& key = routertest::fixedKey(512, 3);
    // Read least significant byte first, this block is just the number 5, so its 62 high zero
    // bytes come back only if decryption writes the full block width.
    std::string text(63, '\0');
    text[0] = 5;
    std::string out, back;
    security::rsaEncrypt(out, text, key, 0);
    security::rsaDecrypt(back, out, key, 0);
    EXPECT_EQ(back, text);
}

TEST(Rsa, ANineBitModulusHasOneByteBlocks) {
    // n = 17 · 23 = 391 (9 bits), e = 3, d = 235.
    const RsaKey key{BigNum(391), BigNum(3), BigNum(235)};
    // With (9 - 1) / 8 = 1 byte of cleartext per block, every length is already a multiple. Each
    // residue takes two bytes, so three characters become six.
    EXPECT_EQ(security::rsaPadLength(5, key), 0u);
    std::string out, back;
    security::rsaEncrypt(out, "abc", key, 1);
    EXPECT_EQ(out.size(), 6u);
    security::rsaDecrypt(back, out, key, 1);
    EXPECT_EQ(back, "abc");
}

TEST(Rsa, SigningTheModulusItselfGivesZero) {
    const RsaKey& key = routertest::fixedKey(512, 1);
    // The size check refuses only values above n, so n itself gets through and n^d mod n is 0.
    EXPECT_TRUE(security::rsaSign(key.n, key).isZero());
    EXPECT_EQ(errorOf([&] { security::rsaSign(key.n + BigNum(1), key); }),
              "RSA Cannot sign message larger than modulus");
}

TEST(Rsa, EveryCheckNamesItsFault) {
    const RsaKey& good = routertest::fixedKey(512, 1);
    // 251 fits in 8 bits, which leaves (8 - 1) / 8 = 0 whole bytes of cleartext per block.
    const RsaKey eightBits{BigNum(251), BigNum(3), BigNum(7)};
    const RsaKey zero{};
    const RsaKey noPrivate = routertest::publicKey(good);
    const RsaKey noPublic{good.n, BigNum(), good.d};
    std::string out;
    // The small value 2 passes the size checks, so the exponent checks are reached. Empty input
    // with a bad modulus must still throw, and the zero modulus has to be caught ahead of the
    // 8-bit rule to get its own text.
    const struct {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"RSA Cannot sign message larger than modulus",
         [&] { security::rsaSign(good.n + BigNum(1), good); }},
        {"RSA signature given zero private exponent",
         [&] { security::rsaSign(BigNum(2), noPrivate); }},
        {"RSA cannot verify signatures larger than modulus",
         [&] { security::rsaVerify(good.n + BigNum(1), BigNum(2), good); }},
        {"RSA verify given zero public exponent",
         [&] { security::rsaVerify(BigNum(2), BigNum(2), noPublic); }},
        {"RSA key must be longer than 8 bits for cleartext padding",
         [&] { security::rsaPadLength(3, eightBits); }},
        {"Cannot RSA encrypt with a zero-length modulo",
         [&] { security::rsaEncrypt(out, "", zero, 0); }},
        {"RSA encryption requires modulo longer than 8 bits",
         [&] { security::rsaEncrypt(out, "", eightBits, 0); }},
        {"Cleartext not properly padded for RSA encryption",
         [&] { security::rsaEncrypt(out, "abc", good, 0); }},
        {"Cannot RSA decrypt with a zero-length modulo",
         [&] { security::rsaDecrypt(out, "", zero, 0); }},
        {"RSA decryption requires modulo longer than 8 bits",
         [&] { security::rsaDecrypt(out, "", eightBits, 0); }},
        {"Ciphertext not properly sized for RSA decryption",
         [&] { security::rsaDecrypt(out, "abc", good, 0); }},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.call), c.text);
}

TEST(Rsa, EmptyCleartextGivesEmptyCiphertext) {
    // Starts non-empty to prove that the old contents are dropped even when there is no block to
    // write.
    std::string out = "stale";
    security::rsaEncrypt(out, "", routertest::fixedKey(512, 1), 0);
    EXPECT_TRUE(out.empty());
}

}  // namespace
