// The numbers of the agent's key agreement and challenges: the
// Diffie-Hellman key pair, the hallmark derived from the shared material,
// and the answer to a challenge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agentwire/error_text.h"
#include "common/bignum.h"

namespace agent {

// True when 2 <= value <= modulus - 2.
bool dh_value_in_range(const security::BigNum& value, const security::BigNum& modulus);

// The key service's rule for a modulus: odd and at least 2^511. It must also
// fit the 140 octets in which the agent can send its public value back, so a
// larger one is refused before any power is computed with it.
bool dh_modulus_acceptable(const security::BigNum& modulus);

// A random private value as long as the modulus and its public value
// generator^private mod modulus; a public value whose square mod the modulus
// is 0, 1 or itself is drawn again, at most 64 draws in all ("Unable to make
// a usable key pair" after the last). "Error getting a random number for the
// key exchange", "Error calculating public part of shared secret key".
error_text dh_make_key_pair(const security::BigNum& modulus, const security::BigNum& generator,
                            security::BigNum& private_value, security::BigNum& public_value);

// The hallmark: the MD5 digest of the key text followed by the decimal text
// of the server's nonce, as 32 lower-case hexadecimal digits.
std::string derive_hallmark(std::string_view key_text, const security::BigNum& nonce);

// The answer to a challenge: the MD5 digest of the hallmark text followed by
// the challenge's decimal text, read as an unsigned big-endian number.
security::BigNum challenge_answer(std::string_view hallmark, const security::BigNum& challenge);

// Whether the received answer is the expected one, in time that does not
// depend on where they differ.
bool answers_equal(const security::BigNum& received, const security::BigNum& expected);

}  // namespace agent
