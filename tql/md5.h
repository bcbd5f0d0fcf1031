// The MD5 message digest (RFC 1321), fed incrementally, and its text form:
// 32 lower-case hexadecimal digits. Used for the answers to authentication
// challenges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/hash.h"

namespace security {

class Md5 : public Hash {
  public:
    Md5() { reset(); }

    void reset() override;
    size_t digestSize() const override { return 16; }
    void update(size_t length, const void* data) override;
    // One byte; returns 0 (MD5 has no running register to show).
    uint32_t update(uint8_t byte) override;
    // Pads a copy of the running state and writes the 16 digest bytes; the
    // object itself keeps its state, so more bytes may still be added.
    void final(uint8_t* output) override;

    // The digest in progress as it stands, so that it can be kept across
    // runs and taken up again where it was.
    struct State {
        uint32_t a, b, c, d;
        uint64_t bits;  // bytes hashed so far, times 8
        uint8_t block[64];
    };
    State state() const;
    void setState(const State& state);

  private:
    uint32_t a_, b_, c_, d_;
    uint32_t bits_[2];  // message length in bits, low word first
    uint8_t block_[64];
};

// Two lower-case hexadecimal digits per byte, high digit first.
std::string hexDigest(const uint8_t digest[16]);
// The MD5 digest of the text's bytes as hexDigest text.
std::string md5Hex(std::string_view text);

}  // namespace security
