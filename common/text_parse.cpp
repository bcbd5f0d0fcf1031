/*
 * Reads signed decimal numbers and splits texts at separator bytes. The parser gathers a 64-bit
 * magnitude, insists that the whole text was used, and only then applies the sign and clamps to 32
 * bits. The splitting functions all end in the one that takes a set of separators.
 */
#include "common/text_parse.h"

#include <algorithm>
#include <limits>

#include "common/errors.h"
#include "common/text.h"

namespace {

bool isCSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int32_t parseInt(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isCSpace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t firstDigit = i;
    // Saturates just past the 32-bit range; the end of the range is the result.
    constexpr int64_t kLimit = int64_t{1} << 32;
    int64_t magnitude = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        magnitude = std::min(kLimit, magnitude * 10 + (text[i] - '0'));
        ++i;
    }
    // Without a digit nothing is converted and the reader stops at the start,
    // which is the end only for the empty text.
    const size_t end = i == firstDigit ? 0 : i;
    if (end != text.size()) throw error::EParseError("Error parsing: " + quoteEscaped(text));
    // Negated in 64 bits, so that "-2147483648" passes through exactly although its magnitude does
    // not fit in int32_t.
    const int64_t value = negative ? -magnitude : magnitude;
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value);
}

std::vector<std::string> splitToList(std::string_view text, std::string_view separators,
                                     bool keepEmpty) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        // An empty set matches nothing, so the text then comes back as a single part.
        const std::size_t end = separators.size() == 1 ? text.find(separators[0], start)
                                                       : text.find_first_of(separators, start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        // For "a,,b" the second pass has stop equal to start, an empty part.
        if (stop > start || keepEmpty) parts.emplace_back(text.substr(start, stop - start));
        if (end == std::string_view::npos) break;
        // At most the text's size, where substr still succeeds; a separator at the very end thus
        // gives one last empty part.
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> splitToList(std::string_view text, char separator, bool keepEmpty) {
    return splitToList(text, std::string_view(&separator, 1), keepEmpty);
}

void splitToVector(std::vector<std::string>& target, std::string_view text, char separator,
                   bool keepEmpty) {
    // The list is complete before it replaces the target, so text may view a string held in
    // target.
    target = splitToList(text, separator, keepEmpty);
}

void splitToVectorBySet(std::vector<std::string>& target, std::string_view text,
                        std::string_view separators, bool keepEmpty) {
    target = splitToList(text, separators, keepEmpty);
}
