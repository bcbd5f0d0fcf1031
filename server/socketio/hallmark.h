// The hallmark of an agent connection and the two challenges that close
// every agent's authentication.
//
// The hallmark is made from the master key and a random number r that the
// server sends in clear: the MD5 digest of the key's decimal text followed
// by r's decimal text, as 32 lower-case hexadecimal digits. Both sides keep
// it (the server on the node's agent status, for twelve hours) and key
// AES-128 in ECB mode with it, both directions, from the challenges on.
// Each side then sends a random 128-bit challenge c, answered by the MD5
// digest of the hallmark text followed by c's decimal text, read as a
// number with the first digest byte most significant. A new hallmark is
// stored only after the agent answered right.
#pragma once

#include <cstdint>
#include <string>

#include "common/bignum.h"

namespace socketio {

// How long a stored hallmark may be used again.
constexpr int64_t HALLMARK_LIFETIME = 43200;
// The bits of r and of a challenge.
constexpr int CHALLENGE_BITS = 128;

// The answer to a challenge.
security::BigNum challengeResponse(const std::string& hallmark, const security::BigNum& challenge);

// Whether the answer is the right one, in a time that does not depend on
// where the two differ.
bool isChallengeResponse(const security::BigNum& answer, const std::string& hallmark,
                         const security::BigNum& challenge);

// A number of CHALLENGE_BITS random bits from the kernel's generator.
security::BigNum randomChallenge();

}  // namespace socketio
