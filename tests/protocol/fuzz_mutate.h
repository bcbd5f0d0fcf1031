// Mutations of valid encodings for the fuzz tests: bit flips, special
// octets put in, inserted or removed, truncation, repeated pieces and random
// octets, one to four of them per input.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace protocol::test {

// v is a copy, so the caller's seed stays as it was, and all choices draw from rng, so a fixed
// seed repeats the run.
inline std::vector<uint8_t> mutate(std::vector<uint8_t> v, std::mt19937& rng) {
    static const uint8_t special[] = {0x00, 0x01, 0x19, 0x1F, 0x30, 0x7F, 0x80, 0x81,
                                      0x84, 0x85, 0xFF, 0x20, 0x16, 0x04, 0x02, 0x09};
    // n must not be 0, as rng() % 0 is undefined; hence the empty checks below, and the + 1 where
    // inserting at the end is allowed.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        switch (rng() % 7) {
            case 0:
                if (!v.empty()) v[pick(v.size())] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            case 1:
                if (!v.empty()) v[pick(v.size())] = special[pick(sizeof(special))];
                break;
            case 2:
                v.insert(v.begin() + static_cast<long>(pick(v.size() + 1)),
                         special[pick(sizeof(special))]);
                break;
            case 3:
                if (!v.empty()) v.erase(v.begin() + static_cast<long>(pick(v.size())));
                break;
            case 4:
                // The new size is 0 to size - 1, so at least one octet goes and v may be empty for
                // later rounds.
                if (!v.empty()) v.resize(pick(v.size()));
                break;
            case 5:
                if (v.size() > 2) {
                    // The piece has 1 to 16 octets and ends within v: with 20 octets and a = 15, n
                    // is at most 5.
                    const std::size_t a = pick(v.size()),
                                      n = 1 + pick(std::min<std::size_t>(16, v.size() - a));
                    // Copied out first, since insert must not be given iterators into v itself.
                    std::vector<uint8_t> part(v.begin() + static_cast<long>(a),
                                              v.begin() + static_cast<long>(a + n));
                    v.insert(v.begin() + static_cast<long>(pick(v.size() + 1)), part.begin(),
                             part.end());
                }
                break;
            default:
                if (!v.empty()) v[pick(v.size())] = static_cast<uint8_t>(rng());
                break;
        }
    }
    return v;
}

}  // namespace protocol::test
