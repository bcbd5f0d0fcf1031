/*
 * Computes CRC-32 sixteen bytes at a time with tables built at compile time, and a pair of
 * interleaved CRC-32s on top of it. Crc32 keeps its register between updates while the free
 * function starts a fresh one, and both run it through advance. The register is complemented only
 * when a result is read, so reading one doesn't disturb later updates.
 */
#include "common/crc32.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace security {
namespace {

// Slicing by 16: table k gives the register change of a byte followed by k
// zero bytes, so sixteen lookups advance the register by sixteen bytes.
constexpr int kSlices = 16;
using Tables = std::array<std::array<uint32_t, 256>, kSlices>;

constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    // One more zero byte is one ordinary table step: shift by eight and fold the byte that drops
    // out back in through table 0. Each table therefore needs the one before it finished.
    for (int k = 1; k < kSlices; ++k)
        for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0x77073096u);

// Assembling the word from single bytes gives the same value on every byte order and needs no
// alignment of p.
inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t advance(uint32_t reg, const uint8_t* p, size_t n) {
    const auto& t = kTables;
    // The old register affects only the first four bytes. The first byte has fifteen behind it and
    // uses t[15], the last has none and uses t[0]. For 37 bytes this loop runs twice and the
    // bytewise loop takes the last 5.
    while (n >= 16) {
        uint32_t a = reg ^ load32le(p);
        uint32_t b = load32le(p + 4);
        uint32_t c = load32le(p + 8);
        uint32_t d = load32le(p + 12);
        reg = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
              t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
              t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
              t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
        p += 16;
        n -= 16;
    }
    while (n-- > 0) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFF];
    return reg;
}

}  // namespace

void Crc32::update(size_t length, const void* data) {
    if (length == 0) return;
    register_ = advance(register_, static_cast<const uint8_t*>(data), length);
}

uint32_t Crc32::update(uint8_t byte) {
    register_ = (register_ >> 8) ^ kTables[0][(register_ ^ byte) & 0xFF];
    return register_;
}

void Crc32::final(uint8_t* output) {
    uint32_t v = value();
    output[0] = uint8_t(v >> 24);
    output[1] = uint8_t(v >> 16);
    output[2] = uint8_t(v >> 8);
    output[3] = uint8_t(v);
}

void Crc2x32::reset() {
    a_.reset();
    b_.reset();
    nextToB_ = false;
}

void Crc2x32::update(size_t length, const void* data) {
    const auto* p = static_cast<const uint8_t*>(data);
    // The two halves of each piece gathered apart, so that each register
    // still advances over runs of bytes.
    constexpr size_t kPiece = 512;
    // A full piece puts 256 bytes in each half, whichever side it starts on.
    uint8_t evens[kPiece / 2 + 1];
    uint8_t odds[kPiece / 2 + 1];
    while (length > 0) {
        const size_t n = std::min(length, kPiece);
        size_t ne = 0;
        size_t no = 0;
        for (size_t i = 0; i < n; ++i) {
            if (nextToB_)
                odds[no++] = p[i];
            else
                evens[ne++] = p[i];
            // The side carries over between pieces and calls: after an update of 3 bytes the next
            // byte goes to b_.
            nextToB_ = !nextToB_;
        }
        a_.update(ne, evens);
        b_.update(no, odds);
        p += n;
        length -= n;
    }
}

uint32_t Crc2x32::update(uint8_t byte) {
    if (nextToB_)
        b_.update(byte);
    else
        a_.update(byte);
    nextToB_ = !nextToB_;
    return 0;
}

void Crc2x32::final(uint8_t* output) {
    a_.final(output);
    b_.final(output + 4);
}

uint32_t crc32(const void* data, size_t length) {
    // Equals what the general path would give, since all ones complemented is 0.
    if (length == 0) return 0;
    return advance(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length) ^ 0xFFFFFFFFu;
}

}  // namespace security
