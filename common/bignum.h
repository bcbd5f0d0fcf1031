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
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace security {
class BigNum;
// A random fill function: writes `count` random bytes at `destination`.
using RandomFill = void (*)(uint8_t* destination, std::size_t count);
}  // namespace security

// Forward declared for the friend declarations below.
int bn_fill_random(std::size_t bytes, security::BigNum& number, security::RandomFill fill);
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

  private:
    friend int ::bn_fill_random(std::size_t bytes, security::BigNum& number,
                                security::RandomFill fill);
    friend void ::bn_trim(security::BigNum& number);

    static uint32_t* allocate(std::size_t capacity);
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
// less than 4 bytes per word is an assertion failure "Buffer given to
// bn_get_data is too small (wanted <bytes>)".
void bn_get_data(const security::BigNum& number, uint8_t* buffer, std::size_t& length);

// Multiplies the n-word number in place by factor; the final carry goes to
// words[n], which the caller provides (with n = 0 it stores 0 there).
void bn_mul_word(uint32_t* words, std::size_t n, uint32_t factor);
// -1 when the number's allocated words cannot hold `bytes` bytes; otherwise
// clears every allocated word, fills ceil(bytes/4) words through the fill
// function (the bytes beyond `bytes` cleared again), trims and returns 0.
int bn_fill_random(std::size_t bytes, security::BigNum& number, security::RandomFill fill);
// Lowers the used word count while the top word is zero.
void bn_trim(security::BigNum& number);
