/*
 * Turns big numbers into hexadecimal text, parses them from decimal or hexadecimal text, and
 * multiplies them. Parsing and multiplication both build their result in a local word vector,
 * least significant word first, and fromWords then converts it to a BigNum by way of little-endian
 * bytes. Both parsers take digits from the left and fold each one in with multiplyAdd. Hex output
 * reads the number's words directly.
 */
#include "common/bignum_text.h"

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "common/errors.h"
#include "common/syserror.h"

namespace security {

namespace {

// The words of a product or of a number being parsed may be key material:
// every buffer they use is wiped before it is freed, also when a push_back
// moves them to a larger one.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        // The vector passes its capacity as n, so words beyond its current size are wiped too.
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const WipingAllocator&) const = default;
};

using Words = std::vector<uint32_t, WipingAllocator<uint32_t>>;

BigNum fromWords(const Words& words) {
    std::string bytes;
    // Reserving the full length keeps the appends from moving the string and leaving unwiped
    // copies behind.
    bytes.reserve(words.size() * 4);
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((w >> (8 * i)) & 0xFF);
    BigNum number;
    number.fromLittleEndian(bytes);
    explicit_bzero(bytes.data(), bytes.size());
    return number;
}

// words = words * factor + addend.
void multiplyAdd(Words& words, uint32_t factor, uint32_t addend) {
    uint64_t carry = addend;
    for (uint32_t& w : words) {
        // Cannot overflow 64 bits: with 0xFFFFFFFF, factor 16 and addend 5, v is 0xFFFFFFFF5,
        // which stores 0xFFFFFFF5 and carries 15.
        const uint64_t v = uint64_t{w} * factor + carry;
        w = static_cast<uint32_t>(v);
        carry = v >> 32;
    }
    // Leading zero digits add no word, so an empty vector stays empty until the first non-zero
    // digit.
    if (carry != 0) words.push_back(static_cast<uint32_t>(carry));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string toHexString(const BigNum& number, std::size_t minDigits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::size_t count = std::max(minDigits, 8 * number.size());
    std::string text(count, '0');
    for (std::size_t i = 0; i < count && i / 8 < number.size(); ++i) {
        const uint32_t nibble = (number.data()[i / 8] >> (4 * (i % 8))) & 15;
        // Digit i counts from the least significant end, hence the mirrored index; positions
        // beyond the used words keep their '0'.
        text[count - 1 - i] = kDigits[nibble];
    }
    return text;
}

BigNum operator*(const BigNum& a, const BigNum& b) {
    Words product(a.size() + b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        uint64_t carry = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            // The largest possible sum, (2^32-1)^2 + 2(2^32-1), is exactly 2^64-1, so v cannot
            // overflow.
            const uint64_t v = uint64_t{a.data()[i]} * b.data()[j] + product[i + j] + carry;
            product[i + j] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
        if (b.size() > 0) {
            // Earlier rows reach at most word i + b.size() - 1, so this word must still be zero.
            if (product[i + b.size()] != 0) error::assertFail("Multiplication error in BigNum");
            product[i + b.size()] = static_cast<uint32_t>(carry);
        }
    }
    return fromWords(product);
}

BigNum fromString(std::string_view decimal) {
    Words words;
    for (char c : decimal) {
        if (c < '0' || c > '9') throw error::ENumeric("Cannot parse number in string");
        multiplyAdd(words, 10, static_cast<uint32_t>(c - '0'));
    }
    return fromWords(words);
}

void fromHex(BigNum& number, std::string_view hex) {
    number = BigNum();
    Words words;
    for (char c : hex) {
        const int digit = hexDigit(c);
        if (digit < 0) throw error::EParseError("Could not parse hexstring");
        multiplyAdd(words, 16, static_cast<uint32_t>(digit));
    }
    number = fromWords(words);
}

}  // namespace security
