/*
 * Encrypts and decrypts with AES in ECB or CBC mode, through lookup tables or the processor's own
 * instructions. A key is first expanded into a schedule for one direction and a chain state is
 * given its mode; the block functions then take both, and in CBC mode the chain state carries the
 * last cipher block from call to call. The cipher class keeps one such pair per direction for a
 * running stream. The shared-secret functions at the end build a fresh pair for each payload,
 * which must already be padded. Schedules and chain states clear themselves when destroyed.
 */
#include "tql/aes.h"

#include <immintrin.h>
#include <string.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"

namespace {

// ---- Tables: the S-box and the usual four round tables per direction. ----

constexpr uint8_t xtime(uint8_t x) { return uint8_t((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Multiplies in GF(2^8) by shift and add: a is doubled once per bit of b and added (XOR) where the
// bit is set. For b = 3 the result is a ^ xtime(a).
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    while (b != 0) {
        if (b & 1) p ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return p;
}

// te joins the S-box with MixColumns, and td the inverse S-box with InvMixColumns, so that one
// round of a column is four lookups and four XORs. Index k is the byte's row in the column,
// counted from the top byte of the word.
struct Tables {
    uint8_t sbox[256];
    uint8_t inv[256];
    uint32_t te[4][256];
    uint32_t td[4][256];
};

constexpr uint32_t ror8(uint32_t w) { return (w >> 8) | (w << 24); }

constexpr Tables makeTables() {
    Tables t{};
    for (int x = 0; x < 256; ++x) {
        // Multiplicative inverse in GF(2^8) (0 maps to 0), then the affine map.
        uint8_t inverse = 0;
        // The inverse is found by trying each y. Zero has none, and the condition on x keeps its
        // inverse at 0.
        for (int y = 1; y < 256 && x != 0; ++y) {
            if (gmul(uint8_t(x), uint8_t(y)) == 1) {
                inverse = uint8_t(y);
                break;
            }
        }
        uint8_t s = inverse;
        uint8_t r = s;
        // XORs the inverse with its four left rotations. For x = 1 the inverse is 1, the sum is 1
        // ^ 2 ^ 4 ^ 8 ^ 16 = 0x1F, and the constant below makes it 0x7C.
        for (int i = 0; i < 4; ++i) {
            r = uint8_t((r << 1) | (r >> 7));
            s ^= r;
        }
        s ^= 0x63;
        t.sbox[x] = s;
        // The S-box is a permutation, so this fills each place of inv exactly once. The next loop
        // reads inv at every index and therefore has to wait until this one is done.
        t.inv[s] = uint8_t(x);
    }
    for (int x = 0; x < 256; ++x) {
        uint8_t s = t.sbox[x];
        uint32_t e = uint32_t(gmul(s, 2)) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 |
                     uint32_t(gmul(s, 3));
        uint8_t v = t.inv[x];
        uint32_t d = uint32_t(gmul(v, 14)) << 24 | uint32_t(gmul(v, 9)) << 16 |
                     uint32_t(gmul(v, 13)) << 8 | uint32_t(gmul(v, 11));
        // The table for each further row is the same word turned right by one byte. For x = 0, s
        // is 0x63, so te[0][0] is 0xC66363A5 and te[1][0] is 0xA5C66363.
        for (int k = 0; k < 4; ++k) {
            t.te[k][x] = e;
            t.td[k][x] = d;
            e = ror8(e);
            d = ror8(d);
        }
    }
    return t;
}

// Worked out at compile time, so the tables are ready before any static constructor could ask for
// a cipher.
constexpr Tables kT = makeTables();
static_assert(kT.sbox[0x00] == 0x63 && kT.sbox[0x53] == 0xED && kT.inv[0x63] == 0x00);

// Words are big-endian whatever the host's order: the first byte of a column lands in the top
// byte, which is where the tables and subWord() expect row 0.
inline uint32_t load32be(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store32be(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline uint32_t subWord(uint32_t w) {
    return uint32_t(kT.sbox[w >> 24]) << 24 | uint32_t(kT.sbox[(w >> 16) & 0xFF]) << 16 |
           uint32_t(kT.sbox[(w >> 8) & 0xFF]) << 8 | uint32_t(kT.sbox[w & 0xFF]);
}

// FIPS-197 key expansion; for decryption the schedule is reversed and the
// inner round keys go through InvMixColumns (the equivalent inverse cipher).
// KELVUN_AES_PORTABLE set (to anything) keeps the tables, so that their
// path stays tested on a processor that has the instructions.
bool haveNativeAes() {
    // Settled at the first call and kept for the life of the process; changing the environment
    // variable afterwards has no effect.
    static const bool have =
        __builtin_cpu_supports("aes") && std::getenv("KELVUN_AES_PORTABLE") == nullptr;
    return have;
}

// Reads keyBits and direction from the schedule, so the caller sets both first, and needs keyBits
// / 8 bytes at key. A 128-bit key has nk = 4 words and nr = 10 rounds and gives 44 words; a
// 256-bit key has 8 words, 14 rounds and 60 words.
void expandKey(AesKeySchedule& s, const uint8_t* key) {
    const int nk = s.keyBits / 32;
    const int nr = nk + 6;
    const int total = 4 * (nr + 1);
    uint32_t* w = s.roundKeys;
    for (int i = 0; i < nk; ++i) w[i] = load32be(key + 4 * i);
    uint32_t rcon = 0x01;
    for (int i = nk; i < total; ++i) {
        uint32_t temp = w[i - 1];
        if (i % nk == 0) {
            // The first word of each key-length group is turned left by a byte, substituted and
            // mixed with the round constant. The cast makes the constant double in GF(2^8), so
            // with a 128-bit key it runs from 0x01 to 0x80 and then on to 0x1B and 0x36.
            temp = subWord((temp << 8) | (temp >> 24)) ^ (rcon << 24);
            rcon = xtime(uint8_t(rcon));
        } else if (nk > 6 && i % nk == 4) {
            // Only 256-bit keys get here: they are substituted once more in the middle of each
            // group of eight words.
            temp = subWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
    }
    s.rounds = nr;
    if (s.direction == AES_DIR_DECRYPT) {
        // Swaps whole round keys, four words at a time, and keeps the order of the words within
        // each. The number of rounds is even, so the middle key stays where it is.
        for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4) {
            for (int k = 0; k < 4; ++k) std::swap(w[i + k], w[j + k]);
        }
        for (int i = 4; i < 4 * nr; ++i) {
            uint32_t v = w[i];
            // td undoes the S-box before it multiplies, so passing each byte through sbox first
            // cancels that and leaves InvMixColumns alone. The first and last round keys are only
            // XORed in and must stay as they are.
            w[i] = kT.td[0][kT.sbox[v >> 24]] ^ kT.td[1][kT.sbox[(v >> 16) & 0xFF]] ^
                   kT.td[2][kT.sbox[(v >> 8) & 0xFF]] ^ kT.td[3][kT.sbox[v & 0xFF]];
        }
    }
    // The decryption keys are those of the equivalent inverse cipher,
    // which is what the processor's decryption rounds take too.
    s.native = haveNativeAes();
    // The instructions want the round keys as bytes in memory order, so the words are stored
    // big-endian again.
    if (s.native)
        for (int r = 0; r <= nr; ++r)
            for (int k = 0; k < 4; ++k) store32be(s.nativeKeys[r] + 4 * k, w[4 * r + k]);
}

// ---- The processor's AES instructions: four blocks at a time where the
// mode lets them go side by side (each round takes several cycles, one
// more block in the same round about one). ----

#define KELVUN_AES_TARGET __attribute__((target("aes,sse2")))

// One round of the direction's instructions, the last one apart.
template <bool Decrypt, bool Last = false>
KELVUN_AES_TARGET inline __m128i nativeRound(__m128i b, __m128i k) {
    if constexpr (Decrypt)
        return Last ? _mm_aesdeclast_si128(b, k) : _mm_aesdec_si128(b, k);
    else
        return Last ? _mm_aesenclast_si128(b, k) : _mm_aesenc_si128(b, k);
}

// Handles groups of four, then the rest singly: six blocks go as one group and two single ones.
// The input and output may have any alignment, but the round keys are read as __m128i and must lie
// on 16-byte boundaries. All four blocks are loaded before one is stored, so out may be the same
// buffer as in.
template <bool Decrypt>
KELVUN_AES_TARGET void nativeBlocks(const AesKeySchedule& s, const uint8_t* in, uint8_t* out,
                                    int64_t blocks) {
    const __m128i* k = reinterpret_cast<const __m128i*>(s.nativeKeys);
    const int nr = s.rounds;
    const auto load = [k](const uint8_t* p) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), k[0]);
    };
    const auto store = [](uint8_t* p, __m128i b) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b);
    };
    int64_t i = 0;
    for (; i + 4 <= blocks; i += 4) {
        const uint8_t* p = in + 16 * i;
        __m128i b0 = load(p), b1 = load(p + 16), b2 = load(p + 32), b3 = load(p + 48);
        for (int r = 1; r < nr; ++r) {
            b0 = nativeRound<Decrypt>(b0, k[r]);
            b1 = nativeRound<Decrypt>(b1, k[r]);
            b2 = nativeRound<Decrypt>(b2, k[r]);
            b3 = nativeRound<Decrypt>(b3, k[r]);
        }
        uint8_t* o = out + 16 * i;
        store(o, nativeRound<Decrypt, true>(b0, k[nr]));
        store(o + 16, nativeRound<Decrypt, true>(b1, k[nr]));
        store(o + 32, nativeRound<Decrypt, true>(b2, k[nr]));
        store(o + 48, nativeRound<Decrypt, true>(b3, k[nr]));
    }
    for (; i < blocks; ++i) {
        __m128i b = load(in + 16 * i);
        for (int r = 1; r < nr; ++r) b = nativeRound<Decrypt>(b, k[r]);
        store(out + 16 * i, nativeRound<Decrypt, true>(b, k[nr]));
    }
}

void nativeEncrypt(const AesKeySchedule& s, const uint8_t* in, uint8_t* out, int64_t blocks) {
    nativeBlocks<false>(s, in, out, blocks);
}

void nativeDecrypt(const AesKeySchedule& s, const uint8_t* in, uint8_t* out, int64_t blocks) {
    nativeBlocks<true>(s, in, out, blocks);
}

// Table version for one block. ShiftRows has no step of its own: column 0 takes its bytes from s0,
// s1, s2 and s3, column 1 from s1, s2, s3 and s0, and so on. The input is read completely before
// the first store, so in and out may be the same.
void encryptOne(const AesKeySchedule& s, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = s.roundKeys;
    const auto& te = kT.te;
    uint32_t s0 = load32be(in) ^ rk[0];
    uint32_t s1 = load32be(in + 4) ^ rk[1];
    uint32_t s2 = load32be(in + 8) ^ rk[2];
    uint32_t s3 = load32be(in + 12) ^ rk[3];
    for (int r = 1; r < s.rounds; ++r) {
        rk += 4;
        // The new columns go into t0 to t3 because each of them needs all four old ones.
        uint32_t t0 = te[0][s0 >> 24] ^ te[1][(s1 >> 16) & 0xFF] ^ te[2][(s2 >> 8) & 0xFF] ^
                      te[3][s3 & 0xFF] ^ rk[0];
        uint32_t t1 = te[0][s1 >> 24] ^ te[1][(s2 >> 16) & 0xFF] ^ te[2][(s3 >> 8) & 0xFF] ^
                      te[3][s0 & 0xFF] ^ rk[1];
        uint32_t t2 = te[0][s2 >> 24] ^ te[1][(s3 >> 16) & 0xFF] ^ te[2][(s0 >> 8) & 0xFF] ^
                      te[3][s1 & 0xFF] ^ rk[2];
        uint32_t t3 = te[0][s3 >> 24] ^ te[1][(s0 >> 16) & 0xFF] ^ te[2][(s1 >> 8) & 0xFF] ^
                      te[3][s2 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* sb = kT.sbox;
    // The last round has no MixColumns, so it takes plain S-box bytes instead of the te tables.
    auto last = [sb](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (uint32_t(sb[a >> 24]) << 24 | uint32_t(sb[(b >> 16) & 0xFF]) << 16 |
                uint32_t(sb[(c >> 8) & 0xFF]) << 8 | uint32_t(sb[d & 0xFF])) ^
               k;
    };
    store32be(out, last(s0, s1, s2, s3, rk[0]));
    store32be(out + 4, last(s1, s2, s3, s0, rk[1]));
    store32be(out + 8, last(s2, s3, s0, s1, rk[2]));
    store32be(out + 12, last(s3, s0, s1, s2, rk[3]));
}

// Same shape as encryptOne(), but the rows shift the other way: column 0 draws on s0, s3, s2 and
// s1. It relies on the reversed and transformed round keys that expandKey() makes for decryption.
void decryptOne(const AesKeySchedule& s, const uint8_t* in, uint8_t* out) {
    const uint32_t* rk = s.roundKeys;
    const auto& td = kT.td;
    uint32_t s0 = load32be(in) ^ rk[0];
    uint32_t s1 = load32be(in + 4) ^ rk[1];
    uint32_t s2 = load32be(in + 8) ^ rk[2];
    uint32_t s3 = load32be(in + 12) ^ rk[3];
    for (int r = 1; r < s.rounds; ++r) {
        rk += 4;
        uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xFF] ^ td[2][(s2 >> 8) & 0xFF] ^
                      td[3][s1 & 0xFF] ^ rk[0];
        uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xFF] ^ td[2][(s3 >> 8) & 0xFF] ^
                      td[3][s2 & 0xFF] ^ rk[1];
        uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xFF] ^ td[2][(s0 >> 8) & 0xFF] ^
                      td[3][s3 & 0xFF] ^ rk[2];
        uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xFF] ^ td[2][(s1 >> 8) & 0xFF] ^
                      td[3][s0 & 0xFF] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const uint8_t* ib = kT.inv;
    auto last = [ib](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
        return (uint32_t(ib[a >> 24]) << 24 | uint32_t(ib[(b >> 16) & 0xFF]) << 16 |
                uint32_t(ib[(c >> 8) & 0xFF]) << 8 | uint32_t(ib[d & 0xFF])) ^
               k;
    };
    store32be(out, last(s0, s3, s2, s1, rk[0]));
    store32be(out + 4, last(s1, s0, s3, s2, rk[1]));
    store32be(out + 8, last(s2, s1, s0, s3, rk[2]));
    store32be(out + 12, last(s3, s2, s1, s0, rk[3]));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads `count` bytes from 2 x count hexadecimal digits; false on any other
// character (the terminating zero of a short text included).
bool readHex(const char* text, uint8_t* bytes, int count) {
    // The high digit is checked before the low one is read, so a short text is never read past its
    // terminating zero. Digits beyond 2 x count are ignored, and after a failure the bytes
    // converted so far remain in the buffer.
    for (int i = 0; i < count; ++i) {
        int hi = hexValue(text[2 * i]);
        if (hi < 0) return false;
        int lo = hexValue(text[2 * i + 1]);
        if (lo < 0) return false;
        bytes[i] = uint8_t(hi << 4 | lo);
    }
    return true;
}

// Returns 1 on success, -3 for no schedule, -1 for a bad direction and -2 for a bad key size. The
// key is raw bytes, keyBits / 8 of them.
int setupRawKey(AesKeySchedule* schedule, int direction, int keyBits, const uint8_t* key) {
    if (schedule == nullptr) return -3;
    if (direction != AES_DIR_ENCRYPT && direction != AES_DIR_DECRYPT) return -1;
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) return -2;
    schedule->direction = direction;
    schedule->keyBits = keyBits;
    expandKey(*schedule, key);
    return 1;
}

// explicit_bzero, because the compiler may drop a plain memset on memory that is not read again,
// as in the destructors below.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace

AesKeySchedule::~AesKeySchedule() { wipe(this, sizeof *this); }
AesChainState::~AesChainState() { wipe(this, sizeof *this); }

// Takes the key as keyBits / 4 hexadecimal digits, 32 of them for 128 bits. With a null keyText
// the text already held in the schedule is used again. The codes are those of setupRawKey(), and a
// text that is too short or not hexadecimal also gives -2.
int aesSetupKey(AesKeySchedule* schedule, int direction, int keyBits, const char* keyText) {
    if (schedule == nullptr) return -3;
    if (direction != AES_DIR_ENCRYPT && direction != AES_DIR_DECRYPT) return -1;
    if (keyBits != 128 && keyBits != 192 && keyBits != 256) return -2;
    schedule->direction = direction;
    schedule->keyBits = keyBits;
    if (keyText != nullptr) {
        size_t n = strnlen(keyText, size_t(keyBits / 4));
        std::memcpy(schedule->keyText, keyText, n);
        schedule->keyText[n] = '\0';
    }
    uint8_t key[32];
    int rc = readHex(schedule->keyText, key, keyBits / 8)
                 ? setupRawKey(schedule, direction, keyBits, key)
                 : -2;
    wipe(key, sizeof key);
    return rc;
}

// Returns 1 on success, -5 for no state, -4 for an unknown mode and -7 for a chain text that does
// not start with 32 hexadecimal digits. A null text sets the chain to zero bytes.
int aesSetupChain(AesChainState* state, int mode, const char* chainText) {
    if (state == nullptr) return -5;
    if (mode != AES_MODE_ECB && mode != AES_MODE_CBC) return -4;
    state->mode = mode;
    if (chainText == nullptr) {
        std::memset(state->chain, 0, sizeof state->chain);
        return 1;
    }
    return readHex(chainText, state->chain, 16) ? 1 : -7;
}

// Returns the number of bits processed, or -5 for an unusable state or schedule. Only whole blocks
// count: a bitLength of 300 handles two blocks and returns 256. Null input or a length of zero or
// less returns 0.
int64_t aesEncryptBlocks(AesChainState* state, const AesKeySchedule* schedule, const uint8_t* input,
                         int64_t bitLength, uint8_t* output) {
    if (state == nullptr || schedule == nullptr || schedule->direction != AES_DIR_ENCRYPT ||
        schedule->rounds == 0)
        return -5;
    if (input == nullptr || bitLength <= 0) return 0;
    int64_t blocks = bitLength / 128;
    if (state->mode == AES_MODE_ECB) {
        if (schedule->native) {
            nativeEncrypt(*schedule, input, output, blocks);
            return 128 * blocks;
        }
        for (int64_t i = 0; i < blocks; ++i) encryptOne(*schedule, input + 16 * i, output + 16 * i);
    } else if (state->mode == AES_MODE_CBC) {
        uint8_t block[16];
        for (int64_t i = 0; i < blocks; ++i) {
            for (int k = 0; k < 16; ++k) block[k] = input[16 * i + k] ^ state->chain[k];
            // One block per call even with the instructions: in CBC each block needs the cipher
            // text of the one before, so encryption cannot go side by side.
            if (schedule->native)
                nativeEncrypt(*schedule, block, output + 16 * i, 1);
            else
                encryptOne(*schedule, block, output + 16 * i);
            // The chain outlives the call, so a stream may be passed in several pieces and gives
            // the same result as in one.
            std::memcpy(state->chain, output + 16 * i, 16);
        }
    } else {
        return -5;
    }
    return 128 * blocks;
}

// Mirror of aesEncryptBlocks(), with the same return values; it accepts only a schedule made for
// decryption.
int64_t aesDecryptBlocks(AesChainState* state, const AesKeySchedule* schedule, const uint8_t* input,
                         int64_t bitLength, uint8_t* output) {
    if (state == nullptr || schedule == nullptr || schedule->direction != AES_DIR_DECRYPT ||
        schedule->rounds == 0)
        return -5;
    if (input == nullptr || bitLength <= 0) return 0;
    int64_t blocks = bitLength / 128;
    if (state->mode == AES_MODE_ECB) {
        if (schedule->native) {
            nativeDecrypt(*schedule, input, output, blocks);
            return 128 * blocks;
        }
        for (int64_t i = 0; i < blocks; ++i) decryptOne(*schedule, input + 16 * i, output + 16 * i);
    } else if (state->mode == AES_MODE_CBC) {
        uint8_t cipherBlock[16];
        for (int64_t i = 0; i < blocks; ++i) {
            // Kept aside first: output may be the input.
            std::memcpy(cipherBlock, input + 16 * i, 16);
            if (schedule->native)
                nativeDecrypt(*schedule, cipherBlock, output + 16 * i, 1);
            else
                decryptOne(*schedule, cipherBlock, output + 16 * i);
            for (int k = 0; k < 16; ++k) output[16 * i + k] ^= state->chain[k];
            // The chain takes the cipher block, not the plain text, and only after the XOR above
            // has used the previous one.
            std::memcpy(state->chain, cipherBlock, 16);
        }
    } else {
        return -5;
    }
    return 128 * blocks;
}

namespace crypto {

// Fallback that goes block by block in ascending order, which a chaining cipher depends on.
// AESCipher passes the whole run on in one call instead, so that ECB can use groups of four.
void BlockCipher::encryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks) {
    const size_t size = blockSize();
    for (size_t i = 0; i < blocks; ++i) encryptBlock(output + i * size, input + i * size);
}

void BlockCipher::decryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks) {
    const size_t size = blockSize();
    for (size_t i = 0; i < blocks; ++i) decryptBlock(output + i * size, input + i * size);
}

AESCipher::AESCipher(std::string_view keyText, int mode) {
    // Checked before the subtraction below, which would wrap round to a huge size for a longer
    // text.
    if (keyText.size() > 32) error::assertFail("Too long key used for AESCipher");
    if (mode != MODE_ECB && mode != MODE_CBC) error::assertFail("Bad mode for AESCipher");
    char text[33];
    size_t zeros = 32 - keyText.size();
    // Short key texts are filled with '0' on the left up to the 32 digits of a 128-bit key: "abc"
    // becomes 29 zeros and then "abc".
    std::memset(text, '0', zeros);
    std::memcpy(text + zeros, keyText.data(), keyText.size());
    text[32] = '\0';
    int chainMode = mode == MODE_ECB ? AES_MODE_ECB : AES_MODE_CBC;
    int rc = aesSetupKey(&encryptKey_, AES_DIR_ENCRYPT, 128, text);
    aesSetupChain(&encryptChain_, chainMode, nullptr);
    // Each direction has its own schedule and its own chain, so sending and receiving advance
    // independently of each other.
    if (rc == 1) rc = aesSetupKey(&decryptKey_, AES_DIR_DECRYPT, 128, text);
    aesSetupChain(&decryptChain_, chainMode, nullptr);
    wipe(text, sizeof text);
    // The key text is ours (made by the key agreement), but a cipher that
    // silently kept no key would send clear text: refuse it.
    if (rc != 1) throw error::EFatal("Bad key text for AESCipher");
}

void AESCipher::setKey(std::string_view) { error::assertFail("Cannot alter AES key on the fly"); }

// In CBC mode each call moves encryptChain_ on, so blocks have to be decrypted in the order in
// which they were encrypted.
void AESCipher::encryptBlock(uint8_t* output, const uint8_t* input) {
    aesEncryptBlocks(&encryptChain_, &encryptKey_, input, 128, output);
}

void AESCipher::decryptBlock(uint8_t* output, const uint8_t* input) {
    aesDecryptBlocks(&decryptChain_, &decryptKey_, input, 128, output);
}

void AESCipher::encryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks) {
    aesEncryptBlocks(&encryptChain_, &encryptKey_, input, int64_t(blocks) * 128, output);
}

void AESCipher::decryptBlocks(uint8_t* output, const uint8_t* input, size_t blocks) {
    aesDecryptBlocks(&decryptChain_, &decryptKey_, input, int64_t(blocks) * 128, output);
}

}  // namespace crypto

// ---- Shared-secret functions of grid endpoint security ----

int aesKeyBits(const SharedSecret& secret) {
    switch (secret.sizeCode) {
        case 0:
            return 128;
        case 1:
            return 192;
        case 2:
            return 256;
        default:
            error::assertFail("Key size of impossible length");
    }
}

// Expands the secret's number directly as raw key bytes, without the hexadecimal text. The text
// field is cleared so that none from an earlier key stays behind in the schedule.
void makeRawAesKey(AesKeySchedule* schedule, int direction, const SharedSecret& secret) {
    int keyBits = aesKeyBits(secret) / 8 * 8;
    std::memset(schedule->keyText, 0, sizeof schedule->keyText);
    size_t keyBytes = size_t(keyBits / 8);
    std::string bytes;
    secret.key.getBytes(bytes, keyBytes);
    if (bytes.size() > keyBytes) {
        wipe(bytes.data(), bytes.size());
        error::assertFail("BigNum encoding pad wrong");
    }
    if (direction != AES_DIR_ENCRYPT && direction != AES_DIR_DECRYPT) {
        // The string does not clear its memory when it is freed, so the key bytes are wiped on
        // this way out too.
        wipe(bytes.data(), bytes.size());
        error::assertFail("Bad enc/dec to raw make-key request");
    }
    setupRawKey(schedule, direction, keyBits, reinterpret_cast<const uint8_t*>(bytes.data()));
    wipe(bytes.data(), bytes.size());
}

// The unit is a multiple of both the key size and the 16-byte block. That is 16 for 128 bits and
// 32 for 256, but 24 bytes are not whole blocks, so 192 bits take 48.
size_t aesPadUnit(const SharedSecret& secret) {
    int keyBits = aesKeyBits(secret);
    return keyBits == 192 ? 48 : size_t(keyBits / 8);
}

// Only counts the missing bytes; the caller appends them. With a 256-bit key a text of 50 bytes
// leaves 18 over and needs 14 more, while an empty text or an exact multiple needs none.
size_t aesPadLength(std::string_view text, const SharedSecret& secret) {
    size_t unit = aesPadUnit(secret);
    size_t r = text.size() % unit;
    return r == 0 ? 0 : unit - r;
}

namespace {

void encryptPayload(const uint8_t* in, uint8_t* out, size_t n, const SharedSecret& secret) {
    if (n % aesPadUnit(secret) != 0)
        error::assertFail("AES block encryption called with non-padded buffer");
    if (n == 0) return;
    // Schedule and chain are made anew for each payload, so payloads do not depend on one another
    // and may be decrypted in any order.
    AesKeySchedule schedule;
    makeRawAesKey(&schedule, AES_DIR_ENCRYPT, secret);
    AesChainState chain;
    aesSetupChain(&chain, AES_MODE_CBC, nullptr);
    // A length that passed the check above is whole blocks, so success means that every bit was
    // processed; an error code or a smaller count ends up here.
    if (aesEncryptBlocks(&chain, &schedule, in, int64_t(n) * 8, out) != int64_t(n) * 8)
        error::assertFail("AES encryption failed");
}

void decryptPayload(const uint8_t* in, uint8_t* out, size_t n, const SharedSecret& secret) {
    // The payload is the peer's: its length is checked, never asserted.
    if (n % aesPadUnit(secret) != 0)
        throw error::EParseError("AES block decryption called with non-padded buffer");
    if (n == 0) return;
    AesKeySchedule schedule;
    makeRawAesKey(&schedule, AES_DIR_DECRYPT, secret);
    AesChainState chain;
    aesSetupChain(&chain, AES_MODE_CBC, nullptr);
    if (aesDecryptBlocks(&chain, &schedule, in, int64_t(n) * 8, out) != int64_t(n) * 8)
        throw error::EParseError("AES decryption failed");
}

}  // namespace

// The result is as long as the input, since nothing is added here: pad the input by aesPadLength()
// first.
std::vector<uint8_t> aesEncrypt(const std::vector<uint8_t>& bytes, const SharedSecret& secret) {
    std::vector<uint8_t> out(bytes.size());
    encryptPayload(bytes.data(), out.data(), bytes.size(), secret);
    return out;
}

std::string aesEncryptString(std::string_view text, const SharedSecret& secret) {
    std::string out(text.size(), '\0');
    encryptPayload(reinterpret_cast<const uint8_t*>(text.data()),
                   reinterpret_cast<uint8_t*>(out.data()), text.size(), secret);
    return out;
}

std::vector<uint8_t> aesDecrypt(const std::vector<uint8_t>& bytes, const SharedSecret& secret) {
    std::vector<uint8_t> out(bytes.size());
    decryptPayload(bytes.data(), out.data(), bytes.size(), secret);
    return out;
}

// The text comes back with its padding still on; removing it is up to the caller.
std::string aesDecryptString(std::string_view text, const SharedSecret& secret) {
    std::string out(text.size(), '\0');
    decryptPayload(reinterpret_cast<const uint8_t*>(text.data()),
                   reinterpret_cast<uint8_t*>(out.data()), text.size(), secret);
    return out;
}
