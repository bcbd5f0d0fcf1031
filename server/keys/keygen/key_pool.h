// The key pool: a fixed number of Diffie-Hellman parameter sets kept in the
// daemon's server variables, one slot per number i from 0:
//
//   keypool_p<i>          the modulus N, decimal (a 1024-bit prime)
//   keypool_g<i>          the generator G, decimal
//   keypool_uses_left<i>  key agreements left, a signed decimal integer
//
// The front end takes a set for each key agreement with an agent and counts
// its uses down; kelvun-keygen fills the slots that are empty or used up.
#pragma once

#include <cstdint>
#include <functional>

#include "queues/codec.h"

namespace security {
class RandomSource;
}

namespace keygen {

// The bit length of every pool set.
constexpr uint32_t kPoolGroupBits = 1024;

// How the pool reaches the server variables: all of them, and a store of
// some (an empty value deletes one) that is not answered.
struct VariableLink {
    std::function<queues::string_map()> read;
    std::function<void(const queues::string_map&)> store;
};

// Goes through the slots 0 ... slots - 1 once per pass. A slot needs a set
// when its modulus or generator is missing, or when its uses left are
// present and at most 0; the first such slot gets one new set with `reuse`
// uses, and the pass ends there. A slot that has both numbers but no count
// gets `reuse` uses. What a pass decided is stored at its end, and a pass
// that made a set is followed by one more over freshly read variables; so
// k empty slots take k passes. A count that is not a whole decimal number
// raises error::EParseError; generation failures raise error::ENumeric.
void refillKeyPool(uint32_t slots, uint32_t reuse, VariableLink& variables,
                   security::RandomSource& random);

}  // namespace keygen
