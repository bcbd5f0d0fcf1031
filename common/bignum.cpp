#include "common/bignum.h"

#include <string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/errors.h"
#include "common/random_source.h"
#include "common/syserror.h"

namespace {

uint32_t& refCount(uint32_t* words) { return words[-1]; }

}  // namespace

namespace security {

uint32_t* BigNum::allocate(std::size_t capacity) {
    uint32_t* block = new uint32_t[capacity + 1]();
    block[0] = 1;
    return block + 1;
}

void BigNum::release() {
    uint32_t& count = refCount(words_);
    if (--count == 0) {
        explicit_bzero(words_ - 1, (capacity_ + 1) * sizeof(uint32_t));
        delete[](words_ - 1);
    }
    words_ = nullptr;
}

BigNum::BigNum() : words_(allocate(1)), size_(0), capacity_(1) {}

BigNum::BigNum(uint32_t value) : words_(allocate(1)), size_(value != 0 ? 1 : 0), capacity_(1) {
    words_[0] = value;
}

BigNum::BigNum(const BigNum& other)
    : words_(other.words_), size_(other.size_), capacity_(other.capacity_) {
    uint32_t& count = refCount(words_);
    if (count == 0) std::abort();
    if (count == UINT32_MAX) {
        // The count has no room left: this copy takes an array of its own,
        // so that any number of copies can exist.
        words_ = allocate(capacity_);
        std::memcpy(words_, other.words_, size_ * sizeof(uint32_t));
        return;
    }
    ++count;
}

BigNum& BigNum::operator=(const BigNum& other) {
    if (this != &other && words_ != other.words_) {
        BigNum copy(other);
        std::swap(words_, copy.words_);
        std::swap(size_, copy.size_);
        std::swap(capacity_, copy.capacity_);
    } else {
        size_ = other.size_;
    }
    return *this;
}

BigNum::~BigNum() {
    if (words_ != nullptr) release();
}

bool BigNum::makePrivate(std::size_t n) {
    if (refCount(words_) == 1 && capacity_ >= n) return false;
    std::size_t capacity = std::max<std::size_t>(n, 1);
    uint32_t* fresh = allocate(capacity);
    std::memcpy(fresh, words_, size_ * sizeof(uint32_t));
    release();
    words_ = fresh;
    capacity_ = capacity;
    return true;
}

void BigNum::resize(std::size_t n) {
    if (n < size_) error::assertFail("Bad reallocation in BigNum");
    if (!makePrivate(n)) std::fill(words_ + size_, words_ + n, 0u);
    size_ = n;
}

void BigNum::normalize() {
    while (size_ > 0 && words_[size_ - 1] == 0) --size_;
}

bool BigNum::operator==(const BigNum& other) const {
    return size_ == other.size_ && std::equal(words_, words_ + size_, other.words_);
}

bool BigNum::operator<(const BigNum& other) const {
    if (size_ != other.size_) return size_ < other.size_;
    for (std::size_t i = size_; i-- > 0;) {
        if (words_[i] != other.words_[i]) return words_[i] < other.words_[i];
    }
    return false;
}

BigNum& BigNum::operator<<=(unsigned bits) {
    if (size_ == 0 || bits == 0) return *this;
    std::size_t wordShift = bits / 32;
    unsigned bitShift = bits % 32;
    std::size_t oldSize = size_;
    resize(oldSize + wordShift + 1);
    for (std::size_t i = oldSize; i-- > 0;) {
        uint32_t w = words_[i];
        words_[i] = 0;
        words_[i + wordShift + 1] |= bitShift != 0 ? w >> (32 - bitShift) : 0;
        words_[i + wordShift] |= w << bitShift;
    }
    normalize();
    return *this;
}

BigNum operator+(const BigNum& a, const BigNum& b) {
    const BigNum& longer = a.size_ >= b.size_ ? a : b;
    const BigNum& shorter = a.size_ >= b.size_ ? b : a;
    BigNum sum;
    sum.resize(longer.size_ + 1);
    uint64_t carry = 0;
    for (std::size_t i = 0; i < longer.size_; ++i) {
        uint64_t s = carry + longer.words_[i] + (i < shorter.size_ ? shorter.words_[i] : 0);
        sum.words_[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    sum.words_[longer.size_] = static_cast<uint32_t>(carry);
    sum.normalize();
    return sum;
}

std::string BigNum::toString() const {
    if (size_ == 0) return "0";
    BigNum work(*this);
    work.resize(size_);  // private copy, divided down to zero
    std::string digits;
    while (work.size_ > 0) {
        digits.push_back(static_cast<char>('0' + bn_mod_word(work.words_, work.size_, 10)));
        work.normalize();
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

void BigNum::setBytes(const uint8_t* bytes, std::size_t length) {
    size_ = 0;
    resize((length + 3) / 4);
    for (std::size_t i = 0; i < length; ++i) {
        std::size_t fromLow = length - 1 - i;
        words_[fromLow / 4] |= uint32_t{bytes[i]} << (8 * (fromLow % 4));
    }
    normalize();
}

void BigNum::getBytes(std::string& out, std::size_t minLength) const {
    out.clear();
    for (std::size_t i = 0; i < size_; ++i) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(words_[i] >> (8 * b)));
    }
    while (!out.empty() && out.back() == '\0') out.pop_back();
    if (out.size() < minLength) out.append(minLength - out.size(), '\0');
}

void BigNum::fromLittleEndian(const std::string& bytes) {
    size_ = 0;
    resize((bytes.size() + 3) / 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        words_[i / 4] |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * (i % 4));
    }
    normalize();
}

std::size_t BigNum::bitLength() const {
    for (std::size_t i = size_; i-- > 0;) {
        if (words_[i] != 0) return 32 * i + 32 - static_cast<std::size_t>(__builtin_clz(words_[i]));
    }
    return 0;
}

uint64_t BigNum::toUint64() const {
    std::size_t bits = bitLength();
    if (bits == 0) return 0;
    if (bits <= 32) return words_[0];
    if (bits <= 64) return uint64_t{words_[1]} << 32 | words_[0];
    throw error::ERange("Cannot fit " + std::to_string(bits) + " bits in uint64_t");
}

void BigNum::assignDecimal(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') throw error::EParseError("Bad decimal number");
    }
    BigNum value;
    for (char c : text) {
        if (value.size_ != 0) {
            BigNum grown(value);
            std::size_t n = grown.size_;
            grown.resize(n + 1);
            bn_mul_word(grown.words_, n, 10);
            grown.normalize();
            value = grown;
        }
        value = value + BigNum(static_cast<uint32_t>(c - '0'));
    }
    *this = value;
}

bn_t BigNum::record() const { return bn_t{words_, size_, capacity_}; }

bn_t BigNum::writableRecord(std::size_t words) {
    if (!makePrivate(std::max(words, size_))) std::fill(words_ + size_, words_ + capacity_, 0u);
    return bn_t{words_, size_, capacity_};
}

void BigNum::commit(const bn_t& record) {
    if (record.digits != words_ || record.used > capacity_) {
        error::assertFail("BigNum given back a record that is not its own");
    }
    size_ = record.used;
}

BigNum operator-(const BigNum& a, const BigNum& b) {
    BigNum diff(a);
    bn_t r = diff.writableRecord(a.size_);
    bn_t rb = b.record();
    bn_sub(&r, &rb);
    diff.commit(r);
    return diff;
}

BigNum& BigNum::operator+=(const BigNum& b) { return *this = *this + b; }

namespace {

void refuseZeroDivisor(const BigNum& d) {
    if (d.isZero()) throw error::ENumeric("Division by zero in BigNum");
}

}  // namespace

BigNum& BigNum::operator%=(const BigNum& m) {
    refuseZeroDivisor(m);
    const BigNum divisor(m);  // m may be this number
    BigNum work;
    bn_t tmp = work.writableRecord(std::max(size_, m.size_) + 1);
    bn_t a = writableRecord(size_);
    bn_t rm = divisor.record();
    if (bn_mod(&a, &rm, &tmp) != 0) error::assertFail("Remainder error in BigNum");
    commit(a);
    return *this;
}

BigNum operator%(const BigNum& a, const BigNum& m) {
    BigNum r(a);
    r %= m;
    return r;
}

BigNum operator/(const BigNum& a, const BigNum& d) {
    refuseZeroDivisor(d);
    BigNum r, work, q;
    bn_t rr = r.writableRecord(a.size_);
    bn_t tmp = work.writableRecord(std::max(a.size_, d.size_) + 1);
    bn_t rq = q.writableRecord(a.size_);
    bn_t ra = a.record();
    bn_t rd = d.record();
    if (bn_divmod(&ra, &rd, &rr, &tmp, &rq) != 0) error::assertFail("Division error in BigNum");
    r.commit(rr);
    q.commit(rq);
    return q;
}

BigNum operator<<(const BigNum& a, unsigned bits) {
    BigNum r(a);
    r <<= bits;
    return r;
}

BigNum operator>>(const BigNum& a, unsigned bits) {
    BigNum r(a);
    bn_t x = r.writableRecord(r.size_);
    bn_shift_right(x.digits, x.used, bits);
    bn_normalise(&x);
    r.commit(x);
    return r;
}

void BigNum::randomize(int bits, RandomFill fill) {
    FillSource source(fill);
    randomize(bits, source);
}

void BigNum::randomize(int bits, RandomSource& source) {
    std::size_t words = bits > 0 ? (static_cast<std::size_t>(bits) + 31) / 32 : 0;
    BigNum fresh;
    bn_t r = fresh.writableRecord(words);
    int rc = bn_fill_random(bits > 0 ? (static_cast<std::size_t>(bits) + 7) / 8 : 0, &r, source);
    fresh.commit(r);
    if (rc < 0) {
        throw error::ENumeric("Random number generation failed: error " + std::to_string(rc));
    }
    if (bits > 0 && bits % 32 != 0) fresh.words_[words - 1] &= (uint32_t{1} << (bits % 32)) - 1;
    fresh.normalize();
    *this = fresh;
}

}  // namespace security

void bn_mul_word(uint32_t* words, std::size_t n, uint32_t factor) {
    uint64_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t product = uint64_t{words[i]} * factor + carry;
        words[i] = static_cast<uint32_t>(product);
        carry = product >> 32;
    }
    words[n] = static_cast<uint32_t>(carry);
}

int bn_fill_random(std::size_t bytes, security::BigNum& number, security::RandomFill fill) {
    if (bytes > 4 * number.capacity()) return -1;
    security::FillSource source(fill);
    bn_t r = number.writableRecord(0);  // never writes into an array that others share
    int rc = bn_fill_random(bytes, &r, source);
    number.commit(r);
    return rc;
}

int bn_fill_random(std::size_t bytes, bn_t* number, security::RandomSource& source) {
    if (bytes > 4 * number->alloc) return -1;
    std::fill(number->digits, number->digits + number->alloc, 0u);
    number->used = 0;
    if (bytes == 0) return 0;
    std::size_t words = (bytes + 3) / 4;
    uint8_t buffer[64];
    for (std::size_t done = 0; done < words;) {
        // The source is asked for whole words, in pieces of a small buffer.
        std::size_t chunk = std::min<std::size_t>(words - done, sizeof buffer / 4);
        source.fill(buffer, 4 * chunk);
        for (std::size_t i = 0; i < chunk; ++i) {
            uint32_t w = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                if (4 * (done + i) + b < bytes) w |= uint32_t{buffer[4 * i + b]} << (8 * b);
            }
            number->digits[done + i] = w;
        }
        done += chunk;
    }
    explicit_bzero(buffer, sizeof buffer);
    number->used = words;
    bn_normalise(number);
    return 0;
}

void bn_trim(security::BigNum& number) { number.normalize(); }

uint32_t bn_mod_word(uint32_t* words, std::size_t count, uint32_t divisor) {
    uint64_t remainder = 0;
    for (std::size_t i = count; i-- > 0;) {
        uint64_t current = (remainder << 32) | words[i];
        words[i] = static_cast<uint32_t>(current / divisor);
        remainder = current % divisor;
    }
    return static_cast<uint32_t>(remainder);
}

void bn_shift_right(uint32_t* words, std::size_t count, unsigned bits) {
    std::size_t wordShift = bits / 32;
    if (wordShift >= count) {
        std::fill(words, words + count, 0u);
        return;
    }
    if (wordShift > 0) {
        std::memmove(words, words + wordShift, (count - wordShift) * sizeof(uint32_t));
        std::fill(words + count - wordShift, words + count, 0u);
    }
    unsigned bitShift = bits % 32;
    if (bitShift == 0) return;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t high = i + 1 < count ? words[i + 1] << (32 - bitShift) : 0;
        words[i] = (words[i] >> bitShift) | high;
    }
}

std::optional<std::string> bn_get_data(const security::BigNum& number, uint8_t* buffer,
                                       std::size_t& length) {
    const std::size_t wanted = 4 * number.size();
    if (length < wanted) {
        length = wanted;
        return std::string("Buffer given to bn_get_data is too small");
    }
    const uint32_t* words = number.data();
    std::size_t n = 0;
    bool leading = true;
    for (std::size_t i = number.size(); i-- > 0;) {
        for (int b = 3; b >= 0; --b) {
            uint8_t byte = static_cast<uint8_t>(words[i] >> (8 * b));
            if (leading && byte == 0) continue;
            leading = false;
            buffer[n++] = byte;
        }
    }
    std::fill(buffer + n, buffer + length, uint8_t{0});
    length = n;
    return std::nullopt;
}

void bn_normalise(bn_t* number) {
    while (number->used > 0 && number->digits[number->used - 1] == 0) --number->used;
}

// ---- Word arrays ----

void bn_shr1_words(uint32_t* w, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t high = i + 1 < n ? w[i + 1] << 31 : 0;
        w[i] = (w[i] >> 1) | high;
    }
}

void bn_shl1_words(uint32_t* w, uint64_t n) {
    for (uint64_t i = n; i-- > 0;) {
        uint32_t low = i > 0 ? w[i - 1] >> 31 : 0;
        w[i] = (w[i] << 1) | low;
    }
}

void bn_shl_words(uint32_t* w, uint64_t n, uint64_t bits) {
    uint64_t wordShift = bits / 32;
    if (wordShift >= n) {
        std::fill(w, w + n, 0u);
        return;
    }
    if (wordShift > 0) {
        std::memmove(w + wordShift, w, (n - wordShift) * sizeof(uint32_t));
        std::fill(w, w + wordShift, 0u);
    }
    unsigned bitShift = static_cast<unsigned>(bits % 32);
    if (bitShift == 0) return;
    for (uint64_t i = n; i-- > 0;) {
        uint32_t low = i > 0 ? w[i - 1] >> (32 - bitShift) : 0;
        w[i] = (w[i] << bitShift) | low;
    }
}

int bn_le_words(const uint32_t* a, const uint32_t* b, uint64_t n) {
    for (uint64_t i = n; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i] ? 1 : 0;
    }
    return 1;
}

uint32_t bn_sub_words(uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb) {
    uint64_t borrow = 0;
    uint64_t i = 0;
    for (; i < nb; ++i) {
        uint64_t d = uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<uint32_t>(d);
        borrow = d >> 63;
    }
    for (; borrow != 0 && i < na; ++i) {
        borrow = a[i] == 0 ? 1 : 0;
        --a[i];
    }
    return static_cast<uint32_t>(borrow);
}

uint32_t bn_add_word_words(uint32_t* w, uint64_t n, uint32_t x) {
    uint64_t carry = x;
    for (uint64_t i = 0; carry != 0 && i < n; ++i) {
        uint64_t s = uint64_t{w[i]} + carry;
        w[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    return static_cast<uint32_t>(carry);
}

void bn_mul_words(uint32_t* out, const uint32_t* a, uint64_t na, const uint32_t* b, uint64_t nb) {
    std::fill(out, out + na + nb, 0u);
    for (uint64_t i = 0; i < na; ++i) {
        uint64_t carry = 0;
        for (uint64_t j = 0; j < nb; ++j) {
            uint64_t t = uint64_t{a[i]} * b[j] + out[i + j] + carry;
            out[i + j] = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        out[i + nb] = static_cast<uint32_t>(carry);
    }
}

uint64_t bn_top_bit(const uint32_t* w, uint64_t n) {
    for (uint64_t k = n; k-- > 0;) {
        if (w[k] != 0) return 32 * k + 31 - static_cast<uint64_t>(__builtin_clz(w[k]));
    }
    return 0;
}

uint32_t bn_mod_small(const uint32_t* w, uint64_t n, uint32_t m) {
    uint64_t r = 0;
    for (uint64_t i = n; i-- > 0;) r = ((r << 32) | w[i]) % m;
    return static_cast<uint32_t>(r);
}

// ---- Records ----

namespace {

// The words that hold a number of `bits` bits.
uint64_t wordsForBits(uint64_t bits) { return (bits + 31) / 32; }

// a <= b.
bool lessEqual(const bn_t* a, const bn_t* b) { return bn_lt(b, a) == 0; }

}  // namespace

namespace {

// The most words a record may have: an array of them stays within what
// one allocation can address.
constexpr uint64_t kMostWords = uint64_t(PTRDIFF_MAX) / sizeof(uint32_t);

// A zero record of `words` words from the heap; null when it is exhausted
// or the count is beyond any allocation.
bn_t* allocateRecord(uint64_t words) {
    if (words > kMostWords) return nullptr;
    auto* record = new (std::nothrow) bn_t;
    if (record == nullptr) return nullptr;
    record->digits = new (std::nothrow) uint32_t[words]();
    if (record->digits == nullptr) {
        delete record;
        return nullptr;
    }
    if (reinterpret_cast<uintptr_t>(record->digits) % alignof(uint32_t) != 0) {
        std::fputs("Bad alignment!\n", stderr);
    }
    record->used = 0;
    record->alloc = words;
    return record;
}

}  // namespace

bn_t* bn_new(uint32_t value, uint64_t n) {
    // n + n/2 + 1 must not wrap into a small count.
    if (n > kMostWords) return nullptr;
    bn_t* record = allocateRecord(std::max<uint64_t>(16, n + n / 2 + 1));
    if (record == nullptr) return nullptr;
    record->digits[0] = value;
    record->used = value != 0 ? 1 : 0;
    return record;
}

bn_t* bn_new_small(uint32_t value) { return bn_new(value, 16); }

bn_t* bn_clone(const bn_t* a, uint64_t n) {
    bn_t* record = allocateRecord(std::max<uint64_t>({n, 16, a->used}));
    if (record == nullptr) return nullptr;
    std::copy(a->digits, a->digits + a->used, record->digits);
    record->used = a->used;
    return record;
}

bn_t* bn_dup(const bn_t* a) { return bn_clone(a, 0); }

void bn_free(bn_t* a) {
    if (a == nullptr) return;
    explicit_bzero(a->digits, a->alloc * sizeof(uint32_t));
    delete[] a->digits;
    delete a;
}

int bn_copy(bn_t* dst, const bn_t* src) {
    if (dst == src) return 0;
    if (dst->alloc < src->used) return -1;
    std::copy(src->digits, src->digits + src->used, dst->digits);
    if (dst->used > src->used) std::fill(dst->digits + src->used, dst->digits + dst->used, 0u);
    dst->used = src->used;
    return 0;
}

int bn_set_pow2(bn_t* a, uint64_t bit) {
    if (bit / 32 >= a->alloc) return -1;
    std::fill(a->digits, a->digits + a->used, 0u);
    a->digits[bit / 32] = uint32_t{1} << (bit % 32);
    a->used = bit / 32 + 1;
    return 0;
}

int bn_lt(const bn_t* a, const bn_t* b) {
    if (a->used != b->used) return a->used < b->used ? 1 : 0;
    for (uint64_t i = a->used; i-- > 0;) {
        if (a->digits[i] != b->digits[i]) return a->digits[i] < b->digits[i] ? 1 : 0;
    }
    return 0;
}

int bn_eq(const bn_t* a, const bn_t* b) {
    return a->used == b->used && std::equal(a->digits, a->digits + a->used, b->digits) ? 1 : 0;
}

int bn_eq_small(const bn_t* a, uint32_t x) {
    if (a->used == 0) return x == 0 ? 1 : 0;
    return a->used == 1 && a->digits[0] == x ? 1 : 0;
}

int bn_le_small(const bn_t* a, uint32_t x) {
    if (a->used == 0) return 1;
    return a->used == 1 && a->digits[0] <= x ? 1 : 0;
}

int bn_gt_small(const bn_t* a, uint32_t x) { return bn_le_small(a, x) != 0 ? 0 : 1; }

int bn_add(bn_t* a, const bn_t* b) {
    uint64_t longer = std::max(a->used, b->used);
    if (a->alloc < longer + 1) return -1;
    uint64_t carry = 0;
    for (uint64_t i = 0; i < longer; ++i) {
        uint64_t s = uint64_t{a->digits[i]} + (i < b->used ? b->digits[i] : 0) + carry;
        a->digits[i] = static_cast<uint32_t>(s);
        carry = s >> 32;
    }
    a->digits[longer] = static_cast<uint32_t>(carry);
    a->used = longer + 1;
    bn_normalise(a);
    return 0;
}

int bn_sub(bn_t* a, const bn_t* b) {
    if (bn_lt(a, b) != 0) error::assertFail("Subtraction error in BigNum");
    bn_sub_words(a->digits, a->used, b->digits, b->used);
    bn_normalise(a);
    return 0;
}

uint32_t bn_sub_small(bn_t* a, uint32_t x) {
    uint64_t borrow = x;
    for (uint64_t i = 0; borrow != 0 && i < a->used; ++i) {
        uint64_t d = uint64_t{a->digits[i]} - borrow;
        a->digits[i] = static_cast<uint32_t>(d);
        borrow = d >> 63;
    }
    bn_normalise(a);
    return borrow != 0 ? 1 : 0;
}

int bn_shl1(bn_t* a) {
    if (a->used == 0) return 0;
    if ((a->digits[a->used - 1] & 0x80000000u) != 0) {
        if (a->alloc < a->used + 1) return -1;
        ++a->used;
    }
    bn_shl1_words(a->digits, a->used);
    return 0;
}

int bn_shl(bn_t* a, uint64_t bits) {
    if (a->used == 0) return 0;
    uint64_t used = (bits + bn_bit_index(a)) / 32 + 1;
    if (a->alloc < used) return -1;
    a->used = used;
    bn_shl_words(a->digits, used, bits);
    return 0;
}

uint64_t bn_bit_index(const bn_t* a) { return bn_top_bit(a->digits, a->used); }

uint64_t bn_split_twos(const bn_t* a, bn_t** odd) {
    *odd = bn_dup(a);
    if (*odd == nullptr || a->used == 0) return 0;
    uint64_t twos = 0;
    while (a->digits[twos / 32] == 0) twos += 32;
    twos += static_cast<uint64_t>(__builtin_ctz(a->digits[twos / 32]));
    bn_shift_right((*odd)->digits, (*odd)->used, static_cast<unsigned>(twos));
    bn_normalise(*odd);
    return twos;
}

int bn_divmod(const bn_t* a, const bn_t* d, bn_t* r, bn_t* tmp, bn_t* q) {
    if (d->used == 0) return -2;
    if (r->alloc < a->used || tmp->alloc < d->used) return -1;
    bn_copy(r, a);
    bn_copy(tmp, d);
    uint64_t shifts = 0;
    while (lessEqual(tmp, r)) {
        // One word more before the shift, then normalised: tmp needs room
        // for a word above the ones it uses.
        if (tmp->alloc < tmp->used + 1) return -1;
        ++tmp->used;
        bn_shl1_words(tmp->digits, tmp->used);
        bn_normalise(tmp);
        ++shifts;
    }
    // The quotient is below 2^shifts.
    if (wordsForBits(shifts) > q->alloc) return -1;
    std::fill(q->digits, q->digits + q->alloc, 0u);
    for (uint64_t i = shifts + 1; i-- > 0;) {
        if (lessEqual(tmp, r)) {
            bn_sub(r, tmp);
            q->digits[i / 32] |= uint32_t{1} << (i % 32);
        }
        bn_shr1_words(tmp->digits, tmp->used);
        bn_normalise(tmp);
    }
    q->used = q->alloc;
    bn_normalise(q);
    return 0;
}

namespace {

// The reduction loop shared by bn_mod and bn_mod_unchecked: a = a mod m,
// shift-and-subtract over tmp = m shifted up to a's top bit, skipping runs
// of zero bits of a.
int reduce(bn_t* a, const bn_t* m, bn_t* tmp, bool raiseOnceMore) {
    if (bn_copy(tmp, m) != 0) return -1;
    int64_t c = static_cast<int64_t>(bn_bit_index(a)) - static_cast<int64_t>(bn_bit_index(m));
    if (c > 0 && bn_shl(tmp, static_cast<uint64_t>(c)) != 0) return -1;
    if (raiseOnceMore) {
        while (bn_lt(tmp, a) != 0) {
            if (bn_shl1(tmp) != 0) return -1;
            ++c;
        }
    }
    while (c >= 0) {
        if (lessEqual(tmp, a)) bn_sub(a, tmp);
        int64_t gap =
            static_cast<int64_t>(bn_bit_index(tmp)) - static_cast<int64_t>(bn_bit_index(a));
        int64_t g = std::max<int64_t>(1, std::min(gap, c));
        bn_shift_right(tmp->digits, tmp->used, static_cast<unsigned>(g));
        bn_normalise(tmp);
        c -= g;
    }
    bn_normalise(a);
    return 0;
}

}  // namespace

int bn_mod(bn_t* a, const bn_t* m, bn_t* tmp) {
    if (m->used == 0) return -2;
    if (tmp->alloc < m->used || tmp->alloc < a->used) return -1;
    return reduce(a, m, tmp, true);
}

int bn_mod_unchecked(bn_t* a, const bn_t* m, bn_t* tmp) {
    if (m->used == 0) return -2;
    return reduce(a, m, tmp, false);
}

namespace {

// ---- Montgomery arithmetic for an odd modulus ----
//
// Numbers are k limbs of 64 bits, least significant first. For the modulus
// n and R = 2^(64k), mont(a, b) = a·b·R^-1 mod n; a number x is held as
// x·R mod n, so that a product of two held numbers is one mont step. The
// results are those of the digit-array reduction; only the work differs.

using u128 = unsigned __int128;

// The inner loops of a fixed limb count unroll completely; an unoptimised
// build ignores the hint (and would warn about it).
#if defined(__OPTIMIZE__)
#define KELVUN_UNROLL _Pragma("GCC unroll 32")
#else
#define KELVUN_UNROLL
#endif

// Work space for k limbs: stack for the moduli of the key services, heap
// beyond.
class Limbs {
  public:
    explicit Limbs(std::size_t count) : heap_(count > kStack ? new uint64_t[count] : nullptr) {
        data_ = heap_ ? heap_.get() : stack_;
        count_ = count;
        std::fill(data_, data_ + count_, 0u);
    }
    ~Limbs() { explicit_bzero(data_, count_ * sizeof(uint64_t)); }
    Limbs(const Limbs&) = delete;
    Limbs& operator=(const Limbs&) = delete;
    uint64_t* get() { return data_; }

  private:
    static constexpr std::size_t kStack = 6 * 64 + 8;  // 4096-bit moduli
    uint64_t stack_[kStack];
    std::unique_ptr<uint64_t[]> heap_;
    uint64_t* data_;
    std::size_t count_;
};

void wordsToLimbs(const uint32_t* w, uint64_t n, uint64_t* out, std::size_t k) {
    std::fill(out, out + k, 0u);
    for (uint64_t i = 0; i < n; ++i) out[i / 2] |= uint64_t{w[i]} << (32 * (i % 2));
}

bool limbsLess(const uint64_t* a, const uint64_t* b, std::size_t k) {
    for (std::size_t i = k; i-- > 0;) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// a -= b over k limbs; returns the borrow.
uint64_t limbsSub(uint64_t* a, const uint64_t* b, std::size_t k) {
    uint64_t borrow = 0;
    for (std::size_t i = 0; i < k; ++i) {
        u128 d = u128{a[i]} - b[i] - borrow;
        a[i] = static_cast<uint64_t>(d);
        borrow = static_cast<uint64_t>(d >> 127);
    }
    return borrow;
}

// K is the limb count when it is fixed at compile time (the sizes of the key
// services, whose loops the compiler then unrolls), 0 otherwise.
template <std::size_t K>
struct Montgomery {
    const uint64_t* n;
    std::size_t limbs;
    uint64_t inverse;  // -n^-1 mod 2^64

    std::size_t size() const { return K != 0 ? K : limbs; }

    // t (2k limbs, t < n·R) -> r = t·R^-1 mod n; t is consumed.
    void reduce(uint64_t* r, uint64_t* t) const {
        const std::size_t k = size();
        uint64_t top = 0;
        for (std::size_t i = 0; i < k; ++i) {
            uint64_t m = t[i] * inverse;
            uint64_t carry = 0;
            for (std::size_t j = 0; j < k; ++j) {
                u128 p = u128{m} * n[j] + t[i + j] + carry;
                t[i + j] = static_cast<uint64_t>(p);
                carry = static_cast<uint64_t>(p >> 64);
            }
            u128 s = u128{t[i + k]} + carry + top;
            t[i + k] = static_cast<uint64_t>(s);
            top = static_cast<uint64_t>(s >> 64);
        }
        uint64_t* high = t + k;
        if (top != 0 || !limbsLess(high, n, k)) limbsSub(high, n, k);
        std::copy(high, high + k, r);
    }

    // r = mont(a, b), column by column (product scanning): each column of
    // the product and of the reduction is summed in a three-limb accumulator
    // held in registers, and the reduction's factor m[i] is made as its
    // column is reached. t holds 2k limbs of work space; r may be a or b.
    void multiply(uint64_t* r, const uint64_t* a, const uint64_t* b, uint64_t* t) const {
        const std::size_t k = size();
        uint64_t* m = t;
        uint64_t* out = t + k;
        Column c;
        for (std::size_t i = 0; i < k; ++i) {
            KELVUN_UNROLL
            for (std::size_t j = 0; j < i; ++j) {
                c.add(a[j], b[i - j]);
                c.add(m[j], n[i - j]);
            }
            c.add(a[i], b[0]);
            m[i] = c.low() * inverse;
            c.add(m[i], n[0]);
            c.next();
        }
        finish(r, a, b, m, out, c);
    }

    // r = mont(a, a): as multiply, each cross product made once and added
    // twice.
    void square(uint64_t* r, const uint64_t* a, uint64_t* t) const {
        const std::size_t k = size();
        uint64_t* m = t;
        uint64_t* out = t + k;
        Column c;
        for (std::size_t i = 0; i < k; ++i) {
            KELVUN_UNROLL
            for (std::size_t j = 0; j < (i + 1) / 2; ++j) c.addTwice(a[j], a[i - j]);
            if (i % 2 == 0) c.add(a[i / 2], a[i / 2]);
            KELVUN_UNROLL
            for (std::size_t j = 0; j < i; ++j) c.add(m[j], n[i - j]);
            m[i] = c.low() * inverse;
            c.add(m[i], n[0]);
            c.next();
        }
        for (std::size_t i = k; i < 2 * k - 1; ++i) {
            std::size_t from = i - k + 1;
            KELVUN_UNROLL
            for (std::size_t j = from; j < (i + 1) / 2; ++j) c.addTwice(a[j], a[i - j]);
            if (i % 2 == 0) c.add(a[i / 2], a[i / 2]);
            KELVUN_UNROLL
            for (std::size_t j = from; j < k; ++j) c.add(m[j], n[i - j]);
            out[i - k] = c.low();
            c.next();
        }
        settle(r, out, c);
    }

  private:
    // A column sum of 128-bit products: low, middle and high limb.
    struct Column {
        u128 sum = 0;
        uint64_t high = 0;
        void add(uint64_t x, uint64_t y) {
            u128 p = u128{x} * y;
            sum += p;
            high += sum < p ? 1 : 0;
        }
        void addTwice(uint64_t x, uint64_t y) {
            u128 p = u128{x} * y;
            sum += p;
            high += sum < p ? 1 : 0;
            sum += p;
            high += sum < p ? 1 : 0;
        }
        uint64_t low() const { return static_cast<uint64_t>(sum); }
        // On to the next column: the sum moves down one limb.
        void next() {
            sum = (sum >> 64) | (u128{high} << 64);
            high = 0;
        }
    };

    // The upper columns of multiply, then the final subtraction.
    void finish(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m, uint64_t* out,
                Column& c) const {
        const std::size_t k = size();
        for (std::size_t i = k; i < 2 * k - 1; ++i) {
            KELVUN_UNROLL
            for (std::size_t j = i - k + 1; j < k; ++j) {
                c.add(a[j], b[i - j]);
                c.add(m[j], n[i - j]);
            }
            out[i - k] = c.low();
            c.next();
        }
        settle(r, out, c);
    }

    // out (k - 1 limbs) and the carry left in the column make the result,
    // below 2n: one subtraction of n at most.
    void settle(uint64_t* r, uint64_t* out, const Column& c) const {
        const std::size_t k = size();
        out[k - 1] = c.low();
        uint64_t top = static_cast<uint64_t>(c.sum >> 64);
        if (top != 0 || !limbsLess(out, n, k)) limbsSub(out, n, k);
        std::copy(out, out + k, r);
    }

  public:
    // x = 2x mod n for x < n.
    void twice(uint64_t* x) const {
        const std::size_t k = size();
        uint64_t out = x[k - 1] >> 63;
        for (std::size_t i = k; i-- > 1;) x[i] = (x[i] << 1) | (x[i - 1] >> 63);
        x[0] <<= 1;
        if (out != 0 || !limbsLess(x, n, k)) limbsSub(x, n, k);
    }

    // one = R mod n and r2 = R^2 mod n, without a division: 2^bits(n) - n,
    // doubled up to R; then doubled k times more (2^k held as 2^k·R) and
    // squared six times (2^(64k) = R held as R·R).
    void constants(uint64_t* one, uint64_t* r2, uint64_t* t) const {
        const std::size_t k = size();
        std::size_t top = k - 1;
        unsigned topBits = 64 - static_cast<unsigned>(__builtin_clzll(n[top]));
        std::fill(one, one + k, 0u);
        limbsSub(one, n, k);                                         // 2^(64k) - n
        if (topBits < 64) one[top] &= (uint64_t{1} << topBits) - 1;  // 2^bits(n) - n
        if (!limbsLess(one, n, k)) limbsSub(one, n, k);
        for (unsigned i = topBits; i < 64; ++i) twice(one);
        std::copy(one, one + k, r2);
        for (std::size_t i = 0; i < k; ++i) twice(r2);
        for (int i = 0; i < 6; ++i) square(r2, r2, t);
    }
};

uint64_t negatedInverse(uint64_t n0) {
    uint64_t x = n0;  // right in the low 3 bits for an odd n0
    for (int i = 0; i < 5; ++i) x *= 2 - n0 * x;
    return 0 - x;
}

// acc = x^exp held in Montgomery form, then turned back: x and acc are k
// limbs, r2 k limbs of work space and t 2k.
template <std::size_t K>
void montgomeryPower(const uint64_t* n, std::size_t k, const bn_t* exp, uint64_t* x, uint64_t* acc,
                     uint64_t* r2, uint64_t* t) {
    Montgomery<K> mont{n, k, negatedInverse(n[0])};
    mont.constants(acc, r2, t);
    mont.multiply(x, x, r2, t);
    uint64_t topBit = bn_top_bit(exp->digits, exp->used);
    for (uint64_t bit = 0;; ++bit) {
        if ((exp->digits[bit / 32] >> (bit % 32) & 1) != 0) mont.multiply(acc, acc, x, t);
        if (bit == topBit) break;
        mont.square(x, x, t);
    }
    std::fill(t, t + 2 * k, 0u);
    std::copy(acc, acc + k, t);
    mont.reduce(acc, t);
}

// result = base^exp mod mod for an odd mod, right to left like the
// digit-array form. A base wider than the modulus's limbs is reduced first
// in t1 (t2 as work space).
void modExpOdd(const bn_t* base, const bn_t* exp, const bn_t* mod, bn_t* t1, bn_t* t2,
               bn_t* result) {
    std::size_t k = (mod->used + 1) / 2;
    if (base->used > 2 * k) {
        bn_copy(t1, base);
        bn_mod_unchecked(t1, mod, t2);
        base = t1;
    }
    Limbs space(6 * k);
    uint64_t* n = space.get();
    uint64_t* x = n + k;
    uint64_t* acc = x + k;
    uint64_t* r2 = acc + k;
    uint64_t* t = r2 + k;  // 2k limbs
    wordsToLimbs(mod->digits, mod->used, n, k);
    wordsToLimbs(base->digits, base->used, x, k);
    switch (k) {
        case 8:  // 512 bits
            montgomeryPower<8>(n, k, exp, x, acc, r2, t);
            break;
        case 9:  // 513 to 576 bits
            montgomeryPower<9>(n, k, exp, x, acc, r2, t);
            break;
        case 16:  // 1024 bits
            montgomeryPower<16>(n, k, exp, x, acc, r2, t);
            break;
        case 32:  // 2048 bits
            montgomeryPower<32>(n, k, exp, x, acc, r2, t);
            break;
        default:
            montgomeryPower<0>(n, k, exp, x, acc, r2, t);
    }
    std::fill(result->digits, result->digits + result->alloc, 0u);
    for (uint64_t i = 0; i < mod->used; ++i) {
        result->digits[i] = static_cast<uint32_t>(acc[i / 2] >> (32 * (i % 2)));
    }
    result->used = mod->used;
    bn_normalise(result);
}

// The same for an even modulus: products by bn_mul_words, reductions by
// bn_mod.
int modExpEven(const bn_t* base, const bn_t* exp, const bn_t* mod, bn_t* t1, bn_t* t2,
               bn_t* result) {
    bn_copy(t1, base);
    bn_t* x = t1;
    uint64_t topBit = bn_top_bit(exp->digits, exp->used);
    for (uint64_t bit = 0;; ++bit) {
        if ((exp->digits[bit / 32] >> (bit % 32) & 1) != 0) {
            bn_copy(t2, result);
            bn_mul_words(result->digits, t2->digits, t2->used, x->digits, x->used);
            result->used = t2->used + x->used;
            bn_normalise(result);
            if (int rc = bn_mod(result, mod, t2); rc != 0) return rc;
        }
        if (bit == topBit) break;
        bn_copy(t2, x);
        bn_mul_words(x->digits, t2->digits, t2->used, t2->digits, t2->used);
        x->used = 2 * t2->used;
        bn_normalise(x);
        if (int rc = bn_mod(x, mod, t2); rc != 0) return rc;
    }
    return 0;
}

}  // namespace

int bn_mod_exp(const bn_t* base, const bn_t* exp, const bn_t* mod, bn_t* t1, bn_t* t2,
               bn_t* result) {
    if (mod->used == 0) return -2;
    uint64_t w = std::max(mod->used, base->used);
    if (t1->alloc < base->used) return -1;
    if (result->alloc == 0 || result->alloc < mod->used + w) return -1;
    if (t2->alloc <= 2 * w) return -1;
    if (t1->alloc < t2->alloc) return -1;
    std::fill(result->digits, result->digits + result->alloc, 0u);
    result->digits[0] = 1;
    result->used = 1;
    if (exp->used == 0) return 0;
    if ((mod->digits[0] & 1) != 0) {
        modExpOdd(base, exp, mod, t1, t2, result);
        return 0;
    }
    return modExpEven(base, exp, mod, t1, t2, result);
}

bn_t* bn_mod_exp_new(const bn_t* base, const bn_t* exp, const bn_t* mod) {
    uint64_t v = std::max(base->used, mod->used);
    bn_t* a = bn_new(0, 2 * v + 1);
    bn_t* b = a != nullptr ? bn_new(0, a->alloc) : nullptr;
    bn_t* result = bn_new(0, mod->used + v);
    bool ok = a != nullptr && b != nullptr && result != nullptr &&
              bn_mod_exp(base, exp, mod, b, a, result) == 0;
    bn_free(a);
    bn_free(b);
    if (ok) return result;
    bn_free(result);
    return nullptr;
}
