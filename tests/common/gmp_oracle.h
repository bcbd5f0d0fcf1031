// GMP as the oracle of the big-number tests: conversions between GMP's
// numbers and ours, a record of the digit-array layer held in a vector of a
// chosen size, and random operands of a given word count.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/bignum.h"

namespace testing_support {

inline mpz_class toMpz(const uint32_t* words, uint64_t used) {
    mpz_class v;
    mpz_import(v.get_mpz_t(), used, -1, sizeof(uint32_t), 0, 0, words);
    return v;
}

inline mpz_class toMpz(const security::BigNum& n) { return toMpz(n.data(), n.size()); }

inline mpz_class pow2(unsigned long bit) {
    mpz_class v;
    mpz_ui_pow_ui(v.get_mpz_t(), 2, bit);
    return v;
}

// The 32-bit words of the value (0 for zero).
inline uint64_t wordsOf(const mpz_class& v) {
    return v == 0 ? 0 : (mpz_sizeinbase(v.get_mpz_t(), 2) + 31) / 32;
}

inline std::vector<uint32_t> toWords(const mpz_class& v) {
    std::vector<uint32_t> words((mpz_sizeinbase(v.get_mpz_t(), 2) + 31) / 32);
    if (v == 0) words.clear();
    std::size_t count = 0;
    mpz_export(words.data(), &count, -1, sizeof(uint32_t), 0, 0, v.get_mpz_t());
    words.resize(count);
    return words;
}

inline security::BigNum toBigNum(const mpz_class& v) {
    std::vector<uint32_t> words = toWords(v);
    std::vector<uint8_t> bytes;
    for (std::size_t i = words.size(); i-- > 0;) {
        for (int b = 3; b >= 0; --b) bytes.push_back(static_cast<uint8_t>(words[i] >> (8 * b)));
    }
    security::BigNum n;
    n.setBytes(bytes.data(), bytes.size());
    return n;
}

// A bn_t over words of its own: `alloc` words (at least the value's), the
// value in the first used ones, zeros above.
class Record {
  public:
    explicit Record(const mpz_class& value = 0, uint64_t alloc = 0) { set(value, alloc); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    void set(const mpz_class& value, uint64_t alloc = 0) {
        std::vector<uint32_t> v = toWords(value);
        words_.assign(std::max<uint64_t>(alloc, v.size()), 0u);
        std::copy(v.begin(), v.end(), words_.begin());
        r_ = bn_t{words_.data(), v.size(), words_.size()};
    }
    bn_t* operator->() { return &r_; }
    bn_t* get() { return &r_; }
    mpz_class value() const { return toMpz(r_.digits, r_.used); }
    // The layer's invariants: normalised, zeros from used up to alloc.
    bool sound() const {
        if (r_.used > r_.alloc || r_.digits != words_.data() || r_.alloc != words_.size()) {
            return false;
        }
        if (r_.used > 0 && words_[r_.used - 1] == 0) return false;
        for (uint64_t i = r_.used; i < r_.alloc; ++i) {
            if (words_[i] != 0) return false;
        }
        return true;
    }

  private:
    std::vector<uint32_t> words_;
    bn_t r_{};
};

// Random operands: exactly `words` words, with now and then a top word of
// all ones, runs of zero words or a lone top bit, where carries and
// normalisation go wrong.
class Operands {
  public:
    explicit Operands(uint64_t seed) : rng_(seed) {}

    mpz_class number(uint64_t words) {
        if (words == 0) return 0;
        std::vector<uint32_t> w(words);
        unsigned shape = static_cast<unsigned>(rng_() % 8);
        for (auto& x : w) x = static_cast<uint32_t>(rng_());
        if (shape == 1) std::fill(w.begin(), w.end(), 0xFFFFFFFFu);
        if (shape == 2) {
            for (std::size_t i = 0; i + 1 < w.size(); ++i) {
                if (rng_() % 2 == 0) w[i] = 0;
            }
        }
        if (shape == 3) {
            std::fill(w.begin(), w.end(), 0u);
            w.back() = 0x80000000u;
        }
        if (w.back() == 0) w.back() = 1;
        return toMpz(w.data(), w.size());
    }
    mpz_class odd(uint64_t words) { return number(words) | 1; }
    mpz_class even(uint64_t words) {
        mpz_class v = number(words);
        if (v % 2 != 0) v ^= 1;
        return v == 0 ? mpz_class(2) : v;
    }
    uint64_t below(uint64_t n) { return rng_() % n; }
    uint32_t word() { return static_cast<uint32_t>(rng_()); }

  private:
    std::mt19937_64 rng_;
};

}  // namespace testing_support
