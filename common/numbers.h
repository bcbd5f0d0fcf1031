// Number texts with fixed formats, so that every message, trace line and
// printed payload writes numbers the same way, plus the natural order of
// names, fitting a text to a width and an optional 32-bit value.
//
// Every conversion works in the C locale's forms ("." as the decimal point)
// whatever the process's locale is; none of them calls setlocale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

// "%u", or two digits with a leading zero ("%02u") when twoDigits is set.
std::string uint2str(uint32_t value, bool twoDigits = false);
// "%i", or "%02i" when twoDigits is set.
std::string int2str(int32_t value, bool twoDigits = false);
std::string uint64_2str(uint64_t value);
std::string size2str(std::size_t value);
// Lower-case hexadecimal with "0" put in front up to the minimum width.
std::string uintToHex(uint32_t value, unsigned width);
std::string hex2str(uint64_t value, unsigned width = 0);
// Each byte as two lower-case hexadecimal digits, in the order given.
std::string hex_bytes_string(const uint8_t* data, std::size_t size);
// "nan", "inf", "-inf"; otherwise printf's "%<width>.<precision>f" where a
// negative width or precision is left out of the format. The text is never
// cut: 1e200 is written with all its digits.
std::string double2str(double value, int width, int precision);
// "true" or "false".
std::string bool2str(bool value);

// The whole text read as a decimal floating-point number (leading white
// space allowed, an empty text gives 0); the exact texts "nan", "inf" and
// "-inf" give NaN and the infinities. Anything else throws EParseError
// "Error parsing: \"<text>\"".
double str2double(std::string_view text);

// The unsigned 64-bit number at the start of a text, as the C library's
// scanning reads it: leading white space skipped, a sign allowed, reading
// stops at the first non-digit. None when the text does not begin with a
// number.
std::optional<uint64_t> scanUint64(std::string_view text);

// The text fitted to exactly width characters (UTF-8 code points): blanks
// appended to a shorter one, a longer one cut to width - 3 characters and
// "...". Cutting to a width below 3 is an assertion failure.
std::string dot_string_width(std::string_view text, int width);

// -1, 0 or 1. Runs of digits that start at the same position compare as
// numbers (a longer run is larger, runs of one length digit by digit);
// other characters by their signed byte value; a text that ends first is
// smaller. "node2" sorts before "node10".
int natural_compare(std::string_view a, std::string_view b);

// A 32-bit value that may be absent.
class Nullable {
  public:
    Nullable() = default;
    Nullable(int32_t value) : value_(value), present_(true) {}  // NOLINT: implicit by design

    bool isNull() const { return !present_; }
    // Reading an absent value is an assertion failure "Value of null taken".
    int32_t value() const {
        if (!present_) error::assertFail("Value of null taken");
        return value_;
    }

  private:
    int32_t value_ = 0;
    bool present_ = false;
};
