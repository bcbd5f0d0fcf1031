#include "common/bignum.h"

#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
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

void BigNum::resize(std::size_t n) {
    if (n < size_) error::assertFail("Bad reallocation in BigNum");
    if (refCount(words_) > 1 || capacity_ < n) {
        std::size_t capacity = std::max<std::size_t>(n, 1);
        uint32_t* fresh = allocate(capacity);
        std::memcpy(fresh, words_, size_ * sizeof(uint32_t));
        release();
        words_ = fresh;
        capacity_ = capacity;
    } else {
        std::fill(words_ + size_, words_ + n, 0u);
    }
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

void BigNum::randomize(int bits, RandomFill fill) {
    std::size_t words = bits > 0 ? (static_cast<std::size_t>(bits) + 31) / 32 : 0;
    BigNum fresh;
    fresh.resize(words);
    int rc = bn_fill_random(bits > 0 ? (static_cast<std::size_t>(bits) + 7) / 8 : 0, fresh, fill);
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
    if (bytes > 4 * number.capacity_) return -1;
    if (refCount(number.words_) > 1) {
        // Never write into an array that other numbers share.
        uint32_t* fresh = security::BigNum::allocate(number.capacity_);
        number.release();
        number.words_ = fresh;
    }
    std::fill(number.words_, number.words_ + number.capacity_, 0u);
    number.size_ = 0;
    if (bytes == 0) return 0;
    std::size_t words = (bytes + 3) / 4;
    uint8_t buffer[64];
    for (std::size_t done = 0; done < words;) {
        // The fill is asked for whole words, in pieces of a small buffer.
        std::size_t chunk = std::min<std::size_t>(words - done, sizeof buffer / 4);
        fill(buffer, 4 * chunk);
        for (std::size_t i = 0; i < chunk; ++i) {
            uint32_t w = 0;
            for (std::size_t b = 0; b < 4; ++b) {
                if (4 * (done + i) + b < bytes) w |= uint32_t{buffer[4 * i + b]} << (8 * b);
            }
            number.words_[done + i] = w;
        }
        done += chunk;
    }
    explicit_bzero(buffer, sizeof buffer);
    number.size_ = words;
    number.normalize();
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

void bn_get_data(const security::BigNum& number, uint8_t* buffer, std::size_t& length) {
    std::size_t wanted = 4 * number.size();
    if (length < wanted) {
        error::assertFail("Buffer given to bn_get_data is too small (wanted " +
                          std::to_string(wanted) + ")");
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
}
