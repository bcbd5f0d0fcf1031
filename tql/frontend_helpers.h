// Helpers of the front end around client sessions: random bytes backed by
// the supervisor for session ids and challenges, and the check value that
// closes an agent's key agreement. (The interval list conversions are in
// tql/interval_codec.h.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bignum.h"

namespace tql {

// Fills the buffer with the supervisor's bytes, each XORed with a byte of
// the system's own randomness, so that neither source alone decides them:
// the supervisor-backed random fill daemon_fill (tql/sibling_requests.h),
// with its rule for a short answer.
void pseudoRandomBytes(void* buffer, std::size_t count);

// MD5 of the decimal texts of a and b, one after the other, as 32
// lower-case hexadecimal digits.
std::string hallmarkDigest(const security::BigNum& a, const security::BigNum& b);

}  // namespace tql
