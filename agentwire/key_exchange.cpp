/*
 * Provides the arithmetic for a Diffie-Hellman key pair and for an MD5 challenge and its answer.
 * The functions keep no state, and dh_make_key_pair does not call the two range checks, so callers
 * apply those to the modulus and the peer's value themselves. A key text and a nonce give the
 * hallmark, the hallmark and a challenge give the answer, and answers_equal compares the one
 * received with the one expected.
 */
#include "agentwire/key_exchange.h"

#include <cstring>

#include "common/errors.h"
#include "common/key_generation.h"
#include "platform/random.h"
#include "tql/md5.h"

namespace agent {

namespace {

constexpr int kMaxKeyDraws = 64;

void fill_random(uint8_t* destination, std::size_t count) {
    platform::randomBytes(destination, count);
}

// The number's 16 low octets, big-endian; false when it has more.
bool digest_octets(const security::BigNum& number, uint8_t out[16]) {
    std::string little;
    number.getBytes(little, 16);
    std::memset(out, 0, 16);
    if (little.size() > 16) return false;
    // little holds the lowest octet first, so it is turned round here. Working on 16 fixed octets
    // keeps leading zeros, which a number by itself does not show.
    for (std::size_t i = 0; i < 16; ++i) out[15 - i] = static_cast<uint8_t>(little[i]);
    return true;
}

}  // namespace

bool dh_value_in_range(const security::BigNum& value, const security::BigNum& modulus) {
    const security::BigNum two(2);
    // The accepted values run from 2 to modulus - 2, for modulus 23 from 2 to 21. Below 4 that
    // range is empty.
    if (modulus < security::BigNum(4)) return false;
    return !(value < two) && !(modulus - two < value);
}

bool dh_modulus_acceptable(const security::BigNum& modulus) {
    constexpr std::size_t kLeastBits = 512;
    constexpr std::size_t kMostBits = 140 * 8;
    const std::size_t bits = modulus.bitLength();
    // The upper bound of 1120 bits matches what write_bignum can send. The size is tested first,
    // so data()[0] is read only from a number that has words; its lowest bit tells whether the
    // modulus is odd.
    return bits >= kLeastBits && bits <= kMostBits && (modulus.data()[0] & 1u) != 0;
}

error_text dh_make_key_pair(const security::BigNum& modulus, const security::BigNum& generator,
                            security::BigNum& private_value, security::BigNum& public_value) {
    const int bits = static_cast<int>(modulus.bitLength());
    const security::BigNum one(1);
    // A generator for which every public value fails the check (1, or one
    // of order two) would otherwise keep the agent drawing forever.
    for (int draws = 0;; ++draws) {
        // Draws 0 to 63 are tried before this gives up. After an error the two outputs may hold a
        // rejected pair.
        if (draws == kMaxKeyDraws) return std::string("Unable to make a usable key pair");
        try {
            private_value.randomize(bits, &fill_random);
        } catch (const error::Exception&) {
            return std::string("Error getting a random number for the key exchange");
        }
        security::BigNum square;
        try {
            public_value = security::base_power_modulo(generator, private_value, modulus);
            square = security::base_power_modulo(public_value, security::BigNum(2), modulus);
        } catch (const error::Exception&) {
            return std::string("Error calculating public part of shared secret key");
        }
        // The square exposes the weak public values: 0 stays 0, 1 stays 1, and modulus - 1 gives
        // 1. With modulus 23, 22 squared is 484 = 21 × 23 + 1 and is drawn again, while 5 gives 2
        // and is kept.
        if (!square.isZero() && !(square == one) && !(square == public_value)) break;
    }
    return std::nullopt;
}

std::string derive_hallmark(std::string_view key_text, const security::BigNum& nonce) {
    security::Md5 md5;
    // The key text goes in first and the nonce follows as text, not as octets, so both ends must
    // print the number alike to get the same digest.
    md5.update(key_text.size(), key_text.data());
    const std::string nonce_text = nonce.toString();
    md5.update(nonce_text.size(), nonce_text.data());
    uint8_t digest[16];
    md5.final(digest);
    return security::hexDigest(digest);
}

security::BigNum challenge_answer(std::string_view hallmark, const security::BigNum& challenge) {
    security::Md5 md5;
    md5.update(hallmark.size(), hallmark.data());
    const std::string text = challenge.toString();
    md5.update(text.size(), text.data());
    uint8_t digest[16];
    md5.final(digest);
    security::BigNum answer;
    answer.setBytes(digest, sizeof digest);
    return answer;
}

bool answers_equal(const security::BigNum& received, const security::BigNum& expected) {
    uint8_t a[16], b[16];
    // The result goes into difference, so a number of more than 16 octets is unequal whatever the
    // comparison finds.
    const bool fits = digest_octets(received, a);
    digest_octets(expected, b);
    uint8_t difference = fits ? 0 : 1;
    // Differences are only added in and the loop has no early exit, so the number of rounds does
    // not depend on where the octets differ.
    for (int i = 0; i < 16; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace agent
