// A random source that repeats itself: the bytes of splitmix64 from a seed.
// The key generation tests and benchmarks run the prime, group and key-pair
// searches on it, so that a search meets the same candidates every time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/random_source.h"

namespace testing_support {

class SeededSource final : public security::RandomSource {
  public:
    explicit SeededSource(uint64_t seed) : state_(seed) {}

    void fill(uint8_t* destination, std::size_t count) override {
        for (std::size_t i = 0; i < count; ++i) {
            if (left_ == 0) {
                word_ = next();
                left_ = 8;
            }
            destination[i] = static_cast<uint8_t>(word_);
            word_ >>= 8;
            --left_;
        }
        given_ += count;
    }

    // Bytes given so far.
    std::size_t given() const { return given_; }

  private:
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    uint64_t state_;
    uint64_t word_ = 0;
    int left_ = 0;
    std::size_t given_ = 0;
};

}  // namespace testing_support
