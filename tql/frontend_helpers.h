// Helpers of the front end around client sessions: random bytes backed by
// the supervisor for session ids and challenges, and the check value that
// closes an agent's key agreement. (The interval list conversions are in
// tql/interval_codec.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "common/bignum.h"

namespace tql {

// Asks the supervisor for `bytes` pseudo-random bytes (GET_PSEUDO_RANDOM,
// prefer_pure_entropy false) and returns its answer.
using PseudoRandomRequest = std::function<std::string(int32_t bytes, bool preferPureEntropy)>;

// The request pseudoRandomBytes uses; set once by the program that serves
// sessions.
void setPseudoRandomRequest(PseudoRandomRequest request);

// Fills the buffer with the supervisor's bytes, each XORed with a byte of
// the system's own randomness, so that neither source alone decides them.
void pseudoRandomBytes(void* buffer, std::size_t count);

// MD5 of the decimal texts of a and b, one after the other, as 32
// lower-case hexadecimal digits.
std::string hallmarkDigest(const security::BigNum& a, const security::BigNum& b);

}  // namespace tql
