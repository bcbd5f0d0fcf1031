/*
 * Computes MD5 over data that arrives in pieces of any length. update counts the bits, fills
 * block_ and passes full 64-byte blocks to transform, which folds them into the four state words;
 * final pads a copy and writes out its words. The fill level of block_ is not stored but derived
 * from the bit count, so bits_ and block_ must always change together. state and setState carry
 * both along with the four words. hexDigest and md5Hex turn a digest into text.
 */
#include "tql/md5.h"

#include <cstring>

namespace security {
namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Building the word byte by byte gives the same result on any host byte order and needs no
// alignment, which matters because update passes the caller's own memory to transform. Bytes 01 02
// 03 04 give 0x04030201.
inline uint32_t load32le(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store32le(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Selects bit by bit: where x is 1 the result is y, elsewhere z. MD5_G does the same with z
// choosing between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements, so it must not be the sole body of an unbraced if or loop. The calls
// rotate the roles of a, b, c and d instead of moving the values.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = rotl((a), (s)) + (b)

// The compression function over one 64-byte block.
void transform(uint32_t state[4], const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load32le(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Each round uses all 16 words once. This one takes them in order; the next three start at
    // word 1, 5 and 0 and step by 5, 3 and 7 modulo 16.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

    // The block's result is added to the state it started from, as MD5 requires; assigning it
    // instead would give other digests.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

}  // namespace

void Md5::reset() {
    a_ = 0x67452301u;
    b_ = 0xefcdab89u;
    c_ = 0x98badcfeu;
    d_ = 0x10325476u;
    bits_[0] = bits_[1] = 0;
    std::memset(block_, 0, sizeof block_);
}

void Md5::update(size_t length, const void* data) {
    // Leaves early so that a null pointer with length 0 never reaches memcpy.
    if (length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Must be read before bits_ is raised. The low word is enough, since 64 bytes are 512 bits and
    // 512 divides 2^32.
    size_t used = (bits_[0] >> 3) & 63;
    // The 64-bit sum carries into the high word: 0xFFFFFFF8 plus one byte gives low 0 and high 1.
    // Beyond 2^64 it wraps, as MD5 defines the length.
    uint64_t bits = (uint64_t(bits_[1]) << 32 | bits_[0]) + uint64_t(length) * 8;
    bits_[0] = uint32_t(bits);
    bits_[1] = uint32_t(bits >> 32);

    uint32_t state[4] = {a_, b_, c_, d_};
    if (used != 0) {
        size_t take = 64 - used;
        // The block is still not full, so no state word has changed and nothing needs writing
        // back.
        if (length < take) {
            std::memcpy(block_ + used, p, length);
            return;
        }
        std::memcpy(block_ + used, p, take);
        transform(state, block_);
        p += take;
        length -= take;
    }
    // Whole blocks are hashed straight from the caller's memory and the rest, under 64 bytes,
    // starts block_ anew. With 60 bytes held and 70 added, 4 complete the block, 64 are hashed
    // here and 2 are kept.
    for (; length >= 64; p += 64, length -= 64) transform(state, p);
    std::memcpy(block_, p, length);
    a_ = state[0];
    b_ = state[1];
    c_ = state[2];
    d_ = state[3];
}

uint32_t Md5::update(uint8_t byte) {
    update(1, &byte);
    return 0;
}

void Md5::final(uint8_t* output) {
    Md5 tail = *this;
    uint8_t count[8];
    // The count is taken from this object, because padding raises the count in tail.
    store32le(count, bits_[0]);
    store32le(count + 4, bits_[1]);
    size_t used = (bits_[0] >> 3) & 63;
    static const uint8_t padding[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the 8 count bytes. With 3 bytes used it adds
    // 53; with 60 used it adds 60, running into a second block. At least one byte is always added,
    // so the 0x80 mark is never lost.
    tail.update(used < 56 ? 56 - used : 120 - used, padding);
    tail.update(8, count);
    store32le(output, tail.a_);
    store32le(output + 4, tail.b_);
    store32le(output + 8, tail.c_);
    store32le(output + 12, tail.d_);
}

Md5::State Md5::state() const {
    State s{a_, b_, c_, d_, uint64_t(bits_[1]) << 32 | bits_[0], {}};
    // The whole block is copied, including bytes past the fill level, which have no effect on the
    // digest.
    std::memcpy(s.block, block_, sizeof block_);
    return s;
}

void Md5::setState(const State& s) {
    a_ = s.a;
    b_ = s.b;
    c_ = s.c;
    d_ = s.d;
    // The next update finds its place in block_ from this count, so bits and block must come from
    // the same snapshot.
    bits_[0] = uint32_t(s.bits);
    bits_[1] = uint32_t(s.bits >> 32);
    std::memcpy(block_, s.block, sizeof block_);
}

std::string hexDigest(const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text(32, '0');
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 15];
    }
    return text;
}

std::string md5Hex(std::string_view text) {
    Md5 h;
    h.update(text.size(), text.data());
    uint8_t digest[16];
    h.final(digest);
    return hexDigest(digest);
}

}  // namespace security
