/*
 * Turns integers, doubles and bytes into text, reads numbers back, and fits and orders texts. The
 * integer functions are thin wrappers around toDecimal or toHex, with twoDigit adding the optional
 * zero. Reading a double takes two stages: isDecimalNumber accepts or refuses the whole shape, and
 * only then does strtod_l compute the value, so what counts as an error is decided here and not by
 * the C library.
 */
#include "common/numbers.h"

#include <locale.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/utf8.h"

namespace {

template <typename T>
std::string toDecimal(T value) {
    // The longest 64-bit decimal text has 20 characters, so to_chars cannot run out of room and
    // its error code needs no look.
    char buffer[24];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string toHex(uint64_t value, unsigned width) {
    // A 64-bit value has at most 16 hexadecimal digits. Padding only ever adds: 0x1a with width 4
    // becomes 001a, with width 0 it stays 1a.
    char buffer[17];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    std::string digits(buffer, r.ptr);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// Counts characters, sign included, as printf's %02i does: 7 becomes 07, while -5 already has two
// and stays.
std::string twoDigit(std::string digits, bool twoDigits) {
    if (twoDigits && digits.size() < 2) digits.insert(0, 1, '0');
    return digits;
}

// The C locale for strtod_l, made once; the process's locale is never
// consulted or changed.
locale_t cLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether text from pos on is a decimal floating-point number: a sign, digits
// with at most one point (at least one digit), an optional exponent.
bool isDecimalNumber(std::string_view text, std::size_t pos) {
    std::size_t i = pos;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    }
    // Digits on both sides of the point count together, so 5. and .5 pass while a lone point or
    // sign does not.
    if (digits == 0) return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < text.size() && isDigit(text[i])) ++i, ++expDigits;
        if (expDigits == 0) return false;
    }
    return i == text.size();
}

[[noreturn]] void parseFailure(std::string_view text) {
    std::string message = "Error parsing: \"";
    message.append(text);
    message.push_back('"');
    throw error::EParseError(std::move(message));
}

}  // namespace

std::string uint2str(uint32_t value, bool twoDigits) {
    return twoDigit(toDecimal(value), twoDigits);
}

std::string int2str(int32_t value, bool twoDigits) { return twoDigit(toDecimal(value), twoDigits); }

std::string uint64_2str(uint64_t value) { return toDecimal(value); }

std::string size2str(std::size_t value) { return toDecimal(value); }

std::string bool2str(bool value) { return value ? "true" : "false"; }

std::string uintToHex(uint32_t value, unsigned width) { return toHex(value, width); }

std::string hex2str(uint64_t value, unsigned width) { return toHex(value, width); }

std::string hex_bytes_string(const uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

std::string double2str(double value, int width, int precision) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // "%f" without a precision means six decimals.
    int decimals = precision < 0 ? 6 : precision;
    // The largest double has 309 digits before the point, 311 characters with sign and point, so
    // 400 plus the decimals holds any finite value and the growing loop below is a reserve.
    std::vector<char> buffer(400 + static_cast<std::size_t>(decimals));
    std::to_chars_result r;
    for (;;) {
        r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                          std::chars_format::fixed, decimals);
        if (r.ec == std::errc()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::string text(buffer.data(), r.ptr);
    if (width > 0 && text.size() < static_cast<std::size_t>(width)) {
        text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    }
    return text;
}

double str2double(std::string_view text) {
    // Only a text of no characters gives 0; one of blanks alone has no digit and ends in
    // parseFailure.
    if (text.empty()) return 0;
    std::size_t start = 0;
    while (start < text.size() && isSpace(text[start])) ++start;
    if (isDecimalNumber(text, start)) {
        // The shape is checked above, so strtod reads the whole rest; it
        // needs a terminated copy.
        std::string copy(text.substr(start));
        return strtod_l(copy.c_str(), nullptr, cLocale());
    }
    if (text == "nan") return std::nan("");
    if (text == "inf") return HUGE_VAL;
    if (text == "-inf") return -HUGE_VAL;
    parseFailure(text);
}

std::optional<uint64_t> scanUint64(std::string_view text) {
    // The scanner reads a C string; a copy ends the text where the view ends.
    std::string copy(text);
    uint64_t value = 0;
    // A minus sign wraps the value: -1 gives 18446744073709551615.
    if (std::sscanf(copy.c_str(), "%" SCNu64, &value) != 1) return std::nullopt;
    return value;
}

std::string dot_string_width(std::string_view text, int width) {
    std::size_t length = utf8::length(text);
    // The sign is tested first because a negative width would convert to a huge size_t and let the
    // text pass as fitting.
    if (width >= 0 && length <= static_cast<std::size_t>(width)) {
        std::string out(text);
        out.append(static_cast<std::size_t>(width) - length, ' ');
        return out;
    }
    if (width < 3) error::assertFail("short length given to dot_string_width");
    // The width counts characters but substr counts bytes, hence prefixBytes. With width 8,
    // configuration keeps 5 characters and becomes confi...
    std::string out(text.substr(0, utf8::prefixBytes(text, static_cast<std::size_t>(width) - 3)));
    out += "...";
    return out;
}

int natural_compare(std::string_view a, std::string_view b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i;
            std::size_t ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            std::size_t la = ei - i;
            std::size_t lb = ej - j;
            // Leading zeros count towards the length, so a01 comes after a2, and 0 is returned
            // only for identical texts.
            if (la != lb) return la < lb ? -1 : 1;
            for (; i < ei; ++i, ++j) {
                if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
            }
            continue;
        }
        // As signed values, bytes from 0x80 up are negative, so non-ASCII characters sort before
        // ASCII ones.
        signed char ca = static_cast<signed char>(a[i]);
        signed char cb = static_cast<signed char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}
