// Fixed RSA key pairs for the router's tests: made once per process from a
// seeded generator, so that every run uses the same numbers.
#pragma once

#include <cstdint>
#include <map>

#include "common/key_generation.h"
#include "tests/common/seeded_source.h"

namespace routertest {

// The key pair of `bits` bits made from the seed.
inline const security::RsaKeyPair& fixedKey(uint32_t bits, uint64_t seed) {
    static std::map<std::pair<uint32_t, uint64_t>, security::RsaKeyPair> keys;
    auto it = keys.find({bits, seed});
    if (it == keys.end()) {
        testing_support::SeededSource source(seed);
        security::RsaKeyPair pair;
        security::generateRsaKeyPair(pair, bits, source);
        it = keys.emplace(std::pair{bits, seed}, pair).first;
    }
    return it->second;
}

// The public half.
inline security::RsaKeyPair publicKey(const security::RsaKeyPair& pair) {
    return {pair.n, pair.e, security::BigNum()};
}

}  // namespace routertest
