#include "kvtools/tool/whole_number.h"

#include <cctype>

#include "common/errors.h"
#include "common/text.h"

namespace kvtool {

bool readWholeNumber(std::string_view text, int64_t low, int64_t high, int64_t& value) {
    // Blanks around the number are no part of it, on either side alike;
    // empty text is no number at all rather than a zero.
    std::size_t end = text.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    std::size_t i = 0;
    while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < end && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t firstDigit = i;
    // The magnitude stops growing past every bound a caller can give.
    constexpr uint64_t kCap = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i)
        magnitude = magnitude > kCap / 10 ? kCap + 1 : magnitude * 10 + uint64_t(text[i] - '0');
    const bool whole = i > firstDigit && i == end;
    if (!whole) throw error::EParseError("Error parsing: " + quoteEscaped(text));
    if (magnitude > kCap || (!negative && magnitude == kCap)) return false;
    value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return value >= low && value <= high;
}

}  // namespace kvtool
