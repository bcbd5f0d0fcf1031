// Where the random bytes of key material come from. The prime search, the
// group and the key-pair generation take a source object rather than a bare
// fill function, so that a caller can hand them state: the supervisor-backed
// source of the key programs, or a seeded one in tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bignum.h"

namespace security {

class RandomSource {
  public:
    virtual ~RandomSource();
    // Writes `count` random bytes at `destination`; a source that cannot
    // raises its own exception.
    virtual void fill(uint8_t* destination, std::size_t count) = 0;
};

// A source over a plain fill function.
class FillSource final : public RandomSource {
  public:
    explicit FillSource(RandomFill fill) : fill_(fill) {}
    void fill(uint8_t* destination, std::size_t count) override { fill_(destination, count); }

  private:
    RandomFill fill_;
};

}  // namespace security
