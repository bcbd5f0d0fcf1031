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

// Two CRC-32s over one stream of bytes: byte k since the last reset goes to
// the first (A) when k is even and to the second (B) when k is odd, however
// the stream is cut into updates. The digest is A's result then B's, each
// most significant byte first: 8 bytes. The time-series server digests a
// series with it, so that two copies of a series can be compared.
class Crc2x32 : public Hash {
  public:
    Crc2x32() = default;

    void reset() override;
    size_t digestSize() const override { return 8; }
    void update(size_t length, const void* data) override;
    // One byte; returns 0 (the digest has no single register).
    uint32_t update(uint8_t byte) override;
    void final(uint8_t* output) override;

    const Crc32& even() const { return a_; }
    const Crc32& odd() const { return b_; }

  private:
    Crc32 a_;
    Crc32 b_;
    bool nextToB_ = false;
};

// The CRC-32 of one byte span.
uint32_t crc32(const void* data, size_t length);
inline uint32_t crc32(std::span<const uint8_t> bytes) { return crc32(bytes.data(), bytes.size()); }
inline uint32_t crc32(std::string_view text) { return crc32(text.data(), text.size()); }

}  // namespace security
