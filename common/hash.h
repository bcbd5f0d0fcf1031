// The common interface of the incremental checksums: feed bytes in any
// pieces, then read the result into a buffer of digestSize() bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace security {

class Hash {
  public:
    virtual ~Hash() = default;
    // Starts a new computation.
    virtual void reset() = 0;
    // Length of the result in bytes.
    virtual size_t digestSize() const = 0;
    // Adds `length` bytes.
    virtual void update(size_t length, const void* data) = 0;
    // Adds one byte. Returns the running register of checksums that have one
    // (CRC-32), 0 for the others.
    virtual uint32_t update(uint8_t byte) = 0;
    // Writes the result into `output` (digestSize() bytes). The state is left
    // as it is: reading the result does not reset it.
    virtual void final(uint8_t* output) = 0;
};

}  // namespace security
