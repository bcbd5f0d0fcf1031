/*
 * Checks AES at three levels: the key schedules and block functions, the crypto::AESCipher
 * wrapper, and the encryption of payloads under a SharedSecret. The low-level tests compare with
 * published vectors and with libcrypto, so a mistake made alike in both directions still shows.
 * The upper tests build on that layer and compare results reached by different routes. Keys and
 * vectors are written as hex text, which hex and toHex convert from and to bytes. The tests also
 * keep three kinds of failure apart: result codes, exceptions for bad input and aborts for misuse
 * by the caller.
 */
#include "tql/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "common/errors.h"

namespace {

// Two digits make one byte, and the loop needs both of them, so a lone last digit is dropped:
// "abc" gives the single byte 0xab.
std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// High half of the byte first: 0xa7 gives 'a' from 0xa7 >> 4 = 10, then '7' from 0xa7 & 15. The
// digits are lower case and results are compared as strings, so expected texts must be lower case
// as well.
std::string toHex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::string toHex(const std::vector<uint8_t>& v) { return toHex(v.data(), v.size()); }

// FIPS-197 appendix C: one block under 128-, 192- and 256-bit keys.
TEST(AesEngine, Fips197AppendixC) {
    struct Case {
        int bits;
        const char* key;
        const char* cipher;
    } cases[] = {
        {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const auto plain = hex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        AesKeySchedule enc, dec;
        AesChainState ecb;
        // A schedule serves one direction only, so each key is expanded twice. ResultCodes shows
        // that the decrypting function refuses an encrypting schedule.
        ASSERT_EQ(aesSetupKey(&enc, AES_DIR_ENCRYPT, c.bits, c.key), 1);
        ASSERT_EQ(aesSetupKey(&dec, AES_DIR_DECRYPT, c.bits, c.key), 1);
        ASSERT_EQ(aesSetupChain(&ecb, AES_MODE_ECB, nullptr), 1);
        // 128 / 32 + 6 = 10 rounds, 192 gives 12 and 256 gives 14.
        EXPECT_EQ(enc.rounds, c.bits / 32 + 6);
        uint8_t out[16], back[16];
        // Lengths go in and come back in bits: 128 is one 16-byte block, and the return value is
        // the number of bits processed.
        EXPECT_EQ(aesEncryptBlocks(&ecb, &enc, plain.data(), 128, out), 128);
        EXPECT_EQ(toHex(out, 16), c.cipher);
        EXPECT_EQ(aesDecryptBlocks(&ecb, &dec, out, 128, back), 128);
        EXPECT_EQ(toHex(back, 16), toHex(plain));
    }
}

// FIPS-197 appendix A: words of the expanded keys, held big-endian.
TEST(AesEngine, Fips197KeyExpansion) {
    AesKeySchedule s128, s192, s256;
    ASSERT_EQ(aesSetupKey(&s128, AES_DIR_ENCRYPT, 128, "2b7e151628aed2a6abf7158809cf4f3c"), 1);
    // The first words are the key itself, four bytes to a word with the first byte on top: 2b 7e
    // 15 16 becomes 0x2b7e1516.
    EXPECT_EQ(s128.roundKeys[0], 0x2b7e1516u);
    // A 128-bit key fills words 0 to 3, so word 4 is the first derived one. The last is 43, as 10
    // rounds need 4 * (10 + 1) = 44 words.
    EXPECT_EQ(s128.roundKeys[4], 0xa0fafe17u);
    EXPECT_EQ(s128.roundKeys[43], 0xb6630ca6u);
    ASSERT_EQ(aesSetupKey(&s192, AES_DIR_ENCRYPT, 192,
                          "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"),
              1);
    // Six key words come first here, and 12 rounds make 52 words, so 6 and 51 are the first and
    // last derived words.
    EXPECT_EQ(s192.roundKeys[6], 0xfe0c91f7u);
    EXPECT_EQ(s192.roundKeys[51], 0x01002202u);
    ASSERT_EQ(aesSetupKey(&s256, AES_DIR_ENCRYPT, 256,
                          "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
              1);
    // With eight key words and 14 rounds there are 60 words, and the derived ones run from 8 to
    // 59.
    EXPECT_EQ(s256.roundKeys[8], 0x9ba35411u);
    EXPECT_EQ(s256.roundKeys[59], 0x706c631eu);
}

const char* const kSp80038aPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// One row of the parameterised test below. The name becomes the suffix of the test's name, so it
// must be unique and made of letters and digits.
struct ModeCase {
    const char* name;
    int mode;
    int bits;
    const char* key;
    const char* cipher;
};

class Sp80038a : public testing::TestWithParam<ModeCase> {};

// SP 800-38A F.1 (ECB) and F.2 (CBC), four blocks; also in pieces of one
// block, since a CBC chaining state carries over between calls.
TEST_P(Sp80038a, EncryptsAndDecrypts) {
    const auto& c = GetParam();
    // ECB has no chaining block, so its state is set up without an IV. All the CBC vectors start
    // from this same one.
    const char* iv = c.mode == AES_MODE_CBC ? "000102030405060708090a0b0c0d0e0f" : nullptr;
    const auto plain = hex(kSp80038aPlain);
    AesKeySchedule enc, dec;
    ASSERT_EQ(aesSetupKey(&enc, AES_DIR_ENCRYPT, c.bits, c.key), 1);
    ASSERT_EQ(aesSetupKey(&dec, AES_DIR_DECRYPT, c.bits, c.key), 1);
    {
        // Each pass sets up its own state. In CBC the chaining block moves on with every call, so
        // a reused state would start the next pass from the last cipher block instead of the IV.
        AesChainState state;
        ASSERT_EQ(aesSetupChain(&state, c.mode, iv), 1);
        std::vector<uint8_t> out(64);
        EXPECT_EQ(aesEncryptBlocks(&state, &enc, plain.data(), 512, out.data()), 512);
        EXPECT_EQ(toHex(out), c.cipher);
    }
    {
        AesChainState state;
        ASSERT_EQ(aesSetupChain(&state, c.mode, iv), 1);
        std::vector<uint8_t> out(64);
        // The state is set up once, before the loop. Block i is then chained to block i - 1 from
        // the previous call, and the joined output must equal that of the single 512-bit call.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(
                aesEncryptBlocks(&state, &enc, plain.data() + 16 * i, 128, out.data() + 16 * i),
                128);
        EXPECT_EQ(toHex(out), c.cipher);
    }
    {
        AesChainState state;
        ASSERT_EQ(aesSetupChain(&state, c.mode, iv), 1);
        // Decrypting in place overwrites the cipher block that CBC needs for the following one, so
        // this passes only if the function saves that block before it writes the output.
        auto data = hex(c.cipher);
        for (int i = 0; i < 4; ++i)  // in place, block by block
            EXPECT_EQ(
                aesDecryptBlocks(&state, &dec, data.data() + 16 * i, 128, data.data() + 16 * i),
                128);
        EXPECT_EQ(toHex(data), kSp80038aPlain);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Sp80038a,
    testing::Values(ModeCase{"EcbAes128", AES_MODE_ECB, 128, "2b7e151628aed2a6abf7158809cf4f3c",
                             "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
                             "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
                    ModeCase{"EcbAes192", AES_MODE_ECB, 192,
                             "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                             "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
                             "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
                    ModeCase{"EcbAes256", AES_MODE_ECB, 256,
                             "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                             "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
                             "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
                    ModeCase{"CbcAes128", AES_MODE_CBC, 128, "2b7e151628aed2a6abf7158809cf4f3c",
                             "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                             "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
                    ModeCase{"CbcAes192", AES_MODE_CBC, 192,
                             "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
                             "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
                             "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
                    ModeCase{"CbcAes256", AES_MODE_CBC, 256,
                             "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                             "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"}),
    [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Random keys and data against libcrypto, for every key length and both modes.
TEST(AesEngine, MatchesLibcrypto) {
    // The fixed seed gives the same keys and data on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (int bits : {128, 192, 256}) {
        for (int mode : {AES_MODE_ECB, AES_MODE_CBC}) {
            for (int round = 0; round < 20; ++round) {
                // rng() % 8 is 0 to 7, so the data is 1 to 8 whole blocks, 16 to 128 bytes. It
                // must be whole blocks because neither side pads here.
                std::vector<uint8_t> key(size_t(bits / 8)), iv(16), plain(16 * (1 + rng() % 8));
                for (auto& b : key) b = uint8_t(rng());
                for (auto& b : iv) b = uint8_t(rng());
                for (auto& b : plain) b = uint8_t(rng());
                // The engine reads key and IV as hex text while libcrypto takes the raw bytes, so
                // both forms are made from the same random values.
                std::string keyText = toHex(key), ivText = toHex(iv);
                AesKeySchedule enc;
                AesChainState state;
                ASSERT_EQ(aesSetupKey(&enc, AES_DIR_ENCRYPT, bits, keyText.c_str()), 1);
                ASSERT_EQ(aesSetupChain(&state, mode, ivText.c_str()), 1);
                std::vector<uint8_t> ours(plain.size());
                // The length is converted to bits: 48 bytes are passed as 384. The result is not
                // checked here, but a short run would leave zeros in the output and fail the
                // comparison.
                aesEncryptBlocks(&state, &enc, plain.data(), int64_t(plain.size()) * 8,
                                 ours.data());

                const EVP_CIPHER* cipher = mode == AES_MODE_ECB
                                               ? (bits == 128   ? EVP_aes_128_ecb()
                                                  : bits == 192 ? EVP_aes_192_ecb()
                                                                : EVP_aes_256_ecb())
                                               : (bits == 128   ? EVP_aes_128_cbc()
                                                  : bits == 192 ? EVP_aes_192_cbc()
                                                                : EVP_aes_256_cbc());
                EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
                EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
                // With padding off and whole blocks going in, EVP_EncryptUpdate delivers all the
                // output itself, and no final call is needed.
                EVP_CIPHER_CTX_set_padding(ctx, 0);
                std::vector<uint8_t> theirs(plain.size());
                int len = 0;
                EVP_EncryptUpdate(ctx, theirs.data(), &len, plain.data(), int(plain.size()));
                EVP_CIPHER_CTX_free(ctx);
                ASSERT_EQ(toHex(ours), toHex(theirs)) << bits << " " << mode;

                // And back, in place, as a stream deciphers what it read.
                AesKeySchedule dec;
                // Decryption must start from the IV again. The encrypting state has already moved
                // on to the last cipher block in CBC.
                AesChainState back;
                ASSERT_EQ(aesSetupKey(&dec, AES_DIR_DECRYPT, bits, keyText.c_str()), 1);
                ASSERT_EQ(aesSetupChain(&back, mode, ivText.c_str()), 1);
                aesDecryptBlocks(&back, &dec, ours.data(), int64_t(ours.size()) * 8, ours.data());
                ASSERT_EQ(toHex(ours), toHex(plain)) << bits << " " << mode;
            }
        }
    }
}

TEST(AesEngine, ResultCodes) {
    AesKeySchedule s;
    AesChainState st;
    const char* key = "000102030405060708090a0b0c0d0e0f";
    // Negative results tell the causes apart: -3 for no schedule, -1 for a bad direction, -2 for a
    // bad key length or key text, -4 for a bad mode and -7 for a bad IV. Success is 1, so a caller
    // can't treat every nonzero result as good.
    EXPECT_EQ(aesSetupKey(nullptr, 0, 128, key), -3);
    EXPECT_EQ(aesSetupKey(&s, 2, 128, key), -1);
    EXPECT_EQ(aesSetupKey(&s, 0, 100, key), -2);
    EXPECT_EQ(aesSetupKey(&s, 0, 128, "000102030405060708090a0b0c0d0e0g"), -2);
    EXPECT_EQ(aesSetupKey(&s, 0, 128, "0001"), -2);  // too short: the end is not a digit
    EXPECT_EQ(aesSetupChain(&st, 3, nullptr), -4);
    EXPECT_EQ(aesSetupChain(&st, AES_MODE_CBC, "zz0102030405060708090a0b0c0d0e0f"), -7);

    // The block calls below need a valid schedule and state, so both are set up again after the
    // failed attempts above.
    ASSERT_EQ(aesSetupKey(&s, AES_DIR_ENCRYPT, 128, key), 1);
    ASSERT_EQ(aesSetupChain(&st, AES_MODE_ECB, nullptr), 1);
    uint8_t buf[32] = {};
    EXPECT_EQ(aesEncryptBlocks(nullptr, &s, buf, 128, buf), -5);
    EXPECT_EQ(aesEncryptBlocks(&st, nullptr, buf, 128, buf), -5);
    EXPECT_EQ(aesDecryptBlocks(&st, &s, buf, 128, buf), -5);  // schedule of the other direction
    // Missing input or a zero length is not an error but nothing to do, and gives 0. A missing
    // state or schedule gives -5.
    EXPECT_EQ(aesEncryptBlocks(&st, &s, nullptr, 128, buf), 0);
    EXPECT_EQ(aesEncryptBlocks(&st, &s, buf, 0, buf), 0);
    // 200 bits hold one whole block of 128. The other 72 bits are left out of the count, so a
    // caller must compare the result with the length it asked for.
    EXPECT_EQ(aesEncryptBlocks(&st, &s, buf, 200, buf), 128);  // a remainder is ignored
    EXPECT_EQ(aesEncryptBlocks(&st, &s, buf, 256, buf), 256);
}

// ---- crypto::AESCipher ----

TEST(AesCipher, ShortKeyTextGetsLeadingZeros) {
    // "7" stands for 31 zeros and a 7, so the digit lands in the last key byte. Padding on the
    // right would give another key and another block.
    crypto::AESCipher shortText("7", crypto::AESCipher::MODE_ECB);
    crypto::AESCipher fullText("00000000000000000000000000000007", crypto::AESCipher::MODE_ECB);
    uint8_t a[16] = {1, 2, 3}, b[16] = {1, 2, 3};
    shortText.encryptBlock(a, a);
    fullText.encryptBlock(b, b);
    EXPECT_EQ(toHex(a, 16), toHex(b, 16));
    EXPECT_EQ(shortText.keySize(), 16u);
    EXPECT_EQ(shortText.blockSize(), 16u);
}

TEST(AesCipher, EcbIsTheFipsCipherAndRepeats) {
    const char* key = "000102030405060708090A0B0C0D0E0F";  // upper case digits too
    crypto::AESCipher one(key, crypto::AESCipher::MODE_ECB);
    crypto::AESCipher two(key, crypto::AESCipher::MODE_ECB);
    const auto plain = hex("00112233445566778899aabbccddeeff");
    uint8_t a[16], b[16], c[16];
    // The output comes first and the input second, the other way round from aesEncryptBlocks.
    two.encryptBlock(b, plain.data());
    one.encryptBlock(a, plain.data());
    // The same object enciphers the same block a second time. ECB carries nothing over between
    // calls, so c must equal a.
    one.encryptBlock(c, plain.data());
    EXPECT_EQ(toHex(a, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(toHex(b, 16), toHex(a, 16));
    EXPECT_EQ(toHex(c, 16), toHex(a, 16));
    one.decryptBlock(a, a);
    EXPECT_EQ(toHex(a, 16), toHex(plain));
}

TEST(AesCipher, CbcChainsAcrossCalls) {
    const char* key = "2b7e151628aed2a6abf7158809cf4f3c";
    crypto::AESCipher cbc(key, crypto::AESCipher::MODE_CBC);
    uint8_t block[16] = {9, 8, 7}, first[16], second[16], fresh[16];
    cbc.encryptBlock(first, block);
    // Same object, same plain block: the second result differs because it is chained to the first
    // cipher block.
    cbc.encryptBlock(second, block);
    EXPECT_NE(toHex(first, 16), toHex(second, 16));
    crypto::AESCipher other(key, crypto::AESCipher::MODE_CBC);
    // A new object starts from the same chaining block as the first one did, so its first result
    // matches.
    other.encryptBlock(fresh, block);
    EXPECT_EQ(toHex(fresh, 16), toHex(first, 16));

    crypto::AESCipher receiver(key, crypto::AESCipher::MODE_CBC);
    // The receiver must take the blocks in the order they were enciphered, since the second is
    // undone with the first cipher block.
    receiver.decryptBlock(first, first);
    receiver.decryptBlock(second, second);
    EXPECT_EQ(toHex(first, 16), toHex(block, 16));
    EXPECT_EQ(toHex(second, 16), toHex(block, 16));
}

TEST(AesCipher, BadKeyTextIsRefused) {
    // The length is right at 32 digits, and only the last two characters are not hex. Bad text
    // raises an exception, whereas text that is too long aborts.
    EXPECT_THROW(crypto::AESCipher("00112233445566778899aabbccddeexx", 0), error::EFatal);
}

using AesCipherDeathTest = testing::Test;

TEST(AesCipherDeathTest, ProgrammingErrorsAbort) {
    // 33 digits are one more than a 128-bit key holds. EXPECT_DEATH runs the statement in a child
    // process, so the abort doesn't end the test program.
    EXPECT_DEATH(crypto::AESCipher(std::string(33, '1'), 0),
                 "Assertion failed: Too long key used for AESCipher");
    EXPECT_DEATH(
        {
            crypto::AESCipher c("1", 0);
            c.setKey("2");
        },
        "Assertion failed: Cannot alter AES key on the fly");
}

// ---- Shared secrets ----

SharedSecret secretOf(uint32_t code, const std::vector<uint8_t>& bigEndian) {
    SharedSecret s;
    s.sizeCode = code;
    s.key.setBytes(bigEndian.data(), bigEndian.size());
    return s;
}

TEST(SharedSecretAes, KeyBitsAndPadLength) {
    SharedSecret s128 = secretOf(0, {1}), s192 = secretOf(1, {1}), s256 = secretOf(2, {1});
    EXPECT_EQ(aesKeyBits(s128), 128);
    EXPECT_EQ(aesKeyBits(s192), 192);
    EXPECT_EQ(aesKeyBits(s256), 256);
    std::string t20(20, 'x'), t32(32, 'x');
    // The result is the number of bytes to add, not the padded length: 20 + 12 = 32.
    EXPECT_EQ(aesPadLength(t20, s256), 12u);
    EXPECT_EQ(aesPadLength(t20, s128), 12u);
    EXPECT_EQ(aesPadLength(t32, s256), 0u);
    EXPECT_EQ(aesPadLength(t32, s128), 0u);
    // 192-bit secrets pad to whole AES blocks and whole key lengths: 48.
    EXPECT_EQ(aesPadLength(t20, s192), 28u);
    EXPECT_EQ(aesPadLength(std::string(48, 'x'), s192), 0u);
    // Empty text needs no pad, so it stays empty rather than growing to a whole unit.
    EXPECT_EQ(aesPadLength("", s128), 0u);
}

// The key bytes are the number's bytes, least significant first: a secret
// whose number is 0x0f0e...00 keys AES with 00 01 02 ... 0f.
TEST(SharedSecretAes, RawKeyIsTheNumberLeastSignificantByteFirst) {
    std::vector<uint8_t> bigEndian;
    for (int i = 15; i >= 0; --i) bigEndian.push_back(uint8_t(i));
    SharedSecret s = secretOf(0, bigEndian);
    AesKeySchedule fromSecret, fromText;
    makeRawAesKey(&fromSecret, AES_DIR_ENCRYPT, s);
    ASSERT_EQ(aesSetupKey(&fromText, AES_DIR_ENCRYPT, 128, "000102030405060708090a0b0c0d0e0f"), 1);
    // A schedule made from raw bytes has no hex text to keep, so its key text is left empty.
    EXPECT_EQ(fromSecret.keyText[0], '\0');
    EXPECT_EQ(std::vector<uint32_t>(fromSecret.roundKeys, fromSecret.roundKeys + 44),
              std::vector<uint32_t>(fromText.roundKeys, fromText.roundKeys + 44));
    // A short number is padded with zero bytes at the top.
    SharedSecret small = secretOf(2, {0x01, 0x02});
    AesKeySchedule padded, text;
    makeRawAesKey(&padded, AES_DIR_DECRYPT, small);
    ASSERT_EQ(aesSetupKey(&text, AES_DIR_DECRYPT, 256,
                          "0201000000000000000000000000000000000000000000000000000000000000"),
              1);
    EXPECT_EQ(std::vector<uint32_t>(padded.roundKeys, padded.roundKeys + 60),
              std::vector<uint32_t>(text.roundKeys, text.roundKeys + 60));
}

TEST(SharedSecretAes, RoundTripsEveryPaddedLength) {
    std::mt19937 rng(3);
    for (uint32_t code : {0u, 1u, 2u}) {
        // The size code alone decides the key length, so a secret with an empty number is enough
        // to ask for it: 16, 24 or 32 bytes.
        std::vector<uint8_t> keyBytes(size_t(aesKeyBits(SharedSecret{code, {}}) / 8));
        for (auto& b : keyBytes) b = uint8_t(rng());
        SharedSecret s = secretOf(code, keyBytes);
        size_t unit = aesPadUnit(s);
        EXPECT_TRUE(aesEncrypt({}, s).empty());
        EXPECT_TRUE(aesDecrypt({}, s).empty());
        // Only multiples of the unit are valid here, as aesEncrypt aborts on any other length.
        for (size_t n = unit; n <= 6 * unit; n += unit) {
            std::vector<uint8_t> data(n);
            for (auto& b : data) b = uint8_t(rng());
            auto sealed = aesEncrypt(data, s);
            ASSERT_EQ(sealed.size(), n);
            EXPECT_NE(sealed, data);
            EXPECT_EQ(aesEncrypt(data, s), sealed);  // every payload from a zero block
            EXPECT_EQ(aesDecrypt(sealed, s), data);
            // Built from a range, the string keeps zero bytes, which random data may contain.
            std::string text(data.begin(), data.end());
            EXPECT_EQ(aesDecryptString(aesEncryptString(text, s), s), text);
        }
    }
}

// CBC from a zero chaining block, as libcrypto computes it with a zero IV.
TEST(SharedSecretAes, IsCbcFromZeroBlock) {
    std::vector<uint8_t> bigEndian(16);
    for (int i = 0; i < 16; ++i) bigEndian[size_t(i)] = uint8_t(0xA0 + i);
    SharedSecret s = secretOf(0, bigEndian);
    // libcrypto gets the key bytes reversed, AF down to A0, to match the order in which the
    // secret's number is used. The data is three equal blocks, so ECB would repeat one cipher
    // block and fail the comparison.
    std::vector<uint8_t> key(bigEndian.rbegin(), bigEndian.rend()), iv(16, 0), data(48, 0x41);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<uint8_t> theirs(48);
    int len = 0;
    EVP_EncryptUpdate(ctx, theirs.data(), &len, data.data(), 48);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(aesEncrypt(data, s), theirs);
}

// A peer's payload of the wrong length is refused by an exception the link
// handles, never by ending the process.
TEST(SharedSecretAes, UnpaddedPeerPayloadRaises) {
    SharedSecret s128 = secretOf(0, {7}), s192 = secretOf(1, {7});
    // 20 bytes are not whole AES blocks. The 24 in the next check are one 192-bit key length, but
    // still not whole blocks.
    EXPECT_THROW(aesDecrypt(std::vector<uint8_t>(20), s128), error::EParseError);
    EXPECT_THROW(aesDecryptString(std::string(24, 'x'), s192), error::EParseError);
    // EXPECT_THROW doesn't hand over the exception, so the message is checked through a catch of
    // its own.
    try {
        aesDecrypt(std::vector<uint8_t>(17), s128);
        FAIL();
    } catch (const error::EParseError& e) {
        EXPECT_EQ(e.message(), "AES block decryption called with non-padded buffer");
    }
}

using SharedSecretAesDeathTest = testing::Test;

TEST(SharedSecretAesDeathTest, ProgrammingErrorsAbort) {
    SharedSecret s128 = secretOf(0, {7});
    // The same wrong length that raises in aesDecrypt aborts here, because the caller of
    // aesEncrypt is responsible for padding its own data.
    EXPECT_DEATH(aesEncrypt(std::vector<uint8_t>(20), s128),
                 "Assertion failed: AES block encryption called with non-padded buffer");
    // The valid codes are 0, 1 and 2.
    EXPECT_DEATH(aesKeyBits(SharedSecret{3, {}}),
                 "Assertion failed: Key size of impossible length");
    // 17 bytes of 0xFF need one byte more than a 128-bit key has. The number must not be cut to
    // fit.
    SharedSecret tooLong = secretOf(0, std::vector<uint8_t>(17, 0xFF));
    EXPECT_DEATH(
        {
            AesKeySchedule k;
            makeRawAesKey(&k, AES_DIR_ENCRYPT, tooLong);
        },
        "Assertion failed: BigNum encoding pad wrong");
    EXPECT_DEATH(
        {
            AesKeySchedule k;
            makeRawAesKey(&k, 2, s128);
        },
        "Assertion failed: Bad enc/dec to raw make-key request");
}

}  // namespace
