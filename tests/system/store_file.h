// What the whole-server tests read of a time-series file on their own,
// from its layout rather than through the store: big-endian words, and the
// first pointer block of a chain in the replica of the greatest valid
// counter (block size at 8, replica count at 20, then the Head, Tail,
// LBlock and Check slots of 16 bytes each, one per replica: counter, first
// block, CRC), the later replica on a tie.
#pragma once

#include <cstdint>
#include <string>

#include "common/crc32.h"

namespace systemtest {

inline uint32_t get32(const std::string& b, uint64_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The chains by their slot's place among the replicas' slots.
enum class Chain : uint32_t { LBlock = 2, Check = 3 };

inline uint32_t chainStart(const std::string& b, Chain chain) {
    const uint32_t n = get32(b, 20);
    uint32_t first = 0;
    uint64_t best = 0;
    for (uint32_t r = 0; r < n; ++r) {
        const uint64_t slot = 24 + 16 * (static_cast<uint32_t>(chain) * n + r);
        const uint64_t counter = (uint64_t(get32(b, slot)) << 32) | get32(b, slot + 4);
        if (security::crc32(b.data() + slot, 12) == get32(b, slot + 12) &&
            (first == 0 || counter >= best)) {
            first = get32(b, slot + 8);
            best = counter;
        }
    }
    return first;
}

}  // namespace systemtest
