// CRC-32 as in ISO 3309 / IEEE 802.3, zlib and PNG: the reflected polynomial
// 0xEDB88320, register preset to all ones, result complemented.
// The CRC-32 of "123456789" is 0xCBF43926.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/hash.h"

namespace security {

class Crc32 : public Hash {
  public:
    Crc32() = default;

    void reset() override { register_ = 0xFFFFFFFFu; }
    size_t digestSize() const override { return 4; }
    void update(size_t length, const void* data) override;
    // One byte; returns the new register (not complemented).
    uint32_t update(uint8_t byte) override;
    // The complemented register, most significant byte first.
    void final(uint8_t* output) override;

    // The CRC-32 of everything added since construction or the last reset.
    uint32_t value() const { return register_ ^ 0xFFFFFFFFu; }

  private:
    uint32_t register_ = 0xFFFFFFFFu;
};

// The CRC-32 of one byte span.
uint32_t crc32(const void* data, size_t length);
inline uint32_t crc32(std::span<const uint8_t> bytes) { return crc32(bytes.data(), bytes.size()); }
inline uint32_t crc32(std::string_view text) { return crc32(text.data(), text.size()); }

}  // namespace security
