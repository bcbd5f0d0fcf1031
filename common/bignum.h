// Unsigned integers of any size for the big-number values of the query
// language and the client protocol and for key material.
//
// A number is cheap to copy: copies share one word array with a reference
// count, and a change to a shared array first takes a private copy. Every
// array is cleared before it is freed, so that key material does not linger
// in freed memory.
//
// Layout of one allocation (32-bit words):
//
//   [ reference count ][ word 0 (least significant) ] ... [ word capacity-1 ]
//
// Only the first size() words are used; the most significant used word is
// never zero, so zero has size 0 (with one allocated word).
//
// Beneath the class lies a layer of free functions on digit-array records
// (bn_t) for key generation and key agreement: they never allocate inside
// their loops, never throw, and report a record that is too small as -1
// (and a zero divisor as -2). The class lends its words to that layer as a
// record view (record, writableRecord, commit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace security {
class BigNum;
class RandomSource;  // common/random_source.h
// A random fill function: writes `count` random bytes at `destination`.
using RandomFill = void (*)(uint8_t* destination, std::size_t count);
}  // namespace security

// A number of the digit-array layer: `used` words of `digits`, least
// significant first, in an array of `alloc` words. Every function keeps two
// invariants: the word at used - 1 is non-zero (zero has used 0), and the
// words from used up to alloc are zero, since additions and shifts grow into
// them without clearing them first.
struct bn_t {
    uint32_t* digits;
    uint64_t used;
    uint64_t alloc;
};

// Forward declared for the friend declaration below.
void bn_trim(security::BigNum& number);

namespace security {

class BigNum {
  public:
    BigNum();
    explicit BigNum(uint32_t value);
    BigNum(const BigNum& other);
    BigNum& operator=(const BigNum& other);
    ~BigNum();

    // Used words, least significant first.
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    const uint32_t* data() const { return words_; }
    bool isZero() const { return size_ == 0; }
    // The bits the used words hold: size() × 32, so 0 for zero.
    std::size_t capacityBits() const { return size_ * 32; }

    // Makes the array private with room for n words and uses n words; new
    // words are zero and the caller normalises. n below size() is an
    // assertion failure "Bad reallocation in BigNum".
    void resize(std::size_t n);

    bool operator==(const BigNum& other) const;
    bool operator<(const BigNum& other) const;
    bool operator>(const BigNum& other) const { return other < *this; }

    BigNum& operator<<=(unsigned bits);
    friend BigNum operator+(const BigNum& a, const BigNum& b);

    // a >= b: used word counts first, then the words from the most
    // significant.
    bool operator>=(const BigNum& other) const { return !(*this < other); }
    // A new number a - b with the words sized to a; a < b is the assertion
    // failure "Subtraction error in BigNum".
    friend BigNum operator-(const BigNum& a, const BigNum& b);
    BigNum& operator+=(const BigNum& b);
    // Remainder and quotient; a zero divisor raises error::ENumeric
    // "Division by zero in BigNum".
    BigNum& operator%=(const BigNum& m);
    friend BigNum operator%(const BigNum& a, const BigNum& m);
    friend BigNum operator/(const BigNum& a, const BigNum& d);
    friend BigNum operator<<(const BigNum& a, unsigned bits);
    friend BigNum operator>>(const BigNum& a, unsigned bits);
    // (The product is in common/bignum_text.h.)

    // The words as a record for reading: the record must not be written
    // through, and lives as long as the number is left unchanged. (Its words
    // above the used ones may be stale; the layer reads only used words of
    // the records it does not change.)
    bn_t record() const;
    // The words as a record for writing, with room for at least `words`
    // words: the array is made private and the words above the used ones are
    // cleared, so that the record's invariants hold. After the layer changed
    // the record, commit takes its used count.
    bn_t writableRecord(std::size_t words);
    void commit(const bn_t& record);

    // Decimal digits, most significant first; "0" for zero.
    std::string toString() const;

    // Sets the value from bytes given most significant first.
    void setBytes(const uint8_t* bytes, std::size_t length);
    // The value least significant byte first, without high zero bytes,
    // padded with zero bytes to minLength (zero gives only the padding).
    void getBytes(std::string& out, std::size_t minLength) const;
    // Sets the value from bytes given least significant first (the inverse
    // of getBytes).
    void fromLittleEndian(const std::string& bytes);

    // The number of significant bits; 0 for zero.
    std::size_t bitLength() const;
    // The value as a 64-bit number; more than 64 bits raise error::ERange
    // "Cannot fit <bits> bits in uint64_t".
    uint64_t toUint64() const;
    // The value of a decimal text (Horner's rule); an empty text gives zero.
    // A character other than a decimal digit raises error::EParseError.
    void assignDecimal(std::string_view text);
    // A new number of `bits` random bits from the fill function: ceil(bits/8)
    // bytes, the bits above `bits` cleared. A fill that cannot be done
    // raises error::ENumeric "Random number generation failed: error <code>".
    void randomize(int bits, RandomFill fill);
    void randomize(int bits, RandomSource& source);

  private:
    friend void ::bn_trim(security::BigNum& number);

    static uint32_t* allocate(std::size_t capacity);
    // Replaces a shared array, or one of fewer than n words, by a private
    // one of max(n, 1) words holding the used ones (the rest zero); false
    // when the array was private and large enough already.
    bool makePrivate(std::size_t n);
    void release();
    void normalize();

    uint32_t* words_;  // just behind the reference count
    std::size_t size_;
    std::size_t capacity_;
};

}  // namespace security

// Divides the words (least significant first) in place by divisor and
// returns the remainder.
uint32_t bn_mod_word(uint32_t* words, std::size_t count, uint32_t divisor);
// Shifts the words right in place by bits.
void bn_shift_right(uint32_t* words, std::size_t count, unsigned bits);
// Writes the value big-endian at the start of the buffer without leading
// zero bytes, sets length to their number and zeroes the rest. A buffer of
// less than 4 bytes per word is left as it is: length is set to the size
// needed and the result is "Buffer given to bn_get_data is too small".
[[nodiscard]] std::optional<std::string> bn_get_data(const security::BigNum& number,
                                                     uint8_t* buffer, std::size_t& length);

// Multiplies the n-word number in place by factor; the final carry goes to
// words[n], which the caller provides (with n = 0 it stores 0 there).
void bn_mul_word(uint32_t* words, std::size_t n, uint32_t factor);
// -1 when the number's allocated words cannot hold `bytes` bytes; otherwise
// clears every allocated word, fills ceil(bytes/4) words through the fill
// function (the bytes beyond `bytes` cleared again), trims and returns 0.
int bn_fill_random(std::size_t bytes, security::BigNum& number, security::RandomFill fill);
// The same for a record and a random source.
int bn_fill_random(std::size_t bytes, bn_t* number, security::RandomSource& source);
// Lowers the used word count while the top word is zero.
void bn_trim(security::BigNum& number);
// The same for a record (the layer's bn_normalise).
void bn_normalise(bn_t* number);

// ---- Word arrays (pointer and word counts; nothing allocates) ----

// Shifts the n words right by one bit.
void bn_shr1_words(uint32_t* w, uint64_t n);
// Shifts the n words left by one bit; the top bit is lost.
void bn_shl1_words(uint32_t* w, uint64_t n);
// Shifts the n words left by bits, whole words first, then single bits; what
// leaves the n words is lost.
void bn_shl_words(uint32_t* w, uint64_t n, uint64_t bits);
// 1 when a <= b, both n words long.
int bn_le_words(const uint32_t* a, const uint32_t* b, uint64_t n);
// a -= b over nb words, the borrow carried on through a's words up to na
// (na >= nb); returns the final borrow.
uint32_t bn_sub_words(uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb);
// Adds x at w, carrying into the following words (at most n in all) until
// no carry remains; returns the carry out of the n words.
uint32_t bn_add_word_words(uint32_t* w, uint64_t n, uint32_t x);
// out = a * b: clears na + nb words of out, then the schoolbook product.
// out shares no word with a or b.
void bn_mul_words(uint32_t* out, const uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb);
// 32·k + floor(log2(w[k])) for the highest non-zero word k; 0 when n = 0 or
// the value is 0 or 1.
uint64_t bn_top_bit(const uint32_t* w, uint64_t n);
// The value modulo the non-zero m, from the most significant word.
uint32_t bn_mod_small(const uint32_t* w, uint64_t n, uint32_t m);

// ---- Records ----
//
// Int results: 0 success, -1 a record has too few allocated words, -2 a zero
// divisor or modulus. A record that gives -1 or -2 may hold any value that
// keeps the invariants.

// A new record holding value, with max(16, n + n/2 + 1) words; null when the
// heap is exhausted.
bn_t* bn_new(uint32_t value, uint64_t n);
bn_t* bn_new_small(uint32_t value);  // bn_new(value, 16)
// A new copy of a with max(n, 16, a's used) words; null when the heap is
// exhausted.
bn_t* bn_clone(const bn_t* a, uint64_t n);
bn_t* bn_dup(const bn_t* a);  // bn_clone(a, 0)
// Clears all allocated words (they may hold key material) and frees the
// record; null is ignored.
void bn_free(bn_t* a);

// dst = src; -1 when dst has fewer allocated words than src uses.
int bn_copy(bn_t* dst, const bn_t* src);
// a = 2^bit; -1 when bit/32 is not below the allocated words.
int bn_set_pow2(bn_t* a, uint64_t bit);
int bn_lt(const bn_t* a, const bn_t* b);
int bn_eq(const bn_t* a, const bn_t* b);
int bn_eq_small(const bn_t* a, uint32_t x);
int bn_le_small(const bn_t* a, uint32_t x);
int bn_gt_small(const bn_t* a, uint32_t x);
// a += b; -1 unless a has max(a's used, b's used) + 1 allocated words.
int bn_add(bn_t* a, const bn_t* b);
// a -= b for a >= b; a < b is the assertion failure "Subtraction error in
// BigNum".
int bn_sub(bn_t* a, const bn_t* b);
// a -= x; returns the borrow (1 when x > a, a then wraps within its words).
uint32_t bn_sub_small(bn_t* a, uint32_t x);
// a <<= 1, growing by one word when the top bit of the top word is set; -1
// without room.
int bn_shl1(bn_t* a);
// a <<= bits; used becomes (bits + bn_bit_index(a)) / 32 + 1; -1 without
// room.
int bn_shl(bn_t* a, uint64_t bits);
uint64_t bn_bit_index(const bn_t* a);  // bn_top_bit of a
// *odd = a new copy of a with all factors 2 removed; returns their number.
// 0 for a = 0 (*odd a copy of it) and when the copy cannot be allocated
// (*odd null).
uint64_t bn_split_twos(const bn_t* a, bn_t** odd);
// q = floor(a / d), r = a mod d, tmp work space (r may be a; q is none of
// the others). -1 when r has fewer allocated words than a uses, tmp cannot
// hold d or a shift of d beyond r, or q cannot hold the quotient.
int bn_divmod(const bn_t* a, const bn_t* d, bn_t* r, bn_t* tmp, bn_t* q);
// a = a mod m with tmp as work space; -1 when tmp cannot hold m or a, or the
// last doubling of m beyond a.
int bn_mod(bn_t* a, const bn_t* m, bn_t* tmp);
// a = a mod m without those capacity checks: tmp has room for a.
int bn_mod_unchecked(bn_t* a, const bn_t* m, bn_t* tmp);
// result = base^exp mod mod, with t1 and t2 as work space. With w the larger
// of mod's and base's used counts: -1 when t1 cannot hold base, result has
// no words or fewer than mod's used + w, t2 has not more than 2w words, or t1
// has fewer words than t2. An exponent of 0 gives 1.
int bn_mod_exp(const bn_t* base, const bn_t* exp, const bn_t* mod, bn_t* t1, bn_t* t2,
               bn_t* result);
// bn_mod_exp with work records of its own, which it frees; returns the new
// result, or null when an allocation or the exponentiation fails.
bn_t* bn_mod_exp_new(const bn_t* base, const bn_t* exp, const bn_t* mod);
